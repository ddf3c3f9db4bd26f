// The data connection every listing, download and upload runs over: passive
// (900-902: PASV, connect, wait) and active (910-911: PORT and its reply;
// 920-921: accept the server's connection after the transfer command).
// The transfer's first state stores where it goes on in ResumeState; these
// states hand control back there.
#include "driver/address.h"
#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "transfer/transfer.h"
#include "transport/keepalive.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

// A transfer that failed leaves its data and listening sockets open (the
// error funnel closes no socket). They are closed before a new data
// connection is made, and the queue is emptied, so that nothing a failed
// transfer left behind, neither a socket nor its unread bytes, reaches the
// next one.
void ReleaseStaleDataSockets(Channel *channel) {
    CloseDataConnection(channel, 0, false);
    QueueReset(&channel->DataQueue);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code at the head of the control queue, looked at without taking it:
// its leading digits, at most ten of the first twelve bytes. -1 when nothing
// could be looked at.
int32_t PeekReplyCode(Channel *channel) {
    char head[13] = {};
    int32_t n = QueuePeek(&channel->ControlQueue, head, 12);
    if (n <= 0) return -1;
    return ParseReplyCode(head).Code;
}

}  // namespace

// The port of a PASV reply: from the fifth character on, the first digit
// starts six numbers, each a run of digits ended by one character that is
// skipped; the fifth and sixth give the port. The four address numbers are
// read and not used: the data connection goes to the control connection's
// server, whatever address the reply names. False when the line holds no
// digit at all, or when a number is above 255: such a reply names no port,
// and one taken modulo 256 would be somebody else's.
bool ReadPasvPort(const char *line, uint16_t *port) {
    uint32_t length = BoundedLength(line);
    uint32_t i = length < 4 ? length : 4;
    while (i < length && !IsDigit(line[i])) ++i;
    if (i == length) return false;
    uint32_t numbers[6] = {};
    for (uint32_t &number : numbers) {
        // Held at 256 once past 255, so that no run of digits overflows.
        while (i < length && IsDigit(line[i])) {
            number = number * 10 + static_cast<uint32_t>(line[i++] - '0');
            if (number > 255) number = 256;
        }
        if (number > 255) return false;
        if (i < length) ++i;
    }
    *port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return true;
}

int32_t ConnectDataSocket(Channel *channel) {
    ReleaseStaleDataSockets(channel);
    const bool ipv6 = IsIpv6Channel(channel);
    int32_t socket = ipv6 ? SocketCreateFamily(kPlatFamilyV6) : SocketCreate();
    if (socket < 0) return ErrorFunnel(channel, socket, ZEB_NO_SOCKET);
    channel->DataSock = static_cast<uint32_t>(socket);
    QueueBindSocket(&channel->DataQueue, channel->DataSock);
    // The data connection goes to the control connection's server, of
    // whichever family.
    channel->DataAddress = channel->ServerAddress;
    channel->DataAddress.Port = channel->DataPort;
    // Without blocking: a blocking connect would hold this one step (and
    // every channel driven from the same loop) for as long as the system
    // retries a SYN that a full listen queue drops. State 902 waits for it
    // within the deadline.
    if (ipv6) return SocketConnectStartAddress(channel->DataSock, &channel->DataAddress);
    return SocketConnectStart(channel->DataSock, channel->ServerIP, channel->DataPort);
}

