// The numbered settings and queries: zebSetInteger, zebGetInteger,
// zebSetString and zebGetString. A code is answered by the layer that owns
// what it reads or changes. Each layer keeps one table of the codes it
// answers and the functions that answer them, beside that code; the exports
// sit above every layer and look a code up in all the tables. So no layer
// needs to know the codes, or the headers, of a layer above it.
#pragma once

#include <cstdint>
#include <span>

struct Channel;

// The codes First..Last; one code when both are the same.
struct CodeRange {
    int32_t First;
    int32_t Last;
    constexpr CodeRange(int32_t code) : First(code), Last(code) {}
    constexpr CodeRange(int32_t first, int32_t last) : First(first), Last(last) {}
    constexpr bool Has(int32_t code) const { return code >= First && code <= Last; }
};

// The caller's buffer of a zebGetString. Output holds Limit + 1 bytes, and
// is null when the caller's count is negative (nothing is written then);
// Given is the buffer as the caller passed it, for a code that reads the
// caller's own text.
struct TextBuffer {
    char *Output;
    uint32_t Limit;
    const char *Given;
};

// One layer's codes. Each handler is called only for the codes listed
// beside it (an empty list with a null handler: the layer has none of that
// kind). A code is listed in one layer's table at most, for each kind.
struct LayerCodes {
    const char *Name;  // the layer's, for what reports on the tables
    std::span<const CodeRange> SetIntegerCodes;
    int32_t (*SetInteger)(Channel *channel, int32_t code, int32_t value);
    std::span<const CodeRange> GetIntegerCodes;
    int32_t (*GetInteger)(Channel *channel, int32_t code);
    std::span<const CodeRange> SetStringCodes;
    int32_t (*SetString)(Channel *channel, int32_t code, const char *text);
    std::span<const CodeRange> GetStringCodes;
    int32_t (*GetString)(Channel *channel, int32_t code, const TextBuffer &buffer);
};

// Whether code is one of the list.
inline bool HasCode(std::span<const CodeRange> codes, int32_t code) {
    for (const CodeRange &range : codes)
        if (range.Has(code)) return true;
    return false;
}

// The frame's codes: the library-wide settings, the version, the log.
extern const LayerCodes FrameCodes;
