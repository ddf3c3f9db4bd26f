// Fault injection with the scripted server: servers that never greet, hang
// up or reset at awkward moments, dribble their replies byte by byte, send
// replies of 500 lines, lines of 10,000 bytes, lines without CR LF or with
// zero bytes in them. Every case checks the result, that the call came back
// within its deadline (small settings, never a real minute), and that once
// the session is closed no socket of it is left open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/descriptors.h"
#include "support/fake_server.h"
#include "support/library.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The settings every case runs with, in milliseconds.
constexpr int kResponseWait = 1000;
constexpr int kConnectWait = 1000;
constexpr int kLineWait = 200;
constexpr int kSleepTime = 2;
// Time a call may take beyond its deadline: scheduling, and Wine.
constexpr int kMargin = 1000;

const char kGreeting[] = "220 Fake FTP ready\r\n";

fake::Step Bye() { return fake::Serve({{"QUIT", "221 Goodbye.\r\n"}}); }

fake::Script LoginThen(std::vector<fake::Step> more) {
    fake::Script script = {
        fake::Send(kGreeting),
        fake::Reply("USER", "331 Password required.\r\n"),
        fake::Reply("PASS", "230 Logged in.\r\n"),
    };
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// A multi-line reply of `lines` lines with the given code, the last line in
// the final form.
std::string LongReply(int code, int lines) {
    std::string reply;
    for (int i = 1; i < lines; ++i) reply += std::to_string(code) + "-line " + std::to_string(i) + "\r\n";
    return reply + std::to_string(code) + " last line\r\n";
}

// One reply line of exactly `length` bytes, CR LF included.
std::string LongLine(int code, size_t length) {
    std::string head = std::to_string(code) + " ";
    return head + std::string(length - head.size() - 2, 'x') + "\r\n";
}

// The bytes of a literal that holds zero bytes, all of them but its terminator.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

int32_t Connect() { return zebConnect(0, "127.0.0.1", "anna", "secret"); }

struct FaultCase {
    const char *Name;
    fake::Script Script;
    bool LogOnFirst;             // log on before the call that is measured
    std::function<int32_t()> Call;
    int32_t Result;
    int DeadlineMs;              // the call returns within this, plus kMargin
    int32_t ServerCode = -1;     // when not -1, the reply code left for the caller
    Lines Commands = {};         // when not empty, the commands the server saw
};

class Faults : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kConnectWait);
        zebSetInteger(0, ZEB_SET_LINE_WAIT, kLineWait);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, kSleepTime);
    }

    void Run(const FaultCase &c) {
        SCOPED_TRACE(c.Name);
        int before = OpenDescriptors();
        ASSERT_GT(before, 0);
        {
            fake::Server server(c.Script);
            zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
            if (c.LogOnFirst) {
                ASSERT_EQ(Connect(), 0);
            }
            int32_t result;
            long took;
            {
                Watchdog watchdog(30000, c.Name);
                Clock::time_point start = Clock::now();
                result = c.Call();
                took = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            }
            EXPECT_EQ(result, c.Result);
            EXPECT_LE(took, c.DeadlineMs + kMargin);
            if (c.ServerCode != -1) {
                EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), c.ServerCode);
            }
            CloseSession();
            if (!c.Commands.empty()) {
                server.WaitFinished(2000);
                EXPECT_EQ(server.Commands(), c.Commands);
            }
        }
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    }

    // Whatever state the fault left: the transfer sockets go with zebAbort,
    // the control socket with zebClose, whose goodbye need not wait long.
    void CloseSession() {
        zebAbort(0);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 100);
        zebClose(0);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kResponseWait);
        EXPECT_EQ(Record()->ControlSock, 0u);
    }
};

}  // namespace

TEST_F(Faults, GreetingAndLogin) {
    FaultCase cases[] = {
        {"greeting never sent", {fake::Silence(5000)}, false, Connect, ZEB_TIMEOUT, kResponseWait},
        {"greeting 421", {fake::Send("421 Too many users.\r\n"), fake::Close()}, false, Connect, ZEB_SERVER_ERROR,
         kLineWait, 421},
        {"closed right after the greeting", {fake::Send(kGreeting), fake::Close()}, false, Connect,
         ZEB_SOCKET_CLOSED, kResponseWait},
        {"reset right after the greeting", {fake::Send(kGreeting), fake::Silence(100), fake::Reset()}, false, Connect,
         -10054, kResponseWait},
        {"closed before the reply to PASS", {fake::Send(kGreeting), fake::Reply("USER", "331 Password.\r\n"),
                                             fake::Expect("PASS"), fake::Close()},
         false, Connect, ZEB_SOCKET_CLOSED, kResponseWait, 331},
        {"closed in the middle of a multi-line reply",
         {fake::Send("220-Welcome\r\n220-more to come\r\n"), fake::Close()}, false, Connect, ZEB_SOCKET_CLOSED,
         kResponseWait},
    };
    for (const FaultCase &c : cases) Run(c);
}

