#pragma once

#include <cstdint>

#include "platform/platform.h"

struct Channel;

// Whether name counts as a dotted IPv4 address; its value (host order) in *value.
bool IsDottedAddress(const char *name, uint32_t *value);
// Reads the local address of the control socket into LocalAddress and
// LocalAddressText, and on an IPv4 channel into LocalIP and LocalIPText as
// well. 1, or -6 when it cannot be read.
int32_t ReadLocalAddress(Channel *channel);
// address (host order) as "a.b.c.d"; nothing is written and 0 returned when
// the buffer holds fewer than 17 characters. Returns the text's length.
uint32_t FormatDottedAddress(uint32_t address, char *buffer, uint32_t size);

// Which families a host name is looked up in (code 124).
enum AddressFamilyValue : int32_t {
    kAddressFamilyIpv4 = 0,  // IPv4 alone, AddressChoice picks the address (as designed)
    kAddressFamilyBoth = 1,  // IPv6 and IPv4 in the system's order, each tried in turn
    kAddressFamilyIpv6 = 2,  // IPv6 alone, each tried in turn
};

// Whether the channel's control connection is an IPv6 one: its data
// connections then use EPSV/EPRT and addresses of that family.
bool IsIpv6Channel(const Channel *channel);
// Whether name is an IPv6 address in numeric form, bare ("::1") or in the
// brackets of a URL ("[::1]"); the address in *address.
bool ReadIpv6Literal(const char *name, PlatAddress *address);
// An IPv4 address (host order) and port as an address of either family,
// and back.
PlatAddress AddressOfIpv4(uint32_t ip, uint16_t port);
uint32_t Ipv4OfAddress(const PlatAddress &address);
// Whether both name the same host (the ports are not compared).
bool SameHost(const PlatAddress &a, const PlatAddress &b);

// Gives up the lookup of the server's name that runs beside the step, when
// one does (LookupHandle): its thread lets go of it once the system answers,
// and nothing of it reaches the channel. Logged as "Name lookup given up".
void AbandonLookup(Channel *channel);
