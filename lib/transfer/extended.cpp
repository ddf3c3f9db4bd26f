// The extended data connection commands of RFC 2428: EPSV (903-904) in
// place of PASV and EPRT (912-913) in place of PORT. EPSV names only a
// port, which is connected on the control connection's server address, and
// EPRT names the address family, so both work where PASV and PORT cannot:
// behind firewalls that rewrite or block the four-byte address forms, and
// on IPv6. They hand over to the same states as the classic commands (902,
// the transfer's ResumeState), so the transfer itself does not know which
// command opened its data connection.
#include "driver/address.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "transfer/transfer.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What the reply to EPSV or EPRT came to.
enum ExtendedReply : int32_t {
    kNoReplyYet = 0,
    kAccepted = 1,
    kNotUnderstood = 2,  // 500/502 while falling back is allowed
};

// The reply to EPSV or EPRT. A server that does not know the command says
// so with 500 or 502; with fallback chosen that is no failure but the sign
// to use the classic command, for the rest of the connection. Any other
// refusal goes through the error funnel as every refused reply does.
int32_t AwaitExtendedReply(Channel *channel) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return kNoReplyYet;
    // PASV and PORT cannot name an IPv6 address: there is nothing to fall
    // back to on an IPv6 connection.
    if (r == ZEB_SERVER_ERROR && channel->ExtendedMode == kExtendedFirst && !IsIpv6Channel(channel) &&
        (channel->ServerCode == 500 || channel->ServerCode == 502)) {
        channel->ExtendedRefused = 1;
        return kNotUnderstood;
    }
    if (r < 0) return ReplyFailure(channel, r);
    return kAccepted;
}

}  // namespace

bool ReadEpsvPort(const char *line, uint16_t *port) {
    // "229 Entering Extended Passive Mode (|||6446|)": inside the
    // parentheses a delimiter (any printable character but a digit, the
    // same all four times), an empty protocol and address, the port, the
    // delimiter again.
    uint32_t length = BoundedLength(line);
    uint32_t i = length < 4 ? length : 4;
    while (i < length && line[i] != '(') ++i;
    if (i + 1 >= length) return false;
    const char delimiter = line[++i];
    if (delimiter < 33 || delimiter > 126 || IsDigit(delimiter)) return false;
    for (int k = 0; k < 3; ++k, ++i)
        if (i >= length || line[i] != delimiter) return false;
    uint32_t value = 0;
    uint32_t digits = 0;
    for (; i < length && IsDigit(line[i]); ++i, ++digits) {
        value = value * 10 + static_cast<uint32_t>(line[i] - '0');
        if (value > 65535) return false;
    }
    if (digits == 0 || value == 0) return false;
    if (i >= length || line[i] != delimiter) return false;
    if (i + 1 >= length || line[i + 1] != ')') return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool UsesExtendedCommands(const Channel *channel) {
    if (IsIpv6Channel(channel)) return true;
    if (channel->ExtendedMode == kExtendedOnly) return true;
    return channel->ExtendedMode == kExtendedFirst && channel->ExtendedRefused == 0;
}

int32_t EpsvSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 904, ZEB_WRITE_ERROR, "EPSV\r\n");
}

int32_t EpsvConnect(Channel *channel, uint32_t now) {
    int32_t r = AwaitExtendedReply(channel);
    if (r == kNoReplyYet) return kStateContinues;
    if (r < 0) return r;
    if (r == kNotUnderstood) {
        LogText(channel, "EPSV not understood, using PASV\r\n");
        channel->NextState = 900;
        return kStateContinues;
    }
    return ConnectToOfferedPort(channel, now, 229, ReadEpsvPort);
}

int32_t EprtSend(Channel *channel, uint32_t now) {
    channel->ResponseText[0] = 0;
    int32_t r = OpenListenerInWindow(channel);
    if (r < 0) return ErrorFunnel(channel, r, ZEB_LISTEN_ERROR);
    // Protocol 1 is IPv4, 2 IPv6; the address is the control connection's
    // own, the one the listener is bound to.
    if (IsIpv6Channel(channel))
        PlatFormat(channel->CommandLine, kCommandLineSize, "EPRT |2|%s|%d|\r\n", channel->LocalAddressText,
                   static_cast<int>(channel->DataPort));
    else
        PlatFormat(channel->CommandLine, kCommandLineSize, "EPRT |1|%s|%d|\r\n", channel->LocalIPText,
                   static_cast<int>(channel->DataPort));
    return SendPreparedLine(channel, now, 913, ZEB_WRITE_ERROR);
}

int32_t EprtReply(Channel *channel, uint32_t now) {
    int32_t r = AwaitExtendedReply(channel);
    if (r == kNoReplyYet) return kStateContinues;
    if (r < 0) return r;
    if (r == kNotUnderstood) {
        // PORT opens a listener of its own on the next port of the window;
        // this one is closed there.
        LogText(channel, "EPRT not understood, using PORT\r\n");
        channel->NextState = 910;
        return kStateContinues;
    }
    channel->WaitUntil = 0;
    channel->TimeStop = TickAfter(now, Settings.ResponseWait);
    channel->NextState = channel->ResumeState;
    channel->ResumeState = 0;
    return kStateContinues;
}
