// Receive queues over real loopback connections: the ring arithmetic, the
// byte and line reads, the waits, the drain, and the receive traces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "support/files.h"
#include "support/library.h"
#include "support/net.h"
#include "support/watchdog.h"
#include "transport/queue.h"
#include "zeb32.h"

namespace {

// A queue in front of the near end of a loopback connection; the test
// writes, closes or resets the far end.
class Queue : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        ASSERT_TRUE(Link.Ok());
        Settings.SleepTime = 2;
        // Q receives through the same socket that Link.Near names, so net::Pending(Link.Near)
        // shows what the queue has not taken yet.
        Q.Sock = net::Handle(Link.Near);
    }
    // Sends bytes from the far end and waits until all of them can be received.
    void Arrive(const std::string &bytes) {
        // Bytes still waiting from an earlier call are counted in; otherwise a second Arrive
        // without a refill between them could return before its own bytes are there.
        int before = net::Pending(Link.Near);
        ASSERT_TRUE(net::Send(Link.Far, bytes));
        ASSERT_TRUE(net::WaitPending(Link.Near, before + static_cast<int>(bytes.size()), 3000));
    }
    void CloseFar() {
        net::Close(Link.Far);
        Link.Far = net::kNone;
        // A close makes the near end readable, but so does unread data. This wait proves the close
        // only when the socket is empty, so tests with bytes under way move them into the queue
        // first.
        ASSERT_EQ(net::WaitReadable(Link.Near, 3000), 1);
    }
    // The mask undoes the wrap, which needs a ring size that is a power of two. With Head 3990 and
    // Tail 104 the difference is -3886, and masked with 4095 it is 210. Equal indices mean empty,
    // so at most 4095 bytes can be held.
    uint32_t Held() const { return (Q.Tail - Q.Head) & (kQueueSize - 1); }
    std::string ReadAll() {
        std::string out;
        char buffer[8192];
        // Ends on 0 and on negative results alike, so a close or an error also stops the loop and
        // is not reported to the test.
        for (int32_t n; (n = QueueRead(&Q, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    // Refills until the queue holds count bytes.
    void FillTo(uint32_t count) {
        // One refill may bring only part of the bytes, so it is repeated, but at most 100 times so
        // that missing bytes fail the test instead of hanging it.
        for (int i = 0; i < 100 && Held() < count; ++i) ASSERT_GE(QueueRefill(&Q), 0);
        ASSERT_EQ(Held(), count);
    }
    net::Pair Link;
    ReceiveQueue Q{};
};

// The offset continues an earlier text: Pattern(4000) followed by Pattern(200, 4000) equals
// Pattern(4200), so lost, doubled or reordered bytes show up in a comparison.
std::string Pattern(size_t length, size_t offset = 0) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i + offset) % 26);
    return text;
}

}  // namespace

TEST_F(Queue, RefillOfAnEmptyQueueStartsAtTheRingStart) {
    // An empty queue in mid-ring. The refill moves both indices back to 0 before it stores, so the
    // three bytes end at Tail 3 and replace the X.
    Q.Head = Q.Tail = 100;
    Q.Data[0] = 'X';
    Arrive("abc");
    EXPECT_EQ(QueueRefill(&Q), 3);
    EXPECT_EQ(Q.Head, 0);
    EXPECT_EQ(Q.Tail, 3);
    EXPECT_STREQ(reinterpret_cast<char *>(Q.Data), "abc");  // zero behind the bytes
}

TEST_F(Queue, NothingWaitingLeavesAnEmptyQueueUntouched) {
    Q.Head = Q.Tail = 100;
    EXPECT_EQ(QueueRefill(&Q), 0);
    // The move back to the ring start happens only when bytes are received, so both indices stay
    // at 100 here.
    EXPECT_EQ(Q.Head, 100);
    EXPECT_EQ(Q.Tail, 100);
    ReceiveQueue none{};  // no socket
    EXPECT_EQ(QueueRefill(&none), 0);
}

TEST_F(Queue, RefillAsksOnlyForTheFreeRoomAndAFullRingTakesNothing) {
    Arrive(Pattern(4000));
    FillTo(4000);
    Arrive(Pattern(200, 4000));
    EXPECT_EQ(QueueRefill(&Q), 95);  // 4095 - 4000
    EXPECT_EQ(Held(), 4095u);
    // Full: nothing is received, and that is neither data nor a close.
    EXPECT_EQ(QueueRefill(&Q), 0);
    // Of the 200 bytes sent, 95 fitted and 105 stay in the socket. ReadAll then gets the 4095 held
    // bytes first and these after them, in the order sent.
    EXPECT_EQ(net::Pending(Link.Near), 105);
    EXPECT_EQ(ReadAll(), Pattern(4200));
}

