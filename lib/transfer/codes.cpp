// The transfers' settings and queries by number: how the data connection
// is made, where a transfer resumes, the listing command, the bulk path,
// TYPE A line ends and the byte counts.
#include "transfer/codes.h"

#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/slots.h"
#include "transfer/bulk.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "zeb32.h"

// A 64-bit offset whose bits 32..63 are replaced by high; the low 32 bits
// stay as the 32-bit code set them. Setting the 32-bit code first and the
// high word after it gives any offset a signed 64-bit number can hold.
static int64_t WithHighWord(int64_t offset, int32_t high) {
    uint64_t low = static_cast<uint64_t>(offset) & 0xFFFFFFFFu;
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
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
    CloseBulkPipe(channel);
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

static int32_t TransferSetInteger(Channel *record, int32_t code, int32_t value) {
    if (kLineEndCodes.Has(code)) return LineEndSetInteger(record, value);
    switch (code) {
    case ZEB_SET_PASSIVE_MODE: record->PassiveMode = value; return value;
    case ZEB_SET_APPEND_FLAG: record->AppendFlag = value; return value;
    case ZEB_SET_DATA_PORT:
        // Only a port can be announced: 0, or a value that its low 16 bits
        // would turn into another port, would be offered as it came out.
        if (value < 1 || value > 65535) return ZEB_CANNOT_COMPLY;
        // One below, so that the next active data connection announces value.
        record->DataPort = static_cast<uint16_t>(static_cast<uint32_t>(value) - 1u);
        return value;
    case ZEB_SET_RESTART_OFFSET: record->RestartOffset = value; return value;
    case ZEB_SET_SEEK_OFFSET: record->SeekOffset = value; return value;
    case ZEB_SET_RESTART_OFFSET_HIGH: record->RestartOffset = WithHighWord(record->RestartOffset, value); return value;
    case ZEB_SET_SEEK_OFFSET_HIGH: record->SeekOffset = WithHighWord(record->SeekOffset, value); return value;
    case ZEB_SET_EXTENDED_MODE:
        if (value < kExtendedNever || value > kExtendedFirst) return -1;
        record->ExtendedMode = value;
        return value;
    case ZEB_SET_MACHINE_LISTING: record->MachineListing = value != 0 ? 1 : 0; return record->MachineListing;
    case ZEB_SET_BULK_SIZE: return SetBulkSize(record, value);
    case ZEB_SET_BULK_COPY:
        // Read when a transfer starts: a transfer under way keeps its way.
        if (value != 0 && value != 1) return ZEB_CANNOT_COMPLY;
        record->BulkCopy = value;
        return value;
    default: return -1;
    }
}

static int32_t TransferGetInteger(Channel *record, int32_t code) {
    if (kLineEndCodes.Has(code)) return LineEndGetInteger(record);
    switch (code) {
    case ZEB_GET_FILE_BYTES_IN: return static_cast<int32_t>(record->FileBytesIn);
    case ZEB_GET_TOTAL_BYTES_IN: return static_cast<int32_t>(record->TotalBytesIn);
    case ZEB_GET_FILE_BYTES_OUT: return static_cast<int32_t>(record->FileBytesOut);
    case ZEB_GET_TOTAL_BYTES_OUT: return static_cast<int32_t>(record->TotalBytesOut);
    case ZEB_GET_BULK_SIZE: return static_cast<int32_t>(record->BulkSize);
    case ZEB_GET_BULK_PATH: return record->BulkPath;
    case ZEB_SET_BULK_COPY: return record->BulkCopy;
    case ZEB_GET_FILE_BYTES_IN_HIGH: return HighWordOf(record, record->FileBytesIn64);
    case ZEB_GET_TOTAL_BYTES_IN_HIGH: return HighWordOf(record, record->TotalBytesIn64);
    case ZEB_GET_FILE_BYTES_OUT_HIGH: return HighWordOf(record, record->FileBytesOut64);
    case ZEB_GET_TOTAL_BYTES_OUT_HIGH: return HighWordOf(record, record->TotalBytesOut64);
    case ZEB_GET_SNAPSHOT_LOW: return static_cast<int32_t>(static_cast<uint32_t>(LoadCount(record->CountSnapshot)));
    default: return -1;
    }
}

static constexpr CodeRange kSetIntegerCodes[] = {
    ZEB_SET_PASSIVE_MODE,        ZEB_SET_APPEND_FLAG,      ZEB_SET_DATA_PORT,     ZEB_SET_RESTART_OFFSET,
    ZEB_SET_SEEK_OFFSET,         ZEB_SET_RESTART_OFFSET_HIGH, ZEB_SET_SEEK_OFFSET_HIGH, ZEB_SET_EXTENDED_MODE,
    ZEB_SET_MACHINE_LISTING,     ZEB_SET_BULK_SIZE,        ZEB_SET_BULK_COPY,     kLineEndCodes,
};
static constexpr CodeRange kGetIntegerCodes[] = {
    {ZEB_GET_FILE_BYTES_IN, ZEB_GET_TOTAL_BYTES_OUT},        // 10-13
    ZEB_GET_BULK_SIZE, ZEB_GET_BULK_PATH,
    {ZEB_GET_FILE_BYTES_IN_HIGH, ZEB_GET_SNAPSHOT_LOW},      // 112-116
    ZEB_SET_BULK_COPY,           kLineEndCodes,
};

const LayerCodes TransferCodes = {
    "transfer",
    kSetIntegerCodes, TransferSetInteger, kGetIntegerCodes, TransferGetInteger, {}, nullptr, {}, nullptr,
};
