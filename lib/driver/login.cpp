// Connection and login (states 101-107) and the goodbye (220-221):
// zebConnect and zebClose.
#include "driver/address.h"
#include "driver/arguments.h"
#include "driver/driver.h"
#include "driver/features.h"
#include "driver/funnel.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "transport/keepalive.h"
#include "transport/queue.h"
#include "transport/reply.h"
#include "transport/socket.h"
#include "transport/text.h"
#include "zeb32.h"

namespace {

constexpr int32_t kMaxAddresses = 8;  // AddressChoice is 0..7

// The socket of an address that failed, closed without the close pause:
// the next address is tried at once.
void CloseControlSocketQuietly(Channel *channel) {
    SocketClose(channel->ControlSock, 0);
    channel->ControlSock = 0;
    channel->ControlQueue.Sock = 0;
}

// The designed lookup's answer: entry AddressChoice of the IPv4 addresses
// found becomes ServerIP. 1, or -6 when there are fewer.
int32_t ChooseServerIP(Channel *channel, const PlatAddress *found, int32_t count) {
    // Read once: a choice changed between the test and the use could index
    // past the addresses found.
    int32_t choice = static_cast<int32_t>(Settings.AddressChoice);
    for (int32_t i = 0; i < count; ++i) {
        // Only IPv4 addresses count here, even should code 124 have been
        // changed while the lookup of both families ran.
        if (found[i].Family != kPlatFamilyV4) continue;
        if (choice-- == 0) {
            channel->ServerIP = Ipv4OfAddress(found[i]);
            return 1;
        }
    }
    return ZEB_CANNOT_COMPLY;
}

int32_t LookUpServer(Channel *channel) {
    while (PlatSocketIsBlocking()) PlatSleep(SleepPause());
    uint32_t addresses[kMaxAddresses];
    int32_t count = PlatHostLookup(channel->ServerName, addresses, kMaxAddresses);
    if (count < 0) return count;
    if (count > kMaxAddresses) count = kMaxAddresses;
    PlatAddress found[kMaxAddresses];
    for (int32_t i = 0; i < count; ++i) found[i] = AddressOfIpv4(addresses[i], 0);
    return ChooseServerIP(channel, found, count);
}

int32_t StartConnect(Channel *channel) {
    channel->ServerAddress = AddressOfIpv4(channel->ServerIP, channel->ServerPort);
    // Every connect is made without blocking, whatever code 23 says, and
    // state 102 waits for it step by step within ConnectWait: a blocking
    // connect to a server that drops the SYN would hold the call for as long
    // as the system retries it (minutes). NonBlockArg stays 1 until the
    // connection stands.
    channel->NonBlockArg = 1;
    return SocketConnectStart(channel->ControlSock, channel->ServerIP, channel->ServerPort);
}

// ---- Addresses of either family ---------------------------------------
// An IPv6 literal, or a host name looked up in both families (code 124),
// gives a list of addresses that the connect tries in turn: each one is
// connected without blocking like the one IPv4 address of the designed
// path; a refused or unreachable address (the connect fails at once, or
// state 102 sees it fail) moves on to the next at once. ConnectWait, set
// once in state 101, bounds all the attempts together: an address that
// never answers (its SYN dropped) holds the connect until it passes.

bool LooksUpBothFamilies(const Channel *channel) { return channel->AddressFamily != kAddressFamilyIpv4; }

// The addresses found of the families the channel asks for go into
// ConnectAddresses, in the order the system prefers them. Their count, or
// -11004 (no data) when the name has no address of the family asked for.
int32_t KeepAddressesToTry(Channel *channel, const PlatAddress *found, int32_t count) {
    int32_t kept = 0;
    for (int32_t i = 0; i < count && i < kMaxConnectAddresses; ++i) {
        if (channel->AddressFamily == kAddressFamilyIpv6 && found[i].Family != kPlatFamilyV6) continue;
        channel->ConnectAddresses[kept++] = found[i];
    }
    channel->ConnectAddressCount = kept;
    return kept > 0 ? kept : -11004;
}

// The addresses of ServerName in the families the channel asks for. Their
// count, or the negated lookup error.
int32_t LookUpAllFamilies(Channel *channel) {
    while (PlatSocketIsBlocking()) PlatSleep(SleepPause());
    PlatAddress found[kMaxConnectAddresses];
    int32_t count = PlatHostLookupAddresses(channel->ServerName, found, kMaxConnectAddresses);
    if (count < 0) return count;
    return KeepAddressesToTry(channel, found, count);
}

// Starts the connect to address ConnectAddressNext, or to the next one that
// can be started. kStateContinues with a connect under way; otherwise the
// error funnel has run with the last address's failure, and its result is
// returned.
int32_t StartNextAddress(Channel *channel) {
    for (;;) {
        PlatAddress address = channel->ConnectAddresses[channel->ConnectAddressNext];
        address.Port = channel->ServerPort;
        const bool last = channel->ConnectAddressNext + 1 >= channel->ConnectAddressCount;
        channel->ServerAddress = address;
        channel->ServerIP = address.Family == kPlatFamilyV4 ? Ipv4OfAddress(address) : 0;
        char text[kPlatAddressTextSize];
        PlatAddressToText(&address, text, sizeof text);
        LogLine(channel, "ServerIP = %s\r\n", text);
        int32_t socket = SocketCreateFamily(address.Family);
        if (socket < 0) {
            if (last) return ErrorFunnel(channel, socket, ZEB_NO_SOCKET);
            LogLine(channel, "No socket for %s (%d), trying the next address\r\n", text, static_cast<int>(socket));
            ++channel->ConnectAddressNext;
            continue;
        }
        channel->ControlSock = static_cast<uint32_t>(socket);
        QueueBindSocket(&channel->ControlQueue, channel->ControlSock);
        channel->NonBlockArg = 1;
        int32_t r = SocketConnectStartAddress(channel->ControlSock, &address);
        if (r > 0) return kStateContinues;
        if (last) return ErrorFunnel(channel, r, 0);
        LogLine(channel, "Connect to %s failed (%d), trying the next address\r\n", text, static_cast<int>(r));
        CloseControlSocketQuietly(channel);
        ++channel->ConnectAddressNext;
    }
}

// Where the chain goes once the server has taken the login: PBSZ and PROT
// when TLS put them off until now (they then go on to the features), else
// the features of UTF-8 names, else the end.
int32_t LoginDone(Channel *channel) {
    int32_t protection = TlsAfterLogin(channel);
    return protection != 0 ? protection : AfterLogin(channel);
}

// The designed path's connect: a socket for ServerIP, its connect started.
// kStateContinues, or the funnel's result.
int32_t ConnectToServerIP(Channel *channel) {
    int32_t socket = SocketCreate();
    if (socket < 0) return ErrorFunnel(channel, socket, ZEB_NO_SOCKET);
    channel->ControlSock = static_cast<uint32_t>(socket);
    QueueBindSocket(&channel->ControlQueue, channel->ControlSock);
    if (channel->LogFile != 0) {
        char text[20];
        FormatDottedAddress(channel->ServerIP, text, sizeof text);
        LogLine(channel, "ServerIP = %s\r\n", text);
    }
    int32_t r = StartConnect(channel);
    if (r < 0) return ErrorFunnel(channel, r, 0);
    return kStateContinues;
}

// Once the server's address is known (ServerIP, or ConnectAddresses when
// ConnectAddressCount is above 0): the connect starts and state 102 awaits
// it. ConnectWait starts now, unless a lookup beside the step has run: its
// deadline, set when the lookup began, then bounds the connect as well.
int32_t ConnectToFound(Channel *channel, bool deadlineSet) {
    int32_t r = channel->ConnectAddressCount > 0 ? StartNextAddress(channel) : ConnectToServerIP(channel);
    if (r != kStateContinues) return r;
    PlatSleep(0);
    uint32_t now = PlatTick();
    channel->WaitUntil = TickAfter(now, Settings.StateDelay);
    if (!deadlineSet) channel->TimeStop = TickAfter(now, Settings.ConnectWait);
    // State 102 looks at the socket itself rather than behind the step's wait
    // for a writable socket: a refused connect never becomes writable, and
    // the state must see its error to report it at once.
    channel->WaitWritable = 0;
    channel->NextState = 102;
    return kStateContinues;
}

// ---- The lookup beside the step ------------------------------------------
// A host name is looked up on a thread of the platform's (platform.h), so
// that a slow name server holds neither the caller's loop nor the other
// channels: state 101 starts the lookup and returns, and runs again after
// each pause between two polls (SleepTime, as WaitUntil, which is what the
// waits of both styles see) until the answer has come or ConnectWait has
// passed (-22, through the step's deadline). Where no thread can be had the
// name is looked up inside the step, as it always was.

// When state 101 looks at the lookup again: after the pause between two
// polls, but never after the deadline has passed. A lookup has no socket to
// sleep on, so without SleepTime it is looked at every millisecond rather
// than in a loop that spins until the name server answers.
uint32_t NextLookupLook(const Channel *channel, uint32_t now) {
    uint32_t look = TickAfter(now, static_cast<int32_t>(SleepPause() > 0 ? SleepPause() : 1));
    uint32_t last = channel->TimeStop + 1;
    return TickBefore(last, look) ? last : look;
}

bool StartLookupBeside(Channel *channel) {
    PlatLookupKind kind = LooksUpBothFamilies(channel) ? PlatLookupAnyFamily : PlatLookupIpv4;
    uint32_t handle = PlatLookupStart(channel->ServerName, kind);
    if (handle == 0) return false;
    uint32_t now = PlatTick();
    channel->LookupHandle = handle;
    channel->LookupPrevState = channel->PrevState;
    channel->TimeStop = TickAfter(now, Settings.ConnectWait);
    channel->WaitUntil = NextLookupLook(channel, now);
    channel->WaitWritable = 0;
    channel->NextState = 101;
    // The log reads as it does for a lookup in the step: the local host
    // name's trace follows the ServerIP line, in the step that connects.
    channel->ResponseText[0] = 0;
    return true;
}

// State 101 again, while the lookup runs: one look, never a wait.
int32_t ConnectAfterLookup(Channel *channel, uint32_t now) {
    PlatAddress found[kPlatLookupAddresses];
    int32_t r = PlatLookupCollect(channel->LookupHandle, found, kPlatLookupAddresses);
    if (r == kPlatLookupPending) {
        channel->WaitUntil = NextLookupLook(channel, now);
        return kStateContinues;
    }
    channel->LookupHandle = 0;
    channel->WaitUntil = 0;
    // A failure is logged with the state the connect began after, as when
    // the whole of state 101 was one step.
    channel->PrevState = channel->LookupPrevState;
    if (r > 0)
        r = LooksUpBothFamilies(channel) ? KeepAddressesToTry(channel, found, r) : ChooseServerIP(channel, found, r);
    if (r < 0) return ErrorFunnel(channel, r, 0);
    if (channel->LogFile != 0) LocalHostName(channel->ResponseText, kResponseTextSize);
    return ConnectToFound(channel, true);
}

// The text of a server name as zebConnect keeps it is empty: nothing before
// the first CR, LF or zero byte.
bool EmptyName(const char *text) { return text[0] == 0 || text[0] == '\r' || text[0] == '\n'; }

}  // namespace

