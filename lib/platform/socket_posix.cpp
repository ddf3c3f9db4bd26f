// The socket half of the platform layer over POSIX. Readiness is asked with
// poll() on the one socket (never select(), so a descriptor above 1023
// works); sends never raise SIGPIPE; every error number leaves this file
// translated into the Windows Sockets number the library speaks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lookup_thread.h"
#include "platform/platform.h"
#include "platform/posix_sockets.h"

namespace {

// errno values of the socket calls -> Windows Sockets error numbers.
int32_t Translate(int error) {
    switch (error) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    // Winsock reports a name that does not fit its buffer as a bad address.
    case EFAULT: case ENAMETOOLONG: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN: return 10035;
#endif
    // A non-blocking connect under way reads as "would block", as on Winsock.
    case EINPROGRESS: return 10035;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
    }
}

int32_t LastError() { return Translate(errno); }

// getaddrinfo results -> Windows Sockets lookup errors.
int32_t TranslateLookup(int result) {
    switch (result) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAMILY:
        return 11001;  // host not found
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_MEMORY: return 10055;
    case EAI_SYSTEM: return LastError();
    default: return 11003;
    }
}

sockaddr_in MakeAddress(uint32_t ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

// 0 means "no socket" in the library, so descriptor 0 is moved up.
int MoveAboveZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

// What the kernel's TCP record tells about a socket that reports a hang-up or
// an error. Windows Sockets keeps three cases apart that poll() flags alike
// with POLLHUP or POLLERR: a failed connect is an exception (and neither
// readable nor writable); a reset or closed connection is readable and
// writable, and its receive tells what happened; a socket that never
// connected is none of these.
enum class History { Unknown, Fresh, ConnectFailed, Stood };

bool TcpRecord(int fd, tcp_info *info) {
    *info = tcp_info{};
    socklen_t length = sizeof *info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) == 0;
}

// A handshake that completed leaves a round-trip sample (and, with nearly
// every peer, negotiated options); a connect that never got an answer leaves
// neither. The receive MSS is set as soon as a connect starts.
bool ConnectionStood(const tcp_info &info) { return info.tcpi_rtt != 0 || info.tcpi_options != 0; }

History SocketHistory(int fd, bool pendingError) {
    tcp_info info;
    if (!TcpRecord(fd, &info)) return History::Unknown;
    if (info.tcpi_state != TCP_CLOSE || ConnectionStood(info)) return History::Stood;
    if (pendingError || info.tcpi_rcv_mss != 0) return History::ConnectFailed;
    return History::Fresh;
}

// A closed TCP record whose connection had stood means the connection was
// reset (or failed): a peer's orderly close leaves it waiting for our close.
bool ConnectionReset(int fd) {
    tcp_info info;
    return TcpRecord(fd, &info) && info.tcpi_state == TCP_CLOSE && ConnectionStood(info);
}

}  // namespace

bool PosixConnectionReset(int fd) { return ConnectionReset(fd); }

int32_t PlatSocketsStart(char *description, uint32_t size) {
    static const char kDescription[] = "zeb32 POSIX sockets (IPv4 TCP, poll)";
    if (description && size > 0) {
        size_t n = strlen(kDescription);
        if (n >= size) n = size - 1;
        memcpy(description, kDescription, n);
        description[n] = 0;
    }
    return 0;
}

void PlatSocketsEnd() {}

int32_t PlatSocketOpen() {
    if (Seams.SocketOpen) return Seams.SocketOpen();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -LastError();
    fd = MoveAboveZero(fd);
    if (fd < 0) return -LastError();
    return fd;
}

int32_t PlatSocketClose(uint32_t socket) {
    if (close(static_cast<int>(socket)) != 0) return LastError();
    return 0;
}

int32_t PlatSocketSetAbortiveClose(uint32_t socket, bool abortive) {
    if (Seams.SocketSetAbortiveClose) return Seams.SocketSetAbortiveClose(socket, abortive);
    linger option{};
    option.l_onoff = abortive ? 1 : 0;
    option.l_linger = 0;
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) return LastError();
    return 0;
}