int32_t OpenListener(Channel *channel) {
    ReleaseStaleDataSockets(channel);
    const bool ipv6 = IsIpv6Channel(channel);
    int32_t socket = ipv6 ? SocketCreateFamily(kPlatFamilyV6) : SocketCreate();
    if (socket < 0) return ErrorFunnel(channel, socket, ZEB_NO_SOCKET);
    channel->ListenSock = static_cast<uint32_t>(socket);
    // The listener is bound to the control connection's own address, of its
    // family, which is the address EPRT (or PORT) names.
    LogLine(channel, "Binding %s to port %d\r\n", channel->LocalAddressText, static_cast<int>(channel->DataPort));
    PlatAddress bound = channel->LocalAddress;
    bound.Port = channel->DataPort;
    // The window has 128 ports and a new attach soon after starts at the same
    // one, so a port comes round again while the connection it last served
    // (closed by us first after an upload) still waits in TIME_WAIT. That
    // wait must not make the port unusable.
    // Nothing else rests on it: a port that still waits is refused by the
    // bind, and the window passes over it.
    if (int32_t failed = PlatSocketReuseAddress(channel->ListenSock); failed != 0)
        LogLine(channel, "[WARNING: port %d cannot be bound again while it waits: %d]\r\n",
                static_cast<int>(channel->DataPort), static_cast<int>(-failed));
    int32_t r = ipv6 ? PlatSocketBindAddress(channel->ListenSock, &bound)
                     : PlatSocketBind(channel->ListenSock, channel->LocalIP, channel->DataPort);
    if (r != 0) return -r;
    LogText(channel, "Listening...\r\n");
    r = PlatSocketListen(channel->ListenSock, 1);
    if (r != 0) return -r;
    return 1;
}

int32_t SendTransferCommand(Channel *channel, uint32_t now, int32_t replyState, int32_t wait) {
    int32_t r = SendPreparedLine(channel, now, replyState, ZEB_WRITE_ERROR);
    if (r != kStateContinues) return r;
    ArmTransferWithin(channel, replyState, wait);
    return kStateContinues;
}

void EnterDataConnection(Channel *channel, int32_t next) {
    channel->ResumeState = next;
    if (UsesExtendedCommands(channel)) channel->NextState = channel->PassiveMode ? 903 : 912;
    else channel->NextState = channel->PassiveMode ? 900 : 910;
}

int32_t PasvSend(Channel *channel, uint32_t now) {
    return SendCommandState(channel, now, 901, ZEB_WRITE_ERROR, "PASV\r\n");
}

int32_t ConnectToOfferedPort(Channel *channel, uint32_t now, int32_t code, bool (*readPort)(const char *, uint16_t *)) {
    // Only the reply code that offers a port names one: a reply with another
    // code that happens to hold numbers is no invitation to connect anywhere.
    uint16_t port = 0;
    if (channel->ServerCode != code || !readPort(channel->ResponseText, &port)) {
        LogLine(channel, "Response=[%s]\r\n", channel->ResponseText);
        return ErrorFunnel(channel, 0, ZEB_NO_PASV_PORT);
    }
    channel->DataPort = port;
    LogLine(channel, "DataPort = %d\r\n", static_cast<int>(channel->DataPort));
    int32_t r = ConnectDataSocket(channel);
    if (r < 0) return ErrorFunnel(channel, r, 0);
    Arm(channel, now, 902);
    return kStateContinues;
}

int32_t PasvConnect(Channel *channel, uint32_t now) {
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    return ConnectToOfferedPort(channel, now, 227, ReadPasvPort);
}

int32_t PasvWaitConnected(Channel *channel, uint32_t) {
    // One look per step; the deadline of state 901 bounds the wait. A
    // refused connect ends the transfer at once with its socket error.
    // A wait that saw the connect stand an instant ago has answered the look.
    bool seen = QueueSawRoom(&channel->DataQueue);
    QueueForgetSeen(&channel->DataQueue);
    int32_t r = SocketConnectDoneSeen(channel->DataSock, seen);
    if (r == 0) return kStateContinues;
    if (r < 0) return ErrorFunnel(channel, r, 0);
    LogText(channel, "DataSock is connected.\r\n");
    ApplyKeepAlive(channel, channel->DataSock);
    channel->NextState = channel->ResumeState;
    channel->ResumeState = 0;
    return kStateContinues;
}

int32_t OpenListenerInWindow(Channel *channel) {
    // The port listens before it is offered: some servers connect as soon
    // as they have read PORT, not only after the transfer command, and a
    // port that nobody listens on yet refuses them.
    // A port that another program holds is passed over for the next one:
    // every process places its window by the same rule from the tick of its
    // attach, so two started together share their ports, and a transfer
    // must not fail while the window has a free port. Each port is tried
    // once at the most.
    const int32_t windowPorts = channel->DataPortHigh - channel->DataPortLow + 1;
    int32_t r = 0;
    for (int32_t tried = 0; tried < windowPorts; ++tried) {
        // Each data connection takes the next port of the channel's window,
        // so every port is offered once in 128 connections.
        channel->DataPort = static_cast<uint16_t>(channel->DataPort + 1);
        if (channel->DataPort > channel->DataPortHigh) channel->DataPort = channel->DataPortLow;
        LogLine(channel, "DataPort = %d\r\n", static_cast<int>(channel->DataPort));
        r = OpenListener(channel);
        if (r != -10048) break;  // 10048: the port is taken
    }
    return r;
}

