// Raw loopback sockets for the tests, on both platforms, straight on the
// system calls: they never pass through the library's platform layer, so a
// test that replaces a socket call through Seams does not disturb the peer it
// talks to. Everything binds and connects to loopback only: 127.0.0.1, or
// ::1 where a call is asked for IPv6.
#pragma once

#include <cstdint>
#include <string>

namespace net {

// A system socket handle; kNone for none.
using Raw = intptr_t;
constexpr Raw kNone = -1;

// Starts (and ends) the system's sockets library where it needs that. Calls
// nest, so a user stays independent of the library's own zebAttach and
// zebRelease.
void Startup();
void Cleanup();

// A listening socket on 127.0.0.1 (::1 with ipv6) at a free port (written
// to *port).
Raw Listen(uint16_t *port, bool ipv6 = false);
// A listening socket on 127.0.0.1 at the given port, or kNone when that port
// cannot be had (one that only waits in TIME_WAIT can).
Raw ListenAt(uint16_t port);
// The next connection on a listener within waitMs, or kNone.
Raw Accept(Raw listener, int waitMs);
// A blocking connection to 127.0.0.1:port (or [::1]:port), or kNone.
Raw Connect(uint16_t port, bool ipv6 = false);

// Sends every byte (blocking); false when a send failed.
bool Send(Raw socket, const std::string &bytes);
// Bytes received into buffer; 0 when the peer closed; -1 on failure.
int Recv(Raw socket, char *buffer, int size);
// 1 readable (data, a connection, or the peer closed), 0 not within waitMs,
// -1 the socket cannot be polled.
int WaitReadable(Raw socket, int waitMs);
// Bytes that can be received at once.
int Pending(Raw socket);
// Waits until at least count bytes can be received at once; false when they
// did not arrive within waitMs.
bool WaitPending(Raw socket, int count, int waitMs);

// After a receive that returned recvResult (0 or below: the connection
// ended), whether the peer reset it rather than closing in order. Some
// socket layers (Wine's) read a reset as an orderly end; a send of no bytes
// still fails on a reset connection, so that tells the two apart.
bool EndedByReset(Raw socket, int recvResult);

// Both of the socket's buffers set to bytes, which also stops the system
// from growing them: a peer that stops reading is felt at once.
void SetBuffers(Raw socket, int bytes);

// An orderly end of sending: the peer reads the end of the data.
void ShutdownSend(Raw socket);
void Close(Raw socket);
// Closes so that the peer sees a reset instead of an orderly close.
void Reset(Raw socket);

// The socket as the library holds it (a 32-bit handle).
inline uint32_t Handle(Raw socket) { return static_cast<uint32_t>(socket); }

// Two ends of one loopback connection: Near for the library, Far for the
// test to write to, close or reset. Both are closed by the destructor unless
// released (Release hands Near over, for example to a channel's ControlSock,
// which zebRelease closes).
struct Pair {
    Pair();
    ~Pair();
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    bool Ok() const { return Near != kNone && Far != kNone; }
    uint32_t Release();
    Raw Near = kNone;
    Raw Far = kNone;
};

}  // namespace net
