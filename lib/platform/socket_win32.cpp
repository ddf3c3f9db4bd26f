// The socket half of the platform layer over Windows Sockets 1.1 (WSOCK32).
// Error numbers are Winsock's own, so they pass through unchanged.
#include <winsock.h>
#include <windows.h>

#include <cstring>

#include "platform/lookup_thread.h"
#include "platform/platform.h"

namespace {
WSADATA StartupRecord;

sockaddr_in MakeAddress(uint32_t ip, uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

SOCKET Native(uint32_t socket) { return static_cast<SOCKET>(socket); }
}  // namespace

int32_t PlatSocketsStart(char *description, uint32_t size) {
    int r = WSAStartup(0x0101, &StartupRecord);
    if (r != 0) return r;
    if (description && size > 0) {
        size_t n = strnlen(StartupRecord.szDescription, sizeof StartupRecord.szDescription);
        if (n >= size) n = size - 1;
        memcpy(description, StartupRecord.szDescription, n);
        description[n] = 0;
    }
    return 0;
}

void PlatSocketsEnd() { WSACleanup(); }

int32_t PlatSocketOpen() {
    if (Seams.SocketOpen) return Seams.SocketOpen();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -WSAGetLastError();
    // Keep the socket out of programs this process starts.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int32_t>(s);
}

int32_t PlatSocketClose(uint32_t socket) {
    return closesocket(Native(socket)) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketSetAbortiveClose(uint32_t socket, bool abortive) {
    if (Seams.SocketSetAbortiveClose) return Seams.SocketSetAbortiveClose(socket, abortive);
    // Windows Sockets 1.1: SO_LINGER on with a time of 0 makes closesocket a
    // hard close, which resets the connection; off is the graceful default.
    linger option;
    option.l_onoff = abortive ? 1 : 0;
    option.l_linger = 0;
    if (setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option), sizeof option) != 0)
        return WSAGetLastError();
    return 0;
}

