// Transfers against the real FTP servers of the run, in passive and active
// mode: byte-exact round trips of binary files, a listing of a directory
// made for the test, resume and append, and the active port window over
// many uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <cstring>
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

// A channel logged on to one real server, binary mode, inside a directory of
// its own on the server (the three test runs share the servers).
class RealTransfer : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    }
    void TearDown() override {
        // Sockets a failed transfer left open would outlive zebRelease.
        zebAbort(0);
        if (LoggedOn) LeaveRemoteDir(RemoteDir, RemoteFiles);
        AttachedTest<1>::TearDown();
    }
    // Logs on to server in the given mode and moves into a new directory.
    void LogOn(const RealServer &server, bool passive, bool spreadPorts = true) {
        Server = &server;
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
        if (!passive && spreadPorts) SpreadActivePorts(0);
        ASSERT_EQ(zebConnect(0, server.Host.c_str(), server.User.c_str(), server.Password.c_str()), 0);
        LoggedOn = true;
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        std::random_device random;
        RemoteDir = "zt" + std::to_string(random() % 1000000000u);
        ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
        ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
    }
    // Puts bytes on the server as name, through a local file of that name.
    void Put(const std::string &name, const std::string &bytes) {
        ASSERT_TRUE(WriteFile(Dir.File(name), bytes));
        ASSERT_EQ(zebPutFile(0, name.c_str()), 0) << name;
        Remember(name);
    }
    void Remember(const std::string &name) {
        if (std::find(RemoteFiles.begin(), RemoteFiles.end(), name) == RemoteFiles.end()) RemoteFiles.push_back(name);
    }
    // What the server stored, read from its root directly.
    std::string OnServer(const std::string &name) const { return ReadFile(Server->LocalPath(RemoteDir + "/" + name)); }

    TempDir Dir;
    const RealServer *Server = nullptr;
    bool LoggedOn = false;
    std::string RemoteDir;
    std::vector<std::string> RemoteFiles;
};

struct ServerAndMode {
    const char *Name;
    bool Passive;
};

class RealTransferIn : public RealTransfer, public ::testing::WithParamInterface<ServerAndMode> {
protected:
    void SetUp() override {
        RealTransfer::SetUp();
        ZEB_NEED_REAL_SERVER(GetParam().Name, server);
        LogOn(*server, GetParam().Passive);
    }
};

INSTANTIATE_TEST_SUITE_P(Servers, RealTransferIn,
                         ::testing::Values(ServerAndMode{"pyftpdlib", true}, ServerAndMode{"pyftpdlib", false},
                                           ServerAndMode{"vsftpd", true}, ServerAndMode{"vsftpd", false}),
                         [](const ::testing::TestParamInfo<ServerAndMode> &param) {
                             return std::string(param.param.Name) + (param.param.Passive ? "Passive" : "Active");
                         });

TEST_P(RealTransferIn, BinaryFileRoundTripIsByteExact) {
    const std::string bytes = BinaryBytes(3 << 20, static_cast<uint32_t>(std::random_device{}()));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    Put("up.bin", bytes);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 3 << 20);
    EXPECT_TRUE(OnServer("up.bin") == bytes);
    ASSERT_EQ(zebGetFile(0, "up.bin:down.bin"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 3 << 20);
    std::string back = ReadFile(Dir.File("down.bin"));
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
}

TEST_P(RealTransferIn, ListingOfTheTestsDirectory) {
    Put("a.txt", "alpha\r\n");
    Put("b.txt", "beta\r\n");
    char buffer[4096];
    int32_t n = zebGetList(0, 1, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::vector<std::string> names = Lines(buffer);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"})) << buffer;
    // The full listing of the directory by name, from its parent.
    ASSERT_EQ(zebSetServerDir(0, "/"), 0);
    std::strcpy(buffer, RemoteDir.c_str());
    n = zebGetList(0, 2, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // Each line of the full form ends with the name.
    std::vector<std::string> lastWords;
    for (const std::string &line : Lines(buffer)) lastWords.push_back(line.substr(line.rfind(' ') + 1));
    std::sort(lastWords.begin(), lastWords.end());
    EXPECT_EQ(lastWords, (std::vector<std::string>{"a.txt", "b.txt"})) << buffer;
    ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
}

TEST_P(RealTransferIn, ResumeOfAPartialDownload) {
    const std::string bytes = BinaryBytes(1 << 20, 7);
    Put("whole.bin", bytes);
    const int32_t have = 300000;
    ASSERT_TRUE(WriteFile(Dir.File("part.bin"), bytes.substr(0, have)));
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, have);
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, have);
    ASSERT_EQ(zebGetFile(0, "whole.bin:part.bin"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), (1 << 20) - have);
    EXPECT_TRUE(ReadFile(Dir.File("part.bin")) == bytes);
}

