// Small file helpers for the tests: a temporary directory that removes
// itself, and whole-file reads and writes.
#pragma once

#include <string>

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // path of name inside the directory, with the platform's separator
    std::string File(const std::string &name) const;
    std::string Path;
};

std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);
bool FileExists(const std::string &path);
std::string PathSeparator();
