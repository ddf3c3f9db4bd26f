// The error funnel and the clean-up routines beside it.
#include "driver/funnel.h"

#include "driver/address.h"
#include "driver/driver.h"
#include "driver/tls.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "transport/socket.h"

// An error text is written as it stands: most have no line end, the texts of
// -18 and -9 end with the server's reply line, which brings its own.
static void LogErrorText(Channel *channel, int32_t code) {
    int32_t n = FormatErrorText(channel, code, channel->LogLine, static_cast<int32_t>(kErrorTextSize) + 1);
    if (n > 0) LogBytes(channel, channel->LogLine, static_cast<uint32_t>(n));
}

int32_t ErrorFunnel(Channel *channel, int32_t socketCode, int32_t libraryCode) {
    if (channel->LogFile != 0) {
        char time[16];
        LogLine(channel, "ERROR(%s): SockCode=%d zebCode=%d PrevState=%d ThisState=%d NextState=%d\r\n",
                TimeText(PlatTick(), time), static_cast<int>(socketCode), static_cast<int>(libraryCode),
                static_cast<int>(channel->PrevState), static_cast<int>(channel->ThisState),
                static_cast<int>(channel->NextState));
        if (libraryCode < 0) LogErrorText(channel, libraryCode);
        if (socketCode < 0) LogErrorText(channel, socketCode);
    }
    channel->NextState = 0;
    ForgetHeldLine(channel);
    channel->PrevState = channel->ThisState;
    channel->ThisState = -1;
    channel->SockCode = socketCode;
    channel->DataReady = 0;
    // A connect that ends before its name was found (ConnectWait) leaves
    // the lookup to its thread.
    AbandonLookup(channel);
    CloseLocalFile(channel);
    PlatSleep(0);
    return socketCode < 0 ? socketCode : libraryCode;
}

void CloseLocalFile(Channel *channel) {
    if (channel->FileHandle == 0) return;
    PlatFileClose(channel->FileHandle);
    channel->FileHandle = 0;
    LogText(channel, "Closing file\r\n");
}

void CloseDataConnection(Channel *channel, int32_t pause, bool logged) {
    if (channel->ListenSock != 0) {
        if (logged) LogText(channel, "Closing listener socket\r\n");
        SocketClose(channel->ListenSock, pause);
        channel->ListenSock = 0;
    }
    // The TLS of the data connection goes before its socket, so that it
    // never refers to a closed descriptor (which the next socket may take
    // over). A transfer that ended normally has sent its close_notify
    // already; here the TLS of any other end is dropped without one.
    TlsEndData(channel, false);
    if (channel->DataSock != 0) {
        if (logged) LogText(channel, "Closing data socket\r\n");
        SocketClose(channel->DataSock, pause);
        channel->DataSock = 0;
    }
    channel->DataQueue.Sock = 0;
}

void EndTransferCleanup(Channel *channel, int32_t pause) {
    CloseLocalFile(channel);
    CloseDataConnection(channel, pause, true);
}
