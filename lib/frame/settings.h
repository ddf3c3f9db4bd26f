// The library-wide tuning values. One copy for all channels; they hold their
// defaults from load to unload and are changed only through zebSetInteger.
// No operation copies a setting when it starts: each state reads the value it
// needs at the moment it needs it.
//
// Any thread may change a setting while channels run on others, so every
// value is an atomic, read and written with relaxed order: a reader sees the
// old or the new value, never a torn one, and costs no more than a plain
// load on either target. Nothing else is ordered by a setting. A reader that
// needs a value twice (a test and then a use) takes it once into a local:
// two reads may see two different values, and a pause tested for "above 0"
// and then taken as unsigned could be a negative value that means 49 days.
#pragma once

#include <atomic>
#include <cstdint>

// One setting: converts to its value (a relaxed load) and takes a new one
// (a relaxed store), so that readers and the copy of all settings that the
// tests keep look as they would with a plain field.
template <typename T>
struct RelaxedSetting {
    std::atomic<T> Value;
    constexpr explicit RelaxedSetting(T value) : Value(value) {}
    RelaxedSetting(const RelaxedSetting &other) : Value(other.Load()) {}
    RelaxedSetting &operator=(const RelaxedSetting &other) {
        Store(other.Load());
        return *this;
    }
    RelaxedSetting &operator=(T value) {
        Store(value);
        return *this;
    }
    T Load() const { return Value.load(std::memory_order_relaxed); }
    void Store(T value) { Value.store(value, std::memory_order_relaxed); }
    operator T() const { return Load(); }
};
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<char>::is_always_lock_free,
              "settings are read on every poll and must not take a lock");

struct LibrarySettings {
    RelaxedSetting<int32_t> ConnectWait{60000};      // 1: deadline for a new control connection
    RelaxedSetting<int32_t> StateDelay{0};           // 2: pause after a command before its reply is looked at
    RelaxedSetting<int32_t> ResponseWait{60000};     // 3: deadline for a reply; sender's writability wait
    RelaxedSetting<int32_t> BlockDelay{0};           // 4: pause after each upload block
    RelaxedSetting<int32_t> BlockWait{60000};        // 5: deadline after each upload block
    RelaxedSetting<int32_t> SleepTime{10};           // 8: sleep between two polls
    RelaxedSetting<int32_t> CloseDelay{50};          // 10: pause between last upload block and close
    RelaxedSetting<uint32_t> BlockSize{1024};        // 11: upload block, 128..8192
    RelaxedSetting<int32_t> DataConnectWait{25000};  // 13: deadline after REST/RETR/STOR/APPE
    RelaxedSetting<uint32_t> AddressChoice{0};       // 14: which address of a host lookup, 0..7
    RelaxedSetting<char> NameSeparator{':'};         // 17: splits a transfer argument into two names
    RelaxedSetting<int32_t> LineWait{5000};          // 22: wait for the rest of a reply line
    // Tuning of the fixed pacing, in percent of the designed pauses (100 =
    // exactly those, 0 = none), 0..1000; opt-in, so the defaults change nothing.
    RelaxedSetting<int32_t> ClosePause{100};         // 100: the lock held after a socket close
    RelaxedSetting<int32_t> LoginPause{100};         // 101: the extra waits for the answer to PASS
};

extern LibrarySettings Settings;

// A pause setting as milliseconds to sleep, from one read of the value. A
// negative setting pauses not at all: taken as an unsigned count it would
// mean 49 days, and on Win32 the value -1 would even mean "forever".
inline uint32_t PauseFromSetting(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0u; }

// SleepTime as the pause between two polls.
inline uint32_t SleepPause() { return PauseFromSetting(Settings.SleepTime); }

// A designed pause scaled by a tuning percentage: exactly milliseconds at
// 100, nothing at 0.
inline uint32_t ScaledPause(uint32_t milliseconds, int32_t percent) {
    if (percent <= 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(milliseconds) * static_cast<uint32_t>(percent) / 100u);
}
constexpr int32_t kMaxPausePercent = 1000;

// The constant version record and the numbers read from it.
extern const char VersionRecord[];
int32_t VersionValue();  // 0x0230
int32_t BuildNumber();   // 8
