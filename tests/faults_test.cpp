// Fault injection with the scripted server. On the control connection:
// servers that never greet, hang up or reset at awkward moments, dribble
// their replies byte by byte, send replies of 500 lines, lines of 10,000
// bytes, lines without CR LF or with zero bytes in them. On the data
// connection: PASV replies with garbage or numbers out of range, refused,
// reset, silent and early-closed data connections, a control connection that
// goes away mid-transfer, a server that stops reading an upload, one that
// never connects back in active mode and a stranger who connects first.
//
// Every case checks the result, that the call came back within its deadline
// (small settings, never a real minute), that a transfer that did not
// complete is not reported as a success, and that once the session is closed
// no socket or file of it is left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/descriptors.h"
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
using Lines = std::vector<std::string>;

// The settings every case runs with, in milliseconds.
constexpr int kResponseWait = 1000;
constexpr int kConnectWait = 1000;
constexpr int kDataConnectWait = 1000;
constexpr int kLineWait = 200;
constexpr int kSleepTime = 2;
// Time a call may take beyond its deadline: scheduling, and Wine.
constexpr int kMargin = 1000;

const char kGreeting[] = "220 Fake FTP ready\r\n";

fake::Step Bye() { return fake::Serve({{"QUIT", "221 Goodbye.\r\n"}}); }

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
    std::function<void()> Then = {};  // more checks, right after the call
};

class Faults : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kConnectWait);
        zebSetInteger(0, ZEB_SET_LINE_WAIT, kLineWait);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, kSleepTime);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, kDataConnectWait);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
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
            if (c.Then) c.Then();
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
        EXPECT_EQ(Record()->DataSock, 0u);
        EXPECT_EQ(Record()->ListenSock, 0u);
        EXPECT_EQ(Record()->FileHandle, 0);
    }

    std::string Local(const std::string &name) const { return ReadFile(Dir.File(name)); }
    TempDir Dir;  // the channel's local directory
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
        {"refusal of 500 lines", LoggedOn({fake::Reply("NOOP", LongReply(550, 500)), Bye()}), true,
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
        {"reply line of 10,000 bytes", LoggedOn({fake::Reply("NOOP", LongLine(200, 10000)), Bye()}), true,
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
         LoggedOn({fake::Reply("NOOP", Bytes("500 No\0pe\r\n")), Bye()}), true,
         [] { return zebHello(0); }, ZEB_SERVER_ERROR, kResponseWait, 500},
        // A zero byte is a byte like any other inside a line: the line ends
        // at its LF, and the last line behind it ends the reply.
        {"zero byte in a multi-line reply", LoggedOn({fake::Reply("NOOP", Bytes("200-a\0b\r\n200 ok\r\n")), Bye()}),
         true, [] { return zebHello(0); }, 0, kResponseWait, 200},
        {"reset instead of a reply", LoggedOn({fake::Expect("NOOP"), fake::Reset()}), true,
         [] { return zebHello(0); }, -10054, kResponseWait},
        {"silence instead of a reply", LoggedOn({fake::Expect("NOOP"), fake::Silence(5000)}), true,
         [] { return zebHello(0); }, ZEB_TIMEOUT, kResponseWait},
    };
    for (const FaultCase &c : cases) Run(c);
}

// A server that has stopped reading: the command finds no room on the
// control connection, waits ResponseWait for it with a "!" in the trace for
// every pause, and fails without a byte of it sent, however the send was
// spared its looks when there was room.
TEST_F(Faults, CommandIntoAConnectionThatTakesNothing) {
    std::string log = Dir.File("trace.log");
    FaultCase c = {"server stopped reading", LoggedOn({fake::Silence(5000)}), true, [&] {
                       EXPECT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
                       std::string block(65536, 'x');
                       while (PlatSocketSendNow(Record()->ControlSock, block.data(),
                                                static_cast<int32_t>(block.size())) > 0) {
                       }
                       return zebHello(0);
                   },
                   ZEB_SOCKET_CLOSED, kResponseWait};
    c.Then = [&] {
        std::string trace = ReadFile(log);
        size_t marks = std::count(trace.begin(), trace.end(), '!');
        EXPECT_GE(marks, 10u) << trace;
        EXPECT_EQ(trace.find("send("), std::string::npos) << trace;
    };
    Run(c);
}

