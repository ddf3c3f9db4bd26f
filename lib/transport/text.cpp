// Bounded text operations: every text that enters a fixed buffer of the
// library goes through one of these, so no copy can run past its target.
#include "transport/text.h"

#include "frame/slots.h"

// Copies, appends, trims, formats and measures text in buffers that the caller owns, keeping no
// state between calls. The two copies may write count characters and a zero behind them, whereas
// the limit of AppendText includes the zero. ArgumentLength only reads, so its answer can be had
// before anything is copied.
uint32_t CopyLine(char *target, const char *source, uint32_t count) {
    if (!target) return 0;
    if (!source) {
        target[0] = 0;
        return 0;
    }
    uint32_t i = 0;
    for (; i < count; ++i) {
        char c = source[i];
        if (c == 0 || c == '\r' || c == '\n') break;
        target[i] = c;
    }
    target[i] = 0;
    return i;
}

uint32_t CopyText(char *target, const char *source, uint32_t count) {
    if (!target || !source) return 0;
    uint32_t i = 0;
    for (; i < count && source[i] != 0; ++i) target[i] = source[i];
    target[i] = 0;
    return i;
}

void AppendText(char *buffer, const char *text, uint32_t limit) {
    if (!buffer || !text || limit == 0) return;
    uint32_t length = BoundedLength(buffer);
    // A buffer that is already full stays as it is; limit - 1 cannot wrap, since a limit of 0 has
    // returned above.
    if (length >= limit - 1) return;
    while (length < limit - 1 && *text) buffer[length++] = *text++;
    buffer[length] = 0;
}

void StripLineEnd(char *text) {
    if (!text) return;
    uint32_t length = BoundedLength(text);
    if (length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n') text[length - 2] = 0;
}

uint32_t FormatDecimal(int64_t value, char *buffer) {
    // The magnitude in unsigned arithmetic, so that the most negative value
    // needs no special case.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    uint32_t count = 0;
    // Runs at least once, so 0 gives "0"; -120 is stored as 0, 2, 1 and read back in reverse.
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    uint32_t length = 0;
    if (value < 0) buffer[length++] = '-';
    while (count > 0) buffer[length++] = digits[--count];
    buffer[length] = 0;
    return length;
}

int32_t ArgumentLength(const char *text, uint32_t limit, uint32_t available) {
    if (!text) return 0;
    for (uint32_t i = 0;; ++i) {
        // The test against available comes first, so text[i] is not read behind a buffer without a
        // zero.
        if (i == available || text[i] == 0) return static_cast<int32_t>(i);
        char c = text[i];
        if (c == '\r' || c == '\n') {
            uint32_t end = i + 1;
            // "ab\r\n" ends here and gives 2, but "ab\n\r" gives kTextLineBreak.
            if (c == '\r' && end < available && text[end] == '\n') ++end;
            if (end == available || text[end] == 0) return static_cast<int32_t>(i);
            return kTextLineBreak;
        }
        // Tested last, so with limit 3 "abc" still gives 3 and "abcd" is refused.
        if (i >= limit) return kTextTooLong;
    }
}
