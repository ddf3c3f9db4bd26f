// The error table and the lookup that zebErrorText and the error funnel share.
#pragma once

#include <cstdint>

struct ErrorEntry {
    int32_t Code;
    const char *Text;  // null only in the closing entry (code 999)
};

extern const ErrorEntry ErrorTable[];

// The text of a code, or null when the table has none.
const char *FindErrorText(int32_t code);

// The text of code into buffer (count bytes with the zero); for -18 and -9 a
// blank and the channel's ResponseText follow. Returns the characters written.
struct Channel;
int32_t FormatErrorText(const Channel *channel, int32_t code, char *buffer, int32_t count);