int32_t PlatSocketShutdownSend(uint32_t socket) {
    if (Seams.SocketShutdownSend) return Seams.SocketShutdownSend(socket);
    return shutdown(static_cast<int>(socket), SHUT_WR) == 0 ? 0 : LastError();
}

namespace {

// One poll() of the socket, read as Windows Sockets would answer each kind.
struct Readiness {
    bool Readable, Writable, Exception;
};

bool LookAt(uint32_t socket, Readiness *readiness) {
    if (socket == 0 || socket > 0x7FFFFFFF) return false;
    pollfd entry{};
    entry.fd = static_cast<int>(socket);
    entry.events = POLLIN | POLLOUT;
    int n;
    do {
        n = poll(&entry, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (entry.revents & POLLNVAL)) return false;
    short revents = entry.revents;
    History history = History::Stood;
    if (revents & (POLLHUP | POLLERR)) history = SocketHistory(entry.fd, (revents & POLLERR) != 0);
    if (history == History::Unknown) {
        // Without the TCP record, a pending error is taken for a failed connect.
        if (revents & POLLERR) history = History::ConnectFailed;
        else history = History::Stood;
    }
    bool neverStood = history == History::Fresh || history == History::ConnectFailed;
    // A closed or reset connection is readable: the receive then tells.
    readiness->Readable = !neverStood && (revents & (POLLIN | POLLHUP | POLLERR));
    readiness->Writable = !neverStood && (revents & POLLOUT);
    readiness->Exception = history == History::ConnectFailed;
    return true;
}

}  // namespace

int32_t PlatSocketPoll(uint32_t socket, PlatPollKind kind) {
    if (kind < PlatPollRead || kind > PlatPollException) return -1;
    Readiness readiness;
    if (!LookAt(socket, &readiness)) return -1;
    switch (kind) {
    case PlatPollRead: return readiness.Readable ? 1 : 0;
    case PlatPollWrite: return readiness.Writable ? 1 : 0;
    case PlatPollException: return readiness.Exception ? 1 : 0;
    }
    return -1;
}

int32_t PlatSocketPollWithException(uint32_t socket, PlatPollKind kind) {
    if (kind != PlatPollRead && kind != PlatPollWrite) return -1;
    Readiness readiness;
    if (!LookAt(socket, &readiness)) return -1;
    bool ready = kind == PlatPollRead ? readiness.Readable : readiness.Writable;
    bool writable = kind == PlatPollRead && readiness.Writable;
    return (readiness.Exception ? PlatPollBitException : 0) | (ready ? PlatPollBitReady : 0) |
           (writable ? PlatPollBitWritable : 0);
}

int32_t PlatSocketConnect(uint32_t socket, uint32_t ip, uint16_t port) {
    sockaddr_in address = MakeAddress(ip, port);
    int r;
    do {
        r = connect(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : LastError();
}

int32_t PlatSocketPendingError(uint32_t socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError();
    return error == 0 ? 0 : Translate(error);
}

int32_t PlatSocketBind(uint32_t socket, uint32_t ip, uint16_t port) {
    sockaddr_in address = MakeAddress(ip, port);
    if (bind(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return LastError();
    return 0;
}

int32_t PlatSocketListen(uint32_t socket, int32_t backlog) {
    return listen(static_cast<int>(socket), backlog) == 0 ? 0 : LastError();
}

int32_t PlatSocketReuseAddress(uint32_t socket) {
    if (Seams.SocketReuseAddress) return Seams.SocketReuseAddress(socket);
    // On POSIX SO_REUSEADDR means exactly "a port whose old connection waits
    // in TIME_WAIT may be bound again"; two live listeners still conflict.
    int on = 1;
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return LastError();
    return 0;
}

int32_t PlatSocketAccept(uint32_t socket, uint32_t *peerIp, uint16_t *peerPort) {
    PlatAddress peer{};
    int32_t fd = PlatSocketAcceptAddress(socket, &peer);
    if (fd < 0) return fd;
    // An IPv4 listener's peers are IPv4 addresses.
    if (peerIp) *peerIp = peer.Family == kPlatFamilyV4 ? (uint32_t{peer.Bytes[0]} << 24) | (uint32_t{peer.Bytes[1]} << 16) |
                                                           (uint32_t{peer.Bytes[2]} << 8) | peer.Bytes[3]
                                                     : 0;
    if (peerPort) *peerPort = peer.Port;
    return fd;
}

int32_t PlatSocketRecv(uint32_t socket, void *buffer, int32_t count) {
    if (Seams.SocketRecv) return Seams.SocketRecv(socket, buffer, count);
    ssize_t n;
    do {
        n = recv(static_cast<int>(socket), buffer, static_cast<size_t>(count), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -LastError();
    // Linux reports a reset once and then reads the dead connection as an
    // orderly end; Windows Sockets goes on reporting the reset, and so does
    // this layer.
    if (n == 0 && count > 0 && ConnectionReset(static_cast<int>(socket))) return -10054;
    return static_cast<int32_t>(n);
}

int32_t PlatSocketSend(uint32_t socket, const void *data, int32_t count) {
    if (Seams.SocketSend) return Seams.SocketSend(socket, data, count);
    ssize_t n;
    do {
        n = send(static_cast<int>(socket), data, static_cast<size_t>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -LastError() : static_cast<int32_t>(n);
}

int32_t PlatSocketSendNow(uint32_t socket, const void *data, int32_t count) {
    if (Seams.SocketSend) return Seams.SocketSend(socket, data, count);
    ssize_t n;
    do {
        n = send(static_cast<int>(socket), data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n < 0 ? -LastError() : static_cast<int32_t>(n);
}

int32_t PlatSocketSetNonBlocking(uint32_t socket, bool nonBlocking) {
    if (Seams.SocketSetNonBlocking) return Seams.SocketSetNonBlocking(socket, nonBlocking);
    // One call that sets or clears O_NONBLOCK alone, where reading the
    // flags and writing them back takes two; a data connection changes mode
    // three times on its way in.
    int on = nonBlocking ? 1 : 0;
    return ioctl(static_cast<int>(socket), FIONBIO, &on) == 0 ? 0 : LastError();
}

int32_t PlatSocketLocalAddress(uint32_t socket, uint32_t *ip, uint16_t *port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&address), &length) != 0) return LastError();
    if (ip) *ip = ntohl(address.sin_addr.s_addr);
    if (port) *port = ntohs(address.sin_port);
    return 0;
}

bool PlatSocketIsBlocking() { return false; }

int32_t PlatHostLookup(const char *name, uint32_t *addresses, int32_t capacity) {
    if (Seams.HostLookup) return Seams.HostLookup(name, addresses, capacity);
    return SystemHostLookup(name, addresses, capacity);
}

int32_t SystemHostLookup(const char *name, uint32_t *addresses, int32_t capacity) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // getaddrinfo is thread-safe, unlike gethostbyname.
    int r = getaddrinfo(name ? name : "", nullptr, &hints, &list);
    if (r != 0) return -TranslateLookup(r);
    int32_t count = 0;
    for (addrinfo *entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        uint32_t ip = ntohl(reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr.s_addr);
        bool seen = false;
        for (int32_t i = 0; i < count && i < capacity; ++i) seen = seen || addresses[i] == ip;
        if (seen) continue;  // one entry per address, as a host entry lists them
        if (count < capacity) addresses[count] = ip;
        ++count;
    }
    freeaddrinfo(list);
    if (count == 0) return -11004;
    return count < capacity ? count : capacity;
}

int32_t PlatHostName(char *buffer, uint32_t size) {
    if (!buffer || size == 0) return 10014;
    if (gethostname(buffer, size) != 0) {
        buffer[0] = 0;
        return LastError();
    }
    buffer[size - 1] = 0;
    return 0;
}

// For the other POSIX files of this layer (addresses of either family).
int32_t PosixSocketError(int error) { return Translate(error); }
int32_t PosixLookupError(int result) { return TranslateLookup(result); }
int PosixAboveZero(int fd) { return MoveAboveZero(fd); }
