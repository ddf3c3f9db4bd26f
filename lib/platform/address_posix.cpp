// Addresses of either family over POSIX: the IPv6-capable counterparts of
// the IPv4 calls in socket_posix.cpp, which they share their rules with
// (close-on-exec, no descriptor 0, Windows Sockets error numbers).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/lookup_thread.h"
#include "platform/platform.h"
#include "platform/posix_sockets.h"

namespace {

// Opens, connects, binds and accepts TCP sockets, resolves host names and converts address text,
// all in terms of one address record for both families. Outgoing addresses pass through ToNative,
// whose zero length stops a call before the system sees it, and incoming ones through FromNative.
// Open, accept and lookup return a descriptor or count, with errors negated; connect, bind and the
// local-address query return 0 or the positive error number. Opening and lookup give way to a
// function in Seams when one is set.
int32_t LastError() { return PosixSocketError(errno); }

// The native form of an address; its length, 0 for an unknown family.
socklen_t ToNative(const PlatAddress *address, sockaddr_storage *native) {
    std::memset(native, 0, sizeof *native);
    if (address->Family == kPlatFamilyV4) {
        sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(native);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address->Port);
        std::memcpy(&v4->sin_addr, address->Bytes, 4);
        return sizeof *v4;
    }
    if (address->Family == kPlatFamilyV6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(native);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address->Port);
        std::memcpy(&v6->sin6_addr, address->Bytes, 16);
        // The scope names the interface of a link-local address (fe80::/10), which is ambiguous
        // without it.
        v6->sin6_scope_id = address->ScopeId;
        return sizeof *v6;
    }
    return 0;
}

// The record is cleared first, so an unknown family leaves it empty and an IPv4 address leaves the
// bytes after the fourth zero. SystemHostLookupAddresses relies on that when it compares whole
// byte arrays.
bool FromNative(const sockaddr *native, PlatAddress *address) {
    *address = PlatAddress{};
    if (native->sa_family == AF_INET) {
        const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(native);
        address->Family = kPlatFamilyV4;
        address->Port = ntohs(v4->sin_port);
        std::memcpy(address->Bytes, &v4->sin_addr, 4);
        return true;
    }
    if (native->sa_family == AF_INET6) {
        const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(native);
        address->Family = kPlatFamilyV6;
        address->Port = ntohs(v6->sin6_port);
        std::memcpy(address->Bytes, &v6->sin6_addr, 16);
        address->ScopeId = v6->sin6_scope_id;
        return true;
    }
    return false;
}

}  // namespace

int32_t PlatSocketOpenFamily(int32_t family) {
    // The seam is asked before the family is checked and is not told which one was wanted.
    if (Seams.SocketOpen) return Seams.SocketOpen();
    if (family != kPlatFamilyV4 && family != kPlatFamilyV6) return -10047;
    int fd = socket(family == kPlatFamilyV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -LastError();
    fd = PosixAboveZero(fd);
    if (fd < 0) return -LastError();
    return fd;
}

int32_t PlatSocketConnectAddress(uint32_t socket, const PlatAddress *address) {
    sockaddr_storage native;
    socklen_t length = ToNative(address, &native);
    if (length == 0) return 10047;
    int r;
    do {
        r = connect(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&native), length);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : LastError();
}

int32_t PlatSocketBindAddress(uint32_t socket, const PlatAddress *address) {
    // Port 0 lets the system choose a free port, which PlatSocketLocalAddressOf can then read
    // back.
    sockaddr_storage native;
    socklen_t length = ToNative(address, &native);
    if (length == 0) return 10047;
    return bind(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&native), length) == 0 ? 0 : LastError();
}

int32_t PlatSocketAcceptAddress(uint32_t socket, PlatAddress *peer) {
    sockaddr_storage native{};
    // Length goes in as the room available and comes back as the size of the address written.
    socklen_t length = sizeof native;
    int fd;
    do {
        // Setting close-on-exec within the accept leaves no moment in which another thread's fork
        // and exec could inherit the descriptor.
        fd = accept4(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&native), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -LastError();
    fd = PosixAboveZero(fd);
    if (fd < 0) return -LastError();
    // A peer of another family still yields the connection, with the record cleared.
    if (peer) FromNative(reinterpret_cast<sockaddr *>(&native), peer);
    return fd;
}

int32_t PlatSocketLocalAddressOf(uint32_t socket, PlatAddress *address) {
    sockaddr_storage native{};
    socklen_t length = sizeof native;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&native), &length) != 0) return LastError();
    if (!FromNative(reinterpret_cast<sockaddr *>(&native), address)) return 10047;
    return 0;
}

int32_t PlatHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity) {
    if (Seams.HostLookupAddresses) return Seams.HostLookupAddresses(name, addresses, capacity);
    return SystemHostLookupAddresses(name, addresses, capacity);
}

int32_t SystemHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int r = getaddrinfo(name ? name : "", nullptr, &hints, &list);
    if (r != 0) return -PosixLookupError(r);
    int32_t count = 0;
    for (addrinfo *entry = list; entry && count < capacity; entry = entry->ai_next) {
        PlatAddress address;
        if (!FromNative(entry->ai_addr, &address)) continue;
        bool seen = false;
        // Duplicates are judged by family and bytes alone, and the system's order is kept: A, B, A
        // gives A, B and a count of 2.
        for (int32_t i = 0; i < count; ++i)
            seen = seen || (addresses[i].Family == address.Family &&
                            std::memcmp(addresses[i].Bytes, address.Bytes, sizeof address.Bytes) == 0);
        if (!seen) addresses[count++] = address;
    }
    freeaddrinfo(list);
    // An empty result, also from a capacity of 0, becomes the "no data" error, so 0 is never
    // returned.
    return count > 0 ? count : -11004;
}

// Null text leaves the record untouched, while unreadable text leaves it cleared. Port and scope
// are 0 on success.
bool PlatAddressFromText(const char *text, PlatAddress *address) {
    if (!text) return false;
    *address = PlatAddress{};
    if (inet_pton(AF_INET, text, address->Bytes) == 1) {
        address->Family = kPlatFamilyV4;
        return true;
    }
    if (inet_pton(AF_INET6, text, address->Bytes) == 1) {
        address->Family = kPlatFamilyV6;
        return true;
    }
    *address = PlatAddress{};
    return false;
}

uint32_t PlatAddressToText(const PlatAddress *address, char *buffer, uint32_t size) {
    if (!buffer || size < kPlatAddressTextSize) return 0;
    int family = address->Family == kPlatFamilyV6 ? AF_INET6 : address->Family == kPlatFamilyV4 ? AF_INET : -1;
    // Unlike the refusal above, which writes nothing, a failure here leaves an empty string in the
    // buffer.
    if (family < 0 || !inet_ntop(family, address->Bytes, buffer, size)) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<uint32_t>(std::strlen(buffer));
}
