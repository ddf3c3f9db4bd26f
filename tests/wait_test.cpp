// Waiting without spinning: what a channel waits for (codes 160-162), a
// caller that drives its channels with nothing but those answers and its own
// poll, zebWait and zebWake, and the processor time a blocking call spends
// while the server takes its time.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frame/channel.h"
#include "platform/tls.h"
#include "support/cpu_time.h"
#include "support/net.h"
#include "support/tls_servers.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "transport/queue.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The wall time and the calling thread's processor time of one call.
struct Spent {
    long Ms;
    double CpuMs;
};
template <typename Call>
Spent Measure(Call call) {
    double cpu = ThreadCpuMs();
    Clock::time_point start = Clock::now();
    call();
    return {MsSince(start), ThreadCpuMs() - cpu};
}

// The caller's own wait, as an event loop makes it: the one socket it was
// told of, for the events it was told of, at most ms.
void OwnWait(int32_t socket, int32_t events, int32_t ms) {
#if defined(_WIN32)
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    SOCKET s = static_cast<SOCKET>(socket);
    if (socket != 0) {
        if (events & 1) FD_SET(s, &readable);
        if (events & 2) FD_SET(s, &writable);
        FD_SET(s, &failed);
    }
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    if (socket == 0) Sleep(static_cast<DWORD>(ms));
    else select(0, &readable, &writable, &failed, &wait);
#else
    pollfd entry{};
    entry.fd = socket != 0 ? socket : -1;
    if (events & 1) entry.events |= POLLIN;
    if (events & 2) entry.events |= POLLOUT;
    poll(&entry, 1, ms);
#endif
}

// What the queries said before a step, and what the channel held then.
enum Role { kNoSocket, kControl, kData, kListen, kOther };
struct Seen {
    int32_t State;
    Role Socket;
    int32_t Events;
    bool operator<(const Seen &o) const {
        return std::tie(State, Socket, Events) < std::tie(o.State, o.Socket, o.Events);
    }
};

// Steps channel 0's operation to its end the way an event loop does: before
// every step it asks what the channel waits for and waits for exactly that,
// on its own, and for no longer than it was told. Every answer that asked
// for a wait is kept, with the state it was for.
struct QueryLoop {
    int32_t Drive(int32_t first) {
        int32_t r = first;
        int waits = 0;
        Clock::time_point until = Clock::now() + std::chrono::seconds(30);
        while (r > 0 && Clock::now() < until) {
            int32_t socket = zebGetInteger(0, ZEB_GET_WAIT_SOCKET);
            int32_t events = zebGetInteger(0, ZEB_GET_WAIT_EVENTS);
            int32_t time = zebGetInteger(0, ZEB_GET_WAIT_TIME);
            EXPECT_GE(time, 0) << "a busy channel";
            EXPECT_TRUE(socket == 0 ? events == 0 : events >= 1 && events <= 3) << socket << " " << events;
            if (time > 0) {
                ++waits;
                Observed.insert({ChannelTable[0]->NextState, RoleOf(static_cast<uint32_t>(socket)), events});
                OwnWait(socket, events, time);
            }
            r = zebDriver(0);
        }
        EXPECT_LE(r, 0) << "still busy after 30 s";
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), -1) << "an idle channel";
        EXPECT_GT(waits, 0);
        return r;
    }
    static Role RoleOf(uint32_t socket) {
        const Channel *record = ChannelTable[0];
        if (socket == 0) return kNoSocket;
        if (socket == record->ControlSock) return kControl;
        if (socket == record->DataSock) return kData;
        if (socket == record->ListenSock) return kListen;
        return kOther;
    }
    bool Saw(int32_t state, Role role, int32_t events) const { return Observed.count({state, role, events}) != 0; }
    // state/role/events of every wait seen, for a failure's message.
    std::string Described() const {
        std::string text;
        for (const Seen &seen : Observed)
            text += std::to_string(seen.State) + "/" + std::to_string(seen.Socket) + "/" + std::to_string(seen.Events) + " ";
        return text;
    }
    std::set<Seen> Observed;
};

