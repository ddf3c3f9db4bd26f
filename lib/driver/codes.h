// The driver's settings and queries by number (see frame/codes.h).
#pragma once

#include "frame/codes.h"

// The blocking style and its waits, the connect and its addresses, TLS,
// UTF-8 names.
extern const LayerCodes DriverCodes;