void CloseControlSocket(Channel *channel, bool notify, int32_t pause) {
    if (channel->ControlSock == 0) {
        // TLS records left without their socket are freed all the same.
        TlsEndControl(channel, false);
        return;
    }
    LogText(channel, "Closing control socket\r\n");
    TlsEndControl(channel, notify);
    SocketClose(channel->ControlSock, pause);
    channel->ControlSock = 0;
    channel->ControlQueue.Sock = 0;
}

void FinishClose(Channel *channel) {
    CloseControlSocket(channel, true, 500);
    CloseLog(channel);
}

int32_t ConnectStart(Channel *channel, uint32_t now) {
    if (channel->LookupHandle != 0) return ConnectAfterLookup(channel, now);
    channel->CommandLine[0] = 0;
    LogVersionLine(channel);
    CopyText(channel->ResponseText, StartupDescription, kResponseTextSize - 1);
    if (channel->LogFile != 0) {
        LogLine(channel, "Description:  '%s'\r\n", channel->ResponseText);
        LocalHostName(channel->ResponseText, kResponseTextSize);
        LogLine(channel, "LocalHost: '%s'\r\n", channel->ResponseText);
        LogLine(channel, "Server: '%s'\r\n", channel->ServerName);
    }
    // A second connect on a channel still connected would otherwise leak the
    // old socket, and bytes of the old session would stay in the queue.
    CloseControlSocket(channel, true, 0);
    QueueReset(&channel->ControlQueue);

    // What the last connection learnt is not this one's.
    channel->ServerAddress = PlatAddress{};
    channel->LocalAddress = PlatAddress{};
    channel->LocalAddressText[0] = 0;
    channel->ConnectAddressCount = 0;
    channel->ConnectAddressNext = 0;
    // The server's address comes first and its socket after it: a name that
    // cannot be looked up leaves no socket behind, so that nothing waits for
    // one that never connected (zebClose returns at once).
    uint32_t address = 0;
    PlatAddress literal;
    if (IsDottedAddress(channel->ServerName, &address)) {
        channel->ServerIP = address;
    } else if (ReadIpv6Literal(channel->ServerName, &literal)) {
        channel->ConnectAddresses[0] = literal;
        channel->ConnectAddressCount = 1;
    } else if (StartLookupBeside(channel)) {
        return kStateContinues;
    } else {
        int32_t r = LooksUpBothFamilies(channel) ? LookUpAllFamilies(channel) : LookUpServer(channel);
        if (r < 0) return ErrorFunnel(channel, r, 0);
    }
    return ConnectToFound(channel, false);
}

