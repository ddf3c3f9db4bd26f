// The data connection against the scripted server: reading the PASV reply,
// the PORT line and the port window, and the waits of active mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/address.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "support/net.h"
#include "support/transfer_fixture.h"

namespace {

using DataConnection = FakeTransferTest;

// The port comes from the fifth and sixth numbers; the address numbers are
// ignored and the client connects to the control connection's server.
struct PasvPortCase {
    uint16_t Port;
    const char *Reply;
};

TEST_F(DataConnection, PasvPortFromFifthAndSixthNumbers) {
    for (const PasvPortCase &c : {PasvPortCase{5001, "227 Entering Passive Mode (10,0,0,7,19,137)\r\n"},
                                  PasvPortCase{51210, "227 =10,0,0,7,200,10\r\n"}}) {
        SCOPED_TRACE(c.Reply);
        fake::DataLink data;
        fake::Server server(LoggedOn({data.PasvAt(c.Port, c.Reply), data.Download("RETR a.txt", "port ok")}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
        EXPECT_EQ(Local("a.txt"), "port ok");
        EXPECT_EQ(Record()->DataPort, c.Port);
        EXPECT_TRUE(Logged("DataPort = " + std::to_string(c.Port) + "\r\n"));
        EXPECT_EQ(server.ProblemText(), "");
    }
}

struct PasvFailureCase {
    const char *Reply;
    int32_t Result;  // 0: a socket error of the connect
};

TEST_F(DataConnection, PasvRepliesThatGiveNoConnection) {
    for (const PasvFailureCase &c : {PasvFailureCase{"227 Entering Passive Mode\r\n", ZEB_NO_PASV_PORT},
                                     PasvFailureCase{"425 Can't open data connection.\r\n", ZEB_SERVER_ERROR},
                                     PasvFailureCase{"500 PASV not understood.\r\n", ZEB_SERVER_ERROR},
                                     PasvFailureCase{"227 Entering Passive Mode (10,0,0,7)\r\n", 0}}) {
        SCOPED_TRACE(c.Reply);
        fake::Server server(LoggedOn({fake::Reply("PASV", c.Reply)}));
        Connect(server, true);
        int32_t r = zebGetFile(0, "a.txt");
        if (c.Result != 0) {
            EXPECT_EQ(r, c.Result);
            EXPECT_EQ(Record()->DataSock, 0u);
        } else {
            // The missing numbers give port 0, which nobody can connect to.
            EXPECT_EQ(Record()->DataPort, 0);
            EXPECT_LE(r, -10000);
            EXPECT_EQ(Record()->SockCode, r);
        }
        EXPECT_EQ(AfterLogin(server), std::vector<std::string>{"PASV"});
        EXPECT_FALSE(FileExists(Dir.File("a.txt")));
    }
    // The line without numbers is shown as it came.
    EXPECT_TRUE(Logged("Response=[227 Entering Passive Mode\r\n]\r\n"));
}

// The ports the log shows each listener tried, in order, each with
// whether it then listened ("Listening...") or was passed over.
struct PortTry {
    uint16_t Port;
    bool Listened;
};
std::vector<PortTry> PortTries(const std::string &log) {
    std::vector<PortTry> tries;
    const std::string binding = "Binding 127.0.0.1 to port ";
    for (size_t at = log.find(binding); at != std::string::npos; at = log.find(binding, at + 1)) {
        size_t end = log.find("\r\n", at);
        uint16_t port = static_cast<uint16_t>(std::stoi(log.substr(at + binding.size(), end - at - binding.size())));
        tries.push_back({port, log.compare(end + 2, 14, "Listening...\r\n") == 0});
    }
    return tries;
}

TEST_F(DataConnection, PortOffersTheWindowInTurn) {
    // Other programs on the machine may hold ports of the window just now,
    // and the library rightly passes over them: so the test checks the rule
    // itself. Each listener starts at the port the rule names, tries the
    // ports after it one by one (the window's end followed by its start),
    // passes over only those it cannot bind, and offers the first that
    // listens; on a quiet machine that is exactly the port named.
    Channel *channel = Record();
    const uint16_t low = channel->DataPortLow;
    const uint16_t high = channel->DataPortHigh;
    auto after = [&](uint16_t port) { return port == high ? low : static_cast<uint16_t>(port + 1); };
    fake::DataLink data;
    std::vector<fake::Step> steps;
    for (int i = 0; i < 4; ++i) {
        steps.push_back(data.Port());
        steps.push_back(data.Download("LIST", ""));
    }
    fake::Server server(LoggedOn(steps));
    Connect(server, false, false);
    char buffer[16];
    // The first offer after the attach is the one above the window's start.
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 0);
    // Code 16 names the next offer; after the window's end comes its start.
    zebSetInteger(0, ZEB_SET_DATA_PORT, high);
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 0);
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 0);
    zebSetInteger(0, ZEB_SET_DATA_PORT, low + 50);
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 0);
    const std::vector<uint16_t> offered = data.Ports();
    ASSERT_EQ(offered.size(), 4u);
    const std::vector<PortTry> tries = PortTries(Log());
    size_t next = 0;
    for (size_t k = 0; k < offered.size(); ++k) {
        SCOPED_TRACE(k);
        // The port the rule names for this listener.
        uint16_t named = k == 0 ? after(low) : k == 1 ? high : k == 2 ? after(offered[1]) : static_cast<uint16_t>(low + 50);
        for (uint16_t port = named;; port = after(port)) {
            ASSERT_LT(next, tries.size());
            EXPECT_EQ(tries[next].Port, port);
            if (tries[next++].Listened) break;
        }
        EXPECT_EQ(offered[k], tries[next - 1].Port);
        EXPECT_GE(offered[k], low);
        EXPECT_LE(offered[k], high);
    }
    EXPECT_EQ(next, tries.size());
    std::vector<std::string> commands = AfterLogin(server);
    ASSERT_FALSE(commands.empty());
    char line[64];
    std::snprintf(line, sizeof line, "PORT 127,0,0,1,%d,%d", offered[0] / 256, offered[0] % 256);
    EXPECT_EQ(commands[0], line);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(DataConnection, PortWithoutAddressReuseIsLoggedAndServes) {
    // A port that waits in TIME_WAIT is refused by the bind and passed over;
    // so nothing rests on the reuse, and its failure is only logged.
    Seams.SocketReuseAddress = [](uint32_t) -> int32_t { return 10042; };
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Port(), data.Download("LIST", "a.txt\r\n")}));
    Connect(server, false);
    char buffer[64];
    int32_t r = zebGetList(0, 0, buffer, sizeof buffer);
    Seams = PlatSeams{};
    EXPECT_EQ(r, 7);
    ASSERT_EQ(data.Ports().size(), 1u);
    EXPECT_TRUE(Logged("[WARNING: port " + std::to_string(data.Ports()[0]) +
                       " cannot be bound again while it waits: -10042]\r\n"));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(DataConnection, PortAboveTheWindowStartsItAgain) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Port(), data.Download("LIST", "")}));
    Connect(server, false);
    zebSetInteger(0, ZEB_SET_DATA_PORT, Record()->DataPortHigh + 1);
    char buffer[16];
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 0);
    EXPECT_EQ(data.Ports(), std::vector<uint16_t>{Record()->DataPortLow});
}

