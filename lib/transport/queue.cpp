// Receive queues: everything the library receives passes through one of
// these rings. A refill first asks whether the socket is readable and only
// then receives, so no read ever blocks; the line reads on top wait for the
// rest of a line by sleeping between such polls.
#include "transport/queue.h"

#include <cstring>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/socket.h"

namespace {

uint32_t Held(const ReceiveQueue *queue) { return (queue->Tail - queue->Head) & (kQueueSize - 1); }

bool Empty(const ReceiveQueue *queue) { return queue->Head == queue->Tail; }

uint16_t Wrap(uint32_t position) { return static_cast<uint16_t>(position & (kQueueSize - 1)); }

// Copies count bytes out of the ring from position on, in at most two
// pieces (the second when the bytes wrap at the ring's end).
void CopyOut(const ReceiveQueue *queue, uint32_t position, uint8_t *out, uint32_t count) {
    uint32_t first = kQueueSize - position < count ? kQueueSize - position : count;
    std::memcpy(out, queue->Data + position, first);
    std::memcpy(out + first, queue->Data, count - first);
}

// One receive from the queue's connection: what PlatSocketRecv returns, but
// through TLS when the connection has it. Then the bytes are the decrypted
// ones, the peer's close_notify is the orderly close (0), and kNothingYet
// says that the bytes that came held no plain data yet (part of a record, a
// session ticket). A TCP end without close_notify is a truncation where the
// queue requires close_notify, else an orderly close too.
constexpr int32_t kNothingYet = INT32_MIN;

int32_t Receive(ReceiveQueue *queue, void *buffer, int32_t count) {
    if (!queue->Tls) return PlatSocketRecv(queue->Sock, buffer, count);
    int32_t r = PlatTlsRecv(queue->Tls, buffer, count);
    if (r > 0) return r;
    if (r == kPlatTlsAgain) return kNothingYet;
    if (r == kPlatTlsClosed) return 0;
    if (r == kPlatTlsTruncated && !queue->TlsEndRequired) return 0;
    return r;
}

}  // namespace

int32_t QueueRefill(ReceiveQueue *queue) {
    // A full ring would ask the socket for zero bytes, and a receive of zero
    // bytes cannot be told from the peer's close: nothing is received then.
    uint32_t used = Held(queue);
    bool readableSeen = queue->ReadableSeen != 0 && queue->ReadableSeen == queue->Sock;
    queue->ReadableSeen = 0;
    queue->WritableSeen = 0;
    queue->Drained = 0;
    if (used == kQueueSize - 1) return 0;
    // Bytes that TLS has decrypted already are there although the socket
    // itself has nothing more to read. A wait that found the socket readable
    // an instant ago answered what the look would: the data is still there,
    // as only this thread takes it.
    bool pending = queue->Tls && PlatTlsPending(queue->Tls);
    if (!pending && !readableSeen) {
        bool writable = false;
        int32_t readable = SocketReadableNow(queue->Sock, &writable);
        // Only over plain TCP: a TLS receive may itself write (a key update).
        if (writable && !queue->Tls) queue->WritableSeen = queue->Sock;
        if (!readable) return 0;
    }
    int32_t room = static_cast<int32_t>(kQueueSize - 1 - used);
    int32_t r;
    if (used == 0) {
        // An empty ring starts again at its beginning, where all its room
        // lies in one piece: the bytes are received in place. The old bytes
        // need no clearing, since nothing reads past Tail, and the
        // terminator written behind the new ones is all a text read needs.
        r = Receive(queue, queue->Data, room);
        if (r > 0) {
            queue->Head = 0;
            queue->Tail = static_cast<uint16_t>(r);
        }
    } else {
        uint8_t received[kQueueSize];
        r = Receive(queue, received, room);
        if (r > 0) {
            uint32_t tail = queue->Tail;
            uint32_t first = kQueueSize - tail < static_cast<uint32_t>(r) ? kQueueSize - tail : static_cast<uint32_t>(r);
            std::memcpy(queue->Data + tail, received, first);
            std::memcpy(queue->Data, received + first, static_cast<uint32_t>(r) - first);
            queue->Tail = Wrap(tail + static_cast<uint32_t>(r));
        }
    }
    if (r == kNothingYet) return 0;
    TraceLine("recv(%d):%d\r\n", static_cast<int>(queue->Sock), static_cast<int>(r));
    // After its end the socket stays readable and brings nothing more; the
    // wait must know that. A receive that merely found nothing (would block)
    // is no end.
    if (r == 0 || (r < 0 && r != -10035)) {
        queue->EndedSock = queue->Sock;
        queue->EndCode = r == 0 ? -1 : r;
    }
    // The peer's orderly close is -1; a failed receive keeps its socket error
    // (-10054 for a reset), so that no caller takes a reset for the end of
    // the data.
    if (r == 0) return -1;
    if (r < 0) return r;
    queue->Data[queue->Tail] = 0;
    return r;
}

int32_t QueueWait(ReceiveQueue *queue, int32_t wait) {
    uint32_t deadline = 0;
    bool deadlineSet = false;
    for (;;) {
        if (!Empty(queue)) return 1;
        int32_t r = QueueRefill(queue);
        if (r > 0) return 1;
        if (r < 0) return r;
        ++queue->EmptyReads;
        uint32_t now = PlatTick();
        if (!deadlineSet) {
            // The first miss tries a second refill at once, without sleeping.
            deadline = TickAfter(now, wait);
            deadlineSet = true;
            continue;
        }
        if (TickReached(now, deadline)) return 0;
        PlatSleep(SleepPause());
    }
}

