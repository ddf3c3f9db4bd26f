// The transfers' settings and queries by number (see frame/codes.h).
#pragma once

#include "frame/codes.h"

// The data connection, resume offsets, listings, the bulk path, the counts.
extern const LayerCodes TransferCodes;
