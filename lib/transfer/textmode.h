// TYPE A line ends (zebSetInteger code 171, off by default). FTP carries
// text as NVT-ASCII, every line ending in CR LF (RFC 959); a text file on
// POSIX ends its lines in LF alone. With the setting on, a TYPE A download
// writes each CR LF as the local line end and an upload sends each LF that
// no CR precedes as CR LF. Listings and TYPE I transfers are never changed.
// The designed step and the bulk copy both move their blocks through here;
// splice and sendfile cannot change bytes, so a converting transfer copies.
#pragma once

#include <cstdint>

#include "frame/codes.h"
#include "zeb32.h"

struct Channel;

// Whether the channel's present transfer converts: the setting is on and
// the transfer type is A.
bool ConvertsLineEnds(const Channel *channel);
// A new transfer's file was opened: nothing of the last one is held.
void BeginTextTransfer(Channel *channel);

// A received block of n bytes into the transfer's file, converted when the
// transfer converts (the block is changed in place). True when the file
// took all of it; *taken gets the received bytes that reached the file,
// for the counts.
bool WriteReceived(Channel *channel, uint8_t *block, uint32_t n, uint32_t *taken);
// The end of a download: a CR held back from the last block, which no LF
// followed, goes into the file. False when the file did not take it.
bool FinishReceived(Channel *channel);

// The next block to send into buffer, which has room bytes: up to size
// bytes of the file, converted when the transfer converts (then at most
// room / 2 are read, so that every LF can grow into CR LF). The bytes held
// (> 0), 0 at the end of the file, -1 when the file cannot be read.
int32_t ReadToSend(Channel *channel, uint8_t *buffer, uint32_t size, uint32_t room);

// The zebSetInteger / zebGetInteger code of TYPE A line ends, which this
// file answers.
inline constexpr CodeRange kLineEndCodes{ZEB_SET_TEXT_LINE_ENDS};
int32_t LineEndSetInteger(Channel *channel, int32_t value);
int32_t LineEndGetInteger(const Channel *channel);
