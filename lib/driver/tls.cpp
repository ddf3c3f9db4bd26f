// FTPS: AUTH TLS and its handshake (110-112), PBSZ and PROT (113-116), the
// handshake of a data connection (930), and the TLS settings.
//
// Explicit:  greeting -> 110 AUTH TLS -> 111 234 -> 112 handshake -> 113 PBSZ 0
//            -> 115 PROT P|C -> 104 USER ...
// Implicit:  connect -> 112 handshake -> 103 greeting -> 113 PBSZ 0 -> ...
// A server that takes no command before the login (aioftp answers 503)
// gets PBSZ and PROT again once the login is done: 107 -> 113 -> 115 -> end.
// Data:      the first reply state of a transfer sends the data connection
//            through 930 first; it goes on where it came from.
//
// Nothing of the login goes out in the clear once TLS is asked for: when the
// server refuses AUTH TLS and TLS is required, or a handshake fails, the
// control connection is closed at once, so that not even QUIT follows.
#include "driver/tls.h"

#include "driver/address.h"
#include "driver/arguments.h"
#include "driver/driver.h"
#include "driver/features.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

static_assert(kPlatTlsHandshakeFailed == ZEB_TLS_HANDSHAKE && kPlatTlsExpired == ZEB_TLS_CERT_EXPIRED &&
              kPlatTlsUnknownIssuer == ZEB_TLS_CERT_UNTRUSTED && kPlatTlsNameMismatch == ZEB_TLS_CERT_NAME &&
              kPlatTlsBadCertificate == ZEB_TLS_CERT_INVALID && kPlatTlsTruncated == ZEB_TLS_TRUNCATED &&
              kPlatTlsNoMemory == ZEB_TLS_NO_MEMORY && kPlatTlsCaUnusable == ZEB_TLS_CA_ERROR &&
              kPlatTlsBroken == ZEB_TLS_ERROR && kPlatTlsClosed == ZEB_SOCKET_CLOSED,
              "the TLS layer speaks the library's codes");

namespace {

bool IsTlsFailure(int32_t code) { return code <= ZEB_TLS_REFUSED && code >= ZEB_TLS_ERROR; }

// A failure of the TLS dialogue: the funnel gets a TLS code as the library
// code and a socket error as the socket code, so the log names both.
int32_t TlsFailure(Channel *channel, int32_t code) {
    if (IsTlsFailure(code)) return ErrorFunnel(channel, 0, code);
    return ErrorFunnel(channel, code, ZEB_TLS_HANDSHAKE);
}

bool EnsureRecords(Channel *channel) {
    if (!channel->Tls) channel->Tls = PlatTlsCreate();
    return channel->Tls != nullptr;
}

PlatTlsConfig ConfigOf(const Channel *channel) {
    return PlatTlsConfig{channel->TlsCaPath, channel->TlsNoVerify == 0};
}

// The name the server's certificate must carry: zebConnect's server
// argument, except that an IPv6 literal is handed over bare ("[::1]" is
// "::1"), as the certificate's iPAddress entry holds the address and not
// the text of a URL.
const char *CertificateHost(const Channel *channel, char (&bare)[kPlatAddressTextSize]) {
    PlatAddress literal;
    if (!ReadIpv6Literal(channel->ServerName, &literal)) return channel->ServerName;
    PlatAddressToText(&literal, bare, sizeof bare);
    return bare;
}

void LogConnection(Channel *channel, const char *which, PlatTlsConn *conn) {
    if (channel->LogFile == 0) return;
    char info[160];
    PlatTlsDescribe(conn, info, sizeof info);
    LogLine(channel, "TLS %s: %s\r\n", which, info);
}

bool DataProtected(const Channel *channel) {
    return channel->ControlQueue.Tls != nullptr && channel->TlsClearData == 0;
}

// The code at the head of the control queue, looked at without taking it.
int32_t PeekCode(Channel *channel) {
    char head[13] = {};
    if (QueuePeek(&channel->ControlQueue, head, 12) <= 0) return -1;
    return ParseReplyCode(head).Code;
}

// The reply to PBSZ or PROT, as AwaitReply takes it, except that before the
// login a refusal for want of a login (503 bad sequence, 530 not logged in)
// puts both commands off until after it: the login goes on at USER, and the
// state after the reply to PASS sends them again (TlsAfterLogin).
int32_t AwaitProtectionReply(Channel *channel) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return 0;
    if (r == ZEB_SERVER_ERROR && channel->TlsProtection == kProtectionBeforeLogin &&
        (channel->ServerCode == 503 || channel->ServerCode == 530)) {
        LogText(channel, "TLS: PBSZ and PROT put off until after the login\r\n");
        channel->TlsProtection = kProtectionAfterLogin;
        channel->NextState = 104;
        return 0;
    }
    if (r < 0) return ReplyFailure(channel, r);
    return r;
}

}  // namespace

