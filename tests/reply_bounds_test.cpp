// The reply reader against servers that flood, trickle, never end a line or
// never end a reply, in both styles: every call ends by its deadline, one
// caller-driven zebDriver call never stalls, and a download on another
// channel driven from the same loop goes on the whole time. Then the cases
// in which a reply could be taken for another command's: late replies,
// preliminary replies, aborted and reset transfers, unread data, replies
// that are no replies.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/fake_data.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "support/net.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResponseWait = 1000;
constexpr int kSleepTime = 2;
// Time a call may take beyond its deadline: scheduling, sanitizers, Wine.
constexpr int kMargin = 1000;
// The longest one caller-driven zebDriver call may take: a few receives and
// lines, one SleepTime, and the same allowance for a loaded machine.
constexpr int kLongestCallMs = kSleepTime + 400;

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sends bytes again and again, with pauseMs between, until the client goes
// away, the server stops or limitMs have passed: a server that never ends.
fake::Step Repeat(std::string bytes, int pauseMs, int limitMs = 8000) {
    return fake::Do(
        [bytes, pauseMs, limitMs](fake::Session &s) {
            Clock::time_point start = Clock::now();
            while (MsSince(start) < limitMs && !s.Stopping()) {
                if (!s.Send(bytes)) return false;
                if (pauseMs > 0 && !s.Pause(pauseMs)) return false;
            }
            return false;
        },
        "repeat");
}

std::string Lines(const std::string &line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

// A multi-line reply of `lines` lines with the given code.
std::string LongReply(int code, int lines) {
    std::string reply;
    for (int i = 1; i < lines; ++i) reply += std::to_string(code) + "-line " + std::to_string(i) + "\r\n";
    return reply + std::to_string(code) + " last line\r\n";
}

fake::Step Bye() { return fake::Serve({{"QUIT", "221 Goodbye.\r\n"}}); }

// What a hostile or broken server does where a reply is due.
struct Hostile {
    const char *Name;
    bool Greeting;         // at the greeting (zebConnect) or after the login, to NOOP (zebHello)
    std::vector<fake::Step> Steps;
};

std::vector<Hostile> HostileServers() {
    return {
        {"endless 220- continuation lines", true, {Repeat(Lines("220-more to come\r\n", 8), 1)}},
        {"greeting trickled one byte every 800 ms", true, {fake::Send("220 Service ready\r\n", 1, 800)}},
        {"greeting line that never ends", true, {fake::Send("220 "), Repeat(std::string(4096, 'x'), 5)}},
        {"reply to NOOP that never ends", false,
         {fake::Expect("NOOP"), fake::Send("200-begin\r\n"), Repeat(Lines(" more text\r\n", 8), 1)}},
        {"reply to NOOP trickled", false, {fake::Expect("NOOP"), fake::Send("200 OK\r\n", 1, 800)}},
        {"reply lines without LF", false, {fake::Expect("NOOP"), Repeat("200-x", 1)}},
    };
}

class ReplyBounds : public AttachedTest<2> {
protected:
    void SetUp() override {
        AttachedTest<2>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, kSleepTime);
        // The default: every byte that arrives within it once renewed the
        // wait for the rest of a line.
        zebSetInteger(0, ZEB_SET_LINE_WAIT, 5000);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    }
    void TearDown() override {
        for (int channel = 0; channel < 2; ++channel) {
            zebAbort(channel);
            zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
        }
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 100);
        zebClose(0);
        zebClose(1);
        AttachedTest<2>::TearDown();
    }
    void UseServer(int channel, const fake::Server &server) {
        zebSetInteger(channel, ZEB_SET_SERVER_PORT, server.Port());
    }
    int32_t Connect(int channel = 0) { return zebConnect(channel, "127.0.0.1", "anna", "secret"); }

    // Drives the channel's armed operation to its end as a caller-driven
    // program does; the longest single call in *longest.
    static int32_t Drive(int channel, long *longest) {
        *longest = 0;
        for (;;) {
            Clock::time_point start = Clock::now();
            int32_t r = zebDriver(channel);
            long took = MsSince(start);
            if (took > *longest) *longest = took;
            if (r <= 0) return r;
        }
    }
    // The operation in the style asked for: blocking, or armed and driven.
    int32_t Run(bool callerDriven, const std::function<int32_t()> &call, long *longest) {
        *longest = 0;
        zebSetInteger(0, ZEB_SET_AUTO_CALL, callerDriven ? 0 : 1);
        int32_t r = call();
        if (callerDriven && r == 0) r = Drive(0, longest);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        return r;
    }
    std::string Log() const { return ReadFile(LogDir.File("zeb.log")); }
    TempDir Dir;
    TempDir LogDir;
};

