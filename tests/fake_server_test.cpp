// The scripted fake server itself: what later tests rely on when they
// script a session against it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from the client socket until the server closes or waitMs pass.
std::string ReadUntilClosed(net::Raw client, int waitMs, int *receives = nullptr) {
    std::string text;
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    // Waiting in slices of 50 ms keeps the deadline in view while the server is silent. On timeout
    // the text so far is returned, so a server that never closes shows up as a time or text
    // mismatch instead of a hang.
    while (Clock::now() < end) {
        int ready = net::WaitReadable(client, 50);
        if (ready < 0) break;
        if (ready == 0) continue;
        char buffer[4096];
        int n = net::Recv(client, buffer, sizeof buffer);
        // An orderly close and a receive error end the loop alike; a test that must tell them
        // apart does its own receiving.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (receives) ++*receives;
    }
    return text;
}

}  // namespace

TEST(FakeServer, AnswersByCommandAndRecordsEveryLine) {
    fake::Server server(fake::Script{
        fake::Send("220 Ready\r\n"),
        fake::Reply("USER", "331 Password?\r\n"),
        fake::Serve({{"PASS secret", "230 In.\r\n"}, {"NOOP", "200 OK\r\n"}, {"QUIT", "221 Bye.\r\n"}}),
    });
    net::Startup();
    net::Raw client = net::Connect(server.Port());
    ASSERT_NE(client, net::kNone);
    // Five commands go out in one send, so the server has to split them into lines itself. "noop"
    // finds the NOOP entry despite its case but is recorded as sent, and SYST, which has no entry,
    // gets 502 without counting as a problem. QUIT ends the serving, and with it the script and
    // the connection.
    ASSERT_TRUE(net::Send(client, "USER anna\r\nPASS secret\r\nnoop\r\nSYST\r\nQUIT\r\n"));
    EXPECT_EQ(ReadUntilClosed(client, 5000),
              "220 Ready\r\n331 Password?\r\n230 In.\r\n200 OK\r\n502 Command not implemented.\r\n221 Bye.\r\n");
    net::Close(client);
    EXPECT_TRUE(server.WaitFinished(5000));
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER anna", "PASS secret", "noop", "SYST", "QUIT"}));
    EXPECT_EQ(server.Received(), "USER anna\r\nPASS secret\r\nnoop\r\nSYST\r\nQUIT\r\n");
    EXPECT_EQ(server.ProblemText(), "");
    net::Cleanup();
}

TEST(FakeServer, SendsInDelayedPiecesAndReportsWhatWasNotAsScripted) {
    // A wrong command is noted and the script goes on, while a missing one ends it. ACCT therefore
    // uses up the USER step, the PASS step runs out after 200 ms, and the last text is never sent.
    fake::Server server(fake::Script{
        fake::Send("220 Service ready\r\n", 4, 30),
        fake::Expect("USER", 2000),
        fake::Expect("PASS", 200),  // never comes: a problem, and the script ends
        fake::Send("never sent\r\n"),
    });
    net::Startup();
    net::Raw client = net::Connect(server.Port());
    ASSERT_NE(client, net::kNone);
    ASSERT_TRUE(net::Send(client, "ACCT x\r\n"));
    int receives = 0;
    EXPECT_EQ(ReadUntilClosed(client, 5000, &receives), "220 Service ready\r\n");
    // The 19 bytes go out as 4 + 4 + 4 + 4 + 3, but TCP may join pieces on the way, so only more
    // than one receive is demanded.
    EXPECT_GE(receives, 2);  // five pieces, 30 ms apart
    net::Close(client);
    EXPECT_TRUE(server.WaitFinished(5000));
    EXPECT_EQ(server.ProblemText(), "expected 'USER', received 'ACCT x'; no command line (expected 'PASS')");
    net::Cleanup();
}

TEST(FakeServer, OneScriptPerConnectionWithCloseAndReset) {
    // Scripts are handed out in the order of the connections: the first client meets the close,
    // the second the reset.
    fake::Server server(std::vector<fake::Script>{
        {fake::Send("220 one\r\n"), fake::Close()},
        {fake::Send("220 two\r\n"), fake::Reset()},
    });
    net::Startup();
    net::Raw first = net::Connect(server.Port());
    ASSERT_NE(first, net::kNone);
    EXPECT_EQ(ReadUntilClosed(first, 5000), "220 one\r\n");
    net::Raw second = net::Connect(server.Port());
    ASSERT_NE(second, net::kNone);
    ASSERT_EQ(net::WaitReadable(second, 5000), 1);
    char buffer[64];
    std::string got;
    // Declared outside the loop because the result of the last receive is still needed for the
    // reset check.
    int n;
    while ((n = net::Recv(second, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(got, "220 two\r\n");
    // The reset, not an orderly end (Wine's receive shows both alike; a send
    // of no bytes tells them apart).
    EXPECT_TRUE(net::EndedByReset(second, n)) << n;
    EXPECT_TRUE(server.WaitFinished(5000));
    EXPECT_EQ(server.Accepted(), 2);
    net::Close(first);
    net::Close(second);
    net::Cleanup();
}

TEST(FakeServer, StopsByItselfAndAtOnceInItsDestructor) {
    auto start = Clock::now();
    {
        fake::Server server(fake::Script{fake::Send("220 x\r\n")}, fake::Options{200, 10000});
        // No client ever comes; the lifetime ends the server all the same.
        EXPECT_TRUE(server.WaitFinished(5000));
    }
    {
        fake::Server server(fake::Script{fake::Silence(60000)});
        net::Startup();
        net::Raw client = net::Connect(server.Port());
        ASSERT_NE(client, net::kNone);
        // Still unfinished after 100 ms, so the silence is in progress when the destructor runs.
        EXPECT_FALSE(server.WaitFinished(100));
        net::Close(client);
        net::Cleanup();
    }  // the destructor ends the silence
    // The limit spans both blocks and is far below the 60 seconds of silence, so it holds only if
    // the destructor cuts the silence short.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}