class WaitTest : public FakeTransferInMode {
protected:
    int32_t DriveByQueries(int32_t first) { return Loop.Drive(first); }
    bool Saw(int32_t state, Role role, int32_t events) const { return Loop.Saw(state, role, events); }
    void CallerDriven() { zebSetInteger(0, ZEB_SET_AUTO_CALL, 0); }
    void ConnectByQueries(const fake::Server &server) {
        // Deadlines that a busy machine does not reach by accident.
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, Passive() ? 1 : 0);
        if (!Passive()) SpreadActivePorts(0);
        CallerDriven();
        ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0);
        ASSERT_EQ(DriveByQueries(1), 0);
    }
    // Back to the designed step, and QUIT, driven the same way.
    void CloseByQueries() {
        zebSetInteger(0, ZEB_SET_BULK_SIZE, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebClose(0);
        DriveByQueries(1);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 100);
    }
    std::string Described() const { return Loop.Described(); }
    QueryLoop Loop;
    std::set<Seen> &Observed = Loop.Observed;
};
INSTANTIATE_TEST_SUITE_P(Modes, WaitTest, ::testing::Values(true, false), ModeName);

// A server that lets each of its answers wait a little, so that every state
// of the login has something to wait for.
fake::Script SlowLogin(std::vector<fake::Step> then) {
    fake::Script script{fake::Silence(150), fake::Send("220 Service ready\r\n"), fake::Expect("USER"),
                        fake::Silence(100), fake::Send("331 Password required.\r\n"),
                        fake::Reply("PASS", "230 Logged in.\r\n")};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

TEST_P(WaitTest, TheLoginWaitsForTheConnectAndEachReplyOnTheControlSocket) {
    fake::Server server(SlowLogin({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    ConnectByQueries(server);
    EXPECT_TRUE(Saw(102, kControl, 2));  // the connect: writable
    EXPECT_TRUE(Saw(103, kControl, 1));  // the greeting: readable
    EXPECT_TRUE(Saw(105, kControl, 1));
    // The answer to PASS is looked at 200 ms later than others: a pause,
    // which names no socket.
    EXPECT_TRUE(Saw(107, kNoSocket, 0)) << Described();
    for (const Seen &seen : Observed)
        EXPECT_TRUE(seen.Socket == kControl || (seen.State == 107 && seen.Socket == kNoSocket)) << seen.State;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);
    EXPECT_EQ(server.ProblemText(), "");
}

// The designed steps and the bulk ones: each waits on the data socket of
// its transfer, and the file arrives byte for byte.
TEST_P(WaitTest, DownloadsWaitOnTheDataSocketAndArriveWhole) {
    for (int32_t bulk : {0, 65536}) {
        SCOPED_TRACE(bulk);
        Observed.clear();
        const std::string bytes = BinaryBytes(200000, 3);
        fake::DataOptions slow;
        slow.Piece = 50000;
        slow.PauseMs = 60;
        fake::DataLink data;
        fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR f.bin", bytes, slow),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        ConnectByQueries(server);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, bulk), bulk);
        ASSERT_EQ(zebGetFile(0, "f.bin"), 0);
        EXPECT_EQ(DriveByQueries(1), 0);
        EXPECT_TRUE(Local("f.bin") == bytes) << Local("f.bin").size() << " bytes";
        EXPECT_TRUE(Saw(bulk ? 317 : 307, kData, 1)) << Described();
        EXPECT_TRUE(Saw(350, kControl, 1)) << Described();  // the reply after the data
        if (Passive()) {
            EXPECT_TRUE(Saw(901, kControl, 1));  // the PASV reply
            EXPECT_TRUE(Saw(902, kData, 2));     // the data connection's connect
        } else {
            EXPECT_TRUE(Saw(911, kControl, 1));  // the PORT reply
            EXPECT_TRUE(Saw(921, kListen, 1)) << Described();  // the server's connection
        }
        EXPECT_EQ(server.ProblemText(), "");
        CloseByQueries();
    }
}

// A server that reads nothing for a while: the upload waits for room on
// the data socket, and the server receives the file byte for byte.
TEST_P(WaitTest, UploadsWaitForRoomOnTheDataSocketAndArriveWhole) {
    const std::string bytes = BinaryBytes(2 << 20, 5);
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    for (int32_t bulk : {0, 65536}) {
        SCOPED_TRACE(bulk);
        Observed.clear();
        fake::DataLink data;
        std::string received;
        auto slowReader = [&received](fake::Session &s, net::Raw socket) {
            // A small window, so that the client's buffers fill long before
            // the file has gone.
            int window = 65536;
#if defined(_WIN32)
            setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&window),
                       sizeof window);
#else
            setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
#endif
            if (!s.Send("150 Go ahead.\r\n") || !s.Pause(400)) return false;
            bool ended = false;
            received = fake::ReceiveData(s, socket, 0, 15000, &ended);
            net::Close(socket);
            return ended && s.Send("226 Done.\r\n");
        };
        fake::Server server(LoggedOn({DataConnection(data), data.With("STOR up.bin", slowReader),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        ConnectByQueries(server);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, bulk), bulk);
        ASSERT_EQ(zebPutFile(0, "up.bin"), 0);
        EXPECT_EQ(DriveByQueries(1), 0);
        EXPECT_EQ(received.size(), bytes.size());
        EXPECT_TRUE(received == bytes);
        EXPECT_TRUE(Saw(bulk ? 417 : 407, kData, 2)) << Described();
        // In active mode the accept may have taken the 150 into the queue.
        if (Passive()) {
            EXPECT_TRUE(Saw(404, kControl, 1)) << Described();
        }
        EXPECT_EQ(server.ProblemText(), "");
        CloseByQueries();
    }
}

// A designed pause is a time without a socket: the step must not run
// before it has passed, and nothing would end it early.
TEST_P(WaitTest, APauseIsTimeAloneAndAnIdleChannelWaitsForNothing) {
    fake::Server server(LoggedOn({fake::Reply("NOOP", "200 OK\r\n"), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    ConnectByQueries(server);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), -1);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_SOCKET), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_EVENTS), 0);
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 400);
    ASSERT_EQ(zebHello(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), 0);  // the NOOP goes at once
    ASSERT_EQ(zebDriver(0), 241);
    int32_t time = zebGetInteger(0, ZEB_GET_WAIT_TIME);
    EXPECT_GT(time, 300);
    EXPECT_LE(time, 400);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_SOCKET), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_EVENTS), 0);
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 0);
    EXPECT_EQ(DriveByQueries(241), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
    // Codes that are only queries cannot be set.
    for (int32_t code : {ZEB_GET_WAIT_SOCKET, ZEB_GET_WAIT_EVENTS, ZEB_GET_WAIT_TIME})
        EXPECT_EQ(zebSetInteger(0, code, 1), -1) << code;
}

