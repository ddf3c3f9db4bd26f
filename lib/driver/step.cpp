// The driver step: timing, dispatch of one state, the step's trace. Also the
// state patterns every phase uses, the blocking loop of the exports, and
// zebDriver / zebAbort.
#include <cstdarg>
#include <cstring>

#include "driver/address.h"
#include "driver/batch.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "driver/wait.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "zeb32.h"

// The log prints ticks with %ld as the Win32 library always did: as signed
// 32-bit numbers, whatever the width of long on this platform.
static long TickForLog(uint32_t tick) { return static_cast<long>(static_cast<int32_t>(tick)); }

const char *TimeText(uint32_t tick, char *buffer) {
    uint32_t t = tick % 524288u;
    PlatFormat(buffer, 16, "%3ld.%3ld", static_cast<long>(t / 1000), static_cast<long>(t % 1000));
    for (char *p = buffer; *p; ++p)
        if (*p == ' ') *p = '0';
    return buffer;
}

void Arm(Channel *channel, uint32_t now, int32_t next) {
    channel->WaitUntil = TickAfter(now, Settings.StateDelay);
    channel->TimeStop = TickAfter(now, Settings.ResponseWait);
    channel->NextState = next;
}

// The line in CommandLine is sent; failure goes through the funnel.
int32_t ControlConnectionEnd(const Channel *channel) {
    if (QueueHeld(&channel->ControlQueue) > 0) return 0;
    return QueueEndCode(&channel->ControlQueue);
}

void DrainControl(Channel *channel) { QueueDrain(&channel->ControlQueue); }

static int32_t SendLine(Channel *channel, uint32_t now, int32_t replyState, int32_t libraryCode) {
    // Whatever the server sent that no reply state read is not the answer
    // to this command: it goes before the command does, in both styles. A
    // queue drained an instant before (within the same step, or by the
    // export, with only steps between that neither waited nor touched the
    // control connection) is spared a second look at the socket.
    if (!QueueJustDrained(&channel->ControlQueue)) QueueDrain(&channel->ControlQueue);
    // The drain's last look at the socket asked whether it is writable too:
    // the sender, which follows at once, takes that answer instead of
    // asking again.
    bool writableSeen = QueueSawRoom(&channel->ControlQueue);
    ReplyReset(channel);
    // A server that has ended the connection (an idle time-out, a restart)
    // takes no more commands; written into the dead connection, the line
    // would only bring back the reset it provokes, which would read as the
    // server's fault. The command fails with how the connection ended.
    if (int32_t end = ControlConnectionEnd(channel)) return ErrorFunnel(channel, end, libraryCode);
    int32_t r = SendCommandAfterLook(channel, writableSeen);
    if (r < 0) {
        // A TLS send that failed or ran out of time may have left part of a
        // record on the wire, or a handshake the peer began half done: no
        // later command could follow on that connection.
        bool lost = channel->ControlQueue.Tls != nullptr;
        int32_t result = ErrorFunnel(channel, r, libraryCode);
        if (lost) DropControlConnection(channel);
        return result;
    }
    channel->Reply.ReplyDue = 1;
    Arm(channel, now, replyState);
    return kStateContinues;
}

// The control connection can no longer tell one reply from the next: a
// reply that did not come in time may still come, and one that was not
// understood has no known end. Any later command would take the wrong
// answer, so the connection is closed; the caller connects again. It is
// given up without another byte: under TLS not even close_notify (the TLS
// states drop it the same way after a failed handshake or a refused AUTH
// TLS, where a plain byte would read as a broken record, or under
// "required" go out in the clear).
void DropControlConnection(Channel *channel) {
    CloseControlSocket(channel, false, 0);
    QueueReset(&channel->ControlQueue);
    channel->Reply = ReplyAssembly{};
}

// A passed deadline ends the operation. While an accepted data connection
// is being served the first passed deadline reports 1 (DataReady) and the
// next call the time-out.
static int32_t TimeOut(Channel *channel, uint32_t now) {
    LogLine(channel, "TimeStop exceeded [%ld:%ld]\r\n", TickForLog(now), TickForLog(channel->TimeStop));
    // A TLS handshake that never completed leaves the connection neither in
    // the clear nor in TLS: no command can follow on it either.
    bool lost = channel->Reply.ReplyDue != 0 || !TlsControlUsable(channel);
    int32_t r = ErrorFunnel(channel, 0, channel->DataReady != 0 ? channel->DataReady : ZEB_TIMEOUT);
    // After an accept the time-out takes two steps: this one returns 1, and
    // the next, due at once, reports it. The channel is idle in between,
    // but must still be stepped.
    channel->TimeOutDue = r > 0 ? 1 : 0;
    if (r == ZEB_TIMEOUT && lost) DropControlConnection(channel);
    return r;
}

int32_t ReplyFailure(Channel *channel, int32_t r) {
    if (r == ZEB_TIMEOUT) return TimeOut(channel, PlatTick());
    // A failed receive is a socket error, and goes in as one.
    if (r <= kFirstSocketError) return ErrorFunnel(channel, r, ZEB_READ_ERROR);
    int32_t result = ErrorFunnel(channel, 0, r);
    if (r == ZEB_REPLY_TOO_LONG || r == ZEB_BAD_REPLY) DropControlConnection(channel);
    return result;
}

