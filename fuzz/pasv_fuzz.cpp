// The port of a PASV reply, from any reply line.
// Input: mode (one byte). Even: the rest is the reply line as it stands.
// Odd: a reply is built from the input: text without digits after the code,
// six numbers of up to 40 digits each (so that they reach far beyond 32 bits)
// with one separator after each, then any text; the port it names is known.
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
    // A port is found exactly when a digit follows the code.
    bool digit = false;
    for (size_t i = 4; i < line.Length; ++i) digit = digit || IsDigit(line.Get()[i]);
    FUZZ_CHECK(found == digit);
    if (!found) FUZZ_CHECK(port == 0xBEEF);
}

void FuzzNumbers(FuzzInput &in) {
    std::string line = "227 ";
    for (size_t n = in.Byte() % 32; n > 0; --n) line += NonDigit(in);
    // Each number's value modulo 256, digit by digit: the whole value may
    // not fit any integer. The first number has a digit, so that the numbers
    // are read from where they were put; the others may be empty (0).
    uint32_t modulo[6] = {};
    for (int k = 0; k < 6; ++k) {
        for (size_t n = in.Byte() % 41 + (k == 0 ? 1 : 0); n > 0; --n) {
            char digit = static_cast<char>('0' + in.Byte() % 10);
            line += digit;
            modulo[k] = (modulo[k] * 10 + static_cast<uint32_t>(digit - '0')) % 256;
        }
        line += NonDigit(in);
    }
    // Whatever follows the sixth number's separator is not looked at.
    FuzzText rest = in.Rest();
    line.append(rest.Get(), rest.Length);
    // An exact copy, so that a read past its terminator is caught.
    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    std::memcpy(text.get(), line.c_str(), line.size() + 1);
    uint16_t port = 0;
    FUZZ_CHECK(ReadPasvPort(text.get(), &port));
    FUZZ_CHECK(port == modulo[4] * 256 + modulo[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    if (in.Byte() % 2 == 0) FuzzLine(in);
    else FuzzNumbers(in);
    return 0;
}
