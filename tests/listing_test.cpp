// The listing text utilities: lines and fields (zebExtract), the wildcard
// match and zebMatchFile, file sizes (zebFileLength) and its trace line. They
// run without zebAttach; only the trace test attaches, to open a log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "listing/listing.h"
#include "support/files.h"
#include "support/library.h"
#include "zeb32.h"

namespace {

const std::string kLine1 = "drwxr-xr-x   2 ftp  ftp   4096 Jan 01 12:00 pub";
const std::string kLine2 = "-rw-r--r--   1 ftp  ftp  12345 Feb 02 13:30 readme.txt";
const std::string kLine3 = "-rw-r--r--   1 ftp  ftp    789 Mar 03  2001 notes.txt";
const std::string kListing = kLine1 + "\r\n" + kLine2 + "\r\n" + kLine3 + "\r\n";

// An output buffer filled with '#', so that a test sees every byte a call
// wrote, and that nothing was written past the room the call was given.
struct Output {
    Output() { std::memset(Bytes, '#', sizeof Bytes); }
    std::string Text() const { return std::string(Bytes, strnlen(Bytes, sizeof Bytes)); }
    // Every byte from index on still holds the filler.
    bool UntouchedFrom(size_t index) const {
        for (size_t i = index; i < sizeof Bytes; ++i)
            if (Bytes[i] != '#') return false;
        return true;
    }
    char Bytes[256];
};

}  // namespace

// ---- zebExtract -----------------------------------------------------------

struct ExtractCase {
    const char *Name;
    std::string Text;
    int32_t Line, Field, Size;
    int32_t Result;
    std::string Output;  // what the call stored; unused when Touched is false
    bool Touched;        // false: the output is left as it was
};

TEST(Extract, LinesAndFields) {
    ASSERT_EQ(ChannelCount, 0);  // no zebAttach needed
    const std::vector<ExtractCase> cases = {
        // the three-line listing
        {"whole first line", kListing, 0, 0, 80, 47, kLine1, true},
        {"first field", kListing, 1, 1, 80, 10, "drwxr-xr-x", true},
        {"size field", kListing, 2, 5, 80, 5, "12345", true},
        {"name field", kListing, 2, 9, 80, 10, "readme.txt", true},
        {"name cut at size 4", kListing, 2, 9, 4, 4, "read", true},
        {"year after two blanks", kListing, 3, 8, 80, 4, "2001", true},
        {"beyond the last field", kListing, 2, 10, 80, 0, "", true},
        {"missing line", kListing, 4, 0, 80, 0, "", false},
        {"size 0 stores only the zero", kListing, 2, 9, 0, 0, "", true},
        {"whole line cut to fit", kListing, 3, 0, 6, 6, "-rw-r-", true},
        // no line end at all: line 0 takes the whole text, line 1 refuses it
        {"no CR, line 0", "pub", 0, 0, 80, 3, "pub", true},
        {"no CR, line 1", "pub", 1, 0, 80, 0, "", false},
        {"no CR, field of line 0", "a b", 0, 2, 80, 1, "b", true},
        // blanks and tabs separate fields
        {"blanks and tab 1", "  a\tb  c\r\n", 1, 1, 80, 1, "a", true},
        {"blanks and tab 2", "  a\tb  c\r\n", 1, 2, 80, 1, "b", true},
        {"blanks and tab 3", "  a\tb  c\r\n", 1, 3, 80, 1, "c", true},
        {"blanks and tab 4", "  a\tb  c\r\n", 1, 4, 80, 0, "", true},
        {"field 0 keeps the blanks", "  a\tb  c\r\n", 1, 0, 80, 8, "  a\tb  c", true},
        // lines ended by LF alone: only line 0, which is the whole text, and an
        // LF is no field separator
        {"LF only, line 0", "a b\nc d\n", 0, 0, 80, 8, "a b\nc d\n", true},
        {"LF only, field runs over the LF", "a b\nc d\n", 0, 2, 80, 3, "b\nc", true},
        {"LF only, line 1", "a b\nc d\n", 1, 0, 80, 0, "", false},
        // a CR at the very end ends the last line; nothing follows it
        {"CR at the end ends line 1", "a b\r", 1, 2, 80, 1, "b", true},
        {"nothing after the final CR", "a b\r", 2, 0, 80, 0, "", false},
        {"nothing after the final CR LF", "a\r\n", 2, 0, 80, 0, "", false},
        // the next line starts two characters after the CR, LF or not
        {"lone CR swallows the next character", "ab\rcd\r\n", 2, 0, 80, 1, "d", true},
        {"empty line between CRs", "a\r\n\r\nb\r\n", 2, 0, 80, 0, "", true},
        {"line after an empty line", "a\r\n\r\nb\r\n", 3, 1, 80, 1, "b", true},
        // texts and numbers that name nothing
        {"empty text", "", 0, 0, 80, 0, "", false},
        {"negative line", kListing, -1, 0, 80, 0, "", false},
        {"negative field is empty", kListing, 1, -3, 80, 0, "", true},
        {"negative size", kListing, 1, 1, -1, 0, "", false},
        {"huge line number", kListing, INT32_MAX, 0, 80, 0, "", false},
        {"huge field number", kListing, 1, INT32_MAX, 80, 0, "", true},
    };
    for (const ExtractCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Output out;
        EXPECT_EQ(zebExtract(c.Text.c_str(), c.Line, c.Field, out.Bytes, c.Size), c.Result);
        if (c.Touched) {
            EXPECT_EQ(out.Text(), c.Output);
            EXPECT_TRUE(out.UntouchedFrom(c.Output.size() + 1));
        } else {
            EXPECT_TRUE(out.UntouchedFrom(0));
        }
    }
}

