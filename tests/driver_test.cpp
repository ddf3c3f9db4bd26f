// The driver step without a server: timing rules, the error funnel and its
// log lines, the idle and unknown states, zebAbort, and the exports' checks
// that need no connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "driver/address.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "support/files.h"
#include "support/library.h"
#include "zeb32.h"

// The text repeats every 524288 ticks. For 1234567 two full rounds, 1048576, are taken off, which
// leaves 185991 or "185.991". The largest value is 524287, so three digits always suffice for the
// seconds.
TEST(TimeText, LowNineteenBitsAsSecondsAndMilliseconds) {
    struct {
        uint32_t Tick;
        const char *Text;
    } cases[] = {
        {5007, "005.007"}, {1234567, "185.991"}, {524288, "000.000"}, {0, "000.000"},
        {12345, "012.345"}, {524287, "524.287"}, {0xFFFFFFFFu, "524.287"},
    };
    for (const auto &c : cases) {
        char buffer[16];
        EXPECT_STREQ(TimeText(c.Tick, buffer), c.Text) << c.Tick;
    }
}

TEST(DottedAddress, DottedOrHostName) {
    struct {
        const char *Name;
        bool Dotted;
        uint32_t Value;
    } cases[] = {
        {"192.168.1.20", true, 0xC0A80114}, {"192.168.1.256", false, 0}, {"192.168.1.2x", false, 0},
        {"10.0.0.1.5", true, 0x0A000001},   {"127.0.0.1", true, 0x7F000001}, {"1..2.3", true, 0x01000203},
        {"...", true, 0},                   {"1.2.3", false, 0},            {"localhost", false, 0},
        {"", false, 0},                     {"1.2.3.4x", false, 0},         {"1.2.3.4.", true, 0x01020304},
        {"001.002.003.004", true, 0x01020304}, {"1.2.3.99999999999", false, 0},
    };
    for (const auto &c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(IsDottedAddress(c.Name, &value), c.Dotted) << c.Name;
        // The value is compared only for dotted names; what is left in it for a host name is not
        // fixed by this test.
        if (c.Dotted) {
            EXPECT_EQ(value, c.Value) << c.Name;
        }
    }
}

// The tests put channel 0 into a situation by writing the fields of its record directly, then make
// single driver calls. No server is needed, since the steps they run end before any reply is
// awaited.
class Driver : public AttachedTest<2> {
protected:
    // Called only by tests that read the log. A failing ASSERT here leaves this helper but not the
    // test that called it, so the test would go on without a log.
    void OpenLog() {
        Log = Dir.File("driver.log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, Log.c_str()), 0);
    }
    // The log's bytes so far (the log stays open).
    std::string LogText() { return ReadFile(Log); }
    TempDir Dir;
    std::string Log;
};

TEST_F(Driver, IdleChannelReturnsZeroAndClearsTimers) {
    Channel *c = Record();
    c->WaitUntil = 0;
    c->TimeStop = 0;
    EXPECT_EQ(zebDriver(0), 0);
    // A deadline still far ahead is dropped as well: with no operation pending there is nothing to
    // time. If it stayed, it could end a later operation too early.
    c->TimeStop = PlatTick() + 100000;
    EXPECT_EQ(zebDriver(0), 0);
    EXPECT_EQ(c->TimeStop, 0u);
    EXPECT_EQ(c->WaitUntil, 0u);
    EXPECT_EQ(c->ThisState, -1);
    // An idle call does not count as a step.
    EXPECT_EQ(c->StepCount, 0u);
    EXPECT_EQ(zebDriver(2), ZEB_BAD_CHANNEL);
}

TEST_F(Driver, IdleStateLineWhilePrevStateIsNotZero) {
    OpenLog();
    // Only a PrevState other than zero makes the idle branch write its state line. The value 241
    // stands for an operation that has just ended.
    Record()->PrevState = 241;
    EXPECT_EQ(zebDriver(0), 0);
    EXPECT_EQ(zebDriver(0), 0);
    std::string log = LogText();
    // One state line per call: the idle branch leaves PrevState alone.
    size_t first = log.find("<  0:");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("<  0:", first + 1), std::string::npos) << log;
    // The state number and the time have fixed widths, so each line is 15 bytes whatever the clock
    // says. A total of 30 proves that nothing else was written, not even when the log was opened.
    EXPECT_EQ(log.size(), 2 * std::strlen("<  0:000.000>\r\n"));
}

