// Addresses of either family over Windows Sockets 2 (WS2_32): the
// IPv6-capable counterparts of the IPv4 calls in socket_win32.cpp. The
// sockets are the same handles whichever library made them, and the error
// numbers are Winsock's own, so they pass through unchanged.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/lookup_thread.h"
#include "platform/platform.h"

namespace {

// Carries TCP sockets, name lookup and address text over Winsock, translating between the address
// record and the sockaddr structures at each call. Handles travel as 32-bit integers and are
// widened again here before they reach the system. A call that produces a handle or a count
// returns errors negated, while one that only succeeds or fails returns 0 or the positive error.
// Winsock must already have been started with WSAStartup, or the socket and lookup calls fail.
SOCKET Native(uint32_t socket) { return static_cast<SOCKET>(socket); }

int ToNative(const PlatAddress *address, sockaddr_storage *native) {
    // Fields not set below, such as the IPv6 flow information, reach the system as zero.
    std::memset(native, 0, sizeof *native);
    if (address->Family == kPlatFamilyV4) {
        sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(native);
        v4->sin_family = AF_INET;
        // Port 80 (0x0050) is stored as the bytes 00 50; the address bytes are already in network
        // order and are copied unchanged.
        v4->sin_port = htons(address->Port);
        std::memcpy(&v4->sin_addr, address->Bytes, 4);
        return sizeof *v4;
    }
    if (address->Family == kPlatFamilyV6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(native);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address->Port);
        std::memcpy(&v6->sin6_addr, address->Bytes, 16);
        v6->sin6_scope_id = address->ScopeId;
        return sizeof *v6;
    }
    // Zero is no valid address length, so connect and bind use it to report an unsupported family.
    return 0;
}

// Only the family field is read before the cast, so the buffer must really hold the structure that
// the family announces. On false the record is left cleared.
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
    if (Seams.SocketOpen) return Seams.SocketOpen();
    // The check keeps an unknown value from being opened as IPv4, which is what the conditional
    // below would make of it.
    if (family != kPlatFamilyV4 && family != kPlatFamilyV6) return -WSAEAFNOSUPPORT;
    SOCKET s = socket(family == kPlatFamilyV6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -WSAGetLastError();
    // The handle is narrowed to a signed 32-bit value, so it has to stay below 0x80000000: a
    // negative result stands for an error.
    return static_cast<int32_t>(s);
}

int32_t PlatSocketConnectAddress(uint32_t socket, const PlatAddress *address) {
    sockaddr_storage native;
    int length = ToNative(address, &native);
    if (length == 0) return WSAEAFNOSUPPORT;
    // The error is fetched straight after the failing call, because a later Winsock call may
    // overwrite it.
    return connect(Native(socket), reinterpret_cast<sockaddr *>(&native), length) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketBindAddress(uint32_t socket, const PlatAddress *address) {
    sockaddr_storage native;
    int length = ToNative(address, &native);
    if (length == 0) return WSAEAFNOSUPPORT;
    return bind(Native(socket), reinterpret_cast<sockaddr *>(&native), length) == 0 ? 0 : WSAGetLastError();
}

int32_t PlatSocketAcceptAddress(uint32_t socket, PlatAddress *peer) {
    sockaddr_storage native;
    std::memset(&native, 0, sizeof native);
    // Accept needs the full buffer size here on entry; sockaddr_storage has room for either
    // family.
    int length = sizeof native;
    SOCKET s = accept(Native(socket), reinterpret_cast<sockaddr *>(&native), &length);
    if (s == INVALID_SOCKET) return -WSAGetLastError();
    // A null peer means that the caller does not want the address; the connection is returned
    // either way.
    if (peer) FromNative(reinterpret_cast<sockaddr *>(&native), peer);
    return static_cast<int32_t>(s);
}

int32_t PlatSocketLocalAddressOf(uint32_t socket, PlatAddress *address) {
    sockaddr_storage native;
    std::memset(&native, 0, sizeof native);
    int length = sizeof native;
    // Winsock refuses this with WSAEINVAL on a socket that is neither bound nor connected.
    if (getsockname(Native(socket), reinterpret_cast<sockaddr *>(&native), &length) != 0) return WSAGetLastError();
    if (!FromNative(reinterpret_cast<sockaddr *>(&native), address)) return WSAEAFNOSUPPORT;
    return 0;
}

// The lookup pool does not come through here: its threads call the seam captured at the start, or
// SystemHostLookupAddresses directly.
int32_t PlatHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity) {
    if (Seams.HostLookupAddresses) return Seams.HostLookupAddresses(name, addresses, capacity);
    return SystemHostLookupAddresses(name, addresses, capacity);
}

int32_t SystemHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // With no service name given, the ports in the list are 0, and so are those in the records.
    int r = getaddrinfo(name ? name : "", nullptr, &hints, &list);
    // getaddrinfo's errors are the Windows Sockets numbers (WSAHOST_NOT_FOUND ...).
    if (r != 0) return -r;
    int32_t count = 0;
    // The count is tested before each entry, so no more than capacity records are written and
    // later addresses are dropped.
    for (addrinfo *entry = list; entry && count < capacity; entry = entry->ai_next) {
        PlatAddress address;
        if (!FromNative(entry->ai_addr, &address)) continue;
        bool seen = false;
        for (int32_t i = 0; i < count; ++i)
            seen = seen || (addresses[i].Family == address.Family &&
                            std::memcmp(addresses[i].Bytes, address.Bytes, sizeof address.Bytes) == 0);
        if (!seen) addresses[count++] = address;
    }
    freeaddrinfo(list);
    // WSANO_DATA is 11004, the number LookupThreadBody also uses for an answer without addresses.
    return count > 0 ? count : -WSANO_DATA;
}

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
    // The full text size is demanded even for a short address, so whether a buffer is accepted
    // does not depend on the address.
    if (!buffer || size < kPlatAddressTextSize) return 0;
    int family = address->Family == kPlatFamilyV6 ? AF_INET6 : address->Family == kPlatFamilyV4 ? AF_INET : -1;
    // The cast is for headers that declare the source parameter without const; inet_ntop only
    // reads it.
    if (family < 0 || !inet_ntop(family, const_cast<uint8_t *>(address->Bytes), buffer, size)) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<uint32_t>(std::strlen(buffer));
}
