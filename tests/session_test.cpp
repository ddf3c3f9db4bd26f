// Sessions against the scripted fake server: connection and login, the
// control commands with their exact lines, QUIT and close in both styles,
// time-outs, and the log of a session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "zeb32.h"

namespace {

using Lines = std::vector<std::string>;

// Tests depend on both parts of this line: a login without a user name ends with 220 as the last
// server code, and the log test searches for the text.
const char kGreeting[] = "220 Fake FTP ready\r\n";

// Answers the goodbye, whenever it comes.
fake::Step Bye() { return fake::Serve({{"QUIT", "221 Goodbye.\r\n"}}); }

// A login that the server accepts, then whatever the test adds.
fake::Script LoginThen(std::vector<fake::Step> more) {
    // The login takes up two commands, USER and PASS, so a test's own first command stands at
    // index 2 of server.Commands().
    fake::Script script = {
        fake::Send(kGreeting),
        fake::Reply("USER", "331 Password required.\r\n"),
        fake::Reply("PASS", "230 Logged in.\r\n"),
    };
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

// Every test works on channel 0 with a server of its own. Inside these tests the plain name
// Session means this fixture, so the server's session type has to be written fake::Session.
class Session : public AttachedTest<2> {
protected:
    void SetUp() override {
        AttachedTest<2>::SetUp();
        // Short waits, so that no test sits on a real minute.
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 2000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 2000);
        // Far below the 2000 ms response wait, so a reply that is merely slow and a reply that
        // never comes can be told apart.
        zebSetInteger(0, ZEB_SET_LINE_WAIT, 300);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 2);
        // The fixed pauses around login and close are covered with their
        // defaults by the real-server sessions; here they would only make
        // every case a third of a second longer.
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        // With this pause at zero, the time measured in QuitPauseIsFourStateDelays comes from the
        // state delays alone.
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    }
    // The port is set first because zebConnect takes none. The result is returned unchecked, so
    // tests can expect a refusal as well as 0. The default arguments are what tests compare as
    // "USER anna" and "PASS secret".
    int32_t Connect(const fake::Server &server, const char *user = "anna", const char *password = "secret") {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        return zebConnect(0, "127.0.0.1", user, password);
    }
    // Call this before Log(), which has no path until then. A failed ASSERT leaves only this
    // helper, not the test that called it, so the test runs on.
    void OpenLog() {
        LogPath = Dir.File("session.log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogPath.c_str()), 0);
    }
    // Reads the file afresh on each call, so it returns what has been written up to that moment.
    std::string Log() { return ReadFile(LogPath); }
    TempDir Dir;
    std::string LogPath;
};

}  // namespace

TEST_F(Session, LoginAndQuit) {
    fake::Server server(LoginThen({fake::Reply("QUIT", "221 Goodbye.\r\n")}));
    EXPECT_EQ(Connect(server), 0);
    // The code of the last reply: 230 from PASS, as QUIT has not been sent yet.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);
    EXPECT_NE(zebGetInteger(0, ZEB_GET_CONTROL_SOCK), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_CONTROL_STATE), 1);
    char ip[32];
    EXPECT_EQ(zebGetString(0, ZEB_STR_SERVER_IP, ip, 31), 9);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(zebGetString(0, ZEB_STR_LOCAL_IP, ip, 31), 9);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_CONTROL_SOCK), 0);
    // The socket is held in the channel's queue as well as behind ZEB_GET_CONTROL_SOCK, and
    // closing has to clear both.
    EXPECT_EQ(Record()->ControlQueue.Sock, 0u);
    EXPECT_EQ(server.Commands(), (Lines{"USER anna", "PASS secret", "QUIT"}));
    EXPECT_EQ(server.ProblemText(), "");
}

