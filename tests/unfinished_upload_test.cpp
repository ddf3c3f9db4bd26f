// An upload cut short never looks complete to the server: whatever ends it
// (zebAbort, a failed read of the local file, a data connection that stops
// taking bytes) and whatever closes its data connection afterwards, the
// server sees a reset, never the orderly close that says "this is the whole
// file". A complete upload still ends in order. zebClose ends what a failed
// transfer left open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "frame/channel.h"
#include "support/descriptors.h"
#include "support/net.h"
#include "support/real_servers.h"
#include "support/transfer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the server saw one upload's data connection end.
struct UploadEnd {
    bool Ended = false;  // the connection ended within the server's wait
    bool Reset = false;  // ... by a reset, not in order
    size_t Bytes = 0;    // bytes read before the end
};

// The server's side of one upload: answers the command with 150, reads the
// data connection to its end (from the start, or only once the test says
// so, to let the client's sends stall), then answers 226 for an orderly end
// or 426 for a reset, as a real server does.
class UploadWatch {
public:
    fake::Step Serve(fake::DataLink &data, const std::string &prefix, bool readAtOnce = true) {
        return data.With(prefix, [this, readAtOnce](fake::Session &s, net::Raw d) {
            if (!s.Send("150 Ok to send data.\r\n")) {
                net::Close(d);
                return false;
            }
            while (!readAtOnce && !Go && !s.Stopping()) s.Pause(5);
            UploadEnd end;
            auto until = Clock::now() + std::chrono::seconds(15);
            std::string buffer(65536, '\0');
            while (!s.Stopping() && Clock::now() < until) {
                int ready = net::WaitReadable(d, 20);
                if (ready == 0) continue;
                int n = ready < 0 ? -1 : net::Recv(d, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) {
                    end.Ended = true;
                    end.Reset = net::EndedByReset(d, n);
                    break;
                }
                end.Bytes += static_cast<size_t>(n);
            }
            net::Close(d);
            {
                std::lock_guard<std::mutex> guard(Lock);
                Result = end;
                Done = true;
            }
            Changed.notify_all();
            return s.Send(end.Reset ? "426 Connection reset; transfer aborted.\r\n" : "226 Transfer complete.\r\n");
        });
    }
    // What the server saw, once it has seen the end (bounded wait).
    UploadEnd Wait() {
        std::unique_lock<std::mutex> guard(Lock);
        Changed.wait_for(guard, std::chrono::seconds(20), [this] { return Done; });
        return Result;
    }
    std::atomic<bool> Go{false};

private:
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    UploadEnd Result;
};

using UnfinishedUpload = FakeTransferInMode;
INSTANTIATE_TEST_SUITE_P(Modes, UnfinishedUpload, ::testing::Values(true, false), ModeName);

