// zebGetFile against the scripted server: the names, the bytes in both
// modes, the resume rules, the final reply and the faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/transfer_fixture.h"

namespace {

using Download = FakeTransferTest;

using DownloadInMode = FakeTransferInMode;
// Every TEST_P body in this suite runs twice, once with true and once with false. A body must take
// its mode from the parameter alone, through Passive() and DataConnection(data), so that the
// client and the scripted data step agree on who connects to whom.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadInMode, ::testing::Values(true, false), ModeName);

TEST_P(DownloadInMode, BytesArriveExactlyInPieces) {
    const std::string bytes = BinaryBytes(20000);
    fake::DataOptions pieces;
    // 20000 bytes in pieces of 3000 make six full pieces and a last one of 2000, sent with pauses
    // between them. The download therefore has to join several reads and must not take a short
    // read for the end of the file.
    pieces.Piece = 3000;
    pieces.PauseMs = 5;
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR pub/f.bin", bytes, pieces)}));
    Connect(server, Passive());
    // The total runs on over the life of the record, so only its growth is compared. Growth of
    // exactly 20000 also shows that the replies on the control connection are not counted as data.
    uint32_t totalBefore = Record()->TotalBytesIn;
    EXPECT_EQ(zebGetFile(0, "pub/f.bin:f.bin"), 0);
    EXPECT_EQ(Local("f.bin"), bytes);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 20000);
    EXPECT_EQ(Record()->TotalBytesIn - totalBefore, 20000u);
    // Zero is the mark for closed in the handle and in both sockets. ListenSock is checked in both
    // modes, although a listening socket is needed only when the server connects to the client.
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
    EXPECT_EQ(Record()->ListenSock, 0u);
    const std::vector<std::string> commands = AfterLogin(server);
    ASSERT_FALSE(commands.empty());
    // Only the last command is compared, because the one before it depends on the mode.
    EXPECT_EQ(commands.back(), "RETR pub/f.bin");
    EXPECT_TRUE(Logged("Closing file\r\n"));
    EXPECT_TRUE(Logged("20000 bytes received\r\n"));
    EXPECT_FALSE(Logged("[WARNING"));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(DownloadInMode, RefusedFileCreatesNoLocalFile) {
    fake::DataLink data;
    // The refusal answers RETR itself, so the local file may be created only after the server has
    // accepted that command. Creating it earlier would leave an empty file behind, or wipe an
    // existing one, for a download that never began.
    fake::Server server(LoggedOn({DataConnection(data), fake::Reply("RETR", "550 No such file.\r\n")}));
    Connect(server, Passive());
    EXPECT_EQ(zebGetFile(0, "missing.txt"), ZEB_SERVER_ERROR);
    EXPECT_FALSE(FileExists(Dir.File("missing.txt")));
    EXPECT_EQ(Record()->FileHandle, 0);
}

TEST_P(DownloadInMode, ResetDataConnectionFailsTheDownload) {
    fake::DataLink data;
    // All 5000 bytes are sent before the reset, so the amount received gives no hint of the
    // failure. Only the error from the socket separates this ending from an orderly close.
    fake::Server server(
        LoggedOn({DataConnection(data), data.Download("RETR big.bin", BinaryBytes(5000), ResetAfterTheBytes())}));
    Connect(server, Passive());
    int32_t r = zebGetFile(0, "big.bin");
    // Never a short file reported as complete.
    EXPECT_NE(r, 0);
    // The caller gets the negated Winsock code for a connection reset. The library's own code,
    // -20, appears only in the log line.
    EXPECT_EQ(r, -10054);
    EXPECT_EQ(Record()->SockCode, -10054);
    EXPECT_TRUE(Logged("SockCode=-10054 zebCode=-20"));
    EXPECT_FALSE(Logged("bytes received"));
    // What came before the reset is kept; the file is closed.
    EXPECT_EQ(Local("big.bin"), BinaryBytes(5000));
    EXPECT_EQ(Record()->FileHandle, 0);
}

// One argument for zebGetFile and what it must become: the name sent in RETR and the name of the
// file written locally. Without a separator in the argument both are the same.
struct NameCase {
    const char *Argument;
    char Separator;
    const char *Remote;
    const char *Local;
};

TEST_F(Download, NameSplitsAtTheSeparator) {
    for (const NameCase &c : {NameCase{"readme.txt", ':', "readme.txt", "readme.txt"},
                              NameCase{"pub/a.zip:b.zip", ':', "pub/a.zip", "b.zip"},
                              NameCase{"x;y", ';', "x", "y"},
                              NameCase{"x;y", 0, "x;y", "x;y"},  // a zero separator never splits
                              NameCase{"a.txt:b.txt\r\n", ':', "a.txt", "b.txt"}}) {  // its own line end is cut
        SCOPED_TRACE(c.Argument);
        // The same channel serves all the cases, so the separator has to be set each time;
        // otherwise the ';' of one case would still apply to the next.
        zebSetInteger(0, ZEB_SET_NAME_SEPARATOR, c.Separator);
        fake::DataLink data;
        // The remote name doubles as the file's contents. The comparison of Local(c.Local) with
        // c.Remote then shows that the bytes landed under the right local name, while the exact
        // RETR line is checked through AfterLogin.
        fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR", c.Remote)}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, c.Argument), 0);
        EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", std::string("RETR ") + c.Remote}));
        EXPECT_EQ(Local(c.Local), c.Remote);
    }
}

TEST_F(Download, EmptyRemoteFileGivesEmptyLocalFile) {
    // The local file starts with other contents, because a download without a single data byte
    // must still truncate it. If the file were opened only when the first bytes came, the old text
    // would survive.
    ASSERT_TRUE(WriteFile(Dir.File("empty.txt"), "old contents"));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR empty.txt", "")}));
    Connect(server, true);
    EXPECT_EQ(zebGetFile(0, "empty.txt"), 0);
    EXPECT_TRUE(FileExists(Dir.File("empty.txt")));
    EXPECT_EQ(Local("empty.txt"), "");
    EXPECT_TRUE(Logged("0 bytes received\r\n"));
}

// The client must wait for the reply to REST before it sends RETR.
fake::Step RestThatChecksTheOrder() {
    return fake::Do(
        [](fake::Session &s) {
            std::string line;
            if (!s.ReadLine(&line, 5000) || line != "REST 1000") s.Problem("expected REST 1000, got '" + line + "'");
            // Silence is the right outcome here, so a good run spends the full 200 ms. A client
            // that sent RETR together with REST would have that line read at this point and
            // recorded as a problem, which the test finds in ProblemText.
            if (s.ReadLine(&line, 200)) s.Problem("'" + line + "' came before the reply to REST");
            return s.Send("350 Restarting at 1000.\r\n");
        },
        "REST");
}

TEST_F(Download, ResumeAppendsAndItsSettingsServeOnce) {
    const std::string whole = BinaryBytes(3000);
    // The first 1000 of 3000 bytes are on disk and the server sends only the other 2000, so the
    // file equals the whole only if the tail lands directly behind the first part.
    ASSERT_TRUE(WriteFile(Dir.File("part.bin"), whole.substr(0, 1000)));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), RestThatChecksTheOrder(),
                                  data.Download("RETR part.bin", whole.substr(1000)), data.Pasv(),
                                  data.Download("RETR part.bin", "again")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    // Both offsets are 1000, the length of the part on disk: this one goes to the server in REST,
    // the seek offset applies to the local file. They have to agree or the file would get a gap or
    // an overlap.
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 1000);
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, 1000);
    EXPECT_EQ(zebGetFile(0, "part.bin"), 0);
    EXPECT_EQ(Local("part.bin"), whole);
    EXPECT_EQ(Record()->AppendFlag, 0);
    EXPECT_EQ(Record()->RestartOffset, 0);
    EXPECT_EQ(Record()->SeekOffset, 0);
    // The count covers this transfer alone: 2000 bytes, not the 3000 the file now holds.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN), 2000);
    // Without the flag an offset is not sent, and it waits for a later resume.
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 77);
    // The append flag was used up by the first download, so this one replaces the 3000 bytes with
    // "again". The offset 77 is left in the record because only a resume consumes it.
    EXPECT_EQ(zebGetFile(0, "part.bin"), 0);
    EXPECT_EQ(Local("part.bin"), "again");
    EXPECT_EQ(Record()->RestartOffset, 77);
    EXPECT_EQ(AfterLogin(server),
              (std::vector<std::string>{"PASV", "REST 1000", "RETR part.bin", "PASV", "RETR part.bin"}));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(Download, AppendToMissingFileFails) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), fake::Reply("REST", "350 Restarting.\r\n"),
                                  data.Download("RETR gone.bin", "data")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    // With the append flag the local file is opened only if it exists and is never created, so a
    // resume of something that is not there ends with the open error.
    EXPECT_EQ(zebGetFile(0, "gone.bin"), ZEB_FILE_OPEN_ERROR);
    EXPECT_FALSE(FileExists(Dir.File("gone.bin")));
    EXPECT_TRUE(Logged("Cannot open '" + Dir.File("gone.bin") + "'\r\n"));
    // The flag is cleared by a failed download too; the next one would otherwise turn into a
    // resume unasked.
    EXPECT_EQ(Record()->AppendFlag, 0);
}

