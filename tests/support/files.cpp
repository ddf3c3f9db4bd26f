/*
 * Implements the tests' file helpers on std::filesystem and binary streams, so bytes pass
 * unchanged.
 */
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device device;
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("zebtest-" + std::to_string(device()));
        std::error_code error;
        // False for a name that already exists, so a directory is never shared; the next attempt
        // draws a new number.
        if (fs::create_directory(candidate, error)) {
            Path = candidate.string();
            return;
        }
    }
    std::abort();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(Path, error);
}

std::string TempDir::File(const std::string &name) const { return Path + PathSeparator() + name; }

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// True for directories too; an error counts as absent.
bool FileExists(const std::string &path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string PathSeparator() { return std::string(1, PlatPathSeparator()); }
