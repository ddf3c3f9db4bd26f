// Sockets and readiness polls, the bounded text operations, and the queries
// that look at a real control connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "support/net.h"
#include "support/watchdog.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off, so a reading can be up to 1 ms below the time that
// passed. Tests with a lower bound on the time allow for that.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A port of 127.0.0.1 on which nothing listens.
uint16_t ClosedPort() {
    uint16_t port = 0;
    // Opening a listener first yields a port number that was free. Closing it at once leaves a
    // port that refuses connects.
    net::Raw listener = net::Listen(&port);
    net::Close(listener);
    return port;
}

// A socket whose connect to a closed port has failed, as a non-blocking
// connect leaves it: the failure shows as an exception.
uint32_t FailedConnect() {
    int32_t s = SocketCreate();
    EXPECT_GT(s, 0);
    PlatSocketSetNonBlocking(static_cast<uint32_t>(s), true);
    int32_t r = PlatSocketConnect(static_cast<uint32_t>(s), 0x7F000001, ClosedPort());
    // Windows Sockets numbers, given as positive values: 10035 says the connect is still under
    // way, 10061 that it was refused at once. Loopback may give either.
    EXPECT_TRUE(r == 10035 || r == 10061) << r;
    // The wait for the failure to show is bounded to 3000 ms, with a poll about every 5 ms. The
    // socket is returned even if the time runs out, and the caller has to close it.
    auto start = Clock::now();
    while (!SocketPoll(static_cast<uint32_t>(s), kPollException) && ElapsedMs(start) < 3000) PlatSleep(5);
    return static_cast<uint32_t>(s);
}

// Sends until the socket's send buffer is full while the peer reads nothing,
// so that the socket stops being writable.
void FillSendBuffer(uint32_t s) {
    // A blocking send would hang here for good, since the peer reads nothing. Without blocking, a
    // full buffer makes the send return 0 or less, which ends the loop.
    PlatSocketSetNonBlocking(s, true);
    std::string block(65536, 'x');
    while (PlatSocketSend(s, block.data(), static_cast<int32_t>(block.size())) > 0) {
    }
    // Back to blocking, so that what the test does next with the socket runs as it would on an
    // ordinary connection.
    PlatSocketSetNonBlocking(s, false);
}

// The try runs on a thread of its own. A lock still held by the calling thread then shows as
// taken, even if the lock would let its owner in a second time.
bool LockIsFree() {
    bool free = false;
    std::thread other([&] {
        free = PlatLockTry(&LibraryLock);
        // The probe gives back what it took, so asking does not change the state of the lock.
        if (free) PlatLockLeave(&LibraryLock);
    });
    other.join();
    return free;
}

struct Readiness {
    int32_t Readable, Writable, Exception;
};

Readiness PollAll(uint32_t s) {
    return {SocketPoll(s, kPollReadable), SocketPoll(s, kPollWritable), SocketPoll(s, kPollException)};
}

}  // namespace

// ---- Sockets and readiness --------------------------------------------------

using Sockets = AttachedTest<1>;

