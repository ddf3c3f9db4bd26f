// TYPE A line ends: CR LF on the wire, the platform's line end in the file.
#include "transfer/textmode.h"

#include "frame/channel.h"
#include "zeb32.h"

namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';

// CR LF -> LF in place, over a block that may begin with the LF of a CR
// that ended the last block and may end in a CR whose LF is still to come
// (that CR is held back). The new length.
uint32_t WireToLocal(Channel *channel, uint8_t *block, uint32_t n) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = block[i];
        if (c == kCr) {
            if (i + 1 == n) {
                channel->TextCrHeld = 1;
                break;
            }
            if (block[i + 1] == kLf) continue;  // the LF alone is written
        }
        block[out++] = c;
    }
    return out;
}

}  // namespace

bool ConvertsLineEnds(const Channel *channel) { return channel->TextLineEnds != 0 && channel->BinaryMode == 0; }

void BeginTextTransfer(Channel *channel) {
    channel->TextCrHeld = 0;
    channel->TextLastCr = 0;
}

bool WriteReceived(Channel *channel, uint8_t *block, uint32_t n, uint32_t *taken) {
    *taken = 0;
    // On a platform whose line end is CR LF the wire's text is the file's.
    if (!ConvertsLineEnds(channel) || PlatLineEndIsCrLf()) {
        int32_t w = PlatFileWrite(channel->FileHandle, block, n);
        if (w > 0) *taken = static_cast<uint32_t>(w);
        return w == static_cast<int32_t>(n);
    }
    if (n == 0) return true;
    if (channel->TextCrHeld) {
        channel->TextCrHeld = 0;
        // The held CR began a CR LF: the LF that begins this block stands
        // for both. Otherwise it was a CR of its own and goes in first.
        if (block[0] != kLf) {
            const uint8_t cr = kCr;
            if (PlatFileWrite(channel->FileHandle, &cr, 1) != 1) return false;
        }
    }
    uint32_t length = WireToLocal(channel, block, n);
    if (length > 0 && PlatFileWrite(channel->FileHandle, block, length) != static_cast<int32_t>(length)) return false;
    *taken = n;
    return true;
}

bool FinishReceived(Channel *channel) {
    if (!channel->TextCrHeld) return true;
    channel->TextCrHeld = 0;
    const uint8_t cr = kCr;
    return PlatFileWrite(channel->FileHandle, &cr, 1) == 1;
}

int32_t ReadToSend(Channel *channel, uint8_t *buffer, uint32_t size, uint32_t room) {
    if (!ConvertsLineEnds(channel)) return PlatFileRead(channel->FileHandle, buffer, size);
    if (size > room / 2) size = room / 2;
    int32_t n = PlatFileRead(channel->FileHandle, buffer, size);
    if (n <= 0) return n;
    // Each LF that no CR precedes (a CR at the end of the last block counts)
    // grows into CR LF: counted first, then the block is spread out from
    // its end, so that no byte is overwritten before it has moved.
    const uint32_t count = static_cast<uint32_t>(n);
    const bool startsAfterCr = channel->TextLastCr != 0;
    uint32_t bare = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (buffer[i] == kLf && !(i > 0 ? buffer[i - 1] == kCr : startsAfterCr)) ++bare;
    channel->TextLastCr = buffer[count - 1] == kCr ? 1 : 0;
    // From the end down, each byte moves up by the bare LFs before it; the
    // byte before the one moving is still in its place when it is looked at.
    uint32_t out = count + bare;
    for (uint32_t i = count; i-- > 0 && out > i + 1;) {
        const uint8_t c = buffer[i];
        buffer[--out] = c;
        if (c == kLf && !(i > 0 ? buffer[i - 1] == kCr : startsAfterCr)) buffer[--out] = kCr;
    }
    return static_cast<int32_t>(count + bare);
}

int32_t LineEndSetInteger(Channel *channel, int32_t value) {
    if (value != 0 && value != 1) return ZEB_CANNOT_COMPLY;
    channel->TextLineEnds = value;
    return value;
}

int32_t LineEndGetInteger(const Channel *channel) { return channel->TextLineEnds; }
