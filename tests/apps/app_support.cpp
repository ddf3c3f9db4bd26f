/*
 * Local file access, reproducible pseudo-random content, SHA-256 and process figures for the test
 * programs, plus readable forms of the library's answers. Large files go through a generate, hash
 * and write loop in 1 MiB chunks, so a file's digest is known without reading it back, and
 * FileSha256 can later check a copy against it. The digest code keeps its progress in a
 * caller-owned Sha256 record that must pass through Sha256Start, any number of Sha256Add calls and
 * one Sha256Finish, in that order. The file helpers mostly report failure through their result:
 * false, -1 or an empty value.
 */
#include "apps/app_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/server_env.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// ---- Local files ----------------------------------------------------------

std::string JoinPath(const std::string &dir, const std::string &name) {
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    if (dir.empty() || dir.back() == separator) return dir + name;
    return dir + separator + name;
}

std::string OpenablePath(const std::string &unixPath) {
#ifdef _WIN32
    return WinePath(unixPath);
#else
    return unixPath;
#endif
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
    // Binary mode matters on Win32, where a text stream would turn LF into CR LF and spoil the
    // line-end comparisons. If the open fails, the write does nothing and the result is false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// An empty file and an unreadable one both give an empty string; FileSize tells them apart with 0
// and -1.
std::string ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int64_t FileSize(const std::string &path) {
    std::error_code error;
    // A directory also counts as no file here and gives -1.
    if (!fs::is_regular_file(path, error)) return -1;
    auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

bool IsDirectory(const std::string &path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool MakeDirectory(const std::string &path) {
    std::error_code error;
    fs::create_directories(path, error);
    // The outcome is judged by what exists afterwards, because create_directories returns false
    // for a directory that was already there. An existing directory is thus a success, a regular
    // file of that name a failure.
    return IsDirectory(path);
}

void RemoveTree(const std::string &path) {
    std::error_code error;
    fs::remove_all(path, error);
}

std::vector<std::string> DirectoryNames(const std::string &path) {
    std::vector<std::string> names;
    std::error_code error;
    // A directory that cannot be opened yields the end iterator, so the result is empty. The
    // iterator leaves out "." and "..", but subdirectories are included.
    for (const auto &entry : fs::directory_iterator(path, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Pseudo-random content --------------------------------------------------

namespace {

// splitmix64: fast, and every seed gives a different sequence.
uint64_t NextRandom(uint64_t *state) {
    // The state only moves by a fixed step and the mixed value is not fed back, so the nth word
    // depends on the seed and n alone.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Lays each word down lowest byte first, whatever the host's byte order. Unused bytes of the last
// word are lost: a count of 10 takes two words, and the next call starts with the third. A
// sequence built over several calls therefore matches a single call only if every count but the
// last is a multiple of 8. A shorter request gives a prefix of a longer one with the same seed.
void FillRandom(char *out, size_t count, uint64_t *state) {
    size_t i = 0;
    while (i < count) {
        uint64_t word = NextRandom(state);
        for (int b = 0; b < 8 && i < count; ++b, ++i) out[i] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
}

}  // namespace

std::string RandomBytes(size_t count, uint64_t seed) {
    std::string bytes(count, '\0');
    FillRandom(bytes.data(), count, &seed);
    return bytes;
}

std::string WriteRandomFile(const std::string &path, uint64_t size, uint64_t seed) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return "";
    Sha256 hash;
    Sha256Start(&hash);
    // A multiple of 8, so that the sequence is the one RandomBytes gives.
    // One buffer per thread for good: the load run measures the memory of
    // its process and must not see these come and go.
    static thread_local std::vector<char> chunk(1 << 20);
    uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        // The comparison is made in 64 bits before the cast, since size_t has 32 bits on Win32 and
        // a size beyond 4 GiB would be cut.
        size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        FillRandom(chunk.data(), n, &seed);
        Sha256Add(&hash, chunk.data(), n);
        ok = std::fwrite(chunk.data(), 1, n, file) == n;
        left -= n;
    }
    // fclose stands first so that the file is closed even after a short write. It also flushes, so
    // a disk that fills up late shows here.
    ok = std::fclose(file) == 0 && ok;
    return ok ? Sha256Finish(&hash) : "";
}

// ---- SHA-256 (FIPS 180-4) ---------------------------------------------------

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, as a shift by 32 would be undefined; the callers use 2 to 25.
uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds exactly 64 bytes into the eight state words. Bytes are read most significant first, and
// the sums rely on uint32_t wrapping modulo 2^32.
void HashBlock(uint32_t *state, const unsigned char *block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void Sha256Start(Sha256 *hash) {
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::copy(kInitial, kInitial + 8, hash->State);
    hash->Length = 0;
    hash->Used = 0;
}

void Sha256Add(Sha256 *hash, const void *data, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    hash->Length += size;
    while (size > 0) {
        // Whole blocks are hashed straight from the input, but only while nothing is buffered, or
        // bytes would be hashed out of order. With 60 bytes buffered, adding 100 first takes 4 to
        // complete the block, then hashes 64 directly and keeps 32.
        if (hash->Used == 0 && size >= 64) {
            HashBlock(hash->State, p);
            p += 64;
            size -= 64;
            continue;
        }
        size_t n = std::min<size_t>(64 - hash->Used, size);
        std::copy(p, p + n, hash->Block + hash->Used);
        hash->Used += static_cast<uint32_t>(n);
        p += n;
        size -= n;
        if (hash->Used == 64) {
            HashBlock(hash->State, hash->Block);
            hash->Used = 0;
        }
    }
}

std::string Sha256Finish(Sha256 *hash) {
    // Taken before the padding is added, because Sha256Add counts those bytes too.
    uint64_t bits = hash->Length * 8;
    unsigned char pad[72] = {0x80};
    // Padding must end 8 bytes short of a block boundary, leaving room for the bit count. With 3
    // bytes used it is 53 long (3 + 53 + 8 = 64); with 60 used it spills into another block (60 +
    // 60 + 8 = 128). The longest case, 56 used, needs 64 + 8 bytes, exactly the size of pad.
    size_t padLength = (hash->Used < 56 ? 56 : 120) - hash->Used;
    for (int i = 0; i < 8; ++i) pad[padLength + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    uint64_t length = hash->Length;
    Sha256Add(hash, pad, padLength + 8);
    hash->Length = length;
    char hex[65];
    // Each call writes 8 digits and a terminating zero, which the next call overwrites; the last
    // zero takes hex[64].
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", static_cast<unsigned>(hash->State[i]));
    return std::string(hex, 64);
}

std::string Sha256Hex(const std::string &bytes) {
    Sha256 hash;
    Sha256Start(&hash);
    Sha256Add(&hash, bytes.data(), bytes.size());
    return Sha256Finish(&hash);
}

std::string FileSha256(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return "";
    Sha256 hash;
    Sha256Start(&hash);
    static thread_local std::vector<char> chunk(1 << 20);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) Sha256Add(&hash, chunk.data(), n);
    // fread gives 0 both at the end and on an error, so the error flag decides, and it must be
    // read before the file is closed.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok ? Sha256Finish(&hash) : "";
}

// ---- The library's answers --------------------------------------------------

std::string DescribeResult(int32_t channel, int32_t code) {
    char text[512] = {};
    zebErrorText(channel, code, text, sizeof text);
    std::string description = std::to_string(code);
    std::string said = text;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    if (!said.empty()) description += " (" + said + ")";
    return description;
}

std::string LastReply(int32_t channel) {
    // One byte more than the size passed on, so the zero at the end still terminates a text that
    // fills all 4096.
    char text[4097] = {};
    zebGetString(channel, ZEB_STR_RESPONSE_TEXT, text, 4096);
    std::string reply = text;
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return reply;
}

// ---- This process -----------------------------------------------------------

uint64_t NowMs() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences between two readings mean
    // anything.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t OpenDescriptors() {
#ifdef _WIN32
    return -1;
#else
    std::error_code error;
    int64_t count = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd", error); !error && it != fs::directory_iterator();
         it.increment(error))
        ++count;
    // The iterator's own descriptor is among them.
    return error ? -1 : count - 1;
#endif
}

int64_t ResidentBytes() {
#ifdef _WIN32
    return -1;
#else
    std::ifstream statm("/proc/self/statm");
    int64_t total = 0, resident = 0;
    // Both figures are in pages; total is read only to reach the second field. With 4096-byte
    // pages, 2500 resident pages give 10240000.
    if (!(statm >> total >> resident)) return -1;
    return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
#endif
}
