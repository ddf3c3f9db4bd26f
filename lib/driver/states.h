// The one list of driver states: number, the function that runs it, and the
// file it lives in. The dispatch of the driver step is generated from this
// list, so a state cannot be listed without being run or run without being
// listed. Keep the groups in the order the states run.
//
// ZEB_STATE(number, function, file)
#pragma once

#include "transfer/states.h"

#define ZEB_STATES(ZEB_STATE)                                   \
    /* the reply an earlier command still owes: driver/step.cpp */ \
    ZEB_STATE(90, LateReplyDiscard, step)                       \
    /* connection and login: driver/login.cpp */                \
    ZEB_STATE(101, ConnectStart, login)                         \
    ZEB_STATE(102, ConnectWaitWritable, login)                  \
    ZEB_STATE(103, GreetingRead, login)                         \
    ZEB_STATE(104, UserSend, login)                             \
    ZEB_STATE(105, UserReply, login)                            \
    ZEB_STATE(106, PassSend, login)                             \
    ZEB_STATE(107, PassReply, login)                            \
    /* TLS of the login: driver/tls.cpp */                      \
    ZEB_STATE(110, AuthSend, tls)                               \
    ZEB_STATE(111, AuthReply, tls)                              \
    ZEB_STATE(112, ControlHandshake, tls)                       \
    ZEB_STATE(113, PbszSend, tls)                               \
    ZEB_STATE(114, PbszReply, tls)                              \
    ZEB_STATE(115, ProtSend, tls)                               \
    ZEB_STATE(116, ProtReply, tls)                              \
    /* the features of UTF-8 names: driver/features.cpp */      \
    ZEB_STATE(120, FeatSend, features)                          \
    ZEB_STATE(121, FeatReply, features)                         \
    ZEB_STATE(122, OptsUtf8Send, features)                      \
    ZEB_STATE(123, OptsUtf8Reply, features)                     \
    ZEB_STATE(220, QuitSend, login)                             \
    ZEB_STATE(221, QuitReply, login)                            \
    /* control commands: driver/commands.cpp */                 \
    ZEB_STATE(240, NoopSend, commands)                          \
    ZEB_STATE(241, NoopReply, commands)                         \
    ZEB_STATE(501, CwdSend, commands)                           \
    ZEB_STATE(502, CwdReply, commands)                          \
    ZEB_STATE(521, PwdSend, commands)                           \
    ZEB_STATE(522, PwdReply, commands)                          \
    ZEB_STATE(541, DeleSend, commands)                          \
    ZEB_STATE(542, DeleReply, commands)                         \
    ZEB_STATE(601, RmdSend, commands)                           \
    ZEB_STATE(602, RmdReply, commands)                          \
    ZEB_STATE(610, MkdSend, commands)                           \
    ZEB_STATE(611, MkdReply, commands)                          \
    ZEB_STATE(701, TypeSend, commands)                          \
    ZEB_STATE(702, TypeReply, commands)                         \
    ZEB_STATE(750, RawSend, commands)                           \
    ZEB_STATE(751, RawReply, commands)                          \
    /* commands pipelined: driver/batch.cpp */                  \
    ZEB_STATE(752, BatchExchange, batch)                        \
    /* data transfers: lib/transfer (transfer/states.h) */  \
    ZEB_TRANSFER_STATES(ZEB_STATE)                              \
    /* TLS of a data connection: driver/tls.cpp */              \
    ZEB_STATE(930, DataHandshake, tls)                          \
    ZEB_STATE(931, DataHandshakeFailed, tls)
