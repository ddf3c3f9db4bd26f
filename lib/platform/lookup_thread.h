// Inside the platform layer only: what the lookup pool (lookup.cpp) needs
// from each target. The pool itself is the same on both.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The system's own lookups, without the seams: a lookup's thread calls the
// seam it was started with, or these. socket_*.cpp and address_*.cpp.
int32_t SystemHostLookup(const char *name, uint32_t *addresses, int32_t capacity);
int32_t SystemHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity);

// Runs LookupThreadBody(record) on a new thread that nobody waits for; false
// when no thread can be started (nothing has then run). lookup_*.cpp.
bool LookupThreadStart(void *record);
// The work of a lookup's thread, from its start to the moment it lets go of
// its record. lookup.cpp.
void LookupThreadBody(void *record);
