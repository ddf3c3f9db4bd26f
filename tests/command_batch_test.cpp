// Commands pipelined on the control connection (code 180): the lines of one
// zebCommand go out together, the replies are read as they come, and the
// result, the answered count and the replies say how each line went.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/cpu_time.h"
#include "support/net.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"

namespace {

class CommandBatchTest : public FakeTransferTest {
protected:
    void ConnectBatch(const fake::Server &server) {
        Connect(server, true);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 1), 1);
    }
    static std::string Replies(int32_t *result = nullptr) {
        std::vector<char> buffer(300000, 'x');
        int32_t r = zebGetString(0, ZEB_STR_BATCH_REPLIES, buffer.data(), static_cast<int32_t>(buffer.size() - 1));
        if (result) *result = r;
        return std::string(buffer.data());
    }
    static std::string Text(int32_t code) {
        char buffer[300] = {};
        zebGetString(0, code, buffer, sizeof buffer - 1);
        return buffer;
    }
    // The server's side: it reads count lines before it answers any, so a
    // client that waited for a reply before its next line would never get
    // one, and its lines would be missing here.
    static fake::Step ReadAll(int count) {
        return fake::Do(
            [count](fake::Session &s) {
                std::string line;
                for (int i = 0; i < count; ++i)
                    if (!s.ReadLine(&line, 1000)) {
                        s.Problem("line " + std::to_string(i + 1) + " did not come before any reply");
                        return false;
                    }
                return true;
            },
            "read every line first");
    }
};

TEST_F(CommandBatchTest, LinesGoOutBeforeTheFirstReplyAndRepliesComeInOrder) {
    const std::string replies = "213 20270101082600\r\n211-Status of it:\r\n all well\r\n211 End\r\n202 Already in.\r\n";
    // The replies arrive in pieces of 7 bytes, a multi-line one among them.
    fake::Server server(LoggedOn({ReadAll(3), fake::Send(replies, 7, 3), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    ConnectBatch(server);

    ASSERT_EQ(zebCommand(0, "MDTM a.txt\nSTAT\r\n\nPASS hidden\n"), 0) << server.ProblemText();
    EXPECT_EQ(server.ProblemText(), "");
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BATCH_ANSWERED), 3);
    int32_t length = 0;
    EXPECT_EQ(Replies(&length), replies);
    EXPECT_EQ(length, static_cast<int32_t>(replies.size()));
    EXPECT_EQ(Text(ZEB_STR_RESPONSE_TEXT), "202 Already in.\r\n");
    std::string received = server.Received();
    EXPECT_NE(received.find("PASS secret\r\nMDTM a.txt\r\nSTAT\r\nPASS hidden\r\n"), std::string::npos) << received;
    // Each line is logged as a single command's is (a password never), and
    // each reply's end.
    for (const char *line : {"'MDTM a.txt'", "S: MDTM a.txt", "'STAT'", "'PASS'", "S: PASS\r\n", "R: 213 20270101082600",
                             "R: 211 End", "R: 202 Already in."})
        EXPECT_TRUE(Logged(line)) << line;
    EXPECT_FALSE(Logged("hidden"));

    // The channel goes on as usual after it.
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 0), 0);
    EXPECT_EQ(zebClose(0), 0);
}

