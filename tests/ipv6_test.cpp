// IPv6 against the scripted server on ::1: literal addresses with and
// without brackets in every mode, data connections that can only be EPSV
// and EPRT there, the addresses reported and logged in IPv6 text, and host
// names looked up in both families, whose addresses are tried in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "platform/platform.h"
#include "support/full_listener.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

fake::Options OnIpv6() {
    fake::Options options;
    options.Ipv6 = true;
    return options;
}

class Ipv6 : public FakeTransferTest {
protected:
    void SetUp() override {
        FakeTransferTest::SetUp();
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    }
    void TearDown() override {
        Seams = PlatSeams{};
        FakeTransferTest::TearDown();
    }
    int32_t ConnectAs(const fake::Server &server, const char *name, bool passive) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
        if (!passive) SpreadActivePorts(0);
        return zebConnect(0, name, "anna", "secret");
    }
    std::string Text(int32_t code, int32_t count, int32_t *result) {
        char buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        buffer[63] = 0;
        *result = zebGetString(0, code, buffer, count);
        return buffer;
    }
};

struct LiteralCase {
    const char *Name;
    bool Passive;
    int32_t ExtendedMode;  // whatever it says, IPv6 uses EPSV/EPRT
};

TEST_F(Ipv6, LiteralConnectsAndTransfersOverEpsvAndEprt) {
    const LiteralCase cases[] = {
        {"::1", true, 0},   {"[::1]", true, 0},  {"::1", false, 0},  {"[::1]", false, 0},
        {"::1", true, 2},   {"::1", false, 2},   {"0:0:0:0:0:0:0:1", true, 1},
    };
    for (const LiteralCase &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Passive ? " passive" : " active") + " mode " +
                     std::to_string(c.ExtendedMode));
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, c.ExtendedMode), c.ExtendedMode);
        fake::DataLink data;
        fake::Server server(LoggedOn({c.Passive ? data.Epsv() : data.Eprt(), data.Download("RETR a.txt", "six"),
                                      c.Passive ? data.Epsv() : data.Eprt(), data.Upload("STOR a.txt"),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}),
                            OnIpv6());
        ASSERT_EQ(ConnectAs(server, c.Name, c.Passive), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), 6);
        EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
        EXPECT_EQ(Local("a.txt"), "six");
        EXPECT_EQ(zebPutFile(0, "a.txt"), 0);
        ASSERT_EQ(data.Uploads().size(), 1u);
        EXPECT_EQ(data.Uploads()[0], "six");
        std::vector<std::string> commands = AfterLogin(server);
        ASSERT_EQ(commands.size(), 4u);
        if (c.Passive) {
            EXPECT_EQ(commands[0], "EPSV");
            EXPECT_EQ(commands[2], "EPSV");
        } else {
            // The local IPv6 address and the next port of the window.
            ASSERT_EQ(data.Ports().size(), 2u);
            EXPECT_EQ(commands[0], "EPRT |2|::1|" + std::to_string(data.Ports()[0]) + "|");
            EXPECT_GE(data.Ports()[0], Record()->DataPortLow);
            EXPECT_LE(data.Ports()[1], Record()->DataPortHigh);
            EXPECT_TRUE(Logged("Binding ::1 to port " + std::to_string(data.Ports()[0]) + "\r\n"));
        }
        EXPECT_EQ(commands[1], "RETR a.txt");
        EXPECT_EQ(commands[3], "STOR a.txt");
        EXPECT_EQ(server.ProblemText(), "");
        EXPECT_TRUE(Logged("ServerIP = ::1\r\n"));
        EXPECT_TRUE(Logged("LocalIP=[::1]\r\n"));
        EXPECT_EQ(zebClose(0), 0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
}

