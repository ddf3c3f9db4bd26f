// Waiting on several sockets over POSIX: one poll() on the sockets, and for
// a wakeable wait an eventfd beside them that PlatWake writes to. The
// eventfd is made by the first wait or wake that needs it and kept until
// PlatWakerClose, so that a wake that comes while no thread sleeps yet
// still ends the next wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/platform.h"

namespace {

// The most entries one wait takes: every channel's two sockets, with room.
constexpr int32_t kMaxItems = 80;

std::atomic<int> Waker{-1};

// The eventfd, made on first use; two threads that make one at once keep
// the first and close the other.
int WakerFd() {
    int fd = Waker.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    int expected = -1;
    if (Waker.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    close(made);
    return expected;
}

void DrainWaker(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

int TimeoutOf(uint32_t ms) { return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

}  // namespace

int32_t PlatWaitSockets(PlatWaitItem *items, int32_t count, uint32_t ms, bool wakeable) {
    if (count < 0) count = 0;
    if (count > kMaxItems) count = kMaxItems;
    pollfd entries[kMaxItems + 1];
    int waker = -1;
    if (wakeable) {
        waker = WakerFd();
        if (waker < 0) return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        PlatWaitItem &item = items[i];
        item.Ready = 0;
        pollfd &entry = entries[i];
        entry = pollfd{};
        // A handle beyond what a descriptor can be is polled as an invalid
        // one (POLLNVAL): ready, and the step's own call reports it.
        entry.fd = item.Socket == 0 ? -1 : item.Socket > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(item.Socket);
        if (item.Events & PlatWaitRead) entry.events |= POLLIN;
        if (item.Events & PlatWaitWrite) entry.events |= POLLOUT;
        if (entry.events == 0) entry.fd = -1;
    }
    nfds_t n = static_cast<nfds_t>(count);
    if (waker >= 0) {
        entries[n] = pollfd{};
        entries[n].fd = waker;
        entries[n].events = POLLIN;
        ++n;
    }
    int r = poll(entries, n, TimeoutOf(ms));
    // An interrupted wait ended early; the caller looks at its clock again.
    if (r <= 0) return 0;
    if (waker >= 0 && (entries[count].revents & POLLIN)) DrainWaker(waker);
    int32_t ready = 0;
    for (int32_t i = 0; i < count; ++i) {
        short revents = entries[i].revents;
        if (revents == 0) continue;
        // An error, a hang-up or a descriptor that is not open: ready for
        // everything asked, so that the step sees it.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) items[i].Ready = items[i].Events;
        if (revents & POLLIN) items[i].Ready |= PlatWaitRead;
        if (revents & POLLOUT) items[i].Ready |= PlatWaitWrite;
        items[i].Ready &= items[i].Events;
        // Data and nothing else: what a look of its own would call readable.
        if (!(revents & (POLLERR | POLLHUP | POLLNVAL))) {
            if (items[i].Ready & PlatWaitRead) items[i].Ready |= PlatWaitPlainRead;
            if (items[i].Ready & PlatWaitWrite) items[i].Ready |= PlatWaitPlainWrite;
        }
        if (items[i].Ready != 0) ++ready;
    }
    return ready;
}

int32_t PlatWake() {
    int fd = WakerFd();
    if (fd < 0) return -1;
    uint64_t one = 1;
    // A counter that is full already will end the next wait all the same.
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
    return 0;
}

void PlatWakerClose() {
    int fd = Waker.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
}
