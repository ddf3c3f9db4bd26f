// The driver's settings and queries by number: the blocking style and what
// a channel waits for, the control connection's server and addresses, TLS
// (which answers its own range of codes) and UTF-8 names.
#include "driver/codes.h"

#include "driver/address.h"
#include "driver/batch.h"
#include "driver/features.h"
#include "driver/tls.h"
#include "driver/wait.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "transport/text.h"
#include "zeb32.h"

// An IPv6 address as text for a caller's buffer of count + 1 bytes: only
// when it holds the longest text there is (45 characters), as the dotted
// form asks room for its longest; nothing is written and 0 returned
// otherwise, never a cut address.
static int32_t Ipv6Text(const PlatAddress &address, char *output, uint32_t count) {
    if (!output || count < kPlatAddressTextSize - 1) return 0;
    return static_cast<int32_t>(PlatAddressToText(&address, output, kPlatAddressTextSize));
}

static int32_t DriverSetInteger(Channel *record, int32_t code, int32_t value) {
    if (code == ZEB_SET_COMMAND_BATCH) return BatchSetInteger(record, code, value);
    if (kTlsCodes.Has(code)) return TlsSetInteger(record, code, value);
    if (kNameCodingCodes.Has(code)) return NameCodingSetInteger(record, code, value);
    switch (code) {
    case ZEB_SET_AUTO_CALL:
        record->AutoCall = value & 1;
        LogLine(record, "AUTO_CALL = %d\r\n", static_cast<int>(record->AutoCall));
        record->WaitUntil = 0;
        record->TimeStop = 0;
        return record->AutoCall;
    case ZEB_SET_SERVER_PORT: record->ServerPort = static_cast<uint16_t>(value); return value;
    case ZEB_SET_ADDRESS_FAMILY:
        if (value < kAddressFamilyIpv4 || value > kAddressFamilyIpv6) return -1;
        record->AddressFamily = value;
        return value;
    // Every connect is made without blocking: the value changes nothing.
    case ZEB_SET_NON_BLOCKING: return value;
    default: return -1;
    }
}

static int32_t DriverGetInteger(Channel *record, int32_t code) {
    if (kTlsCodes.Has(code)) return TlsGetInteger(record, code);
    if (kWaitCodes.Has(code)) return WaitGetInteger(record, code);
    if (kNameCodingCodes.Has(code)) return NameCodingGetInteger(record, code);
    if (kBatchIntegerCodes.Has(code)) return BatchGetInteger(record, code);
    switch (code) {
    case ZEB_GET_STEP_COUNT: return static_cast<int32_t>(record->StepCount);
    case ZEB_SET_ADDRESS_FAMILY: return record->AddressFamily;
    case ZEB_GET_ADDRESS_FAMILY: return record->ServerAddress.Family;
    default: return -1;
    }
}

static int32_t DriverSetString(Channel *record, int32_t code, const char *text) {
    return TlsSetString(record, code, text);
}

static int32_t DriverGetString(Channel *record, int32_t code, const TextBuffer &buffer) {
    char *output = buffer.Output;
    uint32_t limit = buffer.Limit;
    if (kTlsCodes.Has(code)) return TlsGetString(record, code, output, limit);
    if (kBatchStringCodes.Has(code)) return BatchGetString(record, output, limit);
    switch (code) {
    case ZEB_STR_SERVER_IP:
        if (IsIpv6Channel(record)) return Ipv6Text(record->ServerAddress, output, limit);
        return static_cast<int32_t>(FormatDottedAddress(record->ServerIP, output, limit));
    case ZEB_STR_LOCAL_IP:
        if (ReadLocalAddress(record) < 0) return ZEB_CANNOT_COMPLY;
        if (IsIpv6Channel(record)) return Ipv6Text(record->LocalAddress, output, limit);
        return static_cast<int32_t>(CopyText(output, record->LocalIPText, limit));
    default:
        CopyText(output, "?", limit);
        return 0;
    }
}

static constexpr CodeRange kSetIntegerCodes[] = {
    ZEB_SET_AUTO_CALL, ZEB_SET_SERVER_PORT, ZEB_SET_ADDRESS_FAMILY, ZEB_SET_NON_BLOCKING, kTlsCodes, kNameCodingCodes, ZEB_SET_COMMAND_BATCH,
};
static constexpr CodeRange kGetIntegerCodes[] = {
    ZEB_GET_STEP_COUNT, ZEB_SET_ADDRESS_FAMILY, ZEB_GET_ADDRESS_FAMILY, kTlsCodes, kWaitCodes, kNameCodingCodes, kBatchIntegerCodes,
};
static constexpr CodeRange kSetStringCodes[] = {kTlsCodes};
static constexpr CodeRange kGetStringCodes[] = {ZEB_STR_SERVER_IP, ZEB_STR_LOCAL_IP, kTlsCodes, kBatchStringCodes};

const LayerCodes DriverCodes = {
    "driver",
    kSetIntegerCodes, DriverSetInteger, kGetIntegerCodes, DriverGetInteger,
    kSetStringCodes,  DriverSetString,  kGetStringCodes,  DriverGetString,
};
