// Connects that hold no call beyond its deadline, in both styles: the
// control connect (states 101-102) and the passive data connect (901-902)
// against a port that drops SYNs (a listen queue that is full), a refused
// connect reported with its socket error at once rather than after the
// deadline, and the connects that cannot start: an empty server name, and a
// process without a free descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "support/descriptors.h"
#include "support/drive.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/full_listener.h"
#include "support/library.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

// The clearer name is the same setting, not a new one.
static_assert(ZEB_SET_BLOCKING_CONNECT == ZEB_SET_NON_BLOCKING);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDeadline = 1000;   // ConnectWait, and ResponseWait for the data connect
constexpr int kSleepTime = 2;
constexpr int kMargin = 1000;     // scheduling, sanitizers and Wine
// A deadline so long that a call which ends well before it was ended by
// something else: with it, -22 would mean the refusal went unseen.
constexpr int kLongDeadline = 20000;
constexpr int kWatchdogMs = 60000;

// Runs one operation in the style on channel 0, within the watchdog.
Outcome Drive(Style style, const std::function<int32_t()> &start) {
    Watchdog watchdog(kWatchdogMs, "a connect");
    return DriveChannel(0, style, start);
}

struct ModeCase {
    Style How;
    int32_t NonBlocking;  // the value given to code 23; -1: left at its default
};

const ModeCase kModes[] = {
    {Style::Blocking, -1},
    {Style::Blocking, 0},
    {Style::CallerDriven, -1},
    {Style::CallerDriven, 0},
};

std::string Describe(const ModeCase &c) {
    return std::string(StyleName(c.How)) + (c.NonBlocking < 0 ? ", code 23 at its default" : ", code 23 = 0");
}

class ControlConnect : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kDeadline);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kDeadline);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, kSleepTime);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    }
    void TearDown() override {
        Seams = PlatSeams{};
        CloseLog(Record());
        AttachedTest<1>::TearDown();
    }
    void OpenLog() { ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, Dir.File("zeb.log").c_str()), 0); }
    bool Logged(const std::string &text) const {
        return ReadFile(Dir.File("zeb.log")).find(text) != std::string::npos;
    }
    void Apply(const ModeCase &c) {
        if (c.NonBlocking >= 0) zebSetInteger(0, ZEB_SET_NON_BLOCKING, c.NonBlocking);
    }
    Outcome ConnectTo(uint16_t port, const ModeCase &c) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, port);
        return Drive(c.How, [] { return zebConnect(0, "127.0.0.1", "anna", "secret"); });
    }
    TempDir Dir;
};

TEST_F(ControlConnect, DroppedSynEndsByConnectWait) {
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(Describe(c));
        int before = OpenDescriptors();
        {
            net::FullListener full;
            ASSERT_TRUE(full.Ok()) << "the listen queue could not be filled";
            OpenLog();
            Apply(c);
            Outcome o = ConnectTo(full.Port(), c);
            EXPECT_EQ(o.Result, ZEB_TIMEOUT);
            EXPECT_LE(o.TookMs, kDeadline + kMargin);
            if (c.How == Style::CallerDriven) {
                EXPECT_LE(o.LongestCallMs, kSleepTime + kMargin) << "one call stayed inside the library";
            }
            EXPECT_TRUE(Logged("TimeStop exceeded ["));
            EXPECT_FALSE(Logged("LocalIP=["));
            // Nothing stands to say goodbye on: the close neither sends nor
            // waits, and takes the socket away.
            EXPECT_EQ(zebClose(0), 0);
            EXPECT_EQ(Record()->ControlSock, 0u);
        }
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    }
}

TEST_F(ControlConnect, RefusedConnectGivesItsSocketErrorAtOnce) {
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kLongDeadline);
    net::RefusingPort refusing;
    ASSERT_TRUE(refusing.Ok());
    const uint16_t port = refusing.Port();
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(Describe(c));
        OpenLog();
        Apply(c);
        Outcome o = ConnectTo(port, c);
        EXPECT_EQ(o.Result, -10061);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -10061);
        // The deadline never came into it.
        EXPECT_FALSE(Logged("TimeStop exceeded"));
        EXPECT_TRUE(Logged("SockCode=-10061"));
        if (c.How == Style::CallerDriven) {
            EXPECT_LE(o.LongestCallMs, kSleepTime + kMargin);
        }
        EXPECT_EQ(zebClose(0), 0);
    }
    char text[64];
    zebErrorText(0, -10061, text, sizeof text);
    EXPECT_STREQ(text, "Connection refused by remote host.");
}

