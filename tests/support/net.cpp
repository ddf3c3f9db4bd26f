#include "support/net.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace net {

namespace {

#ifdef _WIN32
SOCKET Native(Raw socket) { return static_cast<SOCKET>(socket); }
#else
int Native(Raw socket) { return static_cast<int>(socket); }
#endif

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
}

sockaddr_in6 Loopback6(uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    reinterpret_cast<unsigned char *>(&address.sin6_addr)[15] = 1;  // ::1
    return address;
}

Raw NewSocket(bool ipv6 = false) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
#ifdef _WIN32
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? kNone : static_cast<Raw>(s);
#else
    // Close-on-exec keeps a program the test starts from inheriting the socket, which would hold
    // the connection or port open after Close here.
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? kNone : s;
#endif
}

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

// A listener on [::1] at port (0: a free one, written back to *port).
Raw ListenSix(uint16_t *port) {
    Raw s = NewSocket(true);
    if (s == kNone) return kNone;
    sockaddr_in6 address = Loopback6(*port);
    AddressLength length = sizeof address;
    // After a bind to port 0 only getsockname can tell which port the system picked.
    if (bind(Native(s), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(Native(s), 8) != 0 ||
        getsockname(Native(s), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        Close(s);
        return kNone;
    }
    *port = ntohs(address.sin6_port);
    return s;
}

}  // namespace

void Startup() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(0x0101, &data);
#endif
}

void Cleanup() {
#ifdef _WIN32
    WSACleanup();
#endif
}

Raw ListenAt(uint16_t port) {
    Raw s = NewSocket();
    if (s == kNone) return kNone;
#ifndef _WIN32
    // A port whose last connection waits in TIME_WAIT can be had, as the
    // library's listeners have it; a port someone listens on cannot.
    int on = 1;
    setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in address = Loopback(port);
    if (bind(Native(s), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(Native(s), 8) != 0) {
        Close(s);
        return kNone;
    }
    return s;
}

Raw Listen(uint16_t *port, bool ipv6) {
    if (ipv6) {
        *port = 0;
        return ListenSix(port);
    }
    Raw s = ListenAt(0);
    if (s == kNone) return kNone;
    sockaddr_in address = Loopback(0);
#ifdef _WIN32
    int length = sizeof address;
#else
    socklen_t length = sizeof address;
#endif
    getsockname(Native(s), reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return s;
}

Raw Accept(Raw listener, int waitMs) {
    // The wait comes first because accept itself would block without limit on a listener nobody
    // connects to. A time-out (0) and a failed poll (-1) both end as kNone.
    if (WaitReadable(listener, waitMs) != 1) return kNone;
#ifdef _WIN32
    SOCKET s = accept(Native(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? kNone : static_cast<Raw>(s);
#else
    int s = accept4(Native(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? kNone : s;
#endif
}

Raw Connect(uint16_t port, bool ipv6) {
    Raw s = NewSocket(ipv6);
    if (s == kNone) return kNone;
    sockaddr_in address4 = Loopback(port);
    sockaddr_in6 address6 = Loopback6(port);
    sockaddr *address = ipv6 ? reinterpret_cast<sockaddr *>(&address6) : reinterpret_cast<sockaddr *>(&address4);
    const AddressLength length = ipv6 ? sizeof address6 : sizeof address4;
    if (connect(Native(s), address, length) != 0) {
        Close(s);
        return kNone;
    }
    return s;
}

bool Send(Raw socket, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
#ifdef _WIN32
        int n = send(Native(socket), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
#else
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole test process.
        ssize_t n = send(Native(socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        // The system may take only part of the bytes, so the next round goes on from the first
        // unsent one.
        sent += static_cast<size_t>(n);
    }
    return true;
}

int Recv(Raw socket, char *buffer, int size) {
#ifdef _WIN32
    int n = recv(Native(socket), buffer, size, 0);
#else
    ssize_t n;
    // A signal can interrupt the receive before any data came; that is no failure of the
    // connection, so it starts over.
    do {
        n = recv(Native(socket), buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
#endif
    return n < 0 ? -1 : static_cast<int>(n);
}

int WaitReadable(Raw socket, int waitMs) {
    // poll skips a negative descriptor, so without this check kNone would wait out the time and
    // look like a mere time-out.
    if (socket == kNone) return -1;
#ifdef _WIN32
    fd_set read;
    // The Windows fd_set is a count and an array of handles, so one entry is set directly; select
    // ignores its first argument there.
    read.fd_count = 1;
    read.fd_array[0] = Native(socket);
    // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
    int r = select(0, &read, nullptr, nullptr, &timeout);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
#else
    pollfd entry{};
    entry.fd = Native(socket);
    entry.events = POLLIN;
    int r = poll(&entry, 1, waitMs);
    // POLLNVAL marks a descriptor that is not open. A hang-up or socket error still counts as
    // readable below, and the next receive reports it.
    if (r < 0 || (entry.revents & POLLNVAL)) return -1;
    return r > 0 ? 1 : 0;
#endif
}

int Pending(Raw socket) {
#ifdef _WIN32
    u_long count = 0;
    if (ioctlsocket(Native(socket), FIONREAD, &count) != 0) return -1;
#else
    int count = 0;
    if (ioctl(Native(socket), FIONREAD, &count) != 0) return -1;
#endif
    return static_cast<int>(count);
}

bool WaitPending(Raw socket, int count, int waitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Tested before the deadline, so a wait of 0 ms still looks once. A failed Pending gives
        // -1, which is below any useful count, so an error ends as a time-out.
        if (Pending(socket) >= count) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ShutdownSend(Raw socket) {
#ifdef _WIN32
    shutdown(Native(socket), 1 /* SD_SEND */);
#else
    shutdown(Native(socket), SHUT_WR);
#endif
}

bool EndedByReset(Raw socket, int recvResult) {
    if (recvResult < 0) return true;
#ifdef _WIN32
    return send(Native(socket), "", 0, 0) == SOCKET_ERROR;
#else
    // Linux reports the reset on the receive itself.
    (void)socket;
    return false;
#endif
}

void SetBuffers(Raw socket, int bytes) {
    setsockopt(Native(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
    setsockopt(Native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

void Close(Raw socket) {
    if (socket == kNone) return;
#ifdef _WIN32
    closesocket(Native(socket));
#else
    close(Native(socket));
#endif
}

void Reset(Raw socket) {
    if (socket == kNone) return;
    // Lingering switched on with a time of zero makes the close drop unsent data and send a reset.
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option), sizeof option);
    Close(socket);
}

// Connect can finish before Accept on this one thread, because the system completes the handshake
// into the listener's queue. Any step that fails leaves Near or Far at kNone, which Ok reports.
// The listener is needed only until Far exists.
Pair::Pair() {
    Startup();
    uint16_t port = 0;
    Raw listener = Listen(&port);
    if (listener == kNone) return;
    Near = Connect(port);
    if (Near != kNone) Far = Accept(listener, 2000);
    Close(listener);
}

// Cleanup comes last, as closing the sockets still needs the sockets library on Windows.
Pair::~Pair() {
    Close(Near);
    Close(Far);
    Cleanup();
}

// Clearing Near makes the destructor skip it, so the handle is not closed twice. Ok is false from
// here on, while Far stays with the Pair.
uint32_t Pair::Release() {
    uint32_t handle = Handle(Near);
    Near = kNone;
    return handle;
}

}  // namespace net