TEST_F(Sockets, UnknownKindIsRefusedAndLeavesTheLockFree) {
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    for (int32_t kind : {0, 4, -1, 99}) {
        EXPECT_EQ(SocketPoll(net::Handle(pair.Near), kind), ZEB_BAD_STATUS_FLAG) << kind;
        EXPECT_TRUE(LockIsFree()) << kind;
    }
    // A valid kind still gets its answer after the refusals, so a refused call leaves nothing
    // behind that spoils the next one.
    EXPECT_EQ(SocketPoll(net::Handle(pair.Near), kPollWritable), 1);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(Sockets, SocketThatCannotBePolledCountsAsPresent) {
    // Socket 0, and a socket that was closed already.
    int32_t closed = SocketCreate();
    ASSERT_GT(closed, 0);
    // No socket may be opened between this close and the polls below, because the system could
    // hand the same number out again and the polls would then see a live socket.
    ASSERT_EQ(SocketClose(static_cast<uint32_t>(closed), 0), 1);
    for (uint32_t s : {0u, static_cast<uint32_t>(closed)}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(SocketPoll(s, kPollException), 1);
        EXPECT_EQ(SocketPoll(s, kPollReadable), 1);
        // Every wait asks for the exception first, so such a socket is never ready.
        EXPECT_EQ(SocketReadable(s, 0), 0);
        EXPECT_EQ(SocketWritable(s, 0), 0);
    }
}

// A connection in each state a socket of the library can be in.
struct ConnectionStates {
    net::Pair idle, data, full, closed, reset;
    int32_t fresh = 0;
    uint32_t failed = 0;
    void Make() {
        ASSERT_TRUE(idle.Ok() && data.Ok() && full.Ok() && closed.Ok() && reset.Ok());
        ASSERT_TRUE(net::Send(data.Far, "220 x\r\n"));
        ASSERT_TRUE(net::WaitPending(data.Near, 7, 2000));
        FillSendBuffer(net::Handle(full.Near));
        net::Close(closed.Far);
        closed.Far = net::kNone;
        net::Reset(reset.Far);
        reset.Far = net::kNone;
        ASSERT_EQ(net::WaitReadable(closed.Near, 2000), 1);
        ASSERT_EQ(net::WaitReadable(reset.Near, 2000), 1);
        fresh = SocketCreate();
        ASSERT_GT(fresh, 0);
        failed = FailedConnect();
    }
    ~ConnectionStates() {
        if (fresh > 0) SocketClose(static_cast<uint32_t>(fresh), 0);
        if (failed != 0) SocketClose(failed, 0);
    }
};

// Each state's answers; and the looks that spare a later call its own (the
// refill's look answers for the send that follows it, a wait for the
// refill, the connect's look or the command's) must say exactly what the
// look they replace would have said. Where the connection is plainly
// usable, the wait vouches for it.
TEST_F(Sockets, ReadinessOfConnectionsInEachState) {
    ConnectionStates states;
    ASSERT_NO_FATAL_FAILURE(states.Make());
    auto &[idle, data, full, closed, reset, fresh, failed] = states;

    struct Case {
        const char *Name;
        uint32_t Socket;
        Readiness Expected;
        bool PlainRead;   // the wait must vouch for the refill
        bool PlainWrite;  // the wait must vouch for the connect's and the command's look
    } cases[] = {
        {"idle connection", net::Handle(idle.Near), {0, 1, 0}, false, true},
        {"data waiting", net::Handle(data.Near), {1, 1, 0}, true, true},
        {"send buffer full", net::Handle(full.Near), {0, 0, 0}, false, false},
        {"peer closed", net::Handle(closed.Near), {1, 1, 0}, false, false},
        // A reset is no exception: the receive reports it.
        {"peer reset", net::Handle(reset.Near), {1, 1, 0}, false, false},
        {"never connected", static_cast<uint32_t>(fresh), {0, 0, 0}, false, false},
        {"connect failed", failed, {0, 0, 1}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Readiness r = PollAll(c.Socket);
        EXPECT_EQ(r.Readable, c.Expected.Readable);
        EXPECT_EQ(r.Writable, c.Expected.Writable);
        EXPECT_EQ(r.Exception, c.Expected.Exception);
        int32_t readable = c.Expected.Readable && !c.Expected.Exception ? 1 : 0;
        int32_t writable = c.Expected.Writable && !c.Expected.Exception ? 1 : 0;
        EXPECT_EQ(SocketReadable(c.Socket, 0), readable);
        EXPECT_EQ(SocketWritable(c.Socket, 0), writable);
        bool seen = !writable;
        EXPECT_EQ(SocketReadableNow(c.Socket, &seen), readable);
        EXPECT_EQ(seen, writable == 1);
        for (int32_t events : {PlatWaitRead, PlatWaitWrite}) {
            PlatWaitItem item{c.Socket, events, 0};
            PlatWaitSockets(&item, 1, 0, false);
            bool reading = events == PlatWaitRead;
            bool plain = (item.Ready & (reading ? PlatWaitPlainRead : PlatWaitPlainWrite)) != 0;
            if (reading ? c.PlainRead : c.PlainWrite) {
                EXPECT_TRUE(plain) << events;
            }
            if (plain) {
                EXPECT_EQ(reading ? readable : writable, 1) << events;
                EXPECT_EQ(SocketPoll(c.Socket, reading ? kPollReadable : kPollWritable), 1) << events;
            }
        }
    }
    // The failed connect stays an exception.
    EXPECT_EQ(SocketPoll(failed, kPollException), 1);
    // Nothing vouches for a socket that cannot be polled.
    bool seen = true;
    EXPECT_EQ(SocketReadableNow(0, &seen), 0);
    EXPECT_FALSE(seen);
}

TEST_F(Sockets, BlockingConnectFailuresGiveWindowsSocketsNumbers) {
    int32_t s = SocketCreate();
    ASSERT_GT(s, 0);
    // The connect hands back the error number as a positive value, unlike SocketCreate and
    // SendAll, which give theirs negated, such as -10024 and -10054.
    EXPECT_EQ(PlatSocketConnect(static_cast<uint32_t>(s), 0x7F000001, ClosedPort()), 10061);
    // After a refused connect the socket reads as failed, as a non-blocking one does.
    EXPECT_EQ(SocketPoll(static_cast<uint32_t>(s), kPollException), 1);
    EXPECT_EQ(SocketWritable(static_cast<uint32_t>(s), 0), 0);
    SocketClose(static_cast<uint32_t>(s), 0);
}

TEST_F(Sockets, WaitWithZeroTimeDoesNotSleep) {
    Settings.SleepTime = 3000;  // one sleep would show at once
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    auto start = Clock::now();
    EXPECT_EQ(SocketReadable(net::Handle(pair.Near), 0), 0);
    EXPECT_EQ(SocketWritable(net::Handle(pair.Near), 0), 1);
    // Half of one pause: a single sleep of 3000 ms would exceed this limit, while a slow machine
    // still stays below it.
    EXPECT_LT(ElapsedMs(start), 1500);
}

TEST_F(Sockets, ReadableWaitSeesDataThatArrivesLater) {
    // With short pauses between polls, the wait notices the byte soon after it is sent.
    Settings.SleepTime = 5;
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net::Send(pair.Far, "x");
    });
    EXPECT_EQ(SocketReadable(net::Handle(pair.Near), 5000), 1);
    // The thread uses the pair by reference, so it has to end before the pair goes out of scope.
    later.join();
}