// ---- The data connection ------------------------------------------------------

namespace {

// A port of 127.0.0.1 that nobody listens on: a listener's, closed again.
uint16_t UnusedPort() {
    uint16_t port = 0;
    net::Close(net::Listen(&port));
    return port;
}

std::string PasvReply(const std::string &numbers) { return "227 Entering Passive Mode (" + numbers + ").\r\n"; }

const char kOpening[] = "150 Opening data connection.\r\n";

// Sends the file in pieces with short pauses, so that the client reads it in
// many blocks and the fault lands in the middle.
fake::DataOptions InPieces(fake::DataOptions options = {}) {
    options.Piece = 8192;
    options.PauseMs = 2;
    return options;
}

class DataFaults : public Faults, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Faults::SetUp();
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, Passive() ? 1 : 0);
    }
    bool Passive() const { return GetParam(); }
    fake::Step DataConnection(fake::DataLink &data) const { return Passive() ? data.Pasv() : data.Port(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, DataFaults, ::testing::Values(true, false), ModeName);

}  // namespace

TEST_P(DataFaults, Downloads) {
    // The server's file; each fault lets only part of it through.
    const std::string file = BinaryBytes(300000);
    const std::string part = file.substr(0, 100000);
    auto sent = [this, &part](bool all) {
        return [this, &part, all] {
            std::string local = Local("a.bin");
            // Compared as a whole, so that a failure does not print the bytes.
            if (all) EXPECT_TRUE(local == part) << local.size() << " bytes instead of " << part.size();
            else EXPECT_TRUE(local == part.substr(0, local.size())) << "not the bytes that were sent";
            EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), static_cast<int32_t>(local.size()));
        };
    };
    auto get = [] { return zebGetFile(0, "a.bin"); };
    fake::DataLink early, reset, controlGone, silent, listing;
    FaultCase cases[] = {
        // The client cannot tell a short file from a whole one: it must
        // write exactly what came.
        {"data connection closed early with 226",
         LoggedOn({DataConnection(early), early.Download("RETR a.bin", part, InPieces()), Bye()}), true, get, 0,
         kDataConnectWait + kResponseWait, 226, {}, sent(true)},
        {"data connection reset mid-transfer",
         LoggedOn({DataConnection(reset), reset.Download("RETR a.bin", part, InPieces(ResetAfterTheBytes())), Bye()}),
         true, get, -10054, kDataConnectWait + kResponseWait, -1, {}, sent(false)},
        // All of the data came, but the server never said the transfer was
        // complete.
        {"control connection closed mid-transfer",
         LoggedOn({DataConnection(controlGone),
                   controlGone.With("RETR a.bin",
                                    [part](fake::Session &s, net::Raw data) {
                                        bool ok = s.Send(kOpening) && net::Send(data, part.substr(0, 40000));
                                        s.Close();
                                        ok = ok && s.Pause(50) && net::Send(data, part.substr(40000));
                                        net::Close(data);
                                        return ok;
                                    })}),
         true, get, ZEB_SOCKET_CLOSED, kDataConnectWait + kResponseWait, -1, {}, sent(true)},
        {"data connection falls silent",
         LoggedOn({DataConnection(silent), silent.With("RETR a.bin",
                                                      [part](fake::Session &s, net::Raw data) {
                                                          bool ok = s.Send(kOpening) && net::Send(data, part) &&
                                                                    s.Pause(4 * kResponseWait);
                                                          net::Close(data);
                                                          return ok;
                                                      }),
                   Bye()}),
         true, get, ZEB_TIMEOUT, kDataConnectWait + kResponseWait, -1, {}, sent(false)},
        {"listing reset mid-transfer",
         LoggedOn({DataConnection(listing),
                   listing.Download("LIST", std::string(20000, 'l'), InPieces(ResetAfterTheBytes())), Bye()}),
         true,
         [] {
             static char buffer[65536];
             return zebGetList(0, 0, buffer, sizeof buffer);
         },
         -10054, kResponseWait + kResponseWait},
    };
    for (const FaultCase &c : cases) Run(c);
}