TEST_F(Driver, WaitUntilAheadSleepsAndReturnsWaiting) {
    SettingsGuard restore;
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
    Channel *c = Record();
    c->NextState = 240;
    // The wait is a minute away, yet the call comes back after its short sleep. Waiting is left to
    // repeated calls, so the state and the step count have to stay as they were.
    c->WaitUntil = PlatTick() + 60000;
    EXPECT_EQ(zebDriver(0), ZEB_DRIVER_WAITING);
    EXPECT_EQ(c->NextState, 240);
    EXPECT_EQ(c->StepCount, 0u);
}

TEST_F(Driver, WaitUntilIsComparedAcrossTheTickWrap) {
    // A deadline just past the wrap of the 32-bit tick is still ahead.
    Channel *c = Record();
    c->NextState = 240;
    uint32_t now = PlatTick();
    // The distance is 16 ticks short of half the 32-bit range, so the difference taken as a signed
    // number is still positive. A plain comparison of the two values would take the deadline for
    // past whenever the sum wraps to a small number.
    c->WaitUntil = now + 0x7FFFFFF0u;
    EXPECT_EQ(zebDriver(0), ZEB_DRIVER_WAITING);
    c->WaitUntil = now - 0x7FFFFFF0u;  // long past
    // Zero means no deadline, so the error below can come only from the state that runs and not
    // from a timeout.
    c->TimeStop = 0;
    c->ControlSock = 0;
    // Runs state 240, whose send fails on socket 0: the funnel ends it.
    EXPECT_LT(zebDriver(0), 0);
    // Only the second call ran a state; the waiting one before it was not counted.
    EXPECT_EQ(c->StepCount, 1u);
}

TEST(Ticks, NoDeadlineIsEverZero) {
    // 0 means "no deadline": a sum that lands there must not disarm one.
    struct {
        uint32_t Now;
        int32_t Wait;
    } cases[] = {{0xFFFFFFF6u, 10}, {0, 0}, {1, -1}, {0x80000000u, INT32_MIN}};
    for (const auto &c : cases) {
        uint32_t deadline = TickAfter(c.Now, c.Wait);
        EXPECT_NE(deadline, 0u) << c.Now << " + " << c.Wait;
        // Moved on by no more than the one millisecond.
        EXPECT_EQ(deadline - (c.Now + static_cast<uint32_t>(c.Wait)), 1u) << c.Now << " + " << c.Wait;
    }
    EXPECT_EQ(TickAfter(0xFFFFFFF6u, 9), 0xFFFFFFFFu);
    EXPECT_EQ(TickAfter(0xFFFFFFF6u, 11), 1u);
}

TEST_F(Driver, ReplyStateWithoutControlSocketFails) {
    // A reply state that runs with no control connection (it is gone) has
    // no reply to take: the operation fails, it never reports success.
    OpenLog();
    Channel *c = Record();
    c->ControlSock = 0;
    c->NextState = 522;
    c->WaitUntil = 0;
    c->TimeStop = PlatTick() + 10000;
    std::strcpy(c->ServerDir, "/before");
    EXPECT_EQ(zebDriver(0), ZEB_SOCKET_CLOSED);
    EXPECT_EQ(c->NextState, 0);
    EXPECT_STREQ(c->ServerDir, "/before");
    EXPECT_EQ(LogText().find("Server directory is"), std::string::npos);
}

TEST_F(Driver, PassedDeadlineEndsWithTimeout) {
    OpenLog();
    Channel *c = Record();
    c->NextState = 241;
    c->PrevState = 240;
    c->TimeStop = PlatTick() - 5;
    EXPECT_EQ(zebDriver(0), ZEB_TIMEOUT);
    EXPECT_EQ(c->NextState, 0);
    EXPECT_EQ(c->ThisState, -1);
    EXPECT_EQ(c->PrevState, -1);  // the deadline is found before a state runs
    EXPECT_EQ(c->SockCode, 0);
    std::string log = LogText();
    EXPECT_NE(log.find("TimeStop exceeded ["), std::string::npos) << log;
    // The line shows the states as they were before the funnel reset them. The funnel then moves
    // ThisState into PrevState, which is how the -1 printed here becomes the PrevState checked
    // above. SockCode stays 0 because no socket call failed.
    EXPECT_NE(log.find(" SockCode=0 zebCode=-22 PrevState=240 ThisState=-1 NextState=241\r\nSocket timed out."),
              std::string::npos)
        << log;
}

