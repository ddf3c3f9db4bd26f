// UTF-8 names (code 172): FEAT and OPTS UTF8 ON after the login against the
// scripted server, and Cyrillic and Latin-1 names both ways, local and
// remote, against pyftpdlib (which lists UTF8), on both targets.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "support/real_servers.h"
#include "support/tls_servers.h"
#include "support/transfer_fixture.h"

namespace {

using Utf8Names = FakeTransferTest;

struct FeatureCase {
    const char *Name;
    const char *Feat;    // the reply to FEAT
    const char *Opts;    // the reply to OPTS UTF8 ON, if it comes
    bool OptsSent;
    int32_t ServerUtf8;  // query 173 afterwards
};

TEST_F(Utf8Names, FeatThenOptsUtf8OnlyWhenTheServerListsIt) {
    const FeatureCase cases[] = {
        {"lists UTF8, takes OPTS", "211-Features:\r\n MDTM\r\n UTF8\r\n SIZE\r\n211 End\r\n", "200 UTF8 on.\r\n", true, 2},
        {"lists utf8 in lower case, refuses OPTS", "211-Features:\r\n utf8\r\n211 End\r\n", "501 No.\r\n", true, 1},
        {"lists other features", "211-Features:\r\n MDTM\r\n UTF8X\r\n LANG EN\r\n211 End\r\n", "", false, 0},
        {"a UTF8 that is no feature line", "211-UTF8\r\n211 End\r\n", "", false, 0},
        {"knows no FEAT", "500 Unknown command.\r\n", "", false, 0},
        {"refuses FEAT", "530 Not now.\r\n", "", false, 0},
        {"one line, no features", "211 No features.\r\n", "", false, 0},
    };
    for (const FeatureCase &c : cases) {
        SCOPED_TRACE(c.Name);
        fake::Server server(
            LoggedOn({fake::Serve({{"FEAT", c.Feat}, {"OPTS UTF8 ON", c.Opts}, {"NOOP", "200 OK.\r\n"}})}));
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_UTF8_NAMES, 1), 1);
        Connect(server, true);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_UTF8), c.ServerUtf8);
        // The session goes on as usual afterwards: the next reply is NOOP's.
        EXPECT_EQ(zebHello(0), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 200);
        std::vector<std::string> expected{"FEAT"};
        if (c.OptsSent) expected.push_back("OPTS UTF8 ON");
        expected.push_back("NOOP");
        EXPECT_EQ(AfterLogin(server), expected);
        EXPECT_EQ(server.ProblemText(), "");
        zebAbort(0);
    }
}

TEST_F(Utf8Names, OffByDefaultNothingMoreIsSent) {
    fake::Server server(LoggedOn({fake::Serve({{"NOOP", "200 OK.\r\n"}})}));
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_UTF8_NAMES), 0);
    Connect(server, true);
    EXPECT_EQ(zebHello(0), 0);
    EXPECT_EQ(AfterLogin(server), (std::vector<std::string>{"NOOP"}));
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_UTF8), 0);
}

// A FEAT that is never answered ends the login as every unanswered command
// does: within ResponseWait, with -22, and the connection is given up.
TEST_F(Utf8Names, UnansweredFeatIsBoundedByResponseWait) {
    fake::Server server(LoggedOn({fake::Expect("FEAT"), fake::Silence(5000)}));
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 500);
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_UTF8_NAMES, 1), 1);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
    const uint32_t start = PlatTick();
    EXPECT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), ZEB_TIMEOUT);
    EXPECT_LT(PlatTick() - start, 3000u);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_CONTROL_SOCK), 0);
}

TEST_F(Utf8Names, SettingTakesZeroOrOneAndTheQueryIsNoSetting) {
    for (int32_t value : {-1, 2, INT32_MAX}) {
        EXPECT_EQ(zebSetInteger(0, ZEB_SET_UTF8_NAMES, value), ZEB_CANNOT_COMPLY) << value;
        EXPECT_EQ(zebGetInteger(0, ZEB_SET_UTF8_NAMES), 0) << value;
    }
    EXPECT_EQ(zebSetInteger(0, ZEB_GET_SERVER_UTF8, 1), -1);
}

// ---- Local files under UTF-8 names -------------------------------------