TEST_F(Queue, BytesWrapAtTheEndOfTheRing) {
    Arrive(Pattern(4000));
    FillTo(4000);
    char buffer[4096];
    ASSERT_EQ(QueueRead(&Q, buffer, 3990), 3990);
    // Head is 3990 and Tail 4000 here, with 10 bytes left. Of the 200 new bytes 96 fill the ring
    // up to its end and 104 go to its start, so Tail becomes 104 and one refill reports both
    // pieces.
    Arrive(Pattern(200, 4000));
    EXPECT_EQ(QueueRefill(&Q), 200);
    EXPECT_EQ(Q.Head, 3990);
    EXPECT_EQ(Q.Tail, (4000 + 200) % 4096);
    EXPECT_EQ(Q.Data[Q.Tail], 0);
    EXPECT_EQ(Q.Terminator, 0);
    // A look at the wrapped bytes does not take them; the read does.
    ASSERT_EQ(QueuePeek(&Q, buffer, sizeof buffer), 210);
    EXPECT_EQ(std::string(buffer, 210), Pattern(210, 3990));
    EXPECT_EQ(Held(), 210u);
    EXPECT_EQ(ReadAll(), Pattern(210, 3990));
}

TEST_F(Queue, ReadTakesWhatIsThereUpToTheCount) {
    Arrive(Pattern(300));
    char buffer[8192];
    // The count is an upper limit: a request larger than the whole ring returns the 300 bytes at
    // once and does not wait for more.
    EXPECT_EQ(QueueRead(&Q, buffer, 8192), 300);
    EXPECT_EQ(std::string(buffer, 300), Pattern(300));
    EXPECT_EQ(Q.Head, Q.Tail);
    Arrive("abcdef");
    EXPECT_EQ(QueueRead(&Q, buffer, 4), 4);
    EXPECT_EQ(QueueRead(&Q, buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
}

TEST_F(Queue, EmptyReadsAndTheWaitWithoutTime) {
    Settings.SleepTime = 3000;  // a sleep would show
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueueWait(&Q, 0), 0);
    // EmptyReads goes up by one for each refill that finds nothing, so it tells how often the
    // socket was looked at.
    EXPECT_EQ(Q.EmptyReads, 2u);  // two refills, no sleep
    char buffer[16];
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), 0);
    EXPECT_EQ(Q.EmptyReads, 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    Arrive("x");
    EXPECT_EQ(QueueWait(&Q, 0), 1);
    EXPECT_EQ(QueueWait(&Q, 0), 1);  // held data answers without a refill
    EXPECT_EQ(Q.EmptyReads, 3u);
}

TEST_F(Queue, WaitSeesDataThatArrivesWithinTheWait) {
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(Link.Far, "late");
    });
    EXPECT_EQ(QueueWait(&Q, 5000), 1);
    later.join();
    EXPECT_GT(Q.EmptyReads, 0u);
}

TEST_F(Queue, NegativeSleepTimeDoesNotStallTheWait) {
    // The wait has to end by its own 50 ms and return 0, whatever the pause between two looks is
    // set to.
    Settings.SleepTime = -1;  // as an unsigned pause: 49 days
    Watchdog watchdog(10000, "QueueWait with SleepTime -1");
    EXPECT_EQ(QueueWait(&Q, 50), 0);
}

TEST_F(Queue, LinePartTakesOneLineWithItsLineEnd) {
    Arrive("abcde\r\nfghij\r\n");
    char buffer[64];
    EXPECT_EQ(QueueReadLinePart(&Q, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "abcde\r\n");
    // One refill brought in both lines, 14 bytes; the second line stays in the queue for the next
    // call.
    EXPECT_EQ(Held(), 7u);
    EXPECT_EQ(QueueReadLinePart(&Q, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "fghij\r\n");
    // Without a line end: what is there, terminated.
    Arrive("partial");
    // Room for 5 means 4 characters and the closing zero. The other three characters of the text
    // stay in the queue.
    EXPECT_EQ(QueueReadLinePart(&Q, buffer, 5), 4);
    EXPECT_STREQ(buffer, "part");
}

TEST_F(Queue, ZeroByteEndsTheSearchForTheLineEnd) {
    // The length is given because the text contains a zero byte; without it the string would end
    // after "ab".
    const std::string bytes("ab\0cd\r\nef\r\n", 11);
    Arrive(bytes);
    char buffer[64];
    // The search stops at the zero byte before it reaches a line end, so everything held is
    // returned as one piece, both lines included.
    EXPECT_EQ(QueueReadLinePart(&Q, buffer, sizeof buffer), 11);
    EXPECT_EQ(std::string(buffer, 11), bytes);
    EXPECT_EQ(buffer[11], 0);
    EXPECT_EQ(Held(), 0u);
}

TEST_F(Queue, LineSplitAcrossReceivesIsJoined) {
    Arrive("220 Serv");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(Link.Far, "ice ");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(Link.Far, "ready\r\n230 next\r\n");
    });
    char buffer[4096];
    // The pieces add up to 8 + 4 + 7 = 19 bytes. The last send also carries the next line, which
    // must stay in the queue for the second read.
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), 19);
    EXPECT_STREQ(buffer, "220 Service ready\r\n");
    later.join();
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), 10);
    EXPECT_STREQ(buffer, "230 next\r\n");
}