// Under TLS the handshakes wait for the server's flight on their sockets:
// the control connection's after AUTH TLS, the data connection's before the
// transfer's first reply.
TEST(WaitTls, HandshakesWaitOnTheirSocketsAndTheFileArrivesWhole) {
    ZEB_NEED_TLS_SERVER("pyftpdlibtls", server);
    Watchdog watchdog(90000, "an FTPS session driven by the wait queries");
    SettingsGuard restore;
    TempDir dir;
    const std::string name = "wt" + std::to_string(std::random_device{}() % 1000000000u) + ".bin";
    const std::string bytes = BinaryBytes(300001, 9);
    ASSERT_TRUE(WriteFile(server->LocalPath(name), bytes));
    ASSERT_EQ(zebAttach(1, 0), 1);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
    zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    ASSERT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    ASSERT_GE(zebSetString(0, ZEB_STR_TLS_CA, TlsCertFile("ca.pem").c_str()), 0);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    QueryLoop loop;
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
    ASSERT_EQ(loop.Drive(1), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
    ASSERT_EQ(zebSetMode(0, 'B'), 0);
    ASSERT_EQ(loop.Drive(1), 0);
    ASSERT_EQ(zebGetFile(0, name.c_str()), 0);
    EXPECT_EQ(loop.Drive(1), 0);
    EXPECT_TRUE(ReadFile(dir.File(name)) == bytes) << ReadFile(dir.File(name)).size() << " bytes";
    // A handshake that the server answers within the step that began it
    // (a slow client) never waits: only what did wait is checked here, and
    // the waits of both handshakes are pinned down below.
    for (const Seen &seen : loop.Observed) {
        if (seen.State == 112) {
            EXPECT_TRUE(seen.Socket == kControl && seen.Events == 1) << loop.Described();
        }
        if (seen.State == 930 || seen.State == 307) {
            EXPECT_TRUE(seen.Socket == kData && seen.Events == 1) << loop.Described();
        }
    }
    zebClose(0);
    loop.Drive(1);
    zebRelease();
    std::remove(server->LocalPath(name).c_str());
}

// Channel 0 of a fresh attach, with TLS connections begun by hand on socket
// pairs whose far ends the test holds and never answers from. Whatever the
// test put into the channel is taken out again before the release, so that
// the release closes no socket of the test's and frees no TLS record twice.
struct HandshakeRig {
    HandshakeRig() {
        EXPECT_EQ(zebAttach(1, 0), 1);
        Record = ChannelTable[0];
        Tls = PlatTlsCreate();
        EXPECT_NE(Tls, nullptr);
    }
    ~HandshakeRig() {
        if (Record) {
            Record->ControlQueue.Tls = nullptr;
            Record->DataQueue.Tls = nullptr;
            Record->ControlSock = Record->ControlQueue.Sock = 0;
            Record->DataSock = Record->DataQueue.Sock = 0;
            Record->NextState = 0;
        }
        if (Tls) PlatTlsFree(Tls);
        zebRelease();
    }
    bool Ok() const { return Record && Tls; }
    // A connection of role begun on socket; null, with the failure
    // recorded, when it cannot be begun. handshake: its first step is taken
    // too, which sends the first flight and must then wait for the server's.
    PlatTlsConn *Begin(PlatTlsRole role, net::Raw socket, bool handshake) {
        PlatTlsConfig config{"", false};
        int32_t error = 0;
        PlatTlsConn *conn = PlatTlsBegin(Tls, role, net::Handle(socket), "localhost", &config, &error);
        EXPECT_NE(conn, nullptr) << error;
        if (conn && handshake && PlatTlsHandshake(conn) != kPlatTlsAgain) {
            ADD_FAILURE() << "the handshake did not wait for the server";
            return nullptr;
        }
        return conn;
    }
    // The channel's control or data connection on socket, in TLS by conn.
    void UseControl(net::Raw socket, PlatTlsConn *conn) {
        Record->ControlSock = Record->ControlQueue.Sock = net::Handle(socket);
        Record->ControlQueue.Tls = conn;
    }
    void UseData(net::Raw socket, PlatTlsConn *conn) {
        Record->DataSock = Record->DataQueue.Sock = net::Handle(socket);
        Record->DataQueue.Tls = conn;
    }

    Channel *Record = nullptr;
    PlatTls *Tls = nullptr;
};

// Both handshakes, begun towards a peer that never answers: each waits for
// the server's flight on its own socket, until the deadline.
TEST(WaitTls, AHandshakeWaitsToReadOnItsOwnSocket) {
    // The pairs outlive the rig, whose release still finds their sockets.
    net::Pair control, data;
    ASSERT_TRUE(control.Ok() && data.Ok());
    HandshakeRig rig;
    ASSERT_TRUE(rig.Ok());
    Channel *record = rig.Record;
    PlatTlsConn *controlConn = rig.Begin(PlatTlsControl, control.Near, true);
    ASSERT_NE(controlConn, nullptr);
    rig.UseControl(control.Near, controlConn);
    record->NextState = 112;
    record->PrevState = 112;
    record->TimeStop = TickAfter(PlatTick(), 5000);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_SOCKET), static_cast<int32_t>(record->ControlSock));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_EVENTS), 1);
    int32_t time = zebGetInteger(0, ZEB_GET_WAIT_TIME);
    EXPECT_GT(time, 4000);
    EXPECT_LE(time, 5001);

    PlatTlsConn *dataConn = rig.Begin(PlatTlsData, data.Near, true);
    ASSERT_NE(dataConn, nullptr);
    rig.UseData(data.Near, dataConn);
    record->NextState = 930;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_SOCKET), static_cast<int32_t>(record->DataSock));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_EVENTS), 1);
    // The control connection is watched too, for a refusal: the time given
    // through the one-socket queries is short.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), 50);
}