TEST(Extract, NullPointers) {
    Output out;
    EXPECT_EQ(zebExtract(nullptr, 0, 0, out.Bytes, 80), 0);
    EXPECT_TRUE(out.UntouchedFrom(0));
    EXPECT_EQ(zebExtract(kListing.c_str(), 1, 1, nullptr, 80), 0);
}

// Bytes behind the terminating zero look like more lines; a walk that steps
// over the zero (two characters on from a final CR, say) would find them.
TEST(ListingText, NothingIsReadBehindTheTerminatingZero) {
    const char finalCr[] = "a b\r\0 9\r\nx\r\n";
    Output out;
    EXPECT_EQ(zebExtract(finalCr, 2, 0, out.Bytes, 80), 0);
    EXPECT_EQ(zebExtract(finalCr, 2, 1, out.Bytes, 80), 0);
    EXPECT_TRUE(out.UntouchedFrom(0));
    const char noCr[] = "a 1\0\r\n";
    EXPECT_EQ(zebExtract(noCr, 1, 2, out.Bytes, 80), 0);
    EXPECT_TRUE(out.UntouchedFrom(0));
    EXPECT_EQ(zebFileLength(finalCr, 1, 3), -1);  // no LF before the zero: line 0, "a b"

    const char noLineEnd[] = "a.txt\0b.txt\r\n";
    EXPECT_EQ(zebMatchFile(noLineEnd, 0, out.Bytes, 80, "*", 0), 0);
    const char finalLf[] = "a.txt\n\0b.txt\r\n";
    EXPECT_EQ(zebMatchFile(finalLf, 0, out.Bytes, 80, "*", 0), 6);
    EXPECT_EQ(zebMatchFile(finalLf, 6, out.Bytes, 80, "*", 0), 0);
}

TEST(Extract, HugeLine) {
    std::string text = std::string(100000, 'x') + " 42\t" + std::string(5000, 'y') + "\r\nnext\r\n";
    Output out;
    EXPECT_EQ(zebExtract(text.c_str(), 1, 2, out.Bytes, 80), 2);
    EXPECT_EQ(out.Text(), "42");
    EXPECT_EQ(zebExtract(text.c_str(), 1, 1, out.Bytes, 80), 80);
    EXPECT_EQ(out.Text(), std::string(80, 'x'));
    EXPECT_TRUE(out.UntouchedFrom(81));
    EXPECT_EQ(zebExtract(text.c_str(), 1, 3, out.Bytes, 200), 200);
    EXPECT_EQ(out.Text(), std::string(200, 'y'));
    EXPECT_EQ(zebExtract(text.c_str(), 2, 1, out.Bytes, 80), 4);
    EXPECT_EQ(out.Text(), "next");
}

