// Text arguments of the exports: checked whole, refused rather than cut.
#include "driver/arguments.h"

#include "frame/channel.h"
#include "frame/log.h"
#include "transport/text.h"
#include "zeb32.h"

int32_t RefuseArgument(Channel *channel, int32_t reason) {
    LogText(channel, reason == kTextLineBreak ? "Text refused: more after a line end\r\n"
                                              : "Text refused: too long\r\n");
    return ZEB_BAD_TEXT;
}

int32_t TakeArgument(Channel *channel, char *target, const char *text, uint32_t limit, uint32_t available) {
    int32_t length = ArgumentLength(text, limit, available);
    if (length < 0) return RefuseArgument(channel, length);
    // No CR or LF stands before the length, so the copy ends exactly there.
    return static_cast<int32_t>(CopyLine(target, text, static_cast<uint32_t>(length)));
}