AuthVerdict ReadAuthReply(int32_t code) { return code == 234 ? AuthVerdict::Proceed : AuthVerdict::Refused; }

int64_t ReadPbszReply(const char *text) {
    const char *p = text;
    // "PBSZ=" anywhere in the line, in any case.
    for (; *p; ++p) {
        const char *w = "PBSZ=";
        uint32_t i = 0;
        while (w[i] && p[i] && (p[i] == w[i] || p[i] == w[i] + ('a' - 'A'))) ++i;
        if (w[i] == 0) {
            p += i;
            break;
        }
    }
    if (*p == 0) return 0;
    int64_t value = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        digits = true;
        if (value > UINT32_MAX) return -1;
    }
    return digits ? value : -1;
}

int32_t TlsAfterConnect(Channel *channel) {
    channel->TlsProtection = kProtectionBeforeLogin;
    if (channel->TlsMode != ZEB_TLS_IMPLICIT) return 103;
    channel->ControlQueue.Tls = nullptr;
    channel->TlsResumeState = 103;
    return 112;
}

int32_t TlsAfterGreeting(Channel *channel) {
    switch (channel->TlsMode) {
    case ZEB_TLS_EXPLICIT:
    case ZEB_TLS_EXPLICIT_IF_OFFERED: return 110;
    case ZEB_TLS_IMPLICIT: return channel->ControlQueue.Tls ? 113 : 104;
    default: return 104;
    }
}

int32_t TlsAfterLogin(Channel *channel) { return channel->TlsProtection == kProtectionAfterLogin ? 113 : 0; }

int32_t AuthSend(Channel *channel, uint32_t now) {
    channel->ControlQueue.Tls = nullptr;
    return SendCommandState(channel, now, 111, ZEB_WRITE_ERROR, "AUTH TLS\r\n");
}

int32_t AuthReply(Channel *channel, uint32_t now) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return kStateContinues;
    // A refusal is a reply like any other here: whether it ends the login
    // depends on the mode, not on the code alone.
    if (r < 0 && r != ZEB_SERVER_ERROR) return ReplyFailure(channel, r);
    if (ReadAuthReply(channel->ServerCode) == AuthVerdict::Proceed) {
        // No byte may stand between the 234 and the handshake: a server
        // that sent more has been tampered with (RFC 4217 section 11).
        if (QueueWait(&channel->ControlQueue, 0) != 0) {
            DropControlConnection(channel);
            return ErrorFunnel(channel, 0, ZEB_TLS_HANDSHAKE);
        }
        channel->TlsResumeState = 113;
        Arm(channel, now, 112);
        channel->WaitUntil = 0;
        return kStateContinues;
    }
    if (channel->TlsMode == ZEB_TLS_EXPLICIT_IF_OFFERED) {
        LogText(channel, "TLS not offered; going on without it\r\n");
        channel->NextState = 104;
        return kStateContinues;
    }
    DropControlConnection(channel);
    return ErrorFunnel(channel, 0, ZEB_TLS_REFUSED);
}

