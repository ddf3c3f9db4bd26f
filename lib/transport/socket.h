// Sockets and zero-timeout readiness polls. Creation, every poll and every
// close run under LibraryLock, so that they never run in parallel.
#pragma once

#include <cstdint>

// A new blocking TCP socket (> 0), or -10 (ZEB_INVALID_SOCKET).
int32_t SocketCreate();

constexpr int32_t kPollReadable = 1;
constexpr int32_t kPollWritable = 2;
constexpr int32_t kPollException = 3;

// Non-zero when the socket is ready for kind (1, 2, 3); 0 when not; -4
// (ZEB_BAD_STATUS_FLAG) for another kind. A socket that cannot be polled
// counts as present in its set. Never waits.
int32_t SocketPoll(uint32_t socket, int32_t kind);

// Whether the socket is writable and not in an exception state, asked at
// once (the test a state makes before it relies on a connection).
bool SocketUsableForWriting(uint32_t socket);

// 1 when readable / writable within wait ms, else 0 (also in an error state).
// SocketWritable writes "!" to TraceFile for every pause.
int32_t SocketReadable(uint32_t socket, int32_t wait);
int32_t SocketWritable(uint32_t socket, int32_t wait);

// Closes the socket and holds LibraryLock for (pause & 0xFFFF) / 2 ms after
// it. 1, or the negated error number of a failed close.
int32_t SocketClose(uint32_t socket, int32_t pause);

// 1 with the local host name; -12 (ZEB_NO_HOST_NAME) when it is empty; the
// negated error number when it cannot be read.
int32_t LocalHostName(char *buffer, uint32_t size);
