// What FTPS refuses, and that it refuses in time: a server that does not
// offer AUTH TLS while TLS is required (the password never leaves), bytes
// injected behind the 234, a handshake that stalls or is reset, every bad
// certificate, a CA that cannot be loaded, and a TLS data connection that
// ends without close_notify. The settings' ranges and defaults come first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "platform/platform.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "support/real_servers.h"
#include "support/tls_servers.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

const char kGreeting[] = "220 Fake FTP ready\r\n";

class TlsRefusal : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 2000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 2000);
        zebSetInteger(0, ZEB_SET_LINE_WAIT, 300);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 2);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        LogPath = Dir.File("tls.log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
    }
    int32_t Connect(uint16_t port, int32_t mode, const char *host = "127.0.0.1") {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, port);
        EXPECT_EQ(zebSetInteger(0, ZEB_SET_TLS_MODE, mode), mode);
        return zebConnect(0, host, "anna", "secret");
    }
    std::string Log() { return ReadFile(LogPath); }
    TempDir Dir;
    std::string LogPath;
};

TEST_F(TlsRefusal, SettingsKeepTheirRangesAndTlsIsOffByDefault) {
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_MODE), ZEB_TLS_OFF);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_PROTECT_DATA), 1);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_NO_VERIFY), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_LAX_DATA_END), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
    struct Case {
        int32_t Code, Value, Result;
    } cases[] = {
        {ZEB_SET_TLS_MODE, 3, 3},        {ZEB_SET_TLS_MODE, 4, -1},        {ZEB_SET_TLS_MODE, -1, -1},
        {ZEB_SET_TLS_PROTECT_DATA, 0, 0}, {ZEB_SET_TLS_PROTECT_DATA, 2, -1}, {ZEB_SET_TLS_NO_VERIFY, 1, 1},
        {ZEB_SET_TLS_NO_VERIFY, 7, -1},  {ZEB_SET_TLS_LAX_DATA_END, 1, 1}, {159, 1, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(zebSetInteger(0, c.Code, c.Value), c.Result) << c.Code << " " << c.Value;
    // A refused value leaves the one before.
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_MODE), 3);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TLS_PROTECT_DATA), 0);
    EXPECT_EQ(zebSetString(0, ZEB_STR_TLS_CA, "/x/ca.pem"), 9);
    char back[32] = {};
    EXPECT_EQ(zebGetString(0, ZEB_STR_TLS_CA, back, sizeof back - 1), 9);
    EXPECT_STREQ(back, "/x/ca.pem");
    // The texts say why.
    char text[128] = {};
    zebErrorText(0, ZEB_TLS_CERT_EXPIRED, text, sizeof text);
    EXPECT_NE(std::string(text).find("expired"), std::string::npos) << text;
    zebErrorText(0, ZEB_TLS_TRUNCATED, text, sizeof text);
    EXPECT_NE(std::string(text).find("close_notify"), std::string::npos) << text;
}

// The CA path is a text like every other: taken whole (one line end at its
// very end is dropped), or refused with -35 and the path before kept. A
// path cut to 255 characters or at a CR would name another file.
TEST_F(TlsRefusal, CaPathIsTakenWholeOrRefused) {
    const std::string just255 = "/" + std::string(254, 'c');
    struct Case {
        std::string Text;
        int32_t Result;
        std::string Kept;
    } cases[] = {
        {just255, 255, just255},
        {just255 + "d", ZEB_BAD_TEXT, just255},
        {"/etc/ca.pem\r\n", 11, "/etc/ca.pem"},
        {"/etc/ca.pem\rEVIL", ZEB_BAD_TEXT, "/etc/ca.pem"},
        {"/etc/ca.pem\nmore", ZEB_BAD_TEXT, "/etc/ca.pem"},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zebSetString(0, ZEB_STR_TLS_CA, c.Text.c_str()), c.Result) << c.Text.size();
        char back[300] = {};
        EXPECT_EQ(zebGetString(0, ZEB_STR_TLS_CA, back, sizeof back - 1), static_cast<int32_t>(c.Kept.size()));
        EXPECT_EQ(std::string(back), c.Kept);
    }
    EXPECT_EQ(zebSetString(0, ZEB_STR_TLS_CA, nullptr), 0);
    EXPECT_NE(Log().find("Text refused: too long"), std::string::npos);
    EXPECT_NE(Log().find("Text refused: more after a line end"), std::string::npos);
}

