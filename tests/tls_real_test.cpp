// FTPS against the real TLS servers of the run (tests/servers/start.sh,
// ZEB_TLS_SERVERS): login, listing, byte-exact upload and download in
// passive and active mode, in the blocking and the caller-driven style, with
// the certificate checked against the run's test CA; and the refusals of the
// bad certificates that the s_server instances show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/library.h"
#include "support/lines.h"
#include "support/real_servers.h"
#include "support/tls_servers.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

std::string TestCa() { return TlsCertFile("ca.pem"); }

// Runs an export in the caller-driven style when driven is set: the export
// arms, zebDriver is called until it is no longer positive.
int32_t Drive(bool driven, int32_t result) {
    if (!driven) return result;
    if (result != 0) return result;
    int32_t r;
    while ((r = zebDriver(0)) > 0) {
    }
    return r;
}

class TlsSession : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
        ASSERT_GE(zebSetString(0, ZEB_STR_TLS_CA, TestCa().c_str()), 0);
        zebSetString(0, ZEB_STR_OPEN_LOG, Dir.File("tls.log").c_str());
    }
    void TearDown() override {
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        zebAbort(0);
        if (LoggedOn) LeaveRemoteDir(RemoteDir, RemoteFiles);
        AttachedTest<1>::TearDown();
    }
    std::string Log() { return ReadFile(Dir.File("tls.log")); }

    // Logged on to server in explicit TLS, in a directory of the test's own
    // that TearDown removes with what the test put there.
    void LogOn(const RealServer &server, bool passive) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
        if (!passive) zebSetInteger(0, ZEB_SET_DATA_PORT, 20000 + static_cast<int32_t>(std::random_device{}() % 8000));
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT), ZEB_TLS_EXPLICIT);
        ASSERT_EQ(zebConnect(0, server.Host.c_str(), server.User.c_str(), server.Password.c_str()), 0) << Log();
        LoggedOn = true;
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        RemoteDir = "zt" + std::to_string(std::random_device{}() % 1000000000u);
        ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
        ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
    }

    // An upload of kCutUploadSize bytes of seed as cut.bin, driven by the
    // caller until it is under way (past its first 100352 bytes) and still
    // far from its end, for the test to cut or replace; what names that.
    static constexpr size_t kCutUploadSize = 4 << 20;
    void StartUploadUnderWay(uint32_t seed, const char *what) {
        ASSERT_TRUE(WriteFile(Dir.File("cut.bin"), BinaryBytes(kCutUploadSize, seed)));
        RemoteFiles.push_back("cut.bin");
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        ASSERT_EQ(zebPutFile(0, "cut.bin"), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int32_t r = 1;
        while (zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) < 100352 && r > 0 && std::chrono::steady_clock::now() < until)
            r = zebDriver(0);
        ASSERT_GT(r, 0) << "the upload ended before it could be " << what << "\n" << Log();
    }

    TempDir Dir;
    bool LoggedOn = false;
    std::string RemoteDir;
    std::vector<std::string> RemoteFiles;
};

struct TlsCase {
    const char *Server;
    int32_t Mode;      // ZEB_TLS_EXPLICIT or ZEB_TLS_IMPLICIT
    bool Passive;
    bool Driven;       // the caller-driven style
    bool ReuseNeeded;  // the server refuses a data session that does not resume
    bool Bulk = false; // the channel asks for the bulk data path
    bool Nlst = true;  // the server answers NLST (else the names come from LIST)
};

class TlsTransfer : public TlsSession, public ::testing::WithParamInterface<TlsCase> {};

// Without session resumption (Schannel under Wine) a server that insists on
// it cannot be served; those cases run natively only (see the test below
// that shows the refusal).
#ifdef _WIN32
constexpr bool kResumes = false;
#else
constexpr bool kResumes = true;
#endif