int32_t PortSend(Channel *channel, uint32_t now) {
    channel->ResponseText[0] = 0;
    int32_t r = OpenListenerInWindow(channel);
    if (r < 0) return ErrorFunnel(channel, r, ZEB_LISTEN_ERROR);
    PlatFormat(channel->CommandLine, kCommandLineSize, "PORT %s,%1d,%1d\r\n", channel->LocalIPText,
               static_cast<int>(channel->DataPort / 256), static_cast<int>(channel->DataPort % 256));
    for (char *p = channel->CommandLine; *p; ++p)
        if (*p == '.') *p = ',';
    return SendPreparedLine(channel, now, 911, ZEB_WRITE_ERROR);
}

int32_t PortReply(Channel *channel, uint32_t now) {
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->WaitUntil = 0;
    channel->TimeStop = TickAfter(now, Settings.ResponseWait);
    channel->NextState = channel->ResumeState;
    channel->ResumeState = 0;
    return kStateContinues;
}

int32_t AcceptStart(Channel *channel, uint32_t) {
    // The deadline stays as the transfer command set it.
    channel->NextState = 921;
    return kStateContinues;
}

// The server's connection on the listener, with its address: through the
// IPv4 call on an IPv4 channel, as always.
static int32_t AcceptPeer(Channel *channel, PlatAddress *peer) {
    if (IsIpv6Channel(channel)) return PlatSocketAcceptAddress(channel->ListenSock, peer);
    uint32_t peerIp = 0;
    uint16_t peerPort = 0;
    int32_t socket = PlatSocketAccept(channel->ListenSock, &peerIp, &peerPort);
    if (socket > 0) *peer = AddressOfIpv4(peerIp, peerPort);
    return socket;
}

int32_t AcceptConnection(Channel *channel, uint32_t now) {
    if (SocketReadable(channel->ListenSock, 0)) {
        LogText(channel, "Accepting connection.\r\n");
        PlatAddress peer{};
        int32_t socket = AcceptPeer(channel, &peer);
        if (socket < 0) return ErrorFunnel(channel, socket, 0);
        // Anyone who reaches the offered port first could otherwise read an
        // upload or feed a download: only the control connection's server
        // may connect. Another peer is turned away and the wait goes on.
        if (!SameHost(peer, channel->ServerAddress)) {
            SocketClose(static_cast<uint32_t>(socket), 0);
            char text[kPlatAddressTextSize];
            if (peer.Family == kPlatFamilyV4) FormatDottedAddress(Ipv4OfAddress(peer), text, sizeof text);
            else PlatAddressToText(&peer, text, sizeof text);
            LogLine(channel, "Refused data connection from %s\r\n", text);
            return kStateContinues;
        }
        channel->DataSock = static_cast<uint32_t>(socket);
        channel->DataAddress = peer;
        QueueBindSocket(&channel->DataQueue, channel->DataSock);
        LogText(channel, "Connection is accepted.\r\n");
        ApplyKeepAlive(channel, channel->DataSock);
        channel->DataReady = 1;
        Arm(channel, now, channel->ResumeState);
        channel->ResumeState = 0;
        return kStateContinues;
    }
    // A server that refuses the transfer answers instead of connecting; that
    // reply ends the wait at once (read to its end, however many steps that
    // takes). A preliminary reply (150) stays in the queue for the
    // transfer's reply state.
    if (channel->Reply.FirstCode >= 400 ||
        (QueueWait(&channel->ControlQueue, 0) != 0 && PeekReplyCode(channel) >= 400)) {
        int32_t r = AwaitFirstReply(channel);
        if (r < 0) return r;
    }
    return kStateContinues;
}
