// The client side of the FTP control dialogue (RFC 959): every send of the
// library goes through SendAll, and ReadReply reads single- and multi-line
// replies into the channel's ResponseText, ServerCode and ErrorText.
#include "transport/reply.h"

#include <cstring>

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/queue.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

// Sleeps until the TLS layer can go on with a send that answered "not
// yet", or the send's deadline: true when it may be tried again. What the
// layer waits for is not always room on the socket: in the middle of a
// handshake the peer began (a TLS 1.2 renegotiation) it must first read the
// peer's answer, and the socket then stays writable all along; polling for
// writability would only spin, and a peer that has gone silent would hold
// the command for ever.
bool AwaitTls(PlatTlsConn *tls, uint32_t socket, uint32_t deadline) {
    uint32_t now = PlatTick();
    if (TickReached(now, deadline)) return false;
    bool write = PlatTlsWantsWrite(tls);
    int32_t r = PlatSocketAwait(socket, write ? PlatPollWrite : PlatPollRead, deadline - now);
    if (write) TraceBytes("!", 1);
    // Ready (a failed connection counts: the next TLS call tells how), or
    // woken early; a socket that cannot be polled at all is closed.
    if (r < 0) return false;
    return r > 0 || !TickReached(PlatTick(), deadline);
}

// SendAll through TLS, bounded as a whole by one ResponseWait from the
// start of the send, however the TLS layer's "not yet" comes about.
int32_t SendAllTls(PlatTlsConn *tls, uint32_t socket, const uint8_t *bytes, uint32_t length, uint32_t deadline) {
    uint32_t sent = 0;
    while (sent < length) {
        int32_t n = PlatTlsSend(tls, bytes + sent, static_cast<int32_t>(length - sent));
        TraceLine("send(%d):%d\r\n", static_cast<int>(socket), static_cast<int>(n));
        if (n < 0) return n;
        if (n == kPlatTlsAgain) {
            if (!AwaitTls(tls, socket, deadline)) return ZEB_SOCKET_CLOSED;
            continue;
        }
        sent += static_cast<uint32_t>(n);
    }
    // A TLS layer may hold the last record for the socket still.
    for (;;) {
        int32_t r = PlatTlsFlush(tls);
        if (r < 0) return r;
        if (r == 1) return static_cast<int32_t>(length);
        if (!AwaitTls(tls, socket, deadline)) return ZEB_SOCKET_CLOSED;
    }
}

}  // namespace

