// The real servers for GoogleTest suites: the environment's description
// (server_env.h) and the macros that make a test need them.
//
// A test that needs them begins with ZEB_NEED_REAL_SERVERS() (any of them)
// or ZEB_NEED_REAL_SERVER("vsftpd", server). When they are not there the
// test is skipped with the reason, except in a run that must have them
// (ZEB_REQUIRE_SERVERS=1, as ./run test sets it): there it fails.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_env.h"
#include "zeb32.h"

// Fails or skips the test (see above) unless the servers are there.
#define ZEB_NEED_REAL_SERVERS() ZEB_NEED_REAL_SERVERS_NAMED_("")

// The same for one server, whose record pointer lands in variable.
#define ZEB_NEED_REAL_SERVER(name, variable) \
    ZEB_NEED_REAL_SERVERS_NAMED_(name);      \
    const RealServer *variable = FindRealServer(name)

#define ZEB_NEED_REAL_SERVERS_NAMED_(name)                          \
    do {                                                            \
        const std::string zebMissing = RealServersMissing(name);    \
        if (!zebMissing.empty()) {                                  \
            if (RealServersRequired()) GTEST_FAIL() << zebMissing;  \
            GTEST_SKIP() << zebMissing;                             \
        }                                                           \
    } while (0)

// Leaves the server that channel 0 is logged on to as the test found it:
// the files the test put into its own directory, the directory, and then
// the session. What fails here has nothing left to tell.
inline void LeaveRemoteDir(const std::string &dir, const std::vector<std::string> &files) {
    for (const std::string &name : files) zebDelFile(0, name.c_str());
    zebSetServerDir(0, "/");
    zebDelServerDir(0, dir.c_str());
    zebClose(0);
}
