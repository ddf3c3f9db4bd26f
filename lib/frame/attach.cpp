// The life of the library: zebAttach creates the channels with all their
// buffers, zebRelease frees them again. The operation frame's first checks
// and the count of calls inside the library (ChannelCall) live here too.
#include <atomic>
#include <cstring>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/release.h"
#include "frame/slots.h"
#include "zeb32.h"

Channel *ChannelTable[kMaxChannels];
uint16_t ChannelCount = 0;
PlatLock LibraryLock;
char StartupDescription[257];

Channel *RecordInBuffer(void *buffer) {
    if (!buffer) return nullptr;
    uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t aligned = (address + alignof(Channel) - 1) & ~static_cast<uintptr_t>(alignof(Channel) - 1);
    return reinterpret_cast<Channel *>(aligned);
}

// The gate of the library: the calls inside it in the low bits, and two
// flags. Open: attached, calls may enter. Busy: zebAttach or zebRelease is
// at work; calls are kept out. A call that finds the gate not open has
// counted itself in for a moment and counts itself out again at once, so the
// count may be above 0 while the gate is not open; zebAttach keeps that
// count when it takes the gate.
static std::atomic<uint32_t> Gate{0};
constexpr uint32_t kGateOpen = 0x80000000u;
constexpr uint32_t kGateBusy = 0x40000000u;
constexpr uint32_t kGateCalls = 0x3FFFFFFFu;

