// zebExtract on any text, line, field and size.
// Input: line number, field number (FuzzInput::Number), size (two bytes, less
// 8, so that negative sizes occur), then the text.
#include "support/fuzz_input.h"
#include "zeb32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    int32_t line = in.Number(8);
    int32_t field = in.Number(16);
    int32_t room = static_cast<int32_t>(in.Word() % 4096) - 8;
    FuzzText text = in.Rest();

    // The output holds size + 1 bytes: the characters and the terminator.
    FuzzBuffer output(room < 0 ? 0 : static_cast<size_t>(room) + 1);
    int32_t stored = zebExtract(text.Get(), line, field, output.Get(), room);

    FUZZ_CHECK(stored >= 0);
    if (room < 0) {
        FUZZ_CHECK(stored == 0);
        FUZZ_CHECK(output.UntouchedFrom(0));
        return 0;
    }
    FUZZ_CHECK(stored <= room);
    if (output.UntouchedFrom(0)) {
        // Nothing found and nothing written (missing line, empty text).
        FUZZ_CHECK(stored == 0);
        return 0;
    }
    const char *out = output.Get();
    FUZZ_CHECK(out[stored] == 0);
    FUZZ_CHECK(std::strlen(out) == static_cast<size_t>(stored));
    FUZZ_CHECK(output.UntouchedFrom(static_cast<size_t>(stored) + 1));
    // What was stored is a piece of one line of the text: no CR in it, and
    // within a field no blank or tab either.
    FUZZ_CHECK(std::memchr(out, '\r', static_cast<size_t>(stored)) == nullptr);
    if (field >= 1) {
        FUZZ_CHECK(std::memchr(out, ' ', static_cast<size_t>(stored)) == nullptr);
        FUZZ_CHECK(std::memchr(out, '\t', static_cast<size_t>(stored)) == nullptr);
    }
    if (stored > 0) FUZZ_CHECK(std::strstr(text.Get(), out) != nullptr);
    return 0;
}
