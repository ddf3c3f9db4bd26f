// The program logic of Vorp over a fake host that keeps a small directory of
// setup files and records what the user would see, in order.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorp.h"
#include "vorp_config.h"

namespace {

// The texts are spelled out again here because those in vorp.cpp sit in an unnamed namespace; a
// change to either copy fails the tests. This one is expected both when no setup file opens and
// when the start answers 2.
const std::string Missing = "Cannot find SU.BIN! Search for SU.BIN, rename to SU.EXE, then run.";
const std::string Reject = "Reject - cancelling SETUP";

// Takes month and year already joined, as in "9/2002", so a case states the exact digits it
// expects. The address comes from the same macro the program uses, so the expected text follows
// the configuration.
std::string BuildDate(const std::string &monthAndYear) {
    return "This software was created " + monthAndYear +
           ". New versions are released every 6 to\r\n12 months and can be downloaded from " VORP_WEB_ADDRESS;
}

// The fake's state lives in this object and the layer holds only a pointer to it, so a host must
// stay in place for as long as a layer made from it is in use.
struct FakeHost {
    std::map<std::string, uint16_t> Files;  // name -> FAT date
    bool ForceStart = false;                // return StartResult instead of what the files say
    uint32_t StartResult = 0;
    std::vector<std::string> Events;        // boxes, the dialog's end, renames and starts, in order
    std::vector<std::string> Opened;        // names by handle
    int OpenCount = 0;

    // The layer takes plain function pointers, so its lambdas can capture nothing and recover
    // their host from the context here.
    static FakeHost &Of(void *context) { return *static_cast<FakeHost *>(context); }

    // The entries are matched to the fields of vorp::Layer by position. ShowMessage and RenameFile
    // have the same signature, so swapping those two would still compile.
    vorp::Layer Layer() {
        return {this,
                [](void *c, const char *caption, const char *text) {
                    Of(c).Events.push_back(std::string("box ") + caption + ": " + text);
                },
                [](void *c, const char *name) -> vorp::FileHandle {
                    FakeHost &host = Of(c);
                    if (!host.Files.count(name)) return vorp::NoFile;
                    host.Opened.push_back(name);
                    ++host.OpenCount;
                    // The handle is an index into Opened, which never shrinks, so a closed file's
                    // handle is not given out again. Handles start at 0 and cannot equal NoFile,
                    // which is -1.
                    return static_cast<vorp::FileHandle>(host.Opened.size() - 1);
                },
                [](void *c, vorp::FileHandle file) { return Of(c).Files.at(Of(c).Opened.at(file)); },
                [](void *c, vorp::FileHandle) { --Of(c).OpenCount; },
                [](void *c, const char *from, const char *to) {
                    FakeHost &host = Of(c);
                    // Keeps the layer's rule that a rename never replaces a file: with both SU.BIN
                    // and SU.EXE present nothing moves and both dates stay.
                    bool moved = host.Files.count(from) && !host.Files.count(to);
                    if (moved) {
                        host.Files[to] = host.Files[from];
                        host.Files.erase(from);
                    }
                    // A failed rename is recorded as well, which lets the cases show that the
                    // start follows it all the same.
                    host.Events.push_back(std::string("rename ") + from + " " + to + (moved ? "" : " failed"));
                },
                [](void *c, const char *name, int show) -> uint32_t {
                    FakeHost &host = Of(c);
                    host.Events.push_back(std::string("start ") + name + " " + std::to_string(show));
                    // A flag of its own is needed because 0 is a real start result, out of memory,
                    // and could not stand for "not set".
                    if (host.ForceStart) return host.StartResult;
                    // 33 is the lowest result that counts as running, so no message follows; 2
                    // brings up the missing-file text.
                    return host.Files.count(name) ? 33 : 2;  // as the Windows start answers
                },
                [](void *c, int result) { Of(c).Events.push_back("end " + std::to_string(result)); }};
    }
};

// The two dates differ in month and year, so the case with both files present shows which one was
// read.
const uint16_t Sep2002 = vorp::PackFatDate(2002, 9, 1);
const uint16_t Mar2011 = vorp::PackFatDate(2011, 3, 15);

// Events is compared whole and in order, so an extra, absent or misplaced call fails the case,
// such as a rename before the dialog's end.
struct CommandCase {
    const char *Name;
    std::map<std::string, uint16_t> Files;
    int Command;
    int Answer;
    std::vector<std::string> Events;
    std::map<std::string, uint16_t> FilesAfter;
};

TEST(Vorp, CommandsByPresentSetupFiles) {
    const CommandCase cases[] = {
        {"accept, only SU.BIN: its date, renamed and started",
         {{"SU.BIN", Sep2002}},
         vorp::CommandAccept,
         1,
         {"box Info: " + BuildDate("9/2002"), "end 0", "rename SU.BIN SU.EXE", "start SU.EXE 5"},
         {{"SU.EXE", Sep2002}}},
        {"accept, only SU.EXE: its date, started unchanged",
         {{"SU.EXE", Mar2011}},
         vorp::CommandAccept,
         1,
         {"box Info: " + BuildDate("3/2011"), "end 0", "rename SU.BIN SU.EXE failed", "start SU.EXE 5"},
         {{"SU.EXE", Mar2011}}},
        {"accept, both: the date of SU.BIN, the existing SU.EXE started",
         {{"SU.BIN", Sep2002}, {"SU.EXE", Mar2011}},
         vorp::CommandAccept,
         1,
         {"box Info: " + BuildDate("9/2002"), "end 0", "rename SU.BIN SU.EXE failed", "start SU.EXE 5"},
         {{"SU.BIN", Sep2002}, {"SU.EXE", Mar2011}}},
        {"accept, neither: the missing file shown before and after the start",
         {},
         vorp::CommandAccept,
         1,
         {"box Info: " + Missing, "end 0", "rename SU.BIN SU.EXE failed", "start SU.EXE 5", "box Info: " + Missing},
         {}},
        {"reject, SU.BIN: the date, then the cancel; nothing renamed or started",
         {{"SU.BIN", Sep2002}},
         vorp::CommandReject,
         1,
         {"box Info: " + BuildDate("9/2002"), "box Info: " + Reject, "end 0"},
         {{"SU.BIN", Sep2002}}},
        {"reject, neither: the missing file, then the cancel",
         {},
         vorp::CommandReject,
         1,
         {"box Info: " + Missing, "box Info: " + Reject, "end 0"},
         {}},
        {"another command: the check runs, the dialog stays",
         {{"SU.BIN", Sep2002}},
         3,
         0,
         {"box Info: " + BuildDate("9/2002")},
         {{"SU.BIN", Sep2002}}},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.Name);
        FakeHost host;
        // Each case gets a fresh host and a copy of its files, since a successful rename changes
        // the map.
        host.Files = c.Files;
        EXPECT_EQ(vorp::DialogCommand(host.Layer(), c.Command), c.Answer);
        EXPECT_EQ(host.Events, c.Events);
        EXPECT_EQ(host.Files, c.FilesAfter);
        EXPECT_EQ(host.OpenCount, 0) << "a setup file was left open";
    }
}

