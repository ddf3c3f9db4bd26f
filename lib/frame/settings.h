// The library-wide tuning values. One copy for all channels; they hold their
// defaults from load to unload and are changed only through zebSetInteger.
// No operation copies a setting when it starts: each state reads the value it
// needs at the moment it needs it.
#pragma once

#include <cstdint>

struct LibrarySettings {
    int32_t ConnectWait = 60000;      // 1: deadline for a new control connection
    int32_t StateDelay = 0;           // 2: pause after a command before its reply is looked at
    int32_t ResponseWait = 60000;     // 3: deadline for a reply; sender's writability wait
    int32_t BlockDelay = 0;           // 4: pause after each upload block
    int32_t BlockWait = 60000;        // 5: deadline after each upload block
    int32_t SleepTime = 10;           // 8: sleep between two polls
    int32_t CloseDelay = 50;          // 10: pause between last upload block and close
    uint32_t BlockSize = 1024;        // 11: upload block, 128..8192
    int32_t DataConnectWait = 25000;  // 13: deadline after REST/RETR/STOR/APPE
    uint32_t AddressChoice = 0;       // 14: which address of a host lookup, 0..7
    char NameSeparator = ':';         // 17: splits a transfer argument into two names
    int32_t LineWait = 5000;          // 22: wait for the rest of a reply line
    // Tuning of the fixed pacing, in percent of the designed pauses (100 =
    // exactly those, 0 = none), 0..1000; opt-in, so the defaults change nothing.
    int32_t ClosePause = 100;         // 100: the lock held after a socket close
    int32_t LoginPause = 100;         // 101: the extra waits for the answer to PASS
};

extern LibrarySettings Settings;

// SleepTime as the pause between two polls. A negative setting pauses not at
// all: taken as an unsigned count it would mean 49 days, and on Win32 the
// value -1 would even mean "forever".
inline uint32_t SleepPause() { return Settings.SleepTime > 0 ? static_cast<uint32_t>(Settings.SleepTime) : 0u; }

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
