// Listing text utilities: picking lines and fields out of a directory listing
// that the application holds, matching its lines against a file-name pattern,
// and finding a file size among a line's fields. No channel, no setting, no
// state: the exports work before zebAttach and on any thread.
//
// The pieces below are the exports' building blocks, declared here so that the
// tests and the fuzz targets can reach them directly.
#pragma once

#include <cstdint>

// A stretch of the caller's text: Start points into it, Length characters.
struct TextSpan {
    const char *Start;
    uint32_t Length;
};

// Line `line` of text, without its CR. Lines end at a CR, and the next line
// starts two characters after it (the CR LF pair). Line 0 also accepts a text
// without any CR (the whole text); line n >= 1 must end with a CR. False when
// there is no such line; a negative line number names none.
bool SelectLine(const char *text, int32_t line, TextSpan *selected);

// Field `field` of a line: 0 is the whole line; k >= 1 the k-th run of
// characters other than blank and tab (the line holds no CR and no zero).
// Past the last field, and for a negative number, the field is empty.
TextSpan SelectField(TextSpan line, int32_t field);

// Matches one line of text against a pattern with "*" and "?". The line ends
// at the text's first zero, CR or LF; caseFlag 0 folds a-z onto A-Z. One walk
// from the left, never going back: "*" stops at the first text character that
// equals the pattern character after it, compared exactly.
bool MatchWildcard(const char *line, const char *pattern, int32_t caseFlag);

// The room of the zebFileLength trace line, terminator included; the quoted
// text is cut so that the whole line fits.
constexpr uint32_t kFileLengthTraceSize = 128;
// The most characters of a field that zebFileLength reads as a number.
constexpr uint32_t kFileLengthFieldSize = 80;