int32_t PlatSocketShutdownSend(uint32_t socket) {
    if (Seams.SocketShutdownSend) return Seams.SocketShutdownSend(socket);
    return shutdown(Native(socket), 1 /* SD_SEND */) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketPoll(uint32_t socket, PlatPollKind kind) {
    if (kind < PlatPollRead || kind > PlatPollException) return -1;
    fd_set sets[3];
    for (fd_set &set : sets) set.fd_count = 0;
    fd_set &mine = sets[kind - 1];
    mine.fd_count = 1;
    mine.fd_array[0] = Native(socket);
    timeval zero = {0, 0};
    int r = select(0, &sets[0], &sets[1], &sets[2], &zero);
    if (r == SOCKET_ERROR) return -1;
    return __WSAFDIsSet(Native(socket), &mine) ? 1 : 0;
}

int32_t PlatSocketPollWithException(uint32_t socket, PlatPollKind kind) {
    if (kind != PlatPollRead && kind != PlatPollWrite) return -1;
    // One select() with the socket in the set of kind and in the exception
    // set answers both, as two selects a moment apart would.
    fd_set sets[3];
    for (fd_set &set : sets) set.fd_count = 0;
    fd_set &mine = sets[kind - 1];
    fd_set &exception = sets[2];
    mine.fd_count = 1;
    mine.fd_array[0] = Native(socket);
    exception.fd_count = 1;
    exception.fd_array[0] = Native(socket);
    // A look for reading asks the write set too, in the same select: the
    // command that often follows at once then needs no look of its own.
    fd_set &writable = sets[1];
    if (kind == PlatPollRead) {
        writable.fd_count = 1;
        writable.fd_array[0] = Native(socket);
    }
    timeval zero = {0, 0};
    int r = select(0, &sets[0], &sets[1], &sets[2], &zero);
    if (r == SOCKET_ERROR) return -1;
    bool sendable = kind == PlatPollRead && __WSAFDIsSet(Native(socket), &writable);
    return (__WSAFDIsSet(Native(socket), &exception) ? PlatPollBitException : 0) |
           (__WSAFDIsSet(Native(socket), &mine) ? PlatPollBitReady : 0) | (sendable ? PlatPollBitWritable : 0);
}

int32_t PlatSocketConnect(uint32_t socket, uint32_t ip, uint16_t port) {
    sockaddr_in address = MakeAddress(ip, port);
    if (connect(Native(socket), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return 0;
    return WSAGetLastError();
}

int32_t PlatSocketPendingError(uint32_t socket) {
    // Windows Sockets keeps the reason of a failed non-blocking connect in
    // SO_ERROR, already as its own error number.
    int error = 0;
    int length = sizeof error;
    if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return WSAGetLastError();
    return error;
}

int32_t PlatSocketBind(uint32_t socket, uint32_t ip, uint16_t port) {
    sockaddr_in address = MakeAddress(ip, port);
    if (bind(Native(socket), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return 0;
    return WSAGetLastError();
}

int32_t PlatSocketListen(uint32_t socket, int32_t backlog) {
    return listen(Native(socket), backlog) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketReuseAddress(uint32_t socket) {
    if (Seams.SocketReuseAddress) return Seams.SocketReuseAddress(socket);
    // Windows lets a port whose connection waits in TIME_WAIT be bound again
    // by default; SO_REUSEADDR there would let another program take a port in
    // use, so nothing is set.
    (void)socket;
    return 0;
}

int32_t PlatSocketAccept(uint32_t socket, uint32_t *peerIp, uint16_t *peerPort) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    int length = sizeof address;
    SOCKET s = accept(Native(socket), reinterpret_cast<sockaddr *>(&address), &length);
    if (s == INVALID_SOCKET) return -WSAGetLastError();
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (peerIp) *peerIp = ntohl(address.sin_addr.s_addr);
    if (peerPort) *peerPort = ntohs(address.sin_port);
    return static_cast<int32_t>(s);
}

int32_t PlatSocketRecv(uint32_t socket, void *buffer, int32_t count) {
    if (Seams.SocketRecv) return Seams.SocketRecv(socket, buffer, count);
    int n = recv(Native(socket), static_cast<char *>(buffer), count, 0);
    if (n == SOCKET_ERROR) return -WSAGetLastError();
    // Windows Sockets reports a reset connection with WSAECONNRESET on every
    // receive, but some socket layers (Wine's) read it as an orderly end. A
    // send of no bytes puts nothing on the wire and tells the two apart: it
    // succeeds after the peer's orderly close and fails after a reset.
    if (n == 0 && count > 0 && send(Native(socket), "", 0, 0) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAECONNABORTED) return -error;
    }
    return n;
}

int32_t PlatSocketSend(uint32_t socket, const void *data, int32_t count) {
    if (Seams.SocketSend) return Seams.SocketSend(socket, data, count);
    int n = send(Native(socket), static_cast<const char *>(data), count, 0);
    return n == SOCKET_ERROR ? -WSAGetLastError() : n;
}

int32_t PlatSocketSendNow(uint32_t socket, const void *data, int32_t count) {
    if (Seams.SocketSend) return Seams.SocketSend(socket, data, count);
    // Winsock has no flag for one send: the socket leaves blocking mode for
    // it. Every socket of the library is blocking outside a connect.
    u_long on = 1, off = 0;
    if (ioctlsocket(Native(socket), FIONBIO, &on) != 0) return -WSAGetLastError();
    int n = send(Native(socket), static_cast<const char *>(data), count, 0);
    int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    ioctlsocket(Native(socket), FIONBIO, &off);
    if (n != SOCKET_ERROR) return n;
    return error == WSAEWOULDBLOCK ? 0 : -error;
}

int32_t PlatSocketSetNonBlocking(uint32_t socket, bool nonBlocking) {
    if (Seams.SocketSetNonBlocking) return Seams.SocketSetNonBlocking(socket, nonBlocking);
    u_long argument = nonBlocking ? 1 : 0;
    return ioctlsocket(Native(socket), FIONBIO, &argument) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketLocalAddress(uint32_t socket, uint32_t *ip, uint16_t *port) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    int length = sizeof address;
    if (getsockname(Native(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0) return WSAGetLastError();
    if (ip) *ip = ntohl(address.sin_addr.s_addr);
    if (port) *port = ntohs(address.sin_port);
    return 0;
}

bool PlatSocketIsBlocking() { return WSAIsBlocking() != 0; }

int32_t PlatHostLookup(const char *name, uint32_t *addresses, int32_t capacity) {
    if (Seams.HostLookup) return Seams.HostLookup(name, addresses, capacity);
    return SystemHostLookup(name, addresses, capacity);
}

int32_t SystemHostLookup(const char *name, uint32_t *addresses, int32_t capacity) {
    // Winsock gives each thread its own host entry, so gethostbyname may be
    // called from channels on several threads.
    hostent *entry = gethostbyname(name ? name : "");
    if (!entry) return -WSAGetLastError();
    int32_t count = 0;
    for (char **address = entry->h_addr_list; address && *address && count < capacity; ++address) {
        uint32_t ip;
        memcpy(&ip, *address, 4);
        addresses[count++] = ntohl(ip);
    }
    if (count == 0) return -11004;
    return count;
}

int32_t PlatHostName(char *buffer, uint32_t size) {
    if (!buffer || size == 0) return WSAEFAULT;
    if (gethostname(buffer, static_cast<int>(size)) != 0) {
        buffer[0] = 0;
        return WSAGetLastError();
    }
    return 0;
}
