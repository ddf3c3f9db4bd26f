/*
 * Plays the server's side of FTP data connections for the scripted fake server. Each command
 * method of DataLink returns a step that reads one command line from the control connection and
 * answers it. PASV and EPSV steps leave a listener in the shared DataState, PORT and EPRT steps
 * leave the client's port there, and the next transfer step uses it up through Open, so one of
 * them has to come before each transfer. Steps run on the server's thread, while the test reads
 * ports, uploads and the connection count through getters that take the lock.
 */
#include "support/fake_data.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <winsock.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fake {

namespace {

using Clock = std::chrono::steady_clock;
// Long waits are cut into slices of this length, so that a loop soon notices when the server is
// being stopped.
constexpr int kSliceMs = 20;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kForeign = 0x7F000002;  // another loopback address: not the server's
constexpr int kReceiveWaitMs = 20000;      // an upload must end within this

// ---- the two socket calls net.h does not offer ----------------------------

#ifdef _WIN32
SOCKET Native(net::Raw socket) { return static_cast<SOCKET>(socket); }
#else
int Native(net::Raw socket) { return static_cast<int>(socket); }
#endif

// Brings both platforms' failure values to net::kNone, so that callers have one test to make.
net::Raw NewSocket() {
#ifdef _WIN32
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? net::kNone : static_cast<net::Raw>(s);
#else
    // SOCK_CLOEXEC keeps the socket out of programs the test process may start, which would
    // otherwise hold the connection open after it was closed here.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? net::kNone : s;
#endif
}

// Takes the address and port in host byte order and converts both. Port 0 leaves the choice of a
// port to the system.
sockaddr_in Address(uint32_t ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

// A listener on 127.0.0.1:port, a port the test chose. The test's own
// earlier connections on it may still wait in TIME_WAIT.
net::Raw ListenOn(uint16_t port) {
    net::Raw s = NewSocket();
    if (s == net::kNone) return s;
#ifndef _WIN32
    int on = 1;
    // Left out on Windows, where this option would let the socket share a port that another one is
    // still using.
    setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in address = Address(kLoopback, port);
    // listen runs only if bind succeeded. On failure the socket is closed here, since the caller
    // gets nothing it could close.
    if (bind(Native(s), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(Native(s), 1) != 0) {
        net::Close(s);
        return net::kNone;
    }
    return s;
}

// A connection to 127.0.0.1:port from the source address source.
net::Raw ConnectFrom(uint32_t source, uint16_t port) {
    net::Raw s = NewSocket();
    if (s == net::kNone) return s;
    sockaddr_in from = Address(source, 0);
    sockaddr_in to = Address(kLoopback, port);
    // The source has to be bound before connect, or the system would choose the source address
    // itself.
    if (bind(Native(s), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(Native(s), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        net::Close(s);
        return net::kNone;
    }
    return s;
}

// Returns false only if no line came within 5 seconds. A wrong line is reported as a problem but
// still returns true, so the step goes on and the client is not left waiting for an answer.
bool ExpectCommand(Session &s, const std::string &prefix, std::string *line) {
    if (!s.ReadLine(line, 5000)) {
        s.Problem("no command line (expected '" + prefix + "')");
        return false;
    }
    if (line->compare(0, prefix.size(), prefix) != 0) s.Problem("expected '" + prefix + "', received '" + *line + "'");
    return true;
}

// The bytes until the peer ends the connection (in order or not), bounded.
std::string ReceiveAll(Session &s, net::Raw data) {
    bool ended = false;
    std::string received = ReceiveData(s, data, 0, kReceiveWaitMs, &ended);
    // The end can be missing because the time ran out or because the server is being stopped, and
    // only the first is worth reporting.
    if (!ended && !s.Stopping()) s.Problem("the upload did not end");
    return received;
}

}  // namespace

// Collects bytes until the peer ends, waitMs is over, the server stops or upTo is reached; upTo 0
// means no limit. It is a threshold and not a cap: with upTo 10 and 4000 bytes waiting, one read
// may return all 4000. If given, ended tells an end by the peer from the other reasons.
std::string ReceiveData(Session &s, net::Raw data, size_t upTo, int waitMs, bool *ended) {
    std::string received;
    if (ended) *ended = false;
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[65536];
    while (!s.Stopping() && Clock::now() < end && (upTo == 0 || received.size() < upTo)) {
        int ready = net::WaitReadable(data, kSliceMs);
        if (ready == 0) continue;
        // A failed wait is treated like a failed read, so a reset ends the loop just as an orderly
        // close does.
        int n = ready < 0 ? -1 : net::Recv(data, buffer, sizeof buffer);
        if (n <= 0) {
            if (ended) *ended = true;
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Shared by a DataLink and all steps made from it. The lock covers what both the test and the
// server's thread touch; the listener and the active port belong to the server's thread and are
// used without it.
struct DataState {
    ~DataState() { net::Close(Listener); }
    // Used by the server's thread only.
    net::Raw Listener = net::kNone;  // set by PASV, used by the next transfer
    uint16_t ActivePort = 0;         // set by PORT, used by the next transfer
    bool ActiveIpv6 = false;         // the port is one of ::1 (EPRT |2|)
    // Read by the test.
    mutable std::mutex Lock;
    // Ports the client named in PORT and EPRT, in order; those opened for PASV and EPSV are not
    // listed.
    std::vector<uint16_t> Ports;
    std::vector<std::string> Uploads;
    int Connections = 0;

    // The data connection for the transfer command just received.
    net::Raw Open(Session &s, const DataOptions &options) {
        net::Raw data = net::kNone;
        if (Listener != net::kNone) {
            auto end = Clock::now() + std::chrono::milliseconds(options.ConnectWaitMs);
            while (data == net::kNone && !s.Stopping() && Clock::now() < end) data = net::Accept(Listener, kSliceMs);
            // A listener serves one transfer. It is closed even if nobody connected, so the next
            // transfer needs a new PASV or EPSV.
            net::Close(Listener);
            Listener = net::kNone;
        } else if (ActivePort != 0) {
            // The stranger comes before the real connection, while the client is still waiting on
            // its port.
            if (options.ForeignFirst) TryForeignPeer(s);
            data = net::Connect(ActivePort, ActiveIpv6);
            ActivePort = 0;
        } else {
            s.Problem("a transfer command without PASV or PORT before it");
            return net::kNone;
        }
        if (data == net::kNone) {
            s.Problem("no data connection");
            return data;
        }
        // Taken only now, so that a test reading the results is not held up while the connection
        // is being made.
        std::lock_guard<std::mutex> guard(Lock);
        ++Connections;
        return data;
    }

    // A stranger knocks first; the client must close that connection at
    // once, without a byte either way.
    void TryForeignPeer(Session &s) {
        net::Raw foreign = ConnectFrom(kForeign, ActivePort);
        if (foreign == net::kNone) {
            s.Problem("cannot connect from 127.0.0.2");
            return;
        }
        char byte;
        // Becoming readable means either that the connection has ended or that bytes have come,
        // and the read tells which: more than 0 is data, anything else is the end that is wanted.
        if (net::WaitReadable(foreign, 3000) != 1) s.Problem("the client kept the foreign connection open");
        else if (net::Recv(foreign, &byte, 1) > 0) s.Problem("the client sent data to the foreign peer");
        net::Close(foreign);
    }
};

DataLink::DataLink() : State(std::make_shared<DataState>()) {}

Step DataLink::Pasv() {
    // The step captures its own shared pointer and not this, so it stays valid when the DataLink
    // is gone before the server has played it. The other steps do the same.
    auto state = State;
    return Do(
        [state](Session &s) {
            std::string line;
            if (!ExpectCommand(s, "PASV", &line)) return false;
            uint16_t port = 0;
            // A repeated PASV without a transfer in between would otherwise leave the earlier
            // listener open.
            net::Close(state->Listener);
            state->Listener = net::Listen(&port);
            if (state->Listener == net::kNone) {
                s.Problem("cannot listen for PASV");
                return false;
            }
            char reply[80];
            // The port goes out as two bytes: 50000 becomes 195,80, because 195 * 256 + 80 =
            // 50000.
            std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n", port / 256,
                          port % 256);
            return s.Send(reply);
        },
        "PASV");
}

Step DataLink::Epsv() {
    auto state = State;
    return Do(
        [state](Session &s) {
            std::string line;
            if (!ExpectCommand(s, "EPSV", &line)) return false;
            uint16_t port = 0;
            net::Close(state->Listener);
            state->Listener = net::Listen(&port, s.Owner().Ipv6());
            if (state->Listener == net::kNone) {
                s.Problem("cannot listen for EPSV");
                return false;
            }
            // The reply carries just the port; the client connects to the address it already uses
            // for the control connection.
            return s.Send("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n");
        },
        "EPSV");
}

Step DataLink::Eprt(std::string reply) {
    auto state = State;
    return Do(
        [state, reply](Session &s) {
            std::string line;
            if (!ExpectCommand(s, "EPRT ", &line)) return false;
            const bool ipv6 = s.Owner().Ipv6();
            const std::string head = ipv6 ? "EPRT |2|::1|" : "EPRT |1|127.0.0.1|";
            unsigned port = 0;
            char end = 0;
            // The head is compared first, so the scan starts inside the line. "%c" demands a
            // character after the number: "50000|" gives 2 fields and '|', while "50000" alone
            // gives 1 and is rejected.
            if (line.compare(0, head.size(), head) != 0 ||
                std::sscanf(line.c_str() + head.size(), "%u%c", &port, &end) != 2 || end != '|' || port == 0 ||
                port > 65535 || line.back() != '|') {
                s.Problem("an EPRT line that does not name " + head.substr(5) + ": '" + line + "'");
                return false;
            }
            state->ActivePort = static_cast<uint16_t>(port);
            state->ActiveIpv6 = ipv6;
            {
                std::lock_guard<std::mutex> guard(state->Lock);
                // Stored before the reply goes out, so the port is already there when the client's
                // call returns to the test.
                state->Ports.push_back(state->ActivePort);
            }
            return s.Send(reply);
        },
        "EPRT");
}

Step DataLink::PasvAt(uint16_t port, std::string reply) {
    auto state = State;
    return Do(
        [state, port, reply](Session &s) {
            std::string line;
            if (!ExpectCommand(s, "PASV", &line)) return false;
            // The old listener must go first, since it may hold the very port that is wanted now.
            net::Close(state->Listener);
            state->Listener = ListenOn(port);
            if (state->Listener == net::kNone) s.Problem("cannot listen on port " + std::to_string(port));
            // The reply is the test's own text and is sent even if listening failed, so the test
            // has to put the right port into it.
            return s.Send(reply);
        },
        "PASV at a given port");
}

Step DataLink::Port(std::string reply) {
    auto state = State;
    return Do(
        [state, reply](Session &s) {
            std::string line;
            if (!ExpectCommand(s, "PORT ", &line)) return false;
            unsigned h[6];
            if (std::sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6 ||
                h[0] != 127 || h[1] != 0 || h[2] != 0 || h[3] != 1 || h[4] > 255 || h[5] > 255) {
                s.Problem("a PORT line that does not name 127.0.0.1: '" + line + "'");
                return false;
            }
            // The reverse of the PASV reply: 195,80 gives 195 * 256 + 80 = 50000. Both parts were
            // checked to be at most 255, so the result fits 16 bits.
            state->ActivePort = static_cast<uint16_t>(h[4] * 256 + h[5]);
            state->ActiveIpv6 = false;
            {
                std::lock_guard<std::mutex> guard(state->Lock);
                state->Ports.push_back(state->ActivePort);
            }
            return s.Send(reply);
        },
        "PORT");
}

Step DataLink::Download(std::string prefix, std::string bytes, DataOptions options) {
    auto state = State;
    return Do(
        [state, prefix, bytes, options](Session &s) {
            std::string line;
            if (!ExpectCommand(s, prefix, &line)) return false;
            net::Raw data = state->Open(s, options);
            if (data == net::kNone) return false;
            bool ok = s.Send(options.Preliminary);
            // Piece 0 sends everything at once. With no bytes the step is 0 too, but then the loop
            // below is never entered.
            size_t piece = options.Piece == 0 ? bytes.size() : options.Piece;
            // 10 bytes in pieces of 4 start at 0, 4 and 8, and the last one carries 2. The pause
            // comes between pieces, not before the first.
            for (size_t at = 0; ok && at < bytes.size(); at += piece) {
                if (at > 0 && !s.Pause(options.PauseMs)) ok = false;
                if (ok && !net::Send(data, bytes.substr(at, piece))) {
                    s.Problem("the client stopped reading the download");
                    ok = false;
                }
            }
            if (ok && options.PauseBeforeEndMs > 0) ok = s.Pause(options.PauseBeforeEndMs);
            // Reached after a failed send as well, so the data connection is ended on every path.
            // It ends before the final reply, because its end is what marks the end of the file.
            if (options.ResetAtEnd) net::Reset(data);
            else net::Close(data);
            // An empty Final sends nothing and leaves the closing reply to a later step.
            return ok && (options.Final.empty() || s.Send(options.Final));
        },
        "download for " + prefix);
}

Step DataLink::Upload(std::string prefix, DataOptions options) {
    auto state = State;
    return Do(
        [state, prefix, options](Session &s) {
            std::string line;
            if (!ExpectCommand(s, prefix, &line)) return false;
            net::Raw data = state->Open(s, options);
            if (data == net::kNone) return false;
            if (!s.Send(options.Preliminary)) {
                net::Close(data);
                return false;
            }
            std::string received = ReceiveAll(s, data);
            net::Close(data);
            {
                std::lock_guard<std::mutex> guard(state->Lock);
                // Kept before the final reply, so a test can read the upload as soon as the client
                // has seen that reply. An upload that broke off is stored with the bytes that
                // came.
                state->Uploads.push_back(received);
            }
            return options.Final.empty() || s.Send(options.Final);
        },
        "upload for " + prefix);
}

Step DataLink::With(std::string prefix, std::function<bool(Session &, net::Raw data)> serve, DataOptions options) {
    auto state = State;
    return Do(
        [state, prefix, serve, options](Session &s) {
            std::string line;
            if (!ExpectCommand(s, prefix, &line)) return false;
            net::Raw data = state->Open(s, options);
            if (data == net::kNone) return false;
            // From here the connection belongs to serve: this step neither closes it nor sends the
            // preliminary and final replies from options.
            return serve(s, data);
        },
        "data connection for " + prefix);
}

// Returns a copy made under the lock, because the server's thread may add to the list while the
// test looks at it.
std::vector<uint16_t> DataLink::Ports() const {
    std::lock_guard<std::mutex> guard(State->Lock);
    return State->Ports;
}

std::vector<std::string> DataLink::Uploads() const {
    std::lock_guard<std::mutex> guard(State->Lock);
    return State->Uploads;
}

int DataLink::Connections() const {
    std::lock_guard<std::mutex> guard(State->Lock);
    return State->Connections;
}

}  // namespace fake
