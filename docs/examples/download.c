/* Blocking download: connect, fetch one file into a local directory, close.
 *
 *   download HOST PORT USER REMOTE-FILE LOCAL-DIRECTORY
 *
 * The password is read from the environment variable ZEB_PASSWORD. Every
 * call below runs its operation to the end before it returns (the default,
 * blocking style). */
#include <stdio.h>
#include <stdlib.h>

#include "zeb32.h"

/* Prints the library's text for a failed call; for a server's refusal the
 * text ends with the server's reply line. */
static int fail(const char *what, int32_t code) {
    char text[512];
    zebErrorText(0, code, text, (int32_t)sizeof text);
    fprintf(stderr, "%s failed (%d): %s\n", what, (int)code, text);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: download HOST PORT USER REMOTE-FILE LOCAL-DIRECTORY\n");
        return 2;
    }
    const char *password = getenv("ZEB_PASSWORD");
    if (!password) password = "";
    if (zebAttach(1, 0) != 1) return 1; /* one channel: number 0 */

    int status = 0;
    int32_t r;
    zebSetInteger(0, ZEB_SET_SERVER_PORT, atoi(argv[2]));
    zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1); /* PASV; active (PORT) is the default */
    if ((r = zebConnect(0, argv[1], argv[3], password)) < 0) {
        status = fail("zebConnect", r);
    } else {
        if ((r = zebSetMode(0, 'B')) < 0) status = fail("zebSetMode", r); /* binary: TYPE I */
        else if ((r = zebSetLocalDir(0, argv[5])) < 0) status = fail("zebSetLocalDir", r);
        else if ((r = zebGetFile(0, argv[4])) < 0) status = fail("zebGetFile", r);
        else printf("%s: %d bytes received\n", argv[4], (int)zebGetInteger(0, ZEB_GET_FILE_BYTES_IN));
        zebClose(0); /* QUIT, then the control connection is closed */
    }
    zebRelease();
    return status;
}