// Each case plays one login against a new server and checks the result, the last reply code and
// the exact commands. The scripts end with Bye() even where the login is refused, because the
// control connection stays open after a refusal and zebClose still sends QUIT.
TEST_F(Session, LoginVariants) {
    struct Case {
        const char *Name;
        fake::Script Script;
        const char *User;
        const char *Password;
        int32_t Result;
        Lines Commands;
        // The code of the last reply the login read. When USER gets 230 and PASS then gets 202,
        // this is 202.
        int32_t ServerCode;
    } cases[] = {
        {"no user: connected, not logged on", {fake::Send(kGreeting), Bye()}, "", "x", 0, {"QUIT"}, 220},
        {"no password: USER alone decides",
         {fake::Send(kGreeting), fake::Reply("USER", "331 Password required.\r\n"), Bye()},
         "anna", "", 0, {"USER anna", "QUIT"}, 331},
        {"230 to USER still sends PASS",
         {fake::Send(kGreeting), fake::Reply("USER", "230 Come in.\r\n"), fake::Reply("PASS", "202 Not needed.\r\n"),
          Bye()},
         "anna", "pw", 0, {"USER anna", "PASS pw", "QUIT"}, 202},
        {"530 to PASS",
         {fake::Send(kGreeting), fake::Reply("USER", "331 Password required.\r\n"),
          fake::Reply("PASS", "530 Login incorrect.\r\n"), Bye()},
         "anna", "wrong", ZEB_SERVER_ERROR, {"USER anna", "PASS wrong", "QUIT"}, 530},
        {"greeting 421", {fake::Send("421 Too many users.\r\n"), Bye()}, "anna", "pw",
         ZEB_SERVER_ERROR, {"QUIT"}, 421},
        {"multi-line greeting",
         {fake::Send("220-Welcome\r\n one\r\n220 ready\r\n"), fake::Reply("USER", "331 Password required.\r\n"),
          fake::Reply("PASS", "230-Hello\r\n230 Logged in.\r\n"), Bye()},
         "anna", "pw", 0, {"USER anna", "PASS pw", "QUIT"}, 230},
        {"user and password with their own line end cut",
         {fake::Send(kGreeting), fake::Reply("USER", "331 Password required.\r\n"),
          fake::Reply("PASS", "230 Logged in.\r\n"), Bye()},
         "anna\r\n", "pw\n", 0, {"USER anna", "PASS pw", "QUIT"}, 230},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        fake::Server server(c.Script);
        EXPECT_EQ(Connect(server, c.User, c.Password), c.Result);
        // Read before zebClose, so the code belongs to the login and not to the goodbye.
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), c.ServerCode);
        zebClose(0);
        // Lets the server finish its script before its records are compared.
        server.WaitFinished(3000);
        EXPECT_EQ(server.Commands(), c.Commands);
        EXPECT_EQ(server.ProblemText(), "");
    }
}

TEST_F(Session, WrongPasswordKeepsTheReplyForTheCaller) {
    fake::Server server({fake::Send(kGreeting), fake::Reply("USER", "331 Password required.\r\n"),
                         fake::Reply("PASS", "530 Login incorrect.\r\n"), Bye()});
    EXPECT_EQ(Connect(server), ZEB_SERVER_ERROR);
    char text[128];
    // 20 characters of text plus CR LF make 22: the reply is kept whole, with its line end.
    EXPECT_EQ(zebGetString(0, ZEB_STR_ERROR_TEXT, text, 127), 22);
    EXPECT_STREQ(text, "530 Login incorrect.\r\n");
    // The fixed text "FTP server returned error. " has 27 characters, and the stored reply of 22
    // follows it, which gives 49.
    EXPECT_EQ(zebErrorText(0, ZEB_SERVER_ERROR, text, sizeof text), 49);
    EXPECT_STREQ(text, "FTP server returned error. 530 Login incorrect.\r\n");
    // A refusal by the server is no socket error, so the socket code stays 0 although the connect
    // failed.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), 0);
}

TEST_F(Session, RefusedPortAndLookupFailures) {
    // A port nobody listens on: take one from a server that has stopped.
    uint16_t port;
    {
        // The server lives only for this block. Its port is noted while it runs and has no
        // listener once the block has ended.
        fake::Server gone(fake::Script{});
        port = gone.Port();
    }
    zebSetInteger(0, ZEB_SET_SERVER_PORT, port);
    // Socket errors come back as the negated Winsock code; 10061 is a refused connection. The same
    // value can be read afterwards as the socket code.
    EXPECT_EQ(zebConnect(0, "127.0.0.1", "anna", "pw"), -10061);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), -10061);

    // Lookups are answered by a seam, so no name server is ever asked.
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t { return -11001; };
    // A negative result from the lookup is passed on unchanged as the result of the connect.
    EXPECT_EQ(zebConnect(0, "no-such-host.test", "anna", "pw"), -11001);
    Seams.HostLookup = [](const char *, uint32_t *addresses, int32_t) -> int32_t {
        addresses[0] = 0x7F000001;
        return 1;
    };
    // The choice counts from 0, so 1 asks for the second address. The lookup above returns just
    // one, and the connect fails with ZEB_CANNOT_COMPLY instead of falling back to the first.
    zebSetInteger(0, ZEB_SET_ADDRESS_CHOICE, 1);
    EXPECT_EQ(zebConnect(0, "one-address.test", "anna", "pw"), ZEB_CANNOT_COMPLY);
    // Seams is shared by the whole process, so a replaced lookup must be taken out again before
    // other code connects.
    Seams.HostLookup = nullptr;
    zebClose(0);
}