namespace {

// The sends of SendAll once the socket was found writable. Only a send that
// left bytes behind is followed by a yield before the next; after the last
// one the caller goes on to wait for the answer, in the system.
int32_t SendRest(uint32_t socket, const uint8_t *bytes, uint32_t length) {
    uint32_t sent = 0;
    while (sent < length) {
        if (sent > 0) PlatSleep(0);
        int32_t n = PlatSocketSend(socket, bytes + sent, static_cast<int32_t>(length - sent));
        TraceLine("send(%d):%d\r\n", static_cast<int>(socket), static_cast<int>(n));
        if (n < 0) return n;
        // A blocking send of at least one byte never sends nothing; should a
        // socket layer do so anyway, there is no error number to report.
        if (n == 0) return ZEB_SOCKET_CLOSED;
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(length);
}

int32_t SendAllSeen(PlatTlsConn *tls, uint32_t socket, const void *data, uint32_t length, bool writableSeen) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (!tls) {
        if (!writableSeen && !SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
        return SendRest(socket, bytes, length);
    }
    uint32_t deadline = TickAfter(PlatTick(), Settings.ResponseWait);
    if (!SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
    return SendAllTls(tls, socket, bytes, length, deadline);
}

}  // namespace

int32_t SendAllOn(PlatTlsConn *tls, uint32_t socket, const void *data, uint32_t length) {
    return SendAllSeen(tls, socket, data, length, false);
}

int32_t SendAll(uint32_t socket, const void *data, uint32_t length) {
    return SendAllSeen(nullptr, socket, data, length, false);
}

int32_t SendCommand(Channel *channel) { return SendCommandAfterLook(channel, false); }

int32_t SendCommandAfterLook(Channel *channel, bool writableSeen) {
    ReceiveQueue *queue = &channel->ControlQueue;
    // What the queue's look saw holds until the next send, not beyond it;
    // the replies to this command are yet to come.
    queue->WritableSeen = 0;
    queue->Drained = 0;
    uint32_t length = 0;
    while (length < kCommandLineSize && channel->CommandLine[length] != 0) ++length;
    return SendAllSeen(queue->Tls, channel->ControlSock, channel->CommandLine, length, writableSeen && !queue->Tls);
}

ReplyCode ParseReplyCode(const char *text) {
    // Unsigned arithmetic: ten digits may exceed 32 bits, and the code then
    // wraps instead of overflowing.
    uint32_t code = 0;
    uint32_t position = 0;
    while (position < 10) {
        char c = text[position];
        if (c < '0' || c > '9') {
            // The character that ends the code is passed over, unless it is
            // the end of the text.
            if (c != 0) ++position;
            break;
        }
        code = code * 10 + static_cast<uint32_t>(c - '0');
        ++position;
    }
    return {static_cast<int32_t>(code), position};
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithThreeDigits(const char *line, uint32_t length) {
    return length >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// The first line of a reply (RFC 959): three digits naming a code from 100
// to 599, then a blank (a single-line reply), a hyphen (the first line of a
// multi-line reply) or the line's end. Anything else is not a reply at all.
bool IsReplyStart(const char *line, uint32_t length, int32_t *code, bool *multiLine) {
    if (!StartsWithThreeDigits(line, length)) return false;
    *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (*code < 100 || *code > 599) return false;
    if (length == 3) return true;
    char after = line[3];
    *multiLine = after == '-';
    return after == ' ' || after == '-' || after == '\r' || after == '\n';
}

// Only a line that begins with three digits and a blank ends a multi-line
// reply; its code need not be the first line's. Every other line, whatever
// it begins with, is text inside the reply.
bool IsReplyEnd(const char *line, uint32_t length) {
    return StartsWithThreeDigits(line, length) && length > 3 && line[3] == ' ';
}

void ForgetPartialLine(ReplyAssembly *reply) {
    reply->PartialHeld = 0;
    reply->PartialSince = 0;
}

// The rest of an over-long line is passed over in pieces of the scratch
// area's size: none of it may pass for a line of its own (a piece of three
// characters, or one that happens to start with digits and a blank, would
// otherwise end the reply early).
void SkipLinePiece(Channel *channel, uint32_t length) {
    char scratch[512];
    while (length > 0) {
        uint32_t piece = length < sizeof scratch ? length : static_cast<uint32_t>(sizeof scratch);
        int32_t r = QueueRead(&channel->ControlQueue, scratch, piece);
        if (r <= 0) break;
        length -= static_cast<uint32_t>(r);
        if (length == 0 && scratch[r - 1] == '\n') channel->Reply.Skipping = 0;
    }
}

// The whole text of the reply, for the callers who want all of it (FEAT,
// STAT, HELP): each line as it came, and its first piece only when it was
// over-long. A new reply's first line starts it again.
void KeepWholeLine(Channel *channel, const char *line, uint32_t n, bool first) {
    if (first) {
        channel->WholeReplyLength = 0;
        channel->WholeReplyBytes = 0;
        channel->WholeReplyLines = 0;
    }
    ++channel->WholeReplyLines;
    channel->WholeReplyBytes += n;
    uint32_t room = kWholeReplySize - channel->WholeReplyLength;
    uint32_t kept = n < room ? n : room;
    std::memcpy(channel->WholeReply + channel->WholeReplyLength, line, kept);
    channel->WholeReplyLength += kept;
    channel->WholeReply[channel->WholeReplyLength] = 0;
}

// A reply has ended with this line (in ResponseText, length n): the result
// for the caller, and the assembly is ready for the next reply.
int32_t FinishReply(Channel *channel, int32_t endCode, uint32_t n, int32_t expect) {
    ReplyAssembly &reply = channel->Reply;
    bool serverError = reply.FirstCode >= 400 || endCode >= 400;
    bool preliminary = !serverError && endCode < 200;
    reply.FirstCode = 0;
    reply.Bytes = 0;
    reply.Lines = 0;
    reply.Finishing = 0;
    // A preliminary reply leaves the final one due, whoever reads it.
    if (preliminary) {
        if (expect == kReplyCompletion) return kReplyPreliminary;
    } else {
        reply.ReplyDue = 0;
    }
    return serverError ? ZEB_SERVER_ERROR : static_cast<int32_t>(n);
}

// Takes one line of n bytes from the queue and adds it to the reply.
// kReplyPending while the reply goes on; otherwise the reply's result.
int32_t TakeLine(Channel *channel, uint32_t n, int32_t expect) {
    ReplyAssembly &reply = channel->Reply;
    ForgetPartialLine(&reply);
    if (reply.Bytes + n > kReplyBudget || reply.Bytes + n < reply.Bytes) {
        LogLine(channel, "ERROR! Reply longer than %lu bytes\r\n", static_cast<unsigned long>(kReplyBudget));
        ReplyReset(channel);
        return ZEB_REPLY_TOO_LONG;
    }
    reply.Bytes += n;
    if (reply.Skipping) {
        // Passed over, but received: the reply's length counts it.
        channel->WholeReplyBytes += n;
        SkipLinePiece(channel, n);
        // A reply whose last line was over-long ends with that line's end.
        if (!reply.Skipping && reply.Finishing) return FinishReply(channel, reply.EndCode, reply.EndLength, expect);
        return kReplyPending;
    }
    char *line = channel->ResponseText;
    int32_t r = QueueRead(&channel->ControlQueue, line, n);
    if (r <= 0) return r < 0 ? r : kReplyPending;
    n = static_cast<uint32_t>(r);
    line[n] = 0;
    ++reply.Lines;
    // A line longer than ResponseText holds arrives as a full ring without
    // its LF: only that first piece is kept.
    if (n == kQueueSize - 1 && line[n - 1] != '\n') reply.Skipping = 1;

    bool first = reply.FirstCode == 0;
    KeepWholeLine(channel, line, n, first);
    bool multiLine = false;
    int32_t code = 0;
    if (first) {
        channel->ErrorText[0] = 0;
        if (!IsReplyStart(line, n, &code, &multiLine)) {
            channel->ServerCode = ParseReplyCode(line).Code;
            channel->ResponseRest = line + n;
            AppendText(channel->ErrorText, line, kErrorTextSize);
            LogLine(channel, "ERROR! Not a reply: [%s]\r\n", line);
            ReplyReset(channel);
            return ZEB_BAD_REPLY;
        }
        reply.FirstCode = code;
    } else if (line[0] == ' ') {
        LogLine(channel, "c: %s", line);
        return kReplyPending;
    }
    ReplyCode parsed = ParseReplyCode(line);
    // Behind the blank that follows the code, but never past the line.
    uint32_t rest = parsed.Offset + 1;
    channel->ResponseRest = line + (rest < n ? rest : n);
    channel->ServerCode = parsed.Code;
    if (parsed.Code > 400 || parsed.Code == 0) AppendText(channel->ErrorText, line, kErrorTextSize);
    if (parsed.Code > 400) LogLine(channel, "\r\nFtpResponse: [%s] Code=%d\r\n", line, static_cast<int>(parsed.Code));
    bool ends = first ? !multiLine : IsReplyEnd(line, n);
    if (ends && reply.Skipping) {
        // The last line has not ended yet: the reply is complete only once
        // it has, or a line without end would pass for a whole reply and
        // its endless rest for the next. ResponseText keeps the line's
        // first piece until then.
        reply.Finishing = 1;
        reply.EndCode = first ? code : parsed.Code;
        reply.EndLength = n;
        return kReplyPending;
    }
    if (ends) return FinishReply(channel, first ? code : parsed.Code, n, expect);
    LogLine(channel, "r: %s", line);
    return kReplyPending;
}

// Bounds of one look, so that a server that floods the connection cannot
// hold a step: at most this many receives and lines.
constexpr int32_t kRefillsPerStep = 4;
constexpr int32_t kLinesPerStep = 256;

}  // namespace

void ReplyReset(Channel *channel) {
    ReplyAssembly &reply = channel->Reply;
    // Whether a reply is due belongs to the connection, not to the reply.
    uint8_t due = reply.ReplyDue;
    reply = ReplyAssembly{};
    reply.ReplyDue = due;
}

int32_t ReplyStep(Channel *channel, int32_t expect, uint32_t deadline) {
    // Without a control connection no reply can come: that is a closed
    // connection, never a reply.
    if (channel->ControlSock == 0) return ZEB_SOCKET_CLOSED;
    ReceiveQueue *queue = &channel->ControlQueue;
    ReplyAssembly &reply = channel->Reply;
    int32_t refills = 0;
    int32_t lines = 0;
    // The deadline is looked at before every further line and receive, so
    // that no flood or trickle carries the reader past it; the first look
    // always runs, so that a reply that is there is read even at the last
    // moment.
    for (bool first = true;; first = false) {
        if (!first && deadline != 0 && TickReached(PlatTick(), deadline)) return ZEB_TIMEOUT;
        uint32_t held = QueueHeld(queue);
        uint32_t length = QueueLineLength(queue);
        // A full ring without a line end holds the first piece of an
        // over-long line.
        if (length == 0 && held == kQueueSize - 1) length = held;
        if (length > 0) {
            if (lines++ == kLinesPerStep) return kReplyPending;
            int32_t r = TakeLine(channel, length, expect);
            if (r != kReplyPending) return r;
            continue;
        }
        if (refills++ == kRefillsPerStep) return kReplyPending;
        int32_t got = QueueRefill(queue);
        if (got > 0) continue;
        if (got < 0) {
            // The connection ended: a text without line end before it is
            // a line of its own, and then the end is reported; a reply cut
            // off there is over.
            if (held == 0) {
                ReplyReset(channel);
                return got;
            }
            int32_t r = TakeLine(channel, held, expect);
            if (r != kReplyPending) return r;
            continue;
        }
        if (held == 0) return kReplyPending;
        // An unended line waits in the queue for its rest. One that has
        // not grown for LineWait is taken as it stands; the deadline still
        // bounds the whole reply, however slowly its bytes come.
        uint32_t now = PlatTick();
        if (held != reply.PartialHeld) {
            reply.PartialHeld = held;
            reply.PartialSince = now;
            return kReplyPending;
        }
        if (!TickReached(now, TickAfter(reply.PartialSince, Settings.LineWait))) return kReplyPending;
        int32_t r = TakeLine(channel, held, expect);
        if (r != kReplyPending) return r;
    }
}

int32_t ReadReply(Channel *channel) {
    // A server that stays silent must not hold the reader: it waits until the
    // state's deadline, or for ResponseWait when the state set none.
    uint32_t deadline = channel->TimeStop != 0 ? channel->TimeStop : TickAfter(PlatTick(), Settings.ResponseWait);
    for (;;) {
        int32_t r = ReplyStep(channel, kReplyAny, deadline);
        if (r != kReplyPending) return r;
        if (TickReached(PlatTick(), deadline)) return ZEB_TIMEOUT;
        PlatSleep(SleepPause());
    }
}