TEST_P(DataFaults, Uploads) {
    // Larger than what the two ends' socket buffers hold together, so that a
    // server that stops reading stops the client's sends.
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), BinaryBytes(48 << 20)));
    const std::string file = BinaryBytes(4 << 20, 7);
    ASSERT_TRUE(WriteFile(Dir.File("mid.bin"), file));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    auto notAll = [](size_t size) {
        return [size] { EXPECT_LT(static_cast<uint32_t>(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT)), size); };
    };
    fake::DataLink stalled, reset, controlGone;
    auto arrived = std::make_shared<std::promise<std::string>>();
    FaultCase cases[] = {
        {"server stops reading",
         LoggedOn({DataConnection(stalled), stalled.With("STOR big.bin",
                                                        [](fake::Session &s, net::Raw data) {
                                                            bool ok = s.Send(kOpening) && s.Pause(20000);
                                                            net::Close(data);
                                                            return ok;
                                                        })}),
         true, [] { return zebPutFile(0, "big.bin"); }, ZEB_SOCKET_CLOSED, kDataConnectWait + 3 * kResponseWait,
         -1, {}, notAll(48 << 20)},
        {"data connection reset mid-transfer",
         LoggedOn({DataConnection(reset), reset.With("STOR mid.bin",
                                                    [](fake::Session &s, net::Raw data) {
                                                        bool ok = s.Send(kOpening);
                                                        fake::ReceiveData(s, data, 100000, 5000);
                                                        net::Reset(data);
                                                        return ok && s.Send("426 Transfer aborted.\r\n");
                                                    }),
                   Bye()}),
         true, [] { return zebPutFile(0, "mid.bin"); }, -10054, kDataConnectWait + kResponseWait, -1, {},
         notAll(4 << 20)},
        // The whole file went, but the server never confirmed it.
        {"control connection closed mid-transfer",
         LoggedOn({DataConnection(controlGone), controlGone.With("STOR mid.bin",
                                                                [arrived](fake::Session &s, net::Raw data) {
                                                                    bool ok = s.Send(kOpening);
                                                                    std::string got = fake::ReceiveData(s, data, 100000, 5000);
                                                                    s.Close();
                                                                    got += fake::ReceiveData(s, data, 0, 10000);
                                                                    net::Close(data);
                                                                    arrived->set_value(got);
                                                                    return ok;
                                                                })}),
         true, [] { return zebPutFile(0, "mid.bin"); }, ZEB_SOCKET_CLOSED, kDataConnectWait + 3 * kResponseWait, -1,
         {},
         [arrived, &file] {
             std::future<std::string> upload = arrived->get_future();
             ASSERT_EQ(upload.wait_for(std::chrono::seconds(5)), std::future_status::ready);
             EXPECT_TRUE(upload.get() == file) << "the upload differs from the file";
         }},
    };
    for (const FaultCase &c : cases) Run(c);
}