TEST_P(RealTransferIn, AppendUploadExtendsTheServersFile) {
    const std::string first = BinaryBytes(100000, 3);
    const std::string second = BinaryBytes(50000, 4);
    Put("log.bin", first);
    ASSERT_TRUE(WriteFile(Dir.File("more.bin"), second));
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    ASSERT_EQ(zebPutFile(0, "more.bin:log.bin"), 0);
    EXPECT_TRUE(OnServer("log.bin") == first + second);
}

// ---- the port window of active mode ----------------------------------------

class ActivePorts : public RealTransfer {
protected:
    void SetUp() override {
        RealTransfer::SetUp();
        ZEB_NEED_REAL_SERVER("pyftpdlib", server);
        Real = server;
        zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
        // These tests are about the ports; the pauses after each close and
        // around the login would only make a hundred uploads slow.
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        LogOn(*server, false);
    }
    const RealServer *Real = nullptr;
};

TEST_F(ActivePorts, PortWhoseConnectionWaitsInTimeWaitIsOfferedAgain) {
    // We close an upload's data connection first, so its port waits in
    // TIME_WAIT for a minute; offering it again at once must still work.
    Put("again.bin", "first");
    uint16_t used = Record()->DataPort;
    zebSetInteger(0, ZEB_SET_DATA_PORT, used);
    ASSERT_TRUE(WriteFile(Dir.File("again.bin"), "second"));
    EXPECT_EQ(zebPutFile(0, "again.bin"), 0);
    EXPECT_EQ(Record()->DataPort, used);
    EXPECT_EQ(OnServer("again.bin"), "second");
}

TEST_F(ActivePorts, PortHeldByAnotherProgramIsPassedOver) {
    // Another program listens on the port the window offers next.
    const uint16_t next = static_cast<uint16_t>(Record()->DataPortLow + 5);
    int32_t holder = PlatSocketOpen();
    ASSERT_GT(holder, 0);
    ASSERT_EQ(PlatSocketBind(static_cast<uint32_t>(holder), 0x7F000001, next), 0);
    ASSERT_EQ(PlatSocketListen(static_cast<uint32_t>(holder), 1), 0);
    zebSetInteger(0, ZEB_SET_DATA_PORT, next);
    ASSERT_TRUE(WriteFile(Dir.File("held.bin"), "held"));
    Remember("held.bin");
    EXPECT_EQ(zebPutFile(0, "held.bin"), 0);
    EXPECT_EQ(Record()->DataPort, next + 1);
    EXPECT_EQ(OnServer("held.bin"), "held");
    PlatSocketClose(static_cast<uint32_t>(holder));
}

TEST_F(ActivePorts, WindowCyclesThroughManyUploads) {
    const uint16_t low = Record()->DataPortLow;
    const uint16_t start = Record()->DataPort;
    ASSERT_TRUE(WriteFile(Dir.File("n.bin"), "n"));
    Remember("n.bin");
    for (int i = 1; i <= 130; ++i) ASSERT_EQ(zebPutFile(0, "n.bin"), 0) << "upload " << i;
    // Once round the 128 ports of the window, and two more.
    EXPECT_EQ(Record()->DataPort, low + (start - low + 130) % 128);
    EXPECT_EQ(OnServer("n.bin"), "n");
}

TEST_F(ActivePorts, UploadRightAfterReleaseAndNewAttach) {
    // A new attach within the same four seconds places the window where it
    // was, so its first offer is the port the last attach's first upload
    // used, which still waits in TIME_WAIT.
    zebClose(0);
    LoggedOn = false;
    zebRelease();
    while (PlatTick() % 4000 > 1000) PlatSleep(10);
    ASSERT_EQ(zebAttach(1, 0), 1);
    const uint8_t bits = Record()->PortTickBits;
    ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    LogOn(*Real, false, false);
    Put("re.bin", "before");
    const uint16_t first = Record()->DataPort;
    // This directory is tidied now; the tear-down knows only the last one.
    LeaveRemoteDir(RemoteDir, RemoteFiles);
    RemoteFiles.clear();
    LoggedOn = false;
    zebRelease();

    ASSERT_EQ(zebAttach(1, 0), 1);
    ASSERT_EQ(Record()->PortTickBits, bits) << "the attach fell into the next four seconds";
    ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    LogOn(*Real, false, false);
    Put("re.bin", "after");
    EXPECT_EQ(Record()->DataPort, first);
    EXPECT_EQ(OnServer("re.bin"), "after");
}

}  // namespace

// ---- today's FTP: EPSV/EPRT, MLSD and offsets beyond 4 GiB --------------------

