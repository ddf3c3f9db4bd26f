// The transport's settings and queries by number: keepalive, the control
// connection, the last reply and the reads of the data queue.
#include "transport/codes.h"

#include "frame/channel.h"
#include "transport/keepalive.h"
#include "transport/text.h"
#include "zeb32.h"

// The state of the control connection (code 15); defined with the sockets.
int32_t ControlConnectionState(Channel *channel);

// Keepalive is the one setting taken here, and KeepAliveSetInteger checks its range; a code
// outside kKeepAliveCodes gives -1 and changes nothing.
static int32_t TransportSetInteger(Channel *record, int32_t code, int32_t value) {
    if (kKeepAliveCodes.Has(code)) return KeepAliveSetInteger(record, value);
    return -1;
}

// Answers come straight from the channel's fields, except the control connection's state, which is
// asked for at the call. Keepalive is tested ahead of the switch because its codes are a
// CodeRange, which cannot be a case label.
static int32_t TransportGetInteger(Channel *record, int32_t code) {
    if (kKeepAliveCodes.Has(code)) return KeepAliveGetInteger(record);
    switch (code) {
    case ZEB_GET_SERVER_CODE: return record->ServerCode;
    case ZEB_GET_SOCK_CODE: return record->SockCode;
    case ZEB_GET_CONTROL_SOCK: return static_cast<int32_t>(record->ControlSock);
    case ZEB_GET_CONTROL_STATE: return ControlConnectionState(record);
    case ZEB_GET_EMPTY_READS: return static_cast<int32_t>(record->DataQueue.EmptyReads);
    case ZEB_GET_REPLY_LINES: return static_cast<int32_t>(record->WholeReplyLines);
    case ZEB_GET_REPLY_LENGTH: return static_cast<int32_t>(record->WholeReplyBytes);
    default: return -1;
    }
}

static int32_t TransportGetString(Channel *record, int32_t code, const TextBuffer &buffer) {
    char *output = buffer.Output;
    uint32_t limit = buffer.Limit;
    switch (code) {
    case ZEB_STR_RESPONSE_TEXT: {
        // With "220 ok\r\n" the copy counts 8, output[6] is the CR, and 6 is returned. A text of
        // just "\r\n" fails n > 2 and counts as 2.
        int32_t n = static_cast<int32_t>(CopyText(output, record->ResponseText, limit));
        // The line end stays in the buffer; the count leaves it out.
        if (n > 2 && output[n - 2] == '\r') return n - 2;
        return n;
    }
    case ZEB_STR_ERROR_TEXT:
        return static_cast<int32_t>(CopyText(output, record->ErrorText, limit));
    case ZEB_STR_WHOLE_REPLY:
        CopyText(output, record->WholeReply, limit);
        // This is the length the channel holds, not what CopyText moved, so a small limit can
        // leave less text in the buffer than the count says.
        return static_cast<int32_t>(record->WholeReplyLength);
    default:
        CopyText(output, "?", limit);
        return 0;
    }
}

// These lists mirror the codes the handlers above answer, so a new case needs its entry here too.
static constexpr CodeRange kSetIntegerCodes[] = {kKeepAliveCodes};
static constexpr CodeRange kGetIntegerCodes[] = {
    ZEB_GET_SERVER_CODE, ZEB_GET_SOCK_CODE,   ZEB_GET_CONTROL_SOCK, ZEB_GET_CONTROL_STATE,
    ZEB_GET_EMPTY_READS, ZEB_GET_REPLY_LINES, ZEB_GET_REPLY_LENGTH, kKeepAliveCodes,
};
static constexpr CodeRange kGetStringCodes[] = {ZEB_STR_RESPONSE_TEXT, ZEB_STR_ERROR_TEXT, ZEB_STR_WHOLE_REPLY};

// Each list stands beside its handler; the empty third list goes with a null one.
const LayerCodes TransportCodes = {
    "transport",
    kSetIntegerCodes, TransportSetInteger, kGetIntegerCodes, TransportGetInteger,
    {},               nullptr,             kGetStringCodes,  TransportGetString,
};
