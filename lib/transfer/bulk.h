// The bulk transfer path: an opt-in second way to move the bytes of a
// download, an upload or a listing, chosen per channel with zebSetInteger
// code 110 (its chunk size; 0 = the designed step, the default). One step
// moves what the data socket has (or takes) right now, up to the chunk,
// without the 4096-byte receive queue: on Linux a download goes from the
// socket through a pipe into the file with splice and an upload from the
// file onto the socket with sendfile; elsewhere, or where the kernel refuses,
// large receives, reads, writes and sends through the channel's bulk buffer.
// The states 317, 417 and 817 run it in place of 307, 407 and 807.
#pragma once

#include <cstdint>

struct Channel;

// How a bulk transfer moves its bytes (zebGetInteger code 111); the
// transfer starts with the fastest way the platform offers and falls back
// to copying when the kernel refuses it.
enum BulkPathKind : int32_t {
    kBulkPathNone = 0,      // no bulk transfer has run: the designed step
    kBulkPathCopy = 1,      // receives, reads, writes and sends through BulkBuffer
    kBulkPathSplice = 2,    // socket -> pipe -> file inside the kernel
    kBulkPathSendFile = 3,  // file -> socket inside the kernel
};

// The state that moves the data once the transfer's first reply has been
// read: designed (307, 407, 807) while the bulk path is off, else its bulk
// twin, set up for this transfer.
int32_t DataStateFor(Channel *channel, int32_t designed);

// The summary line of a bulk transfer at its end; nothing for the designed
// step.
void LogBulkSummary(Channel *channel);

// What the bulk path holds beyond the record: its pipe. Closed at release.
void CloseBulkPipe(Channel *channel);
