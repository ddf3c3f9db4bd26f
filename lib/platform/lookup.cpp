// The pool of name lookups that run beside the driver's steps, the same on
// both targets; lookup_posix.cpp and lookup_win32.cpp start the threads.
//
// A record passes through these states, each change one atomic step:
//   free -> running        the starter claimed it, filled it, started the thread
//   running -> answered    the thread wrote the answer (and lets go of the record)
//   answered -> free       the owner read the answer, or gave it up
//   running -> abandoned   the owner gave the lookup up while the system looks
//   abandoned -> free      the thread, once the system has answered
// So exactly one side frees a record, and the thread never touches it after
// it has let go: whoever holds the handle may reuse the record at once.
#include <atomic>
#include <cstring>

#include "platform/lookup_thread.h"
#include "platform/platform.h"

namespace {

enum RecordState : int32_t {
    kFree = 0,
    kClaimed = 1,  // a starter is filling it in
    kRunning = 2,
    kAnswered = 3,
    kAbandoned = 4,
};

struct LookupRecord {
    std::atomic<int32_t> State;        // RecordState
    std::atomic<uint32_t> Generation;  // counts the record's lookups: a handle names one of them
    // Written by the starter before the thread starts, read by the thread.
    PlatLookupKind Kind;
    int32_t (*Ipv4Seam)(const char *name, uint32_t *addresses, int32_t capacity);
    int32_t (*AnyFamilySeam)(const char *name, PlatAddress *addresses, int32_t capacity);
    char Name[kPlatLookupNameSize];
    // Written by the thread before it sets answered, read by the owner after.
    int32_t Result;
    PlatAddress Found[kPlatLookupAddresses];
};

LookupRecord Pool[kPlatLookupRecords];

// A handle: the record's number plus one in the low bits (so never 0), the
// generation of its lookup above them.
constexpr uint32_t kIndexBits = 7;
static_assert(kPlatLookupRecords < (1 << kIndexBits));

uint32_t HandleOf(int32_t index, uint32_t generation) {
    return (generation << kIndexBits) | static_cast<uint32_t>(index + 1);
}

LookupRecord *RecordOf(uint32_t handle) {
    int32_t index = static_cast<int32_t>(handle & ((1u << kIndexBits) - 1)) - 1;
    if (index < 0 || index >= kPlatLookupRecords) return nullptr;
    LookupRecord *record = &Pool[index];
    uint32_t generation = record->Generation.load(std::memory_order_relaxed) & (~0u >> kIndexBits);
    return generation == handle >> kIndexBits ? record : nullptr;
}

int32_t AnswerIpv4(LookupRecord *record) {
    uint32_t found[kPlatLookupAddresses];
    int32_t r = record->Ipv4Seam ? record->Ipv4Seam(record->Name, found, kPlatLookupAddresses)
                                 : SystemHostLookup(record->Name, found, kPlatLookupAddresses);
    if (r > kPlatLookupAddresses) r = kPlatLookupAddresses;
    for (int32_t i = 0; i < r; ++i) {
        PlatAddress address{};
        address.Family = kPlatFamilyV4;
        address.Bytes[0] = static_cast<uint8_t>(found[i] >> 24);
        address.Bytes[1] = static_cast<uint8_t>(found[i] >> 16);
        address.Bytes[2] = static_cast<uint8_t>(found[i] >> 8);
        address.Bytes[3] = static_cast<uint8_t>(found[i]);
        record->Found[i] = address;
    }
    return r;
}

int32_t AnswerAnyFamily(LookupRecord *record) {
    int32_t r = record->AnyFamilySeam ? record->AnyFamilySeam(record->Name, record->Found, kPlatLookupAddresses)
                                      : SystemHostLookupAddresses(record->Name, record->Found, kPlatLookupAddresses);
    return r > kPlatLookupAddresses ? kPlatLookupAddresses : r;
}

}  // namespace

void LookupThreadBody(void *argument) {
    LookupRecord *record = static_cast<LookupRecord *>(argument);
    int32_t r = record->Kind == PlatLookupIpv4 ? AnswerIpv4(record) : AnswerAnyFamily(record);
    // An answer without an address is no data, never "still looking".
    record->Result = r == 0 ? -11004 : r;
    int32_t expected = kRunning;
    // Release: the owner that sees the answer sees what was written into it.
    if (record->State.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel)) return;
    // Given up meanwhile: nobody will read the answer.
    record->State.store(kFree, std::memory_order_release);
}

uint32_t PlatLookupStart(const char *name, PlatLookupKind kind) {
    if (Seams.LookupBesideOff || !name) return 0;
    size_t length = strnlen(name, kPlatLookupNameSize);
    if (length >= kPlatLookupNameSize) return 0;
    for (int32_t index = 0; index < kPlatLookupRecords; ++index) {
        LookupRecord *record = &Pool[index];
        int32_t expected = kFree;
        if (!record->State.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) continue;
        uint32_t generation = (record->Generation.load(std::memory_order_relaxed) + 1) & (~0u >> kIndexBits);
        record->Generation.store(generation, std::memory_order_relaxed);
        record->Kind = kind;
        // The seams of this moment answer the lookup, whatever a test sets
        // while the thread runs.
        record->Ipv4Seam = Seams.HostLookup;
        record->AnyFamilySeam = Seams.HostLookupAddresses;
        std::memcpy(record->Name, name, length);
        record->Name[length] = 0;
        record->Result = 0;
        record->State.store(kRunning, std::memory_order_relaxed);
        // Starting the thread publishes everything written above to it.
        if (!LookupThreadStart(record)) {
            record->State.store(kFree, std::memory_order_release);
            return 0;
        }
        return HandleOf(index, generation);
    }
    return 0;
}

int32_t PlatLookupCollect(uint32_t handle, PlatAddress *addresses, int32_t capacity) {
    LookupRecord *record = RecordOf(handle);
    if (!record) return -10022;
    int32_t state = record->State.load(std::memory_order_acquire);
    if (state == kRunning) return kPlatLookupPending;
    if (state != kAnswered) return -10022;
    int32_t r = record->Result;
    for (int32_t i = 0; i < r && i < capacity; ++i) addresses[i] = record->Found[i];
    record->State.store(kFree, std::memory_order_release);
    return r;
}

void PlatLookupAbandon(uint32_t handle) {
    LookupRecord *record = RecordOf(handle);
    if (!record) return;
    int32_t expected = kRunning;
    if (record->State.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) return;
    if (expected == kAnswered) record->State.store(kFree, std::memory_order_release);
}

int32_t PlatLookupsHeld() {
    int32_t held = 0;
    for (const LookupRecord &record : Pool)
        if (record.State.load(std::memory_order_acquire) != kFree) ++held;
    return held;
}
