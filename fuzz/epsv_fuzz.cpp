// The port of an EPSV reply (RFC 2428), from any reply line.
// Input: mode (one byte). Even: the rest is the reply line as it stands, and
// the parser must agree with a plain reading of the rule: after the code, the
// first "(" starts the delimiter, three of it, one to five digits naming
// 1..65535, the delimiter, ")". Odd: a well-formed reply is built from the
// input (a printable non-digit delimiter, any port), so its port is known.
#include <cstring>
#include <string>

#include "support/fuzz_input.h"
#include "transfer/transfer.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The rule, read from a copy as a person would, with std::string.
bool Expected(const std::string &line, uint16_t *port) {
    if (line.size() < 4) return false;
    size_t open = line.find('(', 4);
    if (open == std::string::npos || open + 1 >= line.size()) return false;
    char d = line[open + 1];
    if (d < 33 || d > 126 || IsDigit(d)) return false;
    if (line.compare(open + 1, 3, std::string(3, d)) != 0) return false;
    size_t at = open + 4;
    size_t digits = 0;
    unsigned long value = 0;
    while (at < line.size() && IsDigit(line[at])) {
        value = value * 10 + static_cast<unsigned long>(line[at] - '0');
        if (value > 65535) return false;
        ++at;
        ++digits;
    }
    if (digits == 0 || value == 0) return false;
    if (at + 1 >= line.size() || line[at] != d || line[at + 1] != ')') return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

void FuzzLine(FuzzInput &in) {
    FuzzText line = in.Rest();
    uint16_t port = 0xBEEF;
    bool found = ReadEpsvPort(line.Get(), &port);
    uint16_t expected = 0xBEEF;
    bool expectedFound = Expected(std::string(line.Get(), line.Length), &expected);
    FUZZ_CHECK(found == expectedFound);
    FUZZ_CHECK(port == expected);
}

void FuzzBuilt(FuzzInput &in) {
    char d = static_cast<char>(33 + in.Byte() % 94);
    if (IsDigit(d)) d = '|';
    uint32_t port = in.Word() % 65535 + 1;
    std::string line = "229 Entering Extended Passive Mode (";
    line += std::string(3, d) + std::to_string(port) + d + ")";
    FuzzText rest = in.Rest();
    line.append(rest.Get(), rest.Length);
    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    std::memcpy(text.get(), line.c_str(), line.size() + 1);
    uint16_t found = 0;
    FUZZ_CHECK(ReadEpsvPort(text.get(), &found));
    FUZZ_CHECK(found == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    if (in.Byte() % 2 == 0) FuzzLine(in);
    else FuzzBuilt(in);
    return 0;
}
