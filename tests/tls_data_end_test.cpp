// How a TLS data connection ends when something other than its own last
// state ends it, against the run's TLS servers: an operation that replaces
// an unfinished upload ends its TLS with the socket, and the socket calls
// the TLS data path rests on are checked (seams make them fail).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "frame/channel.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/library.h"
#include "support/real_servers.h"
#include "support/tls_servers.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

class TlsDataEnd : public AttachedTest<1> {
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
        ASSERT_GE(zebSetString(0, ZEB_STR_TLS_CA, TlsCertFile("ca.pem").c_str()), 0);
        zebSetString(0, ZEB_STR_OPEN_LOG, Dir.File("tls.log").c_str());
    }
    void TearDown() override {
        Seams = PlatSeams{};
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        if (LoggedOn) {
            zebAbort(0);
            for (const char *name : {"cut.bin", "whole.bin"}) zebDelFile(0, name);
            zebSetServerDir(0, "/");
            zebDelServerDir(0, RemoteDir.c_str());
            zebClose(0);
        }
        AttachedTest<1>::TearDown();
    }
    // Logged on to server in explicit TLS, in a directory of the test's own.
    void LogOn(const RealServer &server, bool passive) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
        if (!passive) zebSetInteger(0, ZEB_SET_DATA_PORT, 20000 + static_cast<int32_t>(std::random_device{}() % 8000));
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT), ZEB_TLS_EXPLICIT);
        ASSERT_EQ(zebConnect(0, server.Host.c_str(), server.User.c_str(), server.Password.c_str()), 0) << Log();
        LoggedOn = true;
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        RemoteDir = "zd" + std::to_string(std::random_device{}() % 1000000000u);
        ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
        ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
    }
    std::string Log() { return ReadFile(Dir.File("tls.log")); }
    TempDir Dir;
    bool LoggedOn = false;
    std::string RemoteDir;
};

TEST_F(TlsDataEnd, ReplacedUploadEndsItsTlsWithItsSocket) {
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "a replaced FTPS upload");
    LogOn(*server, true);
    const std::string bytes = BinaryBytes(4 << 20, 7);
    ASSERT_TRUE(WriteFile(Dir.File("cut.bin"), bytes));
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebPutFile(0, "cut.bin"), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t r = 1;
    while (zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) < 100352 && r > 0 && std::chrono::steady_clock::now() < until)
        r = zebDriver(0);
    ASSERT_GT(r, 0) << "the upload ended before it could be replaced\n" << Log();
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
    LogOn(*server, true);
    const std::string bytes = BinaryBytes(200000, 8);
    ASSERT_TRUE(WriteFile(Dir.File("whole.bin"), bytes));
    Seams.SocketShutdownSend = [](uint32_t) -> int32_t { return 10057; };
    EXPECT_EQ(zebPutFile(0, "whole.bin"), 0) << Log();
    Seams = PlatSeams{};
    EXPECT_NE(Log().find("[WARNING: the data connection's sending half did not end: -10057]\r\n"), std::string::npos);
    EXPECT_TRUE(ReadFile(server->LocalPath(RemoteDir + "/whole.bin")) == bytes);
}

TEST_F(TlsDataEnd, DataSocketThatCannotBeMadeNonBlockingGetsNoTls) {
    // A TLS read on a blocking socket could hold a caller-driven step for
    // as long as the server stays silent: the transfer fails instead.
    ZEB_NEED_TLS_SERVER("vsftpdtlsnr", server);
    Watchdog watchdog(60000, "an FTPS listing on a blocking socket");
    LogOn(*server, false);
    Seams.SocketSetNonBlocking = [](uint32_t, bool nonBlocking) -> int32_t { return nonBlocking ? 10022 : 0; };
    char listing[4096];
    int32_t r = zebGetList(0, 0, listing, sizeof listing);
    Seams = PlatSeams{};
    EXPECT_EQ(r, -10022) << Log();
    EXPECT_EQ(Record()->DataQueue.Tls, nullptr);
}

}  // namespace