TEST_P(TlsTransfer, LoginListingAndByteExactRoundTrip) {
    const TlsCase &c = GetParam();
    if (c.ReuseNeeded && !kResumes) GTEST_SKIP() << "this TLS layer does not resume sessions";
    ZEB_NEED_TLS_SERVER(c.Server, server);
    Watchdog watchdog(120000, "an FTPS session");
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, c.Passive ? 1 : 0);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TLS_MODE, c.Mode), c.Mode);
    if (!c.Passive) zebSetInteger(0, ZEB_SET_DATA_PORT, 20000 + static_cast<int32_t>(std::random_device{}() % 8000));
    const bool driven = c.Driven;
    if (driven) zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    // The smallest chunk, which 700001 bytes fill ten times and a part: a
    // step gathers many records, and the last one is short.
    if (c.Bulk) {
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 65536), 65536);
    }

    ASSERT_EQ(Drive(driven, zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str())), 0)
        << Log();
    LoggedOn = true;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
    char info[128] = {};
    EXPECT_GT(zebGetString(0, ZEB_STR_TLS_INFO, info, sizeof info - 1), 0);
    EXPECT_NE(std::string(info).find("TLS"), std::string::npos) << info;
    ASSERT_EQ(Drive(driven, zebSetMode(0, 'B')), 0);
    RemoteDir = "zt" + std::to_string(std::random_device{}() % 1000000000u);
    ASSERT_EQ(Drive(driven, zebMakeServerDir(0, RemoteDir.c_str())), 0);
    ASSERT_EQ(Drive(driven, zebSetServerDir(0, RemoteDir.c_str())), 0);

    const std::string bytes = BinaryBytes(700001, static_cast<uint32_t>(std::random_device{}()));
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    ASSERT_EQ(Drive(driven, zebPutFile(0, "up.bin")), 0) << Log();
    RemoteFiles.push_back("up.bin");
    // On the bulk path a TLS transfer copies its plain bytes (1): splice and
    // sendfile would move the records raw.
    const int32_t path = c.Bulk ? 1 : 0;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), path);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 700001);
    // 1 resumed, 0 not; a server that insists on reuse has refused
    // everything else already.
    const int32_t resumed = zebGetInteger(0, ZEB_GET_TLS_DATA_RESUMED);
    if (c.ReuseNeeded) {
        EXPECT_EQ(resumed, 1);
    }
    EXPECT_TRUE(resumed == 0 || resumed == 1) << resumed;
    EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/up.bin")) == bytes);

    char listing[4096] = {};
    int32_t n = Drive(driven, zebGetList(0, c.Nlst ? 1 : 0, listing, sizeof listing - 1));
    ASSERT_GE(n, 0) << Log();
    if (driven) n = static_cast<int32_t>(std::strlen(listing));
    EXPECT_GT(n, 0);
    // pure-ftpd names "." and ".." too.
    std::vector<std::string> names = Lines(listing);
    if (!c.Nlst)
        for (std::string &line : names) line = line.substr(line.rfind(' ') + 1);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &s) { return s == "." || s == ".."; }),
                names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"up.bin"})) << listing;

    ASSERT_EQ(Drive(driven, zebGetFile(0, "up.bin:down.bin")), 0) << Log();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 700001);
    EXPECT_TRUE(ReadFile(Dir.File("down.bin")) == bytes);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), path);
    const std::string log = Log();
    if (c.Bulk) {
        EXPECT_NE(log.find("Bulk transfer: 700001 bytes in "), std::string::npos) << log;
        EXPECT_EQ(log.find(", splice\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(", sendfile\r\n"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("TLS control: TLSv1."), std::string::npos);
    EXPECT_NE(log.find("TLS data: TLSv1."), std::string::npos);
    // The password went over TLS, and never into the log.
    EXPECT_EQ(log.find(server->Password), std::string::npos);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
}

const TlsCase kTlsCases[] = {
    {"vsftpdtls", ZEB_TLS_EXPLICIT, true, false, true},
    {"vsftpdtls", ZEB_TLS_EXPLICIT, false, false, true},
    {"vsftpdtls", ZEB_TLS_EXPLICIT, true, true, true},
    {"vsftpdtls", ZEB_TLS_EXPLICIT, false, true, true},
    {"vsftpdtlsnr", ZEB_TLS_EXPLICIT, true, false, false},
    {"vsftpdtlsnr", ZEB_TLS_EXPLICIT, false, true, false},
    {"vsftpdimplicit", ZEB_TLS_IMPLICIT, true, false, false},
    {"vsftpdimplicit", ZEB_TLS_IMPLICIT, false, true, false},
    {"pureftpdtls", ZEB_TLS_EXPLICIT, true, false, false},
    {"pureftpdtls", ZEB_TLS_EXPLICIT, false, true, false},
    {"proftpdtls", ZEB_TLS_EXPLICIT, true, false, true},
    {"proftpdtls", ZEB_TLS_EXPLICIT, false, true, true},
    {"pyftpdlibtls", ZEB_TLS_EXPLICIT, true, false, false},
    {"pyftpdlibtls", ZEB_TLS_EXPLICIT, true, true, false},
    // PBSZ and PROT only after the login; passive mode only, no NLST.
    {"aioftpimplicit", ZEB_TLS_IMPLICIT, true, false, false, false, false},
    {"aioftpimplicit", ZEB_TLS_IMPLICIT, true, true, false, false, false},
    // The bulk path, both styles and both modes, on every server.
    {"vsftpdtls", ZEB_TLS_EXPLICIT, true, false, true, true},
    {"vsftpdtls", ZEB_TLS_EXPLICIT, false, true, true, true},
    {"vsftpdtlsnr", ZEB_TLS_EXPLICIT, true, false, false, true},
    {"vsftpdtlsnr", ZEB_TLS_EXPLICIT, true, true, false, true},
    {"vsftpdtlsnr", ZEB_TLS_EXPLICIT, false, false, false, true},
    {"vsftpdimplicit", ZEB_TLS_IMPLICIT, false, true, false, true},
    {"pureftpdtls", ZEB_TLS_EXPLICIT, false, true, false, true},
    {"pureftpdtls", ZEB_TLS_EXPLICIT, true, false, false, true},
    {"proftpdtls", ZEB_TLS_EXPLICIT, true, true, true, true},
    {"pyftpdlibtls", ZEB_TLS_EXPLICIT, true, false, false, true},
    {"pyftpdlibtls", ZEB_TLS_EXPLICIT, true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Servers, TlsTransfer, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase> &param) {
                             const TlsCase &c = param.param;
                             return std::string(c.Server) + (c.Passive ? "Passive" : "Active") +
                                    (c.Driven ? "Driven" : "Blocking") + (c.Bulk ? "Bulk" : "");
                         });

// vsftpd's default require_ssl_reuse=YES refuses a data connection that does
// not resume the control session. Where the TLS layer resumes (OpenSSL) the
// listing works; where it cannot (Schannel under Wine never resumes) the
// refusal comes back as the server's error with its text, in time.
TEST_F(TlsSession, ServerRequiringSessionReuse) {
    ZEB_NEED_TLS_SERVER("vsftpdtls", server);
    Watchdog watchdog(60000, "a listing on a server that requires reuse");
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << Log();
    char listing[4096] = {};
    auto start = std::chrono::steady_clock::now();
    int32_t r = zebGetList(0, 0, listing, sizeof listing - 1);
    if (kResumes) {
        EXPECT_GE(r, 0) << Log();
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_DATA_RESUMED), 1);
    } else {
        EXPECT_EQ(r, ZEB_SERVER_ERROR) << Log();
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 522);
        char text[256] = {};
        zebErrorText(0, r, text, sizeof text);
        EXPECT_NE(std::string(text).find("522 SSL connection failed: session reuse required"), std::string::npos)
            << text;
        // Well within the reply deadline of 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    }
    zebClose(0);
}