TEST_F(Session, AddressChoiceTakesTheNthAddress) {
    fake::Server server(LoginThen({Bye()}));
    Seams.HostLookup = [](const char *, uint32_t *addresses, int32_t capacity) -> int32_t {
        EXPECT_GE(capacity, 2);
        addresses[0] = 0x7F000063;  // 127.0.0.99: nobody listens there
        addresses[1] = 0x7F000001;
        return 2;
    };
    zebSetInteger(0, ZEB_SET_ADDRESS_CHOICE, 1);
    EXPECT_EQ(Connect(server), 0);
    // The name was looked up although it reads like part of an address.
    Seams.HostLookup = nullptr;
    EXPECT_EQ(Record()->ServerIP, 0x7F000001u);
    zebClose(0);
}

TEST_F(Session, DottedNameIsNotLookedUp) {
    fake::Server server(LoginThen({Bye()}));
    // A lookup is caught twice: the seam reports a failure itself, and its error result would also
    // make the connect fail.
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t {
        ADD_FAILURE() << "a dotted address was looked up";
        return -11001;
    };
    // The port is set by hand because Connect() passes a fixed host name. In the name below the
    // four leading numbers serve as the address and the rest is passed over.
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
    EXPECT_EQ(zebConnect(0, "127.0.0.1.ignored", "anna", "secret"), 0);
    Seams.HostLookup = nullptr;
    zebClose(0);
}

// Each case logs in, makes one call and compares both the command line and the raw bytes. For the
// mode, 0x141 still gives TYPE A: its low byte is 0x41, the letter A, and the higher bit does not
// change the command.
TEST_F(Session, ControlCommandsSendTheirLines) {
    struct Case {
        const char *Name;
        std::function<int32_t()> Call;
        // The line without CR LF, which is added when the expected bytes are put together.
        const char *Line;
        const char *Reply;
        int32_t Result;
    } cases[] = {
        {"NOOP", [] { return zebHello(0); }, "NOOP", "200 OK\r\n", 0},
        {"CWD", [] { return zebSetServerDir(0, "/pub/incoming"); }, "CWD /pub/incoming", "250 Okay.\r\n", 0},
        {"CWD refused", [] { return zebSetServerDir(0, "/nope"); }, "CWD /nope", "550 No such directory.\r\n",
         ZEB_SERVER_ERROR},
        {"DELE", [] { return zebDelFile(0, "old.txt"); }, "DELE old.txt", "250 Deleted.\r\n", 0},
        {"RMD", [] { return zebDelServerDir(0, "empty"); }, "RMD empty", "250 Removed.\r\n", 0},
        {"MKD", [] { return zebMakeServerDir(0, "new dir"); }, "MKD new dir", "257 \"/new dir\" created\r\n", 0},
        {"TYPE I", [] { return zebSetMode(0, 'B'); }, "TYPE I", "200 Type set to I.\r\n", 0},
        {"TYPE A", [] { return zebSetMode(0, 0x141); }, "TYPE A", "200 Type set to A.\r\n", 0},
        {"raw, its own line end cut", [] { return zebCommand(0, "SITE HELP\r\n"); }, "SITE HELP", "214 Help.\r\n", 0},
        {"raw preliminary reply is read on", [] { return zebCommand(0, "STAT"); }, "STAT",
         "150 Here it comes.\r\n211 End of status.\r\n", 0},
        {"server error above 400", [] { return zebHello(0); }, "NOOP", "421 Closing.\r\n", ZEB_SERVER_ERROR},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        fake::Server server(LoginThen({fake::Reply("", c.Reply), Bye()}));
        ASSERT_EQ(Connect(server), 0);
        EXPECT_EQ(c.Call(), c.Result);
        zebClose(0);
        server.WaitFinished(3000);
        Lines commands = server.Commands();
        // USER, PASS, the command of the case and QUIT. A fatal check, because index 2 is read
        // next.
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(commands[2], c.Line);
        // Commands() holds lines without their ends, so a doubled or missing CR LF would show only
        // in the raw bytes.
        std::string expected = std::string("USER anna\r\nPASS secret\r\n") + c.Line + "\r\nQUIT\r\n";
        EXPECT_EQ(server.Received(), expected);  // exact bytes: one line, CR LF
    }
}