TEST_F(Queue, LongLineComesInPiecesOfTheBufferSize) {
    std::string line = Pattern(4999) + "\n";
    Arrive(line.substr(0, 3000));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(Link.Far, line.substr(3000));
    });
    static char buffer[4096];
    // The line has 5000 bytes. A 4096 byte buffer takes 4095 and the closing zero, and the next
    // call returns the remaining 905 with the line end.
    EXPECT_EQ(QueueReadLine(&Q, buffer, 4096, 3000), 4095);
    EXPECT_EQ(std::string(buffer), line.substr(0, 4095));
    later.join();
    EXPECT_EQ(QueueReadLine(&Q, buffer, 4096, 3000), 905);
    EXPECT_EQ(std::string(buffer), line.substr(4095));
}

TEST_F(Queue, LineWithoutEndIsReturnedAfterTheWait) {
    Arrive("abcdef");
    char buffer[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 100), 6);
    // Without a line end the call has to use up its wait, as more text could follow. The bound of
    // 95 tolerates a wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_STREQ(buffer, "abcdef");
    // Nothing at all within the wait: an empty line.
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 20), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(Queue, TextWithoutEndIsReturnedWholeWhenTheConnectionCloses) {
    Arrive("abc");
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(Link.Far, "def");
        net::Close(Link.Far);
        Link.Far = net::kNone;
    });
    char buffer[64];
    // The close ends the wait early. The collected text goes out first, and only the next call
    // returns -1.
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), 6);
    later.join();
    EXPECT_STREQ(buffer, "abcdef");
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), -1);
}

TEST_F(Queue, BytesHeldBeforeACloseAreStillRead) {
    Arrive("421 Bye\r\n");
    // The line is moved into the queue before the far end closes, so that the close is all that is
    // left in the socket.
    ASSERT_EQ(QueueRefill(&Q), 9);
    CloseFar();
    // The close is behind the line: the line comes first, then the close.
    char buffer[64];
    EXPECT_EQ(QueuePeek(&Q, buffer, sizeof buffer), 9);
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), 9);
    EXPECT_STREQ(buffer, "421 Bye\r\n");
    EXPECT_EQ(QueuePeek(&Q, buffer, sizeof buffer), -1);
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 3000), -1);
    EXPECT_EQ(QueueWait(&Q, 0), -1);
}

TEST_F(Queue, OrderlyCloseIsMinusOne) {
    CloseFar();
    char buffer[16];
    // The close is not used up by the call that reports it: each later call returns -1 again.
    EXPECT_EQ(QueueRefill(&Q), -1);
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), -1);
    EXPECT_EQ(QueueWait(&Q, 1000), -1);
    EXPECT_EQ(QueueReadLinePart(&Q, buffer, sizeof buffer), -1);
}

TEST_F(Queue, FailedReceiveKeepsItsSocketError) {
    Arrive("x");  // readable, so that the refill receives
    // Stands in for the receive call without taking the waiting byte. The socket therefore stays
    // readable and each call below runs into the same error.
    Seams.SocketRecv = [](uint32_t, void *, int32_t) { return int32_t{-10054}; };
    EXPECT_EQ(QueueRefill(&Q), -10054);
    EXPECT_EQ(QueueWait(&Q, 0), -10054);
    char buffer[16];
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), -10054);
    EXPECT_EQ(QueueReadLine(&Q, buffer, sizeof buffer, 100), -10054);
    // Seams is shared with the other tests, so the replacement has to be removed again.
    Seams.SocketRecv = nullptr;
    EXPECT_EQ(Q.Head, Q.Tail);
}

TEST_F(Queue, ResetConnectionKeepsFailing) {
    net::Reset(Link.Far);
    Link.Far = net::kNone;
    ASSERT_EQ(net::WaitReadable(Link.Near, 3000), 1);
    int32_t first = QueueRefill(&Q);
    int32_t second = QueueRefill(&Q);
    EXPECT_EQ(first, -10054);
    EXPECT_EQ(second, -10054);
}

