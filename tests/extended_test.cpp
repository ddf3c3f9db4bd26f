// Today's FTP against the scripted server: EPSV and EPRT (RFC 2428) with and
// without the fallback to PASV and PORT, REST beyond 2 GiB, MLSD listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/transfer_fixture.h"
#include "transfer/transfer.h"

namespace {

struct EpsvCase {
    const char *Reply;
    int32_t Port;  // -1: no valid port
};

// The delimiter is not fixed to '|': '!' and '#' serve as well, as long as the same character
// stands three times before the digits and once behind them. Blanks and digits are refused in that
// role. "(###1#)" yields 1, even with no CR LF at the end of the reply.
TEST(EpsvReply, PortOnlyFromTheDelimitedForm) {
    const EpsvCase cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
        {"229 Entering Extended Passive Mode (!!!65535!)\r\n", 65535},
        {"229 ok (###1#)", 1},
        {"229 Entering Extended Passive Mode\r\n", -1},             // no parentheses
        {"229 Entering Extended Passive Mode (6446)\r\n", -1},      // no delimiters
        {"229 Entering Extended Passive Mode (|||0|)\r\n", -1},     // port 0
        {"229 Entering Extended Passive Mode (|||65536|)\r\n", -1}, // beyond 16 bits
        {"229 Entering Extended Passive Mode (|||99999999999999999999|)\r\n", -1},
        {"229 Entering Extended Passive Mode (|!|6446|)\r\n", -1},  // delimiters differ
        {"229 Entering Extended Passive Mode (|||6446!)\r\n", -1},
        {"229 Entering Extended Passive Mode (11164461)\r\n", -1},  // a digit as delimiter
        {"229 Entering Extended Passive Mode (   6446 )\r\n", -1},  // a blank is not printable
        {"229 Entering Extended Passive Mode (|1|127.0.0.1|6446|)\r\n", -1},  // an address is not ours to take
        {"229 Entering Extended Passive Mode (||||)\r\n", -1},      // no port at all
        {"229 Entering Extended Passive Mode (|||6446|\r\n", -1},   // unclosed
        {"229 (", -1},
        {"", -1},
    };
    for (const EpsvCase &c : cases) {
        SCOPED_TRACE(c.Reply);
        // 0xBEEF (48879) marks the variable as untouched. A refused reply must leave the caller's
        // port as it was, and no accepted case uses this number, so a missing write shows up too.
        uint16_t port = 0xBEEF;
        bool found = ReadEpsvPort(c.Reply, &port);
        EXPECT_EQ(found, c.Port >= 0);
        EXPECT_EQ(port, c.Port >= 0 ? c.Port : 0xBEEF);
    }
}

// The mode values used below: 0 keeps to PASV and PORT, 1 sends EPSV or EPRT and takes a refusal
// as final, 2 goes back to the old commands when the new ones are not understood.
class Extended : public FakeTransferTest {
protected:
    // The setter answers with the value now in force, so comparing it with mode proves that the
    // mode was taken. A failed ASSERT leaves only this helper; the test that called it runs on.
    void UseExtended(int32_t mode) { ASSERT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, mode), mode); }
};

TEST_F(Extended, DefaultIsPasvAndPortAndUnknownModesAreRefused) {
    EXPECT_EQ(Record()->ExtendedMode, 0);
    // A refused value gives -1 and must not disturb the stored mode, which is why the field is
    // read again after both attempts.
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, 3), -1);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_EXTENDED_MODE, -1), -1);
    EXPECT_EQ(Record()->ExtendedMode, 0);
}

TEST_F(Extended, EpsvDownloadConnectsToTheControlServer) {
    UseExtended(1);
    fake::DataLink data;
    // The scripted steps follow the order on the wire: the data port is agreed on first, then the
    // transfer command goes out. The same DataLink has to serve both steps, since the second uses
    // the connection that the first one arranged.
    fake::Server server(LoggedOn({data.Epsv(), data.Download("RETR a.txt", "over epsv")}));
    Connect(server, true);
    EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
    EXPECT_EQ(Local("a.txt"), "over epsv");
    EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"EPSV", "RETR a.txt"}));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(Extended, EprtUploadOffersTheLocalAddressAndTheWindowsPort) {
    UseExtended(1);
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Eprt(), data.Upload("STOR up.bin")}));
    Connect(server, false);
    WriteFile(Dir.File("up.bin"), "sent by eprt");
    EXPECT_EQ(zebPutFile(0, "up.bin"), 0);
    // The sizes are asserted before the first element is read, as indexing an empty vector would
    // be undefined. They also show that one upload and one port offer were enough.
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], "sent by eprt");
    ASSERT_EQ(data.Ports().size(), 1u);
    // The port the server read out of EPRT must be the one the channel recorded, and it must lie
    // within DataPortLow to DataPortHigh, both ends included.
    EXPECT_EQ(data.Ports()[0], Record()->DataPort);
    EXPECT_GE(data.Ports()[0], Record()->DataPortLow);
    EXPECT_LE(data.Ports()[0], Record()->DataPortHigh);
    EXPECT_EQ(server.ProblemText(), "");
}

