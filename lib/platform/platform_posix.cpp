// The platform layer over POSIX: lock, tick, sleep, zero-filled blocks,
// files, current directory and bounded formatting. Sockets are in
// socket_posix.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

PlatSeams Seams = {};

// ---- Lock ----------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatLock::Storage));

static pthread_mutex_t *NativeLock(PlatLock *lock) {
    return reinterpret_cast<pthread_mutex_t *>(lock->Storage);
}

void PlatLockInit(PlatLock *lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive, like a critical section: a thread that holds the lock may
    // enter it again (zebAttach holds it while the socket calls take it).
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(NativeLock(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void PlatLockDelete(PlatLock *lock) { pthread_mutex_destroy(NativeLock(lock)); }
void PlatLockEnter(PlatLock *lock) { pthread_mutex_lock(NativeLock(lock)); }
void PlatLockLeave(PlatLock *lock) { pthread_mutex_unlock(NativeLock(lock)); }
bool PlatLockTry(PlatLock *lock) { return pthread_mutex_trylock(NativeLock(lock)) == 0; }

// ---- Time ----------------------------------------------------------------

uint32_t PlatTick() {
    // Like the Windows tick: milliseconds since boot, modulo 2^32.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void PlatSleep(uint32_t milliseconds) {
    if (Seams.Sleep) return Seams.Sleep(milliseconds);
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

// ---- Memory --------------------------------------------------------------

uintptr_t PlatBlockAlloc(uint32_t size, void **address) {
    *address = nullptr;
    if (Seams.BlockAllocFails && Seams.BlockAllocFails(size)) return 0;
    void *block = calloc(1, size == 0 ? 1 : size);
    if (!block) return 0;
    *address = block;
    return reinterpret_cast<uintptr_t>(block);
}

void PlatBlockFree(uintptr_t handle) { free(reinterpret_cast<void *>(handle)); }

// ---- Files ---------------------------------------------------------------

// 0 means "no file" everywhere in the library, so a descriptor 0 (possible
// when the host closed its standard input) is moved up.
static int32_t NonZeroDescriptor(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

int32_t PlatFileCreate(const char *path, bool hidden, PlatNameCoding) {
    (void)hidden;  // POSIX has no hidden attribute; a leading dot is a naming rule, not ours to apply
    if (!path) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    return NonZeroDescriptor(fd);
}

int32_t PlatFileCreateNew(const char *path, bool hidden, PlatNameCoding) {
    (void)hidden;
    if (!path) return -1;
    // O_EXCL fails on any existing name, a symbolic link included, and
    // O_NOFOLLOW says the same to systems that would follow a final link.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == EEXIST ? PlatFileExists : -1;
    return NonZeroDescriptor(fd);
}

int32_t PlatFileOpen(const char *path, PlatOpenMode mode, PlatNameCoding) {
    if (!path) return -1;
    int flags = (mode == PlatOpenWrite ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    int fd = open(path, flags);
    if (fd < 0) return -1;
    struct stat info{};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        return -1;
    }
    return NonZeroDescriptor(fd);
}

int32_t PlatFileRead(int32_t file, void *buffer, uint32_t count) {
    for (;;) {
        ssize_t n = read(file, buffer, count);
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno != EINTR) return -1;
    }
}

int32_t PlatFileWrite(int32_t file, const void *data, uint32_t count) {
    const char *p = static_cast<const char *>(data);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(file, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int64_t PlatFileSeek(int32_t file, int64_t offset) {
    off_t position = lseek(file, static_cast<off_t>(offset), SEEK_SET);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

void PlatFileClose(int32_t file) {
    if (file > 0) close(file);
}

bool PlatFileDelete(const char *path, PlatNameCoding) { return path && unlink(path) == 0; }

uint32_t PlatCurrentDir(char *buffer, uint32_t limit, PlatNameCoding) {
    char path[4096];
    buffer[0] = 0;
    if (!getcwd(path, sizeof path)) return 0;
    size_t length = strlen(path);
    if (length > limit) return 0;  // like GetCurrentDirectory: too long gives nothing
    memcpy(buffer, path, length + 1);
    return static_cast<uint32_t>(length);
}

char PlatPathSeparator() { return '/'; }
bool PlatLineEndIsCrLf() { return false; }

bool PlatSpecialNameSegment(const char *, uint32_t, bool) { return false; }

// ---- Formatting ----------------------------------------------------------

uint32_t PlatFormatV(char *buffer, uint32_t size, const char *format, va_list args) {
    if (!buffer || size == 0) return 0;
    uint32_t limit = size < kFormatLimit ? size : kFormatLimit;
    int n = vsnprintf(buffer, limit, format, args);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<uint32_t>(n) < limit ? static_cast<uint32_t>(n) : limit - 1;
}

uint32_t PlatFormat(char *buffer, uint32_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t n = PlatFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}
