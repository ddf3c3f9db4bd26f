// FTPS (RFC 4217): the TLS states of the login (110-116) and of the data
// connection (930), and the hooks by which the login, the transfers and the
// clean-up reach them. With ZEB_TLS_OFF (the default) every hook answers as
// if TLS did not exist.
#pragma once

#include <cstdint>

#include "frame/codes.h"

struct Channel;

// The state after the TCP connection stands: the greeting (103), or, in
// implicit mode, the handshake first.
int32_t TlsAfterConnect(Channel *channel);
// The state after the greeting: USER (104), AUTH TLS in explicit mode, or
// PBSZ once the implicit handshake has been made.
int32_t TlsAfterGreeting(Channel *channel);

// Where PBSZ and PROT stand (Channel::TlsProtection).
constexpr int32_t kProtectionBeforeLogin = 0;        // sent before USER, or not yet
constexpr int32_t kProtectionAfterLogin = 1;         // refused before the login: due after it
constexpr int32_t kProtectionSendingAfterLogin = 2;  // being sent after the login
// The state after the reply to PASS (or where the login ends without a
// password): PBSZ (113) again when the server refused it before the login,
// else the end of zebConnect (0).
int32_t TlsAfterLogin(Channel *channel);

// Called first by a transfer's first reply state (resume is that state):
// when the data connection must be wrapped in TLS and its handshake is not
// done, the handshake state is armed and true returned (the caller returns
// kStateContinues); else false and nothing changes.
bool TlsDataHandshakeFirst(Channel *channel, int32_t resume);

// Ends the TLS of the data connection, with close_notify when notify is set
// (the normal end of a transfer), abortively otherwise. Nothing without TLS.
void TlsEndData(Channel *channel, bool notify);
// The same for the control connection (close_notify on zebClose).
void TlsEndControl(Channel *channel, bool notify);

// Whether a command may go out on the control connection: not while (or
// after) its handshake was begun and never completed, when a command in
// the clear would follow the ClientHello.
bool TlsControlUsable(Channel *channel);

// The codes of the TLS settings and queries, set aside for them whole: the
// driver's table lists this range and sends each of its codes here, and a
// code of it that names nothing yet answers as an unknown code does.
inline constexpr CodeRange kTlsCodes{140, 159};
int32_t TlsSetInteger(Channel *channel, int32_t code, int32_t value);
int32_t TlsGetInteger(Channel *channel, int32_t code);
int32_t TlsSetString(Channel *channel, int32_t code, const char *text);
int32_t TlsGetString(Channel *channel, int32_t code, char *buffer, uint32_t limit);

// How a reply of the TLS dialogue is taken. AUTH TLS: only 234 lets TLS
// begin (RFC 4217 section 4). PBSZ: the size the server asks for, from a
// "PBSZ=n" in its reply; the requested 0 when it names none.
enum class AuthVerdict { Proceed, Refused };
AuthVerdict ReadAuthReply(int32_t code);
// The PBSZ value of a reply text, or -1 when the text names one that is not
// a number that fits in 32 bits.
int64_t ReadPbszReply(const char *text);
