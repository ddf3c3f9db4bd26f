#include "support/descriptors.h"

#ifdef _WIN32
#include <winsock.h>
#include <windows.h>

#include <cstdint>
#else
#include <dirent.h>

#include <cstring>
#endif

#ifdef _WIN32

namespace {

// What the library opens: sockets and disk files. The system keeps other
// handles of its own (events, keys, threads) that it creates on first use of
// a feature and keeps, which say nothing about the library.
bool IsSocketOrFile(HANDLE handle) {
    int type = 0;
    int length = sizeof type;
    SOCKET asSocket = reinterpret_cast<SOCKET>(handle);
    if (getsockopt(asSocket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &length) == 0) return true;
    return GetFileType(handle) == FILE_TYPE_DISK;
}

}  // namespace

int OpenDescriptors() {
    // Handle values are multiples of 4. 1024 free values in a row lie far
    // beyond any gap that closing a few handles leaves.
    constexpr int kFreeRun = 1024;
    int open = 0;
    int free = 0;
    for (uintptr_t value = 4; free < kFreeRun; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags;
        if (GetHandleInformation(handle, &flags)) {
            if (IsSocketOrFile(handle)) ++open;
            free = 0;
        } else {
            ++free;
        }
    }
    return open;
}

#else

int OpenDescriptors() {
    DIR *directory = opendir("/proc/self/fd");
    if (!directory) return -1;
    int open = 0;
    while (dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.') ++open;
    closedir(directory);
    return open - 1;  // the directory's own descriptor
}

#endif
