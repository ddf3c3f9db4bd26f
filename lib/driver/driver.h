// The driver step and the state patterns that the states of every phase
// share: arming a reply, sending a command, awaiting a reply, arming a
// transfer. The blocking style is this same step called in a loop
// (RunOperation); there is no second code path.
#pragma once

#include <cstdint>

struct Channel;

// What a state function returns when it ran normally: the step then writes
// its trace and returns NextState. Any other value is the result of the
// error funnel, which the step returns at once.
constexpr int32_t kStateContinues = INT32_MIN;

// One step of the channel's state machine (zebDriver without the checks).
int32_t DriverStep(Channel *channel);

// The rest of the operation frame, after the marker line and the copy of
// the arguments: arms firstState with cleared timers; with AutoCall 0 returns
// 0 at once; otherwise discards unread control data (when drain is set) and
// runs DriverStep, yielding between calls, while it returns a value above 0.
int32_t RunOperation(Channel *channel, int32_t firstState, bool drain);

// The two halves of RunOperation, for exports that do work between them.
void ArmOperation(Channel *channel, int32_t firstState);
int32_t DriveOperation(Channel *channel, bool drain);

// Arm: WaitUntil = now + StateDelay, TimeStop = now + ResponseWait, NextState = next.
void Arm(Channel *channel, uint32_t now, int32_t next);

// Command state: empties ResponseText, formats the line into CommandLine and
// sends it. A failed send goes through the error funnel with the sender's
// result and libraryCode, and that result is returned. Otherwise the reply
// state is armed and kStateContinues returned.
int32_t SendCommandState(Channel *channel, uint32_t now, int32_t replyState, int32_t libraryCode,
                         const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

// How the server ended the control connection when a refill has seen its
// end and nothing it sent before is still unread: -1 for its close, the
// socket error for a reset. 0 while the connection stands (or its last
// bytes wait to be read).
int32_t ControlConnectionEnd(const Channel *channel);
// Discards what the control queue holds unread and notes that it has just
// been drained, so that the command sent next does not look again.
void DrainControl(Channel *channel);
// A command line held for room on the control connection is given up: the
// operation ends or another begins, and it never went.
void ForgetHeldLine(Channel *channel);

// The command state for a line already in CommandLine (raw commands).
int32_t SendPreparedLine(Channel *channel, uint32_t now, int32_t replyState, int32_t libraryCode);

// Whether a command line is PASS with an argument, which must never be logged.
bool IsPasswordCommand(const char *line);

// Reply state, where a completion reply is due: 0 while the reply has not
// ended (the state runs again; also after a preliminary 1xx reply, which
// this step traces); above 0 when a reply below 400 was read (its last line
// is in ResponseText); below 0 when the operation ended through the error
// funnel, with that result (ReplyFailure).
int32_t AwaitReply(Channel *channel);
// The same for the first reply to a transfer command, where 1xx is the
// expected answer and ends the read.
int32_t AwaitFirstReply(Channel *channel);
// A failed reply read through the error funnel: a socket error as the socket
// code (beside -20); a time-out, an over-long reply (-33) or one that is not
// a reply (-34) also close the control connection, which can no longer tell
// one reply from the next.
int32_t ReplyFailure(Channel *channel, int32_t r);

// Closes the control socket after pause ms (its TLS, if any, with
// close_notify when notify is set); TLS records left without a socket are
// freed too. Defined with the login, which opens the socket.
void CloseControlSocket(Channel *channel, bool notify, int32_t pause);

// The goodbye of zebClose (login.cpp): QUIT is sent in the first state and
// its reply read in the second.
constexpr int32_t kQuitSendState = 220;
constexpr int32_t kQuitReplyState = 221;
inline bool IsQuitState(int32_t state) { return state == kQuitSendState || state == kQuitReplyState; }

// Ends a QUIT chain: the control socket closed after the close pause, and
// the log. Defined with the login.
void FinishClose(Channel *channel);

// Closes the control connection at once, sending nothing more (TLS is
// dropped without close_notify) and forgetting what its queue and reply
// reader held; later commands fail until zebConnect.
void DropControlConnection(Channel *channel);

// The plain reply state: once a reply below 400 has been read, the chain goes
// on at next (0 ends the operation); until then the state runs again.
int32_t ReplyThen(Channel *channel, int32_t next);

// Transfer arming after a command that opens a data transfer: the tick is read
// again; WaitUntil = now + StateDelay; TimeStop = now + DataConnectWait;
// passive mode goes to next, active mode waits for the server's connection
// first (920) and then goes on at next.
void ArmTransfer(Channel *channel, int32_t next);
// The same with a deadline of wait ms (a listing waits ResponseWait).
void ArmTransferWithin(Channel *channel, int32_t next, int32_t wait);

// The time text of a tick: "%3ld.%3ld" of its low 19 bits in seconds and
// milliseconds, blanks replaced by zeros ("005.007" for tick 5007).
const char *TimeText(uint32_t tick, char *buffer /* at least 16 bytes */);

// Declarations of every state function, from the list.
#include "driver/states.h"
#define ZEB_DECLARE_STATE(number, function, file) int32_t function(Channel *channel, uint32_t now);
ZEB_STATES(ZEB_DECLARE_STATE)
#undef ZEB_DECLARE_STATE
