// What a channel learns about addresses: the dotted-address rule for server
// names and the local address of the control connection.
#include "driver/address.h"

#include "frame/channel.h"
#include "frame/log.h"

// The first four fields, separated by ".", must each be decimal digits only
// and below 256; an empty field counts as 0; a "." after the fourth field and
// whatever follows are ignored. A name that ends before its fourth field is a
// host name.
bool IsDottedAddress(const char *name, uint32_t *value) {
    uint32_t address = 0;
    const char *p = name;
    for (int field = 0; field < 4; ++field) {
        uint32_t number = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + static_cast<uint32_t>(*p - '0');
            if (number > 255) return false;
            ++p;
            ++digits;
        }
        (void)digits;
        address = (address << 8) | number;
        if (field < 3) {
            if (*p != '.') return false;
            ++p;
        } else if (*p != 0 && *p != '.') {
            return false;
        }
    }
    if (value) *value = address;
    return true;
}

uint32_t FormatDottedAddress(uint32_t address, char *buffer, uint32_t size) {
    if (!buffer || size < 17) return 0;
    return PlatFormat(buffer, size, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                      (address >> 8) & 0xFFu, address & 0xFFu);
}

int32_t ReadLocalAddress(Channel *channel) {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (channel->ControlSock == 0 || PlatSocketLocalAddress(channel->ControlSock, &ip, &port) != 0) return -6;
    channel->ServerAddr = WireAddress(ip, port);
    channel->LocalIP = ip;
    FormatDottedAddress(ip, channel->LocalIPText, sizeof channel->LocalIPText);
    return 1;
}

SockAddrV4 WireAddress(uint32_t ip, uint16_t port) {
    SockAddrV4 address{};
    address.Family = 2;
    address.Port = static_cast<uint16_t>((port >> 8) | (port << 8));
    address.Addr = ((ip & 0xFFu) << 24) | ((ip & 0xFF00u) << 8) | ((ip >> 8) & 0xFF00u) | (ip >> 24);
    return address;
}
