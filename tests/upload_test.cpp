// zebPutFile against the scripted server: blocks, names, STOR and APPE,
// SeekOffset, and the faults.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/descriptors.h"
#include "support/transfer_fixture.h"

namespace {

using Upload = FakeTransferTest;
using UploadInMode = FakeTransferInMode;
INSTANTIATE_TEST_SUITE_P(Modes, UploadInMode, ::testing::Values(true, false), ModeName);

// The sizes of the sends on sockets other than the control socket, from
// the send traces ("send(socket):count") in the log.
std::vector<int> DataSends(const std::string &log, int32_t controlSock) {
    std::vector<int> sizes;
    for (size_t at = log.find("send("); at != std::string::npos; at = log.find("send(", at + 1)) {
        size_t colon = log.find("):", at);
        if (colon == std::string::npos) break;
        int socket = std::stoi(log.substr(at + 5, colon - at - 5));
        if (socket != controlSock) sizes.push_back(std::stoi(log.substr(colon + 2)));
    }
    return sizes;
}

TEST_P(UploadInMode, FileGoesInBlocksOfBlockSize) {
    const std::string bytes = BinaryBytes(1000);
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 128);
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Upload("STOR up.bin")}));
    Connect(server, Passive());
    uint32_t totalBefore = Record()->TotalBytesOut;
    EXPECT_EQ(zebPutFile(0, "up.bin"), 0);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], bytes);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 1000);
    EXPECT_EQ(Record()->TotalBytesOut - totalBefore, 1000u);
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
    std::string log = Log();
    size_t end = log.find("[EOF]\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(log.find("1000 bytes transmitted\r\n", end), std::string::npos);
    // Seven full blocks and the rest, each one send of its own.
    EXPECT_EQ(DataSends(log, zebGetInteger(0, ZEB_GET_CONTROL_SOCK)),
              (std::vector<int>{128, 128, 128, 128, 128, 128, 128, 104}));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(UploadInMode, RefusedStoreClosesTheLocalFile) {
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), "data"));
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), fake::Reply("STOR", "553 Not allowed.\r\n")}));
    Connect(server, Passive());
    EXPECT_EQ(zebPutFile(0, "up.bin"), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 553);
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_TRUE(Logged("Closing file\r\n"));
}

TEST_F(Upload, EmptyFileGivesEmptyUpload) {
    ASSERT_TRUE(WriteFile(Dir.File("empty.bin"), ""));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR empty.bin")}));
    Connect(server, true);
    EXPECT_EQ(zebPutFile(0, "empty.bin"), 0);
    EXPECT_EQ(data.Uploads(), std::vector<std::string>{""});
    EXPECT_TRUE(Logged("[EOF]\r\n"));
    EXPECT_TRUE(Logged("0 bytes transmitted\r\n"));
}

TEST_F(Upload, NamesAndAppendServeOneUpload) {
    ASSERT_TRUE(WriteFile(Dir.File("a.txt"), "first"));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR"), data.Pasv(), data.Upload("APPE"), data.Pasv(),
                                  data.Upload("STOR")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 500);
    EXPECT_EQ(zebPutFile(0, "a.txt"), 0);
    EXPECT_EQ(Record()->RestartOffset, 0);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    EXPECT_EQ(zebPutFile(0, "a.txt:b.txt"), 0);
    EXPECT_EQ(Record()->AppendFlag, 0);
    EXPECT_EQ(zebPutFile(0, "a.txt:c.txt"), 0);
    EXPECT_EQ(AfterLogin(server),
              (std::vector<std::string>{"PASV", "STOR a.txt", "PASV", "APPE b.txt", "PASV", "STOR c.txt"}));
    EXPECT_EQ(data.Uploads(), (std::vector<std::string>{"first", "first", "first"}));
}

