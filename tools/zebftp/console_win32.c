/* The console layer on Win32. */
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <sys/stat.h>

#include "zebftp.h"

/* Implements the terminal, file, clock and argument services of zebftp on top of the Win32 API.
   Paths arrive as UTF-8, are widened by Wide into a buffer on the caller's stack and go to a
   wide-character call; names that come back pass through Utf8. Functions that can report a failure
   do so through their return value and print nothing. ConsoleArguments replaces argc and argv, so
   it has to run before the arguments are read. The little state kept between calls is static: the
   interrupt callback, the counter frequency and two buffers. */
bool ConsoleIsTerminal(int stream) { return _isatty(stream) != 0; }

/* Measures the visible window, not the scroll-back buffer. Both edges are inclusive, hence the +
   1: Left 0 and Right 119 make 120 columns. When standard error is redirected the query fails and
   80 is returned, as it is for a window narrower than 20. */
int ConsoleWidth(void) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width >= 20) return width;
    }
    return 80;
}

/* Reads one line byte by byte with echo off. True means that a line end was reached; when input
   ends earlier the result is false, though the buffer holds what came. The size must be at least
   1, because the terminator is written in either case. The two early returns leave the buffer
   untouched. */
bool ConsoleReadPassword(const char *prompt, char *buffer, size_t size) {
    /* The console itself, not standard input, which may be a pipe. */
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE) return false;
    HANDLE output = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    DWORD mode = 0;
    /* The mode read here is the one restored at the end, so without it nothing may be changed. */
    if (!GetConsoleMode(input, &mode)) {
        CloseHandle(input);
        if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
        return false;
    }
    /* Line input leaves editing such as Backspace to the console, and processed input keeps Ctrl+C
       an interrupt instead of a character of the password. */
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
        /* Bytes that do not fit are dropped, but the rest of the line is still consumed: with size
           8, seven bytes are kept and reading goes on to the line end. */
        if (n + 1 < size) buffer[n++] = c;
    }
    buffer[n] = 0;
    /* The console mode outlives the process, so leaving it changed would keep echo off in the
       user's shell. */
    SetConsoleMode(input, mode);
    if (output != INVALID_HANDLE_VALUE) {
        /* The user's Enter was not echoed, so the cursor still stands behind the prompt. */
        WriteFile(output, "\r\n", 2, &written, NULL);
        CloseHandle(output);
    }
    CloseHandle(input);
    return ok;
}

static void (*InterruptCleanup)(void);

/* Windows runs this on a thread of its own, so the cleanup works while the main thread may still
   be busy. Ctrl+C, Ctrl+Break and closing the window are treated alike. 130 is the shell
   convention for an interrupted program, 128 + 2 for SIGINT. */
static BOOL WINAPI OnConsoleEvent(DWORD event) {
    (void)event;
    if (InterruptCleanup) InterruptCleanup();
    ExitProcess(130);
    return TRUE;
}

void ConsoleOnInterrupt(void (*cleanup)(void)) {
    /* Stored before the handler is registered, so that the first event already finds it. */
    InterruptCleanup = cleanup;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

/* The count starts at an arbitrary point, so only differences between two calls mean anything. The
   frequency is constant while the system runs and is asked for once; at 10,000,000 a second,
   25,000,000 counts are 2.5 seconds. */
double ConsoleSeconds(void) {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* Every path inside zebftp is UTF-8 (ConsoleArguments); the system is asked
 * through its wide-character calls, so that any name Windows can hold is
 * reached, whatever the ANSI code page. A path that is no valid UTF-8, or
 * longer than Windows takes, names nothing (an empty wide path). */
#define ZF_WIDE_PATH 1024

/* Returns its own buffer so that it can stand inside the argument list of a call. The buffer must
   hold ZF_WIDE_PATH units, which is not checked. The length -1 includes the terminator, so a path
   has 1023 units at most. */
static const wchar_t *Wide(const char *path, wchar_t *wide) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, ZF_WIDE_PATH) <= 0) wide[0] = 0;
    return wide;
}

/* A wide text as UTF-8 into buffer; false when it does not fit. */
static bool Utf8(const wchar_t *wide, char *buffer, size_t size) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, (int)size, NULL, NULL);
    if (n <= 0) {
        if (size > 0) buffer[0] = 0;
        return false;
    }
    return true;
}

/* The C runtime of Windows has no fnmatch. */
bool GlobMatch(const char *pattern, const char *name) { return GlobMatchPortable(pattern, name); }

/* The attributes are those of the path itself, so a link to a directory counts as a directory
   here; LocalIsLink tells the two apart. */
LocalKind LocalFileKind(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    DWORD attributes = GetFileAttributesW(Wide(path, wide));
    if (attributes == INVALID_FILE_ATTRIBUTES) return ZF_LOCAL_NONE;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ZF_LOCAL_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return ZF_LOCAL_SPECIAL;
    return ZF_LOCAL_REGULAR;
}