class ReplyBoundsInStyle : public ReplyBounds, public ::testing::WithParamInterface<bool> {
protected:
    bool CallerDriven() const { return GetParam(); }
};

std::string StyleName(const ::testing::TestParamInfo<bool> &style) {
    return style.param ? "CallerDriven" : "Blocking";
}

// ---- Deadlines and stalls ----------------------------------------------------

TEST_P(ReplyBoundsInStyle, HostileServersEndByTheDeadline) {
    for (Hostile &h : HostileServers()) {
        SCOPED_TRACE(h.Name);
        fake::Server server(h.Greeting ? fake::Script(h.Steps) : LoggedOn(h.Steps));
        UseServer(0, server);
        if (!h.Greeting) {
            ASSERT_EQ(Connect(), 0);
        }
        long longest = 0;
        int32_t r;
        long took;
        {
            Watchdog watchdog(30000, h.Name);
            Clock::time_point start = Clock::now();
            r = Run(CallerDriven(), h.Greeting ? std::function<int32_t()>([this] { return Connect(); })
                                               : std::function<int32_t()>([] { return zebHello(0); }),
                    &longest);
            took = MsSince(start);
        }
        EXPECT_EQ(r, ZEB_TIMEOUT);
        // Connect and greeting each have a deadline of their own.
        EXPECT_LE(took, (h.Greeting ? 2 : 1) * kResponseWait + kSleepTime + kMargin);
        if (CallerDriven()) {
            EXPECT_LE(longest, kLongestCallMs);
        }
        // The reply that did not come in time may still come: the
        // connection that owes it is closed, so it can answer nothing else.
        EXPECT_EQ(Record()->ControlSock, 0u);
        EXPECT_EQ(zebHello(0), ZEB_SOCKET_CLOSED);
    }
}

TEST_P(ReplyBoundsInStyle, GreetingOf100000LinesIsRead) {
    fake::Server server({fake::Send(LongReply(220, 100000)), fake::Reply("USER", "331 Password.\r\n"),
                         fake::Reply("PASS", "230 In.\r\n"), Bye()});
    UseServer(0, server);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 60000);
    long longest = 0;
    EXPECT_EQ(Run(CallerDriven(), [this] { return Connect(); }, &longest), 0);
    if (CallerDriven()) {
        EXPECT_LE(longest, kLongestCallMs);
    }
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);
}