TEST_F(Faults, ReplyShapes) {
    // Sent one byte at a time with pauses well inside LineWait.
    fake::Script dribbled = {fake::Send(kGreeting, 1, 10), fake::Expect("USER"),
                             fake::Send("331 Password required.\r\n", 1, 10), fake::Expect("PASS"),
                             fake::Send("230-Welcome\r\n 230 is not the end\r\n230 Logged in.\r\n", 1, 5), Bye()};
    FaultCase cases[] = {
        {"reply split into single bytes with pauses", dribbled, false, Connect, 0, 3 * kResponseWait, 230,
         {"USER anna", "PASS secret", "QUIT"}},
        {"greeting of 500 lines",
         {fake::Send(LongReply(220, 500)), fake::Reply("USER", "331 Password.\r\n"), fake::Reply("PASS", "230 In.\r\n"),
          Bye()},
         false, Connect, 0, kResponseWait, 230, {"USER anna", "PASS secret", "QUIT"}},
        {"refusal of 500 lines", LoginThen({fake::Reply("NOOP", LongReply(550, 500)), Bye()}), true,
         [] { return zebHello(0); }, ZEB_SERVER_ERROR, kResponseWait, 550},
        {"greeting line of 10,000 bytes",
         {fake::Send(LongLine(220, 10000)), fake::Reply("USER", "331 Password.\r\n"),
          fake::Reply("PASS", "530 Login incorrect.\r\n"), Bye()},
         false, Connect, ZEB_SERVER_ERROR, kResponseWait, 530, {"USER anna", "PASS secret", "QUIT"}},
        // Cut into pieces of 4095 bytes, this line ends in a piece of three
        // characters, which must not pass for a reply of its own.
        {"greeting line of 8,193 bytes",
         {fake::Send(LongLine(220, 8193)), fake::Reply("USER", "331 Password.\r\n"),
          fake::Reply("PASS", "530 Login incorrect.\r\n"), Bye()},
         false, Connect, ZEB_SERVER_ERROR, kResponseWait, 530, {"USER anna", "PASS secret", "QUIT"}},
        {"reply line of 10,000 bytes", LoginThen({fake::Reply("NOOP", LongLine(200, 10000)), Bye()}), true,
         [] { return zebHello(0); }, 0, kResponseWait, 200},
        // Each reply is taken as it stands once LineWait has passed.
        {"replies without CR LF",
         {fake::Send("220 Fake FTP ready"), fake::Reply("USER", "331 Password required"),
          fake::Reply("PASS", "230 Logged in"), Bye()},
         false, Connect, 0, 3 * kLineWait, 230, {"USER anna", "PASS secret", "QUIT"}},
        {"greeting without CR LF, then a close", {fake::Send("220 Fake FTP ready"), fake::Close()}, false, Connect,
         ZEB_SOCKET_CLOSED, kResponseWait},
        {"greeting with zero bytes",
         {fake::Send(Bytes("220 Fake\0FTP\0ready\r\n")), fake::Reply("USER", "331 Password.\r\n"),
          fake::Reply("PASS", "230 In.\r\n"), Bye()},
         false, Connect, 0, kResponseWait, 230, {"USER anna", "PASS secret", "QUIT"}},
        {"refusal with zero bytes",
         LoginThen({fake::Reply("NOOP", Bytes("500 No\0pe\r\n")), Bye()}), true,
         [] { return zebHello(0); }, ZEB_SERVER_ERROR, kResponseWait, 500},
        // A zero byte ends the search for the line end, and what was looked
        // at is taken as one piece: the last line, in the same segment behind
        // it, is taken along unseen, and the reply never ends.
        {"zero byte in a multi-line reply", LoginThen({fake::Reply("NOOP", Bytes("200-a\0b\r\n200 ok\r\n")), Bye()}),
         true, [] { return zebHello(0); }, ZEB_TIMEOUT, kResponseWait},
        {"reset instead of a reply", LoginThen({fake::Expect("NOOP"), fake::Reset()}), true,
         [] { return zebHello(0); }, -10054, kResponseWait},
        {"silence instead of a reply", LoginThen({fake::Expect("NOOP"), fake::Silence(5000)}), true,
         [] { return zebHello(0); }, ZEB_TIMEOUT, kResponseWait},
    };
    for (const FaultCase &c : cases) Run(c);
}