// ---- Wildcard match ---------------------------------------------------------

struct MatchCase {
    const char *Pattern;
    const char *Text;
    int32_t CaseFlag;
    bool Match;
};

TEST(Wildcard, PatternTable) {
    const std::vector<MatchCase> cases = {
        {"*.txt", "readme.txt", 0, true},
        {"*.txt", "README.TXT", 0, true},
        {"*.txt", "README.TXT", 1, false},
        {"*.txt", "a.b.txt", 0, false},  // the "*" stops at the first "."
        {"*.*", "readme.txt", 0, true},
        {"*.*", "readme", 0, false},
        {"R*ME.TXT", "readme.txt", 0, false},  // the "M" after the "*" is compared exactly
        {"r*me.txt", "readme.txt", 0, true},
        {"file?.dat", "file1.dat", 0, true},
        {"file?.dat", "file12.dat", 0, false},
        {"a?", "a", 0, true},
        {"a??", "a", 0, false},
        {"*", "", 0, true},
        {"", "x", 0, false},
        {"*?", "whatever", 0, false},
        {"a*b", "abab", 0, false},
        // beyond the table: what the one-way walk implies
        {"", "", 0, true},
        {"?", "", 0, true},
        {"*?", "what?", 0, true},  // "*" followed by "?" waits for a literal "?"
        {"**", "a*", 0, true},
        {"*x", "abc", 0, false},
        {"README.TXT", "readme.txt", 0, true},
        {"README.TXT", "readme.txt", 1, false},
        {"\xe4.txt", "\xc4.txt", 0, false},  // nothing above code 127 is folded
        {"[.txt", "{.txt", 0, false},        // nor the neighbours of the letters
        {"@", "`", 0, false},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(std::string(c.Pattern) + " / " + c.Text + " / " + std::to_string(c.CaseFlag));
        EXPECT_EQ(MatchWildcard(c.Text, c.Pattern, c.CaseFlag), c.Match);
        // The same line, ended by CR LF, through the export.
        std::string text = std::string(c.Text) + "\r\n";
        Output out;
        int32_t result = zebMatchFile(text.c_str(), 0, out.Bytes, 80, c.Pattern, c.CaseFlag);
        EXPECT_EQ(result, c.Match ? static_cast<int32_t>(text.size()) : 0);
        EXPECT_EQ(out.Text(), c.Match ? c.Text : "");
    }
}

TEST(Wildcard, LineEndsAtCrLfOrZero) {
    EXPECT_TRUE(MatchWildcard("a.txt\r\nmore", "*.txt", 0));
    EXPECT_TRUE(MatchWildcard("a.txt\nmore", "*.txt", 0));
    EXPECT_TRUE(MatchWildcard("ab\rc", "*", 0));
    EXPECT_FALSE(MatchWildcard("ab\rc", "ab?c", 0));
    EXPECT_FALSE(MatchWildcard(nullptr, "*", 0));
    EXPECT_FALSE(MatchWildcard("a", nullptr, 0));
}

// ---- zebMatchFile -----------------------------------------------------------

TEST(MatchFile, WalksTheListing) {
    Output out;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, out.Bytes, 80, "*.txt", 0), 105);
    EXPECT_EQ(out.Text(), kLine2);
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 105, out.Bytes, 80, "*.txt", 0), 160);
    EXPECT_EQ(out.Text(), kLine3);
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 160, out.Bytes, 80, "*.txt", 0), 0);
    EXPECT_EQ(out.Text(), "");
}

