// The guarded buffer slots. This file and the platform's block allocator are
// the only places where the library allocates memory. The thirteen buffers
// of every channel are allocated only inside zebAttach and freed only inside
// zebRelease. The exceptions are the bulk buffer and the batch block at the
// end of this file: extensions that the application asks for (zebSetInteger
// codes 110 and 180), made when they are asked for, in the same guarded
// layout, and given back when the application turns them off or at
// zebRelease. The designed path never touches them.
#include "frame/slots.h"

#include "frame/channel.h"
#include "frame/log.h"

BufferSlot SlotTable[kSlotCount];

void ResetSlots() {
    for (int32_t n = 0; n < kSlotCount; ++n) {
        SlotTable[n].Id = static_cast<uint16_t>(n);
        SlotTable[n].Handle = 0;
        SlotTable[n].Size = 0;
    }
}

// Slot numbers are taken as 16-bit unsigned values, as they were stored.
static bool SlotOutOfRange(int32_t slot) { return static_cast<uint16_t>(slot) >= kSlotCount; }

// The block of an entry already checked: size + 5 zero-filled bytes with
// the guards around the buffer. With an alignment, the allocation is that
// much larger and the block starts inside it where the buffer (byte 1)
// falls on a multiple of it; Address is the block's start, Handle the
// allocation.
static int32_t AllocateBlock(BufferSlot &entry, uint32_t size, uint32_t alignment = 1) {
    void *address = nullptr;
    uintptr_t handle = PlatBlockAlloc(size + 5 + (alignment - 1), &address);
    if (handle == 0 || address == nullptr) return kSlotNoMemory;
    uintptr_t buffer = reinterpret_cast<uintptr_t>(address) + 1;
    buffer = (buffer + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
    entry.Handle = handle;
    entry.Address = reinterpret_cast<uint8_t *>(buffer - 1);
    entry.Size = size + 2;
    entry.Address[0] = kGuardFront;
    entry.Address[size + 3] = kGuardBack;
    return 1;
}

int32_t AllocateSlot(int32_t slot, uint32_t size) {
    if (SlotOutOfRange(slot)) return kSlotBadNumber;
    BufferSlot &entry = SlotTable[static_cast<uint16_t>(slot)];
    if (entry.Id != static_cast<uint16_t>(slot)) return kSlotBadId;
    if (entry.Handle != 0) return kSlotInUse;
    int32_t r = AllocateBlock(entry, size);
    if (r < 0) return r;
    return static_cast<uint16_t>(slot);
}

void *SlotAddress(int32_t slot) {
    if (SlotOutOfRange(slot)) return nullptr;
    BufferSlot &entry = SlotTable[static_cast<uint16_t>(slot)];
    if (entry.Id != static_cast<uint16_t>(slot) || entry.Handle == 0 || entry.Address == nullptr) return nullptr;
    return entry.Address + 1;
}

static int32_t CheckBlock(const BufferSlot &entry) {
    if (entry.Handle == 0 || entry.Address == nullptr || entry.Size == 0) return kSlotNotInUse;
    if (entry.Address[0] != kGuardFront) return kSlotDamaged;
    if (entry.Address[entry.Size + 1] != kGuardBack) return kSlotDamaged;
    return 1;
}

int32_t CheckSlot(int32_t slot) {
    if (SlotOutOfRange(slot)) return kSlotBadNumber;
    BufferSlot &entry = SlotTable[static_cast<uint16_t>(slot)];
    if (entry.Id != static_cast<uint16_t>(slot)) return kSlotBadId;
    return CheckBlock(entry);
}

int32_t FreeSlot(int32_t slot) {
    if (SlotOutOfRange(slot)) return kSlotBadNumber;
    BufferSlot &entry = SlotTable[static_cast<uint16_t>(slot)];
    if (entry.Id != static_cast<uint16_t>(slot)) return kSlotBadId;
    if (entry.Handle == 0) return kSlotNotInUse;
    uintptr_t handle = entry.Handle;
    entry.Handle = 0;  // Address and Size keep their values; only Handle marks the slot free
    PlatBlockFree(handle);
    return 1;
}

void *AllocateBuffer(int32_t channel, int32_t buffer, uint32_t size) {
    int32_t slot = buffer + channel * kBuffersPerChannel;
    int32_t r = AllocateSlot(slot, size);
    if (r < 0) {
        LogSlotError("AllocateMemory Error", channel, buffer, r);
        return nullptr;
    }
    return SlotAddress(slot);
}

void ReleaseBuffers(int32_t channel, int32_t first, int32_t last) {
    for (int32_t buffer = first; buffer <= last; ++buffer) {
        int32_t slot = buffer + channel * kBuffersPerChannel;
        int32_t r = CheckSlot(slot);
        if (r == 1) {
            FreeSlot(slot);
        } else if (r == kSlotBadId || r == kSlotDamaged) {
            // Memory that may no longer be what it seems is left alone.
            LogSlotError("FreeMemory Error", channel, buffer, r);
            return;
        }
    }
}

void LogSlotError(const char *text, int32_t channel, int32_t buffer, int32_t code) {
    if (channel < 0 || channel >= kMaxChannels) return;
    // The line needs the record (for LogFile) and its LogLine buffer; both
    // must still be allocated.
    int32_t recordSlot = channel * kBuffersPerChannel;
    Channel *record = RecordInBuffer(SlotAddress(recordSlot));
    if (!record || record->LogFile == 0) return;
    if (SlotAddress(recordSlot + 12) == nullptr || record->LogLine == nullptr) return;
    LogLine(record, "%s: Chan=%d, Index=%d, Code=%d\r\n", text, static_cast<int>(channel),
            static_cast<int>(buffer), static_cast<int>(code));
}

uint32_t BoundedLength(const char *text) {
    if (!text) return 0;
    uint32_t n = 0;
    while (n < 8192 && text[n] != 0) ++n;
    return n;
}

// ---- The buffers taken on request ----------------------------------------
// The bulk buffer and the batch block: one of each per channel, outside the
// table of 416 so that the designed numbering and release order stay as
// they are. In the log lines they have the indexes 13 and 14. Large and
// taken only on request: an application that asks for neither never
// allocates after zebAttach.
//
// The bulk buffer starts on a page. The kernel copies a file's pages into it and
// out of it (read, write, and the sends of the copying path) at a cost that
// depends on where the buffer lies against those pages: at one byte past a
// 16-byte boundary, where the guard puts it, a 1 MiB buffer from its own
// mapping sat 17 bytes past the page cache's pages, and a TLS upload's reads
// cost twice as much system time as the same reads into a buffer on a page.
// A page more per channel is nothing beside the chunk.
constexpr uint32_t kBulkBufferAlignment = 4096;
// The batch block holds a record with pointers and counters.
constexpr uint32_t kBatchBufferAlignment = 16;

BufferSlot BulkSlotTable[kMaxChannels];
static BufferSlot BatchSlotTable[kMaxChannels];

static BufferSlot *RequestedEntry(BufferSlot *table, int32_t channel) {
    if (channel < 0 || channel >= kMaxChannels) return nullptr;
    BufferSlot &entry = table[channel];
    // Written once: the entry's number is its channel.
    if (entry.Handle == 0) entry.Id = static_cast<uint16_t>(channel);
    return &entry;
}

static void ReleaseRequested(BufferSlot *table, int32_t index, int32_t channel) {
    BufferSlot *entry = RequestedEntry(table, channel);
    if (!entry || entry->Handle == 0) return;
    int32_t r = entry->Id != static_cast<uint16_t>(channel) ? kSlotBadId : CheckBlock(*entry);
    if (r != 1) {
        LogSlotError("FreeMemory Error", channel, index, r);
        return;
    }
    uintptr_t handle = entry->Handle;
    entry->Handle = 0;
    PlatBlockFree(handle);
}

static void *AllocateRequested(BufferSlot *table, int32_t index, int32_t channel, uint32_t size, uint32_t alignment) {
    BufferSlot *entry = RequestedEntry(table, channel);
    if (!entry) return nullptr;
    if (entry->Handle != 0) ReleaseRequested(table, index, channel);
    // A damaged block is left where it is, and no new one replaces it.
    if (entry->Handle != 0) return nullptr;
    int32_t r = AllocateBlock(*entry, size, alignment);
    if (r < 0) {
        LogSlotError("AllocateMemory Error", channel, index, r);
        return nullptr;
    }
    return entry->Address + 1;
}

void *AllocateBulkBuffer(int32_t channel, uint32_t size) {
    return AllocateRequested(BulkSlotTable, kBulkBufferIndex, channel, size, kBulkBufferAlignment);
}

void ReleaseBulkBuffer(int32_t channel) { ReleaseRequested(BulkSlotTable, kBulkBufferIndex, channel); }

bool BulkBufferHeld(int32_t channel) {
    BufferSlot *entry = RequestedEntry(BulkSlotTable, channel);
    return entry && entry->Handle != 0;
}

void *AllocateBatchBuffer(int32_t channel, uint32_t size) {
    return AllocateRequested(BatchSlotTable, kBatchBufferIndex, channel, size, kBatchBufferAlignment);
}

void ReleaseBatchBuffer(int32_t channel) { ReleaseRequested(BatchSlotTable, kBatchBufferIndex, channel); }