TEST_F(Driver, DeadlineWithAcceptedDataConnectionReportsOneThenTimeout) {
    Channel *c = Record();
    c->NextState = 307;
    c->DataReady = 1;
    // The deadline has passed, but an accepted data connection is reported first. That call
    // returns 1, clears DataReady and leaves the deadline in place, so the next call finds it
    // again and ends with the timeout.
    c->TimeStop = PlatTick() - 5;
    EXPECT_EQ(zebDriver(0), 1);
    EXPECT_EQ(c->DataReady, 0);
    EXPECT_EQ(zebDriver(0), ZEB_TIMEOUT);
}

TEST_F(Driver, UnknownStateEndsTheOperation) {
    OpenLog();
    Channel *c = Record();
    c->NextState = 4242;
    int32_t r = zebDriver(0);
    EXPECT_LT(r, 0);
    EXPECT_EQ(c->NextState, 0);
    EXPECT_NE(LogText().find("ERROR! Unknown state 4242\r\n"), std::string::npos);
    // The error is reported once. NextState is back at 0, so the following call is an ordinary
    // idle one.
    EXPECT_EQ(zebDriver(0), 0);
}

TEST_F(Driver, FunnelResultsAndState) {
    // A socket code other than zero is the result; otherwise the library code is. In the first row
    // both are set: -10061 is returned, and the log has the library's text followed by the
    // socket's. A positive library code passes through unchanged and adds no text.
    struct {
        int32_t Socket;
        int32_t Library;
        int32_t Result;
        const char *Texts;
    } cases[] = {
        {-10061, ZEB_NO_SOCKET, -10061, "Cannot create socket.Connection refused by remote host."},
        {0, ZEB_SERVER_ERROR, ZEB_SERVER_ERROR, "FTP server returned error. 530 Login incorrect.\r\n"},
        {0, 1, 1, ""},
        {-10054, 0, -10054, "Connection reset by remote host."},
        {0, ZEB_FILE_WRITE_ERROR, ZEB_FILE_WRITE_ERROR, ""},
    };
    OpenLog();
    Channel *c = Record();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Result);
        // The log stays open for all the rows, so the size before the call marks where this row's
        // output begins.
        size_t before = LogText().size();
        // The reply is set for every row, but only ZEB_SERVER_ERROR copies it into the log.
        std::strcpy(c->ResponseText, "530 Login incorrect.\r\n");
        // The funnel changes all of these fields, so each row has to set them again.
        c->ThisState = 107;
        c->PrevState = 106;
        c->NextState = 107;
        c->DataReady = 1;
        EXPECT_EQ(ErrorFunnel(c, k.Socket, k.Library), k.Result);
        EXPECT_EQ(c->NextState, 0);
        EXPECT_EQ(c->PrevState, 107);
        EXPECT_EQ(c->ThisState, -1);
        EXPECT_EQ(c->SockCode, k.Socket);
        EXPECT_EQ(c->DataReady, 0);
        std::string added = LogText().substr(before);
        std::string head = "ERROR(";
        ASSERT_EQ(added.substr(0, head.size()), head);
        // The number between the parentheses after ERROR is not compared; the check starts at the
        // closing one.
        std::string rest = added.substr(added.find(')'));
        char line[200];
        std::snprintf(line, sizeof line, "): SockCode=%d zebCode=%d PrevState=106 ThisState=107 NextState=107\r\n%s",
                      k.Socket, k.Library, k.Texts);
        EXPECT_EQ(rest, line);
    }
}

TEST_F(Driver, FunnelClosesTheLocalFileOnly) {
    OpenLog();
    Channel *c = Record();
    c->FileHandle = PlatFileCreate(Dir.File("partial").c_str(), false);
    ASSERT_GT(c->FileHandle, 0);
    EXPECT_EQ(ErrorFunnel(c, 0, ZEB_READ_ERROR), ZEB_READ_ERROR);
    EXPECT_EQ(c->FileHandle, 0);
    // The error text comes first and the file is closed after it, so the log gives the cause
    // before the cleanup.
    EXPECT_NE(LogText().find("Socket read error.Closing file\r\n"), std::string::npos) << LogText();
}

TEST_F(Driver, CleanupWithNothingOpenWritesNothing) {
    OpenLog();
    size_t before = LogText().size();
    // With no file and no socket open the cleanup leaves no trace in the log, so it can be called
    // without asking first whether there is something to close.
    EndTransferCleanup(Record(), 500);
    EXPECT_EQ(LogText().size(), before);
}

