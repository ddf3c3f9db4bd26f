// The whole text of the last reply: every line of a multi-line reply, its
// line count and length, within the caller's buffer; against the scripted
// server and the FEAT replies of the real servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lines.h"
#include "support/real_servers.h"
#include "support/transfer_fixture.h"

namespace {

using WholeReply = FakeTransferTest;

std::string WholeText(int32_t channel, int32_t count, int32_t *result = nullptr) {
    std::vector<char> buffer(static_cast<size_t>(count) + 1, 'x');
    int32_t r = zebGetString(channel, ZEB_STR_WHOLE_REPLY, buffer.data(), count);
    if (result) *result = r;
    return std::string(buffer.data());
}

TEST_F(WholeReply, EveryLineOfAMultiLineReply) {
    const std::string feat = "211-Features:\r\n EPSV\r\n MDTM\r\n SIZE\r\n211 End\r\n";
    std::string stat = "213-Status follows:\r\n";
    for (int i = 1; i <= 100; ++i) stat += "-rw-r--r-- 1 ftp ftp " + std::to_string(i) + " Dec 24 12:00 f" + std::to_string(i) + "\r\n";
    stat += "213 End of status\r\n";
    fake::Server server(LoggedOn({fake::Serve({{"FEAT", feat}, {"STAT", stat}, {"NOOP", "200 NOOP ok.\r\n"}})}));
    Connect(server, true);

    ASSERT_EQ(zebCommand(0, "FEAT"), 0);
    int32_t r = 0;
    EXPECT_EQ(WholeText(0, 4096, &r), feat);
    EXPECT_EQ(r, static_cast<int32_t>(feat.size()));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), 5);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LENGTH), static_cast<int32_t>(feat.size()));

    ASSERT_EQ(zebCommand(0, "STAT"), 0);
    EXPECT_EQ(WholeText(0, 16384), stat);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), 102);

    // A buffer too small gets what fits and its terminator; the result says
    // how much there was.
    std::vector<char> small(11, '#');
    r = zebGetString(0, ZEB_STR_WHOLE_REPLY, small.data(), 9);
    EXPECT_EQ(r, static_cast<int32_t>(stat.size()));
    EXPECT_EQ(std::string(small.data()), stat.substr(0, 9));
    EXPECT_EQ(small[10], '#');

    // A single-line reply is its one line.
    ASSERT_EQ(zebHello(0), 0);
    EXPECT_EQ(WholeText(0, 100), "200 NOOP ok.\r\n");
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), 1);
}

// A preliminary reply is a reply of its own: where the reader goes on to the
// completion, the whole text is the completion's.
TEST_F(WholeReply, PreliminaryReplyIsFollowedByTheFinalOne) {
    fake::Server server(LoggedOn({fake::Reply("SITE", "150-Working\r\n150 Still working\r\n"),
                                  fake::Send("250-Done:\r\n all of it\r\n250 OK\r\n"),
                                  fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    ASSERT_EQ(zebCommand(0, "SITE LONGJOB"), 0);
    EXPECT_EQ(WholeText(0, 200), "250-Done:\r\n all of it\r\n250 OK\r\n");
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), 3);
}

// Beyond 64 KiB only the first 65536 bytes are kept; the length still counts
// the reply as it came.
TEST_F(WholeReply, LongReplyKeepsItsFirst64KiB) {
    std::string help = "214-Help follows\r\n";
    while (help.size() < 100000) help += " a line of help text that goes on and on and on\r\n";
    help += "214 End\r\n";
    fake::Server server(LoggedOn({fake::Serve({{"HELP", help}})}));
    Connect(server, true);
    ASSERT_EQ(zebCommand(0, "HELP"), 0);
    int32_t r = 0;
    std::string text = WholeText(0, 70000, &r);
    EXPECT_EQ(r, 65536);
    EXPECT_EQ(text, help.substr(0, 65536));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LENGTH), static_cast<int32_t>(help.size()));
}

// An over-long line is kept in its first piece only, but its length is what
// came: the whole line, line end included, and the lines around it.
TEST_F(WholeReply, OverLongLineCountsAllItsBytes) {
    const std::string longLine = "213-" + std::string(6000, 'w') + "\r\n";
    const std::string stat = longLine + "213 End\r\n";
    ASSERT_EQ(stat.size(), 6015u);
    fake::Server server(LoggedOn({fake::Serve({{"STAT", stat}, {"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    ASSERT_EQ(zebCommand(0, "STAT"), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), 2);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LENGTH), 6015);
    const std::string text = WholeText(0, 8192);
    EXPECT_EQ(text, longLine.substr(0, 4095) + "213 End\r\n");
}

// FEAT of every real server, whole: a 211 reply of several lines that names
// the features this library's extensions use.
class RealFeatures : public AttachedTest<1>, public ::testing::WithParamInterface<const char *> {};

INSTANTIATE_TEST_SUITE_P(Servers, RealFeatures, ::testing::Values("pyftpdlib", "vsftpd", "pureftpd", "proftpd"),
                         [](const ::testing::TestParamInfo<const char *> &param) { return std::string(param.param); });

TEST_P(RealFeatures, FeatReplyIsReadWhole) {
    ZEB_NEED_REAL_SERVER(GetParam(), server);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
    ASSERT_EQ(zebCommand(0, "FEAT"), 0);
    std::string text = WholeText(0, 8192);
    std::vector<std::string> lines = Lines(text.c_str());
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines.front().substr(0, 4), "211-") << text;
    EXPECT_EQ(lines.back().substr(0, 4), "211 ") << text;
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_REPLY_LINES), static_cast<int32_t>(lines.size()));
    bool size = false, epsv = false;
    for (const std::string &line : lines) {
        size = size || line.find("SIZE") != std::string::npos;
        epsv = epsv || line.find("EPSV") != std::string::npos;
    }
    EXPECT_TRUE(size) << text;
    EXPECT_TRUE(epsv) << text;
    zebClose(0);
}

}  // namespace
