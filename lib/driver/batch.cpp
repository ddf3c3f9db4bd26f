// Commands pipelined on the control connection: the lines of one zebCommand
// go out without waiting for their replies, and the replies are read as
// they come, in the one state 752, until every line has its answer.
#include "driver/batch.h"

#include <cstring>

#include "driver/arguments.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "platform/tls.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/text.h"

namespace {

constexpr int32_t kBatchState = 752;
// A raw command line, as the single zebCommand takes it.
constexpr uint32_t kBatchLineLimit = kPathSize - 2;
// Replies read in one step at most, so that a flood cannot hold a step; a
// step that stops there runs again at once.
constexpr int32_t kRepliesPerStep = 256;

// The lines of text as they go on the wire, each with its CR LF, into wire
// (null: only checked). The number of lines, or a refusal as the single
// command's (kTextTooLong, kTextLineBreak).
int32_t TakeLines(const char *text, char *wire, uint32_t *length) {
    uint32_t size = 0;
    if (text) {
        while (size <= kBatchTextLimit && text[size] != 0) ++size;
        if (size > kBatchTextLimit) return kTextTooLong;
    }
    int32_t lines = 0;
    uint32_t out = 0;
    for (uint32_t start = 0; start < size;) {
        uint32_t end = start;
        while (end < size && text[end] != '\n') ++end;
        uint32_t next = end + 1;
        if (end > start && text[end - 1] == '\r') --end;
        // A CR anywhere else would end the line for the server, which
        // would then take its rest as a command of its own.
        for (uint32_t i = start; i < end; ++i)
            if (text[i] == '\r') return kTextLineBreak;
        uint32_t n = end - start;
        if (n > kBatchLineLimit) return kTextTooLong;
        if (n > 0) {
            if (wire) {
                std::memcpy(wire + out, text + start, n);
                wire[out + n] = '\r';
                wire[out + n + 1] = '\n';
            }
            out += n + 2;
            ++lines;
        }
        start = next;
    }
    *length = out;
    return lines;
}

// The lines the connection has begun to take, in the log as the single
// command logs its line and the step its command (a password never).
void LogSentLines(Channel *channel, CommandBatch *batch) {
    while (batch->Logged < batch->Sent) {
        const char *line = batch->Wire + batch->Logged;
        uint32_t n = 0;
        while (line[n] != '\r') ++n;
        char shown[kPathSize + 1];
        CopyLine(shown, line, n);
        const char *logged = IsPasswordCommand(shown) ? "PASS" : shown;
        LogLine(channel, "'%s'\r\nS: %s\r\n", logged, logged);
        batch->Logged += n + 2;
    }
}

// The reply just read (all its lines are in WholeReply) joins the batch's.
void KeepReply(Channel *channel, CommandBatch *batch) {
    batch->RepliesBytes += channel->WholeReplyBytes;
    uint32_t room = kBatchRepliesSize - batch->RepliesLength;
    uint32_t kept = channel->WholeReplyLength < room ? channel->WholeReplyLength : room;
    std::memcpy(batch->Replies + batch->RepliesLength, channel->WholeReply, kept);
    batch->RepliesLength += kept;
    batch->Replies[batch->RepliesLength] = 0;
}

// The result of the whole batch once it cannot go on: the first failing
// reply's, when one came before; otherwise own.
int32_t EndBatch(Channel *channel, CommandBatch *batch, int32_t own) {
    batch->Running = 0;
    if (batch->Failure == 0) return own;
    CopyText(channel->ErrorText, batch->ErrorText, kErrorTextSize - 1);
    return batch->Failure;
}

// The batch cannot go on: the connection ended or broke (r from the reply
// reader), through the funnel as for a single command.
int32_t BatchReadFailed(Channel *channel, CommandBatch *batch, int32_t r) {
    int32_t own = ReplyFailure(channel, r);
    // Replies are still owed on a connection that may yet bring them: no
    // later command could tell them from its own.
    if (channel->ControlSock != 0 && !QueueEnded(&channel->ControlQueue)) DropControlConnection(channel);
    return EndBatch(channel, batch, own);
}

// Reads the replies that have come. kStateContinues while the batch goes
// on (progress noted), else its result.
int32_t ReadReplies(Channel *channel, CommandBatch *batch, bool *progress) {
    for (int32_t n = 0; n < kRepliesPerStep && batch->Answered < batch->Lines; ++n) {
        // The reply that ends the batch stays for the step's "R: " trace;
        // the others are traced here, as each would be in a step of its own.
        if (channel->ResponseText[0] != 0 && channel->Reply.FirstCode == 0 && !channel->Reply.Finishing) {
            LogText(channel, "R: ");
            LogText(channel, channel->ResponseText);
            channel->ResponseText[0] = 0;
        }
        int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
        if (r == kReplyPending) return kStateContinues;
        if (r == kReplyPreliminary) {
            KeepReply(channel, batch);
            *progress = true;
            continue;
        }
        if (r < 0 && r != ZEB_SERVER_ERROR) return BatchReadFailed(channel, batch, r);
        KeepReply(channel, batch);
        *progress = true;
        ++batch->Answered;
        if (r == ZEB_SERVER_ERROR && batch->Failure == 0) {
            batch->Failure = ZEB_SERVER_ERROR;
            batch->FailureCode = channel->ServerCode;
            CopyText(batch->ErrorText, channel->ErrorText, kErrorTextSize - 1);
        }
        // Every reply ends the one the reader was due; the next is due still.
        if (batch->Answered < batch->Lines) channel->Reply.ReplyDue = 1;
    }
    return kStateContinues;
}

// Sends what the connection takes now, never waiting. kStateContinues, or
// the failed send's result.
int32_t SendLines(Channel *channel, CommandBatch *batch, bool *progress) {
    PlatTlsConn *tls = channel->ControlQueue.Tls;
    if (batch->Sent < batch->Length) {
        const char *rest = batch->Wire + batch->Sent;
        int32_t left = static_cast<int32_t>(batch->Length - batch->Sent);
        // What the connection takes now (0 when nothing; kPlatTlsAgain is 0).
        int32_t n = tls ? PlatTlsSend(tls, rest, left) : PlatSocketSendNow(channel->ControlSock, rest, left);
        TraceLine("send(%d):%d\r\n", static_cast<int>(channel->ControlSock), static_cast<int>(n));
        if (n < 0) return n;
        if (n > 0) {
            // What the queue's looks saw of the socket held until this send.
            QueueForgetSeen(&channel->ControlQueue);
            batch->Sent += static_cast<uint32_t>(n);
            *progress = true;
            LogSentLines(channel, batch);
        }
        if (batch->Sent < batch->Length) return kStateContinues;
        batch->Flushing = tls ? 1 : 0;
    }
    if (batch->Flushing) {
        int32_t r = PlatTlsFlush(tls);
        if (r < 0) return r;
        if (r == 1) batch->Flushing = 0;
    }
    return kStateContinues;
}

// The first step, as every command begins: whatever the server sent that
// no reply state read goes first, and a connection the server has ended
// takes no more commands.
int32_t BeginBatch(Channel *channel, CommandBatch *batch) {
    if (!QueueJustDrained(&channel->ControlQueue)) QueueDrain(&channel->ControlQueue);
    ReplyReset(channel);
    if (channel->ControlSock == 0) return EndBatch(channel, batch, ErrorFunnel(channel, ZEB_SOCKET_CLOSED, ZEB_WRITE_ERROR));
    if (int32_t end = ControlConnectionEnd(channel)) return EndBatch(channel, batch, ErrorFunnel(channel, end, ZEB_WRITE_ERROR));
    batch->Running = 1;
    channel->Reply.ReplyDue = 1;
    return kStateContinues;
}

}  // namespace

