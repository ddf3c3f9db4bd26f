// Text arguments are taken whole or refused: a name, directory or command
// longer than its field, or with more text after a CR or LF, is refused with
// -35 and nothing is sent; one line end at the very end is cut off. Local
// paths that do not fit fail with -28 and touch nothing; the writability
// probe of zebSetLocalDir never touches a file that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/files.h"
#include "support/transfer_fixture.h"
#include "transport/text.h"

namespace {

TEST(ArgumentLength, WholeOrRefused) {
    struct Case {
        std::string Text;
        uint32_t Limit;
        int32_t Length;
    } cases[] = {
        {"", 5, 0},
        {"abcde", 5, 5},
        {"abcdef", 5, kTextTooLong},
        {"abc\r\n", 5, 3},
        {"abc\n", 5, 3},
        {"abc\r", 5, 3},
        {"abcde\r\n", 5, 5},          // the line end does not count
        {"abcdef\r\n", 5, kTextTooLong},
        {"a\r\nDELE victim", 20, kTextLineBreak},
        {"a\nb", 5, kTextLineBreak},
        {"a\r\n\r\n", 5, kTextLineBreak},  // one line end, not two
        {"a\n\r", 5, kTextLineBreak},
        {"\r\n", 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ArgumentLength(c.Text.c_str(), c.Limit), c.Length);
    }
    EXPECT_EQ(ArgumentLength(nullptr, 5), 0);
    // A caller's buffer without a terminator ends where the buffer does.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ArgumentLength(unterminated, 10, 4), 4);
    EXPECT_EQ(ArgumentLength(unterminated, 3, 4), kTextTooLong);
    const char withLineEnd[4] = {'a', 'b', '\r', '\n'};
    EXPECT_EQ(ArgumentLength(withLineEnd, 10, 4), 2);
}

using TextArguments = FakeTransferTest;

struct Refusal {
    const char *Name;
    std::function<int32_t()> Call;
    int32_t Result;
};

// Every export that takes a text, with the cases of the fault reports: a
// DELE of a long path deleted the file named by its first 255 characters, a
// DELE with a second line deleted the first name, a 254-character raw
// command went out ending in a bare CR.
TEST_F(TextArguments, RefusedTextsSendNothing) {
    const std::string longPath = std::string(255, 'A') + "/important.txt";
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    const std::string command254 = "SITE " + std::string(249, 'x');
    Refusal cases[] = {
        {"DELE of a long path", [&] { return zebDelFile(0, longPath.c_str()); }, ZEB_BAD_TEXT},
        {"DELE with a second line", [] { return zebDelFile(0, "a\r\nDELE victim"); }, ZEB_BAD_TEXT},
        {"DELE of 256 characters", [&] { return zebDelFile(0, name256.c_str()); }, ZEB_BAD_TEXT},
        {"raw command of 254 characters", [&] { return zebCommand(0, command254.c_str()); }, ZEB_BAD_TEXT},
        {"raw command with a second line", [] { return zebCommand(0, "SITE HELP\r\nNOOP"); }, ZEB_BAD_TEXT},
        {"CWD with a second line", [] { return zebSetServerDir(0, "/pub\nDELE x"); }, ZEB_BAD_TEXT},
        {"CWD of 256 characters", [&] { return zebSetServerDir(0, name256.c_str()); }, ZEB_BAD_TEXT},
        {"RMD with a second line", [] { return zebDelServerDir(0, "d\rRMD e"); }, ZEB_BAD_TEXT},
        {"MKD of 256 characters", [&] { return zebMakeServerDir(0, name256.c_str()); }, ZEB_BAD_TEXT},
        {"RETR with a second line", [] { return zebGetFile(0, "a.txt\r\nDELE b"); }, ZEB_BAD_TEXT},
        {"RETR with a line end before the separator", [] { return zebGetFile(0, "a.txt\r\n:b.txt"); },
         ZEB_BAD_TEXT},
        {"RETR of a long remote name", [&] { return zebGetFile(0, (name256 + ":b").c_str()); }, ZEB_BAD_TEXT},
        {"RETR into a long local name", [&] { return zebGetFile(0, ("a:" + name256).c_str()); }, ZEB_BAD_TEXT},
        {"STOR under a long remote name", [&] { return zebPutFile(0, ("up.txt:" + name256).c_str()); },
         ZEB_BAD_TEXT},
        {"STOR with a second line", [] { return zebPutFile(0, "up.txt:x\nDELE y"); }, ZEB_BAD_TEXT},
        {"LIST argument with a second line",
         [] {
             char buffer[64] = "pub\r\nDELE x";
             return zebGetList(0, 2, buffer, sizeof buffer);
         },
         ZEB_BAD_TEXT},
        {"connect as a user with a second line", [] { return zebConnect(0, "127.0.0.1", "anna\r\nDELE x", "pw"); },
         ZEB_BAD_TEXT},
        {"connect with a password of 65 characters",
         [] { return zebConnect(0, "127.0.0.1", "anna", std::string(65, 'p').c_str()); }, ZEB_BAD_TEXT},
        {"connect to a server name of 65 characters",
         [] { return zebConnect(0, std::string(65, 's').c_str(), "anna", "pw"); }, ZEB_BAD_TEXT},
    };
    ASSERT_TRUE(WriteFile(Dir.File("up.txt"), "up"));
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    const std::string serverDir = Record()->ServerDir;
    const std::string fileName = Record()->FileName;
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Call(), c.Result);
        EXPECT_EQ(Record()->NextState, 0);
        EXPECT_EQ(Record()->FileHandle, 0);
    }
    // Nothing refused was taken into the channel's fields either.
    EXPECT_EQ(std::string(Record()->ServerDir), serverDir);
    EXPECT_EQ(std::string(Record()->FileName), fileName);
    EXPECT_TRUE(Logged("Text refused: too long\r\n"));
    EXPECT_TRUE(Logged("Text refused: more after a line end\r\n"));
    // The session that stands is untouched by the refused connects.
    EXPECT_EQ(zebHello(0), ZEB_SERVER_ERROR);  // answered 502 by the script: the session is alive
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"NOOP", "QUIT"}));
    EXPECT_EQ(server.Accepted(), 1);
}