TEST_F(Sockets, WritableWaitMarksEveryPauseInTheTrace) {
    TempDir dir;
    std::string path = dir.File("trace.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str()), 0);
    Settings.SleepTime = 10;
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    // With the send buffer full and the peer not reading, the socket cannot become writable, so
    // the wait below runs its full 200 ms.
    FillSendBuffer(net::Handle(pair.Near));
    auto start = Clock::now();
    EXPECT_EQ(SocketWritable(net::Handle(pair.Near), 200), 0);
    EXPECT_GE(ElapsedMs(start), 190);
    zebRelease();
    std::string trace = ReadFile(path);
    ASSERT_FALSE(trace.empty());
    // Nothing but '!' may stand in the trace: the wait logs its pauses and no other text. The
    // limit below is 200 / 10 = 20 pauses, and one more at the edge.
    EXPECT_EQ(trace.find_first_not_of('!'), std::string::npos) << trace;
    // One mark per pause of SleepTime within the wait of 200 ms.
    EXPECT_LE(trace.size(), 21u);
}

TEST_F(Sockets, NegativeSleepTimeDoesNotStallTheWait) {
    Settings.SleepTime = -1;  // as an unsigned pause: 49 days, on Win32 forever
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    Watchdog watchdog(10000, "SocketReadable with SleepTime -1");
    EXPECT_EQ(SocketReadable(net::Handle(pair.Near), 50), 0);
}

TEST_F(Sockets, ClosePauseHoldsTheLockForHalfThePause) {
    struct Case {
        // HeldMs is half of Pause in whole milliseconds: 500 gives 250, and 125 gives 62.
        int32_t Pause;
        long HeldMs;
    } cases[] = {{500, 250}, {125, 62}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Pause);
        int32_t s = SocketCreate();
        ASSERT_GT(s, 0);
        std::atomic<bool> done{false};
        long took = 0;
        // The close runs on a second thread so that this one can watch the lock meanwhile.
        std::thread closer([&] {
            auto start = Clock::now();
            EXPECT_EQ(SocketClose(static_cast<uint32_t>(s), c.Pause), 1);
            took = ElapsedMs(start);
            // Set last, after the time has been stored. The plain variable took is read only after
            // the join, which makes that value visible here.
            done = true;
        });
        bool sawHeld = false;
        while (!done) {
            // A successful try is undone at once so that the closer is hardly delayed. One failed
            // try is enough to show that the lock was held during the close.
            if (PlatLockTry(&LibraryLock)) PlatLockLeave(&LibraryLock);
            else sawHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        closer.join();
        EXPECT_TRUE(sawHeld);
        // The 2 ms allow for rounding and timer grain, so a pause of 125 must take at least 60 ms.
        EXPECT_GE(took, c.HeldMs - 2);
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(Sockets, CreationRefusedGivesInvalidSocket) {
    // A refusal gives an invalid socket, except for the one the caller can
    // act on: no descriptor left is told as such.
    static int32_t refusal;
    // The lambda needs no capture because refusal is static, and the loop can change the result
    // between calls without setting the seam again.
    Seams.SocketOpen = [] { return refusal; };
    for (int32_t r : {-10047, -10055, -10022}) {
        refusal = r;
        EXPECT_EQ(SocketCreate(), ZEB_INVALID_SOCKET) << r;
    }
    refusal = -10024;
    EXPECT_EQ(SocketCreate(), -10024);
    // The seam has to be cleared before the last creation, which must open a real socket.
    // Otherwise SocketCreate would go on giving -10024, here and in later tests.
    Seams.SocketOpen = nullptr;
    EXPECT_TRUE(LockIsFree());
    int32_t s = SocketCreate();
    EXPECT_GT(s, 0);
    SocketClose(static_cast<uint32_t>(s), 0);
}

TEST_F(Sockets, HostLookupFromSeveralThreadsAtOnce) {
    uint32_t address = 0;
    EXPECT_EQ(PlatHostLookup("127.0.0.1", &address, 1), 1);
    EXPECT_EQ(address, 0x7F000001u);
    // Channels on different threads look names up at the same time.
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&found] {
            for (int i = 0; i < 25; ++i) {
                uint32_t addresses[8] = {};
                if (PlatHostLookup("localhost", addresses, 8) >= 1 && addresses[0] >> 24 == 127) ++found;
            }
        });
    for (std::thread &thread : threads) thread.join();
    // 4 threads times 25 lookups. One failed or mixed-up answer leaves the count below 100.
    EXPECT_EQ(found, 100);
}

TEST_F(Sockets, LocalHostName) {
    char name[256];
    EXPECT_EQ(LocalHostName(name, sizeof name), 1);
    EXPECT_GT(std::strlen(name), 0u);
    // The 'x' makes it visible that the failing call still writes a terminating zero: one byte
    // holds no name, yet the caller gets an empty string.
    char tiny[1] = {'x'};
    EXPECT_EQ(LocalHostName(tiny, sizeof tiny), -10014);
    EXPECT_EQ(tiny[0], 0);
}

#ifndef _WIN32
TEST_F(Sockets, PosixHandlesAreNeverZeroAndCloseOnExec) {
    // A copy of standard input is kept so that it can be put back below. Between its close and
    // that point, nothing else may open a descriptor and the test must not return early.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);  // the next descriptor the system hands out would be 0
    int32_t s = SocketCreate();
    dup2(saved, 0);
    close(saved);
    // Checked only after standard input is back in place, since a failed ASSERT leaves the test at
    // once.
    ASSERT_GT(s, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    SocketClose(static_cast<uint32_t>(s), 0);
}

TEST_F(Sockets, PosixDescriptorAbove1023IsPolledAndRead) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 1500 needs a limit of at least 1501, because the limit is one above the highest
    // number allowed. A number this high is also beyond the 1024 descriptors that a usual fd_set
    // for select can hold.
    if (limit.rlim_cur < 1501) {
        rlimit raised = limit;
        // A process may raise its soft limit only up to the hard limit. If that is too low, the
        // test is skipped rather than failed.
        raised.rlim_cur = limit.rlim_max < 1501 ? limit.rlim_max : 1501;
        setrlimit(RLIMIT_NOFILE, &raised);
        getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < 1501) GTEST_SKIP() << "descriptor limit below 1501";
    }
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    // The copy under number 1500 refers to the same connection. The pair keeps its own descriptor,
    // so the copy is closed separately at the end.
    ASSERT_EQ(dup2(static_cast<int>(pair.Near), 1500), 1500);
    ASSERT_TRUE(net::Send(pair.Far, "hello"));
    ASSERT_TRUE(net::WaitPending(pair.Near, 5, 2000));
    ReceiveQueue queue{};
    queue.Sock = 1500;
    EXPECT_EQ(SocketPoll(1500, kPollReadable), 1);
    EXPECT_EQ(QueueRefill(&queue), 5);
    // The string is built up to the first zero, so this also needs a zero right after the five
    // bytes received.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(queue.Data)), "hello");
    close(1500);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Sockets, PosixSendToAResetPeerRaisesNoSignal) {
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    net::Reset(pair.Far);
    pair.Far = net::kNone;
    ASSERT_EQ(net::WaitReadable(pair.Near, 2000), 1);
    // Without MSG_NOSIGNAL the second send would end this process with SIGPIPE.
    const char line[] = "NOOP\r\n";
    // Three sends, because POSIX can report the reset on the first one and a broken pipe on those
    // that follow. The caller must see -10054 each time. The 6 bytes leave out the terminating
    // zero.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SendAll(net::Handle(pair.Near), line, 6), -10054) << i;
}
#endif

