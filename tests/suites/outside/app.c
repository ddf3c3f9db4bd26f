/* A program from outside the tree: it knows zeb32 only through the installed
 * header and library, found by pkg-config or by find_package(zeb32). */
#include <stdio.h>

#include <zeb32.h>

int main(void) {
    char text[64];
    if (zebAttach(1, 0) != 1) return 1;
    int32_t version = zebGetInteger(0, ZEB_GET_VERSION);
    int32_t n = zebErrorText(0, ZEB_BAD_CHANNEL, text, (int32_t)sizeof text);
    printf("zeb32 %d.%d.%d build %d: %s (%d)\n", (int)(version >> 8) & 0xFF, (int)(version >> 4) & 0xF,
           (int)version & 0xF, (int)zebGetInteger(0, ZEB_GET_BUILD), text, (int)n);
    zebRelease();
    return 0;
}
