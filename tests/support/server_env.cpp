/*
 * Turns environment variables into server records and into the reason why a test has to do without
 * them. ReadRealServers does the parsing through a lookup function, so it works on any table of
 * names; FromEnvironment runs it once on the real environment and keeps the result for the other
 * queries. A server enters the list only when its description is complete, and each defect adds a
 * line to Problems.
 */
#include "support/server_env.h"

#include <cstdlib>
#include <sstream>

namespace {

std::string Upper(std::string text) {
    for (char &c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A port number of 1 to 65535 in decimal, or 0.
uint16_t ParsePort(const std::string &text) {
    // Five digits at most keep the value at 99999 or less, so it cannot overflow before the range
    // check: "2121" gives 2121, "70000" gives 0.
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

std::string RealServer::LocalPath(const std::string &relative) const {
    std::string path = Root;
    if (!relative.empty()) path += "/" + relative;
#ifdef _WIN32
    return WinePath(path);
#else
    return path;
#endif
}

RealServerList ReadRealServers(const std::function<const char *(const char *)> &lookup) {
    RealServerList list;
    const char *names = lookup("ZEB_SERVERS");
    if (!names) {
        list.Problems = "ZEB_SERVERS is not set (source tests/servers/start.sh first)\n";
        return list;
    }
    std::istringstream words(names);
    std::string name;
    while (words >> name) {
        RealServer server;
        server.Name = name;
        server.Host = "127.0.0.1";
        bool complete = true;
        // For the name vsftpd and the key PORT this reads ZEB_VSFTPD_PORT. An empty value counts
        // as unset. It carries on after a defect, so one pass reports every missing variable of
        // the server.
        auto take = [&](const char *key, std::string &field) {
            const std::string variable = "ZEB_" + Upper(name) + "_" + key;
            const char *value = lookup(variable.c_str());
            if (!value || !*value) {
                list.Problems += variable + " is not set\n";
                complete = false;
                return;
            }
            field = value;
        };
        std::string port;
        take("PORT", port);
        take("USER", server.User);
        take("PASS", server.Password);
        take("ROOT", server.Root);
        take("VERSION", server.Version);
        // Skipped when a variable is missing, since an unset port has already been reported as
        // such.
        if (complete) {
            server.Port = ParsePort(port);
            if (server.Port == 0) {
                list.Problems += "ZEB_" + Upper(name) + "_PORT is not a port: " + port + "\n";
                complete = false;
            }
        }
        // The instance on ::1 is optional: a run may start none.
        const std::string port6Variable = "ZEB_" + Upper(name) + "_PORT6";
        const char *port6 = lookup(port6Variable.c_str());
        // Unset or empty leaves Port6 at 0 and the server usable, but a malformed value drops the
        // whole server.
        if (complete && port6 && *port6) {
            server.Port6 = ParsePort(port6);
            if (server.Port6 == 0) {
                list.Problems += port6Variable + " is not a port: " + port6 + "\n";
                complete = false;
            }
        }
        if (complete) list.Servers.push_back(server);
    }
    return list;
}

namespace {

const RealServerList &FromEnvironment() {
    // Filled on the first call, so later changes to the environment go unseen. The list is
    // constant afterwards, which keeps the pointers from FindRealServer valid.
    static const RealServerList list = ReadRealServers([](const char *name) { return std::getenv(name); });
    return list;
}

}  // namespace

const std::vector<RealServer> &RealServers() { return FromEnvironment().Servers; }

const RealServer *FindRealServer(const std::string &name) {
    for (const RealServer &server : RealServers()) {
        if (server.Name == name) return &server;
    }
    return nullptr;
}

bool RealServersRequired() {
    const char *value = std::getenv("ZEB_REQUIRE_SERVERS");
    return value && std::string(value) == "1";
}

std::string RealServersMissing(const std::string &name) {
    const RealServerList &list = FromEnvironment();
    // A problem with one server makes every query report them missing, even one for a different,
    // complete server.
    std::string why = list.Problems;
    if (why.empty() && list.Servers.empty()) why = "ZEB_SERVERS lists no server\n";
    if (why.empty() && !name.empty() && !FindRealServer(name)) {
        why = "no real server " + name + " in ZEB_SERVERS\n";
    }
    if (!why.empty()) why = "real FTP servers missing:\n" + why;
    return why;
}

std::string WinePath(const std::string &unixPath) {
    std::string path = "Z:";
    for (char c : unixPath) path += c == '/' ? '\\' : c;
    return path;
}