// The file at a path written in UTF-8, read and written the way this
// platform reaches such a name (the wide-character calls on Win32).
#if defined(_WIN32)
std::wstring Wide(const std::string &utf8) {
    wchar_t buffer[1024];
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, buffer, 1024);
    return n > 0 ? std::wstring(buffer) : std::wstring();
}
FILE *OpenUtf8(const std::string &path, const wchar_t *mode) { return _wfopen(Wide(path).c_str(), mode); }
#else
FILE *OpenUtf8(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }
#endif
#if defined(_WIN32)
#define ZEB_MODE(m) L##m
#else
#define ZEB_MODE(m) m
#endif

bool WriteUtf8File(const std::string &path, const std::string &bytes) {
    FILE *file = OpenUtf8(path, ZEB_MODE("wb"));
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// The bytes, or "<missing>" when the name reaches no file.
std::string ReadUtf8File(const std::string &path) {
    FILE *file = OpenUtf8(path, ZEB_MODE("rb"));
    if (!file) return "<missing>";
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

void RemoveUtf8File(const std::string &path) {
#if defined(_WIN32)
    DeleteFileW(Wide(path).c_str());
#else
    std::remove(path.c_str());
#endif
}

bool MakeUtf8Directory(const std::string &path) {
#if defined(_WIN32)
    return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

void RemoveUtf8Directory(const std::string &path) {
#if defined(_WIN32)
    RemoveDirectoryW(Wide(path).c_str());
#else
    rmdir(path.c_str());
#endif
}

// "ж.txt" (Cyrillic, outside every ANSI code page of the West) and "rü"
// (Latin-1, which CP1252 would send as the byte 0xFC).
const char *const kNames[] = {"\xD0\xB6.txt", "r\xC3\xBC"};

class Utf8RealNames : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_UTF8_NAMES, 1), 1);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    }
    TempDir Dir;
};

TEST_F(Utf8RealNames, CyrillicAndLatin1NamesBothWaysAgainstPyftpdlib) {
    ZEB_NEED_REAL_SERVER("pyftpdlib", server);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
    // pyftpdlib lists UTF8 and answers OPTS UTF8 ON with 501.
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_UTF8), 1);
    ASSERT_EQ(zebSetMode(0, 'B'), 0);
    std::random_device random;
    const std::string tag = std::to_string(random() % 1000000u);
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        const std::string local = std::string(name);
        const std::string remote = tag + "-" + name;
        const std::string bytes = "bytes of " + remote + "\n";
        ASSERT_TRUE(WriteUtf8File(Dir.File(local), bytes));
        // Up under the local name, stored under the remote one, as UTF-8.
        EXPECT_EQ(zebPutFile(0, (local + ":" + remote).c_str()), 0);
        EXPECT_EQ(ReadUtf8File(server->LocalPath(remote)), bytes);
        // And down again into a new local file of that name.
        RemoveUtf8File(Dir.File(local));
        EXPECT_EQ(zebGetFile(0, (remote + ":" + local).c_str()), 0);
        EXPECT_EQ(ReadUtf8File(Dir.File(local)), bytes);
        // The listing names it in UTF-8 as well.
        char list[8192] = {};
        EXPECT_GT(zebGetList(0, 1, list, sizeof list - 1), 0);
        EXPECT_NE(std::string(list).find(remote), std::string::npos) << list;
        EXPECT_EQ(zebDelFile(0, remote.c_str()), 0);
        RemoveUtf8File(Dir.File(local));
    }
    EXPECT_EQ(zebClose(0), 0);
}

// A local directory under a UTF-8 name is taken and written into.
TEST_F(Utf8RealNames, LocalDirectoryUnderAUtf8Name) {
    fake::DataLink data;
    fake::Server server(
        LoggedOn({fake::Reply("FEAT", "500 Unknown command.\r\n"), data.Pasv(), data.Download("RETR a", "inside")}));
    const std::string directory = Dir.File("\xD0\xBA\xD0\xB0\xD1\x82\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xB3");  // "каталог"
    ASSERT_TRUE(MakeUtf8Directory(directory));
    ASSERT_EQ(zebSetLocalDir(0, directory.c_str()), 0);
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
    ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0);
    EXPECT_EQ(zebGetFile(0, "a:\xD0\xB6"), 0);
    EXPECT_EQ(ReadUtf8File(directory + PathSeparator() + "\xD0\xB6"), "inside");
    RemoveUtf8File(directory + PathSeparator() + "\xD0\xB6");
    RemoveUtf8Directory(directory);
}

}  // namespace