int32_t BatchExchange(Channel *channel, uint32_t now) {
    CommandBatch *batch = channel->Batch;
    if (!batch) return ErrorFunnel(channel, 0, ZEB_CANNOT_COMPLY);
    if (!batch->Running) {
        if (int32_t r = BeginBatch(channel, batch); r != kStateContinues) return r;
        if (batch->Lines == 0) {
            batch->Running = 0;
            channel->Reply.ReplyDue = 0;
            channel->NextState = 0;
            return kStateContinues;
        }
    }
    bool progress = false;
    if (int32_t r = ReadReplies(channel, batch, &progress); r != kStateContinues) return r;
    if (int32_t sent = SendLines(channel, batch, &progress); sent != kStateContinues) {
        // What the server said before the connection failed still counts:
        // a server that closed after some replies has answered those.
        for (bool more = true; more;) {
            more = false;
            if (int32_t r = ReadReplies(channel, batch, &more); r != kStateContinues) return r;
        }
        bool tls = channel->ControlQueue.Tls != nullptr;
        int32_t own = ErrorFunnel(channel, sent, ZEB_WRITE_ERROR);
        if (tls || batch->Answered < batch->Lines) DropControlConnection(channel);
        return EndBatch(channel, batch, own);
    }
    if (batch->Answered == batch->Lines) {
        int32_t result = EndBatch(channel, batch, 0);
        if (result < 0) {
            // The last reply's line, which no step trace follows now.
            if (channel->LogFile != 0 && channel->ResponseText[0] != 0) {
                LogText(channel, "R: ");
                LogText(channel, channel->ResponseText);
            }
            channel->ServerCode = batch->FailureCode;
            return ErrorFunnel(channel, 0, result);
        }
        channel->NextState = 0;
        return kStateContinues;
    }
    // Every reply and every byte taken shows the server is there: the
    // time-out is for a server that stops answering altogether.
    if (progress) channel->TimeStop = TickAfter(PlatTick(), Settings.ResponseWait);
    (void)now;
    return kStateContinues;
}

