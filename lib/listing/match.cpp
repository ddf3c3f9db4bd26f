// The wildcard match and zebMatchFile, which walks a listing line by line and
// hands back the next line that matches a file-name pattern. Lines may end
// with CR, LF or CR LF, so a listing from any kind of server can be searched.
#include "listing/listing.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

bool IsLineEnd(char c) { return c == 0 || c == '\r' || c == '\n'; }

// Only a-z fold; bytes above 127 belong to no known code page here.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameCharacter(char a, char b, int32_t caseFlag) { return caseFlag != 0 ? a == b : Upper(a) == Upper(b); }

}  // namespace

bool MatchWildcard(const char *line, const char *pattern, int32_t caseFlag) {
    if (!line || !pattern) return false;
    const char *t = line;
    const char *p = pattern;
    for (;;) {
        // A final "?" or "*" may match nothing.
        if (IsLineEnd(*t)) return *p == 0 || ((*p == '?' || *p == '*') && p[1] == 0);
        if (*p == 0) return false;
        if (*p == '*') {
            // The stop character is compared exactly, whatever the case flag;
            // a final "*" has none (the zero) and so takes the rest of the line.
            char stop = p[1];
            while (!IsLineEnd(*t) && *t != stop) ++t;
            // Without its stop character the "*" is still being worked on
            // when the line ends, and it is not the last: no match.
            if (!IsLineEnd(*t)) ++p;
            continue;
        }
        if (*p != '?' && !SameCharacter(*p, *t, caseFlag)) return false;
        ++p;
        ++t;
    }
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebMatchFile(const char *text, int32_t offset, char *output, int32_t size,
                                                 const char *pattern, int32_t caseFlag) {
    if (!output || size < 1) return 0;
    output[0] = 0;
    if (!text || !pattern || offset < 0) return 0;
    const char *line = text + offset;
    for (;;) {
        const char *end = line;
        while (!IsLineEnd(*end)) ++end;
        // A last line without its line end is never examined.
        if (*end == 0) return 0;
        const char *next = end + 1;
        if (*next == '\n') ++next;
        if (MatchWildcard(line, pattern, caseFlag)) {
            uint32_t length = static_cast<uint32_t>(end - line);
            uint32_t room = static_cast<uint32_t>(size) - 1;
            CopyText(output, line, length < room ? length : room);
            return static_cast<int32_t>(next - text);
        }
        line = next;
    }
}