int32_t ConnectWaitWritable(Channel *channel, uint32_t now) {
    int32_t r = SocketConnectDone(channel->ControlSock);
    if (r == 0) {
        // Still under way: the pause the step takes while it waits for a
        // writable socket; again, until ConnectWait has passed.
        PlatSleep(SleepPause());
        return kStateContinues;
    }
    if (r < 0 && channel->ConnectAddressNext + 1 < channel->ConnectAddressCount) {
        // This address refused or cannot be reached; the next one is tried
        // at once, within the same ConnectWait.
        char text[kPlatAddressTextSize];
        PlatAddressToText(&channel->ServerAddress, text, sizeof text);
        LogLine(channel, "Connect to %s failed (%d), trying the next address\r\n", text, static_cast<int>(r));
        CloseControlSocketQuietly(channel);
        ++channel->ConnectAddressNext;
        return StartNextAddress(channel);
    }
    if (r < 0) return ErrorFunnel(channel, r, 0);
    channel->NonBlockArg = 0;
    ApplyKeepAlive(channel, channel->ControlSock);
    if (ReadLocalAddress(channel) < 0) return ErrorFunnel(channel, 0, ZEB_LISTEN_ERROR);
    LogLine(channel, "LocalIP=[%s]\r\n", channel->LocalAddressText);
    channel->WaitUntil = 0;
    channel->TimeStop = TickAfter(now, Settings.ResponseWait);
    channel->NextState = TlsAfterConnect(channel);
    return kStateContinues;
}

