// A stand-in for the package's setup program in the Windows end-to-end test:
// shipped as SU.BIN, it records under which name and with which show state it
// was started, in SU_RAN.TXT of its current directory, and ends.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show) {
    char name[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, name, sizeof name);
    if (length == 0 || length >= sizeof name) return 1;
    const char *base = name;
    for (const char *c = name; *c; ++c)
        if (*c == '\\' || *c == '/') base = c + 1;
    std::FILE *record = std::fopen("SU_RAN.TXT", "w");
    if (!record) return 1;
    std::fprintf(record, "%s %d\n", base, show);
    std::fclose(record);
    return 0;
}
