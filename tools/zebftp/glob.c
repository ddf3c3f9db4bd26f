/* Shell wildcards for the names of one directory, as POSIX fnmatch() reads
 * them without flags but FNM_PERIOD: '*' any run of characters, '?' one
 * character, "[...]" one of a set ("[!...]" and "[^...]" its complement,
 * "a-z" a range, a ']' first in the set is a member), '\' takes the next
 * character as it is, and a leading '.' is matched only by a '.' written in
 * the pattern. Bytes are characters: names are compared as the server sends
 * them. The POSIX build uses fnmatch() itself; this matcher serves the
 * platforms without it and is held to the same table of cases. */
#include <stddef.h>

#include "zebftp.h"

/* The set at pattern[0] == '['; returns the pattern after it and whether c
 * is in it, or NULL when the '[' opens no set (then it is a plain '['). */
static const char *MatchSet(const char *pattern, unsigned char c, bool *member) {
    const char *p = pattern + 1;
    bool negate = *p == '!' || *p == '^';
    if (negate) ++p;
    bool found = false;
    bool first = true;
    while (*p && (first || *p != ']')) {
        first = false;
        unsigned char low = (unsigned char)*p;
        if (low == '\\' && p[1]) low = (unsigned char)*++p;
        ++p;
        unsigned char high = low;
        if (p[0] == '-' && p[1] && p[1] != ']') {
            high = (unsigned char)p[1];
            p += 2;
            if (high == '\\' && *p) high = (unsigned char)*p++;
        }
        if (c >= low && c <= high) found = true;
    }
    if (*p != ']') return NULL;
    *member = found != negate;
    return p + 1;
}

bool GlobMatchPortable(const char *pattern, const char *name) {
    const char *p = pattern, *n = name;
    /* Where the last '*' stands, and the name position it has taken up to:
     * on a mismatch the star takes one character more (the usual linear
     * backtracking; an earlier star never needs to be revisited). */
    const char *starPattern = NULL, *starName = NULL;
    if (*n == '.' && *p != '.' && !(p[0] == '\\' && p[1] == '.')) return false;
    while (*n) {
        bool advanced = false;
        if (*p == '*') {
            while (*p == '*') ++p;
            starPattern = p;
            starName = n;
            continue;
        }
        if (*p == '?') {
            ++p;
            advanced = true;
        } else if (*p == '[') {
            bool member = false;
            const char *after = MatchSet(p, (unsigned char)*n, &member);
            if (after && member) {
                p = after;
                advanced = true;
            } else if (!after && *n == '[') {
                ++p;
                advanced = true;
            }
        } else if (*p == '\\' && p[1]) {
            if (p[1] == *n) {
                p += 2;
                advanced = true;
            }
        } else if (*p && *p == *n) {
            ++p;
            advanced = true;
        }
        if (advanced) {
            ++n;
            continue;
        }
        if (!starPattern) return false;
        p = starPattern;
        n = ++starName;
    }
    while (*p == '*') ++p;
    return *p == 0;
}
