// The library-wide settings and the version record.
#include "frame/settings.h"

LibrarySettings Settings;

const char VersionRecord[] = "$VER 0230 BLD 0008 NOV02 ZEB$";

// Four characters read as hexadecimal digits; any other character counts 0.
static int32_t ReadHexField(const char *field) {
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = field[i];
        int32_t digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        value = value * 16 + digit;
    }
    return value;
}

int32_t VersionValue() { return ReadHexField(VersionRecord + 5); }
int32_t BuildNumber() { return ReadHexField(VersionRecord + 14); }
