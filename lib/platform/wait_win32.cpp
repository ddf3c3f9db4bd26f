// Waiting on several sockets over Windows Sockets: one select() on the
// sockets, and for a wakeable wait a UDP socket on the loopback address,
// connected to itself, that PlatWake sends a byte to. The socket is made by
// the first wait or wake that needs it and kept until PlatWakerClose, so
// that a wake that comes while no thread sleeps yet still ends the next
// wait. The sets are sized for every channel's sockets at once.
#define FD_SETSIZE 128
#include <winsock.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace {

constexpr int32_t kMaxItems = 80;

std::atomic<uintptr_t> Waker{0};

SOCKET MakeWaker() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The waker, made on first use; two threads that make one at once keep the
// first and close the other.
SOCKET WakerSocket() {
    uintptr_t s = Waker.load(std::memory_order_acquire);
    if (s != 0) return static_cast<SOCKET>(s);
    SOCKET made = MakeWaker();
    if (made == INVALID_SOCKET) return INVALID_SOCKET;
    uintptr_t expected = 0;
    if (Waker.compare_exchange_strong(expected, static_cast<uintptr_t>(made), std::memory_order_acq_rel)) return made;
    closesocket(made);
    return static_cast<SOCKET>(expected);
}

void DrainWaker(SOCKET s) {
    char scratch[64];
    while (recv(s, scratch, sizeof scratch, 0) > 0) {
    }
}

void Add(fd_set *set, SOCKET s) {
    if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}

}  // namespace

int32_t PlatWaitSockets(PlatWaitItem *items, int32_t count, uint32_t ms, bool wakeable) {
    if (count < 0) count = 0;
    if (count > kMaxItems) count = kMaxItems;
    SOCKET waker = INVALID_SOCKET;
    if (wakeable) {
        waker = WakerSocket();
        if (waker == INVALID_SOCKET) return -1;
    }
    fd_set readable, writable, failed;
    readable.fd_count = writable.fd_count = failed.fd_count = 0;
    for (int32_t i = 0; i < count; ++i) {
        PlatWaitItem &item = items[i];
        item.Ready = 0;
        if (item.Socket == 0 || item.Events == 0) continue;
        SOCKET s = static_cast<SOCKET>(item.Socket);
        if (item.Events & PlatWaitRead) Add(&readable, s);
        if (item.Events & PlatWaitWrite) Add(&writable, s);
        // A failed connect shows in this set alone.
        Add(&failed, s);
    }
    if (waker != INVALID_SOCKET) Add(&readable, waker);
    if (readable.fd_count + writable.fd_count + failed.fd_count == 0) {
        // select() refuses three empty sets; nothing to wait for but time.
        Sleep(ms);
        return 0;
    }
    timeval wait;
    wait.tv_sec = static_cast<long>(ms / 1000);
    wait.tv_usec = static_cast<long>(ms % 1000) * 1000;
    int r = select(0, &readable, &writable, &failed, &wait);
    if (r == 0) return 0;
    if (r == SOCKET_ERROR) {
        // A socket of the list is not one (closed under the wait): all are
        // given as ready, and the steps' own calls tell which failed.
        for (int32_t i = 0; i < count; ++i) items[i].Ready = items[i].Socket != 0 ? items[i].Events : 0;
        int32_t ready = 0;
        for (int32_t i = 0; i < count; ++i) ready += items[i].Ready != 0 ? 1 : 0;
        return ready;
    }
    if (waker != INVALID_SOCKET && __WSAFDIsSet(waker, &readable)) DrainWaker(waker);
    int32_t ready = 0;
    for (int32_t i = 0; i < count; ++i) {
        PlatWaitItem &item = items[i];
        if (item.Socket == 0 || item.Events == 0) continue;
        SOCKET s = static_cast<SOCKET>(item.Socket);
        bool inFailed = __WSAFDIsSet(s, &failed) != 0;
        if (inFailed) item.Ready = item.Events;
        if ((item.Events & PlatWaitRead) && __WSAFDIsSet(s, &readable)) {
            item.Ready |= PlatWaitRead;
            // Readable and not in the exception set: what a look of its own
            // would answer.
            if (!inFailed) item.Ready |= PlatWaitPlainRead;
        }
        if ((item.Events & PlatWaitWrite) && __WSAFDIsSet(s, &writable)) {
            item.Ready |= PlatWaitWrite;
            if (!inFailed) item.Ready |= PlatWaitPlainWrite;
        }
        if (item.Ready != 0) ++ready;
    }
    return ready;
}

int32_t PlatWake() {
    SOCKET s = WakerSocket();
    if (s == INVALID_SOCKET) return -1;
    // A full receive buffer ends the next wait all the same.
    send(s, "w", 1, 0);
    return 0;
}

void PlatWakerClose() {
    uintptr_t s = Waker.exchange(0, std::memory_order_acq_rel);
    if (s != 0) closesocket(static_cast<SOCKET>(s));
}
