// Every failure of a state ends its operation here.
#pragma once

#include <cstdint>

struct Channel;

// Logs the failure with both codes and the three states, resets the state
// machine to idle, remembers the socket code and closes the local file.
// Returns socketCode when it is negative, else libraryCode.
int32_t ErrorFunnel(Channel *channel, int32_t socketCode, int32_t libraryCode);

// Closes the transfer's local file, when one is open ("Closing file").
void CloseLocalFile(Channel *channel);

// Closes the local file, the listening socket and the data socket, each when
// open, with the given close pause.
void EndTransferCleanup(Channel *channel, int32_t pause);
