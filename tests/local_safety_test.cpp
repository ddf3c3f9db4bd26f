// What a local file of a transfer may be: names that stay inside LocalDir
// (a name as a server listed it can point anywhere), positions the system
// accepts, and REST offsets that are offsets. Each refusal comes before
// anything is sent, and no file is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "frame/channel.h"
#include "support/transfer_fixture.h"

namespace {

// The names are split at '|' here, so that a drive's ':' stays in them.
class LocalSafety : public FakeTransferTest {
protected:
    void SetUp() override {
        FakeTransferTest::SetUp();
        zebSetInteger(0, ZEB_SET_NAME_SEPARATOR, '|');
    }
    void TearDown() override {
        zebSetInteger(0, ZEB_SET_NAME_SEPARATOR, ':');
        FakeTransferTest::TearDown();
    }
};

// A server that answers the login and then nothing but QUIT: any command
// after the login is recorded, so a refusal that sent one shows.
fake::Server IdleServer() { return fake::Server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})})); }

struct NameCase {
    const char *Name;   // the zebGetFile argument (remote|local)
    const char *Local;  // the local name it gives
};

// Names that point out of the local directory on every system.
const NameCase kEscaping[] = {
    {"../../pwned.txt", "../../pwned.txt"}, {"..", ".."},           {"sub/../../x.txt", "sub/../../x.txt"},
    {"sub/..", "sub/.."},                   {"r.txt|../l.txt", "../l.txt"},
#ifdef _WIN32
    // Win32 also takes the backslash, drives and devices.
    {"..\\x.txt", "..\\x.txt"},             {"sub\\..\\..\\x.txt", "sub\\..\\..\\x.txt"},
    {"C:x.txt", "C:x.txt"},                 {"r.txt|c:\\x.txt", "c:\\x.txt"},
    {"CON", "CON"},                         {"nul.txt", "nul.txt"},
    {"COM1", "COM1"},                       {"lpt1.log", "lpt1.log"},
    {"Aux.tar.gz", "Aux.tar.gz"},           {"prn ", "prn "},
    {"sub/CON", "sub/CON"},                 {"..\\..", "..\\.."},
    {"sub\\. .", "sub\\. ."},               {"conout$", "conout$"},
#endif
};

TEST_F(LocalSafety, NamesThatLeaveTheLocalDirectoryAreRefusedBeforeAnythingIsSent) {
    fake::Server server = IdleServer();
    Connect(server, true);
    for (const NameCase &c : kEscaping) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(zebGetFile(0, c.Name), ZEB_BAD_TEXT);
        ASSERT_TRUE(WriteFile(Dir.File("up.txt"), "local"));
        EXPECT_EQ(zebPutFile(0, c.Local), ZEB_BAD_TEXT);
        EXPECT_TRUE(Logged(std::string("Refused local name '") + c.Local + "': it leaves the local directory\r\n"));
    }
    EXPECT_EQ(Record()->FileHandle, 0);
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(Dir.File("../pwned.txt")));
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(LocalSafety, WithoutALocalDirectoryNamesAreTakenAsGiven) {
    // An emptied LocalDir asks for the caller's own paths, whole (the tools
    // pass them so); a name from the root stays inside a LocalDir.
    const std::string bytes = "as given";
    ASSERT_TRUE(WriteFile(Dir.File("up.txt"), bytes));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR r.txt", bytes), data.Pasv(),
                                  data.Upload("STOR r.txt"), data.Pasv(), data.Download("RETR r.txt", "inside")}));
    Connect(server, true);
    ASSERT_EQ(zebSetLocalDir(0, ""), 0);
    const std::string absolute = Dir.File("sub") + PathSeparator() + ".." + PathSeparator() + "abs.txt";
    std::filesystem::create_directories(Dir.File("sub"));
    EXPECT_EQ(zebGetFile(0, ("r.txt|" + absolute).c_str()), 0);
    EXPECT_EQ(Local("abs.txt"), bytes);
    EXPECT_EQ(zebPutFile(0, (Dir.File("sub") + PathSeparator() + ".." + PathSeparator() + "up.txt|r.txt").c_str()), 0);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], bytes);
    ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    EXPECT_EQ(zebGetFile(0, "r.txt|/in.txt"), 0);
    EXPECT_EQ(Local("in.txt"), "inside");
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(LocalSafety, NamesThatGoDownOrOnlyLookOddStayAllowed) {
    std::filesystem::create_directories(Dir.File("sub"));
    std::vector<std::string> names = {"sub/a.txt", "..x.txt", "x..txt", "./b.txt", "sub/./c.txt"};
#ifdef _WIN32
    for (const char *name : {"sub\\d.txt", "CONSOLE.txt", "com10.txt", "lpt.txt", "nulled"}) names.push_back(name);
#else
    // A backslash is no separator here: this is one name inside the directory.
    names.push_back("..\\e.txt");
    names.push_back("CON");
#endif
    fake::DataLink data;
    std::vector<fake::Step> steps;
    for (const std::string &name : names) {
        steps.push_back(data.Pasv());
        steps.push_back(data.Download("RETR", "kept " + name));
    }
    fake::Server server(LoggedOn(steps));
    Connect(server, true);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zebGetFile(0, ("remote|" + name).c_str()), 0);
        EXPECT_EQ(Local(name), "kept " + name);
    }
    EXPECT_EQ(server.ProblemText(), "");
}