// A server that takes no command before the login (aioftp answers PBSZ
// with 503) gets PBSZ and PROT after it; zebConnect succeeds with the
// server's answer to PROT as its last reply. A server that takes them
// before the login gets them there, as always.
TEST_F(TlsSession, ProtectionIsPutOffUntilAfterTheLoginWhereTheServerWantsIt) {
    struct Case {
        const char *Server;
        int32_t Mode;
        std::vector<std::string> Commands;
    } cases[] = {
        {"aioftpimplicit", ZEB_TLS_IMPLICIT, {"PBSZ 0", "USER", "PASS", "PBSZ 0", "PROT P"}},
        {"loginfirsttls", ZEB_TLS_IMPLICIT, {"PBSZ 0", "USER", "PASS", "PBSZ 0", "PROT P"}},
        {"vsftpdimplicit", ZEB_TLS_IMPLICIT, {"PBSZ 0", "PROT P", "USER", "PASS"}},
        {"pyftpdlibtls", ZEB_TLS_EXPLICIT, {"AUTH TLS", "PBSZ 0", "PROT P", "USER", "PASS"}},
    };
    int index = 0;
    for (const Case &c : cases) {
        ZEB_NEED_TLS_SERVER(c.Server, server);
        Watchdog watchdog(30000, c.Server);
        const std::string logPath = Dir.File("order" + std::to_string(index++) + ".log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, logPath.c_str()), 0);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(0, ZEB_SET_TLS_MODE, c.Mode);
        ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0)
            << ReadFile(logPath);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
        const std::string log = ReadFile(logPath);
        std::vector<std::string> sent;
        for (const std::string &line : Lines(log)) {
            if (line.rfind("S: ", 0) != 0) continue;
            std::string command = line.substr(3);
            if (command.rfind("USER", 0) == 0 || command.rfind("PASS", 0) == 0) command = command.substr(0, 4);
            sent.push_back(command);
        }
        EXPECT_EQ(sent, c.Commands) << c.Server << "\n" << log;
        const bool putOff = c.Commands.back() == "PROT P";
        EXPECT_EQ(log.find("PBSZ and PROT put off until after the login") != std::string::npos, putOff) << log;
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), putOff ? 200 : 230) << c.Server;
        zebClose(0);
    }

    // Put off once only: a refusal after the login ends the connect with
    // the server's reply, and nothing more is sent.
    ZEB_NEED_TLS_SERVER("loginfirsttls", strict);
    const std::string logPath = Dir.File("strict.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, logPath.c_str()), 0);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, strict->Port);
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_IMPLICIT);
    Watchdog watchdog(30000, "refused after the login too");
    EXPECT_EQ(zebConnect(0, strict->Host.c_str(), "strict", strict->Password.c_str()), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 503);
    const std::string log = ReadFile(logPath);
    size_t pbsz = 0;
    for (size_t at = log.find("S: PBSZ 0"); at != std::string::npos; at = log.find("S: PBSZ 0", at + 1)) ++pbsz;
    EXPECT_EQ(pbsz, 2u) << log;
    EXPECT_EQ(log.find("S: PROT"), std::string::npos) << log;
    zebClose(0);
}

