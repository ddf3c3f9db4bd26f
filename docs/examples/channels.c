/* Non-blocking transfers on several channels, driven from one loop.
 *
 *   channels HOST PORT USER FILE...
 *
 * Downloads every FILE at the same time, each on a channel of its own, into
 * the current directory. The password is read from ZEB_PASSWORD. */
#include <stdio.h>
#include <stdlib.h>

#include "zeb32.h"

#define MAX_FILES 8

int main(int argc, char **argv) {
    int files = argc - 4;
    if (files < 1 || files > MAX_FILES) {
        fprintf(stderr, "usage: channels HOST PORT USER FILE... (1 to %d files)\n", MAX_FILES);
        return 2;
    }
    const char *password = getenv("ZEB_PASSWORD");
    if (!password) password = "";
    if (zebAttach(files, 0) != 1) return 1;

    int32_t result[MAX_FILES];
    int running = 0;
    for (int c = 0; c < files; ++c) {
        /* Connecting and the TYPE command still run in the blocking style. */
        zebSetInteger(c, ZEB_SET_SERVER_PORT, atoi(argv[2]));
        zebSetInteger(c, ZEB_SET_PASSIVE_MODE, 1);
        result[c] = zebConnect(c, argv[1], argv[3], password);
        if (result[c] == 0) result[c] = zebSetMode(c, 'B');
        if (result[c] < 0) continue;
        /* From here on the caller drives: zebGetFile only arms the download
         * and returns 0 at once. */
        zebSetInteger(c, ZEB_SET_AUTO_CALL, 0);
        result[c] = zebGetFile(c, argv[4 + c]);
        if (result[c] == 0) {
            result[c] = 1; /* positive: still running */
            ++running;
        }
    }

    /* zebWait sleeps until one of the running channels can step (its socket
     * is ready, or its time has come), a second at most, and puts those
     * first in the list; only they are stepped. zebDriver returns a positive
     * value while its operation goes on, 0 when it has ended, and a negative
     * error code when it failed. */
    while (running > 0) {
        int32_t list[MAX_FILES];
        int32_t count = 0;
        for (int c = 0; c < files; ++c)
            if (result[c] > 0) list[count++] = c;
        int32_t ready = zebWait(list, count, 1000);
        if (ready < 0) ready = count; /* cannot wait: step them all */
        for (int32_t i = 0; i < ready; ++i) {
            int c = list[i];
            int32_t r = zebDriver(c);
            if (r > 0) continue;
            result[c] = r;
            --running;
        }
    }

    int status = 0;
    for (int c = 0; c < files; ++c) {
        char text[512];
        if (result[c] == 0) {
            printf("%s: %d bytes\n", argv[4 + c], (int)zebGetInteger(c, ZEB_GET_FILE_BYTES_IN));
        } else {
            zebErrorText(c, result[c], text, (int32_t)sizeof text);
            printf("%s: failed (%d) %s\n", argv[4 + c], (int)result[c], text);
            status = 1;
        }
        /* Blocking again, so that zebClose sends QUIT and closes the
         * connection before it returns. */
        zebSetInteger(c, ZEB_SET_AUTO_CALL, 1);
        zebClose(c);
    }
    zebRelease();
    return status;
}
