// The bulk moves over Win32. Windows Sockets 1.1 has no way to move bytes
// between a socket and a file inside the system, so every zero-copy call
// answers kPlatNotHere and the bulk path copies with large receives, reads,
// writes and sends. The wait is a select() with a time-out.
#include <winsock.h>
#include <windows.h>

#include "platform/platform.h"

int32_t PlatPipeOpen(PlatPipe *pipe, uint32_t) {
    *pipe = PlatPipe{};
    return kPlatNotHere;
}

void PlatPipeClose(PlatPipe *pipe) { *pipe = PlatPipe{}; }

int32_t PlatSpliceFromSocket(uint32_t, const PlatPipe *, uint32_t) { return kPlatNotHere; }

int32_t PlatSpliceToFile(const PlatPipe *, int32_t, uint32_t) { return kPlatNotHere; }

int32_t PlatSendFile(uint32_t, int32_t, uint32_t) { return kPlatNotHere; }

int32_t PlatSocketAwait(uint32_t socket, PlatPollKind kind, uint32_t ms) {
    if (socket == 0) return -1;
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = static_cast<SOCKET>(socket);
    fd_set failed;
    failed.fd_count = 1;
    failed.fd_array[0] = static_cast<SOCKET>(socket);
    timeval wait;
    wait.tv_sec = static_cast<long>(ms / 1000);
    wait.tv_usec = static_cast<long>(ms % 1000) * 1000;
    bool write = kind == PlatPollWrite;
    int r = select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &wait);
    if (r == SOCKET_ERROR) return -1;
    // A failed socket is "ready": the next receive or send tells what happened.
    return r > 0 ? 1 : 0;
}
