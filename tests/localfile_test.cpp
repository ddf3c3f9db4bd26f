// The local directory and the opening of a transfer's local file:
// zebSetLocalDir, zebGetLocalDir, the "$$$$.TMP" probe and the three open
// modes. None of this needs a network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/files.h"
#include "support/library.h"
#include "transfer/transfer.h"
#include "zeb32.h"

namespace {

using LocalDirTest = AttachedTest<1>;

std::string GetLocalDir(int32_t size = 255) {
    char buffer[300] = {};
    int32_t n = zebGetLocalDir(0, buffer, size);
    EXPECT_EQ(n, static_cast<int32_t>(std::string(buffer).size()));
    return buffer;
}

TEST(LocalDirChecks, NotAttachedAndChannelOutOfRange) {
    char buffer[8];
    EXPECT_EQ(zebSetLocalDir(0, "x"), ZEB_NOT_ATTACHED);
    EXPECT_EQ(zebGetLocalDir(0, buffer, 7), ZEB_NOT_ATTACHED);
    ASSERT_EQ(zebAttach(1, 0), 1);
    EXPECT_EQ(zebSetLocalDir(1, "x"), ZEB_BAD_CHANNEL);
    EXPECT_EQ(zebGetLocalDir(-1, buffer, 7), ZEB_BAD_CHANNEL);
    zebRelease();
}

TEST_F(LocalDirTest, StartsAsTheCurrentDirectoryWithoutSeparator) {
    char cwd[300];
    ASSERT_GT(PlatCurrentDir(cwd, 254), 0u);
    EXPECT_EQ(GetLocalDir(), cwd);
    // The separator is still put between directory and name.
    std::string expected = std::string(cwd) + PathSeparator() + "zeb-no-such-file.bin";
    TempDir dir;
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("zeb.log").c_str()), 0);
    EXPECT_LT(OpenLocalFile(Record(), "zeb-no-such-file.bin", kLocalRead), 0);
    EXPECT_NE(ReadFile(dir.File("zeb.log")).find("Cannot open '" + expected + "'\r\n"), std::string::npos);
}

TEST_F(LocalDirTest, SetAppendsTheSeparatorOnce) {
    TempDir dir;
    std::string withSeparator = dir.Path + PathSeparator();
    EXPECT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    EXPECT_EQ(GetLocalDir(), withSeparator);
    EXPECT_EQ(zebSetLocalDir(0, withSeparator.c_str()), 0);
    EXPECT_EQ(GetLocalDir(), withSeparator);
    // The probe leaves nothing behind.
    EXPECT_FALSE(FileExists(dir.File("$$$$.TMP")));
    // Its own line end is cut off, as for every text argument.
    EXPECT_EQ(zebSetLocalDir(0, (dir.Path + "\r\n").c_str()), 0);
    EXPECT_EQ(GetLocalDir(), withSeparator);
}

TEST_F(LocalDirTest, GetCopiesAtMostSizeCharacters) {
    TempDir dir;
    ASSERT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(zebGetLocalDir(0, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 4), dir.Path.substr(0, 3) + std::string(1, '\0'));
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(zebGetLocalDir(0, nullptr, 100), 0);
    // A negative size leaves no room, not even for the terminating zero.
    EXPECT_EQ(zebGetLocalDir(0, buffer, -5), 0);
    EXPECT_EQ(buffer[0], dir.Path[0]);
}

TEST_F(LocalDirTest, EmptyAndSingleCharacterNeedNoProbe) {
    EXPECT_EQ(zebSetLocalDir(0, ""), 0);
    EXPECT_EQ(GetLocalDir(), "");
    // One character cannot be probed (no such directory exists here) and is
    // taken as it is, with the separator.
    EXPECT_EQ(zebSetLocalDir(0, "Q"), 0);
    EXPECT_EQ(GetLocalDir(), "Q" + PathSeparator());
}

TEST_F(LocalDirTest, MissingDirectoryIsRefusedAndLeavesNoProbeFile) {
    TempDir dir;
    ASSERT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    std::string before = GetLocalDir();
    EXPECT_EQ(zebSetLocalDir(0, dir.File("missing").c_str()), ZEB_CANNOT_COMPLY);
    EXPECT_EQ(GetLocalDir(), before);
    EXPECT_FALSE(FileExists(dir.File("$$$$.TMP")));
    EXPECT_FALSE(FileExists(dir.File("missing")));
}

