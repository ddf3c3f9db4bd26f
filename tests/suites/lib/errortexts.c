/* Prints "code<TAB>text" for each code on the command line, as zebErrorText
 * gives it: what the reference's error tables are checked against. */
#include <stdio.h>
#include <stdlib.h>

#include "zeb32.h"

int main(int argc, char **argv) {
    if (zebAttach(1, 0) != 1) return 1;
    for (int i = 1; i < argc; ++i) {
        char text[256];
        zebErrorText(0, atoi(argv[i]), text, (int32_t)sizeof text);
        printf("%s\t%s\n", argv[i], text);
    }
    zebRelease();
    return 0;
}
