// The processor time a test's own thread spends, to show that a call which
// waits sleeps in the system instead of spinning.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <time.h>
#endif

#include <cstdint>

// The processor time of the calling thread, in milliseconds.
inline double ThreadCpuMs() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME &t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;  // 100 ns units
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
#endif
}
