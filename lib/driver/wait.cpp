// The waits of the driver's states: for each state, what its next step
// waits for. The blocking loop sleeps on it between steps (so that a reply
// that takes a minute costs no processor time), and a caller that drives
// its channels itself asks for it by code or sleeps in zebWait.
//
// The description is read from the channel as it stands, never recorded by
// the steps: it holds before the first step of an operation as after the
// last. Whatever can be taken without the socket counts as ready: a whole
// reply line already in the control queue, bytes in a data queue, records
// that TLS has decrypted already.
#include "driver/wait.h"

#include "driver/batch.h"
#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/settings.h"
#include "platform/tls.h"
#include "transport/queue.h"
#include "transport/socket.h"
#include "zeb32.h"

namespace {

// The longest a socket wait lasts when the state has no deadline at all:
// the step looks again then, whatever it waits for.
constexpr int32_t kUnboundedLookMs = 1000;
// Through the queries an event loop learns of one socket only. Where the
// state also watches the control connection (a refusal instead of a data
// connection), the time it is given is this short, so that the refusal is
// seen soon even though its socket is not registered.
constexpr int32_t kSecondSocketLookMs = 50;

// Milliseconds from now until tick; 0 when it has come.
int32_t Until(uint32_t now, uint32_t tick) {
    int32_t left = static_cast<int32_t>(tick - now);
    return left > 0 ? left : 0;
}

void Bound(StepWait *wait, int32_t ms) {
    if (ms < wait->Ms) wait->Ms = ms;
}

void Watch(StepWait *wait, uint32_t socket, int32_t events, ReceiveQueue *queue = nullptr) {
    if (wait->Count == kStepWaitItems) return;
    wait->Queues[wait->Count] = queue;
    wait->Items[wait->Count++] = PlatWaitItem{socket, events, 0};
}

// The step can run now: nothing to sleep on.
void Now(StepWait *wait) {
    wait->Count = 0;
    wait->Ms = 0;
}

bool TlsHolds(const ReceiveQueue *queue) { return queue->Tls && PlatTlsPending(queue->Tls); }

// A reply on the control connection. A whole line in the queue (or a full
// ring, the first piece of an over-long line) is read at once; an unended
// line is taken as it stands once it has not grown for LineWait.
void OnReply(StepWait *wait, Channel *channel, uint32_t now) {
    ReceiveQueue *queue = &channel->ControlQueue;
    if (channel->ControlSock == 0 || TlsHolds(queue)) return Now(wait);
    uint32_t held = QueueHeld(queue);
    if (QueueLineLength(queue) > 0 || held == kQueueSize - 1) return Now(wait);
    if (held > 0) {
        // A line that grew since the reader last looked is noted by the
        // next step, which starts its LineWait.
        if (held != channel->Reply.PartialHeld) return Now(wait);
        Bound(wait, Until(now, TickAfter(channel->Reply.PartialSince, Settings.LineWait)));
    }
    Watch(wait, channel->ControlSock, PlatWaitRead, queue);
}

// Data to receive on the data connection, by the designed step (through the
// queue) or the bulk one (straight from the socket).
void OnData(StepWait *wait, Channel *channel, bool throughQueue) {
    ReceiveQueue *queue = &channel->DataQueue;
    if (channel->DataSock == 0 || TlsHolds(queue)) return Now(wait);
    if (throughQueue && QueueHeld(queue) > 0) return Now(wait);
    // The bulk step reads the socket itself, past the queue.
    Watch(wait, channel->DataSock, PlatWaitRead, throughQueue ? queue : nullptr);
}

// A TLS handshake waits for the server's flight, or for room to send its
// own when the socket took only part of it.
void OnHandshake(StepWait *wait, uint32_t socket, PlatTlsConn *conn) {
    if (socket == 0 || !conn) return Now(wait);
    Watch(wait, socket, PlatTlsWantsWrite(conn) ? PlatWaitRead | PlatWaitWrite : PlatWaitRead);
}

// The first reply to a transfer command is preceded, under PROT P, by the
// data connection's handshake, which the step starts at once.
bool DataHandshakeDue(const Channel *channel) {
    if (!channel->ControlQueue.Tls || channel->TlsClearData != 0) return false;
    return !(channel->DataQueue.Tls && PlatTlsEstablished(channel->DataQueue.Tls));
}

// A server that refuses instead of connecting (or of completing the data
// handshake) answers on the control connection; bytes already in its queue
// (a 150 that waits for the transfer's reply state) are no reason to step.
// Nor is a control connection whose end the queue has seen: it stays
// readable but can bring no refusal any more, and watching it would step
// the channel without progress until the deadline. The state then waits on
// its own socket and its time alone, and ends when it always did.
void OnRefusal(StepWait *wait, Channel *channel) {
    if (channel->ControlSock == 0) return;
    if (TlsHolds(&channel->ControlQueue)) return Now(wait);
    if (QueueEnded(&channel->ControlQueue)) return;
    Watch(wait, channel->ControlSock, PlatWaitRead, &channel->ControlQueue);
}

void OfState(StepWait *wait, Channel *channel, uint32_t now) {
    switch (channel->NextState) {
    // Replies on the control connection.
    case 90: case 103: case 105: case 107: case 111: case 114: case 116: case 121: case 123: case 221:
    case 241: case 502: case 522: case 542: case 602: case 611: case 702: case 751:
    case 303: case 350: case 809: case 901: case 904: case 911: case 913: case 931:
        return OnReply(wait, channel, now);
    // A batch of commands: its replies, and room for the lines still to go.
    case 752:
        OnReply(wait, channel, now);
        if (wait->Count > 0 && BatchSending(channel)) wait->Items[0].Events |= PlatWaitWrite;
        return;
    // The first reply to a transfer command.
    case 305: case 404: case 805:
        if (DataHandshakeDue(channel)) return Now(wait);
        return OnReply(wait, channel, now);
    // The connect's first state runs again only while a host-name lookup
    // runs beside it, and paces its looks with WaitUntil (a pause above).
    case 101: return Now(wait);
    // A connect under way: writable once it stands, an error when it failed
    // (the wait counts that as ready too).
    case 102:
        if (channel->ControlSock == 0) return Now(wait);
        return Watch(wait, channel->ControlSock, PlatWaitWrite);
    case 902:
        if (channel->DataSock == 0) return Now(wait);
        return Watch(wait, channel->DataSock, PlatWaitWrite, &channel->DataQueue);
    // The server's data connection on the listener, or its refusal.
    case 921:
        if (channel->ListenSock == 0 || channel->Reply.FirstCode >= 400) return OnReply(wait, channel, now);
        Watch(wait, channel->ListenSock, PlatWaitRead);
        return OnRefusal(wait, channel);
    // TLS handshakes: the control connection's, a data connection's.
    case 112:
        return OnHandshake(wait, channel->ControlSock, channel->ControlQueue.Tls);
    case 930:
        OnHandshake(wait, channel->DataSock, channel->DataQueue.Tls);
        if (wait->Ms != 0) OnRefusal(wait, channel);
        return;
    // Downloads and listings.
    case 307: case 807:
        return OnData(wait, channel, true);
    case 317: case 817:
        return OnData(wait, channel, false);
    // Uploads: room on the data connection. A designed block that took
    // nothing for ResponseWait fails, as does a bulk chunk.
    case 407:
        // The time without progress is counted from the first step that
        // the socket took nothing in: after a block that went only in part
        // that step runs at once, so that a socket which then stays full
        // fails ResponseWait after the last byte that went, as it always did.
        if (channel->DataSock == 0) return Now(wait);
        if (!channel->UploadStalled && channel->UploadSent < channel->UploadHeld) return Now(wait);
        if (channel->UploadStalled)
            Bound(wait, Until(now, TickAfter(channel->UploadStalledSince, Settings.ResponseWait)));
        return Watch(wait, channel->DataSock, PlatWaitWrite);
    case 417:
        if (channel->DataSock == 0) return Now(wait);
        Bound(wait, Until(now, TickAfter(channel->BulkLastMove, Settings.ResponseWait)));
        return Watch(wait, channel->DataSock, PlatWaitWrite);
    // The end of a TLS upload: room for close_notify, then the server's end
    // on the data connection or its reply, until DataEndBy.
    case 409:
        if (channel->DataSock == 0 || !channel->DataQueue.Tls) return Now(wait);
        if (channel->DataEndPhase == 0) return Watch(wait, channel->DataSock, PlatWaitWrite);
        // Anything on the control connection, its end included, ends this
        // wait at the next step.
        if (QueueHeld(&channel->ControlQueue) > 0 || QueueEnded(&channel->ControlQueue)) return Now(wait);
        Bound(wait, Until(now, channel->DataEndBy));
        Watch(wait, channel->DataSock, PlatWaitRead);
        if (wait->Ms != 0) OnRefusal(wait, channel);
        return;
    // Every other state sends, opens or closes something and runs at once.
    // One that runs again all the same waits for something this list does
    // not know of: it is looked at again after SleepTime, as every wait
    // once was, which costs latency but never a processor.
    default:
        if (channel->NextState != channel->PrevState) return Now(wait);
        wait->Count = 0;
        return Bound(wait, SleepPause() > 0 ? static_cast<int32_t>(SleepPause()) : 1);
    }
}

}  // namespace