// How each line went decides the result; every reply that came is kept.
TEST_F(CommandBatchTest, OutcomeOfEachLine) {
    struct Case {
        const char *Name;
        std::vector<fake::Step> Server;  // after the three lines were read
        int32_t Result;
        int32_t Answered;
        const char *Replies;
        int32_t ServerCode;
        const char *ErrorText;  // code 24: the first failing reply's
    };
    const Case cases[] = {
        {"a refusal in the middle", {fake::Send("200 a\r\n550 No such file.\r\n200 c\r\n")}, ZEB_SERVER_ERROR, 3,
         "200 a\r\n550 No such file.\r\n200 c\r\n", 550, "550 No such file.\r\n"},
        {"a preliminary reply before the final one", {fake::Send("200 a\r\n150 Working\r\n250 Done\r\n200 c\r\n")}, 0, 3,
         "200 a\r\n150 Working\r\n250 Done\r\n200 c\r\n", 200, ""},
        {"the server closes after two replies", {fake::Send("200 a\r\n200 b\r\n"), fake::Close()}, ZEB_SOCKET_CLOSED, 2,
         "200 a\r\n200 b\r\n", 200, ""},
        {"a refusal, then the server closes", {fake::Send("421 Going down.\r\n"), fake::Close()}, ZEB_SERVER_ERROR, 1,
         "421 Going down.\r\n", 421, "421 Going down.\r\n"},
        {"the server falls silent after one reply", {fake::Send("200 a\r\n"), fake::Silence(2000)}, ZEB_TIMEOUT, 1,
         "200 a\r\n", 200, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<fake::Step> steps{ReadAll(3)};
        steps.insert(steps.end(), c.Server.begin(), c.Server.end());
        fake::Server server(LoggedOn(steps));
        ConnectBatch(server);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 600);
        double cpu = ThreadCpuMs();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(zebCommand(0, "NOOP\nSITE x\nNOOP"), c.Result);
        double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Waiting for a reply sleeps in the system, however long it takes.
        if (wall > 300) {
            EXPECT_LT(ThreadCpuMs() - cpu, 0.3 * wall);
        }
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_BATCH_ANSWERED), c.Answered);
        EXPECT_EQ(Replies(), c.Replies);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), c.ServerCode);
        if (c.ErrorText[0] != 0) {
            EXPECT_EQ(Text(ZEB_STR_ERROR_TEXT), c.ErrorText);
        }
        // A connection left with replies owed, or ended, takes no more commands.
        if (c.Answered < 3) {
            EXPECT_LT(zebCommand(0, "NOOP"), 0);
        }
        EXPECT_EQ(server.ProblemText(), "");
        zebAbort(0);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 3000);
    }
}

// A batch that neither side could hold in its buffers: 5000 lines against a
// server that reads a line only once it has written the reply before, with
// its buffers at 4 KiB and a reply of 300 bytes to each line. A client that
// sent everything before it read would wait for ever on a full connection
// while the server waits on its own.
TEST_F(CommandBatchTest, LargerThanTheSocketBuffersCompletes) {
    constexpr int kLines = 5000;
    std::string reply = "213-Facts follow:\r\n";
    while (reply.size() < 300) reply += " a fact of the file that takes room\r\n";
    reply += "213 End\r\n";
    fake::Server server(LoggedOn({fake::Do(
        [reply](fake::Session &s) {
            net::SetBuffers(s.Raw(), 4096);
            std::string line;
            for (int i = 0; i < kLines; ++i)
                if (!s.ReadLine(&line, 5000) || !s.Send(reply)) return false;
            return true;
        },
        "answer each line in turn")}));
    ConnectBatch(server);
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "MDTM f" + std::to_string(10000 + i) + "\n";
    Watchdog watchdog(60000, "a batch larger than the socket buffers");
    ASSERT_EQ(zebCommand(0, text.c_str()), 0) << server.ProblemText();
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BATCH_ANSWERED), kLines);
    EXPECT_EQ(server.Commands().size(), static_cast<size_t>(2 + kLines));
    // The replies beyond the first 256 KiB are read and counted, not kept.
    int32_t length = 0;
    std::string replies = Replies(&length);
    EXPECT_EQ(length, 262144);
    EXPECT_EQ(replies.substr(0, reply.size()), reply);
}