TEST_P(UnfinishedUpload, CompleteUploadEndsInOrder) {
    const std::string bytes = BinaryBytes(100000);
    ASSERT_TRUE(WriteFile(Dir.File("whole.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    fake::DataLink data;
    UploadWatch watch;
    fake::Server server(LoggedOn({DataConnection(data), watch.Serve(data, "STOR whole.bin")}));
    Connect(server, Passive());
    EXPECT_EQ(zebPutFile(0, "whole.bin"), 0);
    UploadEnd end = watch.Wait();
    EXPECT_TRUE(end.Ended);
    EXPECT_FALSE(end.Reset);
    EXPECT_EQ(end.Bytes, bytes.size());
    EXPECT_EQ(server.ProblemText(), "");
}

// zebAbort in the middle of a caller-driven upload, which is how the fault
// was seen: the server stored the first 100352 bytes and answered 226.
TEST_P(UnfinishedUpload, AbortMidwayResetsTheDataConnection) {
    const std::string bytes = BinaryBytes(1 << 20);
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    fake::DataLink data;
    UploadWatch watch;
    fake::Server server(LoggedOn({DataConnection(data), watch.Serve(data, "STOR big.bin")}));
    Connect(server, Passive());
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebPutFile(0, "big.bin"), 0);
    auto until = Clock::now() + std::chrono::seconds(20);
    int32_t r = 1;
    while (zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) < 100000 && r > 0 && Clock::now() < until) r = zebDriver(0);
    ASSERT_GT(r, 0) << "the upload ended before it could be cut";
    ASSERT_GE(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 100000);
    EXPECT_EQ(zebAbort(0), 1);
    UploadEnd end = watch.Wait();
    EXPECT_TRUE(end.Ended);
    EXPECT_TRUE(end.Reset) << "an orderly close after " << end.Bytes << " of " << bytes.size() << " bytes";
    EXPECT_LT(end.Bytes, bytes.size());
}

// The data connection stops taking bytes: the send times out after
// ResponseWait, and the connection left open is reset when zebAbort
// closes it later.
TEST_P(UnfinishedUpload, SendTimeOutThenAbortResets) {
    const std::string bytes = BinaryBytes(32 << 20);
    ASSERT_TRUE(WriteFile(Dir.File("stall.bin"), bytes));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    fake::DataLink data;
    UploadWatch watch;
    fake::Server server(LoggedOn({DataConnection(data), watch.Serve(data, "STOR stall.bin", false)}));
    Connect(server, Passive());
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 300);
    EXPECT_EQ(zebPutFile(0, "stall.bin"), ZEB_SOCKET_CLOSED);
    EXPECT_TRUE(Logged("zebCode=-21"));
    EXPECT_NE(Record()->DataSock, 0u);  // the funnel closes no socket
    watch.Go = true;
    zebAbort(0);
    UploadEnd end = watch.Wait();
    EXPECT_TRUE(end.Ended);
    EXPECT_TRUE(end.Reset) << "an orderly close after " << end.Bytes << " of " << bytes.size() << " bytes";
}

