// Upload (401-409): zebPutFile. The local file is opened by the export,
// before anything is sent; 401 makes the data connection; 403/404 send STOR
// or APPE and read its first reply; 407 sends one block of BlockSize bytes
// per step; 408 closes the data connection, which tells the server that the
// file is complete (a TLS one through 409), and 350 reads the final reply.
//
// A TLS data connection ends in order only when the server has read all of
// it: a socket closed while bytes of the server's still arrive (TLS 1.3
// session tickets, the answer to our close_notify) answers them with a
// reset, and a reset can make the server's system drop the end of the file
// it had not read yet ("426 Failure reading network stream"). So 409 sends
// close_notify, ends the sending half of the connection, and drops what
// arrives until the server ends its half too, or its reply on the control
// connection says that it is done, or kDataEndWaitMs have passed (a server
// that waits for our close before it closes: ours then is harmless, as the
// server has read our end already). Only then is the socket closed.
//
// An orderly close of the data connection is the only sign of a complete
// file that FTP has, so an upload cut short must never end that way: from
// the first reply on, the data socket is set to close abortively, and only
// state 408, after the last block, sets it back. Whatever closes it
// otherwise (zebAbort, zebClose, the next transfer, zebRelease) resets the
// connection, and the server knows the file is incomplete.
#include "driver/driver.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "platform/tls.h"
#include "transfer/bulk.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "zeb32.h"

namespace {

// The longest a TLS upload waits for the server's end of the data
// connection after its own (never longer than ResponseWait).
constexpr uint32_t kDataEndWaitMs = 2000;
// The longest one blocking-style step of that wait sleeps on the socket, so
// that the control connection and the bound are looked at between.
constexpr uint32_t kDataEndSliceMs = 20;

// How long a blocking-style step may sleep now, until tick at the latest; 0
// in the caller-driven style, whose steps never wait.
uint32_t EndSlice(const Channel *channel, uint32_t until) {
    if (!channel->Driving) return 0;
    int32_t left = static_cast<int32_t>(until - PlatTick());
    if (left <= 0) return 0;
    return static_cast<uint32_t>(left) < kDataEndSliceMs ? static_cast<uint32_t>(left) : kDataEndSliceMs;
}

// Reads and drops what the server sends on the data connection, through
// TLS, so that the session tickets it sends (which later data connections
// resume) are kept: true once its end has come (its close_notify, the TCP
// end, a reset or a broken record), false while it may still send.
bool DropUntilServerEnd(PlatTlsConn *conn) {
    uint8_t scratch[4096];
    for (int i = 0; i < 16; ++i) {
        int32_t n = PlatTlsRecv(conn, scratch, static_cast<int32_t>(sizeof scratch));
        if (n == kPlatTlsAgain) return false;
        if (n < 0) return true;
    }
    return false;
}

}  // namespace

int32_t PutStart(Channel *channel, uint32_t) {
    EnterDataConnection(channel, 403);
    return kStateContinues;
}

int32_t StoreSend(Channel *channel, uint32_t now) {
    const char *command = "STOR";
    if (channel->AppendFlag) {
        channel->AppendFlag = 0;
        command = "APPE";
    }
    PlatFormat(channel->CommandLine, kCommandLineSize, "%s %s\r\n", command,
               channel->OtherName[0] ? channel->OtherName : channel->FileName);
    return SendTransferCommand(channel, now, 404, Settings.DataConnectWait);
}

int32_t StoreFirstReply(Channel *channel, uint32_t) {
    if (TlsDataHandshakeFirst(channel, 404)) return kStateContinues;
    // The data connection stands from here on in both modes (passive: made
    // before STOR; active: accepted just now). The first look sets it.
    // A socket that cannot be set so could end a cut upload in order, which
    // the server takes for a complete file: the upload fails instead.
    if (channel->PrevState != 404 && channel->DataSock != 0) {
        if (int32_t failed = PlatSocketSetAbortiveClose(channel->DataSock, true); failed != 0)
            return ErrorFunnel(channel, -failed, ZEB_WRITE_ERROR);
    }
    int32_t r = AwaitFirstReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->NextState = DataStateFor(channel, 407);
    return kStateContinues;
}