namespace {

struct ServerAndExtendedMode {
    const char *Name;
    bool Passive;  // EPSV when set, EPRT otherwise
};

class RealExtended : public RealTransfer, public ::testing::WithParamInterface<ServerAndExtendedMode> {
protected:
    void SetUp() override {
        RealTransfer::SetUp();
        ZEB_NEED_REAL_SERVER(GetParam().Name, server);
        // Without the fallback: the server must speak EPSV and EPRT.
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, 1), 1);
        LogOn(*server, GetParam().Passive);
    }
};

INSTANTIATE_TEST_SUITE_P(Servers, RealExtended,
                         ::testing::Values(ServerAndExtendedMode{"pyftpdlib", true},
                                           ServerAndExtendedMode{"pyftpdlib", false},
                                           ServerAndExtendedMode{"vsftpd", true}, ServerAndExtendedMode{"vsftpd", false},
                                           ServerAndExtendedMode{"pureftpd", true},
                                           ServerAndExtendedMode{"pureftpd", false},
                                           ServerAndExtendedMode{"proftpd", true},
                                           ServerAndExtendedMode{"proftpd", false}),
                         [](const ::testing::TestParamInfo<ServerAndExtendedMode> &param) {
                             return std::string(param.param.Name) + (param.param.Passive ? "Epsv" : "Eprt");
                         });

TEST_P(RealExtended, RoundTripAndListing) {
    const std::string bytes = BinaryBytes(700001, 11);
    Put("ext.bin", bytes);
    EXPECT_TRUE(OnServer("ext.bin") == bytes);
    ASSERT_EQ(zebGetFile(0, "ext.bin:back.bin"), 0);
    EXPECT_TRUE(ReadFile(Dir.File("back.bin")) == bytes);
    char buffer[4096];
    ASSERT_GT(zebGetList(0, 1, buffer, sizeof buffer), 0);
    // pure-ftpd names the directory and its parent too.
    std::vector<std::string> names;
    for (const std::string &name : Lines(buffer))
        if (name != "." && name != "..") names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"ext.bin"});
}

// MLSD (RFC 3659) through the listing states: one line of facts per entry,
// the name after the first blank. vsftpd has no MLSD.
TEST_P(RealExtended, MachineListingNamesTheFacts) {
    if (std::string(GetParam().Name) == "vsftpd") GTEST_SKIP() << "vsftpd does not implement MLSD";
    Put("m.txt", "12345");
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_MACHINE_LISTING, 1), 1);
    char buffer[4096];
    ASSERT_GT(zebGetList(0, 0, buffer, sizeof buffer), 0);
    bool found = false;
    for (const std::string &line : Lines(buffer)) {
        size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        if (line.substr(blank + 1) != "m.txt") continue;
        found = true;
        std::string facts = line.substr(0, blank);
        for (char &c : facts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(facts.find("type=file;"), std::string::npos) << line;
        EXPECT_NE(facts.find("size=5;"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << buffer;
}

// A resume at 5000000000 of a sparse file on the server into a sparse local
// file: the REST value and the local position are 64 bits wide end to end,
// and only the tail crosses the network.
class RealBeyondFourGigabytes : public RealTransfer, public ::testing::WithParamInterface<const char *> {};

INSTANTIATE_TEST_SUITE_P(Servers, RealBeyondFourGigabytes, ::testing::Values("pyftpdlib", "vsftpd"),
                         [](const ::testing::TestParamInfo<const char *> &param) { return std::string(param.param); });

TEST_P(RealBeyondFourGigabytes, ResumeAtFiveGigabytesOfASparseFile) {
    ZEB_NEED_REAL_SERVER(GetParam(), server);
    LogOn(*server, true);
    const int64_t offset = 5000000000;
    const std::string tail = BinaryBytes(1000, 5);
    // The server's file: 5 GB of holes and the tail, a few KiB on disk.
    const std::string remote = Server->LocalPath(RemoteDir + "/sparse.bin");
    ASSERT_TRUE(WriteFile(remote, ""));
    Remember("sparse.bin");
    {
        std::fstream file(remote, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(file.good());
    }
    const std::string local = Dir.File("sparse.bin");
    ASSERT_TRUE(WriteFile(local, ""));
    std::filesystem::resize_file(local, static_cast<uintmax_t>(offset));
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, static_cast<int32_t>(offset & 0xFFFFFFFF));
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET_HIGH, static_cast<int32_t>(offset >> 32));
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, static_cast<int32_t>(offset & 0xFFFFFFFF));
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET_HIGH, static_cast<int32_t>(offset >> 32));
    ASSERT_EQ(zebGetFile(0, "sparse.bin"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 1000);
    EXPECT_EQ(std::filesystem::file_size(local), static_cast<uintmax_t>(offset) + tail.size());
    std::ifstream file(local, std::ios::binary);
    file.seekg(offset);
    std::string back(tail.size(), '\0');
    file.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == tail);
}

}  // namespace
