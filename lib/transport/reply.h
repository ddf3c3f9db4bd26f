// The client side of the FTP control dialogue: sending command lines and
// reading single- and multi-line replies.
#pragma once

#include <cstdint>

struct Channel;

// length when every byte was sent; -1 when the socket did not become writable
// within ResponseWait; the negated socket error when a send failed.
int32_t SendAll(uint32_t socket, const void *data, uint32_t length);
// SendAll of the channel's CommandLine on its control socket.
int32_t SendCommand(Channel *channel);

struct ReplyCode {
    int32_t Code;      // the leading decimal digits (at most ten)
    uint32_t Offset;   // position behind the characters examined
};
ReplyCode ParseReplyCode(const char *text);

// Length of the last line of a successful reply (now in ResponseText);
// -18 for a reply code of 400 or more; -1 when the connection closed or failed
// before the reply was complete; -22 when the reply did not complete in time;
// 1 when the channel has no control socket.
int32_t ReadReply(Channel *channel);
