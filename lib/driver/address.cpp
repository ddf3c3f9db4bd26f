// What a channel learns about addresses: the dotted-address rule for server
// names and the local address of the control connection.
#include "driver/address.h"

#include <cstring>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/slots.h"
#include "transport/text.h"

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
            // Checked after each digit, so number is at most 255 before the next multiplication
            // and cannot overflow, however long the run of digits. Leading zeros pass: 0010 reads
            // as 10.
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
    // Written only once the whole name has passed; a caller that just wants the verdict may pass
    // null.
    if (value) *value = address;
    return true;
}

uint32_t FormatDottedAddress(uint32_t address, char *buffer, uint32_t size) {
    if (!buffer || size < 17) return 0;
    return PlatFormat(buffer, size, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                      (address >> 8) & 0xFFu, address & 0xFFu);
}

// Returns 1, or -6 without a control socket or when the query fails, with the channel's address
// fields unchanged. The family comes from ServerAddress, which must therefore be set first. The
// IPv6 path leaves LocalIP and LocalIPText alone.
int32_t ReadLocalAddress(Channel *channel) {
    if (IsIpv6Channel(channel)) {
        PlatAddress local;
        if (channel->ControlSock == 0 || PlatSocketLocalAddressOf(channel->ControlSock, &local) != 0) return -6;
        channel->LocalAddress = local;
        PlatAddressToText(&local, channel->LocalAddressText, sizeof channel->LocalAddressText);
        return 1;
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    if (channel->ControlSock == 0 || PlatSocketLocalAddress(channel->ControlSock, &ip, &port) != 0) return -6;
    channel->LocalIP = ip;
    FormatDottedAddress(ip, channel->LocalIPText, sizeof channel->LocalIPText);
    channel->LocalAddress = AddressOfIpv4(ip, port);
    // CopyText's count leaves out the terminator, hence the size less 1.
    CopyText(channel->LocalAddressText, channel->LocalIPText, sizeof channel->LocalAddressText - 1);
    return 1;
}

bool IsIpv6Channel(const Channel *channel) { return channel->ServerAddress.Family == kPlatFamilyV6; }

// Accepts the address with or without brackets; address is written only on success.
bool ReadIpv6Literal(const char *name, PlatAddress *address) {
    char bare[kPlatAddressTextSize];
    uint32_t length = BoundedLength(name);
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
        ++name;
        length -= 2;
    }
    // Refuses "[]", whose length is now 0, and keeps one byte of bare for the terminator.
    if (length == 0 || length >= sizeof bare) return false;
    // The copy drops a closing bracket, which a parser reading up to the terminator would
    // otherwise meet.
    std::memcpy(bare, name, length);
    bare[length] = 0;
    PlatAddress found;
    if (!PlatAddressFromText(bare, &found) || found.Family != kPlatFamilyV6) return false;
    *address = found;
    return true;
}

PlatAddress AddressOfIpv4(uint32_t ip, uint16_t port) {
    PlatAddress address{};
    address.Family = kPlatFamilyV4;
    address.Port = port;
    address.Bytes[0] = static_cast<uint8_t>(ip >> 24);
    address.Bytes[1] = static_cast<uint8_t>(ip >> 16);
    address.Bytes[2] = static_cast<uint8_t>(ip >> 8);
    address.Bytes[3] = static_cast<uint8_t>(ip);
    return address;
}

// The family is not checked: an IPv6 address would yield its first four bytes. Widening before the
// shift keeps a first byte of 128 or more out of int's sign bit.
uint32_t Ipv4OfAddress(const PlatAddress &address) {
    return (uint32_t{address.Bytes[0]} << 24) | (uint32_t{address.Bytes[1]} << 16) | (uint32_t{address.Bytes[2]} << 8) |
           address.Bytes[3];
}

// Ports are not compared, so two connections to one host match.
bool SameHost(const PlatAddress &a, const PlatAddress &b) {
    if (a.Family != b.Family) return false;
    return std::memcmp(a.Bytes, b.Bytes, a.Family == kPlatFamilyV6 ? 16 : 4) == 0;
}

void AbandonLookup(Channel *channel) {
    if (channel->LookupHandle == 0) return;
    PlatLookupAbandon(channel->LookupHandle);
    // Clearing the handle makes a second call do nothing.
    channel->LookupHandle = 0;
    LogText(channel, "Name lookup given up\r\n");
}
