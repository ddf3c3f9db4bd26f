// Turning libFuzzer's bytes into the arguments of one call. The fuzzer's
// buffer is not zero-terminated and may hold any bytes, so every text handed
// to the library is a fresh heap copy that ends exactly at its terminator, and
// every output buffer is exactly as large as the call's contract says: a read
// one byte past a text or a write one byte past an output lands in
// AddressSanitizer's red zone and fails the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// A zero-terminated copy of some input bytes. It is cut at the first zero byte
// among them, so that the terminator is the allocation's last byte.
struct FuzzText {
    std::unique_ptr<char[]> Bytes;
    size_t Length = 0;
    const char *Get() const { return Bytes.get(); }
};

// A buffer of exactly Size bytes, filled with a marker so that a check can see
// which bytes a call wrote.
struct FuzzBuffer {
    static constexpr char kFill = '\x5a';
    explicit FuzzBuffer(size_t size) : Bytes(new char[size > 0 ? size : 1]), Size(size) {
        std::memset(Bytes.get(), kFill, size > 0 ? size : 1);
    }
    char *Get() { return Bytes.get(); }
    bool UntouchedFrom(size_t index) const {
        for (size_t i = index; i < Size; ++i)
            if (Bytes[i] != kFill) return false;
        return true;
    }
    std::unique_ptr<char[]> Bytes;
    size_t Size;
};

struct FuzzInput {
    const uint8_t *Data;
    size_t Size;

    // The next byte; 0 once the input is used up.
    uint8_t Byte() {
        if (Size == 0) return 0;
        --Size;
        return *Data++;
    }
    // Two bytes, low byte first.
    uint32_t Word() {
        uint32_t low = Byte();
        return low | static_cast<uint32_t>(Byte()) << 8;
    }
    // Four bytes, low byte first.
    int32_t Int32() {
        uint32_t low = Word();
        return static_cast<int32_t>(low | Word() << 16);
    }
    // Mostly 0 .. small, where lines and fields are interesting; when the
    // first byte's top bit is set, any 32-bit value, negative and huge ones
    // included.
    int32_t Number(int32_t small) {
        uint8_t b = Byte();
        if (b & 0x80) return Int32();
        return b % (small + 1);
    }
    // The next n input bytes (or what is left) as a text.
    FuzzText Text(size_t n) {
        if (n > Size) n = Size;
        FuzzText text;
        const void *zero = std::memchr(Data, 0, n);
        text.Length = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - Data) : n;
        text.Bytes.reset(new char[text.Length + 1]);
        std::memcpy(text.Bytes.get(), Data, text.Length);
        text.Bytes[text.Length] = 0;
        Data += n;
        Size -= n;
        return text;
    }
    FuzzText Rest() { return Text(Size); }
};
