// Settings and queries by number: zebSetInteger, zebGetInteger, zebGetString.
#include "driver/address.h"
#include "driver/features.h"
#include "driver/tls.h"
#include "driver/wait.h"
#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "transport/keepalive.h"
#include "transport/text.h"
#include "zeb32.h"

// A 64-bit offset whose bits 32..63 are replaced by high; the low 32 bits
// stay as the 32-bit code set them. Setting the 32-bit code first and the
// high word after it gives any offset a signed 64-bit number can hold.
static int64_t WithHighWord(int64_t offset, int32_t high) {
    uint64_t low = static_cast<uint64_t>(offset) & 0xFFFFFFFFu;
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// An IPv6 address as text for a caller's buffer of count + 1 bytes: only
// when it holds the longest text there is (45 characters), as the dotted
// form asks room for its longest; nothing is written and 0 returned
// otherwise, never a cut address.
static int32_t Ipv6Text(const PlatAddress &address, char *output, uint32_t count) {
    if (!output || count < kPlatAddressTextSize - 1) return 0;
    return static_cast<int32_t>(PlatAddressToText(&address, output, kPlatAddressTextSize));
}

// A tuning percentage as stored: below 0 counts as 0, above 1000 as 1000.
static int32_t PausePercent(int32_t value) {
    if (value < 0) return 0;
    return value > kMaxPausePercent ? kMaxPausePercent : value;
}

// The bulk transfer path's chunk (code 110; transfer/bulk.cpp runs it). 0
// turns it off and gives its buffer back; any other value takes a buffer of
// that many bytes, within 64 KiB and 16 MiB. The size stored; -5 when there
// is no memory for it (the path is then off); -6 for a negative value; -31
// while an operation of the channel is under way, whose steps use the
// buffer from one to the next.
static int32_t SetBulkSize(Channel *channel, int32_t value) {
    if (value < 0) return ZEB_CANNOT_COMPLY;
    if (channel->NextState != 0) return ZEB_NOT_COMPLETED;
    // A pipe made for the old chunk is made again for the new one.
    if (channel->BulkPipe.ReadEnd != 0 || channel->BulkPipe.WriteEnd != 0) PlatPipeClose(&channel->BulkPipe);
    uint32_t size = static_cast<uint32_t>(value);
    if (size == 0) {
        ReleaseBulkBuffer(channel->ChannelIndex);
        channel->BulkBuffer = nullptr;
        channel->BulkSize = 0;
        return 0;
    }
    if (size < kBulkSizeMin) size = kBulkSizeMin;
    if (size > kBulkSizeMax) size = kBulkSizeMax;
    channel->BulkSize = 0;
    channel->BulkBuffer = static_cast<uint8_t *>(AllocateBulkBuffer(channel->ChannelIndex, size));
    if (!channel->BulkBuffer) return ZEB_NO_MEMORY;
    channel->BulkSize = size;
    return static_cast<int32_t>(size);
}

// The high word of a 64-bit count, taken whole into the channel's snapshot,
// whose low word code 116 then gives: the two halves always belong to one
// moment, however the count moves in between.
static int32_t HighWordOf(Channel *channel, const uint64_t &count) {
    uint64_t value = LoadCount(count);
    StoreCount(channel->CountSnapshot, value);
    return static_cast<int32_t>(static_cast<uint32_t>(value >> 32));
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebSetInteger(int32_t channel, int32_t code, int32_t value) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogLine(record, "*** zebSetInteger(%d,%d,%ld)\r\n", static_cast<int>(channel), static_cast<int>(code),
            static_cast<long>(value));
    if (IsTlsCode(code)) return TlsSetInteger(record, code, value);
    if (IsKeepAliveCode(code)) return KeepAliveSetInteger(record, value);
    if (IsLineEndCode(code)) return LineEndSetInteger(record, value);
    if (IsNameCodingCode(code)) return NameCodingSetInteger(record, code, value);
    switch (code) {
    case ZEB_SET_CONNECT_WAIT: Settings.ConnectWait = value; return value;
    case ZEB_SET_STATE_DELAY: Settings.StateDelay = value; return value;
    case ZEB_SET_RESPONSE_WAIT: Settings.ResponseWait = value; return value;
    case ZEB_SET_BLOCK_DELAY: Settings.BlockDelay = value; return value;
    case ZEB_SET_BLOCK_WAIT: Settings.BlockWait = value; return value;
    case ZEB_SET_AUTO_CALL:
        record->AutoCall = value & 1;
        LogLine(record, "AUTO_CALL = %d\r\n", static_cast<int>(record->AutoCall));
        record->WaitUntil = 0;
        record->TimeStop = 0;
        return record->AutoCall;
    case ZEB_SET_SLEEP_TIME: Settings.SleepTime = value; return value;
    case ZEB_SET_SERVER_PORT: record->ServerPort = static_cast<uint16_t>(value); return value;
    case ZEB_SET_CLOSE_DELAY: Settings.CloseDelay = value; return value;
    case ZEB_SET_BLOCK_SIZE: {
        // Compared as unsigned, so a negative value is "above 8192".
        uint32_t size = static_cast<uint32_t>(value);
        if (size < 128) size = 128;
        if (size > kTransferBufferSize) size = kTransferBufferSize;
        Settings.BlockSize = size;
        return static_cast<int32_t>(size);
    }
    case ZEB_SET_PASSIVE_MODE: record->PassiveMode = value; return value;
    case ZEB_SET_DATA_CONNECT_WAIT: Settings.DataConnectWait = value; return value;
    case ZEB_SET_ADDRESS_CHOICE: Settings.AddressChoice = static_cast<uint32_t>(value) & 7u; return value & 7;
    case ZEB_SET_APPEND_FLAG: record->AppendFlag = value; return value;
    case ZEB_SET_DATA_PORT:
        // One below, so that the next active data connection announces value.
        record->DataPort = static_cast<uint16_t>(static_cast<uint32_t>(value) - 1u);
        return value;
    case ZEB_SET_NAME_SEPARATOR: Settings.NameSeparator = static_cast<char>(value & 0xFF); return value;
    case ZEB_SET_RESTART_OFFSET: record->RestartOffset = value; return value;
    case ZEB_SET_SEEK_OFFSET: record->SeekOffset = value; return value;
    case ZEB_SET_RESTART_OFFSET_HIGH: record->RestartOffset = WithHighWord(record->RestartOffset, value); return value;
    case ZEB_SET_SEEK_OFFSET_HIGH: record->SeekOffset = WithHighWord(record->SeekOffset, value); return value;
    case ZEB_SET_EXTENDED_MODE:
        if (value < kExtendedNever || value > kExtendedFirst) return -1;
        record->ExtendedMode = value;
        return value;
    case ZEB_SET_ADDRESS_FAMILY:
        if (value < kAddressFamilyIpv4 || value > kAddressFamilyIpv6) return -1;
        record->AddressFamily = value;
        return value;
    case ZEB_SET_MACHINE_LISTING: record->MachineListing = value != 0 ? 1 : 0; return record->MachineListing;
    case ZEB_SET_LINE_WAIT: Settings.LineWait = value; return value;
    case ZEB_SET_NON_BLOCKING: record->NonBlocking = value == 0 ? 1 : 0; return value;
    case ZEB_SET_CLOSE_PAUSE: {
        int32_t percent = PausePercent(value);
        Settings.ClosePause = percent;
        return percent;
    }
    case ZEB_SET_LOGIN_PAUSE: {
        int32_t percent = PausePercent(value);
        Settings.LoginPause = percent;
        return percent;
    }
    case ZEB_SET_BULK_SIZE: return SetBulkSize(record, value);
    default: return -1;
    }
}

// The state of the control connection (code 15); defined with the sockets.
int32_t ControlConnectionState(Channel *channel);

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetInteger(int32_t channel, int32_t code) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    if (IsTlsCode(code)) return TlsGetInteger(record, code);
    if (IsWaitCode(code)) return WaitGetInteger(record, code);
    if (IsKeepAliveCode(code)) return KeepAliveGetInteger(record);
    if (IsLineEndCode(code)) return LineEndGetInteger(record);
    if (IsNameCodingCode(code)) return NameCodingGetInteger(record, code);
    switch (code) {
    case ZEB_GET_STEP_COUNT: return static_cast<int32_t>(record->StepCount);
    case ZEB_GET_SERVER_CODE: return record->ServerCode;
    case ZEB_GET_SOCK_CODE: return record->SockCode;
    case ZEB_GET_FILE_BYTES_IN: return static_cast<int32_t>(record->FileBytesIn);
    case ZEB_GET_TOTAL_BYTES_IN: return static_cast<int32_t>(record->TotalBytesIn);
    case ZEB_GET_FILE_BYTES_OUT: return static_cast<int32_t>(record->FileBytesOut);
    case ZEB_GET_TOTAL_BYTES_OUT: return static_cast<int32_t>(record->TotalBytesOut);
    case ZEB_GET_CONTROL_SOCK: return static_cast<int32_t>(record->ControlSock);
    case ZEB_GET_CONTROL_STATE: return ControlConnectionState(record);
    case ZEB_GET_VERSION: return VersionValue();
    case ZEB_GET_BUILD: return BuildNumber();
    case ZEB_GET_EMPTY_READS: return static_cast<int32_t>(record->DataQueue.EmptyReads);
    case ZEB_GET_PORT_TICK_BITS: return record->PortTickBits;
    case ZEB_GET_BULK_SIZE: return static_cast<int32_t>(record->BulkSize);
    case ZEB_GET_BULK_PATH: return record->BulkPath;
    case ZEB_GET_FILE_BYTES_IN_HIGH: return HighWordOf(record, record->FileBytesIn64);
    case ZEB_GET_TOTAL_BYTES_IN_HIGH: return HighWordOf(record, record->TotalBytesIn64);
    case ZEB_GET_FILE_BYTES_OUT_HIGH: return HighWordOf(record, record->FileBytesOut64);
    case ZEB_GET_TOTAL_BYTES_OUT_HIGH: return HighWordOf(record, record->TotalBytesOut64);
    case ZEB_GET_SNAPSHOT_LOW: return static_cast<int32_t>(static_cast<uint32_t>(LoadCount(record->CountSnapshot)));
    case ZEB_SET_ADDRESS_FAMILY: return record->AddressFamily;
    case ZEB_GET_ADDRESS_FAMILY: return record->ServerAddress.Family;
    case ZEB_GET_REPLY_LINES: return static_cast<int32_t>(record->WholeReplyLines);
    case ZEB_GET_REPLY_LENGTH: return static_cast<int32_t>(record->WholeReplyBytes);
    default: return -1;
    }
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebGetString(int32_t channel, int32_t code, char *buffer, int32_t count) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebGetString\r\n");
    // The buffer holds count + 1 bytes; with a negative count it holds none,
    // and nothing is written to it.
    char *output = count < 0 ? nullptr : buffer;
    uint32_t limit = count < 0 ? 0 : static_cast<uint32_t>(count);
    if (IsTlsCode(code)) return TlsGetString(record, code, output, limit);
    switch (code) {
    case ZEB_STR_RESPONSE_TEXT: {
        int32_t n = static_cast<int32_t>(CopyText(output, record->ResponseText, limit));
        // The line end stays in the buffer; the count leaves it out.
        if (n > 2 && output[n - 2] == '\r') return n - 2;
        return n;
    }
    case ZEB_STR_SERVER_IP:
        if (IsIpv6Channel(record)) return Ipv6Text(record->ServerAddress, output, limit);
        return static_cast<int32_t>(FormatDottedAddress(record->ServerIP, output, limit));
    case ZEB_STR_COUNT_LINES:
        return CountLines(buffer);
    case ZEB_STR_LOCAL_IP:
        if (ReadLocalAddress(record) < 0) return ZEB_CANNOT_COMPLY;
        if (IsIpv6Channel(record)) return Ipv6Text(record->LocalAddress, output, limit);
        return static_cast<int32_t>(CopyText(output, record->LocalIPText, limit));
    case ZEB_STR_ERROR_TEXT:
        return static_cast<int32_t>(CopyText(output, record->ErrorText, limit));
    case ZEB_STR_WHOLE_REPLY:
        CopyText(output, record->WholeReply, limit);
        return static_cast<int32_t>(record->WholeReplyLength);
    default:
        // Cut to the count like every other text here: a buffer of count 0
        // holds the terminator alone.
        CopyText(output, "?", limit);
        return 0;
    }
}