int32_t ArmEndOfUpload(Channel *channel) {
    LogText(channel, "[EOF]\r\n");
    channel->WaitWritable = 1;
    uint32_t now = PlatTick();
    channel->WaitUntil = TickAfter(now, Settings.CloseDelay);
    channel->TimeStop = TickAfter(now, Settings.ResponseWait);
    channel->NextState = 408;
    return kStateContinues;
}

int32_t StoreSendBlock(Channel *channel, uint32_t) {
    if (channel->UploadSent == channel->UploadHeld) {
        uint32_t size = Settings.BlockSize;  // read once: another thread may change it
        if (size > kTransferBufferSize) size = kTransferBufferSize;
        int32_t n = ReadToSend(channel, channel->TransferBuffer, size, kTransferBufferSize);
        // A failed read is not the end of the file: closing the data
        // connection now would hand the server a cut file as if it were
        // complete.
        if (n < 0) return ErrorFunnel(channel, 0, ZEB_FILE_OPEN_ERROR);
        if (n == 0) return ArmEndOfUpload(channel);
        channel->UploadHeld = static_cast<uint32_t>(n);
        channel->UploadSent = 0;
    }
    // A server that stops reading fills the connection. The block is sent
    // as far as there is room now and the rest waits for the next steps,
    // so that no call is held by the server. As a send always did, it
    // gives up with -1 once the connection has taken nothing for
    // ResponseWait; BlockWait, renewed by every byte that goes, bounds it
    // too.
    // Through TLS when the data connection has it: the same "what it takes
    // now" (0 when nothing), of the plain bytes.
    const uint8_t *rest = channel->TransferBuffer + channel->UploadSent;
    const int32_t left = static_cast<int32_t>(channel->UploadHeld - channel->UploadSent);
    int32_t sent = channel->DataQueue.Tls ? PlatTlsSend(channel->DataQueue.Tls, rest, left)
                                          : PlatSocketSendNow(channel->DataSock, rest, left);
    TraceLine("send(%d):%d\r\n", static_cast<int>(channel->DataSock), static_cast<int>(sent));
    if (sent < 0) return ErrorFunnel(channel, sent, ZEB_WRITE_ERROR);
    if (sent == 0) {
        uint32_t now = PlatTick();
        if (!channel->UploadStalled) {
            channel->UploadStalled = 1;
            channel->UploadStalledSince = now;
        } else if (TickReached(now, TickAfter(channel->UploadStalledSince, Settings.ResponseWait))) {
            return ErrorFunnel(channel, ZEB_SOCKET_CLOSED, ZEB_WRITE_ERROR);
        }
    } else {
        channel->UploadStalled = 0;
    }
    CountBytesOut(channel, static_cast<uint32_t>(sent));
    channel->UploadSent += static_cast<uint32_t>(sent);
    if (channel->UploadSent < channel->UploadHeld) {
        // Bytes that went renew the deadline as a whole block does.
        if (sent > 0) channel->TimeStop = TickAfter(PlatTick(), Settings.BlockWait);
        else PlatSleep(SleepPause());
        return kStateContinues;
    }
    uint32_t now = PlatTick();
    channel->WaitWritable = 1;
    channel->WaitUntil = TickAfter(now, Settings.BlockDelay);
    channel->TimeStop = TickAfter(now, Settings.BlockWait);
    return kStateContinues;
}