// The data connection's handshake with a server that has ended its control
// connection meanwhile: the handshake is still waited for on its own socket,
// until the deadline, without stepping on the control socket, which stays
// readable for good.
TEST(WaitTls, AHandshakeAfterTheControlConnectionEndedSleepsUntilItsDeadline) {
    constexpr int kDeadline = 600;
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        Watchdog watchdog(20000, "a data handshake after the control connection ended");
        // The data connection joins the TLS of a control connection; the
        // channel's own control connection stays plain, as its end is what
        // this is about.
        net::Pair session, control, data;
        ASSERT_TRUE(session.Ok() && control.Ok() && data.Ok());
        HandshakeRig rig;
        ASSERT_TRUE(rig.Ok());
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        Channel *record = rig.Record;
        ASSERT_NE(rig.Begin(PlatTlsControl, session.Near, false), nullptr);
        PlatTlsConn *dataConn = rig.Begin(PlatTlsData, data.Near, true);
        ASSERT_NE(dataConn, nullptr);
        if (reset) net::Reset(control.Far);
        else net::Close(control.Far);
        control.Far = net::kNone;
        rig.UseControl(control.Near, nullptr);
        rig.UseData(data.Near, dataConn);
        record->NextState = 930;
        record->PrevState = 930;
        record->TimeStop = TickAfter(PlatTick(), kDeadline);

        int32_t r = 0;
        const auto [took, used] = Measure([&r] {
            Clock::time_point start = Clock::now();
            int32_t channels[1] = {0};
            r = zebDriver(0);
            while (r > 0 && MsSince(start) < 10000) {
                channels[0] = 0;
                zebWait(channels, 1, 1000);
                r = zebDriver(0);
            }
        });
        EXPECT_EQ(r, ZEB_TIMEOUT);
        EXPECT_GE(took, kDeadline - 50);
        EXPECT_LT(took, kDeadline + 1500);
        EXPECT_LT(used, 0.3 * static_cast<double>(took)) << "ms of processor time while waiting " << took << " ms";
    }
}

