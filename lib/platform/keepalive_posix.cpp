// TCP keepalive over POSIX sockets: SO_KEEPALIVE, and on Linux the idle time
// before the first probe and the time between probes (TCP_KEEPIDLE,
// TCP_KEEPINTVL), as curl sets them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix_sockets.h"

namespace {

int32_t SetOption(uint32_t socket, int level, int name, int value) {
    if (setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) == 0) return 0;
    return PosixSocketError(errno);
}

}  // namespace

int32_t PlatSocketSetKeepAlive(uint32_t socket, uint32_t idleSeconds, uint32_t intervalSeconds) {
    if (idleSeconds == 0) return SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 0);
    if (int32_t r = SetOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1); r != 0) return r;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    if (int32_t r = SetOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idleSeconds)); r != 0) return r;
    if (int32_t r = SetOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intervalSeconds)); r != 0)
        return r;
#else
    (void)intervalSeconds;
#endif
    return 0;
}