// The TLS description is the protocol and the suite's IANA name in both
// builds: what OpenSSL negotiates natively (TLS 1.3 where the server
// speaks it), and what Schannel under Wine does (TLS 1.2 only), also where
// it cannot name the suite itself (ChaCha20, which pure-ftpd prefers).
TEST_F(TlsSession, DescriptionNamesProtocolAndIanaSuite) {
    struct Case {
        const char *Server;
        int32_t Mode;
        const char *Expected;
    } cases[] = {
#ifdef _WIN32
        {"pyftpdlibtls", ZEB_TLS_EXPLICIT, "TLSv1.2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"vsftpdimplicit", ZEB_TLS_IMPLICIT, "TLSv1.2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"pureftpdtls", ZEB_TLS_EXPLICIT, "TLSv1.2 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
#else
        {"pyftpdlibtls", ZEB_TLS_EXPLICIT, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"vsftpdimplicit", ZEB_TLS_IMPLICIT, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"proftpdtls", ZEB_TLS_EXPLICIT, "TLSv1.2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
#endif
    };
    for (const Case &c : cases) {
        ZEB_NEED_TLS_SERVER(c.Server, server);
        Watchdog watchdog(30000, c.Server);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(0, ZEB_SET_TLS_MODE, c.Mode);
        ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << Log();
        char info[160] = {};
        EXPECT_EQ(zebGetString(0, ZEB_STR_TLS_INFO, info, sizeof info - 1), static_cast<int32_t>(std::strlen(c.Expected)));
        EXPECT_STREQ(info, c.Expected) << c.Server;
        EXPECT_NE(Log().find(std::string("TLS control: ") + c.Expected + "\r\n"), std::string::npos) << Log();
        zebClose(0);
        zebSetString(0, ZEB_STR_OPEN_LOG, Dir.File("tls.log").c_str());
    }
}

// PROT C asks for data connections in the clear: the command goes out after
// PBSZ, the control connection stays in TLS, and a server that insists on
// protected data (vsftpd's force_local_data_ssl=YES) refuses the transfer.
TEST_F(TlsSession, ClearDataChannelIsAskedForWithProtC) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "a session with PROT C");
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TLS_PROTECT_DATA, 0), 0);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << Log();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
    char listing[4096] = {};
    EXPECT_EQ(zebGetList(0, 0, listing, sizeof listing - 1), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 522) << Log();  // "Data connections must be encrypted."
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_DATA_RESUMED), -1);
    const std::string log = Log();
    EXPECT_NE(log.find("S: PBSZ 0\r\n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("S: PROT C\r\n"), std::string::npos);
    EXPECT_EQ(log.find("TLS data:"), std::string::npos);
    zebClose(0);
}

// An IPv6 literal, bare or in brackets as in a URL, is checked against the
// certificate's iPAddress entries (the run's certificate names ::1), and
// the session works on EPSV over IPv6.
TEST_F(TlsSession, Ipv6LiteralIsCheckedAgainstTheCertificateAddress) {
    ZEB_NEED_TLS_SERVER("pyftpdlibtls", server);
    if (server->Port6 == 0) {
        if (RealServersRequired()) GTEST_FAIL() << "pyftpdlibtls has no instance on ::1 (ZEB_PYFTPDLIBTLS_PORT6)";
        GTEST_SKIP() << "pyftpdlibtls has no instance on ::1";
    }
    const std::string bytes = BinaryBytes(100003, 7);
    ASSERT_TRUE(WriteFile(Dir.File("up6.bin"), bytes));
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        Watchdog watchdog(60000, "an FTPS session over IPv6");
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port6);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
        ASSERT_EQ(zebConnect(0, host, server->User.c_str(), server->Password.c_str()), 0) << Log();
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        ASSERT_EQ(zebPutFile(0, "up6.bin"), 0) << Log();
        EXPECT_TRUE(ReadFile(server->LocalPath("up6.bin")) == bytes);
        ASSERT_EQ(zebGetFile(0, "up6.bin:down6.bin"), 0) << Log();
        EXPECT_TRUE(ReadFile(Dir.File("down6.bin")) == bytes);
        EXPECT_EQ(zebDelFile(0, "up6.bin"), 0);
        std::remove(Dir.File("down6.bin").c_str());
        zebClose(0);
    }
    EXPECT_NE(Log().find("TLS data: TLSv1."), std::string::npos);
}