TEST(MatchFile, OutputCutToSize) {
    Output out;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, out.Bytes, 10, "*.txt", 0), 105);
    EXPECT_EQ(out.Text(), kLine2.substr(0, 9));
    EXPECT_TRUE(out.UntouchedFrom(10));

    Output one;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, one.Bytes, 1, "*.txt", 0), 105);
    EXPECT_EQ(one.Bytes[0], 0);
    EXPECT_TRUE(one.UntouchedFrom(1));
}

struct WalkCase {
    const char *Name;
    std::string Text;
    const char *Pattern;
    std::vector<std::pair<int32_t, std::string>> Matches;  // result and output of each call
};

TEST(MatchFile, LineEnds) {
    const std::vector<WalkCase> cases = {
        {"LF LF skips the empty line", "a.txt\n\nb.txt\n", "*", {{7, "a.txt"}, {13, "b.txt"}}},
        {"lone CRs", "a.txt\rb.txt\r", "*.txt", {{6, "a.txt"}, {12, "b.txt"}}},
        {"CR CR leaves an empty line", "a\r\rb\r\n", "*", {{2, "a"}, {3, ""}, {6, "b"}}},
        {"LF CR leaves an empty line", "a\n\rb\r\n", "*", {{2, "a"}, {3, ""}, {6, "b"}}},
        {"empty first line", "\r\nx\r\n", "*", {{2, ""}, {5, "x"}}},
        {"last line without end is not examined", "a.txt\r\nb.txt", "*.txt", {{7, "a.txt"}}},
        {"CR at the very end", "a.txt\r", "*.txt", {{6, "a.txt"}}},
        {"no line end at all", "a.txt", "*", {}},
        {"empty text", "", "*", {}},
        {"matched against the whole line", "x readme.txt y\r\n", "readme.txt", {}},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.Name);
        int32_t offset = 0;
        for (const auto &[result, line] : c.Matches) {
            Output out;
            offset = zebMatchFile(c.Text.c_str(), offset, out.Bytes, 80, c.Pattern, 0);
            EXPECT_EQ(offset, result);
            EXPECT_EQ(out.Text(), line);
        }
        Output out;
        EXPECT_EQ(zebMatchFile(c.Text.c_str(), offset, out.Bytes, 80, c.Pattern, 0), 0);
        EXPECT_EQ(out.Bytes[0], 0);
    }
}

TEST(MatchFile, ArgumentsThatNameNothing) {
    Output out;
    EXPECT_EQ(zebMatchFile(nullptr, 0, out.Bytes, 80, "*", 0), 0);
    EXPECT_EQ(out.Bytes[0], 0);
    Output noPattern;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, noPattern.Bytes, 80, nullptr, 0), 0);
    EXPECT_EQ(noPattern.Bytes[0], 0);
    Output negative;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), -1, negative.Bytes, 80, "*", 0), 0);
    EXPECT_EQ(negative.Bytes[0], 0);
    // Without room for the terminator nothing is written.
    Output noRoom;
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, noRoom.Bytes, 0, "*", 0), 0);
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, noRoom.Bytes, -5, "*", 0), 0);
    EXPECT_TRUE(noRoom.UntouchedFrom(0));
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, nullptr, 80, "*", 0), 0);
}