// ---- zebWait and zebWake --------------------------------------------------

class Waiting : public FakeTransferTest {};

TEST_F(Waiting, EndsAtItsTimeWhenNothingIsReadyAndCostsNoProcessorTime) {
    for (int32_t ms : {0, 50, 300}) {
        SCOPED_TRACE(ms);
        const auto [took, used] = Measure([ms] { EXPECT_EQ(zebWait(nullptr, 0, ms), 0); });
        EXPECT_GE(took, ms - 1);
        // The timeout plus one tick, and what a loaded machine adds.
        EXPECT_LE(took, ms + 1 + 40);
        EXPECT_LT(used, 30.0);
    }
}

TEST_F(Waiting, AWakeFromAnotherThreadEndsItAndAnEarlierWakeTheNextOne) {
    {
        Watchdog watchdog(10000, "zebWait woken by zebWake");
        std::thread waker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A sleeping wait is a call inside the library: releasing under
            // it would close the waker it sleeps on, and no wake would end it.
            EXPECT_EQ(zebRelease(), ZEB_LIBRARY_BUSY);
            zebWake();
        });
        Clock::time_point start = Clock::now();
        EXPECT_EQ(zebWait(nullptr, 0, 5000), 0);
        long took = MsSince(start);
        waker.join();
        EXPECT_GE(took, 90);
        EXPECT_LT(took, 1000);
    }
    // A wake while nobody waits ends the next wait at once, and only that one.
    EXPECT_EQ(zebWake(), 0);
    EXPECT_EQ(zebWake(), 0);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(zebWait(nullptr, 0, 2000), 0);
    EXPECT_LT(MsSince(start), 500);
    start = Clock::now();
    EXPECT_EQ(zebWait(nullptr, 0, 150), 0);
    EXPECT_GE(MsSince(start), 149);
}

