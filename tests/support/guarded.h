// Memory that ends right before an inaccessible page, so that a read or a
// write one byte past its end faults at once, in every build (not only under
// AddressSanitizer) and under Wine too. For the caller's buffers of the bad
// input tests: a text whose terminator is the last byte of its memory, an
// output buffer exactly as large as a call's contract says.
#pragma once

#include <cstddef>
#include <string>

class Guarded {
public:
    // size bytes, all set to fill.
    explicit Guarded(size_t size, char fill = '#');
    // The text and its terminator, which is the last byte.
    explicit Guarded(const std::string &text);
    ~Guarded();
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    char *Get() const { return Start; }
    size_t Size() const { return Length; }
    // Whether every byte from index on still holds the fill.
    bool UntouchedFrom(size_t index) const;

private:
    void Map(size_t size);
    void *Base = nullptr;  // the whole mapping, guard page included
    size_t Mapped = 0;
    char *Start = nullptr;
    size_t Length = 0;
    char Fill = '#';
};