namespace {

// The process's current directory under a UTF-8 name, for the time of one
// test (through the wide-character call on Win32).
struct CurrentDirectory {
    explicit CurrentDirectory(const std::string &utf8) {
#if defined(_WIN32)
        wchar_t old[MAX_PATH + 1];
        GetCurrentDirectoryW(MAX_PATH + 1, old);
        Saved = old;
        Changed = SetCurrentDirectoryW(Wide(utf8).c_str()) != 0;
#else
        char old[4096];
        Saved = getcwd(old, sizeof old) ? old : "/";
        Changed = chdir(utf8.c_str()) == 0;
#endif
    }
    ~CurrentDirectory() {
#if defined(_WIN32)
        SetCurrentDirectoryW(Saved.c_str());
#else
        if (chdir(Saved.c_str()) != 0) std::perror("chdir");
#endif
    }
#if defined(_WIN32)
    std::wstring Saved;
#else
    std::string Saved;
#endif
    bool Changed = false;
};

// zebAttach takes the local directory from the process's current one, in
// the 8-bit code page; turning UTF-8 names on reads it again, so that a
// directory named outside ASCII is still reached (a directory the caller
// set stays as set).
TEST(Utf8LocalDir, DefaultDirectoryIsReadAgainInUtf8) {
    TempDir dir;
    const std::string name = dir.File("\xD0\xB4\xD0\xBE\xD0\xBC");  // "дом"
    ASSERT_TRUE(MakeUtf8Directory(name));
    {
        CurrentDirectory inside(name);
        ASSERT_TRUE(inside.Changed);
        ASSERT_EQ(zebAttach(1, 0), 1);
        ASSERT_EQ(zebSetInteger(0, ZEB_SET_UTF8_NAMES, 1), 1);
        char local[300] = {};
        ASSERT_GT(zebGetLocalDir(0, local, 255), 0);
        EXPECT_EQ(std::string(local), name);
        // A file opened relative to it lands in that directory.
        fake::DataLink data;
        fake::Server server(
            LoggedOn({fake::Reply("FEAT", "500 Unknown command.\r\n"), data.Pasv(), data.Download("RETR a", "here")}));
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0);
        EXPECT_EQ(zebGetFile(0, "a"), 0);
        EXPECT_EQ(ReadUtf8File(name + PathSeparator() + "a"), "here");
        zebAbort(0);
        zebRelease();
    }
    RemoveUtf8File(name + PathSeparator() + "a");
    RemoveUtf8Directory(name);
}

}  // namespace

namespace {

// The commands of a log ("S: " lines), USER and PASS without their argument.
std::vector<std::string> SentCommands(const std::string &log) {
    std::vector<std::string> sent;
    size_t at = 0;
    while ((at = log.find("S: ", at)) != std::string::npos) {
        if (at != 0 && log[at - 1] != '\n') {
            at += 3;
            continue;
        }
        size_t end = log.find("\r\n", at);
        std::string command = log.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
        if (command.rfind("USER", 0) == 0 || command.rfind("PASS", 0) == 0) command = command.substr(0, 4);
        sent.push_back(command);
        at = end == std::string::npos ? log.size() : end;
    }
    return sent;
}

// Under TLS the features are asked once the protection stands: after PROT,
// also where PBSZ and PROT are put off until after the login.
TEST_F(Utf8RealNames, FeaturesFollowTheProtectionOfTls) {
    struct Case {
        const char *Server;
        int32_t Mode;
        std::vector<std::string> Commands;
        int32_t ServerUtf8;
    } cases[] = {
        // The scripted server answers FEAT with 502.
        {"loginfirsttls", ZEB_TLS_IMPLICIT, {"PBSZ 0", "USER", "PASS", "PBSZ 0", "PROT P", "FEAT"}, 0},
        // pyftpdlib lists UTF8 and refuses OPTS UTF8 ON.
        {"pyftpdlibtls", ZEB_TLS_EXPLICIT, {"AUTH TLS", "PBSZ 0", "PROT P", "USER", "PASS", "FEAT", "OPTS UTF8 ON"}, 1},
    };
    int index = 0;
    for (const Case &c : cases) {
        ZEB_NEED_TLS_SERVER(c.Server, server);
        SCOPED_TRACE(c.Server);
        ASSERT_GE(zebSetString(0, ZEB_STR_TLS_CA, TlsCertFile("ca.pem").c_str()), 0);
        const std::string logPath = Dir.File("features" + std::to_string(index++) + ".log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, logPath.c_str()), 0);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
        zebSetInteger(0, ZEB_SET_TLS_MODE, c.Mode);
        ASSERT_EQ(zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str()), 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 1);
        EXPECT_EQ(SentCommands(ReadFile(logPath)), c.Commands);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_UTF8), c.ServerUtf8);
        zebClose(0);
    }
}

}  // namespace