TEST_F(Download, RefusedRestEndsBeforeRetr) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), fake::Reply("REST", "502 REST not implemented.\r\n")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    EXPECT_EQ(zebGetFile(0, "a.bin"), ZEB_SERVER_ERROR);
    // The flag alone decides whether REST is sent. With no offset set the line is still "REST 0",
    // and its refusal ends the download before RETR and before the local file is created.
    EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", "REST 0"}));
    EXPECT_FALSE(FileExists(Dir.File("a.bin")));
}

struct FinalReplyCase {
    const char *Reply;
    int32_t Result;
    bool Warning;
};

TEST_F(Download, FinalReplyDecidesAndWarns) {
    for (const FinalReplyCase &c : {FinalReplyCase{"226 Transfer complete.\r\n", 0, false},
                                    FinalReplyCase{"250 Requested file action okay.\r\n", 0, false},
                                    FinalReplyCase{"200 Whatever.\r\n", 0, true},
                                    FinalReplyCase{"451 Local error in processing.\r\n", ZEB_SERVER_ERROR, false}}) {
        SCOPED_TRACE(c.Reply);
        // The third case writes the warning and the fourth must not have it. In one shared log the
        // fourth case would still find the line of the third.
        CloseLog(Record());  // a fresh log per case
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
        fake::DataOptions final;
        final.Final = c.Reply;
        fake::DataLink data;
        fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR f.txt", "all of it", final)}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, "f.txt"), c.Result);
        // Complete and closed whatever the final reply said.
        EXPECT_EQ(Local("f.txt"), "all of it");
        EXPECT_EQ(Record()->FileHandle, 0);
        EXPECT_EQ(Logged("[WARNING: 226/250 not seen]\r\n"), c.Warning);
    }
}

