/* FTPS download: AUTH TLS, the certificate checked against a CA file, the
 * password and the file sent only inside TLS.
 *
 *   ftps HOST PORT USER CA-FILE REMOTE-FILE LOCAL-DIRECTORY
 *
 * The password is read from the environment variable ZEB_PASSWORD. HOST must
 * be the name (or address) that the server's certificate carries. */
#include <stdio.h>
#include <stdlib.h>

#include "zeb32.h"

static int fail(const char *what, int32_t code) {
    char text[512];
    zebErrorText(0, code, text, (int32_t)sizeof text);
    fprintf(stderr, "%s failed (%d): %s\n", what, (int)code, text);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: ftps HOST PORT USER CA-FILE REMOTE-FILE LOCAL-DIRECTORY\n");
        return 2;
    }
    const char *password = getenv("ZEB_PASSWORD");
    if (!password) password = "";
    if (zebAttach(1, 0) != 1) return 1;

    int status = 0;
    int32_t r;
    zebSetInteger(0, ZEB_SET_SERVER_PORT, atoi(argv[2]));
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
    /* TLS is off unless asked for. With ZEB_TLS_EXPLICIT a server that
     * refuses AUTH TLS ends zebConnect with ZEB_TLS_REFUSED, and nothing
     * more is sent to it, least of all the password. */
    zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_EXPLICIT);
    zebSetString(0, ZEB_STR_TLS_CA, argv[4]); /* "" would mean the system store */
    if ((r = zebConnect(0, argv[1], argv[3], password)) < 0) {
        /* ZEB_TLS_CERT_EXPIRED, ZEB_TLS_CERT_UNTRUSTED, ZEB_TLS_CERT_NAME, ... */
        status = fail("zebConnect", r);
    } else {
        char info[128];
        zebGetString(0, ZEB_STR_TLS_INFO, info, (int32_t)sizeof info - 1);
        printf("connected with %s\n", info);
        if ((r = zebSetMode(0, 'B')) < 0) status = fail("zebSetMode", r);
        else if ((r = zebSetLocalDir(0, argv[6])) < 0) status = fail("zebSetLocalDir", r);
        else if ((r = zebGetFile(0, argv[5])) < 0) status = fail("zebGetFile", r); /* ZEB_TLS_TRUNCATED when cut */
        else printf("%s: %d bytes received\n", argv[5], (int)zebGetInteger(0, ZEB_GET_FILE_BYTES_IN));
        zebClose(0);
    }
    zebRelease();
    return status;
}
