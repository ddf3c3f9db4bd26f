// The frame's settings and queries by number: the library-wide settings,
// the version and the log (the exports that look them up are above every
// layer).
#include "frame/channel.h"
#include "frame/codes.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "zeb32.h"

// A tuning percentage as stored: below 0 counts as 0, above 1000 as 1000.
static int32_t PausePercent(int32_t value) {
    if (value < 0) return 0;
    return value > kMaxPausePercent ? kMaxPausePercent : value;
}

// The settings are one copy for all channels, so the record plays no part. The result is the value
// as stored, except for the name separator, and -1 for a code with no case here.
static int32_t FrameSetInteger(Channel *record, int32_t code, int32_t value) {
    (void)record;
    switch (code) {
    // Waits and delays are stored unchecked, negative ones too; PauseFromSetting later turns a
    // negative pause into 0.
    case ZEB_SET_CONNECT_WAIT: Settings.ConnectWait = value; return value;
    case ZEB_SET_STATE_DELAY: Settings.StateDelay = value; return value;
    case ZEB_SET_RESPONSE_WAIT: Settings.ResponseWait = value; return value;
    case ZEB_SET_BLOCK_DELAY: Settings.BlockDelay = value; return value;
    case ZEB_SET_BLOCK_WAIT: Settings.BlockWait = value; return value;
    case ZEB_SET_SLEEP_TIME: Settings.SleepTime = value; return value;
    case ZEB_SET_CLOSE_DELAY: Settings.CloseDelay = value; return value;
    case ZEB_SET_BLOCK_SIZE: {
        // Compared as unsigned, so a negative value is "above 8192".
        uint32_t size = static_cast<uint32_t>(value);
        // With both bounds applied, 100 becomes 128, 5000 stays, and -1, which reads as
        // 4294967295, becomes 8192.
        if (size < 128) size = 128;
        if (size > kTransferBufferSize) size = kTransferBufferSize;
        Settings.BlockSize = size;
        return static_cast<int32_t>(size);
    }
    case ZEB_SET_DATA_CONNECT_WAIT: Settings.DataConnectWait = value; return value;
    // The value is masked, not clamped: 9 selects address 1 and -1 selects 7.
    case ZEB_SET_ADDRESS_CHOICE: Settings.AddressChoice = static_cast<uint32_t>(value) & 7u; return value & 7;
    // Only the low byte is kept, but the result is the whole argument: 0x13A stores ':' and
    // returns 314.
    case ZEB_SET_NAME_SEPARATOR: Settings.NameSeparator = static_cast<char>(value & 0xFF); return value;
    case ZEB_SET_LINE_WAIT: Settings.LineWait = value; return value;
    case ZEB_SET_CLOSE_PAUSE: {
        // The local keeps the result equal to what this call stored, even if another thread
        // changes the setting in between.
        int32_t percent = PausePercent(value);
        Settings.ClosePause = percent;
        return percent;
    }
    case ZEB_SET_LOGIN_PAUSE: {
        int32_t percent = PausePercent(value);
        Settings.LoginPause = percent;
        return percent;
    }
    default: return -1;
    }
}

// Only the port tick code reads the record, which must not be null there.
static int32_t FrameGetInteger(Channel *record, int32_t code) {
    switch (code) {
    case ZEB_GET_VERSION: return VersionValue();
    case ZEB_GET_BUILD: return BuildNumber();
    case ZEB_GET_PORT_TICK_BITS: return record->PortTickBits;
    default: return -1;
    }
}

// The buffer's text is input here and nothing is written to it: "a\nb\n" gives 2, a null text 0.
// An unknown code also gives 0, not -1.
static int32_t FrameGetString(Channel *record, int32_t code, const TextBuffer &buffer) {
    (void)record;
    switch (code) {
    case ZEB_STR_COUNT_LINES:
        return CountLines(buffer.Given);
    default: return 0;
    }
}

// These codes match the cases of FrameSetInteger one for one; change both together.
static constexpr CodeRange kSetIntegerCodes[] = {
    ZEB_SET_CONNECT_WAIT, ZEB_SET_STATE_DELAY,       ZEB_SET_RESPONSE_WAIT,  ZEB_SET_BLOCK_DELAY,
    ZEB_SET_BLOCK_WAIT,   ZEB_SET_SLEEP_TIME,        ZEB_SET_CLOSE_DELAY,    ZEB_SET_BLOCK_SIZE,
    ZEB_SET_DATA_CONNECT_WAIT, ZEB_SET_ADDRESS_CHOICE, ZEB_SET_NAME_SEPARATOR, ZEB_SET_LINE_WAIT,
    ZEB_SET_CLOSE_PAUSE,  ZEB_SET_LOGIN_PAUSE,
};
static constexpr CodeRange kGetIntegerCodes[] = {ZEB_GET_VERSION, ZEB_GET_BUILD, ZEB_GET_PORT_TICK_BITS};
// LogSetString in log.cpp handles these two.
static constexpr CodeRange kSetStringCodes[] = {ZEB_STR_OPEN_LOG, ZEB_STR_WRITE_LOG};
static constexpr CodeRange kGetStringCodes[] = {ZEB_STR_COUNT_LINES};

// The entries are positional: each code list is followed by the function that serves it.
const LayerCodes FrameCodes = {
    "frame",
    kSetIntegerCodes, FrameSetInteger, kGetIntegerCodes, FrameGetInteger,
    kSetStringCodes,  LogSetString,    kGetStringCodes,  FrameGetString,
};
