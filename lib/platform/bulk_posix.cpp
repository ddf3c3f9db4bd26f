// The bulk moves over POSIX. On Linux the bytes of a download go from the
// socket into a pipe and from the pipe into the file with splice(), and an
// upload goes from the file onto the socket with sendfile(): the data never
// passes through the library's memory. Elsewhere, or where the kernel
// refuses a descriptor, every call answers kPlatNotHere and the caller
// copies.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include "platform/platform.h"
#include "platform/posix_sockets.h"

namespace {

// The kernel cannot splice or sendfile with these descriptors (a file system
// without splice support, a socket type it does not know, an old kernel).
bool NotSupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV; }

}  // namespace

int32_t PlatPipeOpen(PlatPipe *pipe, uint32_t size) {
    *pipe = PlatPipe{};
#if defined(__linux__)
    if (Seams.SpliceOff) return kPlatNotHere;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return kPlatNotHere;
    // 0 means "no pipe" in the record, so descriptor 0 is moved up.
    for (int &end : ends) {
        if (end != 0) continue;
        int moved = fcntl(end, F_DUPFD_CLOEXEC, 1);
        close(end);
        end = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] > 0) close(ends[0]);
        if (ends[1] > 0) close(ends[1]);
        return kPlatNotHere;
    }
    // As large as the chunk where the system allows it (pipe-max-size, and
    // the per-user page budget); otherwise whatever the pipe holds, which
    // then bounds each splice, so that a splice never waits for room.
    int granted = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size));
    if (granted < 0) granted = fcntl(ends[1], F_GETPIPE_SZ);
    if (granted <= 0) {
        close(ends[0]);
        close(ends[1]);
        return kPlatNotHere;
    }
    pipe->ReadEnd = ends[0];
    pipe->WriteEnd = ends[1];
    pipe->Capacity = static_cast<uint32_t>(granted);
    return 0;
#else
    (void)size;
    return kPlatNotHere;
#endif
}

void PlatPipeClose(PlatPipe *pipe) {
    if (pipe->ReadEnd > 0) close(pipe->ReadEnd);
    if (pipe->WriteEnd > 0) close(pipe->WriteEnd);
    *pipe = PlatPipe{};
}

int32_t PlatSpliceFromSocket(uint32_t socket, const PlatPipe *pipe, uint32_t count) {
#if defined(__linux__)
    // A test that replaces the receive must see every byte go through it.
    if (Seams.SpliceOff || Seams.SocketRecv || pipe->WriteEnd <= 0) return kPlatNotHere;
    if (count > pipe->Capacity) count = pipe->Capacity;
    ssize_t n;
    do {
        n = splice(static_cast<int>(socket), nullptr, pipe->WriteEnd, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return NotSupported(errno) ? kPlatNotHere : -PosixSocketError(errno);
    // As with a receive: a reset reads as an orderly end once the kernel has
    // reported it, and must go on being a reset.
    if (n == 0 && PosixConnectionReset(static_cast<int>(socket))) return -10054;
    return static_cast<int32_t>(n);
#else
    (void)socket, (void)pipe, (void)count;
    return kPlatNotHere;
#endif
}

int32_t PlatSpliceToFile(const PlatPipe *pipe, int32_t file, uint32_t count) {
#if defined(__linux__)
    if (pipe->ReadEnd <= 0) return kPlatNotHere;
    ssize_t n;
    do {
        n = splice(pipe->ReadEnd, nullptr, file, nullptr, count, SPLICE_F_MOVE);
    } while (n < 0 && errno == EINTR);
    // A FIFO as the file is spliced pipe to pipe, which never waits when
    // either pipe is non-blocking, as ours is: once the reader of the FIFO
    // falls behind, the kernel says "not now" (EAGAIN). That is no failure of
    // the file; copied with write(), which waits for the reader as any
    // writer of a FIFO does, the bytes arrive.
    if (n < 0) return NotSupported(errno) || errno == EAGAIN ? kPlatNotHere : -1;
    // Nothing taken from a pipe that holds bytes: the file takes no more.
    if (n == 0) return -1;
    return static_cast<int32_t>(n);
#else
    (void)pipe, (void)file, (void)count;
    return kPlatNotHere;
#endif
}

int32_t PlatSendFile(uint32_t socket, int32_t file, uint32_t count) {
#if defined(__linux__)
    if (Seams.SendFileOff || Seams.SocketSend) return kPlatNotHere;
    ssize_t n;
    do {
        n = sendfile(static_cast<int>(socket), file, nullptr, count);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int32_t>(n);
    if (NotSupported(errno)) return kPlatNotHere;
    // The only errors of the file side; everything else is the socket's.
    if (errno == EIO || errno == ENXIO || errno == EOVERFLOW) return -1;
    return -PosixSocketError(errno);
#else
    (void)socket, (void)file, (void)count;
    return kPlatNotHere;
#endif
}

int32_t PlatSocketAwait(uint32_t socket, PlatPollKind kind, uint32_t ms) {
    if (socket == 0 || socket > 0x7FFFFFFF) return -1;
    pollfd entry{};
    entry.fd = static_cast<int>(socket);
    entry.events = kind == PlatPollWrite ? POLLOUT : POLLIN;
    int n = poll(&entry, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms));
    // An interrupted wait is a wait that ended early; the caller looks again.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (entry.revents & POLLNVAL) return -1;
    // A hang-up or an error is "ready": the next receive or send tells which.
    return 1;
}