// Codes 19 and 23 give the IPv6 text on an IPv6 channel, but only into a
// buffer that holds the longest one; the IPv4 rule stays for IPv4.
TEST_F(Ipv6, AddressTextsOfEitherFamily) {
    struct TextCase {
        bool Ipv6;
        int32_t Code;
        int32_t Count;
        const char *Text;  // null: nothing written, 0 returned
    };
    const TextCase cases[] = {
        {true, ZEB_STR_SERVER_IP, 45, "::1"},        {true, ZEB_STR_SERVER_IP, 44, nullptr},
        {true, ZEB_STR_SERVER_IP, 17, nullptr},      {true, ZEB_STR_LOCAL_IP, 45, "::1"},
        {true, ZEB_STR_LOCAL_IP, 44, nullptr},       {false, ZEB_STR_SERVER_IP, 17, "127.0.0.1"},
        {false, ZEB_STR_SERVER_IP, 16, nullptr},     {false, ZEB_STR_LOCAL_IP, 45, "127.0.0.1"},
    };
    for (bool ipv6 : {true, false}) {
        fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}),
                            ipv6 ? OnIpv6() : fake::Options{});
        ASSERT_EQ(ConnectAs(server, ipv6 ? "[::1]" : "127.0.0.1", true), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), ipv6 ? 6 : 4);
        EXPECT_EQ(Record()->ServerIP, ipv6 ? 0u : 0x7F000001u);
        for (const TextCase &c : cases) {
            if (c.Ipv6 != ipv6) continue;
            SCOPED_TRACE(std::to_string(c.Code) + " count " + std::to_string(c.Count));
            int32_t result = 0;
            std::string text = Text(c.Code, c.Count, &result);
            if (c.Text) {
                EXPECT_EQ(result, static_cast<int32_t>(std::string(c.Text).size()));
                EXPECT_EQ(text, c.Text);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(text, std::string(63, 'x'));
            }
        }
        EXPECT_EQ(zebClose(0), 0);
    }
}

// PASV and PORT cannot name an IPv6 address: a server that does not know
// EPSV or EPRT fails the transfer there, even with the fallback chosen.
TEST_F(Ipv6, NoFallbackToPasvOrPort) {
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, 2), 2);
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        fake::Server server(LoggedOn({fake::Reply(passive ? "EPSV" : "EPRT", "500 Unknown command.\r\n"),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}),
                            OnIpv6());
        ASSERT_EQ(ConnectAs(server, "::1", passive), 0);
        EXPECT_EQ(zebGetFile(0, "a.txt"), ZEB_SERVER_ERROR);
        EXPECT_EQ(zebClose(0), 0);
        server.WaitFinished(2000);
        std::vector<std::string> commands = AfterLogin(server);
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].substr(0, 4), passive ? "EPSV" : "EPRT");
        EXPECT_EQ(commands[1], "QUIT");
        EXPECT_FALSE(FileExists(Dir.File("a.txt")));
    }
}

TEST_F(Ipv6, AddressFamilySetting) {
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_ADDRESS_FAMILY), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), 0);
    for (int32_t value : {3, -1, 100}) EXPECT_EQ(zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, value), -1);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_ADDRESS_FAMILY), 0);
    for (int32_t value : {2, 1, 0}) {
        EXPECT_EQ(zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, value), value);
        EXPECT_EQ(zebGetInteger(0, ZEB_SET_ADDRESS_FAMILY), value);
    }
}

// ---- host names in both families ----------------------------------------

// What the both-families lookup of "dual.test" finds, in that order.
std::vector<std::string> LookupAnswer;

int32_t AnswerLookup(const char *name, PlatAddress *addresses, int32_t capacity) {
    if (std::string(name) != "dual.test") return -11001;
    int32_t n = 0;
    for (const std::string &text : LookupAnswer) {
        if (n == capacity) break;
        if (!PlatAddressFromText(text.c_str(), &addresses[n])) return -11003;
        ++n;
    }
    return n > 0 ? n : -11004;
}

// The ServerIP lines of the log, in order: the addresses tried.
std::vector<std::string> TriedAddresses(const std::string &log) {
    std::vector<std::string> tried;
    const std::string mark = "ServerIP = ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t end = log.find("\r\n", at);
        tried.push_back(log.substr(at + mark.size(), end - at - mark.size()));
    }
    return tried;
}

struct NameCase {
    int32_t Family;                   // code 124
    std::vector<std::string> Answer;  // the lookup's addresses, in order
    bool ServerOnIpv6;                // where the server listens; nothing listens on the other
    bool Refusing;                    // no server at all: every address refuses
    int32_t Result;
    int32_t Connected;                // family of the connection (of the last address tried), 0 for none
    std::vector<std::string> Tried;   // the addresses tried, in order
};