int32_t StoreEndOfFile(Channel *channel, uint32_t) {
    LogLine(channel, "%ld bytes transmitted\r\n", static_cast<long>(static_cast<int32_t>(channel->FileBytesOut)));
    LogBulkSummary(channel);
    if (channel->DataQueue.Tls && channel->DataSock != 0) {
        channel->DataEndPhase = 0;
        channel->WaitUntil = 0;
        channel->TimeStop = TickAfter(PlatTick(), Settings.ResponseWait);
        channel->NextState = 409;
        return kStateContinues;
    }
    // Every block has gone: this close, and only this one, ends in order.
    // What the server sent on the connection is dropped first: with unread
    // bytes the close would be a reset, and the server would take the file
    // for cut.
    if (channel->DataSock != 0) {
        SocketDiscardArrived(channel->DataSock, 1u << 16);
        // A socket that stays abortive would reset the connection: the
        // server would take the complete file for a cut one.
        if (int32_t failed = PlatSocketSetAbortiveClose(channel->DataSock, false); failed != 0)
            return ErrorFunnel(channel, -failed, ZEB_WRITE_ERROR);
    }
    EndTransferCleanup(channel, 500);
    Arm(channel, PlatTick(), 350);
    return kStateContinues;
}

int32_t StoreAwaitDataEnd(Channel *channel, uint32_t) {
    if (channel->DataEndPhase == 0) {
        // close_notify tells the server that the file is complete; a TCP end
        // alone could be an attacker's cut. A server that stops reading
        // keeps it from going: ResponseWait (TimeStop) bounds that.
        int32_t r = PlatTlsNotifyClose(channel->DataQueue.Tls);
        if (r == kPlatTlsAgain) {
            if (uint32_t slice = EndSlice(channel, channel->TimeStop))
                PlatSocketAwait(channel->DataSock, PlatPollWrite, slice);
            return kStateContinues;
        }
        if (r < 0) return ErrorFunnel(channel, r, ZEB_WRITE_ERROR);
        // Nothing rests on our end of the TCP stream once close_notify has
        // gone: the wait below is bounded whether the server sees it or not.
        if (int32_t failed = PlatSocketShutdownSend(channel->DataSock); failed != 0)
            LogLine(channel, "[WARNING: the data connection's sending half did not end: %d]\r\n", static_cast<int>(-failed));
        channel->DataEndPhase = 1;
        uint32_t wait = static_cast<uint32_t>(Settings.ResponseWait);
        uint32_t tick = PlatTick();
        channel->DataEndBy = TickAfter(tick, static_cast<int32_t>(wait < kDataEndWaitMs ? wait : kDataEndWaitMs));
        channel->TimeStop = TickAfter(channel->DataEndBy, Settings.ResponseWait);
    }
    if (DropUntilServerEnd(channel->DataQueue.Tls)) {
        LogText(channel, "Data connection ended by the server\r\n");
    } else if (QueueWait(&channel->ControlQueue, 0) == 0) {
        // No reply yet either (one would say that the server has read the
        // file to its end, and then our close is harmless).
        if (!TickReached(PlatTick(), channel->DataEndBy)) {
            if (uint32_t slice = EndSlice(channel, channel->DataEndBy))
                PlatSocketAwait(channel->DataSock, PlatPollRead, slice);
            return kStateContinues;
        }
        LogText(channel, "[WARNING: the server did not end the data connection]\r\n");
    }
    TlsEndData(channel, false);
    if (int32_t failed = PlatSocketSetAbortiveClose(channel->DataSock, false); failed != 0)
        return ErrorFunnel(channel, -failed, ZEB_WRITE_ERROR);
    EndTransferCleanup(channel, 500);
    Arm(channel, PlatTick(), 350);
    return kStateContinues;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebPutFile(int32_t channel, const char *name) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebPutFile\r\n");
    if (int32_t r = SplitTransferName(record, name); r < 0) return r;
    // Only a file inside LocalDir is sent, whatever the name says.
    if (!LocalNameStaysInside(record, record->FileName)) return ZEB_BAD_TEXT;
    record->RestartOffset = 0;
    // An operation that was armed but never driven to its end is replaced;
    // its local file must not stay open behind it.
    CloseLocalFile(record);
    // The file is opened before anything is sent, so a missing file costs
    // no traffic at all.
    int32_t file = OpenLocalFile(record, record->FileName, kLocalRead);
    if (file < 0) return ZEB_FILE_OPEN_ERROR;
    record->FileHandle = file;
    ResetFileBytesOut(record);
    record->UploadHeld = 0;
    record->UploadSent = 0;
    record->UploadStalled = 0;
    return RunOperation(record, 401, true);
}