// A CA directory that holds no certificate (empty, or other files only, a
// name in hashed form among them) cannot be loaded: -48, before a byte of
// TLS goes out, and not the "unknown issuer" of a CA that was loaded.
TEST_F(TlsRefusal, CaDirectoryWithoutCertificateCannotBeLoaded) {
    TempDir empty;
    TempDir others;
    ASSERT_TRUE(WriteFile(others.File("readme.txt"), "not a certificate\n"));
    ASSERT_TRUE(WriteFile(others.File("0a1b2c3d.0"), "-----BEGIN CERTIFICATE-----\nnonsense\n"));
    for (const TempDir *dir : {&empty, &others}) {
        fake::Server server(fake::Script{fake::AwaitClose(5000)});
        ASSERT_GT(zebSetString(0, ZEB_STR_TLS_CA, dir->Path.c_str()), 0);
        Watchdog watchdog(15000, "CA directory");
        EXPECT_EQ(Connect(server.Port(), ZEB_TLS_IMPLICIT), ZEB_TLS_CA_ERROR) << dir->Path << "\n" << Log();
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
        zebClose(0);
        EXPECT_TRUE(server.WaitFinished(5000));
        EXPECT_EQ(server.Received(), "");
        EXPECT_EQ(server.ProblemText(), "");
        LogPath = Dir.File("tls" + std::to_string(dir == &empty ? 1 : 2) + ".log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
    }
}

// A server that will not do TLS: under "required" the connect ends with
// ZEB_TLS_REFUSED after AUTH TLS, and not one more byte goes out, not even
// QUIT on zebClose; "if offered" logs on in the clear.
TEST_F(TlsRefusal, ServerWithoutAuthTlsGetsNoPassword) {
    const char *refusals[] = {"500 AUTH not understood.\r\n", "502 Command not implemented.\r\n",
                              "534 Request denied for policy reasons.\r\n", "431 Unavailable.\r\n",
                              "200 Whatever you say.\r\n", "334 ADAT=please\r\n"};
    for (const char *refusal : refusals) {
        fake::Server server(fake::Script{fake::Send(kGreeting), fake::Reply("AUTH", refusal), fake::AwaitClose(3000)});
        EXPECT_EQ(Connect(server.Port(), ZEB_TLS_EXPLICIT), ZEB_TLS_REFUSED) << refusal;
        zebClose(0);
        EXPECT_TRUE(server.WaitFinished(5000));
        EXPECT_EQ(server.Received(), "AUTH TLS\r\n") << refusal;
        EXPECT_EQ(server.ProblemText(), "");
    }
    fake::Server offered(fake::Script{
        fake::Send(kGreeting),
        fake::Reply("AUTH", "500 No.\r\n"),
        fake::Reply("USER", "331 Password required.\r\n"),
        fake::Reply("PASS", "230 Logged in.\r\n"),
        fake::Serve({{"QUIT", "221 Bye.\r\n"}}),
    });
    EXPECT_EQ(Connect(offered.Port(), ZEB_TLS_EXPLICIT_IF_OFFERED), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_TRUE(offered.WaitFinished(5000));
    EXPECT_EQ(offered.Commands(), (std::vector<std::string>{"AUTH TLS", "USER anna", "PASS secret", "QUIT"}));
}

// The handshake's faults, each bounded by the reply deadline: no answer to
// the ClientHello, a reset in the middle, the server's end, a reply smuggled
// in behind the 234 (it would be taken as a reply of the TLS session). After
// none of them does a command follow in the clear.
TEST_F(TlsRefusal, HandshakeFaultsEndTheConnectInTime) {
    struct Case {
        const char *Name;
        std::vector<fake::Step> After;  // behind the greeting
        int32_t Expected;
    } cases[] = {
        {"stalled", {fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(4000)}, ZEB_TIMEOUT},
        {"reset", {fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(200), fake::Reset()}, -10054},
        {"closed", {fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(200), fake::Close()}, ZEB_TLS_HANDSHAKE},
        {"injected", {fake::Reply("AUTH", "234 Go ahead.\r\n230 Logged in.\r\n"), fake::Silence(1000)},
         ZEB_TLS_HANDSHAKE},
        // A server that answers the ClientHello in the clear speaks no TLS:
        // that fails at once, not when the deadline has passed.
        {"no TLS", {fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(200), fake::Send("HELLO THERE\r\n"),
                    fake::Silence(4000)},
         ZEB_TLS_HANDSHAKE},
    };
    for (const Case &c : cases) {
        fake::Script script{fake::Send(kGreeting)};
        script.insert(script.end(), c.After.begin(), c.After.end());
        fake::Server server(script);
        Watchdog watchdog(15000, c.Name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Connect(server.Port(), ZEB_TLS_EXPLICIT), c.Expected) << c.Name << "\n" << Log();
        // ResponseWait is 2 s; the margin is generous.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.Name;
        zebClose(0);
        server.Stop();
        const std::string received = server.Received();
        ASSERT_EQ(received.compare(0, 10, "AUTH TLS\r\n"), 0) << c.Name;
        // Behind AUTH TLS only TLS records (a ClientHello starts 0x16 0x03):
        // no USER, no PASS, no QUIT in the clear.
        if (received.size() > 10) {
            EXPECT_EQ(received.compare(10, 2, "\x16\x03"), 0) << c.Name;
        }
        EXPECT_EQ(received.find("USER"), std::string::npos) << c.Name;
        EXPECT_EQ(received.find("secret"), std::string::npos) << c.Name;
        EXPECT_EQ(received.find("QUIT"), std::string::npos) << c.Name;
    }
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
}

// A handshake that stalls (no answer to the ClientHello, implicitly or
// after the 234, or a record that stops half-way) leaves a connection that
// is neither in the clear nor in TLS: the time-out drops it like a reply
// that never came. TLS reads inactive, its description empty, and the next
// command fails at once instead of feeding a handshake that cannot go on;
// in the caller-driven style no zebDriver call outlasts the deadline.
TEST_F(TlsRefusal, StalledHandshakeDropsTheConnection) {
    const std::string partialServerHello("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);
    struct Case {
        const char *Name;
        int32_t Mode;
        std::vector<fake::Step> Steps;
    } cases[] = {
        {"after 234", ZEB_TLS_EXPLICIT,
         {fake::Send(kGreeting), fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(8000)}},
        {"implicit", ZEB_TLS_IMPLICIT, {fake::Silence(8000)}},
        {"mid-record", ZEB_TLS_EXPLICIT,
         {fake::Send(kGreeting), fake::Reply("AUTH", "234 Go ahead.\r\n"), fake::Silence(300),
          fake::Send(partialServerHello), fake::Silence(8000)}},
    };
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 1500);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (const Case &c : cases) {
        for (bool driven : {false, true}) {
            const std::string name = std::string(c.Name) + (driven ? ", caller-driven" : ", blocking");
            fake::Server server(fake::Script(c.Steps));
            Watchdog watchdog(20000, name.c_str());
            zebSetInteger(0, ZEB_SET_AUTO_CALL, driven ? 0 : 1);
            auto start = Clock::now();
            int32_t r = Connect(server.Port(), c.Mode);
            long longestCall = 0;
            if (driven) {
                EXPECT_EQ(r, 0) << name;
                do {
                    auto before = Clock::now();
                    r = zebDriver(0);
                    longestCall = std::max<long>(longestCall, static_cast<long>(ms(Clock::now() - before)));
                } while (r > 0 && Clock::now() - start < std::chrono::seconds(10));
            }
            EXPECT_EQ(r, ZEB_TIMEOUT) << name << "\n" << Log();
            EXPECT_LT(ms(Clock::now() - start), 4000) << name;
            EXPECT_LT(longestCall, 500) << name;
            EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0) << name;
            char info[160] = "x";
            EXPECT_EQ(zebGetString(0, ZEB_STR_TLS_INFO, info, sizeof info - 1), 0) << name;
            EXPECT_STREQ(info, "") << name;

            // The next command: at once, and nothing goes out.
            const size_t sent = server.Received().size();
            auto hello = Clock::now();
            r = zebHello(0);
            if (driven) {
                EXPECT_EQ(r, 0) << name;
                while ((r = zebDriver(0)) > 0 && Clock::now() - hello < std::chrono::seconds(10)) {
                }
            }
            EXPECT_EQ(r, ZEB_SOCKET_CLOSED) << name << "\n" << Log();
            EXPECT_LT(ms(Clock::now() - hello), 200) << name;
            EXPECT_EQ(server.Received().size(), sent) << name;
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
            zebClose(0);
            server.Stop();
            EXPECT_EQ(server.Received().find("USER"), std::string::npos) << name;
            LogPath = Dir.File(std::string("stall-") + std::to_string(c.Mode) + (driven ? "d" : "b") +
                               std::to_string(c.Steps.size()) + ".log");
            ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
        }
    }
}

// The TLS records are allocated when a channel first needs them, never for
// a plain session; when they cannot be, the connect says so and sends
// nothing more.
TEST_F(TlsRefusal, TlsRecordsAreAllocatedOnlyWhenNeeded) {
    fake::Server plain(fake::Script{fake::Send(kGreeting), fake::Reply("USER", "331 Password required.\r\n"),
                                    fake::Reply("PASS", "230 Logged in.\r\n"), fake::Serve({{"QUIT", "221 Bye.\r\n"}})});
    EXPECT_EQ(Connect(plain.Port(), ZEB_TLS_OFF), 0);
    EXPECT_EQ(Record()->Tls, nullptr);
    EXPECT_EQ(zebClose(0), 0);

    fake::Server server(fake::Script{fake::Send(kGreeting), fake::Reply("AUTH", "234 Go ahead.\r\n"),
                                     fake::AwaitClose(3000)});
    Seams.BlockAllocFails = [](uint32_t) { return true; };
    int32_t r = Connect(server.Port(), ZEB_TLS_EXPLICIT);
    Seams.BlockAllocFails = nullptr;
    EXPECT_EQ(r, ZEB_TLS_NO_MEMORY);
    EXPECT_EQ(Record()->Tls, nullptr);
    zebClose(0);
    EXPECT_TRUE(server.WaitFinished(5000));
    EXPECT_EQ(server.Received(), "AUTH TLS\r\n");
}

// ---- certificates ----------------------------------------------------------

std::string CaPath(const char *file) { return TlsCertFile(file); }

uint16_t PortOf(const char *variable) {
    const char *value = std::getenv(variable);
    return value ? static_cast<uint16_t>(std::atoi(value)) : 0;
}

#define ZEB_NEED_TLS_ENV(variable)                                            \
    do {                                                                      \
        if (!std::getenv(variable) || !std::getenv("ZEB_TLS_CERTS")) {        \
            std::string why = std::string(variable) + " is not set (start.sh)"; \
            if (RealServersRequired()) GTEST_FAIL() << why;                   \
            GTEST_SKIP() << why;                                              \
        }                                                                     \
    } while (0)

// Each bad certificate, shown by an s_server in implicit TLS, ends the
// connect with the code that says why, and the log says it too.
TEST_F(TlsRefusal, EveryBadCertificateIsRefusedWithItsReason) {
    struct Case {
        const char *Port;
        const char *Host;
        int32_t Expected;
    } cases[] = {
        {"ZEB_TLS_BAD_EXPIRED_PORT", "127.0.0.1", ZEB_TLS_CERT_EXPIRED},
        {"ZEB_TLS_BAD_OTHERNAME_PORT", "127.0.0.1", ZEB_TLS_CERT_NAME},
        {"ZEB_TLS_BAD_OTHERNAME_PORT", "localhost", ZEB_TLS_CERT_NAME},
        {"ZEB_TLS_BAD_UNKNOWN_PORT", "127.0.0.1", ZEB_TLS_CERT_UNTRUSTED},
        {"ZEB_TLS_BAD_UNKNOWNLEAF_PORT", "127.0.0.1", ZEB_TLS_CERT_UNTRUSTED},
        // A certificate that names no IPv6 address does not pass for ::1,
        // written either way.
        {"ZEB_TLS_BAD_OTHERNAME6_PORT", "::1", ZEB_TLS_CERT_NAME},
        {"ZEB_TLS_BAD_OTHERNAME6_PORT", "[::1]", ZEB_TLS_CERT_NAME},
    };
    int index = 0;
    for (const Case &c : cases) {
        ZEB_NEED_TLS_ENV(c.Port);
        ASSERT_GT(zebSetString(0, ZEB_STR_TLS_CA, CaPath("ca.pem").c_str()), 0);
        Watchdog watchdog(15000, c.Port);
        // zebClose closes the log: each case has its own.
        // (numbered: an IPv6 host is no part of a Windows file name)
        LogPath = Dir.File("refusal" + std::to_string(index++) + ".log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
        EXPECT_EQ(Connect(PortOf(c.Port), ZEB_TLS_IMPLICIT, c.Host), c.Expected) << c.Port << " " << c.Host;
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
        char text[128] = {};
        zebErrorText(0, c.Expected, text, sizeof text);
        EXPECT_NE(Log().find(text), std::string::npos) << Log();
        zebClose(0);
    }
}

// With the checks turned off, a handshake that fails after the certificate
// came is a failed handshake (-41), not a verdict on a certificate that was
// never to be judged. A relay between the client and an s_server passes the
// server's whole flight on but its last bytes, and then ends the connection:
// the certificate has arrived, the handshake cannot complete.
TEST_F(TlsRefusal, WithoutVerificationALaterFailureIsAHandshakeFailure) {
    ZEB_NEED_TLS_ENV("ZEB_TLS_BAD_UNKNOWN_PORT");
    const uint16_t target = PortOf("ZEB_TLS_BAD_UNKNOWN_PORT");
    fake::Server relay(fake::Script{fake::Do(
        [target](fake::Session &s) {
            net::Raw server = net::Connect(target);
            if (server == net::kNone) {
                s.Problem("cannot reach s_server");
                return false;
            }
            char buffer[16384];
            std::string hello, flight;
            // The ClientHello, then everything the server answers with.
            while (net::WaitReadable(s.Raw(), hello.empty() ? 5000 : 200) == 1) {
                int n = net::Recv(s.Raw(), buffer, sizeof buffer);
                if (n <= 0) break;
                hello.append(buffer, static_cast<size_t>(n));
            }
            net::Send(server, hello);
            while (net::WaitReadable(server, flight.empty() ? 5000 : 300) == 1) {
                int n = net::Recv(server, buffer, sizeof buffer);
                if (n <= 0) break;
                flight.append(buffer, static_cast<size_t>(n));
            }
            net::Close(server);
            if (flight.size() < 600) s.Problem("no server flight: " + std::to_string(flight.size()) + " bytes");
            else s.Send(flight.substr(0, flight.size() - 20));
            return false;
        },
        "relay to s_server, cut short")});
    zebSetString(0, ZEB_STR_TLS_CA, "");
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TLS_NO_VERIFY, 1), 1);
    Watchdog watchdog(15000, "cut handshake");
    EXPECT_EQ(Connect(relay.Port(), ZEB_TLS_IMPLICIT), ZEB_TLS_HANDSHAKE) << Log();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0);
    zebClose(0);
    relay.Stop();
    EXPECT_EQ(relay.ProblemText(), "");
}

