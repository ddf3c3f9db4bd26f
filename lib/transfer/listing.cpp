// Directory listing (801-809): zebGetList. 801 makes the data connection;
// 804/805 send LIST or NLST and read its first reply; 807 appends one
// received block to the caller's buffer per step; 808 closes and 350 reads
// the final reply, or for a listing that did not fit 809 reads it and ends
// the listing with -32.
#include <cstring>

#include "driver/arguments.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transfer/bulk.h"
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
    // Kinds 1 and 3 ask for names only; kinds 2 and above send the argument
    // that the export took from the caller's buffer into FileName.
    const int32_t kind = channel->ListKind;
    const char *command = (kind == 1 || kind == 3) ? "NLST" : "LIST";
    if (channel->MachineListing) command = "MLSD";
    if (kind >= 2) PlatFormat(channel->CommandLine, kCommandLineSize, "%s %s\r\n", command, channel->FileName);
    else PlatFormat(channel->CommandLine, kCommandLineSize, "%s\r\n", command);
    // The whole listing must arrive within ResponseWait of the command (or
    // of the accept), not within the longer wait of a file transfer.
    return SendTransferCommand(channel, now, 805, Settings.ResponseWait);
}

int32_t ListFirstReply(Channel *channel, uint32_t) {
    if (TlsDataHandshakeFirst(channel, 805)) return kStateContinues;
    int32_t r = AwaitFirstReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->ListOverflow = 0;
    channel->NextState = DataStateFor(channel, 807);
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
    if (r < 0) {
        int32_t failed = ErrorFunnel(channel, r, ZEB_READ_ERROR);
        // An overflow outranks a later failure, in either style.
        return channel->ListOverflow ? ZEB_LIST_OVERFLOW : failed;
    }
    StoreListBlock(channel, channel->ResponseText, static_cast<uint32_t>(r));
    return kStateContinues;
}

void StoreListBlock(Channel *channel, const char *block, uint32_t n) {
    // Stored only when the terminating zero fits behind it too. From the
    // first block that does not fit on nothing more is stored: a smaller
    // block later would fit, but splice text from two places into one
    // line. Reading goes on so that the data connection ends in order.
    if (!channel->ListOverflow && n < channel->ListBufferSize) {
        // Every byte that is counted is copied, a zero byte of the listing
        // too: a copy that stopped there would count bytes never written.
        std::memcpy(channel->ListBuffer, block, n);
        channel->ListBuffer += n;
        channel->ListBuffer[0] = 0;
        channel->ListBufferSize -= n;
        channel->ListCount += static_cast<int32_t>(n);
    } else {
        channel->ListOverflow = 1;
    }
}

int32_t ListEndOfData(Channel *channel, uint32_t) {
    LogBulkSummary(channel);
    TlsEndData(channel, true);
    EndTransferCleanup(channel, 125);
    if (!SocketWritable(channel->ControlSock, 0)) {
        int32_t failed = ErrorFunnel(channel, ZEB_SOCKET_CLOSED, 0);
        return channel->ListOverflow ? ZEB_LIST_OVERFLOW : failed;
    }
    channel->NextState = channel->ListOverflow ? 809 : 350;
    return kStateContinues;
}

int32_t ListOverflowEnd(Channel *channel, uint32_t now) {
    // The final reply is read as for any listing, so that it answers
    // nothing else; then the listing ends with -32, also for a caller who
    // drives zebDriver and would otherwise see 0.
    int32_t r = TransferFinalReply(channel, now);
    if (r != kStateContinues) return ZEB_LIST_OVERFLOW;
    if (channel->NextState != 0) return r;
    return ErrorFunnel(channel, 0, ZEB_LIST_OVERFLOW);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetList(int32_t channel, int32_t kind, char *buffer, int32_t size) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetList\r\n");
    // A missing buffer has no room at all.
    const uint32_t room = (buffer && size > 0) ? static_cast<uint32_t>(size) : 0;
    // Kinds 2 and above take the text the buffer holds now as the argument,
    // before the listing overwrites it: read no further than the buffer the
    // caller said it has, whether or not the text ends within it, and take
    // it whole or refuse it, like every text argument.
    if (kind >= 2) {
        if (int32_t r = TakeArgument(record, record->FileName, room ? buffer : "", kPathSize, room); r < 0) return r;
    }
    record->ListBuffer = buffer;
    record->ListBufferSize = room;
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