TEST_F(Session, RefusedDirectoryChangeKeepsTheArgument) {
    fake::Server server(LoginThen({fake::Reply("CWD", "550 No such directory.\r\n"), Bye()}));
    ASSERT_EQ(Connect(server), 0);
    EXPECT_EQ(zebSetServerDir(0, "/pub/x"), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 550);
    char text[64];
    // 22 characters of text plus CR LF.
    EXPECT_EQ(zebGetString(0, ZEB_STR_ERROR_TEXT, text, 63), 24);
    // The record holds the directory that was asked for, even though the server refused it, so
    // this field does not prove where the session stands.
    EXPECT_STREQ(Record()->ServerDir, "/pub/x");
    zebClose(0);
}

// In the quoted form two quotes stand for one and a single quote ends the name: after q come seven
// quotes, six of them give three and the seventh closes. Without an opening quote the name still
// starts one character late, so "257 /home/x" gives "home/x".
TEST_F(Session, PrintWorkingDirectory) {
    struct Case {
        const char *Reply;
        const char *Directory;
    } cases[] = {
        {"257 \"/pub/incoming\" is current directory.\r\n", "/pub/incoming"},
        {"257 \"/\" is cwd\r\n", "/"},
        {"257 \"\" empty\r\n", ""},
        // A quote inside the name is doubled; it stands in the name once.
        {"257 \"/a\"\"b\" created\r\n", "/a\"b"},
        {"257 \"/home/q\"\"d\" is current directory.\r\n", "/home/q\"d"},
        {"257 \"q\"\"\"\"\"\"\" three\r\n", "q\"\"\""},
        {"257 \"/x\" \"\"y\"\"\r\n", "/x"},
        {"257 /home/x\r\n", "home/x"},
        // Without the quoted form a quote ends the name as it always did.
        {"257 /a\"\"b\r\n", "a"},
        // A server that ends its lines with LF alone: the line end is no
        // part of the name, in either form.
        {"257 /home/x\n", "home/x"},
        {"257 \"/pub\n", "/pub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Reply);
        fake::Server server(LoginThen({fake::Reply("PWD", c.Reply), Bye()}));
        ASSERT_EQ(Connect(server), 0);
        char buffer[256];
        // Filled with a visible character, so that a terminator the call fails to write cannot be
        // hidden by zeros. This matters most for the empty name, where the terminator is all that
        // is written.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(zebGetServerDir(0, buffer, 255), static_cast<int32_t>(std::strlen(c.Directory)));
        EXPECT_STREQ(buffer, c.Directory);
        zebClose(0);
    }
}

TEST_F(Session, PrintWorkingDirectoryIntoASmallBuffer) {
    fake::Server server(LoginThen({fake::Reply("PWD", "257 \"/pub/incoming\" is current directory.\r\n"),
                                   fake::Reply("PWD", "550 Not now.\r\n"), Bye()}));
    ASSERT_EQ(Connect(server), 0);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // The result is the full length, 13 for "/pub/incoming", although only 4 characters fit. A
    // result above the limit tells the caller that the name was cut.
    EXPECT_EQ(zebGetServerDir(0, buffer, 4), 13);
    EXPECT_STREQ(buffer, "/pub");
    // The limit does not count the terminator: four characters fill indexes 0 to 3, the terminator
    // takes index 4, and index 5 must be untouched.
    EXPECT_EQ(buffer[5], '#');
    // A known text, to show that a refused PWD leaves the caller's buffer as it was.
    std::strcpy(buffer, "keep");
    EXPECT_EQ(zebGetServerDir(0, buffer, 4), ZEB_SERVER_ERROR);
    EXPECT_STREQ(buffer, "keep");
    zebClose(0);
}

TEST_F(Session, RawCommandLineEndWithinTheLimit) {
    // Up to 253 characters go out with the CR LF the library adds; a longer
    // command would lose its line end and run into the next one, so it is
    // refused and nothing is sent.
    struct Case {
        size_t Length;
        int32_t Result;
    } cases[] = {{253, 0}, {254, ZEB_BAD_TEXT}, {255, ZEB_BAD_TEXT}, {300, ZEB_BAD_TEXT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Length);
        // The fallback reply answers the SITE command if it arrives, and the script works just as
        // well when the library refuses it and only QUIT comes.
        fake::Server server(LoginThen({fake::Serve({{"QUIT", "221 Bye.\r\n"}}, "200 OK\r\n")}));
        ASSERT_EQ(Connect(server), 0);
        // "SITE " has 5 characters, so the whole command is exactly Length long.
        std::string command = "SITE " + std::string(c.Length - 5, 'x');
        EXPECT_EQ(zebCommand(0, command.c_str()), c.Result);
        zebClose(0);
        server.WaitFinished(3000);
        std::string login = "USER anna\r\nPASS secret\r\n";
        // For a refused command QUIT must follow the login directly, which proves that no part of
        // the command was sent.
        EXPECT_EQ(server.Received(), login + (c.Result == 0 ? command + "\r\n" : "") + "QUIT\r\n");
    }
}

TEST_F(Session, NonBlockingStyleResults) {
    SettingsGuard restore;
    // The reply comes well after the pause that follows the command.
    fake::Server server(LoginThen({fake::Do([](fake::Session &s) {
                                       std::string line;
                                       return s.ReadLine(&line, 3000) && s.Pause(500) && s.Send("200 OK\r\n");
                                   }),
                                   Bye()}));
    ASSERT_EQ(Connect(server), 0);
    // Switched after the login, which still runs to its end in one call. From here zebHello only
    // arms the command and zebDriver carries it out.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    // Shorter than the server's 500 ms pause, so the driver is seen both waiting out the delay and
    // polling for the reply.
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 150);
    ASSERT_EQ(zebHello(0), 0);
    uint32_t steps = Record()->StepCount;
    // The command state runs and names its reply state; the pause after the
    // command shows as 9999; then the reply state runs until the reply came.
    EXPECT_EQ(zebDriver(0), 241);
    EXPECT_EQ(Record()->StepCount, steps + 1);
    std::vector<int32_t> results;
    int32_t r;
    uint32_t start = PlatTick();
    while ((r = zebDriver(0)) > 0 && PlatTick() - start < 5000) results.push_back(r);
    // The loop also stops after 5 seconds; r is then still positive and this check fails instead
    // of the test hanging.
    EXPECT_EQ(r, 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front(), ZEB_DRIVER_WAITING);
    EXPECT_EQ(results.back(), 241);
    for (int32_t value : results) EXPECT_TRUE(value == 241 || value == ZEB_DRIVER_WAITING) << value;
    // Steps that only waited ran no state.
    uint32_t ran = 0;
    for (int32_t value : results) ran += value == 241 ? 1 : 0;
    // One step for the command state, one for each 241 in the list, and one for the last call,
    // which returned 0 and so is not in the list. With four 241 results the count rises by 6.
    EXPECT_EQ(Record()->StepCount, steps + 1 + ran + 1);
    // Back to the blocking style, so that the close below runs to its end within one call.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    zebClose(0);
}

