// zebGetList against the scripted server: the command of each kind, the
// rules of the caller's buffer, overflow, and the caller-driven style.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/transfer_fixture.h"

namespace {

using GetList = FakeTransferTest;
using GetListInMode = FakeTransferInMode;
INSTANTIATE_TEST_SUITE_P(Modes, GetListInMode, ::testing::Values(true, false), ModeName);

TEST_P(GetListInMode, ListingIsStoredAsReceived) {
    // Seams may fall inside a line; the text is the byte sequence received.
    const std::string listing = "-rw-r--r-- 1 ftp ftp 12 Jan 1 a.txt\r\n-rw-r--r-- 1 ftp ftp 7 Jan 1 b.txt\r\n";
    fake::DataOptions pieces;
    pieces.Piece = 20;
    pieces.PauseMs = 30;
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("LIST", listing, pieces)}));
    Connect(server, Passive());
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), static_cast<int32_t>(listing.size()));
    EXPECT_EQ(std::string(buffer), listing);
    EXPECT_EQ(Record()->DataSock, 0u);
    // Every block passes through the step's trace.
    EXPECT_TRUE(Logged("R: " + listing.substr(0, 20)));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(GetListInMode, ZeroBytesOfTheListingAreStoredAsCounted) {
    // The count and the buffer tell the same bytes, a zero among them too.
    const std::string listing("a.txt\r\nb\0c.txt\r\n\0\0d.txt\r\n", 24);
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("LIST", listing)}));
    Connect(server, Passive());
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(zebGetList(0, 0, buffer, sizeof buffer), static_cast<int32_t>(listing.size()));
    EXPECT_EQ(std::string(buffer, listing.size()), listing);
    EXPECT_EQ(buffer[listing.size()], 0);
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(GetListInMode, RefusedListing) {
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), fake::Reply("NLST", "550 No files found.\r\n")}));
    Connect(server, Passive());
    char buffer[16] = "keep";
    EXPECT_EQ(zebGetList(0, 1, buffer, sizeof buffer), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
    EXPECT_STREQ(buffer, "keep");
}

struct KindCase {
    int32_t Kind;
    const char *BufferText;
    const char *Command;
};

TEST_F(GetList, CommandByKind) {
    for (const KindCase &c : {KindCase{0, "pub", "LIST"}, KindCase{1, "pub", "NLST"}, KindCase{2, "pub", "LIST pub"},
                              KindCase{3, "*.txt", "NLST *.txt"}, KindCase{7, "pub", "LIST pub"},
                              KindCase{-4, "pub", "LIST"},
                              // its own line end is cut off
                              KindCase{2, "pub\r\n", "LIST pub"}}) {
        SCOPED_TRACE(c.Command);
        fake::DataLink data;
        fake::Server server(LoggedOn({data.Pasv(), data.Download(c.Command, "")}));
        Connect(server, true);
        char buffer[64];
        std::strcpy(buffer, c.BufferText);
        EXPECT_EQ(zebGetList(0, c.Kind, buffer, sizeof buffer), 0);
        EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", c.Command}));
        // An empty listing leaves the buffer as it was.
        EXPECT_STREQ(buffer, c.BufferText);
    }
}

struct BufferCase {
    size_t ListingSize;
    int32_t BufferSize;
    int32_t Result;
};

TEST_F(GetList, BufferMustHoldTheTerminatingZero) {
    for (const BufferCase &c : {BufferCase{99, 100, 99}, BufferCase{100, 100, ZEB_LIST_OVERFLOW},
                                BufferCase{1, 0, ZEB_LIST_OVERFLOW}, BufferCase{1, -5, ZEB_LIST_OVERFLOW}}) {
        SCOPED_TRACE(std::to_string(c.ListingSize) + " into " + std::to_string(c.BufferSize));
        const std::string listing(c.ListingSize, 'x');
        fake::DataLink data;
        fake::Server server(LoggedOn({data.Pasv(), data.Download("LIST", listing)}));
        Connect(server, true);
        std::vector<char> buffer(128, '#');
        EXPECT_EQ(zebGetList(0, 0, buffer.data(), c.BufferSize), c.Result);
        if (c.Result >= 0) {
            EXPECT_EQ(std::string(buffer.data()), listing);
        } else {
            EXPECT_EQ(buffer[0], '#');  // nothing stored, not even a zero
        }
        EXPECT_EQ(server.ProblemText(), "");
    }
}

TEST_F(GetList, OverflowDrainsTheListingAndStoresWhatFits) {
    // Three receives of 60, 60 and 30 bytes into 100 bytes: the first fits,
    // the second does not, and the third, which would fit the 40 bytes
    // left, is not stored either: it would splice the listing's end onto
    // its start mid-line. In both styles the listing ends with -32.
    const std::string listing = std::string(60, 'a') + std::string(60, 'b') + std::string(30, 'c');
    for (int32_t autoCall : {1, 0}) {
        SCOPED_TRACE(autoCall ? "blocking" : "caller-driven");
        fake::DataOptions pieces;
        pieces.Piece = 60;
        pieces.PauseMs = 100;
        fake::DataLink data;
        fake::Server server(
            LoggedOn({data.Pasv(), data.Download("LIST", listing, pieces), fake::Reply("NOOP", "200 OK\r\n")}));
        Connect(server, true);
        zebSetInteger(0, ZEB_SET_AUTO_CALL, autoCall);
        char buffer[100];
        int32_t r = zebGetList(0, 0, buffer, sizeof buffer);
        if (!autoCall) {
            EXPECT_EQ(r, 0);
            while ((r = zebDriver(0)) > 0) PlatSleep(1);
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        }
        EXPECT_EQ(r, ZEB_LIST_OVERFLOW);
        EXPECT_EQ(std::string(buffer), std::string(60, 'a'));
        // The listing was read to its end and its final reply taken: the
        // connection serves the next command.
        EXPECT_EQ(zebHello(0), 0);
        EXPECT_EQ(server.ProblemText(), "");
        zebClose(0);
    }
}

TEST_F(GetList, CallerDrivenListingFillsTheBuffer) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("NLST", "a.txt\r\nb.txt\r\n")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    char buffer[64] = "untouched";
    EXPECT_EQ(zebGetList(0, 1, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_FALSE(server.WaitCommands(3, 100));  // nothing sent before the caller drives
    int32_t r;
    while ((r = zebDriver(0)) > 0) PlatSleep(1);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(buffer, "a.txt\r\nb.txt\r\n");
    EXPECT_EQ(Record()->ListCount, 14);
}

TEST_F(GetList, ResetDataConnectionFailsTheListing) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("LIST", "partial line", ResetAfterTheBytes())}));
    Connect(server, true);
    char buffer[64];
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), -10054);
    EXPECT_TRUE(Logged("SockCode=-10054 zebCode=-20"));
}

}  // namespace
