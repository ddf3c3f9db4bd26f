/* The ftp:// URL of RFC 1738:
 *   ftp://[user[:password]@]host[:port][/segment/.../name][;type=a|i|d]
 * Each directory segment becomes a CWD of its own, so that %2F at the start
 * of the path names the root; the type code chooses the transfer type (a, i)
 * or a listing of names (d) instead of being sent to the server.
 * ftps:// is the same URL for implicit TLS: TLS from the first byte, port
 * 990 unless the URL names another. */
#include <stdlib.h>
#include <string.h>

#include "zebftp.h"

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Percent-decodes [text, text + length) into target. A decoded CR, LF or zero
 * byte is refused: the library would cut the text there, and a user name or
 * directory that silently loses its tail is worse than an error. */
static const char *Decode(const char *text, size_t length, char *target, size_t size, const char *what) {
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '%') {
            int high = i + 2 < length ? HexValue(text[i + 1]) : -1;
            int low = i + 2 < length ? HexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) return "a % in the URL must be followed by two hexadecimal digits";
            c = (char)(high * 16 + low);
            i += 2;
            if (c == 0 || c == '\r' || c == '\n') return "the URL holds an encoded line end or zero byte";
        }
        if (n + 1 >= size) return what;
        target[n++] = c;
    }
    target[n] = 0;
    return NULL;
}

static bool StartsWithNoCase(const char *text, const char *prefix) {
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

static const char *ParsePath(const char *path, FtpUrl *url) {
    /* ;type=X ends the path (RFC 1738 section 3.2.2). */
    size_t length = strlen(path);
    const char *type = NULL;
    for (const char *p = path; (p = strchr(p, ';')) != NULL; ++p)
        if (StartsWithNoCase(p, ";type=")) type = p;
    if (type) {
        const char *code = type + 6;
        if (strlen(code) != 1) return "the URL's ;type= takes one letter: a, i or d";
        char c = (char)(code[0] | 0x20);
        if (c != 'a' && c != 'i' && c != 'd') return "the URL's ;type= takes one letter: a, i or d";
        url->Type = c;
        length = (size_t)(type - path);
    }
    size_t start = 0;
    while (start < length) {
        const char *slash = memchr(path + start, '/', length - start);
        size_t end = slash ? (size_t)(slash - path) : length;
        if (end > start) {
            char segment[ZF_NAME_MAX + 1];
            const char *e = Decode(path + start, end - start, segment, sizeof segment,
                                   "a part of the URL's path is longer than 255 characters");
            if (e) return e;
            if (!slash) {
                strcpy(url->Name, segment); /* the last part, without a slash after it */
            } else {
                if (url->SegmentCount == ZF_MAX_SEGMENTS) return "the URL's path has too many parts";
                strcpy(url->Segments[url->SegmentCount++], segment);
            }
        }
        start = end + 1;
    }
    if (url->Type == 'd' && url->Name[0]) {
        /* A listing names a directory, with or without the slash. */
        if (url->SegmentCount == ZF_MAX_SEGMENTS) return "the URL's path has too many parts";
        strcpy(url->Segments[url->SegmentCount++], url->Name);
        url->Name[0] = 0;
    }
    return NULL;
}

const char *ParseUrl(const char *text, FtpUrl *url) {
    memset(url, 0, sizeof *url);
    url->Port = 21;
    url->Implicit = StartsWithNoCase(text, "ftps://");
    if (!url->Implicit && !StartsWithNoCase(text, "ftp://")) return "the URL must begin with ftp:// or ftps://";
    if (url->Implicit) url->Port = 990;
    const char *rest = text + (url->Implicit ? 7 : 6);
    const char *slash = strchr(rest, '/');
    size_t authorityLength = slash ? (size_t)(slash - rest) : strlen(rest);

    /* The last @ of the authority ends the user part: an @ inside a user
     * name or password must be written %40, but many people do not. */
    const char *at = NULL;
    for (size_t i = 0; i < authorityLength; ++i)
        if (rest[i] == '@') at = rest + i;
    const char *host = rest;
    if (at) {
        const char *colon = memchr(rest, ':', (size_t)(at - rest));
        size_t userLength = colon ? (size_t)(colon - rest) : (size_t)(at - rest);
        const char *e = Decode(rest, userLength, url->User, sizeof url->User,
                               "the user name is longer than 64 characters");
        if (e) return e;
        if (url->User[0] == 0) return "the user name in the URL is empty";
        url->HasUser = true;
        if (colon) {
            e = Decode(colon + 1, (size_t)(at - colon - 1), url->Password, sizeof url->Password,
                       "the password is longer than 64 characters");
            if (e) return e;
            url->HasPassword = true;
        }
        host = at + 1;
    }
    size_t hostLength = (size_t)(rest + authorityLength - host);
    const char *portColon;
    size_t nameLength;
    if (hostLength > 0 && host[0] == '[') {
        /* A bracketed IPv6 literal: [::1] or [::1]:2121. The library takes
         * the address with its brackets, as the URL writes it. */
        const char *close = memchr(host, ']', hostLength);
        if (!close || close == host + 1) return "the URL's [ has no matching ] around an address";
        const char *after = close + 1;
        if (after < host + hostLength && *after != ':') return "only a :port may follow the ] of an address";
        portColon = after < host + hostLength ? after : NULL;
        nameLength = (size_t)(after - host);
    } else {
        portColon = memchr(host, ':', hostLength);
        nameLength = portColon ? (size_t)(portColon - host) : hostLength;
    }
    if (nameLength == 0) return "the URL names no host";
    if (nameLength >= sizeof url->Host) return "the host name is too long";
    memcpy(url->Host, host, nameLength);
    url->Host[nameLength] = 0;
    if (portColon) {
        const char *digits = portColon + 1;
        size_t digitCount = (size_t)(host + hostLength - digits);
        if (digitCount == 0 || digitCount > 5) return "the port must be a number from 1 to 65535";
        long port = 0;
        for (size_t i = 0; i < digitCount; ++i) {
            if (digits[i] < '0' || digits[i] > '9') return "the port must be a number from 1 to 65535";
            port = port * 10 + (digits[i] - '0');
        }
        if (port < 1 || port > 65535) return "the port must be a number from 1 to 65535";
        url->Port = (int)port;
    }
    if (slash) return ParsePath(slash + 1, url);
    return NULL;
}