// ---- the end of a data connection -----------------------------------------

// The wait for the server's end of an upload's TLS data connection (state
// 409) is bounded: where the server's end does not show (hidden here from
// the receives of that state), the server's reply on the control connection
// ends the wait; where that does not show either, the bound does, within
// its 2 seconds plus a margin, and the upload still ends with 226 and the
// whole file.
bool HideControlInEndWait = false;

int32_t HidingRecv(uint32_t socket, void *buffer, int32_t count) {
    const Channel *c = ChannelTable[0];
    if (c && c->ThisState == 409 && (socket == c->DataSock || (HideControlInEndWait && socket == c->ControlSock)))
        return -10035;  // nothing there now
    Seams.SocketRecv = nullptr;
    int32_t n = PlatSocketRecv(socket, buffer, count);
    Seams.SocketRecv = HidingRecv;
    return n;
}

TEST_F(TlsSession, UploadEndWaitIsBounded) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "the end of FTPS uploads");
    zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    struct Case {
        bool HideControl;
        bool Driven;
        const char *Logged;  // how the wait ended
    } cases[] = {
        {false, false, nullptr},
        {true, false, "[WARNING: the server did not end the data connection]"},
        {true, true, "[WARNING: the server did not end the data connection]"},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string what = std::string(c.HideControl ? "control hidden" : "data end hidden") +
                                 (c.Driven ? ", driven" : ", blocking");
        const std::string name = "end" + std::to_string(i) + ".bin";
        const std::string bytes = BinaryBytes(10000 + static_cast<uint32_t>(i), static_cast<uint32_t>(i + 7));
        ++i;
        ASSERT_TRUE(WriteFile(Dir.File(name), bytes));
        RemoteFiles.push_back(name);
        const size_t before = Log().size();
        HideControlInEndWait = c.HideControl;
        zebSetInteger(0, ZEB_SET_AUTO_CALL, c.Driven ? 0 : 1);
        Seams.SocketRecv = HidingRecv;
        auto start = std::chrono::steady_clock::now();
        int32_t r = Drive(c.Driven, zebPutFile(0, name.c_str()));
        auto took = std::chrono::steady_clock::now() - start;
        Seams.SocketRecv = nullptr;
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        const std::string log = Log().substr(before);
        EXPECT_EQ(r, 0) << what << "\n" << log;
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 226) << what;
        EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/" + name)) == bytes) << what;
        EXPECT_EQ(log.find("Data connection ended by the server"), std::string::npos) << what;
        if (c.Logged) {
            EXPECT_NE(log.find(c.Logged), std::string::npos) << what << "\n" << log;
        } else {
            EXPECT_EQ(log.find("[WARNING: the server did not end"), std::string::npos) << what << "\n" << log;
        }
        // The bound of 2 s, and a margin.
        EXPECT_LT(took, std::chrono::seconds(5)) << what;
    }
}