TEST_F(DataConnection, ActiveRefusalWhileWaitingEndsAtOnce) {
    // With a deadline this long, only the refusal itself can end the wait
    // with -18: the deadline would give -22.
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 20000);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Port(), fake::Reply("RETR", "550 No such file.\r\n")}));
    Connect(server, false);
    EXPECT_EQ(zebGetFile(0, "a.txt"), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
    EXPECT_FALSE(Logged("TimeStop exceeded"));
    EXPECT_FALSE(FileExists(Dir.File("a.txt")));
}

TEST_F(DataConnection, ServerThatNeverConnectsTimesOut) {
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 300);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Port(), fake::Reply("RETR", "150 Opening data connection.\r\n")}));
    Connect(server, false);
    EXPECT_EQ(zebGetFile(0, "a.txt"), ZEB_TIMEOUT);
    EXPECT_TRUE(Logged("TimeStop exceeded"));
    EXPECT_FALSE(Logged("Accepting connection."));
    // The 150 was never taken for the transfer's reply: no file was made.
    EXPECT_FALSE(FileExists(Dir.File("a.txt")));
}

TEST_F(DataConnection, ForeignPeerIsTurnedAway) {
    fake::DataLink data;
    fake::DataOptions foreignFirst;
    foreignFirst.ForeignFirst = true;
    fake::Server server(LoggedOn({data.Port(), data.Download("RETR a.txt", "from the server", foreignFirst)}));
    Connect(server, false);
    EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
    EXPECT_EQ(Local("a.txt"), "from the server");
    EXPECT_TRUE(Logged("Accepting connection.\r\nRefused data connection from 127.0.0.2\r\n"
                       "Accepting connection.\r\nConnection is accepted.\r\n"));
    // The address of the connection kept is the server's.
    EXPECT_EQ(Record()->DataAddr.Addr, WireAddress(Record()->ServerIP, 0).Addr);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(DataConnection, LeftoversOfAFailedTransferNeverReachTheNext) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR b.txt", "fresh")}));
    Connect(server, true);
    // What a failed transfer could leave in the data queue.
    ReceiveQueue &queue = Record()->DataQueue;
    std::memcpy(queue.Data, "STALE", 5);
    queue.Head = 0;
    queue.Tail = 5;
    EXPECT_EQ(zebGetFile(0, "b.txt"), 0);
    EXPECT_EQ(Local("b.txt"), "fresh");
}

