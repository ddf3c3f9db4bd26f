// zebExtract and zebFileLength: lines and blank-separated fields of a listing
// that the application holds. Both read the caller's text only up to its
// terminating zero, whatever it holds: a CR at the very end, lone CRs or LFs,
// a line longer than any buffer of the library.
#include "frame/log.h"
#include "listing/listing.h"
#include "platform/platform.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// First CR at or after text, or its terminating zero.
const char *FindCr(const char *text) {
    while (*text != 0 && *text != '\r') ++text;
    return text;
}

// Writes the trace line with the caller's whole text when it fits the line's
// buffer; a longer text (a whole listing, say) is cut so that the numbers and
// the line end still arrive and the next trace line starts on a line of its own.
void TraceFileLength(const char *text, int32_t first, int32_t end) {
    if (TraceFile == 0) return;
    char line[kFileLengthTraceSize];
    uint32_t frame = PlatFormat(line, sizeof line, "zebFileLength(,%d,%d)\r\n", static_cast<int>(first),
                                static_cast<int>(end));
    char quoted[kFileLengthTraceSize];
    CopyText(quoted, text ? text : "", kFileLengthTraceSize - 1 - frame);
    TraceLine("zebFileLength(%s,%d,%d)\r\n", quoted, static_cast<int>(first), static_cast<int>(end));
}

// The value of a field of decimal digits only (at most kFileLengthFieldSize of
// them are looked at), or false. Read without sign into 32 bits: a number of
// 2^31 and more wraps, as the result has no wider type to carry it.
bool FieldNumber(TextSpan field, int32_t *value) {
    uint32_t length = field.Length < kFileLengthFieldSize ? field.Length : kFileLengthFieldSize;
    if (length == 0) return false;
    uint32_t number = 0;
    for (uint32_t i = 0; i < length; ++i) {
        char c = field.Start[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    *value = static_cast<int32_t>(number);
    return true;
}

}  // namespace

bool SelectLine(const char *text, int32_t line, TextSpan *selected) {
    if (!text || *text == 0 || line < 0) return false;
    const char *start = text;
    if (line == 0) {
        *selected = {start, static_cast<uint32_t>(FindCr(start) - start)};
        return true;
    }
    for (int32_t n = 1;; ++n) {
        const char *cr = FindCr(start);
        if (*cr == 0) return false;
        if (n == line) {
            *selected = {start, static_cast<uint32_t>(cr - start)};
            return true;
        }
        // The next line starts two characters on, behind the LF of the pair;
        // a CR that ends the text is followed by nothing, not even a line.
        if (cr[1] == 0) return false;
        start = cr + 2;
    }
}

TextSpan SelectField(TextSpan line, int32_t field) {
    const char *end = line.Start + line.Length;
    if (field == 0) return line;
    if (field < 0) return {end, 0};
    const char *p = line.Start;
    TextSpan taken = {end, 0};
    for (int32_t k = 0; k < field; ++k) {
        while (p < end && IsBlank(*p)) ++p;
        const char *start = p;
        while (p < end && !IsBlank(*p)) ++p;
        if (p == start) return {end, 0};
        taken = {start, static_cast<uint32_t>(p - start)};
    }
    return taken;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebExtract(const char *text, int32_t line, int32_t field, char *output,
                                               int32_t size) {
    // Without an output, or with a negative size, there is no room to store
    // even the terminator.
    if (!output || size < 0) return 0;
    TextSpan selected;
    if (!SelectLine(text, line, &selected)) return 0;
    TextSpan taken = SelectField(selected, field);
    uint32_t count = taken.Length < static_cast<uint32_t>(size) ? taken.Length : static_cast<uint32_t>(size);
    // The field holds no zero, so the copy ends at count, not at the text's end.
    return static_cast<int32_t>(CopyText(output, taken.Start, count));
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebFileLength(const char *text, int32_t first, int32_t end) {
    TraceFileLength(text, first, end);
    TextSpan line;
    // One listing line with its CR LF holds one LF and is line 1; a text
    // without line end is line 0, the whole text.
    if (!SelectLine(text, CountLines(text), &line)) return -1;
    // Negative field numbers name empty fields, which never qualify.
    for (int32_t f = first < 0 ? 0 : first; f < end; ++f) {
        TextSpan field = SelectField(line, f);
        // An empty field means the line has no more fields at all.
        if (field.Length == 0) break;
        int32_t value;
        if (FieldNumber(field, &value)) return value;
    }
    return -1;
}
