// Directory listing (801-808): zebGetList. 801 makes the data connection;
// 804/805 send LIST or NLST and read its first reply; 807 appends one
// received block to the caller's buffer per step; 808 closes and 350 reads
// the final reply.
#include <cstring>

#include "driver/driver.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transfer/transfer.h"
#include "transport/queue.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

int32_t ListStart(Channel *channel, uint32_t) {
    EnterDataConnection(channel, 804);
    return kStateContinues;
}

int32_t ListSend(Channel *channel, uint32_t now) {
    // Kinds 1 and 3 ask for names only; kinds 2 and above send the text the
    // caller left in the buffer as the argument. It is copied like every
    // text argument, up to its first line end, so that it cannot carry a
    // second command onto the control connection. The other kinds never
    // read the buffer.
    const int32_t kind = channel->ListKind;
    const char *command = (kind == 1 || kind == 3) ? "NLST" : "LIST";
    if (channel->MachineListing) command = "MLSD";
    if (kind >= 2) {
        // Read no further than the buffer the caller said it has, whether or
        // not the argument is terminated within it.
        char argument[kPathSize + 1];
        uint32_t room = channel->ListBufferSize < kPathSize ? channel->ListBufferSize : kPathSize;
        CopyLine(argument, channel->ListBuffer, room);
        PlatFormat(channel->CommandLine, kCommandLineSize, "%s %s\r\n", command, argument);
    } else {
        PlatFormat(channel->CommandLine, kCommandLineSize, "%s\r\n", command);
    }
    // The whole listing must arrive within ResponseWait of the command (or
    // of the accept), not within the longer wait of a file transfer.
    return SendTransferCommand(channel, now, 805, Settings.ResponseWait);
}

int32_t ListFirstReply(Channel *channel, uint32_t) {
    if (TlsDataHandshakeFirst(channel, 805)) return kStateContinues;
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->ListOverflow = 0;
    channel->NextState = 807;
    return kStateContinues;
}

int32_t ListReceiveBlock(Channel *channel, uint32_t now) {
    if (QueueWait(&channel->DataQueue, 0) == 0) return kStateContinues;
    // The block passes through ResponseText, so the step's trace logs it;
    // two zero bytes always stand behind it. The step began with an empty
    // ResponseText, and nothing reads past those zeros, so clearing all of
    // it for every block would buy nothing.
    int32_t r = QueueRead(&channel->DataQueue, channel->ResponseText, kResponseTextSize - 2);
    if (r > 0) {
        channel->ResponseText[r] = 0;
        channel->ResponseText[r + 1] = 0;
    }
    // Only the server's orderly close ends the listing; a reset fails it.
    if (r == ZEB_SOCKET_CLOSED || r == 0) {
        Arm(channel, now, 808);
        return kStateContinues;
    }
    if (r < 0) return ErrorFunnel(channel, r, ZEB_READ_ERROR);
    uint32_t n = static_cast<uint32_t>(r);
    // Stored only when the terminating zero fits behind it too. A block that
    // does not fit is dropped, and reading goes on so that the data
    // connection is drained to its end.
    if (n < channel->ListBufferSize) {
        CopyText(channel->ListBuffer, channel->ResponseText, n);
        channel->ListBuffer += n;
        channel->ListBuffer[0] = 0;
        channel->ListBufferSize -= n;
        channel->ListCount += r;
    } else {
        channel->ListOverflow = 1;
    }
    return kStateContinues;
}

int32_t ListEndOfData(Channel *channel, uint32_t) {
    TlsEndData(channel, true);
    EndTransferCleanup(channel, 125);
    if (!SocketWritable(channel->ControlSock, 0)) return ErrorFunnel(channel, ZEB_SOCKET_CLOSED, 0);
    channel->NextState = 350;
    return kStateContinues;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetList(int32_t channel, int32_t kind, char *buffer, int32_t size) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetList\r\n");
    record->ListBuffer = buffer;
    // A missing buffer has no room at all.
    record->ListBufferSize = (buffer && size > 0) ? static_cast<uint32_t>(size) : 0;
    record->ListCount = 0;
    record->ListKind = kind;
    // An overflow of an earlier listing must not speak for this one, should
    // it fail before its first reply.
    record->ListOverflow = 0;
    ArmOperation(record, 801);
    if (!record->AutoCall) return 0;
    int32_t r = DriveOperation(record, true);
    // An overflow outranks any later failure of the same listing.
    if (record->ListOverflow) return ZEB_LIST_OVERFLOW;
    if (r < 0) return r;
    return record->ListCount;
}