int32_t GreetingRead(Channel *channel, uint32_t) {
    // The greeting is awaited like any reply, one look per step, so the
    // deadline set when the connection stood bounds the wait.
    if (channel->PrevState != 103) {
        LogText(channel, "ZEB is connected.\r\n");
        // A new connection: nothing of an earlier one's replies counts, and
        // the server owes its greeting.
        channel->Reply = ReplyAssembly{};
        channel->Reply.ReplyDue = 1;
    }
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->WaitUntil = 0;
    channel->TimeStop = 0;
    channel->NextState = TlsAfterGreeting(channel);
    return kStateContinues;
}

int32_t UserSend(Channel *channel, uint32_t now) {
    if (channel->UserName[0] == 0) {
        channel->NextState = 0;  // connected, not logged on
        return kStateContinues;
    }
    return SendCommandState(channel, now, 105, ZEB_WRITE_ERROR, "USER %s\r\n", channel->UserName);
}

int32_t UserReply(Channel *channel, uint32_t) {
    int32_t r = AwaitReply(channel);
    if (r == 0) return kStateContinues;
    if (r < 0) return r;
    channel->WaitWritable = 1;
    channel->NextState = 106;
    return kStateContinues;
}

int32_t PassSend(Channel *channel, uint32_t now) {
    if (channel->Password[0] == 0) {
        channel->NextState = LoginDone(channel);  // the reply to USER alone decided
        return kStateContinues;
    }
    int32_t r = SendCommandState(channel, now, 107, ZEB_WRITE_ERROR, "PASS %s\r\n", channel->Password);
    // The server is given 200 ms more than for other replies before the
    // answer to PASS is looked at (scaled by LoginPause).
    if (r == kStateContinues)
        channel->WaitUntil =
            TickAfter(now, PauseOf(int64_t{Settings.StateDelay} + ScaledPause(200, Settings.LoginPause)));
    return r;
}

