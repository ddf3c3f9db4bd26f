// Download (301-308) and the end of every transfer (350): zebGetFile.
// 301 makes the data connection; 302/303 send the optional REST; 304/305
// send RETR and open the local file on its first reply; 307 moves one
// received block into the file per step; 308 closes; 350 reads the final
// reply, for listings and uploads too.
#include "driver/arguments.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transfer/bulk.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "transport/queue.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

int32_t SplitTransferName(Channel *channel, const char *name) {
    // The argument is judged whole first: a line end anywhere but at its
    // very end refuses it, wherever the separator stands.
    int32_t length = ArgumentLength(name, 2 * kPathSize + 1);
    if (length < 0) return RefuseArgument(channel, length);
    uint32_t total = static_cast<uint32_t>(length);
    uint32_t before = total;
    const char separatorChar = Settings.NameSeparator;  // one value for the whole name
    if (separatorChar != 0) {
        for (uint32_t i = 0; i < total; ++i) {
            if (name[i] == separatorChar) {
                before = i;
                break;
            }
        }
    }
    uint32_t after = before < total ? total - before - 1 : 0;
    if (before > kPathSize || after > kPathSize) return RefuseArgument(channel, kTextTooLong);
    CopyLine(channel->FileName, name, before);
    if (before < total) CopyLine(channel->OtherName, name + before + 1, after);
    else channel->OtherName[0] = 0;
    return 0;
}

int32_t GetStart(Channel *channel, uint32_t) {
    EnterDataConnection(channel, 302);
    return kStateContinues;
}

// A REST offset below 0 is no offset at all: refused (-6, logged), and
// nothing of it goes on the wire.
static int32_t RefuseRestartOffset(Channel *channel) {
    char offset[24];
    FormatDecimal(channel->RestartOffset, offset);
    LogLine(channel, "Refused restart offset %s\r\n", offset);
    return ZEB_CANNOT_COMPLY;
}

int32_t RestSend(Channel *channel, uint32_t now) {
    // Set again while the operation was armed (the caller-driven style).
    if (channel->AppendFlag && channel->RestartOffset < 0) return ErrorFunnel(channel, 0, RefuseRestartOffset(channel));
    if (channel->AppendFlag) {
        // The offset serves this one REST; AppendFlag stays set until the
        // local file is opened for appending.
        char offset[24];
        FormatDecimal(channel->RestartOffset, offset);
        channel->RestartOffset = 0;
        int32_t r = SendCommandState(channel, now, 303, ZEB_WRITE_ERROR, "REST %s\r\n", offset);
        if (r != kStateContinues) return r;
    } else {
        channel->NextState = 304;
    }
    channel->WaitUntil = TickAfter(now, Settings.StateDelay);
    channel->TimeStop = TickAfter(now, Settings.DataConnectWait);
    return kStateContinues;
}

int32_t RestReply(Channel *channel, uint32_t) { return ReplyThen(channel, 304); }

int32_t RetrSend(Channel *channel, uint32_t now) {
    channel->DataQueue.EmptyReads = 0;
    PlatFormat(channel->CommandLine, kCommandLineSize, "RETR %s\r\n", channel->FileName);
    return SendTransferCommand(channel, now, 305, Settings.DataConnectWait);
}

int32_t RetrFirstReply(Channel *channel, uint32_t) {
    if (TlsDataHandshakeFirst(channel, 305)) return kStateContinues;
    // A refused RETR ends here, before any local file is touched.
    int32_t r = AwaitFirstReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    LocalFileMode mode = channel->AppendFlag ? kLocalAppend : kLocalCreate;
    channel->AppendFlag = 0;
    int32_t file = OpenLocalFile(channel, channel->OtherName[0] ? channel->OtherName : channel->FileName, mode);
    if (file < 0) return ErrorFunnel(channel, 0, ZEB_FILE_OPEN_ERROR);
    channel->FileHandle = file;
    channel->NextState = DataStateFor(channel, 307);
    return kStateContinues;
}