TEST_F(Ipv6, NamesOfBothFamiliesAreTriedInTurn) {
    Seams.HostLookupAddresses = AnswerLookup;
    // The designed IPv4 lookup must not be asked when both families are.
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t {
        ADD_FAILURE() << "the IPv4 lookup was asked";
        return -11001;
    };
    // So long that a call which ends well before it was not ended by it.
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 20000);
    net::RefusingPort refusing;
    ASSERT_TRUE(refusing.Ok());
    const NameCase cases[] = {
        // The first address refuses (nobody listens there on the server's
        // port): on to the next at once.
        {1, {"::1", "127.0.0.1"}, false, false, 0, 4, {"::1", "127.0.0.1"}},
        {1, {"127.0.0.1", "::1"}, true, false, 0, 6, {"127.0.0.1", "::1"}},
        {1, {"::1", "127.0.0.1"}, true, false, 0, 6, {"::1"}},
        {1, {"127.0.0.1"}, false, false, 0, 4, {"127.0.0.1"}},
        // Every address refuses: the last refusal, at once.
        {1, {"::1", "127.0.0.1"}, false, true, -10061, 4, {"::1", "127.0.0.1"}},
        // IPv6 alone: an IPv4 address is never tried.
        {2, {"127.0.0.1", "::1"}, true, false, 0, 6, {"::1"}},
        {2, {"127.0.0.1"}, false, false, -11004, 0, {}},
    };
    for (const NameCase &c : cases) {
        std::string answer;
        for (const std::string &a : c.Answer) answer += a + " ";
        SCOPED_TRACE("mode " + std::to_string(c.Family) + ", found " + answer);
        LookupAnswer = c.Answer;
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, c.Family), c.Family);
        fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}),
                            c.ServerOnIpv6 ? OnIpv6() : fake::Options{});
        zebSetInteger(0, ZEB_SET_SERVER_PORT, c.Refusing ? refusing.Port() : server.Port());
        Clock::time_point start = Clock::now();
        int32_t r = zebConnect(0, "dual.test", "anna", "secret");
        long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        EXPECT_EQ(r, c.Result);
        EXPECT_LT(took, 10000) << "a refusal waited for the deadline";
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), c.Connected);
        EXPECT_EQ(TriedAddresses(Log()), c.Tried);
        if (c.Tried.size() > 1) {
            EXPECT_TRUE(Logged(" failed (-10061), trying the next address\r\n"));
        }
        if (c.Result == 0) {
            ASSERT_TRUE(server.WaitCommands(1, 2000));
            EXPECT_EQ(server.Commands()[0], "USER anna");
        }
        zebClose(0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
}

// ConnectWait bounds all the attempts together: after a refusal the next
// address, which never answers, is given what is left of it.
TEST_F(Ipv6, ConnectWaitCoversEveryAddress) {
    Watchdog watchdog(60000, "a connect to addresses in turn");
    Seams.HostLookupAddresses = AnswerLookup;
    LookupAnswer = {"::1", "127.0.0.1"};
    net::FullListener full;
    ASSERT_TRUE(full.Ok()) << "the listen queue could not be filled";
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 1000);
    zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, 1);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, full.Port());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(zebConnect(0, "dual.test", "anna", "secret"), ZEB_TIMEOUT);
    long took =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    EXPECT_LE(took, 1000 + 1500);
    EXPECT_EQ(TriedAddresses(Log()), (std::vector<std::string>{"::1", "127.0.0.1"}));
    EXPECT_TRUE(Logged("TimeStop exceeded ["));
    EXPECT_EQ(zebClose(0), 0);
}

// A dotted IPv4 address is connected to as given in every mode, and a name
// the lookup of both families does not know fails with its error.
TEST_F(Ipv6, DottedAddressesNeedNoLookupInAnyMode) {
    static int lookups;
    lookups = 0;
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t { return ++lookups, -11001; };
    Seams.HostLookupAddresses = [](const char *, PlatAddress *, int32_t) -> int32_t { return ++lookups, -11001; };
    for (int32_t family : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(family));
        zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, family);
        fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        ASSERT_EQ(ConnectAs(server, "127.0.0.1", true), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), 4);
        EXPECT_EQ(zebClose(0), 0);
        EXPECT_EQ(lookups, 0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
    zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, 1);
    EXPECT_EQ(zebConnect(0, "unknown.test", "anna", "secret"), -11001);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(Record()->ControlSock, 0u) << "a socket was made before the lookup";
}

// Names that only look like IPv6 literals are host names, looked up as
// designed (IPv4, code 124 at its default).
TEST_F(Ipv6, BrokenLiteralsAreHostNames) {
    static std::vector<std::string> looked;
    looked.clear();
    Seams.HostLookup = [](const char *name, uint32_t *, int32_t) -> int32_t {
        looked.push_back(name);
        return -11001;
    };
    Seams.HostLookupAddresses = [](const char *, PlatAddress *, int32_t) -> int32_t {
        ADD_FAILURE() << "both families were looked up";
        return -11001;
    };
    const std::vector<std::string> names = {"[::1", "::1]", "[]", "[127.0.0.1]", ":::1", "[[::1]]"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zebConnect(0, name.c_str(), "anna", "secret"), -11001);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), 0);
    }
    EXPECT_EQ(looked, names);
}

}  // namespace