// Small uploads with the pauses off (the tools' default) end while the
// server's TLS 1.3 session tickets may still be on their way on the data
// connection. Closed with them unread, the socket resets the connection,
// and the server's system may drop the end of the file it had not read yet:
// vsftpd then answers "426 Failure reading network stream". Each upload
// must end with 226 and the whole file, on the designed step and the bulk
// path.
struct SmallUploadCase {
    const char *Server;
    bool ReuseNeeded;
    bool Bulk;
};

class TlsSmallUploads : public TlsSession, public ::testing::WithParamInterface<SmallUploadCase> {};

TEST_P(TlsSmallUploads, WithoutPausesEndInOrder) {
    const SmallUploadCase &c = GetParam();
    if (c.ReuseNeeded && !kResumes) GTEST_SKIP() << "this TLS layer does not resume sessions";
    ZEB_NEED_TLS_SERVER(c.Server, server);
    Watchdog watchdog(60000, "small FTPS uploads");
    zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
    if (c.Bulk) {
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 1 << 20), 1 << 20);
    }
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    for (int i = 0; i < 8; ++i) {
        const std::string name = "small" + std::to_string(i) + ".bin";
        const std::string bytes = BinaryBytes(10000 + static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
        ASSERT_TRUE(WriteFile(Dir.File(name), bytes));
        RemoteFiles.push_back(name);
        ASSERT_EQ(zebPutFile(0, name.c_str()), 0) << "upload " << i << "\n" << Log();
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 226) << "upload " << i;
        EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/" + name)) == bytes) << "upload " << i;
    }
}

const SmallUploadCase kSmallUploadCases[] = {
    {"vsftpdtls", true, false},
    {"vsftpdtls", true, true},
    {"vsftpdtlsnr", false, false},
    {"vsftpdtlsnr", false, true},
};

INSTANTIATE_TEST_SUITE_P(Servers, TlsSmallUploads, ::testing::ValuesIn(kSmallUploadCases),
                         [](const ::testing::TestParamInfo<SmallUploadCase> &param) {
                             return std::string(param.param.Server) + (param.param.Bulk ? "Bulk" : "Designed");
                         });

// Cuts the data connection of channel 0 after kCutAfter received bytes: the
// receive reports the peer's end then, as if the TCP connection had been
// closed without close_notify (a truncation attack, or a broken server), or
// a reset when CutWithReset is set.
constexpr int32_t kCutAfter = 65536;
int32_t DataBytesSeen = 0;
bool CutWithReset = false;

int32_t CuttingRecv(uint32_t socket, void *buffer, int32_t count) {
    const bool data = ChannelTable[0] && socket == ChannelTable[0]->DataSock;
    if (data && DataBytesSeen >= kCutAfter) return CutWithReset ? -10054 : 0;
    Seams.SocketRecv = nullptr;
    int32_t n = PlatSocketRecv(socket, buffer, data ? std::min(count, kCutAfter - DataBytesSeen) : count);
    Seams.SocketRecv = CuttingRecv;
    if (data && n > 0) DataBytesSeen += n;
    return n;
}

