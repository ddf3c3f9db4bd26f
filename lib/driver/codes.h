// The driver's settings and queries by number (see frame/codes.h).
#pragma once

#include "frame/codes.h"

// The blocking style, the connect and its addresses, TLS.
extern const LayerCodes DriverCodes;
