// TYPE A line ends (code 171): CR LF on the wire, the platform's line end in
// the file, on the designed step and on the bulk path, with the CR and the
// LF of one line end in two blocks of the data connection.
#include <gtest/gtest.h>

#include <string>

#include "frame/channel.h"
#include "platform/platform.h"
#include "support/transfer_fixture.h"

namespace {

struct Path {
    bool Bulk;
    const char *Name;
};

class LineEnds : public FakeTransferTest, public ::testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        FakeTransferTest::SetUp();
        if (GetParam().Bulk) {
            ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 65536), 65536);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, LineEnds, ::testing::Values(Path{false, "Designed"}, Path{true, "Bulk"}),
                         [](const ::testing::TestParamInfo<Path> &p) { return std::string(p.param.Name); });

// What the server sends, in pieces of four bytes, each its own block: "one\r"
// ends in the CR of a CR LF whose LF begins the next piece. A CR alone, an
// empty line and a CR at the very end of the data stay as they are.
const std::string kWireText = "one\r\ntwo\r\n\r\nbare\rcr\r\nend\r";
const std::string kPosixText = "one\ntwo\n\nbare\rcr\nend\r";

fake::DataOptions InPieces() {
    fake::DataOptions pieces;
    pieces.Piece = 4;
    pieces.PauseMs = 40;
    return pieces;
}

TEST_P(LineEnds, DownloadWritesTheLocalLineEndAcrossBlocks) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR t.txt", kWireText, InPieces())}));
    Connect(server, true);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TEXT_LINE_ENDS, 1), 1);
    EXPECT_EQ(zebGetFile(0, "t.txt"), 0);
    // Win32's line end is the wire's: the bytes stay as they came.
    EXPECT_EQ(Local("t.txt"), PlatLineEndIsCrLf() ? kWireText : kPosixText);
    // The counts are the bytes of the data connection.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), static_cast<int32_t>(kWireText.size()));
    // The kernel cannot convert: a converting bulk download copies.
    if (GetParam().Bulk) {
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), 1);
    }
    EXPECT_EQ(server.ProblemText(), "");
}

// Off (the default), or in TYPE I, no byte is changed.
TEST_P(LineEnds, DownloadKeepsEveryByteWhenOffOrBinary) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR a.txt", kWireText, InPieces()),
                                  fake::Reply("TYPE I", "200 Binary.\r\n"), data.Pasv(),
                                  data.Download("RETR b.txt", kWireText, InPieces())}));
    Connect(server, true);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TEXT_LINE_ENDS), 0);
    EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
    EXPECT_EQ(Local("a.txt"), kWireText);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TEXT_LINE_ENDS, 1), 1);
    ASSERT_EQ(zebSetMode(0, 'B'), 0);
    EXPECT_EQ(zebGetFile(0, "b.txt"), 0);
    EXPECT_EQ(Local("b.txt"), kWireText);
    EXPECT_EQ(server.ProblemText(), "");
}

// A local text with LF line ends, a CR LF whose CR is the last byte of one
// block read from the file (128 bytes on the designed step with the
// smallest BlockSize; half the chunk, 32768, on the bulk path, so that
// every LF can grow), a CR alone, and an empty line.
TEST_P(LineEnds, UploadSendsEveryBareLfAsCrLf) {
    const size_t block = GetParam().Bulk ? 32768 : 128;
    // Lines up to the block's end, whose last byte is the CR of a CR LF.
    std::string local, wire;
    while (local.size() + 6 < block) {
        local += "line\n";
        wire += "line\r\n";
    }
    const std::string fill(block - 1 - local.size(), 'x');
    local += fill + "\r\n" + "bare\rcr\nlast\n\nend";
    wire += fill + "\r\n" + "bare\rcr\r\nlast\r\n\r\nend";
    ASSERT_EQ(local[block - 1], '\r');
    ASSERT_TRUE(WriteFile(Dir.File("up.txt"), local));
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 128);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Upload("STOR up.txt")}));
    Connect(server, true);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_TEXT_LINE_ENDS, 1), 1);
    EXPECT_EQ(zebPutFile(0, "up.txt"), 0);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], wire);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT), static_cast<int32_t>(wire.size()));
    if (GetParam().Bulk) {
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BULK_PATH), 1);
    }
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(FakeTransferTest, LineEndSettingTakesZeroOrOne) {
    for (int32_t value : {-1, 2, INT32_MIN}) {
        EXPECT_EQ(zebSetInteger(0, ZEB_SET_TEXT_LINE_ENDS, value), ZEB_CANNOT_COMPLY) << value;
        EXPECT_EQ(zebGetInteger(0, ZEB_SET_TEXT_LINE_ENDS), 0) << value;
    }
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_TEXT_LINE_ENDS, 1), 1);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_TEXT_LINE_ENDS), 1);
}

}  // namespace
