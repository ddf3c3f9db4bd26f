// Commands pipelined on the control connection (zebSetInteger code 180): a
// zebCommand of several lines sends them all without waiting for their
// replies and reads the replies while it is still sending, in one state
// (752). Round trips are what a run of short commands costs on a distant
// server; sent together, the lines cost about one.
#pragma once

#include <cstdint>

#include "frame/channel.h"
#include "frame/codes.h"
#include "zeb32.h"

// The longest text a batch takes, and what its lines may grow to on the
// wire: each line gains a CR where it ended with LF alone, and the last
// one a whole CR LF.
constexpr uint32_t kBatchTextLimit = 65536;
constexpr uint32_t kBatchWireSize = 2 * kBatchTextLimit + 2;
// Every reply of a batch is kept up to this many bytes: room for a reply of
// 40 bytes to each of the 6500 shortest lines a batch can hold.
constexpr uint32_t kBatchRepliesSize = 262144;

// The batch block, taken when code 180 is set to 1 (frame/slots.cpp) and
// written only by driver/batch.cpp.
struct CommandBatch {
    uint32_t Length;          // bytes of Wire to send
    uint32_t Sent;            // of them taken by the connection
    uint32_t Logged;          // of them whose lines are in the log
    uint32_t Lines;           // command lines in Wire
    uint32_t Answered;        // of them answered by a final reply
    uint32_t RepliesLength;   // bytes kept in Replies
    uint32_t RepliesBytes;    // bytes of every reply, kept or not
    int32_t Failure;          // result of the first line that failed; 0 = none
    int32_t FailureCode;      // that line's reply code
    uint8_t Running;          // the batch's state has begun and not ended
    uint8_t Flushing;         // every byte was taken, but TLS still holds a record
    char Wire[kBatchWireSize];            // the lines, each with its CR LF
    char Replies[kBatchRepliesSize + 1];  // the replies' lines, as received, terminated
    char ErrorText[kErrorTextSize];       // the first failing reply's text (code 24)
};

// zebCommand with the batch on: the marker, the lines taken (or refused
// with -35, nothing sent and nothing changed) and the operation run.
int32_t RunCommandBatch(Channel *channel, const char *text);

// Before another operation begins: a batch that did not end leaves replies
// owed that would answer the wrong commands, so the control connection is
// closed (the designed reply still due is one reply, never several).
void EndUnfinishedBatch(Channel *channel);

// Whether lines remain to be sent (or TLS holds their last record), for the
// wait of state 752.
bool BatchSending(const Channel *channel);

// The codes of the batch, which this file answers.
inline constexpr CodeRange kBatchIntegerCodes{ZEB_SET_COMMAND_BATCH, ZEB_GET_BATCH_ANSWERED};
inline constexpr CodeRange kBatchStringCodes{ZEB_STR_BATCH_REPLIES};
int32_t BatchSetInteger(Channel *channel, int32_t code, int32_t value);
int32_t BatchGetInteger(const Channel *channel, int32_t code);
int32_t BatchGetString(const Channel *channel, char *output, uint32_t limit);
