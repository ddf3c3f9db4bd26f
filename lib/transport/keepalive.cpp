// TCP keepalive on the control and data connections (code 170).
#include "transport/keepalive.h"

#include "frame/channel.h"
#include "frame/log.h"
#include "zeb32.h"

void ApplyKeepAlive(Channel *channel, uint32_t socket) {
    if (socket == 0) return;
    const int32_t idle = channel->KeepAliveIdle;
    const int32_t interval = idle < kKeepAliveIntervalSeconds ? idle : kKeepAliveIntervalSeconds;
    int32_t r = PlatSocketSetKeepAlive(socket, static_cast<uint32_t>(idle), static_cast<uint32_t>(interval));
    if (r != 0) LogLine(channel, "Keepalive not set on socket %d (error %d)\r\n", static_cast<int>(socket), static_cast<int>(r));
}

int32_t KeepAliveSetInteger(Channel *channel, int32_t value) {
    if (value < 0 || value > kKeepAliveMaxSeconds) return ZEB_CANNOT_COMPLY;
    // Every connection made from now on, and the control connection that
    // stands already (a transfer under way keeps what its data connection
    // was given).
    channel->KeepAliveIdle = value;
    ApplyKeepAlive(channel, channel->ControlSock);
    return value;
}

int32_t KeepAliveGetInteger(const Channel *channel) { return channel->KeepAliveIdle; }