// On the designed step and on the bulk path alike: a download whose TCP
// connection ends without close_notify is a truncation (-46) unless the
// channel accepts such an end, and a reset fails it with the socket error.
TEST_F(TlsSession, DownloadCutWithoutCloseNotifyFailsAsTruncated) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "a cut FTPS download");
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    // The cut is seen by this side alone: the server learns of it only when
    // the socket is closed with its data unread and resets the connection.
    // Had the server already handed the whole file to its send buffer (up to
    // 4 MiB on Linux) and the client's receive buffer, it would have closed
    // the data connection and answered 226 before that reset, and a lax
    // channel rightly takes the end for complete. The file is larger than the
    // buffers between the two can hold, so that the server is still writing
    // when the reset comes and answers with a failure.
    constexpr int32_t kSize = 16 << 20;
    const std::string bytes = BinaryBytes(kSize, 11);
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), bytes));
    ASSERT_EQ(zebPutFile(0, "big.bin"), 0);
    RemoteFiles.push_back("big.bin");

    struct Case {
        int32_t BulkSize;
        int32_t Lax;
        bool Reset;
        int32_t Expected;  // 0: any failure but -46
    } cases[] = {
        {0, 0, false, ZEB_TLS_TRUNCATED},     {0, 1, false, 0},
        {65536, 0, false, ZEB_TLS_TRUNCATED}, {65536, 1, false, 0},
        {1 << 20, 0, false, ZEB_TLS_TRUNCATED}, {65536, 0, true, -10054},
    };
    for (const Case &c : cases) {
        const std::string what = "bulk " + std::to_string(c.BulkSize) + " lax " + std::to_string(c.Lax) +
                                 (c.Reset ? " reset" : " cut");
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, c.BulkSize), c.BulkSize);
        zebSetInteger(0, ZEB_SET_TLS_LAX_DATA_END, c.Lax);
        DataBytesSeen = 0;
        CutWithReset = c.Reset;
        Seams.SocketRecv = CuttingRecv;
        int32_t r = zebGetFile(0, "big.bin:cut.bin");
        Seams.SocketRecv = nullptr;
        if (c.Expected != 0) {
            EXPECT_EQ(r, c.Expected) << what << "\n" << Log();
        } else {
            EXPECT_NE(r, ZEB_TLS_TRUNCATED) << what;
        }
        EXPECT_NE(r, 0) << "a cut download is not complete: " << what << "\n" << Log();
        EXPECT_LT(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), kSize) << what;
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), c.BulkSize != 0 ? 1 : 0) << what;
        // As an application does after a failed transfer: the data
        // connection is dropped, and a new session is opened, since the
        // server's answer to the cut transfer may still come.
        zebAbort(0);
        zebClose(0);
        // zebClose ended the log; the next case logs into a new one.
        zebSetString(0, ZEB_STR_OPEN_LOG, Dir.File("tls.log").c_str());
        ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << Log();
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
    }
    // Nothing of the cut transfers is left behind.
    zebSetInteger(0, ZEB_SET_BULK_SIZE, 65536);
    ASSERT_EQ(zebGetFile(0, "big.bin:whole.bin"), 0) << Log();
    EXPECT_TRUE(ReadFile(Dir.File("whole.bin")) == bytes);
}

// zebAbort in the middle of a TLS upload resets its data connection, on the
// bulk path as on the designed step: the server answers with an error and
// keeps less than the file (an orderly end, close_notify or not, would have
// told it "complete").
struct AbortCase {
    const char *Server;
    bool ReuseNeeded;
    int32_t BulkSize;
};

class TlsAbortedUpload : public TlsSession, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(TlsAbortedUpload, IsNoCompleteFile) {
    const AbortCase &c = GetParam();
    if (c.ReuseNeeded && !kResumes) GTEST_SKIP() << "this TLS layer does not resume sessions";
    ZEB_NEED_TLS_SERVER(c.Server, server);
    Watchdog watchdog(60000, "an aborted FTPS upload");
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, c.BulkSize), c.BulkSize);
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    ASSERT_NO_FATAL_FAILURE(StartUploadUnderWay(5, "cut"));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), c.BulkSize != 0 ? 1 : 0);
    const size_t cutAt = Log().size();
    zebAbort(0);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    // The next command awaits the server's answer to STOR first.
    EXPECT_EQ(zebSetServerDir(0, "."), 0) << Log();
    const std::string after = Log().substr(cutAt);
    const size_t late = after.find("Late reply discarded");
    ASSERT_NE(late, std::string::npos) << after;
    const std::string answer = after.substr(0, late);
    EXPECT_NE(answer.find("FtpResponse: [4"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("226"), std::string::npos) << answer;
    EXPECT_LT(ReadFile(server->LocalPath(RemoteDir + "/cut.bin")).size(), kCutUploadSize);
}

// pyftpdlib is not among them: it takes a reset of an upload's data
// connection for its end.
const AbortCase kAbortCases[] = {
    {"vsftpdtlsnr", false, 0},     {"vsftpdtlsnr", false, 65536}, {"pureftpdtls", false, 0},
    {"pureftpdtls", false, 65536}, {"proftpdtls", true, 65536},
};

INSTANTIATE_TEST_SUITE_P(Servers, TlsAbortedUpload, ::testing::ValuesIn(kAbortCases),
                         [](const ::testing::TestParamInfo<AbortCase> &param) {
                             return std::string(param.param.Server) + (param.param.BulkSize ? "Bulk" : "Designed");
                         });

