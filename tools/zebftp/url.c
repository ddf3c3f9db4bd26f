/* The ftp:// URL of RFC 1738: ftp://[user[:password]@]host[:port][/dir],
 * and ftps:// for implicit TLS (port 990 unless the URL names one). */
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

/* Whether text begins with scheme (lower case), in any case. */
static bool HasScheme(const char *text, const char *scheme) {
    for (size_t i = 0; scheme[i]; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

const char *ParseUrl(const char *text, FtpUrl *url) {
    memset(url, 0, sizeof *url);
    url->Port = 21;
    bool plain = HasScheme(text, "ftp://");
    url->Implicit = HasScheme(text, "ftps://");
    if (!plain && !url->Implicit) return "the URL must begin with ftp:// or ftps://";
    if (url->Implicit) url->Port = 990;
    size_t schemeLength = url->Implicit ? 7 : 6;
    const char *rest = text + schemeLength;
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
    if (hostLength > 0 && host[0] == '[') return "IPv6 addresses are not supported";
    const char *portColon = memchr(host, ':', hostLength);
    size_t nameLength = portColon ? (size_t)(portColon - host) : hostLength;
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
    if (slash) {
        const char *e = Decode(slash + 1, strlen(slash + 1), url->Directory, sizeof url->Directory,
                               "the directory in the URL is longer than 255 characters");
        if (e) return e;
    }
    return NULL;
}