TEST_F(ControlConnect, ConnectsInEveryModeAndStyle) {
    // The connect that never blocks still leaves a socket that the rest of
    // the session uses as before: logged on, a command, the goodbye.
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(Describe(c));
        fake::Server server({fake::Send("220 Ready\r\n"), fake::Reply("USER", "331 Password.\r\n"),
                             fake::Reply("PASS", "230 Logged in.\r\n"), fake::Reply("NOOP", "200 OK\r\n"),
                             fake::Reply("QUIT", "221 Bye.\r\n")});
        OpenLog();
        Apply(c);
        EXPECT_EQ(ConnectTo(server.Port(), c).Result, 0);
        EXPECT_TRUE(Logged("LocalIP=[127.0.0.1]"));
        EXPECT_EQ(zebHello(0), 0);
        EXPECT_EQ(zebClose(0), 0);
        server.WaitFinished(2000);
        EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER anna", "PASS secret", "NOOP", "QUIT"}));
    }
}

TEST_F(ControlConnect, EmptyServerNameIsNoServer) {
    // Nothing is looked up and no socket is made: "" names the local host
    // on some systems and nothing on others.
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t {
        ADD_FAILURE() << "an empty name was looked up";
        return -11001;
    };
    Seams.SocketOpen = []() -> int32_t {
        ADD_FAILURE() << "a socket was made for an empty name";
        return -10024;
    };
    OpenLog();
    for (const char *name : {"", "\r\n", "\nlocalhost"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        for (Style how : {Style::Blocking, Style::CallerDriven}) {
            zebSetInteger(0, ZEB_SET_AUTO_CALL, how == Style::Blocking ? 1 : 0);
            EXPECT_EQ(zebConnect(0, name, "anna", "secret"), ZEB_NO_SERVER_NAME);
            EXPECT_EQ(Record()->ControlSock, 0u);
        }
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    }
    EXPECT_TRUE(Logged("*** zebConnect\r\n"));
    char text[64];
    zebErrorText(0, ZEB_NO_SERVER_NAME, text, sizeof text);
    EXPECT_STREQ(text, "SERVER not specified.");
}

// A name that cannot be looked up leaves nothing to say goodbye on and no
// connection to wait for: the close returns at once, in every mode, with the
// lookup beside the step or in it.
TEST_F(ControlConnect, CloseAfterAFailedLookupReturnsAtOnce) {
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t { return -11001; };
    Seams.HostLookupAddresses = [](const char *, PlatAddress *, int32_t) -> int32_t { return -11001; };
    // So long that a close which waited for anything would show it.
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kLongDeadline);
    for (bool beside : {true, false}) {
        Seams.LookupBesideOff = !beside;
        for (int32_t family : {0, 1}) {
            for (Style how : {Style::Blocking, Style::CallerDriven}) {
                SCOPED_TRACE(std::string(StyleName(how)) + ", code 124 = " + std::to_string(family) +
                             (beside ? ", beside the step" : ", in the step"));
                zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, family);
                Outcome o = Drive(how, [] { return zebConnect(0, "unknown.test", "anna", "secret"); });
                EXPECT_EQ(o.Result, -11001);
                EXPECT_EQ(Record()->ControlSock, 0u) << "a socket was left for a name that was not found";
                Clock::time_point start = Clock::now();
                EXPECT_EQ(zebClose(0), 0);
                EXPECT_LE(MsSince(start), 200) << "the close waited for a connection that never began";
            }
        }
    }
}

struct RefusalCase {
    int32_t Refusal;  // what the socket layer answers
    int32_t Result;   // what zebConnect reports
};

TEST_F(ControlConnect, SocketThatCannotBeMadeSaysWhy) {
    static int32_t refusal;
    Seams.SocketOpen = [] { return refusal; };
    // Out of descriptors (WSAEMFILE) is told as such; another refusal is an
    // invalid socket. The log shows the library's own code beside it.
    for (const RefusalCase &c : {RefusalCase{-10024, -10024}, RefusalCase{-10047, ZEB_INVALID_SOCKET}}) {
        SCOPED_TRACE(c.Refusal);
        refusal = c.Refusal;
        OpenLog();
        EXPECT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), c.Result);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), c.Result);
        EXPECT_TRUE(Logged("SockCode=" + std::to_string(c.Result) + " zebCode=-7"));
        zebClose(0);
    }
    char text[64];
    zebErrorText(0, -10024, text, sizeof text);
    EXPECT_STREQ(text, "Too many open files.");
}