StepWait WaitOfChannel(Channel *channel, uint32_t now) {
    StepWait wait{};
    if (channel->NextState == 0) {
        // No operation, unless a deadline that passed after an accept has
        // still to be reported (the step before returned 1): the next step
        // does that, once a pause still running has passed, as it checks
        // the deadline only then.
        wait.Ms = -1;
        if (channel->TimeOutDue && channel->TimeStop != 0)
            wait.Ms = channel->WaitUntil != 0 && TickBefore(now, channel->WaitUntil) ? Until(now, channel->WaitUntil) : 0;
        return wait;
    }
    // A designed pause: nothing is looked at before it has passed.
    if (channel->WaitUntil != 0 && TickBefore(now, channel->WaitUntil)) {
        wait.Ms = Until(now, channel->WaitUntil);
        return wait;
    }
    if (channel->TimeStop != 0) {
        // The step ends the operation once the tick is past TimeStop.
        if (TickBefore(channel->TimeStop, now)) return wait;
        wait.Ms = Until(now, channel->TimeStop) + 1;
    } else {
        wait.Ms = kUnboundedLookMs;
    }
    if (channel->WaitWritable) {
        if (channel->ControlSock == 0) Now(&wait);
        else Watch(&wait, channel->ControlSock, PlatWaitWrite, &channel->ControlQueue);
        return wait;
    }
    OfState(&wait, channel, now);
    return wait;
}

