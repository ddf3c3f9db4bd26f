/*
 * Builds buffers that end exactly where a no-access page begins. Both constructors go through Map,
 * which rounds the size up to whole pages, adds the guard page and aborts the program if the
 * system refuses; only then do they write the contents through Start.
 */
#include "support/guarded.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace

void Guarded::Map(size_t size) {
    size_t page = PageSize();
    size_t pages = (size + page - 1) / page;
    Mapped = (pages + 1) * page;
#ifdef _WIN32
    Base = VirtualAlloc(nullptr, Mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    if (!Base || !VirtualProtect(static_cast<char *>(Base) + pages * page, page, PAGE_NOACCESS, &old)) std::abort();
#else
    Base = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Base == MAP_FAILED || mprotect(static_cast<char *>(Base) + pages * page, page, PROT_NONE) != 0)
        std::abort();
#endif
    // With 4096-byte pages, a size of 10 gives pages 1, Mapped 8192 and Start at Base + 4086.
    // Start has no alignment of its own, so the release needs Base.
    Start = static_cast<char *>(Base) + pages * page - size;
    Length = size;
}

Guarded::Guarded(size_t size, char fill) : Fill(fill) {
    Map(size);
    std::memset(Start, fill, size);
}

Guarded::Guarded(const std::string &text) {
    Map(text.size() + 1);
    std::memcpy(Start, text.c_str(), text.size() + 1);
}

Guarded::~Guarded() {
#ifdef _WIN32
    VirtualFree(Base, 0, MEM_RELEASE);
#else
    munmap(Base, Mapped);
#endif
}

bool Guarded::UntouchedFrom(size_t index) const {
    for (size_t i = index; i < Length; ++i)
        if (Start[i] != Fill) return false;
    return true;
}