// How a TLS data connection ends when something other than its own last
// state ends it: an operation that replaces an unfinished upload ends its
// TLS with the socket, and the socket calls the TLS data path rests on are
// checked (seams make them fail).
class TlsDataEnd : public TlsSession {
protected:
    void TearDown() override {
        Seams = PlatSeams{};
        zebAbort(0);
        TlsSession::TearDown();
    }
};

TEST_F(TlsDataEnd, ReplacedUploadEndsItsTlsWithItsSocket) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "a replaced FTPS upload");
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    ASSERT_NO_FATAL_FAILURE(StartUploadUnderWay(7, "replaced"));
    ASSERT_NE(Record()->DataQueue.Tls, nullptr);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    // The next command replaces the upload: its data connection goes, TLS
    // and socket together, and the server's answer to STOR is awaited.
    EXPECT_EQ(zebSetServerDir(0, "."), 0) << Log();
    EXPECT_EQ(Record()->DataQueue.Tls, nullptr);
    EXPECT_EQ(Record()->DataSock, 0u);
    EXPECT_EQ(Record()->DataQueue.Sock, 0u);
    EXPECT_NE(Log().find("Late reply discarded"), std::string::npos);
    // The channel goes on with a fresh TLS data connection.
    char listing[4096];
    EXPECT_GE(zebGetList(0, 0, listing, sizeof listing), 0) << Log();
}

TEST_F(TlsDataEnd, FailedShutdownOfTheSendingHalfIsLoggedAndTheUploadCompletes) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "an FTPS upload without shutdown");
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, true));
    const std::string bytes = BinaryBytes(200000, 8);
    ASSERT_TRUE(WriteFile(Dir.File("whole.bin"), bytes));
    RemoteFiles.push_back("whole.bin");
    Seams.SocketShutdownSend = [](uint32_t) -> int32_t { return 10057; };
    EXPECT_EQ(zebPutFile(0, "whole.bin"), 0) << Log();
    Seams = PlatSeams{};
    EXPECT_NE(Log().find("[WARNING: the data connection's sending half did not end: -10057]\r\n"), std::string::npos);
    EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/whole.bin")) == bytes);
}

// In active mode, so that the seam meets the TLS begin first (a passive
// data socket is made non-blocking for its connect before).
TEST_F(TlsDataEnd, NoTlsOnADataSocketThatStaysBlockingActive) {
    // A TLS read on a blocking socket could hold a caller-driven step for
    // as long as the server stays silent: the transfer fails instead.
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "an FTPS listing on a blocking socket");
    ASSERT_NO_FATAL_FAILURE(LogOn(*server, false));
    Seams.SocketSetNonBlocking = [](uint32_t, bool nonBlocking) -> int32_t { return nonBlocking ? 10022 : 0; };
    char listing[4096];
    int32_t r = zebGetList(0, 0, listing, sizeof listing);
    Seams = PlatSeams{};
    EXPECT_EQ(r, -10022) << Log();
    EXPECT_EQ(Record()->DataQueue.Tls, nullptr);
}

// A batch of commands over TLS: the lines go out as records while the
// replies are read, and every one is answered in order.
TEST_F(TlsSession, CommandBatchGoesThroughTls) {
    ZEB_NEED_TLS_SERVER("vsftpdtls", server);
    Watchdog watchdog(60000, "a command batch over TLS");
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << Log();
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 1), 1);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += i % 1000 == 999 ? "PWD\n" : "NOOP\n";
    ASSERT_EQ(zebCommand(0, text.c_str()), 0) << Log();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BATCH_ANSWERED), 3000);
    std::vector<char> replies(300000);
    int32_t length = zebGetString(0, ZEB_STR_BATCH_REPLIES, replies.data(), static_cast<int32_t>(replies.size() - 1));
    std::string all(replies.data(), static_cast<size_t>(length > 0 ? length : 0));
    size_t lines = 0, cwd = 0;
    for (size_t at = 0; (at = all.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    for (size_t at = 0; (at = all.find("257 \"", at)) != std::string::npos; ++at) ++cwd;
    EXPECT_EQ(lines, 3000u);
    EXPECT_EQ(cwd, 3u);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
    // The connection goes on with a single command.
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 0), 0);
    EXPECT_EQ(zebCommand(0, "NOOP"), 0);
    zebClose(0);
}

}  // namespace