#ifdef _WIN32
constexpr int32_t kUnhashedDirectory = 0;
#else
constexpr int32_t kUnhashedDirectory = ZEB_TLS_CA_ERROR;
#endif

// The trust comes from the CA that was named, or the system store, which
// knows nothing of the test CA; "do not verify" must be asked for.
TEST_F(TlsRefusal, TrustComesFromTheNamedCaOnly) {
    ZEB_NEED_TLS_SERVER("vsftpdimplicit", server);
    struct Case {
        std::string Ca;
        int32_t NoVerify;
        int32_t Expected;
    } cases[] = {
        {"", 0, ZEB_TLS_CERT_UNTRUSTED},
        {CaPath("unknown-ca.pem"), 0, ZEB_TLS_CERT_UNTRUSTED},
        {CaPath("no-such-file.pem"), 0, ZEB_TLS_CA_ERROR},
        {"", 1, 0},
        {CaPath("ca.pem"), 0, 0},
        {CaPath("ca-hashed"), 0, 0},
        // OpenSSL finds a CA in a directory by its hashed name only; the DLL
        // reads every PEM file in it.
        {CaPath("ca-unhashed"), 0, kUnhashedDirectory},
    };
    for (const Case &c : cases) {
        zebSetString(0, ZEB_STR_TLS_CA, c.Ca.c_str());
        zebSetInteger(0, ZEB_SET_TLS_NO_VERIFY, c.NoVerify);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_IMPLICIT);
        Watchdog watchdog(15000, "implicit connect");
        EXPECT_EQ(zebConnect(0, "127.0.0.1", server->User.c_str(), server->Password.c_str()), c.Expected)
            << c.Ca << " " << c.NoVerify;
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), c.Expected == 0 ? 1 : 0);
        zebClose(0);
    }
}

}  // namespace
