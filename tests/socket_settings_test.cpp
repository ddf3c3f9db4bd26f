// Socket settings that a promise of the library rests on, made to fail
// through the platform's seams: a failure either fails the operation with
// its socket error or, where nothing depends on it, is logged; it never
// passes for success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/channel.h"
#include "platform/platform.h"
#include "support/transfer_fixture.h"

namespace {

class SocketSettings : public FakeTransferTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        Seams = PlatSeams{};
        FakeTransferTest::TearDown();
    }
    bool Passive() const { return GetParam(); }
    fake::Step DataConnection(fake::DataLink &data) const { return Passive() ? data.Pasv() : data.Port(); }
};
INSTANTIATE_TEST_SUITE_P(Modes, SocketSettings, ::testing::Values(true, false), ModeName);

constexpr int32_t kInvalid = 10022;  // WSAEINVAL

TEST_P(SocketSettings, UploadThatCannotBeMadeToResetFails) {
    // Without the abortive close a cut upload would end in order, as a
    // complete file does: the upload fails before its first block.
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), BinaryBytes(5000)));
    Seams.SocketSetAbortiveClose = [](uint32_t, bool abortive) -> int32_t { return abortive ? kInvalid : 0; };
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Upload("STOR up.bin")}));
    Connect(server, Passive());
    EXPECT_EQ(zebPutFile(0, "up.bin"), -kInvalid);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -kInvalid);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 0);
    EXPECT_EQ(Record()->FileHandle, 0);
}

TEST_P(SocketSettings, UploadWhoseOrderlyEndCannotBeRestoredFails) {
    // Every byte went, but the close would reset the connection and the
    // server would keep the file as cut: that is no success.
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), BinaryBytes(5000)));
    Seams.SocketSetAbortiveClose = [](uint32_t, bool abortive) -> int32_t { return abortive ? 0 : kInvalid; };
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Upload("STOR up.bin")}));
    Connect(server, Passive());
    EXPECT_EQ(zebPutFile(0, "up.bin"), -kInvalid);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -kInvalid);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), 5000);
    EXPECT_FALSE(Logged("Closing data socket"));
}

}  // namespace