int32_t ControlHandshake(Channel *channel, uint32_t) {
    PlatTls *tls = channel->Tls;
    if (channel->PrevState != 112) {
        if (!EnsureRecords(channel)) {
            DropControlConnection(channel);
            return ErrorFunnel(channel, 0, ZEB_TLS_NO_MEMORY);
        }
        tls = channel->Tls;
        PlatTlsConfig config = ConfigOf(channel);
        int32_t error = 0;
        char bare[kPlatAddressTextSize];
        PlatTlsConn *conn =
            PlatTlsBegin(tls, PlatTlsControl, channel->ControlSock, CertificateHost(channel, bare), &config, &error);
        if (!conn) {
            DropControlConnection(channel);
            return TlsFailure(channel, error);
        }
        QueueReset(&channel->ControlQueue);
        channel->ControlQueue.Tls = conn;
        channel->ControlQueue.TlsEndRequired = 0;
    }
    int32_t r = PlatTlsHandshake(channel->ControlQueue.Tls);
    if (r == kPlatTlsAgain) return kStateContinues;  // the deadline of the state before bounds it
    if (r < 0) {
        DropControlConnection(channel);
        return TlsFailure(channel, r);
    }
    LogConnection(channel, "control", channel->ControlQueue.Tls);
    channel->NextState = channel->TlsResumeState;
    channel->TlsResumeState = 0;
    return kStateContinues;
}

int32_t PbszSend(Channel *channel, uint32_t now) {
    if (channel->TlsProtection == kProtectionAfterLogin) channel->TlsProtection = kProtectionSendingAfterLogin;
    return SendCommandState(channel, now, 114, ZEB_WRITE_ERROR, "PBSZ 0\r\n");
}

int32_t PbszReply(Channel *channel, uint32_t) {
    int32_t r = AwaitProtectionReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    // TLS has no protection buffer: a size other than 0 is noted and
    // ignored, as TLS does its own framing.
    int64_t size = ReadPbszReply(channel->ResponseText);
    if (size != 0) LogLine(channel, "[WARNING: PBSZ=%ld in reply]\r\n", static_cast<long>(size));
    channel->NextState = 115;
    return kStateContinues;
}

int32_t ProtSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 116, ZEB_WRITE_ERROR, "PROT %s\r\n", channel->TlsClearData ? "C" : "P");
}

int32_t ProtReply(Channel *channel, uint32_t) {
    int32_t r = AwaitProtectionReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->NextState = channel->TlsProtection == kProtectionSendingAfterLogin ? AfterLogin(channel) : 104;
    return kStateContinues;
}

bool TlsDataHandshakeFirst(Channel *channel, int32_t resume) {
    if (!DataProtected(channel)) {
        channel->TlsDataState = 0;
        return false;
    }
    if (channel->DataQueue.Tls && PlatTlsEstablished(channel->DataQueue.Tls)) return false;
    TlsEndData(channel, false);
    channel->TlsResumeState = resume;
    channel->NextState = 930;
    return true;
}

int32_t DataHandshake(Channel *channel, uint32_t) {
    if (!channel->DataQueue.Tls) {
        PlatTlsConfig config = ConfigOf(channel);
        int32_t error = 0;
        char bare[kPlatAddressTextSize];
        PlatTlsConn *conn = PlatTlsBegin(channel->Tls, PlatTlsData, channel->DataSock, CertificateHost(channel, bare),
                                         &config, &error);
        if (!conn) return TlsFailure(channel, error);
        QueueReset(&channel->DataQueue);
        channel->DataQueue.Tls = conn;
        channel->DataQueue.TlsEndRequired = channel->TlsLaxDataEnd ? 0 : 1;
    }
    int32_t r = PlatTlsHandshake(channel->DataQueue.Tls);
    if (r == kPlatTlsAgain) {
        // A server that refuses the transfer answers on the control
        // connection instead of completing the handshake; that reply ends
        // the wait at once, with its text. The deadline of the transfer
        // command bounds the wait otherwise.
        if (QueueWait(&channel->ControlQueue, 0) > 0 && PeekCode(channel) >= 400) {
            TlsEndData(channel, false);
            channel->TlsDataFailure = ZEB_TLS_HANDSHAKE;
            channel->NextState = 931;
        }
        return kStateContinues;
    }
    if (r < 0) {
        // A server that refuses the transfer (550) may drop the data
        // connection before its reply has arrived, and one that refuses the
        // session (vsftpd: "522 SSL connection failed: session reuse
        // required") says why there too: the reply is awaited first.
        TlsEndData(channel, false);
        channel->TlsDataFailure = r;
        channel->NextState = 931;
        return kStateContinues;
    }
    channel->TlsDataState = PlatTlsResumed(channel->DataQueue.Tls) ? 2 : 1;
    LogConnection(channel, "data", channel->DataQueue.Tls);
    channel->NextState = channel->TlsResumeState;
    channel->TlsResumeState = 0;
    return kStateContinues;
}

