// The TLS servers of the run (tests/servers/start.sh): ZEB_TLS_SERVERS lists
// them, with the same ZEB_<NAME>_... variables as the plain ones, and
// ZEB_TLS_CERTS holds the run's certificates (ZEB_TLS_CA its test CA).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/server_env.h"

// Also those of ZEB_TLS_OTHER_SERVERS, which the tests meet by name but the
// interop table does not.
inline const std::vector<RealServer> &TlsServers() {
    static const std::string names = [] {
        const char *rows = std::getenv("ZEB_TLS_SERVERS");
        const char *others = std::getenv("ZEB_TLS_OTHER_SERVERS");
        return std::string(rows ? rows : "") + " " + (others ? others : "");
    }();
    static const RealServerList list = ReadRealServers([](const char *name) -> const char * {
        return std::strcmp(name, "ZEB_SERVERS") == 0 ? names.c_str() : std::getenv(name);
    });
    return list.Servers;
}

inline const RealServer *FindTlsServer(const std::string &name) {
    for (const RealServer &server : TlsServers())
        if (server.Name == name) return &server;
    return nullptr;
}

// A file of the run's certificates as the library under test opens it (a
// Wine path on Win32); empty when the run made none.
inline std::string TlsCertFile(const char *file) {
    const char *dir = std::getenv("ZEB_TLS_CERTS");
    if (!dir) return "";
    std::string path = std::string(dir) + "/" + file;
#ifdef _WIN32
    return WinePath(path);
#else
    return path;
#endif
}

// Fails or skips the test (as the real-server tests do) unless the TLS
// server name runs; its record lands in variable.
#define ZEB_NEED_TLS_SERVER(name, variable)                                                  \
    const RealServer *variable = FindTlsServer(name);                                        \
    do {                                                                                     \
        if (!variable || TlsCertFile("ca.pem").empty()) {                                    \
            std::string zebWhy = std::string("no TLS server ") + (name) + " (ZEB_TLS_SERVERS)"; \
            if (RealServersRequired()) GTEST_FAIL() << zebWhy;                               \
            GTEST_SKIP() << zebWhy;                                                          \
        }                                                                                    \
    } while (0)
