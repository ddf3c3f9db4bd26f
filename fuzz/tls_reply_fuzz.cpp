// The replies of the TLS dialogue: AUTH TLS (only 234 lets TLS begin) and
// PBSZ (the size a "PBSZ=n" names, at most 32 bits; 0 when none is named).
// Input: mode (one byte). Even: the rest is a reply line as it stands.
// Odd: a line "200 <text> PBSZ=<digits> <text>" is built whose value is known.
#include <string>

#include "driver/tls.h"
#include "support/fuzz_input.h"
#include "transport/reply.h"

namespace {

bool NamesPbsz(const char *text) {
    for (const char *p = text; *p; ++p) {
        const char *w = "PBSZ=";
        size_t i = 0;
        while (w[i] && p[i] && (p[i] == w[i] || p[i] == w[i] + ('a' - 'A'))) ++i;
        if (w[i] == 0) return true;
    }
    return false;
}

void FuzzLine(FuzzInput &in) {
    FuzzText line = in.Rest();
    int64_t size = ReadPbszReply(line.Get());
    FUZZ_CHECK(size >= -1 && size <= int64_t{UINT32_MAX});
    if (!NamesPbsz(line.Get())) FUZZ_CHECK(size == 0);
    ReplyCode code = ParseReplyCode(line.Get());
    FUZZ_CHECK((ReadAuthReply(code.Code) == AuthVerdict::Proceed) == (code.Code == 234));
}

void FuzzBuilt(FuzzInput &in) {
    std::string line = "200 ";
    // Text before that cannot itself name a size.
    for (size_t n = in.Byte() % 16; n > 0; --n) line += static_cast<char>('a' + in.Byte() % 26 % 15);
    line += " PBSZ=";
    uint64_t value = 0;
    size_t digits = in.Byte() % 12;
    for (size_t n = digits; n > 0; --n) {
        char digit = static_cast<char>('0' + in.Byte() % 10);
        line += digit;
        if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(digit - '0');
    }
    line += " \r\n";
    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    std::memcpy(text.get(), line.c_str(), line.size() + 1);
    int64_t size = ReadPbszReply(text.get());
    if (digits == 0 || value > UINT32_MAX) FUZZ_CHECK(size == -1);
    else FUZZ_CHECK(size == static_cast<int64_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    if (in.Byte() % 2 == 0) FuzzLine(in);
    else FuzzBuilt(in);
    return 0;
}
