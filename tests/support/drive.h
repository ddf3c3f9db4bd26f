// Runs one operation in either style and times it: the export itself
// (blocking), or the export arming the operation and zebDriver calls until
// it has ended (caller-driven), with the longest single call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "zeb32.h"

enum class Style { Blocking, CallerDriven };

inline const char *StyleName(Style style) { return style == Style::Blocking ? "blocking" : "caller-driven"; }

inline long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

struct Outcome {
    int32_t Result;
    long TookMs;         // the whole operation
    long LongestCallMs;  // caller-driven: the longest single call into the library
};

inline Outcome DriveChannel(int32_t channel, Style style, const std::function<int32_t()> &start) {
    using Clock = std::chrono::steady_clock;
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, style == Style::Blocking ? 1 : 0);
    Outcome outcome{};
    Clock::time_point begin = Clock::now();
    outcome.Result = start();
    outcome.LongestCallMs = MsSince(begin);
    if (style == Style::CallerDriven) {
        EXPECT_EQ(outcome.Result, 0) << "the export only arms the operation";
        do {
            Clock::time_point call = Clock::now();
            outcome.Result = zebDriver(channel);
            long took = MsSince(call);
            if (took > outcome.LongestCallMs) outcome.LongestCallMs = took;
        } while (outcome.Result > 0);
    }
    outcome.TookMs = MsSince(begin);
    zebSetInteger(channel, ZEB_SET_AUTO_CALL, 1);
    return outcome;
}
