// TCP keepalive over Windows Sockets 2: SIO_KEEPALIVE_VALS sets keepalive
// on together with the idle time and the probe interval (in milliseconds)
// in one call; SO_KEEPALIVE alone turns it off. The sockets are the same
// handles as those of socket_win32.cpp, and the error numbers are Winsock's.
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include "platform/platform.h"

int32_t PlatSocketSetKeepAlive(uint32_t socket, uint32_t idleSeconds, uint32_t intervalSeconds) {
    SOCKET native = static_cast<SOCKET>(socket);
    if (idleSeconds == 0) {
        BOOL off = FALSE;
        if (setsockopt(native, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&off), sizeof off) != 0)
            return WSAGetLastError();
        return 0;
    }
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = idleSeconds * 1000u;
    values.keepaliveinterval = intervalSeconds * 1000u;
    DWORD returned = 0;
    if (WSAIoctl(native, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
        return WSAGetLastError();
    return 0;
}