TEST_F(Waiting, EndsWhenAChannelCanStepAndNamesIt) {
    // A reply that comes 300 ms after the command: the wait ends with it,
    // long before its own limit, and the channel's step then reads it.
    fake::Server server(LoggedOn({fake::Expect("NOOP"), fake::Silence(300), fake::Send("200 OK\r\n"),
                                  fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebHello(0), 0);
    ASSERT_EQ(zebDriver(0), 241);  // NOOP sent
    int32_t channels[1] = {0};
    double cpu = ThreadCpuMs();
    Clock::time_point start = Clock::now();
    int32_t n = zebWait(channels, 1, 5000);
    while (n == 0 && MsSince(start) < 5000) n = zebWait(channels, 1, 5000);
    long took = MsSince(start);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(channels[0], 0);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    EXPECT_LT(ThreadCpuMs() - cpu, 50.0);
    EXPECT_EQ(zebDriver(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
    // A channel whose step can run now is named at once; an idle one never.
    ASSERT_EQ(zebHello(0), 0);  // armed, not yet sent
    start = Clock::now();
    EXPECT_EQ(zebWait(channels, 1, 5000), 1);
    EXPECT_LT(MsSince(start), 100);
    while (zebDriver(0) > 0) zebWait(channels, 1, 1000);
    start = Clock::now();
    EXPECT_EQ(zebWait(channels, 1, 100), 0);
    EXPECT_GE(MsSince(start), 99);
}

// A command the control connection has no room for (a server that stopped
// reading) is waited for between the steps, never inside one: each step
// returns at once, the queries name the control socket and writing, and the
// line goes out whole once the server reads again; while there is no room it
// fails as the send always did, -1 after ResponseWait.
TEST_F(Waiting, ACommandWithoutRoomWaitsBetweenStepsNotInsideOne) {
    constexpr int kResponseWait = 1000;
    for (bool readsAgain : {true, false}) {
        SCOPED_TRACE(readsAgain ? "the server reads again after 300 ms" : "the server never reads again");
        Watchdog watchdog(20000, "a command without room");
        net::Pair link;
        ASSERT_TRUE(link.Ok());
        net::SetBuffers(link.Near, 8192);
        net::SetBuffers(link.Far, 8192);
        AttachControl(Record(), net::Handle(link.Near));
        const std::string block(65536, 'x');
        size_t filled = 0;
        for (int32_t n; (n = PlatSocketSendNow(Record()->ControlSock, block.data(), static_cast<int32_t>(block.size()))) > 0;)
            filled += static_cast<size_t>(n);
        ASSERT_GT(filled, 0u);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, kResponseWait);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        ASSERT_EQ(zebHello(0), 0);
        double cpu = ThreadCpuMs();
        Clock::time_point start = Clock::now();
        long longestStep = 0;
        bool heldSeen = false, drained = false, answered = false;
        std::string received;
        int32_t r = 1;
        while (r > 0 && MsSince(start) < 5000) {
            int32_t socket = zebGetInteger(0, ZEB_GET_WAIT_SOCKET);
            int32_t events = zebGetInteger(0, ZEB_GET_WAIT_EVENTS);
            int32_t time = zebGetInteger(0, ZEB_GET_WAIT_TIME);
            if (!drained && r != 1) {
                // The line waits: for room on the control socket, within its time.
                EXPECT_EQ(socket, static_cast<int32_t>(Record()->ControlSock));
                EXPECT_EQ(events, 2);
                EXPECT_GT(time, 0);
                EXPECT_LE(time, kResponseWait);
                heldSeen = true;
            }
            if (readsAgain && !drained && MsSince(start) >= 300) {
                char buffer[65536];
                while (received.size() < filled && net::WaitReadable(link.Far, 2000) == 1) {
                    int n = net::Recv(link.Far, buffer, static_cast<int>(sizeof buffer));
                    if (n <= 0) break;
                    received.append(buffer, static_cast<size_t>(n));
                }
                drained = true;
            } else if (drained && !answered && net::WaitReadable(link.Far, 0) == 1) {
                char buffer[256];
                int n = net::Recv(link.Far, buffer, static_cast<int>(sizeof buffer));
                if (n > 0) received.append(buffer, static_cast<size_t>(n));
                if (received.size() >= filled + 6) {
                    EXPECT_TRUE(net::Send(link.Far, "200 OK\r\n"));
                    answered = true;
                }
            } else if (time > 0) {
                OwnWait(socket, events, time);
            }
            Clock::time_point before = Clock::now();
            r = zebDriver(0);
            longestStep = std::max(longestStep, MsSince(before));
        }
        long took = MsSince(start);
        EXPECT_TRUE(heldSeen);
        EXPECT_LT(longestStep, 200) << "a step waited for room itself";
        EXPECT_LT(ThreadCpuMs() - cpu, 0.3 * static_cast<double>(took)) << "ms of processor time in " << took << " ms";
        if (readsAgain) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
            ASSERT_GE(received.size(), filled);
            EXPECT_EQ(received.substr(filled), "NOOP\r\n");
            EXPECT_LT(took, kResponseWait);
        } else {
            EXPECT_EQ(r, ZEB_SOCKET_CLOSED);
            EXPECT_GE(took, kResponseWait - 50);
            EXPECT_LT(took, kResponseWait + 1000);
            // Reported by the state that sends, as the send inside it did.
            EXPECT_TRUE(Logged("ThisState=240 NextState=240")) << Log();
        }
        Record()->ControlSock = 0;
        Record()->ControlQueue.Sock = 0;
        QueueReset(&Record()->ControlQueue);
    }
}

TEST(WaitingCalls, RefuseWhatTheyCannotWaitOn) {
    int32_t channels[2] = {0, 1};
    EXPECT_EQ(zebWait(channels, 1, 0), ZEB_NOT_ATTACHED);
    EXPECT_EQ(zebWake(), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), ZEB_NOT_ATTACHED);
    ASSERT_EQ(zebAttach(1, 0), 1);
    EXPECT_EQ(zebWait(channels, 2, 0), ZEB_BAD_CHANNEL);
    channels[0] = -1;
    EXPECT_EQ(zebWait(channels, 1, 0), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebWait(channels, -1, 0), ZEB_CANNOT_COMPLY);
    EXPECT_EQ(zebWait(channels, 33, 0), ZEB_CANNOT_COMPLY);
    EXPECT_EQ(zebWait(nullptr, 1, 0), ZEB_CANNOT_COMPLY);
    EXPECT_EQ(zebGetInteger(1, ZEB_GET_WAIT_TIME), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_TIME), -1);
    EXPECT_EQ(zebRelease(), 1);
}