TEST_F(Faults, PassiveDataConnection) {
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    auto get = [] { return zebGetFile(0, "a.txt"); };
    // A number above 255 names no port: taken modulo 256 it would name
    // somebody else's (this one, the port of the server's listener).
    uint16_t port = UnusedPort();
    std::string wide = "10,0,0,7," + std::to_string(3 * 256 + port / 256) + "," +
                       std::to_string(256000000000000ull + port % 256);
    uint16_t unused = UnusedPort();
    std::string nobody = "127,0,0,1," + std::to_string(unused / 256) + "," + std::to_string(unused % 256);
    std::string fine = "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
    FaultCase cases[] = {
        {"PASV reply with garbage", LoggedOn({fake::Reply("PASV", PasvReply("a,b,c,d,e,f")), Bye()}), true, get,
         ZEB_NO_PASV_PORT, kResponseWait},
        {"PASV reply with numbers out of range",
         LoggedOn({fake::Reply("PASV", PasvReply(wide)), Bye()}), true, get, ZEB_NO_PASV_PORT, kResponseWait, 227,
         {}, [this] { EXPECT_EQ(Local("a.txt"), ""); }},
        {"PASV answered 200 with numbers",
         LoggedOn({fake::Reply("PASV", "200 Entering Passive Mode (" + fine + ").\r\n"), Bye()}), true, get,
         ZEB_NO_PASV_PORT, kResponseWait, 200},
        {"data connection refused", LoggedOn({fake::Reply("PASV", PasvReply(nobody)), Bye()}), true, get, -10061,
         kResponseWait},
    };
    for (const FaultCase &c : cases) Run(c);
}

// A listener of another program on 127.0.0.1:port, made with the platform's
// own calls; 0 when the port could not be taken, because another listener
// has it (a connection of it that only waits in TIME_WAIT does not count).
uint32_t Occupy(uint16_t port) {
    int32_t socket = PlatSocketOpen();
    if (socket <= 0) return 0;
    PlatSocketReuseAddress(static_cast<uint32_t>(socket));
    if (PlatSocketBind(static_cast<uint32_t>(socket), 0x7F000001, port) != 0 ||
        PlatSocketListen(static_cast<uint32_t>(socket), 1) != 0) {
        PlatSocketClose(static_cast<uint32_t>(socket));
        return 0;
    }
    return static_cast<uint32_t>(socket);
}

// The port of the channel's window that the next PORT tries first.
uint16_t NextPortOfTheWindow(const Channel *c) {
    return c->DataPort >= c->DataPortHigh || c->DataPort < c->DataPortLow ? c->DataPortLow
                                                                           : static_cast<uint16_t>(c->DataPort + 1);
}

TEST_F(Faults, ActiveDataConnection) {
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 0);
    auto get = [] { return zebGetFile(0, "a.txt"); };
    fake::DataLink never, foreign, passOver;
    fake::DataOptions strangerFirst;
    strangerFirst.ForeignFirst = true;
    uint16_t busy = 0;
    FaultCase cases[] = {
        // Another process that attached within the same seconds has the same
        // window: a port it holds is passed over, never offered.
        {"a port of the window held by another program",
         LoggedOn({passOver.Port(), passOver.Download("RETR b.txt", "past the busy port"), Bye()}), true,
         [this, &busy] {
             // When the port cannot be taken, another program holds it
             // already, which serves as well.
             busy = NextPortOfTheWindow(Record());
             uint32_t held = Occupy(busy);
             int32_t r = zebGetFile(0, "b.txt");
             if (held != 0) PlatSocketClose(held);
             return r;
         },
         0, kDataConnectWait + kResponseWait, 226, {},
         [this, &busy, &passOver] {
             std::vector<uint16_t> offered = passOver.Ports();
             ASSERT_EQ(offered.size(), 1u);
             EXPECT_NE(offered[0], busy);
             EXPECT_EQ(Local("b.txt"), "past the busy port");
         }},
        {"server never connects back",
         LoggedOn({never.Port(), fake::Reply("RETR", kOpening), fake::Silence(4 * kDataConnectWait)}), true, get,
         ZEB_TIMEOUT, kDataConnectWait, -1, {},
         [this] { EXPECT_FALSE(FileExists(Dir.File("a.txt"))); }},
        // The stranger is turned away; the server's own connection then
        // brings the file.
        {"foreign peer connects first",
         LoggedOn({foreign.Port(), foreign.Download("RETR a.txt", "from the server", strangerFirst), Bye()}), true,
         get, 0, kDataConnectWait + kResponseWait, 226, {},
         [this] { EXPECT_EQ(Local("a.txt"), "from the server"); }},
    };
    for (const FaultCase &c : cases) Run(c);
}