int32_t QueueRead(ReceiveQueue *queue, void *buffer, uint32_t count) {
    if (Empty(queue)) {
        int32_t r = QueueRefill(queue);
        if (r == 0) ++queue->EmptyReads;
        TraceLine("zebQueueLoad=%d\r\n", static_cast<int>(r));
        if (r <= 0) return r;
    }
    uint32_t moved = Held(queue) < count ? Held(queue) : count;
    CopyOut(queue, queue->Head, static_cast<uint8_t *>(buffer), moved);
    queue->Head = Wrap(queue->Head + moved);
    return static_cast<int32_t>(moved);
}

int32_t QueuePeek(ReceiveQueue *queue, void *buffer, uint32_t count) {
    // A look-ahead tops the queue up first.
    int32_t r = QueueRefill(queue);
    if (r == 0) ++queue->EmptyReads;
    // A close or failure that comes right behind the last bytes must not hide
    // them: they are looked at first, and the next read on the empty queue
    // reports the close.
    if (r < 0 && Empty(queue)) return r;
    uint32_t copied = Held(queue) < count ? Held(queue) : count;
    CopyOut(queue, queue->Head, static_cast<uint8_t *>(buffer), copied);
    return static_cast<int32_t>(copied);
}

int32_t QueueReadLinePart(ReceiveQueue *queue, char *buffer, uint32_t size) {
    if (size == 0) return 0;
    int32_t k = QueuePeek(queue, buffer, size - 1);
    if (k < 0) return k;
    // The search for the line end also stops at a zero byte; what was looked
    // at is then taken as one piece.
    int32_t take = k;
    for (int32_t i = 0; i < k && buffer[i] != 0; ++i) {
        if (buffer[i] == '\n') {
            take = i + 1;
            break;
        }
    }
    int32_t r = QueueRead(queue, buffer, static_cast<uint32_t>(take));
    if (r < 0) return r;
    buffer[r] = 0;
    return r;
}

int32_t QueueReadLine(ReceiveQueue *queue, char *buffer, uint32_t size, int32_t wait) {
    if (size == 0) return 0;
    int32_t n = QueueReadLinePart(queue, buffer, size);
    if (n < 0) return n;
    uint32_t length = static_cast<uint32_t>(n);
    // A line that filled the buffer is returned at once; its rest stays in
    // the queue for the next read.
    while (length + 1 < size && !(length > 0 && buffer[length - 1] == '\n')) {
        int32_t waited = QueueWait(queue, wait);
        if (waited == 0) break;
        int32_t r = QueueReadLinePart(queue, buffer + length, size - length);
        if (r <= 0) {
            // Nothing read at all and the connection is gone: say so, rather
            // than "nothing came within wait".
            if (length == 0 && r < 0) return r;
            break;
        }
        length += static_cast<uint32_t>(r);
    }
    buffer[length] = 0;
    return static_cast<int32_t>(length);
}

uint32_t QueueHeld(const ReceiveQueue *queue) { return Held(queue); }

uint32_t QueueLineLength(const ReceiveQueue *queue) {
    uint32_t held = Held(queue);
    for (uint32_t i = 0, at = queue->Head; i < held; ++i, at = Wrap(at + 1))
        if (queue->Data[at] == '\n') return i + 1;
    return 0;
}

void QueueDrain(ReceiveQueue *queue) {
    // What is there now, and what comes right behind it, but not a flood
    // without end: a server that never stops sending must not hold the
    // caller here. What a flood sends afterwards reaches the reply reader,
    // whose deadline and budget bound it.
    uint8_t scratch[255];
    for (uint32_t taken = 0; taken < kDrainLimit;) {
        if (QueueWait(queue, 0) == 0) {
            queue->Drained = 1;
            return;
        }
        int32_t r = QueueRead(queue, scratch, sizeof scratch);
        if (r < 0) return;
        taken += static_cast<uint32_t>(r);
    }
}

bool QueueJustDrained(const ReceiveQueue *queue) { return queue->Drained != 0; }

void QueueReset(ReceiveQueue *queue) {
    queue->Head = queue->Tail = 0;
    queue->Drained = 0;
}

bool QueueEnded(const ReceiveQueue *queue) { return queue->Sock != 0 && queue->EndedSock == queue->Sock; }

int32_t QueueEndCode(const ReceiveQueue *queue) { return QueueEnded(queue) ? queue->EndCode : 0; }

void QueueBindSocket(ReceiveQueue *queue, uint32_t socket) {
    queue->Sock = socket;
    queue->EndedSock = 0;
    queue->ReadableSeen = 0;
    queue->WritableSeen = 0;
    queue->Drained = 0;
}

void QueueNoteReadable(ReceiveQueue *queue, uint32_t socket) {
    if (socket != 0 && socket == queue->Sock) queue->ReadableSeen = socket;
}

void QueueNoteWritable(ReceiveQueue *queue, uint32_t socket) {
    if (socket != 0 && socket == queue->Sock) queue->WritableSeen = socket;
}

void QueueForgetSeen(ReceiveQueue *queue) {
    queue->ReadableSeen = 0;
    queue->WritableSeen = 0;
    queue->Drained = 0;
}

void QueueForgetReadable(ReceiveQueue *queue) { queue->ReadableSeen = 0; }

int32_t QueueWritableLook(ReceiveQueue *queue, uint32_t socket) {
    bool writable = false;
    if (SocketReadableNow(socket, &writable)) QueueNoteReadable(queue, socket);
    return writable ? 1 : 0;
}

bool QueueSawWritable(const ReceiveQueue *queue) { return queue->Sock != 0 && queue->WritableSeen == queue->Sock; }

bool QueueSawRoom(const ReceiveQueue *queue) {
    return queue->Sock != 0 && queue->WritableSeen == queue->Sock && !queue->Tls;
}