#ifndef _WIN32
TEST_F(ControlConnect, ProcessOutOfDescriptorsGivesTooManyOpenFiles) {
    // The real thing: the descriptor limit lowered to the lowest free
    // descriptor, so that the next socket cannot be had.
    int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int32_t r = zebConnect(0, "127.0.0.1", "anna", "secret");
    int32_t code = zebGetInteger(0, ZEB_GET_SOCK_CODE);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(r, -10024);
    EXPECT_EQ(code, -10024);
    zebClose(0);
}
#endif

// The passive data connection, after a login to the scripted server.
class DataConnect : public FakeTransferTest {
protected:
    void SetUp() override {
        FakeTransferTest::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kDeadline);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, kSleepTime);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    }
    // Each case reads a log of its own (zebClose closes the last one).
    void FreshLog() { ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0); }
    static std::string PasvReplyFor(uint16_t port) {
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
               std::to_string(port % 256) + ").\r\n";
    }
};

struct TransferCase {
    const char *Name;
    Style How;
    std::function<int32_t()> Start;
};

std::vector<TransferCase> Transfers() {
    static char buffer[256];
    auto list = [] { return zebGetList(0, 0, buffer, sizeof buffer - 1); };
    auto get = [] { return zebGetFile(0, "a.txt"); };
    return {{"listing, blocking", Style::Blocking, list},
            {"listing, caller-driven", Style::CallerDriven, list},
            {"download, blocking", Style::Blocking, get},
            {"download, caller-driven", Style::CallerDriven, get}};
}

TEST_F(DataConnect, DroppedSynEndsByTheDataDeadline) {
    net::FullListener full;
    ASSERT_TRUE(full.Ok()) << "the listen queue could not be filled";
    for (const TransferCase &c : Transfers()) {
        SCOPED_TRACE(c.Name);
        fake::Server server(LoggedOn({fake::Reply("PASV", PasvReplyFor(full.Port())),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        FreshLog();
        Connect(server, true);
        Outcome o = Drive(c.How, c.Start);
        EXPECT_EQ(o.Result, ZEB_TIMEOUT);
        EXPECT_LE(o.TookMs, kDeadline + kMargin);
        if (c.How == Style::CallerDriven) {
            EXPECT_LE(o.LongestCallMs, kSleepTime + kMargin) << "one call stayed inside the library";
        }
        EXPECT_TRUE(Logged("TimeStop exceeded ["));
        EXPECT_FALSE(Logged("DataSock is connected."));
        EXPECT_FALSE(FileExists(Dir.File("a.txt")));
        zebAbort(0);
        EXPECT_EQ(Record()->DataSock, 0u);
        EXPECT_EQ(zebClose(0), 0);
        server.WaitFinished(2000);
        // The transfer command never went out: there was no data connection.
        EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", "QUIT"}));
    }
}

TEST_F(DataConnect, RefusedConnectGivesItsSocketErrorAtOnce) {
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kLongDeadline);
    net::RefusingPort refusing;
    ASSERT_TRUE(refusing.Ok());
    const uint16_t port = refusing.Port();
    for (const TransferCase &c : Transfers()) {
        SCOPED_TRACE(c.Name);
        fake::Server server(
            LoggedOn({fake::Reply("PASV", PasvReplyFor(port)), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        FreshLog();
        Connect(server, true);
        Outcome o = Drive(c.How, c.Start);
        EXPECT_EQ(o.Result, -10061);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -10061);
        EXPECT_FALSE(Logged("TimeStop exceeded"));
        if (c.How == Style::CallerDriven) {
            EXPECT_LE(o.LongestCallMs, kSleepTime + kMargin);
        }
        zebAbort(0);
        EXPECT_EQ(zebClose(0), 0);
    }
}

TEST_F(DataConnect, DataSocketThatCannotBeMadeSaysWhy) {
    fake::Server server(LoggedOn({fake::Reply("PASV", PasvReplyFor(1)), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    Seams.SocketOpen = [] { return int32_t{-10024}; };
    int32_t r = zebGetFile(0, "a.txt");
    Seams.SocketOpen = nullptr;
    EXPECT_EQ(r, -10024);
    EXPECT_TRUE(Logged("SockCode=-10024 zebCode=-7"));
    EXPECT_EQ(zebClose(0), 0);
}

}  // namespace