// ---- Text operations --------------------------------------------------------

TEST(TextCopy, CopyLineAndCopyText) {
    struct Case {
        const char *Source;
        // Count limits the characters copied, without the zero: "abcdef" with 3 gives "abc" and
        // fills four bytes. CopyLine also stops at a line end, so "ab\r\ncd" gives "ab", where
        // CopyText takes all six characters.
        uint32_t Count;
        const char *Line;  // CopyLine's target
        const char *Text;  // CopyText's target
    } cases[] = {
        {"ab\r\ncd", 10, "ab", "ab\r\ncd"},
        {"abcdef", 3, "abc", "abc"},
        {"ab\ncd", 10, "ab", "ab\ncd"},
        {"ab\rcd", 1, "a", "a"},
        {"", 5, "", ""},
        {"\r\n", 5, "", "\r\n"},
        {"abc", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Source);
        char target[16];
        // The filler shows a missing terminator, as the comparison would then run on into '#'.
        std::memset(target, '#', sizeof target);
        EXPECT_EQ(CopyLine(target, c.Source, c.Count), std::strlen(c.Line));
        EXPECT_STREQ(target, c.Line);
        std::memset(target, '#', sizeof target);
        EXPECT_EQ(CopyText(target, c.Source, c.Count), std::strlen(c.Text));
        EXPECT_STREQ(target, c.Text);
    }
    char target[4] = "xyz";
    // A null source copies nothing and leaves the target as it was, not even emptied. A null
    // target gives 0 as well.
    EXPECT_EQ(CopyText(target, nullptr, 3), 0u);
    EXPECT_STREQ(target, "xyz");
    EXPECT_EQ(CopyText(nullptr, "abc", 3), 0u);
}

