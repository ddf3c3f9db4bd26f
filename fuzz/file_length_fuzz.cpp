// zebFileLength on any text and field range, with the trace open, so that
// the cutting of its trace line runs on every input.
// Input: first field, end field (FuzzInput::Number), then the text.
#include "frame/log.h"
#include "platform/platform.h"
#include "support/fuzz_input.h"
#include "zeb32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int32_t trace = TraceFile = PlatFileCreate("/dev/null", false);
    FUZZ_CHECK(trace > 0);

    FuzzInput in{data, size};
    int32_t first = in.Number(12);
    int32_t end = in.Number(14);
    FuzzText text = in.Rest();

    int32_t length = zebFileLength(text.Get(), first, end);
    if (end <= first) FUZZ_CHECK(length == -1);
    // A number was found only where the text holds a digit.
    if (length != -1) FUZZ_CHECK(std::strpbrk(text.Get(), "0123456789") != nullptr);
    return 0;
}
