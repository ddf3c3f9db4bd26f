// The bounded text operations CopyLine, CopyText, AppendText and StripLineEnd.
// Input: operation (one byte, mod 4), count or limit (two bytes, mod 10000, so
// that texts beyond the 8192 characters that the operations count occur), for
// AppendText the length of the text already in the buffer (two bytes) and
// that text, then the source text.
#include "support/fuzz_input.h"
#include "transport/text.h"

namespace {

void FuzzCopy(FuzzInput &in, bool lineOnly) {
    uint32_t count = in.Word() % 10000;
    FuzzText source = in.Rest();
    // The target holds count + 1 bytes.
    FuzzBuffer target(count + 1);
    uint32_t copied = lineOnly ? CopyLine(target.Get(), source.Get(), count)
                               : CopyText(target.Get(), source.Get(), count);
    FUZZ_CHECK(copied <= count);
    FUZZ_CHECK(copied <= source.Length);
    FUZZ_CHECK(target.Get()[copied] == 0);
    FUZZ_CHECK(target.UntouchedFrom(copied + 1));
    FUZZ_CHECK(std::memcmp(target.Get(), source.Get(), copied) == 0);
    if (lineOnly) FUZZ_CHECK(std::memchr(target.Get(), '\r', copied) == nullptr &&
                             std::memchr(target.Get(), '\n', copied) == nullptr);
    // The copy ends at the count or at an end of the source, nowhere else.
    char next = source.Get()[copied];
    FUZZ_CHECK(copied == count || next == 0 || (lineOnly && (next == '\r' || next == '\n')));
}

void FuzzAppend(FuzzInput &in) {
    uint32_t limit = in.Word() % 10000;
    uint32_t held = in.Word();
    // The buffer holds limit bytes and, in them, a terminated text.
    size_t room = limit > 0 ? limit - 1 : 0;
    FuzzText before = in.Text(held % (room + 1));
    FuzzText text = in.Rest();
    FuzzBuffer buffer(limit > 0 ? limit : 1);
    std::memcpy(buffer.Get(), before.Get(), before.Length + 1);
    AppendText(buffer.Get(), text.Get(), limit);
    size_t after = std::strlen(buffer.Get());
    FUZZ_CHECK(after < buffer.Size);
    // The text held is counted up to 8192 characters; that much of it stays.
    size_t kept = before.Length < 8192 ? before.Length : 8192;
    FUZZ_CHECK(std::memcmp(buffer.Get(), before.Get(), kept) == 0);
    if (limit > 0 && before.Length < limit - 1 && before.Length <= 8192) {
        size_t added = after - before.Length;
        FUZZ_CHECK(std::memcmp(buffer.Get() + before.Length, text.Get(), added) == 0);
        FUZZ_CHECK(added == text.Length || after == limit - 1);
    }
}

void FuzzStrip(FuzzInput &in) {
    FuzzText text = in.Rest();
    std::unique_ptr<char[]> before(new char[text.Length + 1]);
    std::memcpy(before.get(), text.Get(), text.Length + 1);
    StripLineEnd(text.Bytes.get());
    size_t after = std::strlen(text.Get());
    FUZZ_CHECK(after == text.Length || after + 2 <= text.Length);
    FUZZ_CHECK(std::memcmp(text.Get(), before.get(), after) == 0);
    if (after != text.Length) FUZZ_CHECK(before[after] == '\r' && before[after + 1] == '\n');
    // Within the 8192 characters the operation looks at, a final CR LF goes.
    bool crLfEnd = text.Length >= 2 && text.Length <= 8192 && before[text.Length - 2] == '\r' &&
                   before[text.Length - 1] == '\n';
    if (crLfEnd) FUZZ_CHECK(after == text.Length - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    switch (in.Byte() % 4) {
    case 0: FuzzCopy(in, true); break;
    case 1: FuzzCopy(in, false); break;
    case 2: FuzzAppend(in); break;
    default: FuzzStrip(in); break;
    }
    return 0;
}
