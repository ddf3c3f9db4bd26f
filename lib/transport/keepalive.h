// TCP keepalive on a channel's control and data connections. A transfer of
// hours leaves the control connection idle, and NAT gateways and firewalls
// forget idle connections after minutes: without probes the final reply
// never arrives. Every connection therefore asks the system to probe after
// KeepAliveIdle seconds of silence (60 unless zebSetInteger code 170 says
// otherwise; 0 turns it off). The default, kKeepAliveDefaultSeconds, is in
// frame/channel.h, where a new channel gets it.
#pragma once

#include <cstdint>

#include "frame/codes.h"
#include "zeb32.h"

struct Channel;

// The longest idle time every system takes (Linux refuses TCP_KEEPIDLE
// above 32767 seconds).
constexpr int32_t kKeepAliveMaxSeconds = 32767;
// Once probing has begun, a probe at least this often.
constexpr int32_t kKeepAliveIntervalSeconds = 60;

// Keepalive as the channel asks for it, on a connection that has just
// been made; a system that refuses is noted in the log and the connection
// goes on without it, as nothing else depends on it.
void ApplyKeepAlive(Channel *channel, uint32_t socket);

// The zebSetInteger / zebGetInteger code of keepalive, which this file
// answers.
inline constexpr CodeRange kKeepAliveCodes{ZEB_SET_KEEPALIVE};
int32_t KeepAliveSetInteger(Channel *channel, int32_t value);
int32_t KeepAliveGetInteger(const Channel *channel);