// The rows cover the two results with their own text, 0 and 2, their neighbours, and both sides of
// the limit at 32 and 33.
TEST(Vorp, StartResultsUpTo32AreFailures) {
    const struct {
        uint32_t Result;
        const char *Shown;  // nullptr: no message after the build date
    } cases[] = {
        {0, "Out memory, cannot load SU.EXE"},
        {1, "WinExec error 1\n"},
        {2, "Cannot find SU.BIN! Search for SU.BIN, rename to SU.EXE, then run."},
        {3, "WinExec error 3\n"},
        {11, "WinExec error 11\n"},
        {32, "WinExec error 32\n"},
        {33, nullptr},
        {0x7FFFFFFF, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Result);
        FakeHost host;
        // SU.EXE is present in every row, yet a forced 2 still gives the missing-file text: the
        // message depends on the start result alone. With no SU.BIN, the rename fails each time.
        host.Files = {{"SU.EXE", Sep2002}};
        host.ForceStart = true;
        host.StartResult = c.Result;
        EXPECT_EQ(vorp::DialogCommand(host.Layer(), vorp::CommandAccept), 1);
        std::vector<std::string> expected = {"box Info: " + BuildDate("9/2002"), "end 0", "rename SU.BIN SU.EXE failed",
                                             "start SU.EXE 5"};
        if (c.Shown) expected.push_back(std::string("box Info: ") + c.Shown);
        EXPECT_EQ(host.Events, expected);
    }
}

// The month and year come from the top bits of the FAT date, month first,
// without leading zeros.
TEST(Vorp, BuildDateFromFatDate) {
    // The dates are raw numbers, so the decoding is tested apart from PackFatDate. For 0x5945 the
    // top seven bits give 44, hence 2024, and the next four give 10.
    const struct {
        uint16_t Date;
        const char *Shown;
    } cases[] = {
        {0x2D21, "9/2002"},   // 1 September 2002
        {0x0021, "1/1980"},   // the first day FAT holds
        {0xFF9F, "12/2107"},  // the last
        {0x5945, "10/2024"},  // 5 October 2024
        {0x0000, "0/1980"},   // no date stored: shown as it is
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Shown);
        FakeHost host;
        host.Files = {{"SU.BIN", c.Date}};
        vorp::CheckSetupFile(host.Layer());
        // The check is called directly, without a command, so one box is the whole record.
        EXPECT_EQ(host.Events, std::vector<std::string>{"box Info: " + BuildDate(c.Shown)});
    }
}

TEST(Vorp, PackFatDateHoldsTheRange) {
    EXPECT_EQ(vorp::PackFatDate(2002, 9, 1), 0x2D21);
    EXPECT_EQ(vorp::PackFatDate(2024, 10, 5), 0x5945);
    EXPECT_EQ(vorp::PackFatDate(1980, 1, 1), 0x0021);
    EXPECT_EQ(vorp::PackFatDate(2107, 12, 31), 0xFF9F);
    // Dates the form cannot hold are held at its ends.
    EXPECT_EQ(vorp::PackFatDate(1970, 1, 1), 0x0021);
    // The year alone decides: 2200 is past 2107, so June 15 is dropped too and the result is 31
    // December 2107.
    EXPECT_EQ(vorp::PackFatDate(2200, 6, 15), 0xFF9F);
}

}  // namespace