TEST_F(Driver, AbortStopsTheOperationAndClosesTheFile) {
    OpenLog();
    Channel *c = Record();
    c->NextState = 307;
    c->WaitUntil = PlatTick() + 1000;
    c->TimeStop = PlatTick() + 1000;
    c->FileHandle = PlatFileCreate(Dir.File("x").c_str(), false);
    // Success is 1 here, not 0. Both timers are cleared along with the state, so that a wait left
    // from the stopped operation cannot delay the next one.
    EXPECT_EQ(zebAbort(0), 1);
    EXPECT_EQ(c->NextState, 0);
    EXPECT_EQ(c->WaitUntil, 0u);
    EXPECT_EQ(c->TimeStop, 0u);
    EXPECT_EQ(c->FileHandle, 0);
    EXPECT_NE(LogText().find("*** zebAbort\r\nClosing file\r\n"), std::string::npos);
    EXPECT_EQ(zebAbort(5), ZEB_BAD_CHANNEL);
}

TEST_F(Driver, ConnectArgumentChecks) {
    OpenLog();
    EXPECT_EQ(zebConnect(0, nullptr, "u", "p"), ZEB_NO_SERVER_NAME);
    EXPECT_EQ(zebConnect(0, "h", nullptr, "p"), ZEB_NO_USER);
    EXPECT_EQ(zebConnect(0, "h", "u", nullptr), ZEB_NO_PASSWORD);
    EXPECT_EQ(zebConnect(0, nullptr, nullptr, nullptr), ZEB_NO_SERVER_NAME);
    std::string marker = "*** zebConnect\r\n";
    // The marker is written before the arguments are checked, and a refused argument adds nothing
    // more: no error line from the funnel. With all three missing, the server name is the one
    // reported.
    EXPECT_EQ(LogText(), marker + marker + marker + marker);
    EXPECT_EQ(Record()->NextState, 0);
}

TEST_F(Driver, SetModeChecksTheLetterFirst) {
    Channel *c = Record();
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    EXPECT_EQ(zebSetMode(0, 'a'), ZEB_BAD_MODE);
    EXPECT_EQ(c->NextState, 0);
    // Only the low byte counts: 0x142 without its high part is 0x42. BinaryMode changes at once,
    // although the command to the server is only armed as state 701.
    EXPECT_EQ(zebSetMode(0, 0x142), 0);  // low byte 'B'
    EXPECT_EQ(c->BinaryMode, 1);
    EXPECT_EQ(c->NextState, 701);
    // An operation that is armed but not yet driven does not block a new call, which simply takes
    // its place.
    EXPECT_EQ(zebSetMode(0, 'A'), 0);
    EXPECT_EQ(c->BinaryMode, 0);
}

TEST_F(Driver, CallerDrivenExportsOnlyArm) {
    Channel *c = Record();
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    // The calls have different parameters, so each is wrapped to look the same; First is the state
    // it must leave in NextState.
    struct {
        std::function<int32_t()> Call;
        int32_t First;
    } cases[] = {
        {[] { return zebHello(0); }, 240},
        {[] { return zebSetServerDir(0, "/pub\r\n"); }, 501},
        {[] { return zebGetServerDir(0, nullptr, 0); }, 521},
        {[] { return zebDelFile(0, "a"); }, 541},
        {[] { return zebDelServerDir(0, "d"); }, 601},
        {[] { return zebMakeServerDir(0, "d"); }, 610},
        {[] { return zebCommand(0, "SITE HELP"); }, 750},
        {[] { return zebConnect(0, "127.0.0.1", "u", "p"); }, 101},
        {[] { return zebClose(0); }, 220},
    };
    for (const auto &k : cases) {
        // A leftover wait must be cleared by each call, or the first step of the new operation
        // would be held back.
        c->WaitUntil = 7;
        EXPECT_EQ(k.Call(), 0);
        EXPECT_EQ(c->NextState, k.First);
        EXPECT_EQ(c->WaitUntil, 0u);
        EXPECT_EQ(c->ControlSock, 0u);  // nothing was sent or opened
    }
    // Checked after all the rows, so it also shows that the later calls with a directory "d" do
    // not overwrite the stored one.
    EXPECT_STREQ(c->ServerDir, "/pub");  // its own line end is cut off
}

TEST_F(Driver, CloseWithoutConnectionSendsNothingAndClosesTheLog) {
    OpenLog();
    Channel *c = Record();
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(c->LogFile, 0);
    // The global trace handle is reset together with the channel's own, so nothing can be written
    // later to a log that has been closed.
    EXPECT_EQ(TraceFile, 0);
    std::string log = ReadFile(Log);
    // The marker and its line end are 14 bytes; the two that follow are the start of a state line
    // for a state in the two hundreds, so the close still ran through the driver.
    EXPECT_EQ(log.substr(0, 16), "*** zebClose\r\n<2");
    EXPECT_EQ(log.find("S: "), std::string::npos);
}
