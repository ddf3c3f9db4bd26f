// The real FTP servers from the test binary's side, on both targets and
// without the library: each one greets on the port the environment names,
// and a file put under its root through this process's own path (the Wine
// drive path on Win32) is the file the server serves to the test user.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "platform/platform.h"
#include "support/files.h"
#include "support/real_servers.h"

namespace {

struct SocketsStarted {
    SocketsStarted() {
        char description[257];
        Result = PlatSocketsStart(description, sizeof description);
    }
    ~SocketsStarted() {
        if (Result == 0) PlatSocketsEnd();
    }
    int32_t Result;
};

// Just enough of a control connection to ask a server something: a blocking
// socket, and replies read up to their last line within a deadline, so that
// a silent server fails the test instead of hanging it.
class RawControl {
public:
    explicit RawControl(const RealServer &server) {
        uint32_t address = 0;
        if (PlatHostLookup(server.Host.c_str(), &address, 1) != 1) return;
        int32_t socket = PlatSocketOpen();
        if (socket <= 0) return;
        Socket = static_cast<uint32_t>(socket);
        Error = PlatSocketConnect(Socket, address, server.Port);
    }
    ~RawControl() {
        if (Socket) PlatSocketClose(Socket);
    }
    RawControl(const RawControl &) = delete;
    RawControl &operator=(const RawControl &) = delete;

    bool Connected() const { return Socket != 0 && Error == 0; }

    // The next whole reply, every line with its CR LF; empty when none came
    // complete within ten seconds, or the connection ended first.
    std::string Reply() {
        const uint32_t start = PlatTick();
        for (;;) {
            size_t end = ReplyEnd();
            if (end != std::string::npos) {
                std::string reply = Pending.substr(0, end);
                Pending.erase(0, end);
                return reply;
            }
            if (PlatTick() - start > 10000) return "";
            int32_t ready = PlatSocketPoll(Socket, PlatPollRead);
            if (ready < 0) return "";
            if (ready == 0) {
                PlatSleep(2);
                continue;
            }
            char buffer[512];
            int32_t count = PlatSocketRecv(Socket, buffer, sizeof buffer);
            if (count <= 0) return "";
            Pending.append(buffer, static_cast<size_t>(count));
        }
    }

    std::string Ask(const std::string &command) {
        const std::string line = command + "\r\n";
        if (PlatSocketSend(Socket, line.data(), static_cast<int32_t>(line.size())) !=
            static_cast<int32_t>(line.size())) {
            return "";
        }
        return Reply();
    }

private:
    // Where the first complete reply in Pending ends, or npos. A reply is
    // one line "ddd text", or "ddd-text" and further lines up to the one
    // that begins "ddd ".
    size_t ReplyEnd() const {
        size_t begin = 0;
        for (;;) {
            size_t newline = Pending.find('\n', begin);
            if (newline == std::string::npos) return std::string::npos;
            if (begin == 0 && (newline < 4 || Pending[3] != '-')) return newline + 1;
            if (begin > 0 && newline >= begin + 4 && Pending.compare(begin, 3, Pending, 0, 3) == 0 &&
                Pending[begin + 3] == ' ') {
                return newline + 1;
            }
            begin = newline + 1;
        }
    }

    uint32_t Socket = 0;
    int32_t Error = -1;
    std::string Pending;  // received, not yet returned as a reply
};

bool StartsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

}  // namespace

TEST(RealServers, GreetOnTheirPorts) {
    ZEB_NEED_REAL_SERVERS();
    SocketsStarted sockets;
    ASSERT_EQ(sockets.Result, 0);
    for (const RealServer &server : RealServers()) {
        SCOPED_TRACE(server.Name + " " + server.Version + " on port " + std::to_string(server.Port));
        RawControl control(server);
        ASSERT_TRUE(control.Connected());
        std::string greeting = control.Reply();
        EXPECT_TRUE(StartsWith(greeting, "220")) << greeting;
    }
}