TEST_P(ReplyBoundsInStyle, ReplyOverItsBudgetFails) {
    // As fast as the connection takes it, with a deadline that is far away:
    // only the budget ends this reply.
    fake::Server server({Repeat(Lines("220-" + std::string(60, 'x') + "\r\n", 1000), 0, 20000)});
    UseServer(0, server);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 60000);
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    long longest = 0;
    {
        Watchdog watchdog(60000, "an endless reply");
        EXPECT_EQ(Run(CallerDriven(), [this] { return Connect(); }, &longest), ZEB_REPLY_TOO_LONG);
    }
    if (CallerDriven()) {
        EXPECT_LE(longest, kLongestCallMs);
    }
    EXPECT_EQ(Record()->ControlSock, 0u);
    char text[64];
    EXPECT_GT(zebErrorText(0, ZEB_REPLY_TOO_LONG, text, sizeof text), 0);
    EXPECT_STREQ(text, "Reply from FTP server too long.");
    std::string log = Log();
    EXPECT_NE(log.find("ERROR! Reply longer than 8388608 bytes\r\n"), std::string::npos);
    EXPECT_NE(log.find("zebCode=-33"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Styles, ReplyBoundsInStyle, ::testing::Values(false, true), StyleName);

// One loop drives a healthy download on channel 0 and a session with a
// hostile server on channel 1: the download's bytes grow the whole time.
TEST_F(ReplyBounds, OneLoopKeepsTheOtherChannelMoving) {
    for (Hostile &h : HostileServers()) {
        if (!h.Greeting) continue;
        SCOPED_TRACE(h.Name);
        fake::DataLink data;
        fake::DataOptions paced;
        paced.Piece = 1024;
        paced.PauseMs = 5;
        const std::string file = BinaryBytes(1024 * 500);  // about 2.5 s
        fake::Server healthy(LoggedOn({data.Pasv(), data.Download("RETR", file, paced), Bye()}));
        fake::Server hostile(h.Steps);
        UseServer(0, healthy);
        UseServer(1, hostile);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        ASSERT_EQ(Connect(0), 0);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        zebSetInteger(1, ZEB_SET_AUTO_CALL, 0);
        ASSERT_EQ(zebGetFile(0, "big.bin"), 0);
        ASSERT_EQ(Connect(1), 0);

        Watchdog watchdog(30000, h.Name);
        int32_t r0 = 1, r1 = 1;
        long longest = 0;
        int windows = 0, stalled = 0;
        Clock::time_point window = Clock::now();
        int32_t bytesAtWindow = 0;
        while (r0 > 0 || r1 > 0) {
            if (r0 > 0) r0 = zebDriver(0);
            if (r1 > 0) {
                Clock::time_point start = Clock::now();
                r1 = zebDriver(1);
                longest = std::max(longest, MsSince(start));
            }
            // While channel 1 is busy with its server, every quarter of a
            // second must see channel 0 take more bytes.
            if (MsSince(window) >= 250) {
                int32_t bytes = zebGetInteger(0, ZEB_GET_FILE_BYTES_IN);
                if (r0 > 0 && r1 > 0) {
                    ++windows;
                    if (bytes == bytesAtWindow) ++stalled;
                }
                bytesAtWindow = bytes;
                window = Clock::now();
            }
        }
        EXPECT_EQ(r0, 0);
        EXPECT_EQ(r1, ZEB_TIMEOUT);
        EXPECT_GE(windows, 2);
        EXPECT_EQ(stalled, 0) << "of " << windows << " windows";
        EXPECT_LE(longest, kLongestCallMs);
        EXPECT_TRUE(ReadFile(Dir.File("big.bin")) == file) << "the download differs from the file";
        for (int channel = 0; channel < 2; ++channel) {
            zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
            zebClose(channel);
        }
    }
}

// ---- No reply is taken for another command's ----------------------------------

// After the first call (which may fail), a DELE that the server refuses
// must fail: it must not be answered by what the first call left behind.
struct Mistaken {
    const char *Name;
    std::function<std::vector<fake::Step>(fake::DataLink &)> Steps;  // after the login
    std::function<int32_t()> First;  // in the blocking style
    int32_t FirstResult;
    int32_t DeleResult;  // -18: DELE reached the server; -1: the connection had to go
};

const char kDeleRefused[] = "550 Permission denied.\r\n";

std::vector<Mistaken> MistakenCases() {
    return {
        {"NOOP answered after its deadline",
         [](fake::DataLink &) {
             return std::vector<fake::Step>{fake::Expect("NOOP"), fake::Silence(2 * kResponseWait),
                                            fake::Send("200 NOOP ok.\r\n"), fake::Reply("DELE", kDeleRefused)};
         },
         [] { return zebHello(0); }, ZEB_TIMEOUT, ZEB_SOCKET_CLOSED},
        {"raw command answered 150, then 200",
         [](fake::DataLink &) {
             return std::vector<fake::Step>{fake::Reply("SITE", "150 Working.\r\n"), fake::Silence(100),
                                            fake::Send("200 Done.\r\n"), fake::Reply("DELE", kDeleRefused)};
         },
         [] { return zebCommand(0, "SITE WORK"); }, 0, ZEB_SERVER_ERROR},
        {"DELE answered 150 alone",
         [](fake::DataLink &) {
             return std::vector<fake::Step>{fake::Reply("DELE", "150 Maybe.\r\n"), fake::Silence(3 * kResponseWait)};
         },
         [] { return zebDelFile(0, "first.txt"); }, ZEB_TIMEOUT, ZEB_SOCKET_CLOSED},
        {"data connection reset, 226 late",
         [](fake::DataLink &data) {
             fake::DataOptions reset;
             reset.ResetAtEnd = true;
             reset.PauseBeforeEndMs = 100;
             reset.Final = "";
             return std::vector<fake::Step>{data.Pasv(), data.Download("RETR", "partial", reset), fake::Silence(300),
                                            fake::Send("226 Transfer complete.\r\n"),
                                            fake::Reply("DELE", kDeleRefused)};
         },
         [] { return zebGetFile(0, "a.bin"); }, -10054, ZEB_SERVER_ERROR},
        {"150- reply with a text line whose fourth character is a blank",
         [](fake::DataLink &data) {
             fake::DataOptions odd;
             odd.Preliminary = "150-Opening data connection\r\nabc def\r\n150 Go\r\n";
             odd.Final = "426 Connection closed; transfer aborted.\r\n";
             return std::vector<fake::Step>{data.Pasv(), data.Download("RETR", "cut", odd),
                                            fake::Reply("DELE", kDeleRefused)};
         },
         [] { return zebGetFile(0, "a.bin"); }, ZEB_SERVER_ERROR, ZEB_SERVER_ERROR},
    };
}

TEST_P(ReplyBoundsInStyle, NoReplyAnswersAnotherCommand) {
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    for (Mistaken &c : MistakenCases()) {
        SCOPED_TRACE(c.Name);
        fake::DataLink data;
        std::vector<fake::Step> steps = c.Steps(data);
        steps.push_back(Bye());
        fake::Server server(LoggedOn(steps));
        UseServer(0, server);
        ASSERT_EQ(Connect(), 0);
        long longest = 0;
        int32_t first = Run(CallerDriven(), c.First, &longest);
        EXPECT_EQ(first, c.FirstResult);
        // DELE follows at once, in the same style.
        EXPECT_EQ(Run(CallerDriven(), [] { return zebDelFile(0, "victim.txt"); }, &longest), c.DeleResult);
        zebClose(0);
    }
}

// A download that sends until the client goes away; the server notices
// a while later and then reports the transfer aborted.
fake::Step EndlessDownload(fake::DataLink &data) {
    return data.With("RETR", [](fake::Session &s, net::Raw d) {
        if (!s.Send("150 Opening.\r\n")) return false;
        for (int i = 0; i < 400; ++i) {
            if (!net::Send(d, std::string(1024, 'x'))) break;
            if (!s.Pause(5)) break;
        }
        net::Close(d);
        return s.Pause(300) && s.Send("426 Transfer aborted.\r\n");
    });
}

// Starts the download caller-driven and aborts it once some bytes came.
void AbortDownloadMidWay() {
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebGetFile(0, "a.bin"), 0);
    {
        Watchdog watchdog(10000, "download until some bytes came");
        while (zebGetInteger(0, ZEB_GET_FILE_BYTES_IN) < 4096) ASSERT_GT(zebDriver(0), 0);
    }
    EXPECT_EQ(zebAbort(0), 1);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
}

