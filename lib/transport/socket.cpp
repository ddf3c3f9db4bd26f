// Sockets and readiness. Every creation, poll and close runs under
// LibraryLock; the waits sleep outside it, so only each poll takes the lock.
#include "transport/socket.h"

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "zeb32.h"

// A process out of descriptors is told so: the caller can do something
// about it (fewer channels, files or sockets of its own), which "Invalid
// socket." would not tell it.
static int32_t CreationResult(int32_t socket) {
    if (socket > 0) return socket;
    return socket == -kSocketTooManyFiles ? socket : ZEB_INVALID_SOCKET;
}

int32_t SocketCreateFamily(int32_t family) {
    PlatLockEnter(&LibraryLock);
    int32_t socket = PlatSocketOpenFamily(family);
    PlatLockLeave(&LibraryLock);
    return CreationResult(socket);
}

int32_t SocketCreate() {
    PlatLockEnter(&LibraryLock);
    int32_t socket = PlatSocketOpen();
    PlatLockLeave(&LibraryLock);
    if (socket > 0) return socket;
    // A process out of descriptors is told so: the caller can do something
    // about it (fewer channels, files or sockets of its own), which "Invalid
    // socket." would not tell it.
    return socket == -kSocketTooManyFiles ? socket : ZEB_INVALID_SOCKET;
}

int32_t SocketPoll(uint32_t socket, int32_t kind) {
    PlatLockEnter(&LibraryLock);
    if (kind != kPollReadable && kind != kPollWritable && kind != kPollException) {
        PlatLockLeave(&LibraryLock);
        return ZEB_BAD_STATUS_FLAG;
    }
    int32_t r = PlatSocketPoll(socket, static_cast<PlatPollKind>(kind));
    PlatLockLeave(&LibraryLock);
    // A socket that cannot be polled stays in the set it was put in, so it
    // reads as present: in an exception state when kind 3 is asked.
    return r != 0 ? 1 : 0;
}

// The exception test and the test for kind, answered by one look under the
// lock: bit 1 exception, bit 2 ready. A socket that cannot be polled stays
// in every set it was put in, so it reads as in an exception state.
static int32_t SocketPollWithException(uint32_t socket, int32_t kind) {
    PlatLockEnter(&LibraryLock);
    int32_t r = PlatSocketPollWithException(socket, static_cast<PlatPollKind>(kind));
    PlatLockLeave(&LibraryLock);
    return r < 0 ? PlatPollBitException | PlatPollBitReady : r;
}

static int32_t SocketWait(uint32_t socket, int32_t kind, int32_t wait, bool traceMarks) {
    uint32_t deadline = 0;
    bool deadlineSet = false;
    for (;;) {
        int32_t r = SocketPollWithException(socket, kind);
        if (r & PlatPollBitException) return 0;
        if (r & PlatPollBitReady) return 1;
        uint32_t now = PlatTick();
        if (!deadlineSet) {
            deadline = TickAfter(now, wait);
            deadlineSet = true;
        }
        if (TickReached(now, deadline)) return 0;
        // The pause between two looks is spent asleep on the socket itself,
        // so the wait ends as soon as it is ready; without a pause set, the
        // whole wait is one such sleep.
        uint32_t left = deadline - now;
        uint32_t slice = SleepPause();
        if (slice == 0 || slice > left) slice = left;
        PlatSocketAwait(socket, kind == kPollReadable ? PlatPollRead : PlatPollWrite, slice);
        if (traceMarks) TraceBytes("!", 1);
    }
}

int32_t SocketConnectStart(uint32_t socket, uint32_t ip, uint16_t port) {
    // A blocking connect to a server whose listen queue is full waits as long
    // as the system retries the SYN (minutes), whatever deadline the caller
    // set; without blocking, the driver's steps look at it and the deadline
    // ends it.
    int32_t r = PlatSocketSetNonBlocking(socket, true);
    if (r != 0) return -r;
    r = PlatSocketConnect(socket, ip, port);
    if (r != 0 && r != kSocketWouldBlock) return -r;
    return 1;
}