TEST(TextCopy, AppendTextKeepsTheLimit) {
    char buffer[300];
    std::string start(250, 'a');
    std::strcpy(buffer, start.c_str());
    // The limit counts the terminating zero. Of the seven characters offered only four fit: 250 +
    // 4 = 254 = 255 - 1.
    AppendText(buffer, "bcdefgh", 255);
    EXPECT_EQ(std::string(buffer), start + "bcde");  // 254 characters and the zero

    std::strcpy(buffer, "abc");
    AppendText(buffer, "def", 255);
    EXPECT_STREQ(buffer, "abcdef");
    AppendText(buffer, "", 255);
    EXPECT_STREQ(buffer, "abcdef");
    AppendText(buffer, "gh", 7);  // already limit - 1 characters
    EXPECT_STREQ(buffer, "abcdef");
    AppendText(buffer, "gh", 5);  // already beyond the limit: left alone
    EXPECT_STREQ(buffer, "abcdef");
}

// Only a CR LF pair at the very end goes, and only one of them: "ab\r\n\r\n" keeps its first pair.
// A lone CR or LF stays, and texts shorter than two characters are left alone.
TEST(TextCopy, StripLineEndRemovesOneCrLf) {
    struct Case {
        const char *Text, *Stripped;
    } cases[] = {
        {"a\r\n", "a"}, {"a\n", "a\n"}, {"a\r", "a\r"}, {"\r\n", ""},
        {"ab\r\n\r\n", "ab\r\n"}, {"\n", "\n"}, {"", ""},
    };
    for (const Case &c : cases) {
        char text[16];
        std::strcpy(text, c.Text);
        StripLineEnd(text);
        EXPECT_STREQ(text, c.Stripped) << c.Text;
    }
}