// The caller-driven style: the steps run the batch, and the wait says the
// control socket, writable too while lines are still to go.
TEST_F(CommandBatchTest, StepsWithoutAutoCallWaitOnTheControlSocket) {
    constexpr int kLines = 1600;
    fake::Server server(LoggedOn({fake::Do(
        [](fake::Session &s) {
            net::SetBuffers(s.Raw(), 4096);
            // Not reading for a while fills the client's side.
            if (!s.Pause(300)) return false;
            std::string line;
            for (int i = 0; i < kLines; ++i)
                if (!s.ReadLine(&line, 5000) || !s.Send("200 ok\r\n")) return false;
            return true;
        },
        "read late, then answer")}));
    ConnectBatch(server);
    std::string text;
    net::SetBuffers(static_cast<net::Raw>(Record()->ControlSock), 4096);
    for (int i = 0; i < kLines; ++i) text += "NOOP a line long enough to fill " + std::to_string(10000 + i) + "\n";
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, 0), 0);
    ASSERT_EQ(zebCommand(0, text.c_str()), 0);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 0), ZEB_NOT_COMPLETED);
    std::set<int32_t> events;
    int32_t r = 0;
    int wakes = 0;
    Watchdog watchdog(30000, "a stepped batch");
    for (;;) {
        r = zebDriver(0);
        if (r <= 0) break;
        // A step that can run now names no socket.
        if (zebGetInteger(0, ZEB_GET_WAIT_TIME) != 0) {
            EXPECT_EQ(zebGetInteger(0, ZEB_GET_WAIT_SOCKET), static_cast<int32_t>(Record()->ControlSock));
            events.insert(zebGetInteger(0, ZEB_GET_WAIT_EVENTS));
        }
        int32_t channels[1] = {0};
        zebWait(channels, 1, 1000);
        ++wakes;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_BATCH_ANSWERED), kLines);
    EXPECT_EQ(events, (std::set<int32_t>{1, 3}));
    // The 300 ms in which the server read nothing were slept through, not
    // spun: one wake per buffer's worth of replies or lines at most.
    EXPECT_LT(wakes, 2 * kLines / 10);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
}

// A batch left half-way owes replies that would answer the next commands:
// the next operation closes the connection instead.
TEST_F(CommandBatchTest, AbandonedBatchClosesTheConnection) {
    fake::Server server(LoggedOn({ReadAll(2), fake::Send("200 a\r\n"), fake::Silence(1500)}));
    ConnectBatch(server);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, 0), 0);
    ASSERT_EQ(zebCommand(0, "NOOP\nNOOP"), 0);
    ASSERT_GT(zebDriver(0), 0);
    zebAbort(0);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, 1), 1);
    EXPECT_EQ(zebHello(0), ZEB_SOCKET_CLOSED);
    EXPECT_TRUE(Logged("Batch left with"));
}

// What zebCommand refuses, on or off, before anything is sent.
TEST_F(CommandBatchTest, RefusedTextsSendNothing) {
    fake::Server server(LoggedOn({fake::Serve({{"NOOP", "200 ok\r\n"}})}));
    Connect(server, true);
    const std::string longest(253, 'A');
    struct Case {
        const char *Name;
        bool Batch;
        std::string Text;
        int32_t Result;
    };
    const Case cases[] = {
        {"off: a second line", false, "NOOP\nNOOP", ZEB_BAD_TEXT},
        {"on: a line of 254 characters", true, "NOOP\n" + longest + "A\nNOOP", ZEB_BAD_TEXT},
        {"on: a CR inside a line", true, "NOOP\nNO\rOP\n", ZEB_BAD_TEXT},
        {"on: more than 64 KiB", true, std::string(65537, '\n'), ZEB_BAD_TEXT},
        {"on: no line at all", true, "\r\n\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, c.Batch ? 1 : 0), c.Batch ? 1 : 0);
        EXPECT_EQ(zebCommand(0, c.Text.c_str()), c.Result);
    }
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
    // A longest line and a single command with its line end still go.
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 0), 0);
    EXPECT_EQ(zebCommand(0, "NOOP\r\n"), 0);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_COMMAND_BATCH, 2), ZEB_CANNOT_COMPLY);
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_COMMAND_BATCH), 0);
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{"NOOP"});
}

}  // namespace