void AwaitNextStep(Channel *channel) {
    uint32_t now = PlatTick();
    StepWait wait = WaitOfChannel(channel, now);
    if (wait.Ms <= 0) return;
    // A designed pause: the step sleeps SleepTime and returns 9999 until it
    // has passed, as it always did. Without SleepTime it would sleep not at
    // all and spin through the pause; the loop sleeps to its end instead.
    if (wait.Count == 0 && channel->WaitUntil != 0 && TickBefore(now, channel->WaitUntil) && SleepPause() > 0) return;
    // What the looks before the sleep saw is old once it has passed; only
    // what the wait itself found holds for the step that follows.
    QueueForgetSeen(&channel->ControlQueue);
    QueueForgetSeen(&channel->DataQueue);
    if (PlatWaitSockets(wait.Items, wait.Count, static_cast<uint32_t>(wait.Ms), false) <= 0) return;
    for (int32_t i = 0; i < wait.Count; ++i) {
        if (!wait.Queues[i]) continue;
        if (wait.Items[i].Ready & PlatWaitPlainRead) QueueNoteReadable(wait.Queues[i], wait.Items[i].Socket);
        if (wait.Items[i].Ready & PlatWaitPlainWrite) QueueNoteWritable(wait.Queues[i], wait.Items[i].Socket);
    }
}