bool EnterLibrary() {
    // Acquire: a call that finds the gate open sees the channels that
    // zebAttach made before it opened it.
    uint32_t before = Gate.fetch_add(1, std::memory_order_acquire);
    if (before & kGateOpen) return true;
    Gate.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Release: what the call wrote to its channel is seen by the zebRelease that
// then frees the channel.
void LeaveLibrary() { Gate.fetch_sub(1, std::memory_order_release); }

// Only from inside a call (ChannelCall), where the channels stay as they are.
static Channel *CheckChannel(int32_t channel, int32_t *error) {
    if (ChannelCount == 0) {
        *error = ZEB_NOT_ATTACHED;
        return nullptr;
    }
    if (channel < 0 || channel >= static_cast<int32_t>(ChannelCount)) {
        *error = ZEB_BAD_CHANNEL;
        return nullptr;
    }
    *error = 0;
    return ChannelTable[channel];
}

ChannelCall::ChannelCall(int32_t channel, int32_t *error) {
    Entered = EnterLibrary();
    if (!Entered) {
        *error = ZEB_NOT_ATTACHED;
        return;
    }
    Record = CheckChannel(channel, error);
}

ChannelCall::~ChannelCall() {
    if (Entered) LeaveLibrary();
}

// Each channel owns 128 consecutive local ports for active-mode data
// connections. The channel bits keep the windows of one attach apart; the tick
// bits move the windows of a library attached at another time.
static void PlaceDataPortWindow(Channel *channel, int32_t index, uint32_t channels) {
    uint32_t t = PlatTick() / 4000;
    uint32_t tickBits;
    uint32_t low;
    if (channels <= 8) {
        tickBits = t % 16;
        low = 16384 + tickBits * 1024;
    } else if (channels <= 16) {
        tickBits = t % 8;
        low = 16384 + tickBits * 2048;
    } else {
        tickBits = t % 4;
        low = 16384 + tickBits * 4096;
    }
    low += static_cast<uint32_t>(index) * 128;
    channel->PortTickBits = static_cast<uint8_t>(tickBits);
    channel->DataPortLow = static_cast<uint16_t>(low);
    channel->DataPortHigh = static_cast<uint16_t>(low + 127);
}

static bool CreateChannel(int32_t index, uint32_t channels) {
    Channel *channel = RecordInBuffer(AllocateBuffer(index, 0, kRecordBufferSize));
    ChannelTable[index] = channel;
    if (!channel) return false;
    channel->ServerPort = 21;
    channel->ChannelIndex = index;
    channel->PrevState = -2;
    channel->ThisState = -1;
    channel->WaitWritable = 0;
    channel->AutoCall = 1;

    // The order of allocation is the documented one; the slot numbers fix
    // which buffer is which.
    struct Buffer {
        int32_t Slot;
        uint32_t Size;
        void **Field;
    } buffers[] = {
        {1, kTransferBufferSize, reinterpret_cast<void **>(&channel->TransferBuffer)},
        {4, kNameSize, reinterpret_cast<void **>(&channel->ServerName)},
        {5, kNameSize, reinterpret_cast<void **>(&channel->UserName)},
        {6, kNameSize, reinterpret_cast<void **>(&channel->Password)},
        {2, kCommandLineSize, reinterpret_cast<void **>(&channel->CommandLine)},
        {3, kResponseTextSize, reinterpret_cast<void **>(&channel->ResponseText)},
        {7, kPathSize, reinterpret_cast<void **>(&channel->FileName)},
        {8, kPathSize, reinterpret_cast<void **>(&channel->OtherName)},
        {9, kPathSize, reinterpret_cast<void **>(&channel->ServerDir)},
        {10, kPathSize, reinterpret_cast<void **>(&channel->LocalDir)},
        {11, kPathSize, reinterpret_cast<void **>(&channel->UserCommand)},
        {12, kLogLineSize, reinterpret_cast<void **>(&channel->LogLine)},
    };
    for (const Buffer &buffer : buffers) {
        *buffer.Field = AllocateBuffer(index, buffer.Slot, buffer.Size);
        if (!*buffer.Field) return false;
    }

    channel->PassiveMode = 0;
    channel->KeepAliveIdle = kKeepAliveDefaultSeconds;
    PlaceDataPortWindow(channel, index, channels);
    channel->ControlQueue.Head = channel->ControlQueue.Tail = 0;
    channel->ControlQueue.Sock = 0;
    channel->DataQueue.Head = channel->DataQueue.Tail = 0;
    channel->DataQueue.Sock = 0;
    channel->DataPort = channel->DataPortLow;
    PlatCurrentDir(channel->LocalDir, kPathSize - 1);
    return true;
}

static void ReleaseChannelBuffers(int32_t index) {
    ReleaseBuffers(index, 1, 12);
    ReleaseBuffers(index, 0, 0);
}

// Takes the gate for zebAttach: only from closed and not busy, keeping the
// passing count of calls that are just counting themselves out again.
static int32_t TakeGateForAttach() {
    uint32_t state = Gate.load(std::memory_order_relaxed);
    do {
        if (state & kGateOpen) return ZEB_ALREADY_ATTACHED;
        if (state & kGateBusy) return ZEB_LIBRARY_BUSY;
    } while (!Gate.compare_exchange_weak(state, state | kGateBusy, std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return 1;
}

// Ends the work of zebAttach or zebRelease; open says whether calls may now
// enter. Release: a call that enters sees every channel made before.
static void GiveBackGate(bool open) {
    if (open) Gate.fetch_xor(kGateBusy | kGateOpen, std::memory_order_release);
    else Gate.fetch_and(~kGateBusy, std::memory_order_release);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebAttach(int32_t channels, int32_t reserved) {
    (void)reserved;
    if (Gate.load(std::memory_order_relaxed) & kGateOpen) return ZEB_ALREADY_ATTACHED;
    if (channels < 0 || channels > kMaxChannels) return ZEB_BAD_CHANNEL;
    // Attaching no channel starts nothing: the lock and the sockets library
    // would otherwise stay started, since zebRelease has nothing to undo then.
    if (channels == 0) return 1;
    if (int32_t taken = TakeGateForAttach(); taken != 1) return taken;

    PlatLockInit(&LibraryLock);
    PlatLockEnter(&LibraryLock);
    int32_t started = PlatSocketsStart(StartupDescription, sizeof StartupDescription);
    if (started != 0) {
        PlatLockLeave(&LibraryLock);
        PlatLockDelete(&LibraryLock);
        GiveBackGate(false);
        return -started;
    }
    ResetSlots();
    ChannelCount = static_cast<uint16_t>(channels);
    for (int32_t i = 0; i < channels; ++i) {
        if (!CreateChannel(i, static_cast<uint32_t>(channels))) {
            for (int32_t k = 0; k <= i; ++k) ReleaseChannelBuffers(k);
            PlatSocketsEnd();
            ChannelCount = 0;
            for (Channel *&entry : ChannelTable) entry = nullptr;
            PlatLockLeave(&LibraryLock);
            PlatLockDelete(&LibraryLock);
            GiveBackGate(false);
            return ZEB_NO_MEMORY;
        }
    }
    PlatLockLeave(&LibraryLock);
    GiveBackGate(true);
    return 1;
}

// What a channel left open is closed at release, so that nothing leaks across
// attach and release cycles of a long-running host. The log is closed only
// after the channel's twelve buffers were released, so that a damaged block
// found there is still reported in it.
static void CloseSocketsAndFile(Channel *channel) {
    // A name lookup still running beside the step is left to its thread,
    // which writes into the platform's record only, never into the channel.
    PlatLookupAbandon(channel->LookupHandle);
    channel->LookupHandle = 0;
    // The TLS records go first; they hold no socket of their own.
    PlatTlsFree(channel->Tls);
    channel->Tls = nullptr;
    channel->ControlQueue.Tls = nullptr;
    channel->DataQueue.Tls = nullptr;
    uint32_t *sockets[] = {&channel->DataSock, &channel->ListenSock, &channel->ControlSock};
    for (uint32_t *socket : sockets) {
        if (*socket != 0) PlatSocketClose(*socket);
        *socket = 0;
    }
    channel->ControlQueue.Sock = 0;
    channel->DataQueue.Sock = 0;
    if (channel->FileHandle != 0) PlatFileClose(channel->FileHandle);
    channel->FileHandle = 0;
    RunReleaseHooks(channel);
}

// One slot for each owner that registers (the transfers' bulk pipe, today);
// a slot once filled keeps its hook for the life of the process, so that a
// release never races a registration into a half-written entry.
constexpr int kReleaseHookSlots = 4;
static std::atomic<ReleaseHook> ReleaseHooks[kReleaseHookSlots];

void RegisterReleaseHook(ReleaseHook hook) {
    for (std::atomic<ReleaseHook> &slot : ReleaseHooks) {
        ReleaseHook seen = nullptr;
        if (slot.compare_exchange_strong(seen, hook, std::memory_order_acq_rel) || seen == hook) return;
    }
}

void RunReleaseHooks(Channel *channel) {
    for (std::atomic<ReleaseHook> &slot : ReleaseHooks)
        if (ReleaseHook hook = slot.load(std::memory_order_acquire)) hook(channel);
}

static Channel *RecordOf(int32_t index) {
    return RecordInBuffer(SlotAddress(index * kBuffersPerChannel));
}

// Takes the gate for zebRelease: only when open with no call inside. The
// calls of other threads are not waited for: a blocking transfer may run for
// as long as its deadlines allow, minutes with the defaults, and a caller
// that shuts down is better told at once that a call still runs (and which
// code says so) than held for an unknown time.
static int32_t TakeGateForRelease() {
    uint32_t state = Gate.load(std::memory_order_relaxed);
    do {
        if (state & kGateBusy) return ZEB_LIBRARY_BUSY;
        if (!(state & kGateOpen)) return 1;  // not attached: nothing to do
        if (state & kGateCalls) return ZEB_LIBRARY_BUSY;
    } while (!Gate.compare_exchange_weak(state, kGateBusy | (state & kGateCalls), std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return 0;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebRelease(void) {
    if (int32_t taken = TakeGateForRelease(); taken != 0) return taken;
    PlatLockEnter(&LibraryLock);
    for (int32_t i = 0; i < ChannelCount; ++i)
        if (Channel *channel = RecordOf(i)) CloseSocketsAndFile(channel);
    // No zebWait or zebWake is inside: the gate is closed to them.
    PlatWakerClose();
    PlatSocketsEnd();
    for (int32_t i = 0; i < ChannelCount; ++i) {
        ReleaseBuffers(i, 1, 12);
        ReleaseBulkBuffer(i);
        ReleaseBatchBuffer(i);
        if (Channel *channel = RecordOf(i); channel && channel->LogFile != 0) {
            if (TraceFile == channel->LogFile) TraceFile = 0;
            PlatFileClose(channel->LogFile);
            channel->LogFile = 0;
        }
        ReleaseBuffers(i, 0, 0);
    }
    ChannelCount = 0;
    // No entry keeps pointing at a freed record.
    for (Channel *&entry : ChannelTable) entry = nullptr;
    PlatLockLeave(&LibraryLock);
    PlatLockDelete(&LibraryLock);
    GiveBackGate(false);
    return 1;
}