// A 229 reply that names no port fails the transfer with -30 before any
// connection is tried or any local file is touched.
TEST_F(Extended, MalformedEpsvReplyFailsWithNoPortCode) {
    // Mode 2 is the strict choice here: even with the fallback allowed, an unusable reply does not
    // lead to PASV, so EPSV stays the only command. The last reply is a well-formed PASV answer
    // naming port 19 * 256 + 137 = 5001, yet it is refused because it does not carry code 229.
    UseExtended(2);
    for (const char *reply : {"229 Entering Extended Passive Mode (|||0|)\r\n",
                              "229 Entering Extended Passive Mode (|||70000|)\r\n",
                              "229 Entering Extended Passive Mode (6446)\r\n",
                              "227 Entering Passive Mode (127,0,0,1,19,137)\r\n"}) {
        SCOPED_TRACE(reply);
        fake::Server server(LoggedOn({fake::Reply("EPSV", reply)}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, "a.txt"), ZEB_NO_PASV_PORT);
        EXPECT_EQ(Record()->DataSock, 0u);
        EXPECT_EQ(AfterLogin(server), std::vector<std::string>{"EPSV"});
        EXPECT_FALSE(FileExists(Dir.File("a.txt")));
    }
}

// With the fallback chosen, a server that does not know EPSV (500/502) is
// asked PASV instead, and for the rest of the connection only PASV. Other
// refusals are failures, and without the fallback even 500 is one.
TEST_F(Extended, EpsvFallsBackToPasvOnlyWhenNotUnderstood) {
    UseExtended(2);
    {
        fake::DataLink data;
        // The script holds one EPSV but two PASV steps. The second download must go straight to
        // PASV; asking EPSV again would break both the script and the command list below.
        fake::Server server(LoggedOn({fake::Reply("EPSV", "500 'EPSV': command not understood.\r\n"), data.Pasv(),
                                      data.Download("RETR a.txt", "first"), data.Pasv(),
                                      data.Download("RETR b.txt", "second")}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, "a.txt"), 0);
        EXPECT_EQ(zebGetFile(0, "b.txt"), 0);
        EXPECT_EQ(Local("a.txt"), "first");
        EXPECT_EQ(Local("b.txt"), "second");
        EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"EPSV", "PASV", "RETR a.txt", "PASV", "RETR b.txt"}));
        EXPECT_TRUE(Logged("EPSV not understood, using PASV\r\n"));
        EXPECT_EQ(server.ProblemText(), "");
    }
    struct RefusalCase {
        int32_t Mode;
        const char *Reply;
    };
    // 425 and 421 do not say that the command is unknown, so mode 2 fails on them without trying
    // PASV. EPSV is also the first command here although the connection before had fallen back, so
    // that memory does not outlive its connection.
    for (const RefusalCase &c : {RefusalCase{2, "425 Can't open data connection.\r\n"},
                                 RefusalCase{2, "421 Service not available.\r\n"},
                                 RefusalCase{1, "500 'EPSV': command not understood.\r\n"},
                                 RefusalCase{1, "502 Command not implemented.\r\n"}}) {
        SCOPED_TRACE(c.Reply);
        UseExtended(c.Mode);
        fake::Server server(LoggedOn({fake::Reply("EPSV", c.Reply)}));
        Connect(server, true);
        EXPECT_EQ(zebGetFile(0, "a.txt"), ZEB_SERVER_ERROR);
        EXPECT_EQ(AfterLogin(server), std::vector<std::string>{"EPSV"});
    }
}

