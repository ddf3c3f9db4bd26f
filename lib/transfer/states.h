// The data-transfer states, joined into the driver's one list of states
// (driver/states.h): data connection, download, listing, upload.
//
// ZEB_STATE(number, function, file)
#pragma once

#define ZEB_TRANSFER_STATES(ZEB_STATE)