TEST_F(Session, SilentServerTimesOut) {
    fake::Server server(LoginThen({fake::Expect("NOOP"), fake::Silence(3000)}));
    ASSERT_EQ(Connect(server), 0);
    OpenLog();
    // Lowered only after the login, which keeps the longer wait of the fixture.
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 400);
    uint32_t start = PlatTick();
    EXPECT_EQ(zebHello(0), ZEB_TIMEOUT);
    uint32_t took = PlatTick() - start;
    // The lower bound leaves 20 ms for clock granularity. The upper bound lies below the server's
    // 3000 ms of silence, so the call ended by its own limit and not because the server moved on.
    EXPECT_GE(took, 380u);
    EXPECT_LT(took, 2500u);
    EXPECT_NE(Log().find("TimeStop exceeded ["), std::string::npos);
    // The script has no answer for a goodbye, so the session is aborted rather than closed.
    zebAbort(0);
}

TEST_F(Session, GreetingSlowerThanLineWaitIsStillRead) {
    fake::Server server({fake::Silence(500), fake::Send(kGreeting), fake::Reply("USER", "331 Password.\r\n"),
                         fake::Reply("PASS", "230 Ok.\r\n"), Bye()});
    // The greeting comes after 500 ms, later than this wait but well within the 2000 ms response
    // wait. The connect succeeds only if the longer one governs the first line.
    zebSetInteger(0, ZEB_SET_LINE_WAIT, 100);
    EXPECT_EQ(Connect(server), 0);
    zebClose(0);
}

