// The transport's settings and queries by number (see frame/codes.h).
#pragma once

#include "frame/codes.h"

// Keepalive, the control connection, its replies and the data queue's reads.
extern const LayerCodes TransportCodes;