int32_t DataHandshakeFailed(Channel *channel, uint32_t) {
    // Bounded by the deadline of the transfer command, as the handshake was.
    int32_t r = ReplyStep(channel, kReplyAny, channel->TimeStop);
    if (r == kReplyPending) return kStateContinues;
    int32_t failure = channel->TlsDataFailure;
    channel->TlsDataFailure = 0;
    // An error reply is the answer; a positive one (150) means the transfer
    // was on, and TLS failed it.
    if (r == ZEB_SERVER_ERROR) {
        LogLine(channel, "TLS data connection failed (%d) before the reply\r\n", static_cast<int>(failure));
        return ErrorFunnel(channel, 0, r);
    }
    if (r < 0 && r != kReplyPreliminary) return ReplyFailure(channel, r);
    return TlsFailure(channel, failure);
}

void TlsEndData(Channel *channel, bool notify) {
    if (!channel->DataQueue.Tls) return;
    PlatTlsEnd(channel->DataQueue.Tls, notify);
    channel->DataQueue.Tls = nullptr;
}

void TlsEndControl(Channel *channel, bool notify) {
    if (!channel->ControlQueue.Tls) return;
    PlatTlsEnd(channel->ControlQueue.Tls, notify);
    channel->ControlQueue.Tls = nullptr;
}

bool TlsControlUsable(Channel *channel) {
    return !channel->ControlQueue.Tls || PlatTlsEstablished(channel->ControlQueue.Tls);
}

int32_t TlsSetInteger(Channel *channel, int32_t code, int32_t value) {
    switch (code) {
    case ZEB_SET_TLS_MODE:
        if (value < ZEB_TLS_OFF || value > ZEB_TLS_IMPLICIT) return -1;
        channel->TlsMode = value;
        return value;
    case ZEB_SET_TLS_PROTECT_DATA:
        if (value != 0 && value != 1) return -1;
        channel->TlsClearData = value ? 0 : 1;
        return value;
    case ZEB_SET_TLS_NO_VERIFY:
        if (value != 0 && value != 1) return -1;
        channel->TlsNoVerify = value;
        if (value) LogText(channel, "TLS: certificate checks turned off\r\n");
        return value;
    case ZEB_SET_TLS_LAX_DATA_END:
        if (value != 0 && value != 1) return -1;
        channel->TlsLaxDataEnd = value;
        return value;
    default: return -1;
    }
}

int32_t TlsGetInteger(Channel *channel, int32_t code) {
    switch (code) {
    case ZEB_SET_TLS_MODE: return channel->TlsMode;
    case ZEB_SET_TLS_PROTECT_DATA: return channel->TlsClearData ? 0 : 1;
    case ZEB_SET_TLS_NO_VERIFY: return channel->TlsNoVerify;
    case ZEB_SET_TLS_LAX_DATA_END: return channel->TlsLaxDataEnd;
    case ZEB_GET_TLS_ACTIVE: return channel->ControlQueue.Tls ? 1 : 0;
    case ZEB_GET_TLS_DATA_RESUMED: return channel->TlsDataState - 1;
    default: return -1;
    }
}

int32_t TlsSetString(Channel *channel, int32_t code, const char *text) {
    if (code != ZEB_STR_TLS_CA) return -1;
    // A path cut to fit, or cut at a line end, would name another file or
    // directory than the caller's: refused like every other text.
    return TakeArgument(channel, channel->TlsCaPath, text, kPathSize);
}

int32_t TlsGetString(Channel *channel, int32_t code, char *buffer, uint32_t limit) {
    switch (code) {
    case ZEB_STR_TLS_CA: return static_cast<int32_t>(CopyText(buffer, channel->TlsCaPath, limit));
    case ZEB_STR_TLS_INFO: {
        char info[160] = {};
        if (channel->ControlQueue.Tls) PlatTlsDescribe(channel->ControlQueue.Tls, info, sizeof info);
        return static_cast<int32_t>(CopyText(buffer, info, limit));
    }
    default:
        CopyText(buffer, "?", limit);
        return 0;
    }
}
