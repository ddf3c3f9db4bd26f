// The bulk transfer path against the real FTP servers of the run, in both
// modes and both styles: byte-exact round trips with a chunk that does not
// divide the file, listings, resume and append with SeekOffset, and the same
// with the zero-copy moves taken away.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/files.h"
#include "support/library.h"
#include "support/lines.h"
#include "support/real_servers.h"
#include "support/transfer_fixture.h"
#include "transfer/bulk.h"
#include "zeb32.h"

namespace {

// How the bytes may move: the kernel's splice and sendfile, those taken
// away (a kernel that refuses them), or copies the caller chose (code 117).
enum BytesMove { kKernel, kKernelRefuses, kCopyChosen };

// A chunk that divides none of the files below.
constexpr int32_t kChunk = 100000;

// One row of the parameter table below. Server is the name that SetUp hands to
// ZEB_NEED_REAL_SERVER, and it also becomes the start of the test's name.
struct Case {
    const char *Server;
    bool Passive;
    bool Blocking;
    BytesMove Moves;
};

// Builds the readable suffix of a case: {"vsftpd", false, false, kKernelRefuses} becomes
// vsftpdActiveDrivenCopying, and kKernel adds nothing. gtest wants these names unique and made of
// letters, digits and underscores, so a new row must differ from the others in at least one field
// and its server name must fit.
std::string CaseName(const ::testing::TestParamInfo<Case> &c) {
    return std::string(c.param.Server) + (c.param.Passive ? "Passive" : "Active") +
           (c.param.Blocking ? "Blocking" : "Driven") + (c.param.Moves == kKernel          ? ""
                                                               : c.param.Moves == kKernelRefuses ? "Copying"
                                                                                                 : "CopyChosen");
}

class BulkReal : public AttachedTest<1>, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
        zebSetInteger(0, ZEB_SET_CLOSE_DELAY, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
        ZEB_NEED_REAL_SERVER(GetParam().Server, server);
        Server = server;
        // Both moves are refused together, so one case covers download and upload. For kCopyChosen
        // the seams stay on the kernel's moves, so that copying there can only come from the
        // setting.
        Seams.SpliceOff = Seams.SendFileOff = GetParam().Moves == kKernelRefuses;
        if (GetParam().Moves == kCopyChosen) {
            ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_COPY, 1), 1);
        }
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, kChunk), kChunk);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, GetParam().Passive ? 1 : 0);
        if (!GetParam().Passive) SpreadActivePorts(0);
        ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
        // Set only once the login has succeeded: gtest runs TearDown even after a failed ASSERT in
        // SetUp, and the remote cleanup needs a session.
        LoggedOn = true;
        ASSERT_EQ(zebSetMode(0, 'B'), 0);
        // A random name of "zb" and at most nine digits keeps runs that share a server out of each
        // other's files.
        RemoteDir = "zb" + std::to_string(std::random_device{}() % 1000000000u);
        ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
        ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);
    }
    void TearDown() override {
        zebAbort(0);
        // Calls must run to their end by themselves again before the remote cleanup, which talks
        // to the server.
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        if (LoggedOn) LeaveRemoteDir(RemoteDir, RemoteFiles);
        // The seams outlive the fixture, so a refusal left here would leak into the next test.
        Seams = PlatSeams{};
        AttachedTest<1>::TearDown();
    }
    // The export in the style of the case, to its end.
    template <typename Start>
    int32_t Run(Start start) {
        if (GetParam().Blocking) return start();
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        // In the driven style, 0 means only that the operation is armed. A non-zero result is
        // already final, and the driver loop is skipped. After that, a positive zebDriver result
        // means "still running", while 0 or a negative one ends the loop and is returned.
        int32_t r = start();
        if (r == 0) {
            while ((r = zebDriver(0)) > 0) {
            }
        }
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        return r;
    }
    int32_t Put(const std::string &name) {
        // Noted before the transfer, so that a partial file left by a failed upload is on the
        // cleanup list too.
        RemoteFiles.push_back(name);
        return Run([&] { return zebPutFile(0, name.c_str()); });
    }
    // Reads the file from the server's own disk rather than over FTP, so a fault in the download
    // path cannot mask one in the upload path.
    std::string OnServer(const std::string &name) const { return ReadFile(Server->LocalPath(RemoteDir + "/" + name)); }
    // The path a file download must report: splice only on Linux with the kernel's moves left in
    // place, a copy in every other case.
    int32_t DownloadPath() const {
#if defined(__linux__)
        if (GetParam().Moves == kKernel) return kBulkPathSplice;
#endif
        return kBulkPathCopy;
    }
    int32_t UploadPath() const {
#if defined(__linux__)
        if (GetParam().Moves == kKernel) return kBulkPathSendFile;
#endif
        return kBulkPathCopy;
    }

    TempDir Dir;
    const RealServer *Server = nullptr;
    bool LoggedOn = false;
    std::string RemoteDir;
    std::vector<std::string> RemoteFiles;
};