int32_t RunCommandBatch(Channel *channel, const char *text) {
    LogText(channel, "*** zebCommand\r\n");
    CommandBatch *batch = channel->Batch;
    uint32_t length = 0;
    if (int32_t r = TakeLines(text, nullptr, &length); r < 0) return RefuseArgument(channel, r);
    EndUnfinishedBatch(channel);
    batch->Lines = static_cast<uint32_t>(TakeLines(text, batch->Wire, &length));
    batch->Length = length;
    batch->Sent = 0;
    batch->Logged = 0;
    batch->Answered = 0;
    batch->RepliesLength = 0;
    batch->RepliesBytes = 0;
    batch->Replies[0] = 0;
    batch->Failure = 0;
    batch->FailureCode = 0;
    batch->Flushing = 0;
    batch->ErrorText[0] = 0;
    return RunOperation(channel, kBatchState, true);
}

void EndUnfinishedBatch(Channel *channel) {
    CommandBatch *batch = channel->Batch;
    if (!batch || !batch->Running) return;
    batch->Running = 0;
    if (channel->ControlSock == 0) return;
    LogLine(channel, "Batch left with %lu of %lu lines unanswered: control connection closed\r\n",
            static_cast<unsigned long>(batch->Lines - batch->Answered), static_cast<unsigned long>(batch->Lines));
    DropControlConnection(channel);
}

bool BatchSending(const Channel *channel) {
    const CommandBatch *batch = channel->Batch;
    return batch && (batch->Sent < batch->Length || batch->Flushing);
}

int32_t BatchSetInteger(Channel *channel, int32_t code, int32_t value) {
    if (code != ZEB_SET_COMMAND_BATCH) return -1;
    if (value != 0 && value != 1) return ZEB_CANNOT_COMPLY;
    if (channel->NextState != 0) return ZEB_NOT_COMPLETED;
    if (value == 0) {
        channel->Batch = nullptr;
        ReleaseBatchBuffer(channel->ChannelIndex);
        return 0;
    }
    if (channel->Batch) return 1;
    void *block = AllocateBatchBuffer(channel->ChannelIndex, sizeof(CommandBatch));
    if (!block) return ZEB_NO_MEMORY;
    // The block comes zero-filled, which is an empty batch.
    channel->Batch = static_cast<CommandBatch *>(block);
    return 1;
}

int32_t BatchGetInteger(const Channel *channel, int32_t code) {
    if (code == ZEB_SET_COMMAND_BATCH) return channel->Batch ? 1 : 0;
    return channel->Batch ? static_cast<int32_t>(channel->Batch->Answered) : 0;
}

int32_t BatchGetString(const Channel *channel, char *output, uint32_t limit) {
    const CommandBatch *batch = channel->Batch;
    CopyText(output, batch ? batch->Replies : "", limit);
    return batch ? static_cast<int32_t>(batch->RepliesLength) : 0;
}