// ---- the blocking style ---------------------------------------------------

// A blocking call that waits a second for its reply sleeps for it: the
// loop that yielded between steps kept a processor busy for the whole wait.
TEST_F(Waiting, ABlockingCallSleepsWhileTheServerTakesItsTime) {
    fake::Server server(LoggedOn({fake::Expect("NOOP"), fake::Silence(1000), fake::Send("200 OK\r\n"),
                                  fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 10);
    const auto [took, used] = Measure([] { EXPECT_EQ(zebHello(0), 0); });
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 3000);
    EXPECT_LT(used, 300.0) << "ms of processor time while waiting " << took << " ms";
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
}

// SleepTime 0 asks for no sleep between two polls; a designed pause is time
// alone, though, with nothing to poll, and still lasts its length: the
// blocking call sleeps through it instead of spinning until it has passed.
TEST_F(Waiting, APauseSleepsAlsoWithoutSleepTime) {
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}}, "200 OK\r\n")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 0);
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 700);
    const auto [took, used] = Measure([] { EXPECT_EQ(zebHello(0), 0); });
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 0);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    EXPECT_GE(took, 690) << "the pause was cut short";
    EXPECT_LT(took, 3000);
    EXPECT_LT(used, 0.25 * static_cast<double>(took)) << "ms of processor time in a pause of " << took << " ms";
}