#ifndef _WIN32
// A file that opens but cannot be read (this process's memory from address
// 0): the upload fails with -28 and zebClose, which closes what it left
// open, resets its data connection.
TEST_P(UnfinishedUpload, FailedLocalReadThenCloseResets) {
    std::error_code error;
    std::filesystem::create_symlink("/proc/self/mem", Dir.File("mem"), error);
    ASSERT_FALSE(error) << error.message();
    fake::DataLink data;
    UploadWatch watch;
    fake::Server server(
        LoggedOn({DataConnection(data), watch.Serve(data, "STOR mem"), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, Passive());
    EXPECT_EQ(zebPutFile(0, "mem"), ZEB_FILE_OPEN_ERROR);
    EXPECT_FALSE(Logged("[EOF]"));
    EXPECT_NE(Record()->DataSock, 0u);
    zebClose(0);
    UploadEnd end = watch.Wait();
    EXPECT_TRUE(end.Ended);
    EXPECT_TRUE(end.Reset);
    EXPECT_EQ(end.Bytes, 0u);
}
#endif

// ---- zebClose after a failed transfer ------------------------------------

using CloseAfterFailure = FakeTransferInMode;
INSTANTIATE_TEST_SUITE_P(Modes, CloseAfterFailure, ::testing::Values(true, false), ModeName);

// A download whose data connection the server resets leaves the data socket
// (and in active mode the listener) open; zebClose closes them, and the
// process holds no more than before the session.
TEST_P(CloseAfterFailure, ClosesTheDataAndListeningSockets) {
    const int before = OpenDescriptors();
    ASSERT_GE(before, 0);
    {
        fake::DataLink data;
        fake::Server server(LoggedOn({DataConnection(data),
                                      data.With("RETR",
                                                [](fake::Session &s, net::Raw d) {
                                                    bool ok = s.Send("150 Here it comes.\r\n");
                                                    net::Send(d, std::string(5000, 'x'));
                                                    s.Pause(100);
                                                    net::Reset(d);
                                                    return ok && s.Send("426 Connection reset.\r\n");
                                                }),
                                      fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
        Connect(server, Passive());
        EXPECT_LT(zebGetFile(0, "a.bin"), 0);
        EXPECT_NE(Record()->DataSock, 0u);
        if (!Passive()) {
            EXPECT_NE(Record()->ListenSock, 0u);
        }
        zebClose(0);
        EXPECT_EQ(Record()->DataSock, 0u);
        EXPECT_EQ(Record()->ListenSock, 0u);
        EXPECT_EQ(Record()->DataQueue.Sock, 0u);
        EXPECT_EQ(Record()->ControlSock, 0u);
        server.WaitFinished(3000);
    }
    // zebClose has closed the channel's log as well.
    EXPECT_EQ(OpenDescriptors(), before - 1);
}

// ---- A real server's view ------------------------------------------------

struct RealCut {
    const char *Server;
    uint32_t Bulk;  // ZEB_SET_BULK_SIZE: 0 the designed step, else the bulk path's chunk
};

class UnfinishedUploadOnRealServer : public AttachedTest<1>, public ::testing::WithParamInterface<RealCut> {
protected:
    void TearDown() override {
        zebAbort(0);
        if (LoggedOn) LeaveRemoteDir(RemoteDir, {"cut.bin"});
        AttachedTest<1>::TearDown();
    }
    TempDir Dir;
    bool LoggedOn = false;
    std::string RemoteDir;
};

// pyftpdlib is not among them: it takes a reset of an upload's data
// connection for its end, and stores the file and answers 226 either way.
// Each server on both data paths: the bulk path's sockets are non-blocking
// while the chunks move, and its chunks are far larger than a block.
INSTANTIATE_TEST_SUITE_P(Servers, UnfinishedUploadOnRealServer,
                         ::testing::Values(RealCut{"vsftpd", 0}, RealCut{"pureftpd", 0}, RealCut{"proftpd", 0},
                                           RealCut{"vsftpd", 65536}, RealCut{"pureftpd", 65536},
                                           RealCut{"proftpd", 65536}),
                         [](const ::testing::TestParamInfo<RealCut> &p) {
                             return std::string(p.param.Server) + (p.param.Bulk != 0 ? "Bulk" : "");
                         });

// The reply line the server sends next on the control connection, read
// straight from the socket (bounded wait).
std::string NextReplyLine(uint32_t controlSock) {
    std::string text;
    net::Raw socket = static_cast<net::Raw>(controlSock);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (text.find("\r\n") == std::string::npos && Clock::now() < until) {
        if (net::WaitReadable(socket, 50) <= 0) continue;
        char buffer[512];
        int n = net::Recv(socket, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find("\r\n"));
}

TEST_P(UnfinishedUploadOnRealServer, AbortedUploadIsNoCompleteFile) {
    ZEB_NEED_REAL_SERVER(GetParam().Server, server);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 10000);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, static_cast<int32_t>(GetParam().Bulk)),
              static_cast<int32_t>(GetParam().Bulk));
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
    LoggedOn = true;
    ASSERT_EQ(zebSetMode(0, 'B'), 0);
    RemoteDir = "zc" + std::to_string(Clock::now().time_since_epoch().count() % 1000000000);
    ASSERT_EQ(zebMakeServerDir(0, RemoteDir.c_str()), 0);
    ASSERT_EQ(zebSetServerDir(0, RemoteDir.c_str()), 0);

    const std::string bytes = BinaryBytes(1 << 20);
    ASSERT_TRUE(WriteFile(Dir.File("cut.bin"), bytes));
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebPutFile(0, "cut.bin"), 0);
    auto until = Clock::now() + std::chrono::seconds(20);
    int32_t r = 1;
    while (zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) < 100352 && r > 0 && Clock::now() < until) r = zebDriver(0);
    ASSERT_GT(r, 0) << "the upload ended before it could be cut";
    // The cut happens on the path the row names.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH) != 0, GetParam().Bulk != 0);
    zebAbort(0);
    // The server's answer to STOR, now that the data connection is gone: an
    // error for a reset, 226 had the close said "complete".
    std::string reply = NextReplyLine(Record()->ControlSock);
    // The library still counts that reply as owed and awaits it before the
    // next command for ResponseWait; it has been read here, so the tidying
    // up after the test need not wait long for it.
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 500);
    ASSERT_GE(reply.size(), 3u) << "no reply";
    EXPECT_EQ(reply[0], '4') << reply;
    // What the server keeps is not the whole file.
    EXPECT_LT(ReadFile(server->LocalPath(RemoteDir + "/cut.bin")).size(), bytes.size());
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
}

}  // namespace
