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

// The one closer of the data connection: the listening socket, the data
// connection's TLS (without close_notify) and the data socket, each when
// open, with the given close pause; "Closing listener socket" and "Closing
// data socket" are logged when logged is set.
void CloseDataConnection(Channel *channel, int32_t pause, bool logged);

// Closes the local file, then the data connection (logged), with the given
// close pause.
void EndTransferCleanup(Channel *channel, int32_t pause);