// A server that ends the control connection while the client waits for its
// data connection leaves that socket readable for good: the wait must not
// take it for something to step on, or a processor spins until the
// deadline. The operation still ends as it always did, at DataConnectWait.
// A deadline that passes after the server's data connection was accepted
// ends the operation in two steps: the first returns 1, the next reports the
// time-out. Between the two the channel is still busy and must be stepped at
// once; told that it waits for nothing (-1), an event loop would never step
// it again, and zebWait would hold it for the caller's whole limit.
TEST_F(Waiting, ATimeOutAfterTheAcceptIsReportedAtOnce) {
    struct Case {
        const char *Name;
        bool ByQueries;  // the caller's own poll on the queries, or zebWait
    };
    for (const Case &c : {Case{"by the queries", true}, Case{"by zebWait", false}}) {
        SCOPED_TRACE(c.Name);
        Watchdog watchdog(20000, c.Name);
        fake::DataLink data;
        // The server connects and then says nothing, on either connection.
        fake::Server server(LoggedOn({data.Port(), data.With("RETR a.txt", [](fake::Session &s, net::Raw d) {
                                          s.Pause(8000);
                                          net::Close(d);
                                          return false;
                                      })}));
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        Connect(server, false);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 300);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        int32_t r = zebGetFile(0, "a.txt");
        if (c.ByQueries) {
            QueryLoop loop;
            r = loop.Drive(1);
        } else {
            std::vector<int32_t> results;
            while ((r = zebDriver(0)) > 0) {
                results.push_back(r);
                int32_t channels[1] = {0};
                Clock::time_point start = Clock::now();
                int32_t ready = zebWait(channels, 1, 5000);
                ASSERT_LT(MsSince(start), 2000) << "after the step that returned " << r;
                EXPECT_EQ(ready, 1);
            }
            EXPECT_EQ(results.back(), 1);
        }
        EXPECT_EQ(r, ZEB_TIMEOUT);
        EXPECT_TRUE(Logged("Connection is accepted."));
        zebAbort(0);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 3000);
    }
}

TEST_F(Waiting, AnEndedControlConnectionIsNotWatchedWhileTheDataConnectionIsAwaited) {
    constexpr int kDeadline = 1000;
    struct Case {
        const char *Name;
        std::vector<fake::Step> AfterPort;
        bool CallerDriven;
    };
    std::vector<Case> cases;
    for (bool callerDriven : {false, true}) {
        cases.push_back({"150 and the close", {fake::Reply("RETR", "150 Opening data connection.\r\n"), fake::Close()},
                         callerDriven});
        cases.push_back({"the close alone", {fake::Expect("RETR"), fake::Close()}, callerDriven});
        cases.push_back({"a reset", {fake::Expect("RETR"), fake::Reset()}, callerDriven});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.CallerDriven ? ", caller-driven with zebWait" : ", blocking"));
        Watchdog watchdog(20000, c.Name);
        fake::DataLink never;
        std::vector<fake::Step> steps{never.Port()};
        steps.insert(steps.end(), c.AfterPort.begin(), c.AfterPort.end());
        fake::Server server(LoggedOn(steps));
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        Connect(server, false);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, kDeadline);
        if (c.CallerDriven) zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        int32_t r = 0;
        const auto [took, used] = Measure([&r, &c] {
            Clock::time_point start = Clock::now();
            r = zebGetFile(0, "a.txt");
            if (c.CallerDriven) {
                int32_t channels[1] = {0};
                while ((r = zebDriver(0)) > 0 && MsSince(start) < 10000) {
                    channels[0] = 0;
                    zebWait(channels, 1, 1000);
                }
            }
        });
        EXPECT_EQ(r, ZEB_TIMEOUT);
        EXPECT_TRUE(Logged("TimeStop exceeded"));
        EXPECT_GE(took, kDeadline - 50);
        EXPECT_LT(took, kDeadline + 1500);
        EXPECT_LT(used, 0.3 * static_cast<double>(took)) << "ms of processor time while waiting " << took << " ms";
        EXPECT_FALSE(FileExists(Dir.File("a.txt")));
        zebAbort(0);
    }
}

}  // namespace
