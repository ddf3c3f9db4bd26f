// The platform layer over Win32: critical section, GetTickCount and Sleep,
// GlobalAlloc blocks, the _l* file calls (CreateFileW for UTF-8 names),
// GetCurrentDirectoryA/W and wsprintfA. Sockets are in socket_win32.cpp.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

PlatSeams Seams = {};

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatLock::Storage));

static CRITICAL_SECTION *NativeLock(PlatLock *lock) {
    return reinterpret_cast<CRITICAL_SECTION *>(lock->Storage);
}

void PlatLockInit(PlatLock *lock) { InitializeCriticalSection(NativeLock(lock)); }
void PlatLockDelete(PlatLock *lock) { DeleteCriticalSection(NativeLock(lock)); }
void PlatLockEnter(PlatLock *lock) { EnterCriticalSection(NativeLock(lock)); }
void PlatLockLeave(PlatLock *lock) { LeaveCriticalSection(NativeLock(lock)); }
bool PlatLockTry(PlatLock *lock) { return TryEnterCriticalSection(NativeLock(lock)) != 0; }

uint32_t PlatTick() { return GetTickCount(); }
void PlatSleep(uint32_t milliseconds) {
    if (Seams.Sleep) return Seams.Sleep(milliseconds);
    Sleep(milliseconds);
}

uintptr_t PlatBlockAlloc(uint32_t size, void **address) {
    *address = nullptr;
    if (Seams.BlockAllocFails && Seams.BlockAllocFails(size)) return 0;
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!handle) return 0;
    void *block = GlobalLock(handle);
    if (!block) {
        GlobalFree(handle);
        return 0;
    }
    *address = block;
    return reinterpret_cast<uintptr_t>(handle);
}

void PlatBlockFree(uintptr_t handle) {
    HGLOBAL block = reinterpret_cast<HGLOBAL>(handle);
    GlobalUnlock(block);
    GlobalFree(block);
}

namespace {

// A path as UTF-16 for the wide-character calls: the library's paths hold at
// most 255 bytes, and UTF-8 never takes fewer bytes than UTF-16 takes
// units. False for a text that is not valid UTF-8: it names no file.
constexpr int kWidePathSize = 512;
bool WidePath(const char *path, wchar_t (&wide)[kWidePathSize]) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kWidePathSize) > 0;
}

// A kernel file handle is what _lread, _lwrite and _lclose take.
int32_t HandleResult(HANDLE file) {
    return file == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
}

int32_t CreateNewResult(HANDLE file) {
    if (file != INVALID_HANDLE_VALUE) return HandleResult(file);
    DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? PlatFileExists : -1;
}

}  // namespace

int32_t PlatFileCreate(const char *path, bool hidden, PlatNameCoding coding) {
    if (!path) return -1;
    if (coding == PlatNamesUtf8) {
        // What _lcreat does, through the wide call: read and write access,
        // shared, the file emptied when it exists.
        wchar_t wide[kWidePathSize];
        if (!WidePath(path, wide)) return -1;
        return HandleResult(CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    HFILE file = _lcreat(path, hidden ? 2 : 0);
    return file == HFILE_ERROR || file == 0 ? -1 : static_cast<int32_t>(file);
}

int32_t PlatFileCreateNew(const char *path, bool hidden, PlatNameCoding coding) {
    if (!path) return -1;
    // CREATE_NEW fails on any existing name; a symbolic link or junction
    // is a name that exists, so nothing is ever opened through one.
    const DWORD attributes = hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
    if (coding == PlatNamesUtf8) {
        wchar_t wide[kWidePathSize];
        if (!WidePath(path, wide)) return -1;
        return CreateNewResult(CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr));
    }
    return CreateNewResult(CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr));
}

int32_t PlatFileOpen(const char *path, PlatOpenMode mode, PlatNameCoding coding) {
    if (!path) return -1;
    if (coding == PlatNamesUtf8) {
        // What _lopen does with OF_SHARE_DENY_WRITE: an existing file (never
        // a directory), others may read it meanwhile.
        wchar_t wide[kWidePathSize];
        if (!WidePath(path, wide)) return -1;
        return HandleResult(CreateFileW(wide, mode == PlatOpenWrite ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    int access = (mode == PlatOpenWrite ? OF_WRITE : OF_READ) | OF_SHARE_DENY_WRITE;
    HFILE file = _lopen(path, access);
    return file == HFILE_ERROR || file == 0 ? -1 : static_cast<int32_t>(file);
}

int32_t PlatFileRead(int32_t file, void *buffer, uint32_t count) {
    UINT n = _lread(static_cast<HFILE>(file), buffer, count);
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

int32_t PlatFileWrite(int32_t file, const void *data, uint32_t count) {
    UINT n = _lwrite(static_cast<HFILE>(file), static_cast<LPCCH>(data), count);
    return n == static_cast<UINT>(HFILE_ERROR) ? -1 : static_cast<int32_t>(n);
}

int64_t PlatFileSeek(int32_t file, int64_t offset) {
    // _llseek takes a 32-bit offset; the handle is a kernel file handle, so
    // SetFilePointerEx reaches beyond 2 GiB where a caller needs it.
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)), distance, &position, FILE_BEGIN))
        return -1;
    return position.QuadPart;
}

