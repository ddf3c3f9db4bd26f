// The error table and zebErrorText.
#include "frame/errors.h"

#include "frame/channel.h"
#include "zeb32.h"

// Looks up the text of an error code by scanning a table built from frame/error_list.h, where both
// macros expand to the same code-and-text pair. The formatter copies that text, cut to the
// caller's buffer, and the export adds the channel checks.
const ErrorEntry ErrorTable[] = {
#define ZEB_ERROR(name, code, text) {code, text},
#define ZEB_SOCKET_ERROR(name, code, text) {code, text},
#include "frame/error_list.h"
#undef ZEB_ERROR
#undef ZEB_SOCKET_ERROR
    {999, nullptr},
};

const char *FindErrorText(int32_t code) {
    // The first match wins for a duplicate code; 999 itself ends the scan, so asking for it gives
    // null.
    for (const ErrorEntry *entry = ErrorTable; entry->Code != 999; ++entry)
        if (entry->Code == code) return entry->Text;
    return nullptr;
}

int32_t FormatErrorText(const Channel *channel, int32_t code, char *buffer, int32_t count) {
    if (!buffer || count < 1) return 0;
    const char *text = FindErrorText(code);
    buffer[0] = 0;
    if (!text) return 0;
    int32_t n = 0;
    // One byte stays free for the zero: count 5 takes at most 4 characters.
    while (n < count - 1 && text[n] != 0) {
        buffer[n] = text[n];
        ++n;
    }
    // The texts of -18, -9 and -34 carry the server's last reply line.
    if ((code == ZEB_SERVER_ERROR || code == ZEB_CONNECT_ERROR || code == ZEB_BAD_REPLY) && n < count - 1) {
        buffer[n++] = ' ';
        const char *reply = channel ? channel->ResponseText : nullptr;
        for (int32_t i = 0; reply && reply[i] != 0 && n < count - 1; ++i) buffer[n++] = reply[i];
    }
    buffer[n] = 0;
    return n;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebErrorText(int32_t channel, int32_t code, char *buffer, int32_t count) {
    int32_t error;
    // Stays counted in until the return, so zebRelease cannot free ResponseText during the copy.
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    return FormatErrorText(record, code, buffer, count);
}