TEST_F(Upload, SeekOffsetStartsOneUploadLater) {
    const std::string bytes = BinaryBytes(6000);
    ASSERT_TRUE(WriteFile(Dir.File("s.bin"), bytes));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR"), data.Pasv(), data.Upload("STOR")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, 5000);
    EXPECT_EQ(zebPutFile(0, "s.bin"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 1000);
    EXPECT_EQ(zebPutFile(0, "s.bin"), 0);
    EXPECT_EQ(data.Uploads(), (std::vector<std::string>{bytes.substr(5000), bytes}));
}

TEST_F(Upload, MissingLocalFileSendsNothing) {
    fake::Server server(LoggedOn({}));
    Connect(server, true);
    size_t before = server.Received().size();
    EXPECT_EQ(zebPutFile(0, "nowhere.bin"), ZEB_FILE_OPEN_ERROR);
    EXPECT_FALSE(server.WaitCommands(3, 200));
    EXPECT_EQ(server.Received().size(), before);
    EXPECT_EQ(Record()->NextState, 0);
    EXPECT_TRUE(Logged("*** zebPutFile\r\nCannot open '" + Dir.File("nowhere.bin") + "'\r\n"));
}

#ifndef _WIN32
TEST_F(Upload, FailedReadOfTheLocalFileIsNoEndOfFile) {
    // Reading this process's memory from address 0 fails at once with an
    // error: a file that opens but cannot be read.
    std::error_code error;
    std::filesystem::create_symlink("/proc/self/mem", Dir.File("mem"), error);
    ASSERT_FALSE(error) << error.message();
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR mem")}));
    Connect(server, true);
    EXPECT_EQ(zebPutFile(0, "mem"), ZEB_FILE_OPEN_ERROR);
    EXPECT_TRUE(Logged("zebCode=-28"));
    EXPECT_FALSE(Logged("[EOF]"));
    EXPECT_FALSE(Logged("bytes transmitted"));
    EXPECT_EQ(Record()->FileHandle, 0);
    // The data connection was not ended as if the file were complete.
    EXPECT_NE(Record()->DataSock, 0u);
    EXPECT_TRUE(data.Uploads().empty());
}
#endif

TEST_F(Upload, CallerDrivenUploadOpensTheFileFirst) {
    ASSERT_TRUE(WriteFile(Dir.File("c.bin"), "caller driven"));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR c.bin")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    EXPECT_EQ(zebPutFile(0, "c.bin"), 0);
    EXPECT_GT(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->NextState, 401);
    int32_t r;
    while ((r = zebDriver(0)) > 0) {
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(data.Uploads(), std::vector<std::string>{"caller driven"});
}

}  // namespace

TEST_F(Upload, ReplacedUploadDoesNotLeaveItsFileOpen) {
    // Armed in the caller-driven style and never driven, then replaced by a
    // new upload: the first upload's file is closed, not leaked.
    ASSERT_TRUE(WriteFile(Dir.File("first.bin"), "first"));
    ASSERT_TRUE(WriteFile(Dir.File("second.bin"), "second"));
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    const int before = OpenDescriptors();
    ASSERT_GE(before, 0);
    ASSERT_EQ(zebPutFile(0, "first.bin"), 0);
    ASSERT_GT(Record()->FileHandle, 0);
    ASSERT_EQ(zebPutFile(0, "second.bin"), 0);
    EXPECT_GT(Record()->FileHandle, 0);
    EXPECT_EQ(OpenDescriptors(), before + 1);  // the second file only
    zebAbort(0);
    EXPECT_EQ(OpenDescriptors(), before);
}

// A server that takes the upload's data connection and never reads it: the
// connection fills, and the upload ends by its deadline (BlockWait here,
// the shorter), in the caller-driven style without any one call held by
// the server.
namespace {

class StalledUpload : public FakeTransferTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Styles, StalledUpload, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &style) {
                             return std::string(style.param ? "CallerDriven" : "Blocking");
                         });

TEST_P(StalledUpload, EndsByBlockWaitWithoutHoldingACall) {
    const bool callerDriven = GetParam();
    // Far more than the socket buffers of both ends hold.
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), BinaryBytes(48 << 20)));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    zebSetInteger(0, ZEB_SET_BLOCK_WAIT, 1500);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.With("STOR big.bin", [](fake::Session &s, net::Raw socket) {
                                      s.Send("150 Go ahead.\r\n");
                                      s.Pause(8000);  // never reads
                                      net::Close(socket);
                                      return false;
                                  })}));
    Connect(server, true);
    if (callerDriven) zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    auto start = std::chrono::steady_clock::now();
    int32_t r = zebPutFile(0, "big.bin");
    long longest = 0;
    // zebPutFile only arms the upload in the caller-driven style.
    for (bool more = callerDriven && r == 0; more; more = r > 0) {
        auto before = std::chrono::steady_clock::now();
        r = zebDriver(0);
        long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
        if (took > longest) longest = took;
    }
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r, ZEB_TIMEOUT);
    EXPECT_GT(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 0);
    EXPECT_LT(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 48 << 20);
    EXPECT_LT(elapsed, 1500 + 3000);  // BlockWait after the last bytes that went, and a margin
    if (callerDriven) {
        EXPECT_LT(longest, 400);
    }
}

}  // namespace
