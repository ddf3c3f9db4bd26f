/* ~/.netrc: machine, login and password entries, as ftp(1) and curl read
 * them. Tokens are separated by blanks, tabs and line ends; a token may be
 * written in double quotes (with \" and \\ inside). macdef bodies, which run
 * to the next empty line, are skipped. */
#include <stdio.h>
#include <string.h>

#include "zebftp.h"

typedef struct {
    FILE *File;
    int Pending; /* a character read ahead, or EOF */
    bool HasPending;
} Reader;

static int NextChar(Reader *reader) {
    if (reader->HasPending) {
        reader->HasPending = false;
        return reader->Pending;
    }
    return fgetc(reader->File);
}

/* The next token into buffer (cut at size - 1); false at the end. */
static bool NextToken(Reader *reader, char *buffer, size_t size) {
    int c;
    do c = NextChar(reader);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (c == EOF) return false;
    size_t n = 0;
    if (c == '"') {
        while ((c = NextChar(reader)) != EOF && c != '"') {
            if (c == '\\') {
                int escaped = NextChar(reader);
                if (escaped == EOF) break;
                c = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            }
            if (n + 1 < size) buffer[n++] = (char)c;
        }
    } else {
        do {
            if (n + 1 < size) buffer[n++] = (char)c;
            c = NextChar(reader);
        } while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r');
        if (c != EOF) {
            reader->Pending = c;
            reader->HasPending = true;
        }
    }
    buffer[n] = 0;
    return true;
}

static void SkipMacro(Reader *reader) {
    /* The body starts on the next line and ends at an empty line. */
    int c, previous = 0;
    while ((c = NextChar(reader)) != EOF && c != '\n') {}
    while ((c = NextChar(reader)) != EOF) {
        if (c == '\r') continue;
        if (c == '\n' && previous == '\n') return;
        previous = c;
    }
}

/* Host names compare without regard to case, as DNS does. */
static bool SameHost(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool NetrcLookup(const char *path, const char *host, const char *login, char *foundLogin, size_t loginSize,
                 char *password, size_t passwordSize) {
    FILE *file = OpenLocalStream(path, "r");
    if (!file) return false;
    Reader reader = {file, 0, false};
    char token[512];
    bool inEntry = false, matched = false, isDefault = false;
    char entryLogin[512] = "", entryPassword[512] = "";
    bool found = false;

    /* An entry ends where the next machine or default begins; it counts when
     * its host matches (or it is the default, which comes last) and its
     * login is the one asked for, if one was. */
#define CLOSE_ENTRY()                                                                              \
    do {                                                                                           \
        if (inEntry && (matched || isDefault) && (!login || strcmp(login, entryLogin) == 0)) {   \
            snprintf(foundLogin, loginSize, "%s", entryLogin);                                   \
            snprintf(password, passwordSize, "%s", entryPassword);                               \
            found = true;                                                                          \
        }                                                                                          \
    } while (0)

    while (!found && NextToken(&reader, token, sizeof token)) {
        if (strcmp(token, "machine") == 0 || strcmp(token, "default") == 0) {
            CLOSE_ENTRY();
            if (found) break;
            inEntry = true;
            isDefault = strcmp(token, "default") == 0;
            matched = false;
            entryLogin[0] = entryPassword[0] = 0;
            if (!isDefault && NextToken(&reader, token, sizeof token)) matched = SameHost(token, host);
        } else if (strcmp(token, "login") == 0) {
            if (NextToken(&reader, token, sizeof token)) snprintf(entryLogin, sizeof entryLogin, "%s", token);
        } else if (strcmp(token, "password") == 0 || strcmp(token, "account") == 0) {
            bool isPassword = token[0] == 'p';
            if (NextToken(&reader, token, sizeof token) && isPassword)
                snprintf(entryPassword, sizeof entryPassword, "%s", token);
        } else if (strcmp(token, "macdef") == 0) {
            NextToken(&reader, token, sizeof token);
            SkipMacro(&reader);
        }
    }
    if (!found) CLOSE_ENTRY();
#undef CLOSE_ENTRY
    memset(entryPassword, 0, sizeof entryPassword);
    memset(token, 0, sizeof token);
    fclose(file);
    return found;
}
