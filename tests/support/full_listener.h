// A loopback listener that nobody accepts on, whose accept queue is full:
// the system then drops every further SYN instead of answering it, as a
// server overrun by connections does. A connect to its port neither stands
// nor fails until the client's system gives up retrying (minutes), so it
// shows whether a connect is bounded by its deadline.
//
// The queue is filled by connections parked on it, one after the other,
// until one of them does not complete: that one's SYN was dropped, so the
// queue is full (on Linux, and under Wine, whose sockets are Linux's, a
// backlog of 1 holds two connections). Straight on the system calls, like
// support/net.h, so the library's seams do not touch it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/net.h"

namespace net {

class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    // The queue is full and the port drops SYNs.
    bool Ok() const { return Full; }
    uint16_t Port() const { return Port_; }
    // The connections that got into the queue (the dropped one not counted).
    int Parked() const { return Queued; }

private:
    Raw Listener = kNone;
    uint16_t Port_ = 0;
    std::vector<Raw> Connections;
    int Queued = 0;
    bool Full = false;
};

// A port of 127.0.0.1 that is bound and never listened on: every connect to
// it is refused, and while it is held no other program can take the port
// and answer instead (as one could after a server that held it stopped).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    bool Ok() const { return Socket != kNone; }
    uint16_t Port() const { return Port_; }

private:
    Raw Socket = kNone;
    uint16_t Port_ = 0;
};

}  // namespace net