int32_t PassReply(Channel *channel, uint32_t) {
    // Every look for the answer to PASS is preceded by a pause of its own
    // (scaled by LoginPause; none at 0).
    uint32_t pause = ScaledPause(SleepPause() + 100, Settings.LoginPause);
    if (pause > 0) PlatSleep(pause);
    return ReplyThen(channel, LoginDone(channel));
}

int32_t QuitSend(Channel *channel, uint32_t now) {
    // A connection the server has ended (read to its end: what it said
    // last is no answer to QUIT) has nobody left to say goodbye to.
    DrainControl(channel);
    if (!SocketUsableForWriting(channel->ControlSock) || !TlsControlUsable(channel) ||
        ControlConnectionEnd(channel) != 0) {
        channel->NextState = 0;  // nothing to say goodbye on
        return kStateContinues;
    }
    int32_t r = SendCommandState(channel, now, kQuitReplyState, ZEB_WRITE_ERROR, "QUIT\r\n");
    if (r == kStateContinues) channel->WaitUntil = TickAfter(now, PauseOf(4 * int64_t{Settings.StateDelay}));
    return r;
}

int32_t QuitReply(Channel *channel, uint32_t) {
    int32_t r = ReplyStep(channel, kReplyCompletion, channel->TimeStop);
    if (r == kReplyPending || r == kReplyPreliminary) return kStateContinues;
    // A server that hangs up at once after QUIT has ended the session as asked.
    if (r < 0 && r != ZEB_SOCKET_CLOSED) return ReplyFailure(channel, r);
    QueueReset(&channel->ControlQueue);
    channel->NextState = 0;
    return kStateContinues;
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebConnect(int32_t channel, const char *server, const char *user,
                                               const char *password) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebConnect\r\n");
    // An empty name is no server either: the lookup of "" would find the
    // local host on one system and nothing on another.
    if (!server || EmptyName(server)) return ZEB_NO_SERVER_NAME;
    if (!user) return ZEB_NO_USER;
    if (!password) return ZEB_NO_PASSWORD;
    // A name cut to 64 characters may name another host or account, and a
    // line end inside one would carry a command of its own: all three are
    // checked before any of them is taken, so a refusal changes nothing.
    for (const char *text : {server, user, password}) {
        int32_t length = ArgumentLength(text, kNameSize);
        if (length < 0) return RefuseArgument(record, length);
    }
    TakeArgument(record, record->ServerName, server, kNameSize);
    TakeArgument(record, record->UserName, user, kNameSize);
    TakeArgument(record, record->Password, password, kNameSize);
    record->WaitWritable = 0;
    record->SockCode = 0;
    // A new connection may reach another server: what the last one refused
    // is asked again.
    record->ExtendedRefused = 0;
    record->ServerUtf8 = 0;
    return RunOperation(record, 101, false);
}

extern "C" ZEBEXPORT int32_t ZEBAPI zebClose(int32_t channel) {
    int32_t error;
    ChannelCall call(channel, &error);
    Channel *record = call.Record;
    if (!record) return error;
    LogText(record, "*** zebClose\r\n");
    // A transfer that failed or was never driven to its end leaves its local
    // file and its data and listening sockets open; the session ends here,
    // so they do too (an unfinished upload's connection with a reset).
    EndTransferCleanup(record, 0);
    // A control connection in an error state (a refused connect) never
    // becomes writable; QUIT is then skipped at once instead of waiting.
    // Nor does one whose connect is still under way (it timed out): there is
    // nobody to say goodbye to.
    record->WaitWritable = SocketPoll(record->ControlSock, kPollException) || record->NonBlockArg != 0 ? 0 : 1;
    record->SockCode = 0;
    ArmOperation(record, kQuitSendState);
    // The wait for a writable control socket before QUIT is bounded too.
    record->TimeStop = TickAfter(PlatTick(), Settings.ResponseWait);
    if (!record->AutoCall) return 0;
    int32_t r = DriveOperation(record, false);
    FinishClose(record);
    return r;
}
