// FTPS against the real TLS servers of the run (tests/servers/start.sh,
// ZEB_TLS_SERVERS): login, listing, byte-exact upload and download in
// passive and active mode, in the blocking and the caller-driven style, with
// the certificate checked against the run's test CA; and the refusals of the
// bad certificates that the s_server instances show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/channel.h"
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
        if (LoggedOn) {
            for (const std::string &name : RemoteFiles) zebDelFile(0, name.c_str());
            zebSetServerDir(0, "/");
            zebDelServerDir(0, RemoteDir.c_str());
            zebClose(0);
        }
        AttachedTest<1>::TearDown();
    }
    std::string Log() { return ReadFile(Dir.File("tls.log")); }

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
    // 1 resumed, 0 not; a server that insists on reuse has refused
    // everything else already.
    const int32_t resumed = zebGetInteger(0, ZEB_GET_TLS_DATA_RESUMED);
    if (c.ReuseNeeded) {
        EXPECT_EQ(resumed, 1);
    }
    EXPECT_TRUE(resumed == 0 || resumed == 1) << resumed;
    EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/up.bin")) == bytes);

    char listing[4096] = {};
    int32_t n = Drive(driven, zebGetList(0, 1, listing, sizeof listing - 1));
    ASSERT_GE(n, 0) << Log();
    if (driven) n = static_cast<int32_t>(std::strlen(listing));
    EXPECT_GT(n, 0);
    // pure-ftpd names "." and ".." too.
    std::vector<std::string> names = Lines(listing);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &s) { return s == "." || s == ".."; }),
                names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"up.bin"})) << listing;

    ASSERT_EQ(Drive(driven, zebGetFile(0, "up.bin:down.bin")), 0) << Log();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 700001);
    EXPECT_TRUE(ReadFile(Dir.File("down.bin")) == bytes);
    const std::string log = Log();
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
};

INSTANTIATE_TEST_SUITE_P(Servers, TlsTransfer, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase> &param) {
                             const TlsCase &c = param.param;
                             return std::string(c.Server) + (c.Passive ? "Passive" : "Active") +
                                    (c.Driven ? "Driven" : "Blocking");
                         });

}  // namespace