// A 64-bit SeekOffset from its two 32-bit codes.
void SetSeekOffset(int64_t offset) {
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET, static_cast<int32_t>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu));
    zebSetInteger(0, ZEB_SET_SEEK_OFFSET_HIGH, static_cast<int32_t>(static_cast<uint64_t>(offset) >> 32));
}

struct SeekCase {
    const char *Label;
    uint64_t Offset;
};
// -1 and 2^64-1 are the same 64 bits; both ways of asking are tried.
const SeekCase kRefusedPositions[] = {
    {"-1", UINT64_MAX}, {"2^63-1", 0x7FFFFFFFFFFFFFFFull}, {"2^63", 0x8000000000000000ull}, {"2^64-1", UINT64_MAX}};

class RefusedPosition : public FakeTransferTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Bulk() const { return GetParam(); }
    void SetUp() override {
        FakeTransferTest::SetUp();
        if (Bulk()) {
            ASSERT_EQ(zebSetInteger(0, ZEB_SET_BULK_SIZE, 65536), 65536);
        }
    }
};
INSTANTIATE_TEST_SUITE_P(Paths, RefusedPosition, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &path) { return path.param ? "Bulk" : "Designed"; });

TEST_P(RefusedPosition, FailsTheTransferBeforeAnythingIsSentOrWritten) {
    const std::string before = "the local file as it was";
    fake::Server server = IdleServer();
    Connect(server, true);
    for (const SeekCase &c : kRefusedPositions) {
        SCOPED_TRACE(c.Label);
        ASSERT_TRUE(WriteFile(Dir.File("f.bin"), before));
        // A resumed download.
        zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
        zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 0);
        SetSeekOffset(static_cast<int64_t>(c.Offset));
        EXPECT_EQ(zebGetFile(0, "f.bin"), ZEB_FILE_OPEN_ERROR);
        EXPECT_EQ(Local("f.bin"), before);
        // Both one-shot values are used up, as by a failed open.
        EXPECT_EQ(Record()->AppendFlag, 0);
        EXPECT_EQ(Record()->SeekOffset, 0);
        // An upload that appends.
        zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
        SetSeekOffset(static_cast<int64_t>(c.Offset));
        EXPECT_EQ(zebPutFile(0, "f.bin"), ZEB_FILE_OPEN_ERROR);
        EXPECT_EQ(Record()->SeekOffset, 0);
        EXPECT_EQ(Record()->FileHandle, 0);
        zebSetInteger(0, ZEB_SET_APPEND_FLAG, 0);
    }
    EXPECT_TRUE(Logged("Cannot position '" + Dir.File("f.bin") + "' at -1\r\n"));
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_P(RefusedPosition, APositionTheSystemTakesStillResumes) {
    ASSERT_TRUE(WriteFile(Dir.File("f.bin"), "0123456789"));
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), fake::Reply("REST 4", "350 Restarting.\r\n"),
                                  data.Download("RETR f.bin", "abc")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 4);
    SetSeekOffset(4);
    EXPECT_EQ(zebGetFile(0, "f.bin"), 0);
    EXPECT_EQ(Local("f.bin"), "0123abc789");
    EXPECT_EQ(server.ProblemText(), "");
}

#ifndef _WIN32
TEST_P(RefusedPosition, AFileThatCannotSeekIsWrittenAsItIsWithoutAnOffset) {
    // A FIFO has no positions: a resumed download into one (REST, no seek
    // offset) writes on where its reader is, as it always did.
    const std::string fifo = Dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadFile(fifo); });
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), fake::Reply("REST 7", "350 Restarting.\r\n"),
                                  data.Download("RETR pipe", "the rest")}));
    Connect(server, true);
    zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 7);
    EXPECT_EQ(zebGetFile(0, "pipe"), 0);
    reader.join();
    EXPECT_EQ(received, "the rest");
    EXPECT_EQ(server.ProblemText(), "");
}
#endif

TEST_F(LocalSafety, NegativeRestartOffsetNeverReachesTheWire) {
    fake::Server server = IdleServer();
    Connect(server, true);
    ASSERT_TRUE(WriteFile(Dir.File("f.bin"), "kept"));
    for (int64_t offset : {int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(offset);
        zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
        zebSetInteger(0, ZEB_SET_RESTART_OFFSET, static_cast<int32_t>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu));
        zebSetInteger(0, ZEB_SET_RESTART_OFFSET_HIGH, static_cast<int32_t>(static_cast<uint64_t>(offset) >> 32));
        EXPECT_EQ(zebGetFile(0, "f.bin"), ZEB_CANNOT_COMPLY);
    }
    EXPECT_TRUE(Logged("Refused restart offset -1\r\n"));
    EXPECT_TRUE(Logged("Refused restart offset -9223372036854775808\r\n"));
    // Set while the operation waits to be driven: refused when it is due.
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, 0);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET_HIGH, 0);
    ASSERT_EQ(zebGetFile(0, "f.bin"), 0);
    zebSetInteger(0, ZEB_SET_RESTART_OFFSET, -5);
    Record()->NextState = 302;  // past the data connection, which this server does not make
    int32_t r = 1;
    for (int i = 0; i < 100 && r > 0; ++i) r = zebDriver(0);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    EXPECT_EQ(r, ZEB_CANNOT_COMPLY);
    EXPECT_EQ(Local("f.bin"), "kept");
    EXPECT_EQ(AfterLogin(server), std::vector<std::string>{});
}

}  // namespace