int32_t SendCommandState(Channel *channel, uint32_t now, int32_t replyState, int32_t libraryCode,
                         const char *format, ...) {
    channel->ResponseText[0] = 0;
    va_list args;
    va_start(args, format);
    PlatFormatV(channel->CommandLine, kCommandLineSize, format, args);
    va_end(args);
    return SendLine(channel, now, replyState, libraryCode);
}

int32_t SendPreparedLine(Channel *channel, uint32_t now, int32_t replyState, int32_t libraryCode) {
    channel->ResponseText[0] = 0;
    return SendLine(channel, now, replyState, libraryCode);
}

static int32_t AwaitReplyAs(Channel *channel, int32_t expect) {
    int32_t r = ReplyStep(channel, expect, channel->TimeStop);
    // A preliminary reply ends this step (its line is the step's "R: "
    // trace); the state runs again for the reply that is still due.
    if (r == kReplyPending || r == kReplyPreliminary) return 0;
    if (r < 0) return ReplyFailure(channel, r);
    return r;
}

int32_t AwaitReply(Channel *channel) { return AwaitReplyAs(channel, kReplyCompletion); }

int32_t AwaitFirstReply(Channel *channel) { return AwaitReplyAs(channel, kReplyAny); }

int32_t ReplyThen(Channel *channel, int32_t next) {
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->NextState = next;
    return kStateContinues;
}

void ArmTransfer(Channel *channel, int32_t next) { ArmTransferWithin(channel, next, Settings.DataConnectWait); }

void ArmTransferWithin(Channel *channel, int32_t next, int32_t wait) {
    uint32_t now = PlatTick();
    channel->WaitUntil = TickAfter(now, Settings.StateDelay);
    channel->TimeStop = TickAfter(now, wait);
    if (channel->PassiveMode) {
        channel->NextState = next;
    } else {
        channel->NextState = 920;
        channel->ResumeState = next;
    }
}

// A PASS command's argument is the password: only the command word reaches
// the log, whichever way the command was sent.
bool IsPasswordCommand(const char *line) {
    return (line[0] == 'P' || line[0] == 'p') && (line[1] == 'A' || line[1] == 'a') &&
           (line[2] == 'S' || line[2] == 's') && (line[3] == 'S' || line[3] == 's') &&
           (line[4] == ' ' || line[4] == '\t');
}

static void TraceStep(Channel *channel) {
    if (channel->LogFile == 0) return;
    if (channel->CommandLine[0] != 0) {
        LogText(channel, "S: ");
        if (IsPasswordCommand(channel->CommandLine)) {
            LogBytes(channel, channel->CommandLine, 4);
            LogText(channel, "\r\n");
        } else {
            LogText(channel, channel->CommandLine);
        }
        LogText(channel, "\r\n");
    }
    // A line of a reply that has not ended yet is in the log already ("r: ",
    // "c: "); "R: " is for a reply's last line, or a block of a listing.
    if (channel->ResponseText[0] != 0 && channel->Reply.FirstCode == 0) {
        LogText(channel, "R: ");
        LogText(channel, channel->ResponseText);
    }
}

static int32_t RunState(Channel *channel, uint32_t now) {
    switch (channel->ThisState) {
#define ZEB_DISPATCH_STATE(number, function, file) \
    case number:                                    \
        return function(channel, now);
        ZEB_STATES(ZEB_DISPATCH_STATE)
#undef ZEB_DISPATCH_STATE
    default:
        // Only a fault of the library itself can name an unknown state; the
        // operation ends rather than repeating the state forever.
        LogLine(channel, "ERROR! Unknown state %d\r\n", static_cast<int>(channel->ThisState));
        return ErrorFunnel(channel, 0, ZEB_CANNOT_COMPLY);
    }
}

int32_t DriverStep(Channel *channel) {
    channel->CommandLine[0] = 0;
    // The first piece of an over-long last reply line waits in ResponseText
    // while the line's rest is passed over.
    if (!channel->Reply.Finishing) channel->ResponseText[0] = 0;
    uint32_t now = PlatTick();

    if (channel->WaitUntil != 0 && TickBefore(now, channel->WaitUntil)) {
        PlatSleep(SleepPause());
        return ZEB_DRIVER_WAITING;
    }
    if (channel->TimeStop != 0 && TickBefore(channel->TimeStop, now)) return TimeOut(channel, now);
    if (channel->WaitWritable) {
        // A wait that has just found the socket writable answered the poll.
        bool seen = channel->ControlQueue.Sock == channel->ControlSock && QueueSawWritable(&channel->ControlQueue);
        if (!seen && !SocketPoll(channel->ControlSock, kPollWritable)) {
            PlatSleep(SleepPause());
            return ZEB_DRIVER_WAITING;
        }
        channel->WaitWritable = 0;
    }

    channel->ThisState = channel->NextState;
    if (channel->ThisState > 0) ++channel->StepCount;
    if (channel->LogFile != 0 && channel->ThisState != channel->PrevState) {
        char time[16];
        LogLine(channel, "<%3d:%s>\r\n", static_cast<int>(channel->ThisState), TimeText(now, time));
    }
    if (channel->ThisState == 0) {
        channel->ThisState = -1;
        channel->WaitUntil = 0;
        channel->TimeStop = 0;
        return 0;
    }
    int32_t r = RunState(channel, now);
    if (r != kStateContinues) return r;
    TraceStep(channel);
    channel->PrevState = channel->ThisState;
    channel->ThisState = -1;
    return channel->NextState;
}

