// zebMatchFile and the wildcard match on any text and pattern.
// Input: case flag, output size (one byte, less 2, so that sizes below 1
// occur), start offset (two bytes, taken modulo the text's length + 1: the
// caller's offset lies within its text), pattern length (one byte, mod 32),
// the pattern, then the text.
#include "listing/listing.h"
#include "support/fuzz_input.h"
#include "zeb32.h"

namespace {

bool IsLineEnd(char c) { return c == 0 || c == '\r' || c == '\n'; }

// Where the search goes on after the line that starts at line: behind its CR
// or LF and one LF directly after it; 0 when the line has no end.
size_t NextLine(const char *text, size_t line) {
    size_t end = line;
    while (!IsLineEnd(text[end])) ++end;
    if (text[end] == 0) return 0;
    return text[end + 1] == '\n' ? end + 2 : end + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    int32_t caseFlag = in.Byte() % 3;  // 2: any non-zero flag counts as exact
    int32_t room = static_cast<int32_t>(in.Byte()) - 2;
    uint32_t start = in.Word();
    FuzzText pattern = in.Text(in.Byte() % 32);
    FuzzText text = in.Rest();
    int32_t offset = static_cast<int32_t>(start % (text.Length + 1));

    // The size counts the terminator: the output is exactly size bytes.
    FuzzBuffer output(room < 1 ? 0 : static_cast<size_t>(room));
    if (room < 1) {
        FUZZ_CHECK(zebMatchFile(text.Get(), offset, output.Get(), room, pattern.Get(), caseFlag) == 0);
        FUZZ_CHECK(output.UntouchedFrom(0));
        return 0;
    }

    // The first line through the export agrees with the match itself.
    size_t first = NextLine(text.Get(), 0);
    int32_t r = zebMatchFile(text.Get(), 0, output.Get(), room, pattern.Get(), caseFlag);
    if (first == 0)
        FUZZ_CHECK(r == 0);
    else if (MatchWildcard(text.Get(), pattern.Get(), caseFlag))
        FUZZ_CHECK(r == static_cast<int32_t>(first));
    else
        FUZZ_CHECK(r == 0 || r > static_cast<int32_t>(first));

    // Walk every match from the offset on, as an application lists them.
    for (;;) {
        std::memset(output.Get(), FuzzBuffer::kFill, output.Size);
        r = zebMatchFile(text.Get(), offset, output.Get(), room, pattern.Get(), caseFlag);
        const char *out = output.Get();
        size_t length = std::strlen(out);
        FUZZ_CHECK(length <= static_cast<size_t>(room) - 1);
        FUZZ_CHECK(output.UntouchedFrom(length + 1));
        if (r == 0) {
            FUZZ_CHECK(length == 0);
            break;
        }
        // Each result lies behind a line end, further on than the last one.
        FUZZ_CHECK(r > offset);
        FUZZ_CHECK(static_cast<size_t>(r) <= text.Length);
        char end = text.Get()[r - 1];
        FUZZ_CHECK(end == '\r' || end == '\n');
        FUZZ_CHECK(std::strpbrk(out, "\r\n") == nullptr);
        if (length > 0) FUZZ_CHECK(std::strstr(text.Get() + offset, out) != nullptr);
        offset = r;
    }
    return 0;
}
