// The client side of the FTP control dialogue (RFC 959): every send of the
// library goes through SendAll, and ReadReply reads single- and multi-line
// replies into the channel's ResponseText, ServerCode and ErrorText.
#include "transport/reply.h"

#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/queue.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

// SendAll through TLS. The socket does not block under TLS, so a send that
// takes nothing waits for the socket to become writable again, ResponseWait
// at the most, like the first wait of a plain send.
int32_t SendAllTls(PlatTlsConn *tls, uint32_t socket, const uint8_t *bytes, uint32_t length) {
    uint32_t sent = 0;
    while (sent < length) {
        int32_t n = PlatTlsSend(tls, bytes + sent, static_cast<int32_t>(length - sent));
        TraceLine("send(%d):%d\r\n", static_cast<int>(socket), static_cast<int>(n));
        if (n < 0) return n;
        if (n == kPlatTlsAgain) {
            if (!SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
            continue;
        }
        sent += static_cast<uint32_t>(n);
    }
    // A TLS layer may hold the last record for the socket still.
    for (;;) {
        int32_t r = PlatTlsFlush(tls);
        if (r < 0) return r;
        if (r == 1) return static_cast<int32_t>(length);
        if (!SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
    }
}

}  // namespace

int32_t SendAllOn(PlatTlsConn *tls, uint32_t socket, const void *data, uint32_t length) {
    if (!tls) return SendAll(socket, data, length);
    if (!SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
    return SendAllTls(tls, socket, static_cast<const uint8_t *>(data), length);
}

int32_t SendAll(uint32_t socket, const void *data, uint32_t length) {
    if (!SocketWritable(socket, Settings.ResponseWait)) return ZEB_SOCKET_CLOSED;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    while (sent < length) {
        int32_t n = PlatSocketSend(socket, bytes + sent, static_cast<int32_t>(length - sent));
        TraceLine("send(%d):%d\r\n", static_cast<int>(socket), static_cast<int>(n));
        if (n < 0) return n;
        // A blocking send of at least one byte never sends nothing; should a
        // socket layer do so anyway, there is no error number to report.
        if (n == 0) return ZEB_SOCKET_CLOSED;
        sent += static_cast<uint32_t>(n);
        PlatSleep(0);
    }
    return static_cast<int32_t>(length);
}

int32_t SendCommand(Channel *channel) {
    uint32_t length = 0;
    while (length < kCommandLineSize && channel->CommandLine[length] != 0) ++length;
    return SendAllOn(channel->ControlQueue.Tls, channel->ControlSock, channel->CommandLine, length);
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

// The wait for one line: LineWait, but never beyond the reply's deadline.
int32_t LineWaitBefore(uint32_t deadline) {
    int32_t left = static_cast<int32_t>(deadline - PlatTick());
    if (left < 0) left = 0;
    int32_t lineWait = Settings.LineWait;  // read once: another thread may change it
    return lineWait < left ? lineWait : left;
}

// A line longer than ResponseText arrives in pieces that fill it. Only the
// first piece is kept; the rest of the line is read past here, so that none
// of it passes for a line of its own: a last piece of three characters, or
// one that happens to start with digits and a blank, would otherwise end the
// reply early and leave the real reply to be taken for the next one's.
// Result: 1 once the line has ended (its LF was read, or no more of it came
// within LineWait), or the line read's failure.
int32_t SkipRestOfLine(ReceiveQueue *queue, uint32_t deadline) {
    char rest[512];
    for (;;) {
        int32_t n = QueueReadLine(queue, rest, sizeof rest, LineWaitBefore(deadline));
        if (n < 0) return n;
        if (n == 0 || rest[n - 1] == '\n' || static_cast<uint32_t>(n) < sizeof rest - 1) return 1;
    }
}

}  // namespace

int32_t ReadReply(Channel *channel) {
    if (channel->ControlSock == 0) return 1;
    channel->ErrorText[0] = 0;
    // A server that stays silent must not hold the reader: it waits until the
    // state's deadline, or for ResponseWait when the state set none.
    uint32_t deadline = channel->TimeStop != 0 ? channel->TimeStop : TickAfter(PlatTick(), Settings.ResponseWait);
    bool serverError = false;
    char *line = channel->ResponseText;
    for (;;) {
        PlatSleep(0);
        int32_t wait = LineWaitBefore(deadline);
        int32_t n = QueueReadLine(&channel->ControlQueue, line, kResponseTextSize, wait);
        // The connection closed (-1) or failed before the reply was complete.
        if (n < 0) return n;
        if (n == 0) {
            if (TickReached(PlatTick(), deadline)) return ZEB_TIMEOUT;
            // A line read that did not wait (LineWait 0) must not make this
            // loop spin until the deadline.
            if (wait <= 0) PlatSleep(SleepPause());
            continue;
        }
        line[n] = 0;
        if (static_cast<uint32_t>(n) == kResponseTextSize - 1 && line[n - 1] != '\n') {
            int32_t skipped = SkipRestOfLine(&channel->ControlQueue, deadline);
            if (skipped < 0) return skipped;
        }
        if (line[0] == ' ') {
            LogLine(channel, "c: %s", line);
            continue;
        }
        ReplyCode parsed = ParseReplyCode(line);
        // Behind the blank that follows the code, but never past the line.
        uint32_t rest = parsed.Offset + 1;
        channel->ResponseRest = line + (rest < static_cast<uint32_t>(n) ? rest : static_cast<uint32_t>(n));
        channel->ServerCode = parsed.Code;
        if (parsed.Code > 400 || parsed.Code == 0) AppendText(channel->ErrorText, line, kErrorTextSize);
        if (parsed.Code > 400) LogLine(channel, "\r\nFtpResponse: [%s] Code=%d\r\n", line, static_cast<int>(parsed.Code));
        // An error reply is read on to its last line, so that its remaining
        // lines are not taken for the reply to the next command.
        if (parsed.Code >= 400) serverError = true;
        bool lastLine = n == 3 || (n >= 4 && line[3] == ' ');
        if (lastLine) return serverError ? ZEB_SERVER_ERROR : n;
        LogLine(channel, "r: %s", line);
    }
}