// At their limits, and with the one line end a caller may pass, the texts
// go out whole.
TEST_F(TextArguments, TextsAtTheirLimitGoOutWhole) {
    const std::string name255(255, 'n');
    const std::string command253 = "SITE " + std::string(248, 'x');
    fake::Server server(LoggedOn({fake::Serve(
        {{"QUIT", "221 Bye.\r\n"}, {"DELE", "250 Deleted.\r\n"}, {"CWD", "250 Okay.\r\n"}, {"SITE", "200 Done.\r\n"}})}));
    Connect(server, true);
    EXPECT_EQ(zebDelFile(0, name255.c_str()), 0);
    EXPECT_EQ(zebDelFile(0, (name255 + "\r\n").c_str()), 0);
    EXPECT_EQ(zebSetServerDir(0, "/pub\n"), 0);
    EXPECT_EQ(zebCommand(0, (command253 + "\r").c_str()), 0);
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(AfterLogin(server),
              (std::vector<std::string>{"DELE " + name255, "DELE " + name255, "CWD /pub", command253, "QUIT"}));
}

// A local directory so long that LocalDir and the name do not fit in the
// path: with a 241-character directory a download wrote "report-2024-f",
// and an upload sent that file's bytes under the full name.
TEST_F(TextArguments, LocalPathThatDoesNotFitTouchesNothing) {
    std::string deep = Dir.Path;
    while (241 - deep.size() > 42) deep += PathSeparator() + std::string(40, 'd');
    deep += PathSeparator() + std::string(241 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 241u);
    std::error_code error;
    std::filesystem::create_directories(deep, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(zebSetLocalDir(0, deep.c_str()), 0);
    const std::string name = "report-2024-final-version.bin";
    // What a cut path would have named.
    const std::string cut = (deep + PathSeparator() + name).substr(0, 254);
    ASSERT_TRUE(WriteFile(cut, "the wrong file"));
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    EXPECT_EQ(zebGetFile(0, name.c_str()), ZEB_FILE_OPEN_ERROR);
    EXPECT_EQ(zebPutFile(0, name.c_str()), ZEB_FILE_OPEN_ERROR);
    EXPECT_EQ(ReadFile(cut), "the wrong file");
    EXPECT_TRUE(Logged("Cannot open '" + deep + PathSeparator() + name + "'\r\n"));
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{"QUIT"});
}

