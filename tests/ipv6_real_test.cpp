// IPv6 against the real servers of the run: each one's second instance on
// ::1, in passive (EPSV) and active (EPRT) mode, from a literal address.
// A directory of the test's own, an upload, a listing and a download back,
// byte for byte, and the addresses the channel reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "support/files.h"
#include "support/library.h"
#include "support/lines.h"
#include "support/real_servers.h"
#include "support/transfer_fixture.h"
#include "zeb32.h"

namespace {

// One run of the round trip: the server's name, looked up by ZEB_NEED_REAL_SERVER, and the way its
// data connections are opened.
struct ServerAndMode {
    const char *Name;
    bool Passive;
};

class RealIpv6 : public AttachedTest<1>, public ::testing::WithParamInterface<ServerAndMode> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        // Bare names such as "six.bin" in the transfers then resolve inside this test's own
        // directory.
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
    void TearDown() override {
        // The channel is aborted first, so a transfer left halfway by a failed assertion does not
        // stand in the way of the remote cleanup. The log is closed last, while LogDir still
        // exists.
        zebAbort(0);
        if (LoggedOn) LeaveRemoteDir(RemoteDir, {"six.bin"});
        CloseLog(Record());
        AttachedTest<1>::TearDown();
    }
    std::string Log() const { return ReadFile(LogDir.File("zeb.log")); }
    TempDir Dir;
    TempDir LogDir;
    // Stays false until zebConnect has returned 0, so a skipped run or a refused login does no
    // remote cleanup.
    bool LoggedOn = false;
    std::string RemoteDir;
};

INSTANTIATE_TEST_SUITE_P(Servers, RealIpv6,
                         ::testing::Values(ServerAndMode{"pyftpdlib", true}, ServerAndMode{"pyftpdlib", false},
                                           ServerAndMode{"vsftpd", true}, ServerAndMode{"vsftpd", false},
                                           ServerAndMode{"pureftpd", true}, ServerAndMode{"pureftpd", false},
                                           ServerAndMode{"proftpd", true}, ServerAndMode{"proftpd", false}),
                         [](const ::testing::TestParamInfo<ServerAndMode> &param) {
                             // The pair {"vsftpd", false} gives "vsftpdEprt"; the suffix keeps the
                             // two runs of one server apart, as test names must be unique.
                             return std::string(param.param.Name) + (param.param.Passive ? "Epsv" : "Eprt");
                         });

TEST_P(RealIpv6, RoundTripOverIpv6Loopback) {
    ZEB_NEED_REAL_SERVER(GetParam().Name, server);
    // A zero port means there is no IPv6 instance: a failure where the run demands real servers,
    // otherwise a skip. Both macros leave the test here.
    if (server->Port6 == 0) {
        if (RealServersRequired()) GTEST_FAIL() << server->Name << " has no instance on ::1 (ZEB_*_PORT6)";
        GTEST_SKIP() << server->Name << " has no instance on ::1";
    }
    const bool passive = GetParam().Passive;
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port6);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
    if (!passive) SpreadActivePorts(0);
    ASSERT_EQ(zebConnect(0, "[::1]", server->User.c_str(), server->Password.c_str()), 0);
    LoggedOn = true;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_ADDRESS_FAMILY), 6);
    char text[64] = {};
    // The result is the length of the text, 3 for "::1". A count of 45 is the least that is
    // accepted on an IPv6 channel.
    EXPECT_EQ(zebGetString(0, ZEB_STR_SERVER_IP, text, 45), 3);
    EXPECT_STREQ(text, "::1");
    EXPECT_EQ(zebGetString(0, ZEB_STR_LOCAL_IP, text, 45), 3);
    EXPECT_STREQ(text, "::1");

    ASSERT_EQ(zebSetMode(0, 'B'), 0);
    std::random_device random;
    // A random number of up to nine digits keeps runs that share a server out of each other's
    // directory.
    RemoteDir = "z6" + std::to_string(random() % 1000000000u);
    ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
    ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);

    // 256 << 10 is 262144 bytes, with fresh content on each run.
    const std::string bytes = BinaryBytes(256 << 10, static_cast<uint32_t>(random()));
    ASSERT_TRUE(WriteFile(Dir.File("six.bin"), bytes));
    ASSERT_EQ(zebPutFile(0, "six.bin"), 0);
    // Reading the server's own copy checks the upload apart from the download. EXPECT_TRUE keeps
    // the binary content out of a failure message.
    EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/six.bin")) == bytes);

    char listing[1024] = {};
    // Kind 1 sends a plain NLST. An empty listing returns 0, which fails here too.
    ASSERT_GT(zebGetList(0, 1, listing, sizeof listing - 1), 0);
    // pure-ftpd names "." and ".." too.
    std::vector<std::string> names = Lines(listing);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string &n) { return n == "." || n == ".."; }),
                names.end());
    EXPECT_EQ(names, std::vector<std::string>{"six.bin"}) << listing;

    // The part after the colon is the local name, so the download does not overwrite the file that
    // was uploaded.
    ASSERT_EQ(zebGetFile(0, "six.bin:back.bin"), 0);
    std::string back = ReadFile(Dir.File("back.bin"));
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);

    // Only the extended commands went out, and EPRT named the local IPv6
    // address; PASV and PORT never did.
    std::string log = Log();
    EXPECT_EQ(log.find("S: PASV"), std::string::npos);
    EXPECT_EQ(log.find("S: PORT"), std::string::npos);
    if (passive) {
        EXPECT_NE(log.find("S: EPSV\r\n"), std::string::npos);
    } else {
        // In EPRT, 2 is the protocol number of IPv6. The port after the address varies, so it is
        // left out of the match.
        EXPECT_NE(log.find("S: EPRT |2|::1|"), std::string::npos);
        EXPECT_NE(log.find("Connection is accepted.\r\n"), std::string::npos);
    }
}

}  // namespace