TEST_F(Extended, EprtFallsBackToPort) {
    UseExtended(2);
    fake::DataLink data;
    fake::Server server(LoggedOn({fake::Reply("EPRT", "502 Command not implemented.\r\n"), data.Port(),
                                  data.Download("LIST", "listing\r\n")}));
    Connect(server, false);
    // The buffer is zeroed and its size passed less one, so a zero byte remains behind the listing
    // and it can be compared as a C string. The expected 9 is the seven letters of "listing" plus
    // CR LF.
    char buffer[64] = {};
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer - 1), 9);
    EXPECT_STREQ(buffer, "listing\r\n");
    std::vector<std::string> commands = AfterLogin(server);
    ASSERT_EQ(commands.size(), 3u);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The port
    // that follows differs from run to run and is left out of the comparison.
    EXPECT_EQ(commands[0].rfind("EPRT |1|127.0.0.1|", 0), 0u);
    EXPECT_EQ(commands[1].rfind("PORT 127,0,0,1,", 0), 0u);
    EXPECT_EQ(commands[2], "LIST");
    EXPECT_TRUE(Logged("EPRT not understood, using PORT\r\n"));
    EXPECT_EQ(server.ProblemText(), "");
}

// The REST value is 64 bits wide: the 32-bit code sets it whole (sign
// and all), the high word after it widens it.
TEST_F(Extended, RestBeyondTwoGigabytes) {
    struct RestCase {
        int32_t Low;
        // When false, the high word is never set, which shows that the 32-bit code alone is enough
        // for small offsets.
        bool SetHigh;
        int32_t High;
        const char *Line;
    };
    // The offset is High * 2^32 plus Low read as unsigned: 1 * 4294967296 + 705032704 =
    // 5000000000. The third row has the largest high word that still leaves the offset positive.
    const RestCase cases[] = {
        {705032704, true, 1, "REST 5000000000"},
        {-1, true, 0, "REST 4294967295"},
        {0, true, 0x7FFFFFFF, "REST 9223372032559808512"},
        {1000, false, 0, "REST 1000"},
    };
    for (const RestCase &c : cases) {
        SCOPED_TRACE(c.Line);
        fake::DataLink data;
        fake::Server server(
            LoggedOn({data.Pasv(), fake::Reply("REST", "350 Restarting.\r\n"), data.Download("RETR big", "tail")}));
        Connect(server, true);
        zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
        zebSetInteger(0, ZEB_SET_RESTART_OFFSET, c.Low);
        // The high word has to come second, because setting the low one replaces all 64 bits. For
        // the row with -1 the offset is first 0xFFFFFFFFFFFFFFFF; the high word 0 then turns it
        // into 0x00000000FFFFFFFF, which is 4294967295.
        if (c.SetHigh) zebSetInteger(0, ZEB_SET_RESTART_OFFSET_HIGH, c.High);
        // Emptied on every pass, since the pass before left its data in it. The REST value thus
        // comes from the offset that was set and not from the size of the local file.
        WriteFile(Dir.File("big"), "");
        EXPECT_EQ(zebGetFile(0, "big"), 0);
        EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", c.Line, "RETR big"}));
        // The offset is good for one transfer: the download puts it back to 0, so that a later one
        // does not start in the middle.
        EXPECT_EQ(Record()->RestartOffset, 0);
    }
    // The 32-bit value -1 alone is a negative offset, which names no
    // position: it is refused, and no REST goes out.
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, -1);
    EXPECT_EQ(zebGetFile(0, "big"), ZEB_CANNOT_COMPLY);
    // Not even PASV was sent: the offset is checked before the data connection is prepared.
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
}

TEST_F(Extended, MachineListingSendsMlsd) {
    // The setting is a switch: 5 is stored as 1, and the setter returns what it stored.
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_MACHINE_LISTING, 5), 1);
    const std::string facts = "type=file;size=5;modify=20261224120000; a.txt\r\n";
    fake::DataLink data;
    fake::Server server(
        LoggedOn({data.Pasv(), data.Download("MLSD", facts), data.Pasv(), data.Download("MLSD", facts)}));
    Connect(server, true);
    char buffer[256] = {};
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer - 1), static_cast<int32_t>(facts.size()));
    EXPECT_EQ(std::string(buffer), facts);
    // The buffer works both ways: with 2 as the second argument it brings in the path for the
    // command, giving "MLSD pub", and the listing then overwrites it.
    std::snprintf(buffer, sizeof buffer, "pub");
    EXPECT_EQ(zebGetList(0, 2, buffer, sizeof buffer - 1), static_cast<int32_t>(facts.size()));
    EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"PASV", "MLSD", "PASV", "MLSD pub"}));
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_MACHINE_LISTING, 0), 0);
}

}  // namespace
