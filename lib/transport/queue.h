// Receive queues: a 4096-byte ring in front of one socket, filled only after
// a readiness poll says there is something to receive, so no read blocks.
#pragma once

#include <cstdint>

struct ReceiveQueue;

// Bytes received (> 0); 0 when the socket has nothing now (or the ring is
// full); -1 when the peer closed; the negated socket error when the receive
// failed (for example -10054 for a reset).
int32_t QueueRefill(ReceiveQueue *queue);
// 1 data is there; 0 none came within wait ms; negative from the refill.
int32_t QueueWait(ReceiveQueue *queue, int32_t wait);
// Bytes moved (1..count); 0 when empty and nothing came; negative as above.
int32_t QueueRead(ReceiveQueue *queue, void *buffer, uint32_t count);
// Bytes copied (0..count) without taking them, after a refill that tops the
// queue up; negative as above, but only once the queue is empty: bytes that
// arrived before a close are shown first.
int32_t QueuePeek(ReceiveQueue *queue, void *buffer, uint32_t count);
// One line with its LF, or what there is; terminated. Negative as above.
int32_t QueueReadLinePart(ReceiveQueue *queue, char *buffer, uint32_t size);
// A line, waiting up to wait ms at a time for its rest; terminated. A line
// longer than size - 1 comes in pieces; 0 when nothing came within wait;
// negative when the connection ended before any byte of the line came.
int32_t QueueReadLine(ReceiveQueue *queue, char *buffer, uint32_t size, int32_t wait);
// True once a refill has seen the end of the queue's socket (the peer's
// close or a failed receive): it can bring nothing more, though it stays
// readable. Bytes received before the end may still be held.
bool QueueEnded(const ReceiveQueue *queue);
// How that end came: -1 for the peer's close, else the failed receive's
// socket error (-10054 for a reset); 0 while the end has not been seen.
int32_t QueueEndCode(const ReceiveQueue *queue);
// Binds the queue to a new socket, whose end has not been seen.
void QueueBindSocket(ReceiveQueue *queue, uint32_t socket);
// A wait has just found socket readable (PlatWaitPlainRead): the next
// refill of the queue, when its socket is still that one, receives without
// looking first. Only for a refill that follows at once, in the same thread,
// with nothing else reading the socket in between.
void QueueNoteReadable(ReceiveQueue *queue, uint32_t socket);
// A wait has just found socket writable, with no error (PlatWaitPlainWrite):
// QueueSawWritable (and, over plain TCP, QueueSawRoom) says so until time
// passes, a look or a send.
void QueueNoteWritable(ReceiveQueue *queue, uint32_t socket);
// The queue's socket was found writable an instant ago, whatever runs over
// it: a kind-write poll made now would answer 1.
bool QueueSawWritable(const ReceiveQueue *queue);
// What the queue noted of its socket (readable, writable, just drained) is
// forgotten: time has passed, or the caller may do anything before the next
// call. QueueForgetReadable forgets only what a wait saw.
void QueueForgetSeen(ReceiveQueue *queue);
void QueueForgetReadable(ReceiveQueue *queue);
// SocketWritable(socket, 0), whose one look also tells whether the socket
// is readable: when it is the queue's, the refill that follows at once is
// spared a look of its own (QueueNoteReadable).
int32_t QueueWritableLook(ReceiveQueue *queue, uint32_t socket);
// The last refill's look found the socket writable, and the queue is plain
// TCP: a send that follows at once, with no other send on the socket in
// between, would find it writable too.
bool QueueSawRoom(const ReceiveQueue *queue);
// Bytes held now, without receiving.
uint32_t QueueHeld(const ReceiveQueue *queue);
// Length of the first line held, its LF included; 0 when no LF is held.
uint32_t QueueLineLength(const ReceiveQueue *queue);
// Discards everything that is there now, at most kDrainLimit bytes.
constexpr uint32_t kDrainLimit = 64u * 1024u;
void QueueDrain(ReceiveQueue *queue);
// A drain has just left the queue empty, and nothing has looked at, read
// from or sent on its socket since (a refill, a bind or a command forgets
// it); nor, as the caller tells with QueueForgetSeen, has time passed.
bool QueueJustDrained(const ReceiveQueue *queue);
// Both positions to 0: the queue is empty (its bytes are not cleared).
void QueueReset(ReceiveQueue *queue);