// A selection, not the full product: vsftpd runs all four mode and style pairs with the kernel's
// moves, pyftpdlib runs in passive mode only, and the copying variants sample a few pairs each.
INSTANTIATE_TEST_SUITE_P(Servers, BulkReal,
                         ::testing::Values(Case{"vsftpd", true, true, kKernel}, Case{"vsftpd", false, true, kKernel},
                                           Case{"vsftpd", true, false, kKernel}, Case{"vsftpd", false, false, kKernel},
                                           Case{"pyftpdlib", true, true, kKernel}, Case{"pyftpdlib", true, false, kKernel},
                                           Case{"vsftpd", true, true, kKernelRefuses},
                                           Case{"vsftpd", false, false, kKernelRefuses},
                                           Case{"vsftpd", true, false, kCopyChosen},
                                           Case{"pyftpdlib", true, true, kCopyChosen}),
                         CaseName);

TEST_P(BulkReal, RoundTripIsByteExact) {
    // 5255225 bytes: 52 full chunks of 100000 and a last one of 55225.
    const size_t size = (5 << 20) + 12345;
    const std::string bytes = BinaryBytes(size, static_cast<uint32_t>(std::random_device{}()));
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), bytes));
    ASSERT_EQ(Put("up.bin"), 0);
    // Must be read before the download, which reports its own path under the same code.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), UploadPath());
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), static_cast<int32_t>(size));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary on a
    // mismatch.
    EXPECT_TRUE(OnServer("up.bin") == bytes);
    ASSERT_EQ(Run([] { return zebGetFile(0, "up.bin:down.bin"); }), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), DownloadPath());
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), static_cast<int32_t>(size));
    EXPECT_TRUE(ReadFile(Dir.File("down.bin")) == bytes);
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
}

TEST_P(BulkReal, ListingNamesTheFiles) {
    for (const char *name : {"a.txt", "b.txt"}) {
        ASSERT_TRUE(WriteFile(Dir.File(name), name));
        ASSERT_EQ(Put(name), 0);
    }
    char buffer[4096] = {};
    int32_t r = Run([&] { return zebGetList(0, 1, buffer, sizeof buffer); });
    // A blocking call returns the size of the listing; in the driven style the last driver step
    // returns just 0 for success.
    if (GetParam().Blocking) {
        EXPECT_GT(r, 0);
    } else {
        EXPECT_EQ(r, 0);
    }
    std::vector<std::string> names = Lines(buffer);
    // The order of a listing is the server's choice, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"})) << buffer;
    // A listing goes into the caller's memory, not a file, so a copy is expected even where the
    // kernel's moves are available.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), kBulkPathCopy);
}

TEST_P(BulkReal, ResumeAndAppendStartAtTheSeekOffset) {
    const std::string bytes = BinaryBytes(1234567, 21);
    ASSERT_TRUE(WriteFile(Dir.File("whole.bin"), bytes));
    ASSERT_EQ(Put("whole.bin"), 0);
    // A download that resumes a partial local file of 300001 bytes.
    const int32_t have = 300001;
    ASSERT_TRUE(WriteFile(Dir.File("part.bin"), bytes.substr(0, have)));
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, have);
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, have);
    ASSERT_EQ(Run([] { return zebGetFile(0, "whole.bin:part.bin"); }), 0);
    // Only the bytes moved now are counted: 1234567 - 300001 = 934566.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 1234567 - have);
    EXPECT_TRUE(ReadFile(Dir.File("part.bin")) == bytes);
    // An upload that appends the rest of a local file from its byte 700001.
    const std::string more = BinaryBytes(900000, 22);
    ASSERT_TRUE(WriteFile(Dir.File("more.bin"), more));
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, 700001);
    // The source comes first in the pair: local:remote here, remote:local for zebGetFile. Run is
    // called directly because Put would record the whole pair as a remote name, and whole.bin is
    // already on the list.
    ASSERT_EQ(Run([] { return zebPutFile(0, "more.bin:whole.bin"); }), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 900000 - 700001);
    // 199999 bytes are added, so the server's file ends at 1434566.
    EXPECT_TRUE(OnServer("whole.bin") == bytes + more.substr(700001));
}

}  // namespace

