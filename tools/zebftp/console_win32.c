/* The console layer on Win32. */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "zebftp.h"

bool ConsoleIsTerminal(int stream) { return _isatty(stream) != 0; }

int ConsoleWidth(void) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width >= 20) return width;
    }
    return 80;
}

bool ConsoleReadPassword(const char *prompt, char *buffer, size_t size) {
    /* The console itself, not standard input, which may be a pipe. */
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE) return false;
    HANDLE output = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) {
        CloseHandle(input);
        if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
        return false;
    }
    SetConsoleMode(input, (mode & ~(DWORD)ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    DWORD written = 0;
    if (output != INVALID_HANDLE_VALUE) WriteFile(output, prompt, (DWORD)strlen(prompt), &written, NULL);

    size_t n = 0;
    bool ok = false;
    for (;;) {
        char c;
        DWORD got = 0;
        if (!ReadFile(input, &c, 1, &got, NULL) || got == 0) break;
        if (c == '\r') continue;
        if (c == '\n') {
            ok = true;
            break;
        }
        if (n + 1 < size) buffer[n++] = c;
    }
    buffer[n] = 0;
    SetConsoleMode(input, mode);
    if (output != INVALID_HANDLE_VALUE) {
        WriteFile(output, "\r\n", 2, &written, NULL);
        CloseHandle(output);
    }
    CloseHandle(input);
    return ok;
}

static void (*InterruptCleanup)(void);

static BOOL WINAPI OnConsoleEvent(DWORD event) {
    (void)event;
    if (InterruptCleanup) InterruptCleanup();
    ExitProcess(130);
    return TRUE;
}

void ConsoleOnInterrupt(void (*cleanup)(void)) {
    InterruptCleanup = cleanup;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

double ConsoleSeconds(void) {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* The C runtime of Windows has no fnmatch. */
bool GlobMatch(const char *pattern, const char *name) { return GlobMatchPortable(pattern, name); }

LocalKind LocalFileKind(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return ZF_LOCAL_NONE;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ZF_LOCAL_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return ZF_LOCAL_SPECIAL;
    return ZF_LOCAL_REGULAR;
}

int HoldSpecialFile(const char *path) {
    (void)path;
    return 0;
}

void ReleaseSpecialFile(int hold) { (void)hold; }

bool LocalIsLink(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

/* Where a link leads is not looked up on Windows: -f refuses to replace a
 * link there. */
bool ResolveLocalPath(const char *path, char *resolved, size_t size) {
    (void)path;
    (void)resolved;
    (void)size;
    return false;
}

bool LocalDirectoryId(const char *path, char *id, size_t size) {
    HANDLE directory = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (directory == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(directory, &info) != 0;
    CloseHandle(directory);
    if (ok)
        snprintf(id, size, "%lx:%lx:%lx", (unsigned long)info.dwVolumeSerialNumber,
                 (unsigned long)info.nFileIndexHigh, (unsigned long)info.nFileIndexLow);
    return ok;
}

int64_t LocalFileSize(const char *path) {
    struct _stati64 info;
    if (_stati64(path, &info) != 0 || !(info.st_mode & _S_IFREG)) return -1;
    return (int64_t)info.st_size;
}

bool LocalIsDirectory(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool LocalExists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

int ProcessId(void) { return (int)GetCurrentProcessId(); }

bool CreateNewFile(const char *path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool PreparePrivateFile(const char *path) {
    /* A new file in the user's own directories inherits that directory's
     * access list, which on Windows is the user's already. */
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool ReplaceLocalFile(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool MakeLocalDirectory(const char *path) { return CreateDirectoryA(path, NULL) != 0 || LocalIsDirectory(path); }

bool ListLocalDirectory(const char *path,
                        void (*visit)(void *context, const char *name, bool directory, bool link),
                        void *context) {
    char pattern[MAX_PATH + 8];
    if (snprintf(pattern, sizeof pattern, "%s\\*", path) >= (int)sizeof pattern) return false;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        const char *name = found.cFileName;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        /* Junctions and symbolic links are reparse points. */
        visit(context, name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
              (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

const char *HomeDirectory(void) {
    const char *home = getenv("HOME");
    if (home && *home) return home;
    home = getenv("USERPROFILE");
    return home && *home ? home : NULL;
}

bool TemporaryFilePath(char *buffer, size_t size) {
    char directory[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof directory, directory);
    if (n == 0 || n > sizeof directory || size < MAX_PATH) return false;
    return GetTempFileNameA(directory, "zeb", 0, buffer) != 0;
}

void RemoveFile(const char *path) { DeleteFileA(path); }

void KeepOrRemoveFile(const char *path, const char *keep) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (keep && keep[0] && GetFileAttributesExA(path, GetFileExInfoStandard, &info) &&
        (info.nFileSizeLow != 0 || info.nFileSizeHigh != 0) && MoveFileExA(path, keep, MOVEFILE_REPLACE_EXISTING))
        return;
    DeleteFileA(path);
}

bool CopyFileTail(const char *path, int64_t *offset, FILE *out) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = *offset;
    bool ok = SetFilePointerEx(file, at, NULL, FILE_BEGIN) != 0;
    static char block[1 << 16];
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(file, block, sizeof block, &got, NULL)) ok = false;
        if (!ok || got == 0) break;
        if (fwrite(block, 1, got, out) != got) ok = false;
        *offset += got;
    }
    CloseHandle(file);
    return ok;
}

void ConsoleBinaryStdio(void) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

void ScrubArgument(char *argument, size_t offset, size_t length) {
    /* Windows keeps the command line in a copy of its own; overwriting the
     * C runtime's argument copy is all a program can do. */
    memset(argument + offset, '*', length);
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }
char PathSeparator(void) { return '\\'; }

void ConsoleSleep(int milliseconds) { Sleep((DWORD)milliseconds); }

/* Seconds between 1601 (FILETIME) and 1970, and FILETIME ticks a second. */
#define EPOCH_DIFFERENCE 11644473600LL
#define TICKS_PER_SECOND 10000000LL

int64_t LocalModifiedTime(const char *path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
    int64_t ticks = ((int64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    return ticks / TICKS_PER_SECOND - EPOCH_DIFFERENCE;
}

bool SetLocalModifiedTime(const char *path, int64_t seconds) {
    HANDLE file = CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    int64_t ticks = (seconds + EPOCH_DIFFERENCE) * TICKS_PER_SECOND;
    FILETIME time = {(DWORD)(ticks & 0xFFFFFFFF), (DWORD)(ticks >> 32)};
    BOOL ok = SetFileTime(file, NULL, NULL, &time);
    CloseHandle(file);
    return ok != 0;
}

bool RemoveLocalTree(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    /* A junction or a directory link is removed as the link it is. */
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) != 0 : DeleteFileA(path) != 0;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path, attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
        return DeleteFileA(path) != 0;
    }
    char pattern[MAX_PATH + 8];
    if (snprintf(pattern, sizeof pattern, "%s\\*", path) >= (int)sizeof pattern) return false;
    bool ok = true;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
            char full[MAX_PATH + 8];
            if (snprintf(full, sizeof full, "%s\\%s", path, found.cFileName) >= (int)sizeof full) {
                ok = false;
                continue;
            }
            if (!RemoveLocalTree(full)) ok = false;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryA(path) != 0 && ok;
}

bool ConsoleUnderWine(void) {
    /* Wine's ntdll exports wine_get_version; Windows' has no such function. */
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}