// Ports of the window that another program listens on, as a second process
// whose window was placed on the same ports does.
struct TakenPorts {
    TakenPorts() { net::Startup(); }
    ~TakenPorts() {
        for (net::Raw socket : Sockets) net::Close(socket);
        net::Cleanup();
    }
    // False when the port could not be taken (someone holds it already,
    // which serves the test as well).
    bool Take(uint16_t port) {
        net::Raw socket = net::ListenAt(port);
        if (socket != net::kNone) Sockets.push_back(socket);
        return socket != net::kNone;
    }
    std::vector<net::Raw> Sockets;
};

TEST_F(DataConnection, PortInUseIsPassedOver) {
    const uint16_t first = static_cast<uint16_t>(Record()->DataPortLow + 40);
    TakenPorts taken;
    ASSERT_TRUE(taken.Take(first));
    ASSERT_TRUE(taken.Take(static_cast<uint16_t>(first + 1)));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Port(), data.Download("LIST", "a.txt\r\n")}));
    Connect(server, false, false);
    zebSetInteger(0, ZEB_SET_DATA_PORT, first);
    char buffer[64];
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "a.txt\r\n");
    EXPECT_EQ(data.Ports(), std::vector<uint16_t>{static_cast<uint16_t>(first + 2)});
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(DataConnection, WindowWithoutAFreePortFailsWithoutOfferingOne) {
    TakenPorts taken;
    for (int port = Record()->DataPortLow; port <= Record()->DataPortHigh; ++port) taken.Take(static_cast<uint16_t>(port));
    fake::Server server(LoggedOn({}));
    Connect(server, false, false);
    char buffer[64];
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), -10048);
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
    // Every port of the window was tried once, and no more.
    std::string log = Log();
    size_t tries = 0;
    for (size_t at = log.find("Binding "); at != std::string::npos; at = log.find("Binding ", at + 1)) ++tries;
    EXPECT_EQ(tries, 128u);
}

}  // namespace