void ArmOperation(Channel *channel, int32_t firstState) {
    // A new operation replaces a connect whose name is still being looked up.
    AbandonLookup(channel);
    channel->TimeOutDue = 0;
    // A drain noted by a goodbye that found nobody to say it to is no
    // drain of this operation's first command.
    QueueForgetSeen(&channel->ControlQueue);
    EndUnfinishedBatch(channel);
    channel->NextState = firstState;
    channel->WaitUntil = 0;
    channel->TimeStop = 0;
    // The server still owes the final reply of an earlier command (a
    // transfer that was aborted or failed, an operation that was replaced):
    // it is awaited and discarded first, so that it answers nothing else.
    // A new connection starts afresh and owes nothing.
    if (firstState != 101 && channel->Reply.ReplyDue && channel->ControlSock != 0) {
        // A transfer cannot go on beside the next operation: its data
        // connection goes first, which is also what makes the server end
        // it. (Not the local file: an upload's new file is open already.)
        CloseDataConnection(channel, 0, true);
        LogText(channel, "Awaiting the reply still due\r\n");
        channel->TimeStop = TickAfter(PlatTick(), Settings.ResponseWait);
        channel->ResumeState = firstState;
        channel->NextState = 90;
    }
}

int32_t LateReplyDiscard(Channel *channel, uint32_t) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return kStateContinues;
    // An error reply (426 for a cut transfer) is as welcome as any: all
    // that matters is that it is gone.
    // Before zebClose's goodbye a server that has hung up owes nothing any
    // more: the session it ended is what zebClose asks for.
    bool hungUp = r < 0 && channel->ResumeState == kQuitSendState && ControlConnectionEnd(channel) != 0;
    if (r < 0 && r != ZEB_SERVER_ERROR && !hungUp) return ReplyFailure(channel, r);
    channel->Reply.ReplyDue = 0;
    channel->ResponseText[0] = 0;
    LogText(channel, hungUp ? "Control connection ended by the server\r\n" : "Late reply discarded\r\n");
    channel->WaitUntil = 0;
    channel->TimeStop = 0;
    channel->NextState = channel->ResumeState;
    channel->ResumeState = 0;
    return kStateContinues;
}

int32_t DriveOperation(Channel *channel, bool drain) {
    if (!channel->AutoCall) return 0;
    // The command states drain the control queue before every command; a
    // reply still due must stay there for the state that discards it.
    if (drain && !channel->Reply.ReplyDue) DrainControl(channel);
    int32_t r;
    channel->Driving = 1;
    while ((r = DriverStep(channel)) > 0) {
        // What the last wait saw is for the step right after it alone.
        QueueForgetReadable(&channel->ControlQueue);
        QueueForgetReadable(&channel->DataQueue);
        // A step that paused let time pass since the last look.
        if (r == ZEB_DRIVER_WAITING) {
            QueueForgetSeen(&channel->ControlQueue);
            QueueForgetSeen(&channel->DataQueue);
        }
        // A bulk step that moved bytes is followed at once by the next: the
        // wait is for steps that found nothing to do. It sleeps in the
        // system on what the next step waits for, so that a server that
        // takes its time costs no processor time.
        if (channel->BulkMoved) channel->BulkMoved = 0;
        else AwaitNextStep(channel);
    }
    QueueForgetSeen(&channel->ControlQueue);
    QueueForgetSeen(&channel->DataQueue);
    channel->Driving = 0;
    return r;
}

int32_t RunOperation(Channel *channel, int32_t firstState, bool drain) {
    ArmOperation(channel, firstState);
    return DriveOperation(channel, drain);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebDriver(int32_t channel) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    int32_t armed = record->NextState;
    int32_t r = DriverStep(record);
    // What a look saw, and a drain, are for their own step: the caller may
    // do anything before the next.
    QueueForgetSeen(&record->ControlQueue);
    QueueForgetSeen(&record->DataQueue);
    // In the caller-driven style nobody else closes the control socket and
    // the log once the QUIT chain has ended, so the step does it.
    if (r <= 0 && IsQuitState(armed)) FinishClose(record);
    return r;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebAbort(int32_t channel) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebAbort\r\n");
    AbandonLookup(record);
    record->WaitUntil = 0;
    record->TimeStop = 0;
    record->NextState = 0;
    EndTransferCleanup(record, 500);
    return 1;
}