// A wait that has just found the socket readable spares the next refill its
// own look, once, and only on the socket it saw: a note used later, or on
// another socket, would block in the receive of a connection that has
// nothing to give.
TEST_F(Queue, ReadableNoteServesOneRefillOfItsOwnSocket) {
    Watchdog watchdog(10000, "a refill that trusted a note it should not have");
    Arrive("abc");
    QueueNoteReadable(&Q, Q.Sock);
    EXPECT_EQ(QueueRefill(&Q), 3);
    EXPECT_EQ(QueueRefill(&Q), 0);
    struct Case {
        const char *Name;
        void (*Note)(ReceiveQueue *queue);
    };
    const Case cases[] = {
        {"another socket", [](ReceiveQueue *q) { QueueNoteReadable(q, q->Sock + 1); }},
        {"no socket", [](ReceiveQueue *q) { QueueNoteReadable(q, 0); }},
        {"socket bound afresh", [](ReceiveQueue *q) {
             QueueNoteReadable(q, q->Sock);
             QueueBindSocket(q, q->Sock);
         }},
        {"forgotten", [](ReceiveQueue *q) {
             QueueNoteReadable(q, q->Sock);
             QueueForgetSeen(q);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Note(&Q);
        EXPECT_EQ(QueueRefill(&Q), 0);
    }
    EXPECT_EQ(ReadAll(), "abc");
}

// The end of the socket is remembered once a refill has seen it, with the
// bytes before it still held; a receive that found nothing is no end, and a
// new socket bound to the queue starts without one.
TEST_F(Queue, TheEndOfTheSocketIsRememberedUntilANewSocketIsBound) {
    struct Case {
        const char *Name;
        int32_t Received;  // what the receive returns, through the seam
        bool Ended;
    };
    const Case cases[] = {
        {"orderly close", 0, true},
        {"reset", -10054, true},
        {"aborted", -10053, true},
        {"would block", -10035, false},
    };
    Arrive("150 Opening\r\n");
    ASSERT_EQ(QueueRefill(&Q), 13);
    EXPECT_FALSE(QueueEnded(&Q));
    static int32_t received;
    Seams.SocketRecv = [](uint32_t, void *, int32_t) { return received; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QueueBindSocket(&Q, net::Handle(Link.Near));
        EXPECT_FALSE(QueueEnded(&Q));
        received = c.Received;
        Arrive("x");  // readable, so that the refill receives
        EXPECT_LE(QueueRefill(&Q), 0);
        EXPECT_EQ(QueueEnded(&Q), c.Ended);
        EXPECT_EQ(Held(), 13u);
    }
    Seams.SocketRecv = nullptr;
    QueueBindSocket(&Q, 0);
    EXPECT_FALSE(QueueEnded(&Q));
}

TEST_F(Queue, DrainDiscardsEverythingAndStopsAtTheClose) {
    Arrive(Pattern(3000));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        net::Send(Link.Far, Pattern(1000));
        net::Close(Link.Far);
        Link.Far = net::kNone;
    });
    // The sender may already be at work during this drain; the checks hold whether its bytes are
    // taken here or by the second drain.
    QueueDrain(&Q);  // takes what is there now
    EXPECT_EQ(Q.Head, Q.Tail);
    later.join();
    ASSERT_EQ(net::WaitReadable(Link.Near, 3000), 1);
    QueueDrain(&Q);  // the rest, then the close ends it
    EXPECT_EQ(Q.Head, Q.Tail);
    EXPECT_EQ(QueueRefill(&Q), -1);
}

TEST_F(Queue, DrainOnAnIdleConnectionReturnsAtOnce) {
    QueueDrain(&Q);
    // Two refills that find nothing, as many as QueueWait makes with no time, and then the drain
    // gives up.
    EXPECT_EQ(Q.EmptyReads, 2u);
    QueueReset(&Q);
    EXPECT_EQ(Q.Head, 0);
    EXPECT_EQ(Q.Tail, 0);
}

TEST_F(Queue, ReceiveTracesExactText) {
    TempDir dir;
    std::string path = dir.File("trace.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str()), 0);
    char buffer[64];
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), 0);  // nothing there: no receive call
    Arrive("hello");
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), 5);
    Arrive("ab");
    EXPECT_EQ(QueuePeek(&Q, buffer, sizeof buffer), 2);  // a peek receives but is no load
    CloseFar();
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), 2);  // held bytes: no refill
    EXPECT_EQ(QueueRead(&Q, buffer, sizeof buffer), -1);
    zebRelease();
    const std::string s = std::to_string(Q.Sock);
    // The peek leaves only a recv line and the read of held bytes leaves none. At the close recv
    // gives 0, while the load line shows the -1 that the caller gets.
    EXPECT_EQ(ReadFile(path), "zebQueueLoad=0\r\n"
                              "recv(" + s + "):5\r\nzebQueueLoad=5\r\n"
                              "recv(" + s + "):2\r\n"
                              "recv(" + s + "):0\r\nzebQueueLoad=-1\r\n");
}