TEST_F(LocalDirTest, SetAndGetLogTheirLines) {
    TempDir dir;
    std::string log = dir.File("zeb.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
    ASSERT_EQ(zebSetLocalDir(0, dir.Path.c_str()), 0);
    char buffer[300];
    zebGetLocalDir(0, buffer, 255);
    std::string line = "Local directory is '" + dir.Path + PathSeparator() + "'\r\n";
    std::string text = ReadFile(log);
    EXPECT_NE(text.find("*** zebSetLocalDir\r\n" + line + "*** zebGetLocalDir\r\n" + line), std::string::npos) << text;
}

// ---- OpenLocalFile -------------------------------------------------------

class LocalFileTest : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
    }
    // Writes through the handle, closes it, and returns the file's bytes.
    std::string WriteAndClose(int32_t file, const std::string &bytes, const std::string &name) {
        EXPECT_EQ(PlatFileWrite(file, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        PlatFileClose(file);
        return ReadFile(Dir.File(name));
    }
    TempDir Dir;
};

TEST_F(LocalFileTest, CreateEmptiesAnExistingFile) {
    ASSERT_TRUE(WriteFile(Dir.File("a.bin"), "old contents"));
    Record()->SeekOffset = 4;  // ignored when creating, and cleared
    int32_t file = OpenLocalFile(Record(), "a.bin", kLocalCreate);
    ASSERT_GT(file, 0);
    EXPECT_EQ(Record()->SeekOffset, 0);
    EXPECT_STREQ(Record()->FileName, "a.bin");
    EXPECT_EQ(WriteAndClose(file, "new", "a.bin"), "new");
}

TEST_F(LocalFileTest, AppendWritesAtSeekOffsetWithoutEmptying) {
    ASSERT_TRUE(WriteFile(Dir.File("a.bin"), "0123456789"));
    Record()->SeekOffset = 4;
    int32_t file = OpenLocalFile(Record(), "a.bin", kLocalAppend);
    ASSERT_GT(file, 0);
    EXPECT_EQ(Record()->SeekOffset, 0);
    EXPECT_EQ(WriteAndClose(file, "ab", "a.bin"), "0123ab6789");
}

TEST_F(LocalFileTest, ReadStartsAtSeekOffset) {
    ASSERT_TRUE(WriteFile(Dir.File("r.bin"), "0123456789"));
    Record()->SeekOffset = 7;
    int32_t file = OpenLocalFile(Record(), "r.bin", kLocalRead);
    ASSERT_GT(file, 0);
    char buffer[16];
    EXPECT_EQ(PlatFileRead(file, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    PlatFileClose(file);
}

TEST_F(LocalFileTest, MissingFileFailsInAppendAndReadModes) {
    std::string log = Dir.File("zeb.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
    for (LocalFileMode mode : {kLocalAppend, kLocalRead}) {
        Record()->SeekOffset = 9;
        EXPECT_LT(OpenLocalFile(Record(), "none.bin", mode), 0);
        // Cleared also when the open failed.
        EXPECT_EQ(Record()->SeekOffset, 0);
    }
    EXPECT_FALSE(FileExists(Dir.File("none.bin")));
    std::string line = "Cannot open '" + Dir.File("none.bin") + "'\r\n";
    EXPECT_EQ(ReadFile(log), line + line);
}

TEST_F(LocalFileTest, LogsTheFullPathWhenOpened) {
    std::string log = Dir.File("zeb.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
    int32_t file = OpenLocalFile(Record(), "n.txt\r\n", kLocalCreate);
    ASSERT_GT(file, 0);
    PlatFileClose(file);
    EXPECT_EQ(ReadFile(log), "'" + Dir.File("n.txt") + "' opened\r\n");
}

TEST_F(LocalFileTest, WritesAndReadsCrossTwoGiB) {
    // Transfers write and read sequentially; the position must not stop at
    // 2^31. The file is sparse, so this costs no disk space.
    ASSERT_TRUE(WriteFile(Dir.File("big.bin"), ""));
    const int32_t start = 0x7FFFFFF0;
    const std::string tail = "sixteen bytes.. and sixteen more";
    Record()->SeekOffset = start;
    int32_t file = OpenLocalFile(Record(), "big.bin", kLocalAppend);
    ASSERT_GT(file, 0);
    EXPECT_EQ(PlatFileWrite(file, tail.data(), 16), 16);
    EXPECT_EQ(PlatFileWrite(file, tail.data() + 16, 16), 16);
    PlatFileClose(file);
    Record()->SeekOffset = start;
    file = OpenLocalFile(Record(), "big.bin", kLocalRead);
    ASSERT_GT(file, 0);
    char buffer[64];
    EXPECT_EQ(PlatFileRead(file, buffer, 16), 16);
    EXPECT_EQ(PlatFileRead(file, buffer + 16, sizeof buffer - 16), 16);
    EXPECT_EQ(std::string(buffer, 32), tail);
    PlatFileClose(file);
}

TEST_F(LocalFileTest, PathBeyond254CharactersOpensNothing) {
    // The directory takes up most of the room; a path of more than 254
    // characters is not cut to another file's name: nothing is opened or
    // created, in any mode.
    std::string log = Dir.File("zeb.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, log.c_str()), 0);
    const std::string fits(254 - Dir.Path.size() - 1, 'n');
    const std::string name = fits + "n";
    const std::string cut = (Dir.Path + PathSeparator() + name).substr(0, 254);
    for (LocalFileMode mode : {kLocalCreate, kLocalAppend, kLocalRead}) {
        Record()->SeekOffset = 3;
        EXPECT_LT(OpenLocalFile(Record(), name.c_str(), mode), 0);
        EXPECT_EQ(Record()->SeekOffset, 0);
    }
    EXPECT_FALSE(FileExists(cut));
    EXPECT_NE(ReadFile(log).find("Cannot open '" + Dir.Path + PathSeparator() + name + "'\r\n"), std::string::npos);
    // One character less fits exactly.
    int32_t file = OpenLocalFile(Record(), fits.c_str(), kLocalCreate);
    EXPECT_GT(file, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Record()->TransferBuffer)).size(), 254u);
    if (file > 0) PlatFileClose(file);
    // A name longer than its field is no name at all.
    EXPECT_LT(OpenLocalFile(Record(), std::string(300, 'n').c_str(), kLocalCreate), 0);
}

TEST_F(LocalFileTest, EmptyLocalDirMeansTheCurrentDirectory) {
    ASSERT_EQ(zebSetLocalDir(0, ""), 0);
    int32_t file = OpenLocalFile(Record(), "zeb-no-such-file.bin", kLocalRead);
    EXPECT_LT(file, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(Record()->TransferBuffer), "zeb-no-such-file.bin");
}

}  // namespace