TEST_F(Session, ServerThatHangsUpInsteadOfReplying) {
    fake::Server server(LoginThen({fake::Expect("NOOP"), fake::Close()}));
    ASSERT_EQ(Connect(server), 0);
    // The server reads NOOP before it closes, so the command did go out and it is the reply that
    // is missing.
    EXPECT_EQ(zebHello(0), ZEB_SOCKET_CLOSED);
    zebClose(0);
}

TEST_F(Session, QuitAnsweredByAHangUpIsAFinishedSession) {
    fake::Server server(LoginThen({fake::Expect("QUIT"), fake::Close()}));
    ASSERT_EQ(Connect(server), 0);
    // The same hang-up that fails a NOOP counts as success here, because a closed connection is
    // what QUIT asks for.
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(Record()->ControlSock, 0u);
}

// A server that ends an idle session (a 421 for its idle timeout and a
// close, or a close or reset alone) has gone before the next command: the
// command is not sent into the dead connection, whose only answer would be
// the reset our own write provokes. The command fails with how the
// connection ended, and the goodbye has nothing left to say goodbye on.
TEST_F(Session, ServerThatEndedAnIdleSession) {
    struct Case {
        const char *Name;
        std::vector<fake::Step> End;
        int32_t Result;
        bool Sent;  // the NOOP went out before the server hung up
    };
    const std::vector<Case> cases = {
        {"421 and close", {fake::Send("421 Timeout.\r\n"), fake::Close()}, ZEB_SOCKET_CLOSED, false},
        {"close", {fake::Close()}, ZEB_SOCKET_CLOSED, false},
        {"reset", {fake::Reset()}, -10054, false},
        {"close instead of the reply", {fake::Expect("NOOP"), fake::Close()}, ZEB_SOCKET_CLOSED, true},
    };
    for (const Case &c : cases) {
        // Both styles must give the same result, the same log and the same closed socket. Each run
        // has a server of its own, since the script ends the connection.
        for (int32_t autoCall : {1, 0}) {
            SCOPED_TRACE(std::string(c.Name) + (autoCall ? ", blocking" : ", caller-driven"));
            fake::Server server(LoginThen(c.End));
            ASSERT_EQ(Connect(server), 0);
            // The hang-up must have happened before the command is tried. Where the script expects
            // NOOP first, this wait would run out, as the server cannot finish until the command
            // arrives.
            if (!c.Sent) {
                ASSERT_TRUE(server.WaitFinished(2000));
            }
            OpenLog();
            zebSetInteger(0, ZEB_SET_AUTO_CALL, autoCall);
            // In the blocking style this is already the final result. In the caller-driven style
            // it only says that the command was armed, and the loop below replaces it.
            int32_t r = zebHello(0);
            uint32_t start = PlatTick();
            if (!autoCall)
                while ((r = zebDriver(0)) > 0 && PlatTick() - start < 5000) {
                }
            EXPECT_EQ(r, c.Result);
            if (!c.Sent) {
                EXPECT_EQ(zebGetInteger(0, ZEB_GET_SOCK_CODE), c.Result);
            }
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
            EXPECT_EQ(zebClose(0), 0);
            // The log shows what was really sent: the NOOP appears only where the server was still
            // there to take it, the QUIT in none of the cases.
            std::string log = Log();
            EXPECT_EQ(log.find("S: NOOP") != std::string::npos, c.Sent) << log;
            EXPECT_EQ(log.find("S: QUIT"), std::string::npos) << log;
            EXPECT_EQ(Record()->ControlSock, 0u);
        }
    }
}

TEST_F(Session, QuitRefusedStillClosesEverything) {
    fake::Server server(LoginThen({fake::Reply("QUIT", "500 No.\r\n"), Bye()}));
    ASSERT_EQ(Connect(server), 0);
    OpenLog();
    // The refusal is reported, yet it does not stop the clean-up: the socket and the log file are
    // closed all the same.
    EXPECT_EQ(zebClose(0), ZEB_SERVER_ERROR);
    EXPECT_EQ(Record()->ControlSock, 0u);
    EXPECT_EQ(Record()->LogFile, 0);
    EXPECT_NE(Log().find("Closing control socket\r\n"), std::string::npos);
}