int32_t RetrReceiveBlock(Channel *channel, uint32_t now) {
    if (QueueWait(&channel->DataQueue, 0) == 0) return kStateContinues;
    int32_t r = QueueRead(&channel->DataQueue, channel->TransferBuffer, kTransferBufferSize);
    // Only the server's orderly close ends the file. A reset connection
    // fails every receive with its error, so the read after the wait sees
    // it too: what arrived is kept, but the download has failed.
    if (r == ZEB_SOCKET_CLOSED || r == 0) {
        Arm(channel, now, 308);
        return kStateContinues;
    }
    if (r < 0) return ErrorFunnel(channel, r, ZEB_READ_ERROR);
    uint32_t written = 0;
    // A short write has lost bytes as surely as a failed one.
    if (!WriteReceived(channel, channel->TransferBuffer, static_cast<uint32_t>(r), &written)) {
        EndTransferCleanup(channel, 125);
        return ErrorFunnel(channel, 0, ZEB_FILE_WRITE_ERROR);
    }
    CountBytesIn(channel, written);
    channel->WaitUntil = 0;
    channel->TimeStop = TickAfter(PlatTick(), Settings.ResponseWait);
    return kStateContinues;
}

int32_t RetrEndOfData(Channel *channel, uint32_t) {
    TlsEndData(channel, true);
    if (!FinishReceived(channel)) {
        EndTransferCleanup(channel, 125);
        return ErrorFunnel(channel, 0, ZEB_FILE_WRITE_ERROR);
    }
    EndTransferCleanup(channel, 125);
    // Counts are printed as the 32-bit library printed them: signed.
    LogLine(channel, "%ld bytes received\r\n", static_cast<long>(static_cast<int32_t>(channel->FileBytesIn)));
    LogBulkSummary(channel);
    Arm(channel, PlatTick(), 350);
    return kStateContinues;
}

int32_t TransferFinalReply(Channel *channel, uint32_t) {
    // The look that asks whether the control connection still stands also
    // tells whether the reply is there, which the reader then need not ask.
    if (!QueueWritableLook(&channel->ControlQueue, channel->ControlSock)) return ErrorFunnel(channel, ZEB_SOCKET_CLOSED, 0);
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    // Some servers end a transfer with another positive code; the data has
    // arrived all the same, so that is only worth a note.
    if (channel->ServerCode != 226 && channel->ServerCode != 250) LogText(channel, "[WARNING: 226/250 not seen]\r\n");
    channel->NextState = 0;
    return kStateContinues;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetFile(int32_t channel, const char *name) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetFile\r\n");
    if (int32_t r = SplitTransferName(record, name); r < 0) return r;
    const char *local = record->OtherName[0] ? record->OtherName : record->FileName;
    // A name as the server listed it may point out of LocalDir
    // ("../../x"): such a name is refused before anything is sent.
    if (!LocalNameStaysInside(record, local)) return ZEB_BAD_TEXT;
    // A local path that does not fit is refused before anything is sent,
    // as a missing file is for an upload: no name is cut to another file's.
    if (!LocalPathFits(record, local)) return ZEB_FILE_OPEN_ERROR;
    if (record->AppendFlag) {
        // A negative offset names no position in the server's file.
        if (record->RestartOffset < 0) return RefuseRestartOffset(record);
        // Nor is a resumed download written from where the system would
        // leave a refused position: the start of the file. As a failed
        // open at the first reply would, this uses up both one-shot values.
        if (LocalPositionRefused(record, local)) {
            record->AppendFlag = 0;
            record->SeekOffset = 0;
            return ZEB_FILE_OPEN_ERROR;
        }
    }
    // A transfer that was armed but never driven to its end is replaced;
    // its local file must not stay open behind it.
    CloseLocalFile(record);
    ResetFileBytesIn(record);
    return RunOperation(record, 301, true);
}
