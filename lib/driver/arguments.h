// The text arguments of the exports, taken whole or not at all. A text cut
// to fit its field, or cut at a line end with more behind it, would reach
// the server as something the caller never wrote: a cut name deletes
// another file, a second line is a second command. Such a text is refused
// with -35 (ZEB_BAD_TEXT) before anything is sent or changed. One line end
// at the very end is cut off, since callers may pass one.
#pragma once

#include <cstdint>

struct Channel;

// Copies text into target (which holds limit characters and the zero) and
// returns its length; or logs why it was refused and returns ZEB_BAD_TEXT,
// with target as it was. available bounds a text in a caller's buffer that
// need not be terminated (see ArgumentLength).
int32_t TakeArgument(Channel *channel, char *target, const char *text, uint32_t limit,
                     uint32_t available = UINT32_MAX);

// Logs the refusal for reason (kTextTooLong or kTextLineBreak, text.h) and
// returns ZEB_BAD_TEXT.
int32_t RefuseArgument(Channel *channel, int32_t reason);
