// Bounded text operations used wherever a text enters a fixed buffer.
#pragma once

#include <cstdint>

// Copies source up to its first zero, CR or LF, at most count characters, and
// terminates target (which holds count + 1 bytes). Returns the count copied.
// A null source copies nothing and leaves an empty target.
uint32_t CopyLine(char *target, const char *source, uint32_t count);
// The same, only the zero ends the copy. A null pointer gives 0, writes nothing.
uint32_t CopyText(char *target, const char *source, uint32_t count);
// Appends text so that buffer holds at most limit - 1 characters and its zero.
void AppendText(char *buffer, const char *text, uint32_t limit);
// Removes one CR LF pair from the end of text.
void StripLineEnd(char *text);
// value as a decimal number, with a minus sign when negative, into buffer
// (at least 21 bytes); returns the length. The platform's formatting of
// 64-bit numbers differs between targets, so the library does its own.
uint32_t FormatDecimal(int64_t value, char *buffer);

// What a text argument of an export amounts to: the number of characters
// before the one line end it may end with (CR LF, CR or LF), or one of the
// two refusals below. The text ends at its zero, or after `available`
// characters when those hold none (a caller's buffer of that size). A null
// text is empty. Nothing is read past what decides the answer.
constexpr int32_t kTextTooLong = -1;    // more than limit characters before the end
constexpr int32_t kTextLineBreak = -2;  // anything but the end after a CR or LF
int32_t ArgumentLength(const char *text, uint32_t limit, uint32_t available = UINT32_MAX);
