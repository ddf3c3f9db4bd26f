// The client side of the FTP control dialogue: sending command lines and
// reading single- and multi-line replies.
#pragma once

#include <cstdint>

struct Channel;
struct PlatTlsConn;

// length when every byte was sent; -1 when the socket did not become writable
// within ResponseWait; the negated socket error when a send failed.
int32_t SendAll(uint32_t socket, const void *data, uint32_t length);
// SendAll through the TLS connection tls over socket; plain SendAll when tls
// is null. Negative results as for SendAll, and the TLS failure codes.
int32_t SendAllOn(PlatTlsConn *tls, uint32_t socket, const void *data, uint32_t length);
// SendAll of the channel's CommandLine on its control connection.
int32_t SendCommand(Channel *channel);

struct ReplyCode {
    int32_t Code;      // the leading decimal digits (at most ten); 0 for none
    uint32_t Offset;   // position behind the characters examined: the digits
                       // and the character that ended them, unless that was
                       // the end of the text
};
ReplyCode ParseReplyCode(const char *text);

// Length of the last line of a successful reply (now in ResponseText);
// -18 for a reply with a code of 400 or more, read to its last line; -1 when
// the connection closed before the reply was complete, the negated socket
// error (-10054 for a reset) when a receive failed; -22 when no complete
// reply came before the channel's TimeStop (or within ResponseWait when
// TimeStop is 0); 1 when the channel has no control socket.
int32_t ReadReply(Channel *channel);
