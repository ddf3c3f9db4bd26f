// Sending commands and reading replies against the scripted fake server:
// the reply table, the log lines, the bounds of the waits, closes and resets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/settings.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "support/net.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "zeb32.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 299.9 ms counts as 299.
long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Channel 0 with a log, connected to a fake server that plays the script.
class Reply : public AttachedTest<1> {
protected:
    // The base class goes first, because the log is opened on channel 0 of the attached library.
    // The waits set here are starting values; a test that needs others overwrites them before it
    // reads.
    void SetUp() override {
        AttachedTest<1>::SetUp();
        Settings.SleepTime = 2;
        Settings.LineWait = 300;
        Settings.ResponseWait = 3000;
        LogPath = Dir.File("channel.log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
    }
    // Bypasses the library's own connect and login: the socket is handed to the channel record
    // directly, so the first scripted bytes are the first that ReadReply sees. The server must
    // exist before the client connects, since its port is known only then.
    void Connect(fake::Script script) {
        Server = std::make_unique<fake::Server>(std::move(script));
        net::Raw client = net::Connect(Server->Port());
        ASSERT_NE(client, net::kNone);
        AttachControl(Record(), net::Handle(client));
    }
    // The log after release (which closes it), without the receive traces,
    // whose number depends on how the bytes were cut into segments and on
    // whether they had arrived when the reader first looked.
    std::string Log() {
        // Call Log last: after the release the channel's fields are no longer there to check, so
        // tests that need ControlSock for the expected text copy it first.
        zebRelease();
        // The pattern takes the line end too, so "recv(5):19" disappears as a whole line. The
        // optional minus covers negative results. The send lines stay in the log and are compared.
        static const std::regex traces("(recv\\(\\d+\\):|zebQueueLoad=)-?\\d+\r\n");
        return std::regex_replace(ReadFile(LogPath), traces, "");
    }
    TempDir Dir;
    std::string LogPath;
    // Built by Connect, as each test has its own script. Declared last, so it is destroyed before
    // the directory that holds the log.
    std::unique_ptr<fake::Server> Server;
};

struct ReplyCase {
    const char *Name;
    std::string Bytes;  // what the server sends
    // On success the length of the last line alone, CR LF included: "230 Logged in" gives 13 + 2 =
    // 15, whatever lines came before it. Otherwise a ZEB_ error code.
    int32_t Result;
    int32_t ServerCode;
    // The last line read, not the whole reply.
    std::string ResponseText;
    // Gathers the lines with a code above 400 and the lines that start with neither a digit nor a
    // blank. Continuation lines with a leading blank are left out.
    std::string ErrorText;
    std::string Log;  // the reader's own lines
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.Name; }

class ReplyTable : public Reply, public ::testing::WithParamInterface<ReplyCase> {};

// The fields are compared before Log, which releases the channel.
TEST_P(ReplyTable, ResultFieldsAndLogLines) {
    const ReplyCase &c = GetParam();
    Connect({fake::Send(c.Bytes)});
    EXPECT_EQ(ReadReply(Record()), c.Result);
    EXPECT_EQ(Record()->ServerCode, c.ServerCode);
    EXPECT_EQ(std::string(Record()->ResponseText), c.ResponseText);
    EXPECT_EQ(std::string(Record()->ErrorText), c.ErrorText);
    EXPECT_EQ(Log(), c.Log);
}

// The quoted line keeps its own CR LF, so the closing bracket and the code land on the next log
// line.
const std::string kFtp530 = "\r\nFtpResponse: [530 Login incorrect.\r\n] Code=530\r\n";

// In the log column "r:" marks a line that leaves the reply open and "c:" such a line with a
// leading blank; the last line of a good reply leaves no trace. The last line decides the outcome:
// "250-Partly" followed by "451 Aborted" is an error with code 451, although the codes differ.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"single", "220 Service ready\r\n", 19, 220, "220 Service ready\r\n", "", ""},
        ReplyCase{"multi-line", "230-Welcome\r\n to the server\r\n230 Logged in\r\n", 15, 230, "230 Logged in\r\n", "",
                  "r: 230-Welcome\r\nc:  to the server\r\n"},
        ReplyCase{"error above 400", "530 Login incorrect.\r\n", ZEB_SERVER_ERROR, 530, "530 Login incorrect.\r\n",
                  "530 Login incorrect.\r\n", kFtp530},
        ReplyCase{"error of 400 gathers no text", "400 Odd\r\n", ZEB_SERVER_ERROR, 400, "400 Odd\r\n", "", ""},
        ReplyCase{"first line without a code is no reply", "abc def\r\n", ZEB_BAD_REPLY, 0, "abc def\r\n",
                  "abc def\r\n", "ERROR! Not a reply: [abc def\r\n]\r\n"},
        ReplyCase{"line without digits inside a reply", "211-Status\r\nno code here\r\n211 End\r\n", 9, 211,
                  "211 End\r\n", "no code here\r\n", "r: 211-Status\r\nr: no code here\r\n"},
        ReplyCase{"three characters without line end", "220", 3, 220, "220", "", ""},
        ReplyCase{"multi-line error read to its end",
                  "550-Cannot open\r\n nothing here\r\n550 End\r\n", ZEB_SERVER_ERROR, 550, "550 End\r\n",
                  "550-Cannot open\r\n550 End\r\n",
                  "\r\nFtpResponse: [550-Cannot open\r\n] Code=550\r\nr: 550-Cannot open\r\nc:  nothing here\r\n"
                  "\r\nFtpResponse: [550 End\r\n] Code=550\r\n"},
        ReplyCase{"error line inside a reply", "250-Partly\r\n451 Aborted\r\n", ZEB_SERVER_ERROR, 451,
                  "451 Aborted\r\n", "451 Aborted\r\n",
                  "r: 250-Partly\r\n\r\nFtpResponse: [451 Aborted\r\n] Code=451\r\n"}),
    [](const ::testing::TestParamInfo<ReplyCase> &param) {
        std::string name = param.param.Name;
        // Test names may not hold blanks or hyphens, so "multi-line" becomes "multi_line"; case
        // names must still differ after that. The cast matters because isalnum is undefined for
        // negative char values.
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(Reply, ErrorTextKeepsAtMost254Characters) {
    std::string line = "550 " + std::string(300, 'x') + "\r\n";
    Connect({fake::Send(line)});
    EXPECT_EQ(ReadReply(Record()), ZEB_SERVER_ERROR);
    // The line has 4 + 300 + 2 = 306 characters. ErrorText keeps the code, the blank and 250 of
    // the x, while ResponseText holds the line uncut.
    EXPECT_EQ(std::string(Record()->ErrorText), line.substr(0, 254));
    EXPECT_EQ(std::string(Record()->ResponseText), line);
}

TEST_F(Reply, ErrorReplyDoesNotLeakIntoTheNextReply) {
    Connect({fake::Send("550-No such file\r\n550-Really\r\n550 End\r\n200 Next\r\n")});
    EXPECT_EQ(ReadReply(Record()), ZEB_SERVER_ERROR);
    EXPECT_EQ(std::string(Record()->ErrorText), "550-No such file\r\n550-Really\r\n550 End\r\n");
    // The next read starts with an empty ErrorText; the three gathered 550 lines must not show up
    // beside a good reply.
    EXPECT_EQ(ReadReply(Record()), 10);
    EXPECT_EQ(Record()->ServerCode, 200);
    EXPECT_EQ(std::string(Record()->ErrorText), "");
}

TEST_F(Reply, ReplySplitAcrossWritesIsReadWhole) {
    // Pieces of three bytes cut at awkward places: "me" and CR arrive apart from the LF, and the
    // second 230 is split after its 23.
    Connect({fake::Send("230-Welcome\r\n230 Logged in\r\n", 3, 10)});
    EXPECT_EQ(ReadReply(Record()), 15);
    EXPECT_EQ(std::string(Record()->ResponseText), "230 Logged in\r\n");
    EXPECT_EQ(Log(), "r: 230-Welcome\r\n");
}

TEST_F(Reply, TwoRepliesInOneSegmentAreReadOneByOne) {
    Connect({fake::Send("200 Type set.\r\n250-CWD\r\n250 Done.\r\n")});
    // Only the first line is consumed, 13 + 2 = 15 bytes; the surplus of the segment has to stay
    // queued for the next call.
    EXPECT_EQ(ReadReply(Record()), 15);
    EXPECT_EQ(Record()->ServerCode, 200);
    EXPECT_EQ(ReadReply(Record()), 11);
    EXPECT_EQ(Record()->ServerCode, 250);
    EXPECT_EQ(std::string(Record()->ResponseText), "250 Done.\r\n");
}

TEST_F(Reply, RestPointsBehindTheCode) {
    Connect({fake::Send("257 \"/home/anna\" created\r\n220")});
    ASSERT_GT(ReadReply(Record()), 0);
    // Code, blank and opening quote are skipped, so the rest begins with the path itself. The
    // closing quote stays.
    EXPECT_EQ(std::string(Record()->ResponseRest), "/home/anna\" created\r\n");
    // A line that ends right behind its code (the rest of the buffer still
    // holds the line before): the rest is empty, never past the line.
    ASSERT_EQ(ReadReply(Record()), 3);
    // ResponseRest points into ResponseText and is no copy, so the next reply changes what it
    // shows.
    EXPECT_EQ(Record()->ResponseRest, Record()->ResponseText + 3);
    EXPECT_EQ(Record()->ResponseRest[0], 0);
}

// Offset counts the digits plus one character behind them, whatever it is, but never steps over
// the terminator: "220" gives 3, "" gives 0. Parsing stops after ten digits, and then nothing more
// is skipped. 4294967297 is 2^32 + 1 and so wraps to 1.
TEST(ReplyCode, Parse) {
    struct Case {
        const char *Text;
        int32_t Code;
        uint32_t Offset;
    } cases[] = {
        {"220 Ready", 220, 4},      {"257 \"/x\"", 257, 4},   {"abc", 0, 1},
        {"230-Hi", 230, 4},         {"220", 220, 3},          {"", 0, 0},
        {"12345678901234", 1234567890, 10},                    {" 12", 0, 1},
        {"4294967297 x", 1, 10},  // ten digits wrap instead of overflowing
    };
    for (const Case &c : cases) {
        ReplyCode r = ParseReplyCode(c.Text);
        EXPECT_EQ(r.Code, c.Code) << c.Text;
        EXPECT_EQ(r.Offset, c.Offset) << c.Text;
    }
}

TEST_F(Reply, NoControlSocketIsAClosedConnection) {
    std::strcpy(Record()->ErrorText, "kept");
    EXPECT_EQ(ReadReply(Record()), ZEB_SOCKET_CLOSED);
    EXPECT_EQ(ReplyStep(Record(), kReplyCompletion, 0), ZEB_SOCKET_CLOSED);
    EXPECT_STREQ(Record()->ErrorText, "kept");
}

// ---- Bounds, closes and resets ----------------------------------------------

TEST_F(Reply, GreetingLaterThanLineWaitIsStillRead) {
    // 50 is far below the 400 ms of silence: LineWait does not limit the wait for a reply's first
    // byte, ResponseWait does.
    Settings.LineWait = 50;
    Connect({fake::Silence(400), fake::Send("220 Late but here\r\n")});
    EXPECT_EQ(ReadReply(Record()), 19);
    EXPECT_EQ(Record()->ServerCode, 220);
}

TEST_F(Reply, SilenceEndsWithTimeoutAfterResponseWait) {
    Settings.LineWait = 50;
    Settings.ResponseWait = 300;
    // The server's close comes long after the 300 ms, so only the deadline can end this read.
    Connect({fake::Silence(5000), fake::Close()});
    auto start = Clock::now();
    EXPECT_EQ(ReadReply(Record()), ZEB_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);
}

TEST_F(Reply, SilenceEndsWithTimeoutAtTheChannelsDeadline) {
    Settings.LineWait = 2000;
    Settings.ResponseWait = 60000;  // not used: the channel's deadline rules
    Connect({fake::Send("230-Welcome\r\n"), fake::Silence(5000), fake::Close()});
    // An absolute tick, not a duration, so it is set right before the read. Once set, it takes the
    // place of ResponseWait.
    Record()->TimeStop = PlatTick() + 300;
    auto start = Clock::now();
    EXPECT_EQ(ReadReply(Record()), ZEB_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);
    EXPECT_LT(ElapsedMs(start), 4000);  // neither ResponseWait nor the server's close
    // The code of the line that did arrive stays readable after the timeout.
    EXPECT_EQ(Record()->ServerCode, 230);
}

TEST_F(Reply, LineWaitZeroStillWaitsForTheReplyUntilTheDeadline) {
    Settings.LineWait = 0;
    Settings.ResponseWait = 3000;
    Connect({fake::Silence(100), fake::Send("220 Ready\r\n"), fake::Silence(5000), fake::Close()});
    EXPECT_EQ(ReadReply(Record()), 11);
    // Takes effect on the same connection, as the setting is looked up for each read.
    Settings.ResponseWait = 200;
    auto start = Clock::now();
    EXPECT_EQ(ReadReply(Record()), ZEB_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 190);
}

TEST_F(Reply, CloseBeforeTheReplyEndsIsAFailure) {
    Connect({fake::Send("230-Welcome\r\n"), fake::Close()});
    EXPECT_EQ(ReadReply(Record()), ZEB_SOCKET_CLOSED);
    // An open multi-line reply is not passed off as complete, but its last line remains for the
    // caller to see.
    EXPECT_EQ(std::string(Record()->ResponseText), "230-Welcome\r\n");
}

TEST_F(Reply, CloseWithoutAnyReplyIsAFailure) {
    Connect({fake::Close()});
    EXPECT_EQ(ReadReply(Record()), ZEB_SOCKET_CLOSED);
}

TEST_F(Reply, ReplyRightBeforeTheCloseIsStillRead) {
    Connect({fake::Send("421 Too many users, closing.\r\n"), fake::Close()});
    ASSERT_TRUE(Server->WaitFinished(3000));
    PlatSleep(50);  // the close is at the client too
    // As the driver does: it asks whether a reply came, and then reads it.
    ASSERT_EQ(QueueWait(&Record()->ControlQueue, 0), 1);
    // Queued bytes come before the close: this read still delivers the 421, and only the next one
    // reports the closed socket.
    EXPECT_EQ(ReadReply(Record()), ZEB_SERVER_ERROR);
    EXPECT_EQ(Record()->ServerCode, 421);
    EXPECT_EQ(ReadReply(Record()), ZEB_SOCKET_CLOSED);
}

TEST_F(Reply, ResetBeforeTheReplyEndsIsAFailure) {
    Connect({fake::Send("230-Welcome\r\n"), fake::Silence(100), fake::Reset()});
    int32_t r = ReadReply(Record());
    EXPECT_EQ(r, -10054);
}

// ---- Sending ----------------------------------------------------------------

TEST_F(Reply, SendCommandPutsTheLineOnTheWireAndTracesIt) {
    Connect({fake::Reply("NOOP", "200 OK\r\n")});
    // The caller supplies the CR LF; the result 6 counts it.
    std::strcpy(Record()->CommandLine, "NOOP\r\n");
    EXPECT_EQ(SendCommand(Record()), 6);
    EXPECT_EQ(ReadReply(Record()), 8);
    ASSERT_TRUE(Server->WaitCommands(1, 3000));
    EXPECT_EQ(Server->Received(), "NOOP\r\n");
    EXPECT_EQ(Server->ProblemText(), "");
    const std::string s = std::to_string(Record()->ControlSock);
    EXPECT_EQ(Log(), "send(" + s + "):6\r\n");
}

TEST_F(Reply, SendAllGoesOnAfterPartialSends) {
    Connect({});
    // Static, so that the lambda below can use it without a capture.
    static net::Raw peer;
    peer = static_cast<net::Raw>(Record()->ControlSock);
    // The socket layer takes at most two bytes per call.
    Seams.SocketSend = [](uint32_t, const void *data, int32_t count) {
        int32_t n = count < 2 ? count : 2;
        return net::Send(peer, std::string(static_cast<const char *>(data), static_cast<size_t>(n))) ? n : -10054;
    };
    EXPECT_EQ(SendAll(Record()->ControlSock, "USER x\r\n", 8), 8);
    // Restored before Log, whose release must not run through the replacement.
    Seams.SocketSend = nullptr;
    ASSERT_TRUE(Server->WaitCommands(1, 3000));
    EXPECT_EQ(Server->Commands(), std::vector<std::string>{"USER x"});
    const std::string s = std::to_string(Record()->ControlSock);
    std::string one = "send(" + s + "):2\r\n";
    // Eight bytes at two per call make four sends, each traced with its own count.
    EXPECT_EQ(Log(), one + one + one + one);
}

TEST_F(Reply, FailedSendGivesItsSocketError) {
    Connect({});
    Seams.SocketSend = [](uint32_t, const void *, int32_t) { return int32_t{-10053}; };
    // The error comes back unchanged, and the single log line shows that the send is not tried
    // again.
    EXPECT_EQ(SendAll(Record()->ControlSock, "QUIT\r\n", 6), -10053);
    Seams.SocketSend = nullptr;
    const std::string s = std::to_string(Record()->ControlSock);
    EXPECT_EQ(Log(), "send(" + s + "):-10053\r\n");
}

TEST_F(Reply, SendAllOnAFailedSocketSendsNothing) {
    // A connect to a port without listener fails; the socket is then in its
    // exception state, and SendAll gives up at once without a send.
    uint16_t port = 0;
    // Listening and closing again yields a port number on which nobody listens.
    net::Raw listener = net::Listen(&port);
    net::Close(listener);
    int32_t s = SocketCreate();
    ASSERT_GT(s, 0);
    // The address is 127.0.0.1. This layer returns the refusal as a positive number, unlike the
    // negative results of the sends above.
    ASSERT_EQ(PlatSocketConnect(static_cast<uint32_t>(s), 0x7F000001, port), 10061);
    // So long that a wait for the socket to become writable would break the 5000 ms bound below.
    Settings.ResponseWait = 60000;
    auto start = Clock::now();
    EXPECT_EQ(SendAll(static_cast<uint32_t>(s), "NOOP\r\n", 6), ZEB_SOCKET_CLOSED);
    EXPECT_LT(ElapsedMs(start), 5000);
    // This socket was never attached to the channel, so the test closes it itself.
    SocketClose(static_cast<uint32_t>(s), 0);
    EXPECT_EQ(Log(), "");
}

}  // namespace