namespace {

// All 32 channels at once on the bulk path, driven from this one thread in
// the caller-driven style, half of them in active mode: every file arrives
// byte-exact.
class BulkAllChannels : public AttachedTest<32> {
protected:
    void TearDown() override {
        for (int32_t c = 0; c < 32; ++c) {
            zebAbort(c);
            // Comes before zebClose, so that the close completes inside its call even if the test
            // stopped in the driven style.
            zebSetInteger(c, ZEB_SET_AUTO_CALL, 1);
            if (Connected[c]) zebClose(c);
        }
        AttachedTest<32>::TearDown();
    }
    TempDir Dir;
    bool Connected[32] = {};
};

TEST_F(BulkAllChannels, DownloadAtOnceFromOneThread) {
    ZEB_NEED_REAL_SERVER("vsftpd", server);
    const std::string bytes = BinaryBytes((1 << 20) + 4321, 31);
    const std::string remote = "zb32-" + std::to_string(std::random_device{}() % 1000000000u) + ".bin";
    ASSERT_TRUE(WriteFile(server->LocalPath(remote), bytes));
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 20000);
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 20000);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    for (int32_t c = 0; c < 32; ++c) {
        // Chunks run from 65536 on channel 0 to 192512 on channel 31. All are multiples of 4096
        // and the file's length is odd, so none divides it.
        ASSERT_EQ(zebSetInteger(c, ZEB_SET_BULK_SIZE, 65536 + c * 4096), 65536 + c * 4096);
        ASSERT_EQ(zebSetLocalDir(c, Dir.Path.c_str()), 0);
        zebSetInteger(c, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(c, ZEB_SET_PASSIVE_MODE, c % 2);
        if (c % 2 == 0) SpreadActivePorts(c);
        ASSERT_EQ(zebConnect(c, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0) << c;
        Connected[c] = true;
        ASSERT_EQ(zebSetMode(c, 'B'), 0);
        // Switched off only now, since the connect and mode calls above are expected to finish
        // within the call.
        zebSetInteger(c, ZEB_SET_AUTO_CALL, 0);
    }
    // Kept outside the loop so that the pointers handed to zebGetFile stay valid while the
    // transfers run.
    std::vector<std::string> names(32);
    // Starts at 1, the driver's "still running", so that each channel is stepped at least once.
    std::vector<int32_t> result(32, 1);
    for (int32_t c = 0; c < 32; ++c) {
        names[c] = remote + ":m" + std::to_string(c) + ".bin";
        ASSERT_EQ(zebGetFile(c, names[c].c_str()), 0);
    }
    for (int running = 32; running > 0;) {
        for (int32_t c = 0; c < 32; ++c) {
            // A finished channel is not driven again: its final result is kept, and running drops
            // exactly once for it.
            if (result[c] <= 0) continue;
            result[c] = zebDriver(c);
            if (result[c] <= 0) --running;
        }
    }
    for (int32_t c = 0; c < 32; ++c) {
        EXPECT_EQ(result[c], 0) << c;
        EXPECT_TRUE(ReadFile(Dir.File("m" + std::to_string(c) + ".bin")) == bytes) << c;
        // Either way of moving the bytes will do here; the check is that the bulk path was taken
        // at all.
        EXPECT_NE(zebGetInteger(c, ZEB_GET_BULK_PATH), kBulkPathNone) << c;
        zebSetInteger(c, ZEB_SET_AUTO_CALL, 1);
    }
    PlatFileDelete(server->LocalPath(remote).c_str());
}

}  // namespace