TEST(RealServers, ServeFilesPutUnderTheirRoots) {
    ZEB_NEED_REAL_SERVERS();
    SocketsStarted sockets;
    ASSERT_EQ(sockets.Result, 0);
    std::random_device random;
    for (const RealServer &server : RealServers()) {
        SCOPED_TRACE(server.Name + " " + server.Version);
        // A new name and size each time, so that only this file can answer.
        const std::string name = "zeb-visible-" + std::to_string(random()) + ".bin";
        const size_t size = 1000 + random() % 9000;
        const std::string path = server.LocalPath(name);
        ASSERT_TRUE(WriteFile(path, std::string(size, 'z'))) << path;

        RawControl control(server);
        ASSERT_TRUE(control.Connected());
        EXPECT_TRUE(StartsWith(control.Reply(), "220"));
        EXPECT_TRUE(StartsWith(control.Ask("USER " + server.User), "331"));
        EXPECT_TRUE(StartsWith(control.Ask("PASS " + server.Password), "230"));
        EXPECT_TRUE(StartsWith(control.Ask("TYPE I"), "200"));
        // Every root is "/" to its user, so the bare name is the file.
        EXPECT_EQ(control.Ask("SIZE " + name), "213 " + std::to_string(size) + "\r\n");
        EXPECT_TRUE(StartsWith(control.Ask("QUIT"), "221"));
        EXPECT_TRUE(PlatFileDelete(path.c_str())) << path;
    }
}

TEST(RealServers, ReadFromTheEnvironment) {
    std::map<std::string, std::string> environment = {
        {"ZEB_SERVERS", "alpha  beta gamma"},
        {"ZEB_ALPHA_PORT", "2121"},
        {"ZEB_ALPHA_USER", "ann"},
        {"ZEB_ALPHA_PASS", "secret"},
        {"ZEB_ALPHA_ROOT", "/tmp/alpha"},
        {"ZEB_ALPHA_VERSION", "1.2"},
        // beta has no password
        {"ZEB_BETA_PORT", "21"},
        {"ZEB_BETA_USER", "bob"},
        {"ZEB_BETA_ROOT", "/tmp/beta"},
        {"ZEB_BETA_VERSION", "3"},
        // gamma's port is out of range
        {"ZEB_GAMMA_PORT", "65536"},
        {"ZEB_GAMMA_USER", "gus"},
        {"ZEB_GAMMA_PASS", "pw"},
        {"ZEB_GAMMA_ROOT", "/tmp/gamma"},
        {"ZEB_GAMMA_VERSION", "4"},
        {"ZEB_ALPHA_PORT6", "2122"},
    };
    auto lookup = [&](const char *name) -> const char * {
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    };

    RealServerList list = ReadRealServers(lookup);
    ASSERT_EQ(list.Servers.size(), 1u);
    const RealServer &alpha = list.Servers[0];
    EXPECT_EQ(alpha.Name, "alpha");
    EXPECT_EQ(alpha.Host, "127.0.0.1");
    EXPECT_EQ(alpha.Port, 2121);
    EXPECT_EQ(alpha.Port6, 2122);
    EXPECT_EQ(alpha.User, "ann");
    EXPECT_EQ(alpha.Password, "secret");
    EXPECT_EQ(alpha.Root, "/tmp/alpha");
    EXPECT_EQ(alpha.Version, "1.2");
    EXPECT_EQ(list.Problems,
              "ZEB_BETA_PASS is not set\n"
              "ZEB_GAMMA_PORT is not a port: 65536\n");

    environment.erase("ZEB_SERVERS");
    list = ReadRealServers(lookup);
    EXPECT_TRUE(list.Servers.empty());
    EXPECT_NE(list.Problems.find("ZEB_SERVERS is not set"), std::string::npos);
}

TEST(RealServers, WinePaths) {
    EXPECT_EQ(WinePath("/tmp/zeb-servers.x/vsftpd/root"), "Z:\\tmp\\zeb-servers.x\\vsftpd\\root");
    EXPECT_EQ(WinePath("/"), "Z:\\");
    RealServer server;
    server.Root = "/srv/r";
#ifdef _WIN32
    EXPECT_EQ(server.LocalPath("a/b.txt"), "Z:\\srv\\r\\a\\b.txt");
    EXPECT_EQ(server.LocalPath(), "Z:\\srv\\r");
#else
    EXPECT_EQ(server.LocalPath("a/b.txt"), "/srv/r/a/b.txt");
    EXPECT_EQ(server.LocalPath(), "/srv/r");
#endif
}
