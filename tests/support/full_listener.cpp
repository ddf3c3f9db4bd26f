#include "support/full_listener.h"

#ifdef _WIN32
#include <winsock.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace net {

namespace {

constexpr int kBacklog = 1;
// More than any system keeps for a backlog of 1.
constexpr int kMostConnections = 16;
// A connection that the queue takes stands within microseconds on loopback;
// one that has not stood after this long had its SYN dropped.
constexpr int kStandsWithinMs = 500;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
}

// Starts a connect without waiting for it; kNone when the connect failed.
Raw StartConnect(uint16_t port) {
    sockaddr_in address = Loopback(port);
#ifdef _WIN32
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNone;
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        closesocket(s);
        return kNone;
    }
    return static_cast<Raw>(s);
#else
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return kNone;
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(s);
        return kNone;
    }
    return s;
#endif
}

// Whether the connect stands within waitMs.
bool Stands(Raw s, int waitMs) {
#ifdef _WIN32
    fd_set write;
    write.fd_count = 1;
    write.fd_array[0] = static_cast<SOCKET>(s);
    timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
    return select(0, nullptr, &write, nullptr, &timeout) == 1;
#else
    pollfd entry{};
    entry.fd = static_cast<int>(s);
    entry.events = POLLOUT;
    int error = 0;
    socklen_t length = sizeof error;
    return poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLOUT) &&
           getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
#endif
}

// A socket bound to 127.0.0.1 at a free port; it listens with the backlog
// unless backlog is below 0.
Raw BoundSocket(uint16_t *port, int backlog) {
    sockaddr_in address = Loopback(0);
#ifdef _WIN32
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNone;
    int length = sizeof address;
#else
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return kNone;
    socklen_t length = sizeof address;
#endif
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (backlog >= 0 && listen(s, backlog) != 0) ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        Close(static_cast<Raw>(s));
        return kNone;
    }
    *port = ntohs(address.sin_port);
    return static_cast<Raw>(s);
}

}  // namespace

FullListener::FullListener() {
    Startup();
    Listener = BoundSocket(&Port_, kBacklog);
    if (Listener == kNone) return;
    for (int i = 0; i < kMostConnections; ++i) {
        Raw s = StartConnect(Port_);
        if (s == kNone) return;
        Connections.push_back(s);
        if (!Stands(s, kStandsWithinMs)) {
            Full = true;
            return;
        }
        ++Queued;
    }
}

FullListener::~FullListener() {
    for (Raw s : Connections) Close(s);
    Close(Listener);
    Cleanup();
}

RefusingPort::RefusingPort() {
    Startup();
    Socket = BoundSocket(&Port_, -1);
}

RefusingPort::~RefusingPort() {
    Close(Socket);
    Cleanup();
}

}  // namespace net
