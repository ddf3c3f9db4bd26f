// The table of 416 guarded memory blocks: 13 per channel. Every block a
// channel uses is created here in zebAttach and freed here in zebRelease;
// this is the only file pair of the library that allocates.
#pragma once

#include <cstdint>

struct BufferSlot {
    uintptr_t Handle;   // the allocation; 0 = slot not in use
    uint8_t *Address;   // start of the block (the guard byte in front)
    uint32_t Size;      // nominal size of the buffer plus 2
    uint16_t Id;        // the entry's own number, written by ResetSlots
};

extern BufferSlot SlotTable[];

constexpr uint8_t kGuardFront = 'U';
constexpr uint8_t kGuardBack = 'z';

// Result codes of the slot operations (internal; seen only in the log).
constexpr int32_t kSlotBadNumber = -100;
constexpr int32_t kSlotNoMemory = -102;
constexpr int32_t kSlotInUse = -103;
constexpr int32_t kSlotNotInUse = -104;
constexpr int32_t kSlotBadId = -105;
constexpr int32_t kSlotDamaged = -106;

void ResetSlots();
int32_t AllocateSlot(int32_t slot, uint32_t size);
void *SlotAddress(int32_t slot);
int32_t CheckSlot(int32_t slot);
int32_t FreeSlot(int32_t slot);
void *AllocateBuffer(int32_t channel, int32_t buffer, uint32_t size);
void ReleaseBuffers(int32_t channel, int32_t first, int32_t last);
void LogSlotError(const char *text, int32_t channel, int32_t buffer, int32_t code);

// The bulk buffer of a channel (an extension; see slots.cpp): the address
// of size guarded bytes, the earlier buffer given back first; null when the
// system has no memory for it ("AllocateMemory Error" with index 13 in the
// channel's log). ReleaseBulkBuffer gives it back, unless its guards are
// damaged ("FreeMemory Error", the block left alone).
void *AllocateBulkBuffer(int32_t channel, uint32_t size);
void ReleaseBulkBuffer(int32_t channel);
bool BulkBufferHeld(int32_t channel);
// The batch block of a channel, the same way (index 14 in the log lines).
void *AllocateBatchBuffer(int32_t channel, uint32_t size);
void ReleaseBatchBuffer(int32_t channel);

// Characters before the first zero byte, at most 8192. Every log line is
// written with this length.
uint32_t BoundedLength(const char *text);