TEST_P(ReplyBoundsInStyle, AbortedDownloadsLateReplyIsDiscarded) {
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), EndlessDownload(data), fake::Reply("DELE", kDeleRefused), Bye()}));
    UseServer(0, server);
    ASSERT_EQ(Connect(), 0);
    AbortDownloadMidWay();
    long longest = 0;
    EXPECT_EQ(Run(CallerDriven(), [] { return zebDelFile(0, "victim.txt"); }, &longest), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
    zebClose(0);
    server.WaitFinished(2000);
    std::vector<std::string> commands = server.Commands();
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(commands[4], "DELE victim.txt");
}

TEST_P(ReplyBoundsInStyle, UploadAfterAnAbortedDownloadKeepsItsFile) {
    // The late reply is discarded before the upload's first command, and the
    // upload's local file, opened before that, stays open for it.
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    WriteFile(Dir.File("up.txt"), "upload body");
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), EndlessDownload(data), data.Pasv(), data.Upload("STOR"), Bye()}));
    UseServer(0, server);
    ASSERT_EQ(Connect(), 0);
    AbortDownloadMidWay();
    long longest = 0;
    EXPECT_EQ(Run(CallerDriven(), [] { return zebPutFile(0, "up.txt"); }, &longest), 0);
    zebClose(0);
    server.WaitFinished(2000);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], "upload body");
}