/* Nothing is held open on Windows: the 0 is a mere placeholder, which ReleaseSpecialFile ignores. */
int HoldSpecialFile(const char *path) {
    (void)path;
    return 0;
}

void ReleaseSpecialFile(int hold) { (void)hold; }

bool LocalIsLink(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    DWORD attributes = GetFileAttributesW(Wide(path, wide));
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

/* Builds an identity from the volume serial number and the file index, so that different spellings
   of one directory, or a link to it, give the same text. The id is written on success only. */
bool LocalDirectoryId(const char *path, char *id, size_t size) {
    wchar_t wide[ZF_WIDE_PATH];
    /* Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; access 0 is enough to query
       it. */
    HANDLE directory = CreateFileW(Wide(path, wide), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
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

/* -1 stands for a missing path or one that is no regular file, which keeps an empty file (0)
   distinct. */
int64_t LocalFileSize(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    struct _stati64 info;
    if (_wstati64(Wide(path, wide), &info) != 0 || !(info.st_mode & _S_IFREG)) return -1;
    return (int64_t)info.st_size;
}

bool LocalIsDirectory(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    DWORD attributes = GetFileAttributesW(Wide(path, wide));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool LocalExists(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    return GetFileAttributesW(Wide(path, wide)) != INVALID_FILE_ATTRIBUTES;
}

int ProcessId(void) { return (int)GetCurrentProcessId(); }

/* CREATE_NEW tests and creates in one step: an existing name makes it fail, so of two processes
   only one obtains the file. */
bool CreateNewFile(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    HANDLE file = CreateFileW(Wide(path, wide), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool PreparePrivateFile(const char *path) {
    /* A new file in the user's own directories inherits that directory's
     * access list, which on Windows is the user's already. */
    wchar_t wide[ZF_WIDE_PATH];
    /* OPEN_ALWAYS creates a missing file and leaves the contents of an existing one alone. */
    HANDLE file = CreateFileW(Wide(path, wide), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

/* An existing target is replaced. Copying is not allowed for, so a move to another volume fails. */
bool ReplaceLocalFile(const char *from, const char *to) {
    wchar_t wideFrom[ZF_WIDE_PATH], wideTo[ZF_WIDE_PATH];
    return MoveFileExW(Wide(from, wideFrom), Wide(to, wideTo), MOVEFILE_REPLACE_EXISTING) != 0;
}

/* A directory that exists already counts as success, a file of that name does not. Missing parents
   are not made. */
bool MakeLocalDirectory(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    return CreateDirectoryW(Wide(path, wide), NULL) != 0 || LocalIsDirectory(path);
}

/* Calls visit once for each entry of this one directory, without descending. The name lives in a
   local buffer, so visit must copy it to keep it. */
bool ListLocalDirectory(const char *path,
                        void (*visit)(void *context, const char *name, bool directory, bool link),
                        void *context) {
    char pattern[ZF_WIDE_PATH];
    if (snprintf(pattern, sizeof pattern, "%s\\*", path) >= (int)sizeof pattern) return false;
    wchar_t wide[ZF_WIDE_PATH];
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Wide(pattern, wide), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        /* A UTF-16 unit needs three bytes of UTF-8 at most, so 260 units and the terminator fit in
           781 bytes. */
        char name[MAX_PATH * 3 + 1];
        if (!Utf8(found.cFileName, name, sizeof name)) continue;
        /* Junctions and symbolic links are reparse points. */
        visit(context, name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
              (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

/* HOME goes before USERPROFILE; a variable that is unset, empty or too long is passed over. The
   result points to a static buffer that the next call may overwrite. */
const char *HomeDirectory(void) {
    static char home[ZF_WIDE_PATH];
    const wchar_t *names[] = {L"HOME", L"USERPROFILE"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const wchar_t *value = _wgetenv(names[i]);
        if (value && *value && Utf8(value, home, sizeof home)) return home;
    }
    return NULL;
}

/* GetTempFileNameW, given 0 as its number, also creates the empty file to claim the name, so the
   caller has a file to remove and not just a path. */
bool TemporaryFilePath(char *buffer, size_t size) {
    wchar_t directory[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, directory);
    if (n == 0 || n > MAX_PATH || size < MAX_PATH) return false;
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(directory, L"zeb", 0, path) == 0) return false;
    return Utf8(path, buffer, size);
}

void RemoveFile(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    DeleteFileW(Wide(path, wide));
}

FILE *OpenLocalStream(const char *path, const char *mode) {
    wchar_t wide[ZF_WIDE_PATH], wideMode[8];
    if (MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, 8) <= 0) return NULL;
    return _wfopen(Wide(path, wide), wideMode);
}

void ConsoleArguments(int *argc, char ***argv) {
    /* The C runtime's argv went through the ANSI code page, which loses
     * every character outside it (ж) and makes CP1252 bytes of the rest
     * (ü as 0xFC). The wide command line holds them all. */
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide || count < 1) return;
    char **utf8 = calloc((size_t)count + 1, sizeof *utf8);
    if (!utf8) return;
    for (int i = 0; i < count; ++i) {
        /* The first conversion only measures, terminator included; the second one fills the block. */
        int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, NULL, 0, NULL, NULL);
        utf8[i] = n > 0 ? malloc((size_t)n) : NULL;
        if (!utf8[i]) return; /* the ANSI arguments stay: better than none */
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8[i], n, NULL, NULL);
    }
    LocalFree(wide);
    *argc = count;
    *argv = utf8;
    /* What zebftp prints (names among it) is UTF-8 too. */
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

/* True means that the file now stands under the keep name. In the other cases, be it no keep name,
   an empty file or a failed move, the file is deleted. */
bool KeepOrRemoveFile(const char *path, const char *keep) {
    wchar_t wide[ZF_WIDE_PATH], wideKeep[ZF_WIDE_PATH];
    Wide(path, wide);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (keep && keep[0] && GetFileAttributesExW(wide, GetFileExInfoStandard, &info) &&
        (info.nFileSizeLow != 0 || info.nFileSizeHigh != 0) &&
        MoveFileExW(wide, Wide(keep, wideKeep), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileW(wide);
    return false;
}

/* Writes to the handle directly, so it does not wait for a stdio lock that the interrupted thread
   may hold. */
void ConsoleInterruptNote(const char *text) {
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &written, NULL);
}

/* Copies from *offset to the present end of the file and advances *offset, so that a later call
   carries on there. The share flags let another handle go on writing to the file meanwhile. */
bool CopyFileTail(const char *path, int64_t *offset, FILE *out) {
    wchar_t wide[ZF_WIDE_PATH];
    HANDLE file = CreateFileW(Wide(path, wide), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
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

/* In text mode the C runtime would translate line ends and take Ctrl+Z for the end of input, which
   changes binary data. */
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

/* Whole seconds since 1970, fractions dropped: 116444736010000000 ticks are 11644473601 seconds
   since 1601, which gives 1. A failed query gives -1. */
int64_t LocalModifiedTime(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path, wide), GetFileExInfoStandard, &data)) return -1;
    int64_t ticks = ((int64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    return ticks / TICKS_PER_SECOND - EPOCH_DIFFERENCE;
}

/* The reverse of LocalModifiedTime. The NULL arguments leave the creation and access times as they
   are. */
bool SetLocalModifiedTime(const char *path, int64_t seconds) {
    wchar_t wide[ZF_WIDE_PATH];
    HANDLE file = CreateFileW(Wide(path, wide), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    int64_t ticks = (seconds + EPOCH_DIFFERENCE) * TICKS_PER_SECOND;
    FILETIME time = {(DWORD)(ticks & 0xFFFFFFFF), (DWORD)(ticks >> 32)};
    BOOL ok = SetFileTime(file, NULL, NULL, &time);
    CloseHandle(file);
    return ok != 0;
}

/* Deletes depth first. A missing path counts as removed, and a failed entry does not stop the
   others but makes the result false. */
bool RemoveLocalTree(const char *path) {
    wchar_t wide[ZF_WIDE_PATH];
    Wide(path, wide);
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    /* A junction or a directory link is removed as the link it is. */
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide) != 0 : DeleteFileW(wide) != 0;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        /* DeleteFileW refuses a file with the read-only attribute, so that is cleared first. */
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide, attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
        return DeleteFileW(wide) != 0;
    }
    char pattern[ZF_WIDE_PATH];
    if (snprintf(pattern, sizeof pattern, "%s\\*", path) >= (int)sizeof pattern) return false;
    bool ok = true;
    wchar_t widePattern[ZF_WIDE_PATH];
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Wide(pattern, widePattern), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
            char name[MAX_PATH * 3 + 1];
            char full[ZF_WIDE_PATH];
            if (!Utf8(found.cFileName, name, sizeof name) ||
                snprintf(full, sizeof full, "%s\\%s", path, name) >= (int)sizeof full) {
                ok = false;
                continue;
            }
            if (!RemoveLocalTree(full)) ok = false;
        } while (FindNextFileW(search, &found));
        /* An open search handle would keep the directory itself from being removed. */
        FindClose(search);
    }
    /* The removal stands first so that it is tried even after a failed entry. */
    return RemoveDirectoryW(wide) != 0 && ok;
}

bool ConsoleUnderWine(void) {
    /* Wine's ntdll exports wine_get_version; Windows' has no such function. */
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != NULL;
}
