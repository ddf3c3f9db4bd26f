// What a channel's next step waits for: the sockets and events that would
// let it move on, and the time by which it must run anyway (its deadline, a
// designed pause, a timer inside a state). The blocking loop sleeps on it
// between two steps; the caller-driven style reads it through the query
// codes 160-162 (an event loop) or sleeps on several channels at once in
// zebWait.
#pragma once

#include <cstdint>

#include "frame/codes.h"
#include "platform/platform.h"
#include "zeb32.h"

struct Channel;

// No more than two sockets: the one the state waits on, and the control
// connection where a refusal may come instead (an accept, a data handshake,
// the end of a TLS upload).
constexpr int32_t kStepWaitItems = 2;

struct ReceiveQueue;

struct StepWait {
    PlatWaitItem Items[kStepWaitItems];  // the first is the one the queries name
    ReceiveQueue *Queues[kStepWaitItems];  // the queue the step reads the item's socket through; null: none
    int32_t Count;                       // entries of Items in use
    int32_t Ms;                          // until the step must run anyway; 0 now; -1 idle
};

// The wait of the channel's next step, seen at tick now.
StepWait WaitOfChannel(Channel *channel, uint32_t now);

// The blocking loop between two steps: sleeps in the system on what the
// next step waits for, until it is ready or its time has come. Returns at
// once when the step can run now, and leaves a designed pause (WaitUntil)
// to the step, which takes it as it always did. A socket it found readable
// is noted in the queue the step reads it through, whose refill then
// receives without asking again (QueueNoteReadable); the caller forgets the
// notes once that step has run.
// What the channel's queues noted of earlier looks is forgotten when it
// sleeps.
void AwaitNextStep(Channel *channel);

// The wait queries, which this file answers.
inline constexpr CodeRange kWaitCodes{ZEB_GET_WAIT_SOCKET, ZEB_GET_WAIT_TIME};
int32_t WaitGetInteger(Channel *channel, int32_t code);