TEST_P(ReplyBoundsInStyle, UnreadDataGoesBeforeEveryCommand) {
    // A reply nobody asked for arrives before DELE is sent.
    fake::Server server(LoggedOn({fake::Send("200 Nobody asked.\r\n"), fake::Reply("DELE", kDeleRefused), Bye()}));
    UseServer(0, server);
    ASSERT_EQ(Connect(), 0);
    PlatSleep(200);
    long longest = 0;
    EXPECT_EQ(Run(CallerDriven(), [] { return zebDelFile(0, "victim.txt"); }, &longest), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
}

TEST_P(ReplyBoundsInStyle, FirstLinesThatAreNoReplyFail) {
    struct Case {
        const char *Bytes;
        int32_t ServerCode;
    } cases[] = {
        {"099 Too small.\r\n", 99}, {"22x Not a code.\r\n", 22}, {"abc def\r\n", 0},
        {"-20 Negative.\r\n", 0},   {"600 Too big.\r\n", 600},   {"2200 Four digits.\r\n", 2200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Bytes);
        fake::Server server(LoggedOn({fake::Reply("NOOP", c.Bytes), Bye()}));
        UseServer(0, server);
        ASSERT_EQ(Connect(), 0);
        long longest = 0;
        EXPECT_EQ(Run(CallerDriven(), [] { return zebHello(0); }, &longest), ZEB_BAD_REPLY);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), c.ServerCode);
        char text[128];
        zebErrorText(0, ZEB_BAD_REPLY, text, sizeof text);
        EXPECT_EQ(std::string(text), std::string("Bad reply from FTP server. ") + c.Bytes);
        // Where such a reply ends nobody knows: the connection goes.
        EXPECT_EQ(Record()->ControlSock, 0u);
    }
}

TEST_P(ReplyBoundsInStyle, MultiLineReplyEndsOnlyAtCodeAndBlank) {
    // The end code need not be the first line's; lines that merely start
    // with digits or have a blank fourth character are text.
    fake::Server server(LoggedOn({fake::Reply("NOOP", "200-First\r\nabc def\r\n200-still\r\n123\r\n211 End\r\n"),
                                  fake::Reply("DELE", kDeleRefused), Bye()}));
    UseServer(0, server);
    ASSERT_EQ(Connect(), 0);
    long longest = 0;
    EXPECT_EQ(Run(CallerDriven(), [] { return zebHello(0); }, &longest), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 211);
    EXPECT_EQ(Run(CallerDriven(), [] { return zebDelFile(0, "victim.txt"); }, &longest), ZEB_SERVER_ERROR);
}

TEST_P(ReplyBoundsInStyle, ResetDuringAReplyIsASocketError) {
    fake::Server server(LoggedOn({fake::Expect("NOOP"), fake::Send("200-Part\r\n"), fake::Silence(100),
                                  fake::Reset()}));
    UseServer(0, server);
    ASSERT_EQ(Connect(), 0);
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    long longest = 0;
    int32_t r = Run(CallerDriven(), [] { return zebHello(0); }, &longest);
    EXPECT_EQ(r, -10054);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -10054);
    EXPECT_NE(Log().find("SockCode=-10054 zebCode=-20"), std::string::npos);
}

}  // namespace
