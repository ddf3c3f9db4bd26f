// Sockets and zero-timeout readiness polls. Creation, every poll and every
// close run under LibraryLock, so that they never run in parallel.
#pragma once

#include <cstdint>

// Windows Sockets numbers the transport tells apart.
constexpr int32_t kSocketTooManyFiles = 10024;  // WSAEMFILE: no descriptor left
constexpr int32_t kSocketWouldBlock = 10035;    // WSAEWOULDBLOCK: a connect under way
constexpr int32_t kSocketNotConnected = 10057;  // WSAENOTCONN

// A new blocking TCP socket (> 0); -10024 when the process has no descriptor
// left (WSAEMFILE, "Too many open files."); -10 (ZEB_INVALID_SOCKET) when the
// socket layer refuses for any other reason.
int32_t SocketCreate();
// The same for a socket of the family (kPlatFamilyV4 or kPlatFamilyV6).
int32_t SocketCreateFamily(int32_t family);

// Connects without ever holding the caller: the socket leaves blocking mode
// until SocketConnectDone sees the connection stand. 1 when the connect is
// under way (or stands already), else the negated socket error of a connect
// that failed at once.
int32_t SocketConnectStart(uint32_t socket, uint32_t ip, uint16_t port);
// The same for an address of either family.
struct PlatAddress;
int32_t SocketConnectStartAddress(uint32_t socket, const PlatAddress *address);
// One look at a connect that SocketConnectStart began, never waiting: 1 the
// connection stands (and the socket is back in blocking mode), 0 still under
// way, else the negated socket error it failed with (-10061 refused, -10060
// timed out, ...).
int32_t SocketConnectDone(uint32_t socket);
// The same after a wait that has just found the socket writable without an
// error (writableSeen): what the look would answer, so it is not made.
int32_t SocketConnectDoneSeen(uint32_t socket, bool writableSeen);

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
// Reads and drops what has arrived on the socket, up to limit bytes, without
// waiting: a socket closed with unread bytes ends with a reset, not in order.
void SocketDiscardArrived(uint32_t socket, uint32_t limit);

// 1 when readable / writable within wait ms, else 0 (also in an error state).
// SocketWritable writes "!" to TraceFile for every pause.
int32_t SocketReadable(uint32_t socket, int32_t wait);
int32_t SocketWritable(uint32_t socket, int32_t wait);
// SocketReadable(socket, 0), the one look it makes, which also tells
// whether SocketWritable(socket, 0) would have answered 1 at that instant.
int32_t SocketReadableNow(uint32_t socket, bool *writable);

// Closes the socket and holds LibraryLock for (pause & 0xFFFF) / 2 ms after
// it. 1, or the negated error number of a failed close.
int32_t SocketClose(uint32_t socket, int32_t pause);

// 1 with the local host name; -12 (ZEB_NO_HOST_NAME) when it is empty; the
// negated error number when it cannot be read.
int32_t LocalHostName(char *buffer, uint32_t size);
