// What the programs that use the library from outside share: the interop
// matrix, the load run and the large-file run. They call the library through
// zeb32.h alone, as an application does, and use these helpers for local
// files, hashes and the figures of their own process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeb32.h"

// ---- Local files --------------------------------------------------------
// dir and name joined with this platform's separator.
std::string JoinPath(const std::string &dir, const std::string &name);
// The path under which this process opens the Unix path unixPath: itself
// natively, the Wine drive path (Z:\...) on Win32.
std::string OpenablePath(const std::string &unixPath);

bool WriteBytes(const std::string &path, const std::string &bytes);
// The whole file; empty when it cannot be read.
std::string ReadBytes(const std::string &path);
// Size in bytes, -1 when there is no such file.
int64_t FileSize(const std::string &path);
bool IsDirectory(const std::string &path);
bool MakeDirectory(const std::string &path);
void RemoveTree(const std::string &path);
// The names in a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string &path);

// ---- Pseudo-random content and hashes -----------------------------------
// count bytes that depend only on seed.
std::string RandomBytes(size_t count, uint64_t seed);
// Writes size bytes of the same sequence to path without holding them in
// memory (for files beyond 4 GiB); returns their SHA-256, empty on failure.
std::string WriteRandomFile(const std::string &path, uint64_t size, uint64_t seed);

struct Sha256 {
    uint32_t State[8];
    uint64_t Length;         // bytes added so far
    unsigned char Block[64]; // the part of a block not yet hashed
    uint32_t Used;           // bytes of it in use
};
void Sha256Start(Sha256 *hash);
void Sha256Add(Sha256 *hash, const void *data, size_t size);
// The digest in lower-case hexadecimal; the record is finished with it.
std::string Sha256Finish(Sha256 *hash);
std::string Sha256Hex(const std::string &bytes);
// The digest of a file's content; empty when it cannot be read.
std::string FileSha256(const std::string &path);

// ---- The library's answers ----------------------------------------------
// "-18 (FTP server returned error. 550 ...)": a result with its text.
std::string DescribeResult(int32_t channel, int32_t code);
// The last reply line the channel read, without its line end.
std::string LastReply(int32_t channel);

// ---- This process -------------------------------------------------------
// Milliseconds of a monotonic clock.
uint64_t NowMs();
// Open file descriptors and resident memory in bytes; -1 where the platform
// gives no such figure (Win32).
int64_t OpenDescriptors();
int64_t ResidentBytes();
