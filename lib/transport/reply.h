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
// The same, right after a look at the control socket (a refill of its
// queue) that found it writable, when writableSeen says so and no other
// send went between: the look is not made a second time. Over TLS the
// writability is always asked.
int32_t SendCommandAfterLook(Channel *channel, bool writableSeen);

struct ReplyCode {
    int32_t Code;      // the leading decimal digits (at most ten); 0 for none
    uint32_t Offset;   // position behind the characters examined: the digits
                       // and the character that ended them, unless that was
                       // the end of the text
};
ReplyCode ParseReplyCode(const char *text);

// The reply reader. A reply is taken from the control queue one whole line
// at a time and assembled in the channel's Reply record, so that a reply
// that arrives in pieces is read across as many driver steps as it takes.
// Lines: "r: " and "c: " in the log for the lines before the last, the
// FtpResponse line for each line above 400; the last line stays in
// ResponseText (with ServerCode and ResponseRest) for the step's "R: " trace.
constexpr int32_t kReplyPending = 0;       // the reply has not ended yet
constexpr int32_t kReplyPreliminary = -1000;  // a 1xx reply was read where a completion is due

// Results at or below this are negated socket errors.
constexpr int32_t kFirstSocketError = -10000;

constexpr int32_t kReplyAny = 0;         // any reply ends the read, 1xx included
constexpr int32_t kReplyCompletion = 1;  // a 1xx reply is preliminary: the read goes on

// One bounded look (a few receives and lines at most, no wait):
// kReplyPending while the reply has not ended; the length of its last line
// (>= 3) when a reply below 400 has ended; kReplyPreliminary when expect is
// kReplyCompletion and a 1xx reply was read (the next reply is still due);
// -18 for a reply whose first or last line has a code of 400 or more; -34
// for a first line that is not three digits naming a code from 100 to 599;
// -33 for a reply longer than kReplyBudget; -1 when the connection closed,
// the negated socket error (-10054 for a reset) when a receive failed; -22
// once deadline (0 = none) has passed; -1 also when there is no control
// socket at all.
int32_t ReplyStep(Channel *channel, int32_t expect, uint32_t deadline);
// Forgets the reply under way (a new command, after the control queue was
// drained); whether a reply is due stays. A new connection clears the whole
// Reply record instead.
void ReplyReset(Channel *channel);
// ReplyStep in a loop, with kReplyAny, until the reply has ended or the
// channel's TimeStop (ResponseWait from now when it is 0) has passed (-22).
int32_t ReadReply(Channel *channel);
