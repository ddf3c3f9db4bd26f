// The port of a PASV reply, from any reply line.
// Input: mode (one byte). Even: the rest is the reply line as it stands.
// Odd: a reply is built from the input: text without digits after the code,
// six numbers of up to 40 digits each (so that they reach far beyond 32 bits)
// with one separator after each, then any text; whether it names a port (no
// number above 255), and which, is known.
#include <string>

#include "support/fuzz_input.h"
#include "transfer/transfer.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character of the input that is neither a digit nor the terminator.
char NonDigit(FuzzInput &in) {
    char c = static_cast<char>(in.Byte());
    return IsDigit(c) || c == 0 ? static_cast<char>(c + 'a') : c;
}

void FuzzLine(FuzzInput &in) {
    FuzzText line = in.Rest();
    uint16_t port = 0xBEEF;
    bool found = ReadPasvPort(line.Get(), &port);
    // No port without a digit behind the code; and a port is only written
    // when one is found.
    bool digit = false;
    for (size_t i = 4; i < line.Length; ++i) digit = digit || IsDigit(line.Get()[i]);
    if (!digit) FUZZ_CHECK(!found);
    if (!found) FUZZ_CHECK(port == 0xBEEF);
}

void FuzzNumbers(FuzzInput &in) {
    std::string line = "227 ";
    for (size_t n = in.Byte() % 32; n > 0; --n) line += NonDigit(in);
    // Each number's value, held at 256 once it is past 255: the whole value
    // may not fit any integer. The first number has a digit, so that the
    // numbers are read from where they were put; the others may be empty (0).
    // Mostly short numbers, so that many lines name a port.
    uint32_t value[6] = {};
    bool inRange = true;
    for (int k = 0; k < 6; ++k) {
        uint8_t digits = in.Byte();
        size_t count = (digits & 0x80) ? digits % 41 : digits % 4;
        for (size_t n = count + (k == 0 ? 1 : 0); n > 0; --n) {
            char digit = static_cast<char>('0' + in.Byte() % 10);
            line += digit;
            value[k] = value[k] * 10 + static_cast<uint32_t>(digit - '0');
            if (value[k] > 255) value[k] = 256;
        }
        inRange = inRange && value[k] <= 255;
        line += NonDigit(in);
    }
    // Whatever follows the sixth number's separator is not looked at.
    FuzzText rest = in.Rest();
    line.append(rest.Get(), rest.Length);
    // An exact copy, so that a read past its terminator is caught.
    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    std::memcpy(text.get(), line.c_str(), line.size() + 1);
    uint16_t port = 0xBEEF;
    bool found = ReadPasvPort(text.get(), &port);
    // A number above 255, wherever it stands, names no port at all.
    FUZZ_CHECK(found == inRange);
    if (found) FUZZ_CHECK(port == value[4] * 256 + value[5]);
    else FUZZ_CHECK(port == 0xBEEF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    if (in.Byte() % 2 == 0) FuzzLine(in);
    else FuzzNumbers(in);
    return 0;
}
