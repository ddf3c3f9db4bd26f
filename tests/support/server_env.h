// The real FTP servers that tests/servers/start.sh started for this run, as
// it describes them in the environment: ZEB_SERVERS lists their names, and
// ZEB_<NAME>_PORT, _USER, _PASS, _ROOT and _VERSION describe each one. The
// Win32 programs under Wine read the same variables. Free of GoogleTest, so
// that the interop and load programs read the servers the same way the
// tests do (tests use real_servers.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RealServer {
    std::string Name;      // as in ZEB_SERVERS: "pyftpdlib", "vsftpd", ...
    std::string Host;      // always "127.0.0.1"
    uint16_t Port = 0;     // its control connection
    uint16_t Port6 = 0;    // the same server, root and user on ::1 (ZEB_<NAME>_PORT6); 0: none
    std::string User;      // the test user and its password
    std::string Password;
    std::string Root;      // the Unix path of the user's FTP root "/"
    std::string Version;   // what the server program says of itself

    // The path under which this process opens the file at relative (a
    // path with "/" separators, "" for the root itself) in the server's
    // root: the Unix path natively, its Wine drive path on Win32.
    std::string LocalPath(const std::string &relative = "") const;
};

// What the environment says: the servers it describes completely, and one
// line for each thing missing or malformed (empty when nothing is).
struct RealServerList {
    std::vector<RealServer> Servers;
    std::string Problems;
};

// Reads the description through lookup (getenv, or a test's own table);
// lookup returns null for a variable that is not set.
RealServerList ReadRealServers(const std::function<const char *(const char *)> &lookup);

// The servers of this process's environment, read once.
const std::vector<RealServer> &RealServers();
// The one named name, or null.
const RealServer *FindRealServer(const std::string &name);

// Whether this run must have the servers (ZEB_REQUIRE_SERVERS=1).
bool RealServersRequired();
// Why a test cannot use the servers, or empty when it can: the
// environment's problems, no servers at all, or (when name is given) no
// server of that name.
std::string RealServersMissing(const std::string &name = "");

// Wine shows the Unix file system as drive Z:, so /tmp/x is Z:\tmp\x.
std::string WinePath(const std::string &unixPath);