void PlatFileClose(int32_t file) {
    if (file > 0) _lclose(static_cast<HFILE>(file));
}

bool PlatFileDelete(const char *path, PlatNameCoding coding) {
    if (!path) return false;
    if (coding != PlatNamesUtf8) return DeleteFileA(path) != 0;
    wchar_t wide[kWidePathSize];
    return WidePath(path, wide) && DeleteFileW(wide) != 0;
}

uint32_t PlatCurrentDir(char *buffer, uint32_t limit, PlatNameCoding coding) {
    buffer[0] = 0;
    if (coding == PlatNamesUtf8) {
        wchar_t wide[MAX_PATH + 1];
        DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, wide);
        if (n == 0 || n > MAX_PATH) return 0;
        // A directory whose UTF-8 text needs more than limit bytes gives
        // nothing, never a cut one.
        int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0 || static_cast<uint32_t>(bytes) > limit + 1) return 0;
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, static_cast<int>(limit) + 1, nullptr, nullptr);
        return static_cast<uint32_t>(bytes - 1);
    }
    DWORD n = GetCurrentDirectoryA(limit + 1, buffer);
    if (n == 0 || n > limit) {
        buffer[0] = 0;
        return 0;
    }
    return n;
}

char PlatPathSeparator() { return '\\'; }
bool PlatLineEndIsCrLf() { return true; }

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(const char *text, uint32_t length, const char *name) {
    uint32_t i = 0;
    for (; i < length && name[i]; ++i)
        if (Upper(text[i]) != name[i]) return false;
    return i == length && name[i] == 0;
}

// The base of a segment, without its extension and the blanks before it,
// is one of the names that Windows opens as a device in every directory.
bool IsDeviceName(const char *segment, uint32_t length) {
    uint32_t base = 0;
    while (base < length && segment[base] != '.' && segment[base] != ':') ++base;
    while (base > 0 && segment[base - 1] == ' ') --base;
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *device : kDevices)
        if (SameLetters(segment, base, device)) return true;
    if (!SameLetters(segment, base < 3 ? base : 3, "COM") && !SameLetters(segment, base < 3 ? base : 3, "LPT"))
        return false;
    // A digit follows; a superscript one counts too: one byte in the ANSI
    // code page, two in UTF-8.
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(segment + 3);
    auto superscript = [](unsigned char c) { return c == 0xB9 || c == 0xB2 || c == 0xB3; };
    if (base == 4) return (tail[0] >= '0' && tail[0] <= '9') || superscript(tail[0]);
    return base == 5 && tail[0] == 0xC2 && superscript(tail[1]);
}

}  // namespace

bool PlatSpecialNameSegment(const char *segment, uint32_t length, bool first) {
    if (first && length >= 2 && segment[1] == ':' && Upper(segment[0]) >= 'A' && Upper(segment[0]) <= 'Z') return true;
    // Trailing dots and blanks are dropped by the system: ". ." or "..."
    // can end up as "..".
    uint32_t dots = 0;
    bool onlyDotsAndBlanks = length > 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (segment[i] == '.') ++dots;
        else if (segment[i] != ' ') onlyDotsAndBlanks = false;
    }
    if (onlyDotsAndBlanks && dots >= 2) return true;
    return IsDeviceName(segment, length);
}

uint32_t PlatFormatV(char *buffer, uint32_t size, const char *format, va_list args) {
    if (!buffer || size == 0) return 0;
    // wvsprintfA writes up to 1024 bytes and knows nothing of the target's
    // size, so it formats into a scratch of that size and the text is cut to
    // fit the caller's buffer.
    char scratch[kFormatLimit + 1];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int n = wvsprintfA(scratch, format, args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (n < 0) n = 0;
    if (static_cast<uint32_t>(n) > kFormatLimit - 1) n = kFormatLimit - 1;
    uint32_t length = static_cast<uint32_t>(n);
    if (length > size - 1) length = size - 1;
    memcpy(buffer, scratch, length);
    buffer[length] = 0;
    return length;
}

uint32_t PlatFormat(char *buffer, uint32_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t n = PlatFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}
