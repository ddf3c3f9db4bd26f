// UTF-8 names (zebSetInteger code 172): after the login, FEAT (RFC 2389)
// and, when the server lists UTF8, OPTS UTF8 ON (RFC 2640), states 120-123.
#pragma once

#include <cstdint>

#include "frame/codes.h"
#include "zeb32.h"

struct Channel;

// What query 173 reads: what the last login learnt of the server.
constexpr int32_t kServerUtf8Unknown = 0;   // no UTF8 in FEAT, no FEAT, or the setting was off
constexpr int32_t kServerListsUtf8 = 1;     // FEAT listed UTF8; OPTS UTF8 ON was refused
constexpr int32_t kServerTookOptsUtf8 = 2;  // ... and the server took OPTS UTF8 ON

// Where a login that has just succeeded goes on: FEAT when the channel's
// names are UTF-8, else the end of the operation (0).
int32_t AfterLogin(const Channel *channel);

// Whether a FEAT reply (all its lines, as received) lists the UTF8 feature:
// a feature line, which begins with a blank, whose first word is UTF8 in
// any case.
bool FeaturesListUtf8(const char *reply);

// The zebSetInteger / zebGetInteger codes of UTF-8 names, which this file
// answers.
inline constexpr CodeRange kNameCodingCodes{ZEB_SET_UTF8_NAMES, ZEB_GET_SERVER_UTF8};
int32_t NameCodingSetInteger(Channel *channel, int32_t code, int32_t value);
int32_t NameCodingGetInteger(const Channel *channel, int32_t code);
