#pragma once

#include <cstdint>

struct Channel;
struct SockAddrV4;

// Whether name counts as a dotted IPv4 address; its value (host order) in *value.
bool IsDottedAddress(const char *name, uint32_t *value);
// Reads the local address of the control socket into ServerAddr, LocalIP and
// LocalIPText. 1, or -6 when it cannot be read.
int32_t ReadLocalAddress(Channel *channel);
// address (host order) as "a.b.c.d"; nothing is written and 0 returned when
// the buffer holds fewer than 17 characters. Returns the text's length.
uint32_t FormatDottedAddress(uint32_t address, char *buffer, uint32_t size);
// An IPv4 socket address in the wire layout from an address and a port in
// host order.
SockAddrV4 WireAddress(uint32_t ip, uint16_t port);