TEST_F(Session, CallerDrivenCloseEndsWithSocketAndLogClosed) {
    fake::Server server(LoginThen({fake::Reply("QUIT", "221 Bye.\r\n"), Bye()}));
    ASSERT_EQ(Connect(server), 0);
    OpenLog();
    // Set after connecting, so only the close is driven by the caller.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_NE(Record()->ControlSock, 0u);  // only armed so far
    int32_t r;
    uint32_t start = PlatTick();
    while ((r = zebDriver(0)) > 0 && PlatTick() - start < 5000) {
    }
    EXPECT_EQ(r, 0);
    // Once the driver returns 0 nothing is left for the caller to do: the socket, the channel's
    // log file and the trace file are all closed.
    EXPECT_EQ(Record()->ControlSock, 0u);
    EXPECT_EQ(Record()->LogFile, 0);
    EXPECT_EQ(TraceFile, 0);
    EXPECT_TRUE(server.WaitFinished(3000));
    ASSERT_FALSE(server.Commands().empty());
    EXPECT_EQ(server.Commands().back(), "QUIT");
}

TEST_F(Session, QuitPauseIsFourStateDelays) {
    SettingsGuard restore;
    fake::Server server(LoginThen({fake::Reply("QUIT", "221 Bye.\r\n"), Bye()}));
    ASSERT_EQ(Connect(server), 0);
    // Set after the login, so that the delay lengthens only the close that is timed: four delays
    // of 100 ms make the 400 ms below.
    zebSetInteger(0, ZEB_SET_STATE_DELAY, 100);
    uint32_t start = PlatTick();
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_GE(PlatTick() - start, 400u);
}

TEST_F(Session, ReconnectClosesTheOldControlSocket) {
    // One script for each connection, played in the order in which the client connects.
    fake::Server server(std::vector<fake::Script>{LoginThen({Bye()}), LoginThen({Bye()})});
    ASSERT_EQ(Connect(server), 0);
    ASSERT_EQ(Connect(server), 0);
    // The first connection was closed by the client, so its script ended.
    EXPECT_EQ(server.Accepted(), 2);
    zebClose(0);
    EXPECT_TRUE(server.WaitFinished(3000));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(Session, LogOfASuccessfulConnectInOrder) {
    fake::Server server(LoginThen({fake::Reply("PASS", "202 Already.\r\n"), fake::Reply("QUIT", "221 Bye.\r\n")}));
    // Opened before the connect, so that the log holds the session from its first line.
    OpenLog();
    ASSERT_EQ(Connect(server), 0);
    // A password can also go out as a raw command. The log must cut it there too and show just
    // PASS.
    zebCommand(0, "PASS hidden-too");
    zebClose(0);
    std::string log = Log();
    const char *order[] = {
        "*** zebConnect\r\n",
        "<101:",
        "ZEB Win32 Version 2.3.0 Build 8\r\n",
        "Description:  '",
        "LocalHost: '",
        "Server: '127.0.0.1'\r\n",
        "ServerIP = 127.0.0.1\r\n",
        "R: ",
        "<102:",
        "LocalIP=[127.0.0.1]\r\n",
        "<103:",
        "ZEB is connected.\r\n",
        "R: 220 Fake FTP ready\r\n",
        "<104:",
        "S: USER anna\r\n\r\n",
        "<105:",
        "R: 331 Password required.\r\n",
        "<106:",
        "S: PASS\r\n\r\n",
        "<107:",
        "R: 230 Logged in.\r\n",
        "*** zebCommand\r\n",
        "'PASS'\r\n",
        "S: PASS\r\n\r\n",
        "*** zebClose\r\n",
        "<220:",
        "S: QUIT\r\n\r\n",
        "Closing control socket\r\n",
    };
    // Each search starts behind the previous find, so the pieces must come in this order, with
    // other text allowed between them. "S: PASS" is listed twice, and the second find has to be a
    // later entry, the one from zebCommand.
    size_t at = 0;
    for (const char *piece : order) {
        size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << log;
        at = found + std::strlen(piece);
    }
    // Neither password may stand anywhere in the log, whether it came from the login or from the
    // raw command.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("hidden-too"), std::string::npos);
}
