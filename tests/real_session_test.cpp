// Sessions against real FTP servers: log on, run every control command and
// close, in the blocking style and driving zebDriver from the test.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "frame/channel.h"
#include "support/files.h"
#include "support/library.h"
#include "support/real_servers.h"
#include "zeb32.h"

namespace {

// A random number below 1000000000 keeps a directory left behind by a failed run from colliding
// with a new one.
std::string UniqueName(const char *stem) {
    std::random_device device;
    return std::string(stem) + "-" + std::to_string(device() % 1000000000u);
}

// Drives the armed operation to its end the way a caller with AutoCall 0
// does, and returns its result.
int32_t Drive(int32_t channel) {
    int32_t r;
    uint32_t start = PlatTick();
    // A positive result means that more steps are needed; 0 is success and a negative value an
    // error. The unsigned tick difference stays right when the tick wraps.
    while ((r = zebDriver(channel)) > 0) {
        if (PlatTick() - start > 20000) return -9999;  // a hang, reported as a failure
    }
    return r;
}

// The parameter is the name of a server, with which each test looks up its entry in the
// environment.
class RealSession : public AttachedTest<2>, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        AttachedTest<2>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 10000);
    }
    // zebConnect takes no port, so the port has to be set before it. The password is passed
    // separately so that a wrong one can be tried.
    int32_t Connect(const RealServer &server, const std::string &password) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port);
        return zebConnect(0, server.Host.c_str(), server.User.c_str(), password.c_str());
    }
};

}  // namespace

TEST_P(RealSession, EveryControlCommandInTheBlockingStyle) {
    ZEB_NEED_REAL_SERVER(GetParam(), server);
    ASSERT_EQ(Connect(*server, server->Password), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);

    char directory[256];
    // The result is the length of the path: 1 for "/", and below the length of the name plus 1 for
    // the leading slash.
    EXPECT_EQ(zebGetServerDir(0, directory, 255), 1);
    EXPECT_STREQ(directory, "/");

    std::string name = UniqueName("session");
    EXPECT_EQ(zebMakeServerDir(0, name.c_str()), 0);
    // Checked in the server's file tree, so that the effect is seen independently of the reply.
    EXPECT_TRUE(FileExists(server->LocalPath(name)));
    EXPECT_EQ(zebSetServerDir(0, name.c_str()), 0);
    EXPECT_EQ(zebGetServerDir(0, directory, 255), static_cast<int32_t>(name.size() + 1));
    EXPECT_EQ(std::string(directory), "/" + name);

    EXPECT_EQ(zebHello(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
    EXPECT_EQ(zebSetMode(0, 'B'), 0);
    EXPECT_EQ(zebSetMode(0, 'A'), 0);
    EXPECT_EQ(zebSetMode(0, 'x'), ZEB_BAD_MODE);
    EXPECT_EQ(zebCommand(0, "SYST"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 215);

    // A file placed in the server's tree from outside, removed through FTP.
    ASSERT_TRUE(WriteFile(server->LocalPath(name + "/gone.txt"), "bye\n"));
    EXPECT_EQ(zebDelFile(0, "gone.txt"), 0);
    EXPECT_FALSE(FileExists(server->LocalPath(name + "/gone.txt")));
    EXPECT_EQ(zebDelFile(0, "gone.txt"), ZEB_SERVER_ERROR);
    // Only the class of the reply is compared: 550 / 100 is 5, and other 5xx codes pass too.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE) / 100, 5);

    EXPECT_EQ(zebSetServerDir(0, "/no-such-directory"), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
    // The name is relative and the session is still inside that directory, since the failed change
    // did not move it. It has to go up before it can delete it.
    EXPECT_EQ(zebSetServerDir(0, "/"), 0);
    EXPECT_EQ(zebDelServerDir(0, name.c_str()), 0);
    EXPECT_FALSE(FileExists(server->LocalPath(name)));

    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_CONTROL_SOCK), 0);
}

TEST_P(RealSession, DrivenByTheCaller) {
    ZEB_NEED_REAL_SERVER(GetParam(), server);
    // From here on a call only arms its operation and returns 0. Whether the operation succeeds is
    // known from Drive, which must finish before the next call.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
    ASSERT_EQ(Drive(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);

    std::string name = UniqueName("driven");
    ASSERT_EQ(zebMakeServerDir(0, name.c_str()), 0);
    EXPECT_EQ(Drive(0), 0);
    EXPECT_TRUE(FileExists(server->LocalPath(name)));
    ASSERT_EQ(zebHello(0), 0);
    EXPECT_EQ(Drive(0), 0);
    char directory[256] = "untouched";
    ASSERT_EQ(zebGetServerDir(0, directory, 255), 0);  // only armed
    EXPECT_STREQ(directory, "untouched");
    EXPECT_EQ(Drive(0), 0);
    // The path is found in the channel record once the operation has been driven to its end.
    EXPECT_STREQ(Record()->ServerDir, "/");
    ASSERT_EQ(zebDelServerDir(0, name.c_str()), 0);
    EXPECT_EQ(Drive(0), 0);
    EXPECT_FALSE(FileExists(server->LocalPath(name)));

    ASSERT_EQ(zebClose(0), 0);
    EXPECT_EQ(Drive(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_CONTROL_SOCK), 0);
}

TEST_P(RealSession, WrongPassword) {
    ZEB_NEED_REAL_SERVER(GetParam(), server);
    EXPECT_EQ(Connect(*server, server->Password + "-wrong"), ZEB_SERVER_ERROR);
    // The server code tells a refused logon from other failures that also end in ZEB_SERVER_ERROR.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 530);
    zebClose(0);
}

// The last argument uses the server name as the test name, as in
// Servers/RealSession.WrongPassword/vsftpd. GoogleTest allows only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Servers, RealSession, ::testing::Values("pyftpdlib", "vsftpd"),
                         [](const ::testing::TestParamInfo<const char *> &param) { return std::string(param.param); });