int32_t WaitGetInteger(Channel *channel, int32_t code) {
    StepWait wait = WaitOfChannel(channel, PlatTick());
    switch (code) {
    case ZEB_GET_WAIT_SOCKET: return wait.Count > 0 ? static_cast<int32_t>(wait.Items[0].Socket) : 0;
    case ZEB_GET_WAIT_EVENTS: return wait.Count > 0 ? wait.Items[0].Events : 0;
    case ZEB_GET_WAIT_TIME:
        if (wait.Count > 1 && wait.Ms > kSecondSocketLookMs) return kSecondSocketLookMs;
        return wait.Ms;
    default: return -1;
    }
}

// ---- zebWait, zebWake ---------------------------------------------------
// One sleep over the caller's channels, the way a caller that drives many
// channels from one thread would otherwise have to build from the queries:
// every socket they wait on in one system wait, bounded by the earliest
// time any of them must run and by the caller's own limit, and woken early
// by zebWake from another thread.

namespace {

bool Listed(const int32_t *channels, int32_t count, int32_t channel) {
    for (int32_t i = 0; i < count; ++i)
        if (channels[i] == channel) return true;
    return false;
}

}  // namespace

extern "C" ZEBEXPORT int32_t ZEBAPI zebWait(int32_t *channels, int32_t count, int32_t milliseconds) {
    if (!EnterLibrary()) return ZEB_NOT_ATTACHED;
    struct Leave {
        ~Leave() { LeaveLibrary(); }
    } leave;
    if (count < 0 || count > kMaxChannels || (count > 0 && !channels)) return ZEB_CANNOT_COMPLY;
    for (int32_t i = 0; i < count; ++i)
        if (channels[i] < 0 || channels[i] >= ChannelCount) return ZEB_BAD_CHANNEL;

    uint32_t start = PlatTick();
    uint32_t limit = milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0u;
    StepWait waits[kMaxChannels];
    PlatWaitItem items[kMaxChannels * kStepWaitItems];
    int32_t owner[kMaxChannels * kStepWaitItems];
    int32_t itemCount = 0;
    uint32_t sleep = limit;
    bool now = false;
    for (int32_t i = 0; i < count; ++i) {
        waits[i] = WaitOfChannel(ChannelTable[channels[i]], start);
        if (waits[i].Ms == 0) now = true;
        if (waits[i].Ms > 0 && static_cast<uint32_t>(waits[i].Ms) < sleep) sleep = static_cast<uint32_t>(waits[i].Ms);
        for (int32_t k = 0; k < waits[i].Count; ++k) {
            items[itemCount] = waits[i].Items[k];
            owner[itemCount++] = i;
        }
    }
    bool ready[kMaxChannels] = {};
    if (!now) {
        int32_t r = PlatWaitSockets(items, itemCount, sleep, true);
        if (r < 0) return -kSocketTooManyFiles;
        for (int32_t k = 0; k < itemCount; ++k)
            if (items[k].Ready != 0) ready[owner[k]] = true;
    }
    // Whose time has come: measured on the tick, which moves in whole
    // milliseconds, so a sleep that ended within its last millisecond
    // counts as having reached it.
    uint32_t elapsed = PlatTick() - start + 1;
    int32_t found[kMaxChannels];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        bool due = waits[i].Ms == 0 || (waits[i].Ms > 0 && static_cast<uint32_t>(waits[i].Ms) <= elapsed);
        if ((ready[i] || due) && !Listed(found, n, channels[i])) found[n++] = channels[i];
    }
    for (int32_t i = 0; i < n; ++i) channels[i] = found[i];
    return n;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebWake(void) {
    // Nothing sleeps in a library that is not attached.
    if (!EnterLibrary()) return 0;
    PlatWake();
    LeaveLibrary();
    return 0;
}