int32_t SocketConnectStartAddress(uint32_t socket, const PlatAddress *address) {
    int32_t r = PlatSocketSetNonBlocking(socket, true);
    if (r != 0) return -r;
    r = PlatSocketConnectAddress(socket, address);
    if (r != 0 && r != kSocketWouldBlock) return -r;
    return 1;
}

int32_t SocketConnectDone(uint32_t socket) { return SocketConnectDoneSeen(socket, false); }

int32_t SocketConnectDoneSeen(uint32_t socket, bool writableSeen) {
    int32_t r = writableSeen ? PlatPollBitReady : SocketPollWithException(socket, kPollWritable);
    if (r & PlatPollBitException) {
        // A failed connect shows as an exception: the socket tells why.
        int32_t error = PlatSocketPendingError(socket);
        return -(error != 0 ? error : kSocketNotConnected);
    }
    if (!(r & PlatPollBitReady)) return 0;
    // The library's sockets are used in blocking mode once connected.
    r = PlatSocketSetNonBlocking(socket, false);
    return r != 0 ? -r : 1;
}

int32_t SocketReadable(uint32_t socket, int32_t wait) { return SocketWait(socket, kPollReadable, wait, false); }

int32_t SocketReadableNow(uint32_t socket, bool *writable) {
    int32_t r = SocketPollWithException(socket, kPollReadable);
    *writable = (r & (PlatPollBitException | PlatPollBitWritable)) == PlatPollBitWritable;
    if (r & PlatPollBitException) return 0;
    return (r & PlatPollBitReady) ? 1 : 0;
}
int32_t SocketWritable(uint32_t socket, int32_t wait) { return SocketWait(socket, kPollWritable, wait, true); }

int32_t SocketClose(uint32_t socket, int32_t pause) {
    while (PlatSocketIsBlocking()) PlatSleep(SleepPause());
    PlatLockEnter(&LibraryLock);
    int32_t r = PlatSocketClose(socket);
    // The pause is taken inside the lock: every other channel's socket call
    // waits for it, which spaces closes out as the servers of old expected.
    // ClosePause scales it (100 % unless the application asked otherwise);
    // a pause scaled to nothing is none, not a yield with the lock held.
    uint32_t held = ScaledPause((static_cast<uint32_t>(pause) & 0xFFFFu) / 2, Settings.ClosePause);
    if (held > 0) PlatSleep(held);
    PlatLockLeave(&LibraryLock);
    return r != 0 ? -r : 1;
}

int32_t LocalHostName(char *buffer, uint32_t size) {
    buffer[0] = 0;
    int32_t r = PlatHostName(buffer, size);
    if (r != 0) return -r;
    return buffer[0] == 0 ? ZEB_NO_HOST_NAME : 1;
}

int32_t ControlConnectionState(Channel *channel) {
    int32_t r = SocketPollWithException(channel->ControlSock, kPollWritable);
    if (r & PlatPollBitException) return ZEB_CONNECT_ERROR;
    return (r & PlatPollBitReady) ? 1 : 0;
}

int32_t SocketRoomNow(uint32_t socket) {
    int32_t r = SocketPollWithException(socket, kPollWritable);
    if (r & PlatPollBitException) return -1;
    return (r & PlatPollBitReady) ? 1 : 0;
}

bool SocketUsableForWriting(uint32_t socket) { return SocketRoomNow(socket) > 0; }

void SocketDiscardArrived(uint32_t socket, uint32_t limit) {
    uint8_t scratch[4096];
    for (uint32_t dropped = 0; dropped < limit && SocketReadable(socket, 0);) {
        int32_t n = PlatSocketRecv(socket, scratch, static_cast<int32_t>(sizeof scratch));
        if (n <= 0) return;
        dropped += static_cast<uint32_t>(n);
    }
}