// ---- Queries on a real control connection -----------------------------------

using ControlQueries = AttachedTest<1>;

TEST_F(ControlQueries, SocketAndConnectionState) {
    net::Pair pair;
    ASSERT_TRUE(pair.Ok());
    // The socket leaves the pair here, so the test has to close it itself.
    uint32_t s = pair.Release();
    AttachControl(Record(), s);
    EXPECT_EQ(zebGetInteger(0, 14), static_cast<int32_t>(s));
    EXPECT_EQ(zebGetInteger(0, 15), 1);  // connected and writable
    FillSendBuffer(s);
    // A full send buffer gives 0, which is a passing state. The failed connect below gives an
    // error code instead, so callers can tell the two apart.
    EXPECT_EQ(zebGetInteger(0, 15), 0);  // connected, not writable now

    uint32_t failed = FailedConnect();
    AttachControl(Record(), failed);
    EXPECT_EQ(zebGetInteger(0, 14), static_cast<int32_t>(failed));
    EXPECT_EQ(zebGetInteger(0, 15), ZEB_CONNECT_ERROR);
    // The record names the failed socket by now, so s has to be closed by hand.
    SocketClose(s, 0);
}

TEST_F(ControlQueries, ResponseAndErrorTextOfRealReplies) {
    Settings.LineWait = 200;
    Settings.ResponseWait = 2000;
    // Both replies go out in one send, so the first ReadReply has to stop after its own line and
    // keep the second for the next call.
    fake::Server server(fake::Script{fake::Send("226 Transfer complete.\r\n530 Login incorrect.\r\n")});
    net::Raw client = net::Connect(server.Port());
    ASSERT_NE(client, net::kNone);
    AttachControl(Record(), net::Handle(client));
    char buffer[4097];

    ASSERT_EQ(ReadReply(Record()), 24);
    // The count leaves out the line end although the buffer holds it: "226 Transfer complete." is
    // 22 characters, while ReadReply above counted 24 with CR LF.
    EXPECT_EQ(zebGetString(0, 18, buffer, 4096), 22);
    EXPECT_STREQ(buffer, "226 Transfer complete.\r\n");
    // A reply that reports success leaves the error text empty.
    EXPECT_EQ(zebGetString(0, 24, buffer, 4096), 0);

    ASSERT_EQ(ReadReply(Record()), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetString(0, 18, buffer, 4096), 20);
    // Unlike the response query just above, which gives 20 for this line, the error text counts
    // its CR LF: 20 + 2 = 22.
    EXPECT_EQ(zebGetString(0, 24, buffer, 4096), 22);
    EXPECT_STREQ(buffer, "530 Login incorrect.\r\n");
    EXPECT_EQ(zebGetInteger(0, 3), 530);
}