TEST(MatchFile, HugeLine) {
    std::string name = std::string(70000, 'n') + ".dat";
    std::string text = "short.txt\r\n" + name + "\r\n";
    Output out;
    EXPECT_EQ(zebMatchFile(text.c_str(), 0, out.Bytes, sizeof out.Bytes, "*.dat", 0),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(out.Text(), name.substr(0, sizeof out.Bytes - 1));
}

// ---- zebFileLength ----------------------------------------------------------

struct LengthCase {
    const char *Name;
    std::string Text;
    int32_t First, End;
    int32_t Result;
};

TEST(FileLength, FieldRanges) {
    const std::string line2 = kLine2 + "\r\n";
    const std::vector<LengthCase> cases = {
        {"size in fields 3 to 5", line2, 3, 6, 12345},
        {"link count in fields 2 to 5", line2, 2, 6, 1},
        {"day of the month in fields 6 to 8", line2, 6, 9, 2},
        {"empty range", line2, 5, 5, -1},
        {"reversed range", line2, 6, 3, -1},
        {"no number in the range", line2, 8, 10, -1},
        {"range past the last field", line2, 10, 20, -1},
        {"negative first field", line2, -5, 3, 1},
        {"whole listing: the last line", kListing, 3, 6, 789},
        {"text without line end is line 0", "42", 0, 1, 42},
        {"fields of a text without line end", "a 42", 1, 3, 42},
        {"LF alone gives line 1, which has no CR", "a 42\n", 1, 3, -1},
        {"line 1 of two CRs and one LF", "a 7\rb 8\r\n", 1, 3, 7},
        {"empty text", "", 0, 5, -1},
        {"zero", "a 0\r\n", 1, 3, 0},
        {"digits and a letter", "a 12k 9\r\n", 1, 4, 9},
        {"sign is no digit", "a -3 +4 5\r\n", 1, 5, 5},
        {"80 digits are read", "a " + std::string(78, '0') + "42x\r\n", 2, 3, 42},
        {"the 80th character decides", "a " + std::string(77, '0') + "42x\r\n", 2, 3, -1},
        // the value is read into 32 bits
        {"largest value", "a 2147483647\r\n", 2, 3, INT32_MAX},
        {"2^31 wraps", "a 2147483648\r\n", 2, 3, INT32_MIN},
        {"2^32 wraps to 0", "a 4294967296\r\n", 2, 3, 0},
        // wide ranges end with the line's fields
        {"widest range finds the first number", line2, INT32_MIN, INT32_MAX, 1},
        {"widest range without a number", "a b c\r\n", INT32_MIN, INT32_MAX, -1},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(zebFileLength(c.Text.c_str(), c.First, c.End), c.Result);
    }
    EXPECT_EQ(zebFileLength(nullptr, 0, 10), -1);
}

TEST(FileLength, HugeLine) {
    std::string text = std::string(200000, 'x') + " 654321\r\n";
    EXPECT_EQ(zebFileLength(text.c_str(), 1, 3), 654321);
    EXPECT_EQ(zebFileLength(text.c_str(), 1, 2), -1);
}

using ListingTrace = AttachedTest<1>;

TEST_F(ListingTrace, FileLengthLineGoesToTheLogOpenedLast) {
    TempDir dir;
    std::string path = dir.File("trace.log");
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, path.c_str()), 0);
    const std::string line2 = kLine2 + "\r\n";
    EXPECT_EQ(zebFileLength(line2.c_str(), 3, 6), 12345);
    EXPECT_EQ(zebFileLength(line2.c_str(), 5, 5), -1);  // an empty range is still traced
    // The other two write nothing.
    char out[81];
    EXPECT_EQ(zebExtract(kListing.c_str(), 2, 9, out, 80), 10);
    EXPECT_EQ(zebMatchFile(kListing.c_str(), 0, out, sizeof out, "*.txt", 0), 105);
    EXPECT_EQ(zebFileLength(nullptr, 0, 1), -1);
    // A text longer than the line's room is cut so that the line keeps its
    // numbers and its end, and takes exactly 127 characters.
    std::string listing = kListing + kListing;
    EXPECT_EQ(zebFileLength(listing.c_str(), 5, 6), 789);
    EXPECT_EQ(zebFileLength(listing.c_str(), INT32_MIN, -2147483647), -1);
    CloseLog(Record());

    const std::string tail1 = ",5,6)\r\n";
    const std::string tail2 = ",-2147483648,-2147483647)\r\n";
    const std::string head = "zebFileLength(";
    std::string expected = head + line2 + ",3,6)\r\n" + head + line2 + ",5,5)\r\n" + head + ",0,1)\r\n" + head +
                           listing.substr(0, 127 - head.size() - tail1.size()) + tail1 + head +
                           listing.substr(0, 127 - head.size() - tail2.size()) + tail2;
    EXPECT_EQ(ReadFile(path), expected);
}