TEST_F(Download, UnwritableLocalFileGivesMinus29) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR sub", "bytes")}));
    Connect(server, true);
    ASSERT_TRUE(WriteFile(Dir.File("sub"), ""));
    // Once the download has opened its file, a read-only handle takes the
    // place of that file, so that the first write fails.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebGetFile(0, "sub"), 0);
    int32_t r = 0;
    // The loop must stop at the first 307, since further steps could write the bytes before the
    // handle is swapped. It also ends on zero or an error, which the assertion after it tells
    // apart.
    while ((r = zebDriver(0)) > 0 && r != 307) {
    }
    ASSERT_EQ(r, 307);
    // The old handle is closed first because the record is its only holder. The replacement then
    // belongs to the record, and the failing download has to close it like its own.
    PlatFileClose(Record()->FileHandle);
    Record()->FileHandle = PlatFileOpen(Dir.File("sub").c_str(), PlatOpenRead);
    ASSERT_GT(Record()->FileHandle, 0);
    while ((r = zebDriver(0)) > 0) {
    }
    EXPECT_EQ(r, ZEB_FILE_WRITE_ERROR);
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(Record()->DataSock, 0u);
    // The order is fixed: the local file is closed before the data socket.
    EXPECT_TRUE(Logged("Closing file\r\nClosing data socket\r\n"));
}

TEST_F(Download, CallerDrivenDownloadReportsProgress) {
    fake::DataOptions slow;
    slow.Piece = 1000;
    slow.PauseMs = 20;
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR s.bin", BinaryBytes(4000), slow)}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    EXPECT_EQ(zebGetFile(0, "s.bin"), 0);
    std::vector<int32_t> seen;
    int32_t r;
    while ((r = zebDriver(0)) > 0) {
        int32_t in = zebGetInteger(0, ZEB_GET_FILE_BYTES_IN);
        // Only changes are stored, so the list can hold at most 0, 1000 and so on up to 4000 if
        // every piece is seen alone. Several pieces may arrive in one read, which is why only
        // three values are demanded below.
        if (seen.empty() || seen.back() != in) seen.push_back(in);
        PlatSleep(1);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Local("s.bin"), BinaryBytes(4000));
    // The count grew while the caller drove the download.
    ASSERT_GE(seen.size(), 3u);
    // Samples are taken only while the driver still returns a positive value, so the count must be
    // complete before the step that returns 0.
    EXPECT_EQ(seen.back(), 4000);
}

}  // namespace