// ---- zebSetLocalDir ---------------------------------------------------------

using LocalDirText = AttachedTest<1>;

TEST_F(LocalDirText, TooLongOrBrokenDirectoryIsRefused) {
    TempDir dir;
    ASSERT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    const std::string before = Record()->LocalDir;
    const std::string huge = dir.Path + PathSeparator() + std::string(4000, 'x');
    const std::string just255 = dir.Path + std::string(255 - dir.Path.size(), 'y');
    EXPECT_EQ(zebSetLocalDir(0, huge.c_str()), ZEB_FILE_OPEN_ERROR);
    EXPECT_EQ(zebSetLocalDir(0, just255.c_str()), ZEB_FILE_OPEN_ERROR);  // no room for the separator
    EXPECT_EQ(zebSetLocalDir(0, (dir.Path + "\r\nrest").c_str()), ZEB_BAD_TEXT);
    EXPECT_EQ(std::string(Record()->LocalDir), before);
    // Its own line end is cut off, as for every text.
    EXPECT_EQ(zebSetLocalDir(0, (dir.Path + "\r\n").c_str()), 0);
    EXPECT_EQ(std::string(Record()->LocalDir), dir.Path + PathSeparator());
}

// The probe is made under a name of its own, created only where nothing of
// that name exists, and removed again: a user's "$$$$.TMP" and a link
// planted under that name keep what they hold, and the directory holds
// afterwards what it held before.
TEST_F(LocalDirText, ProbeTouchesNoFileThatExists) {
    TempDir dir;
    TempDir elsewhere;
    ASSERT_TRUE(WriteFile(dir.File("$$$$.TMP"), "the user's own file"));
    const std::string victim = elsewhere.File("victim.bin");
    ASSERT_TRUE(WriteFile(victim, std::string(100000, 'v')));
#ifndef _WIN32
    TempDir planted;
    std::error_code error;
    std::filesystem::create_symlink(victim, planted.File("$$$$.TMP"), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(zebSetLocalDir(0, planted.Path.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(planted.File("$$$$.TMP")));
#endif
    auto entries = [](const std::string &path) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().string());
        return names;
    };
    const std::vector<std::string> before = entries(dir.Path);
    EXPECT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    EXPECT_EQ(entries(dir.Path), before);
    EXPECT_EQ(ReadFile(dir.File("$$$$.TMP")), "the user's own file");
    EXPECT_EQ(ReadFile(victim).size(), 100000u);
}

// The exclusive creation the probe relies on: an existing file, a link to
// one and a link that points nowhere are all names that exist.
TEST(FileCreateNew, NeverOpensWhatExists) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("file"), "contents"));
    EXPECT_EQ(PlatFileCreateNew(dir.File("file").c_str(), false), PlatFileExists);
    EXPECT_EQ(ReadFile(dir.File("file")), "contents");
#ifndef _WIN32
    std::error_code error;
    std::filesystem::create_symlink(dir.File("file"), dir.File("link"), error);
    ASSERT_FALSE(error);
    std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(PlatFileCreateNew(dir.File("link").c_str(), false), PlatFileExists);
    EXPECT_EQ(PlatFileCreateNew(dir.File("dangling").c_str(), false), PlatFileExists);
    EXPECT_EQ(ReadFile(dir.File("file")), "contents");
    EXPECT_FALSE(FileExists(dir.File("nowhere")));
#endif
    int32_t file = PlatFileCreateNew(dir.File("new").c_str(), true);
    ASSERT_GT(file, 0);
    EXPECT_EQ(PlatFileWrite(file, "x", 1), 1);
    PlatFileClose(file);
    EXPECT_EQ(ReadFile(dir.File("new")), "x");
    EXPECT_LT(PlatFileCreateNew(dir.File("missing/new").c_str(), false), 0);
}

}  // namespace
