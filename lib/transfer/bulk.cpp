// The bulk transfer path (317 download, 417 upload, 817 listing): one step
// moves what the data socket has or takes right now, up to the chunk that
// zebSetInteger code 110 gave, straight between the socket and the file. The
// designed step (307, 407, 807) moves at most 4095 bytes through the receive
// queue, or one BlockSize block, per step and yields between steps; it stays
// the default, exactly as it is, because applications written for it pace
// their timers, progress displays and servers by those small steps, and
// because it allocates nothing after zebAttach.
//
// What holds as in the designed step: ResponseWait of silence between the
// blocks of a download ends it with -22; BlockWait after each upload chunk
// (-22) and ResponseWait for a data socket that takes nothing (-1, library
// code -21); a reset fails the transfer with its socket error; a local file
// that takes fewer bytes than arrived fails it with -29; the byte counters
// count every byte; zebAbort and the cleanup close what the designed step
// closes. What differs: the data socket is non-blocking while the chunk
// moves, so a step in the caller-driven style never waits (an empty socket
// gives a step that moved nothing); in the blocking style the step sleeps in
// the system until the socket is ready, at most a short slice, so that the
// deadlines are still looked at between steps; a step that moved bytes is
// followed at once by the next, without the yield. Per step nothing is
// logged; the end of the transfer writes one summary line.
//
// A TLS data connection moves its plain bytes in the same chunks, through
// the TLS layer: a download step takes record after record until the layer
// has no more now or the chunk is full, and writes them in one go; an upload
// step hands the chunk to the layer record by record until the socket takes
// no more. splice and sendfile would move the records raw, so such a
// transfer always copies (query 111 reads 1). As on the designed step, the
// peer's close_notify is the only orderly end of a download: a TCP end
// without it is a truncation (-46) unless the channel was told to accept it,
// and bytes the layer has decrypted already count as readable, so the
// blocking style never sleeps on them.
#include "transfer/bulk.h"

#include "driver/driver.h"
#include "driver/funnel.h"
#include "frame/channel.h"
#include "frame/counts.h"
#include "frame/log.h"
#include "frame/release.h"
#include "frame/settings.h"
#include "frame/slots.h"
#include "platform/tls.h"
#include "transfer/textmode.h"
#include "transfer/transfer.h"
#include "zeb32.h"

namespace {

// The longest a blocking-style step sleeps for its socket, so that the
// deadlines and the stall rule are looked at between two sleeps.
constexpr uint32_t kWaitSliceMs = 250;
// A Windows Sockets "would block": the socket has nothing, or takes nothing, now.
constexpr int32_t kWouldBlock = -10035;

const char *PathName(int32_t path) {
    switch (path) {
    case kBulkPathCopy: return "copy";
    case kBulkPathSplice: return "splice";
    case kBulkPathSendFile: return "sendfile";
    default: return "none";
    }
}

// A 64-bit count as decimal text; the log's formatter knows only 32 bits.
const char *CountText(uint64_t count, char *buffer /* 24 bytes */) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0);
    for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
    buffer[n] = 0;
    return buffer;
}

// How long a blocking-style step may sleep for its socket: never past the
// present deadline, never longer than the slice; 0 in the caller-driven
// style, whose steps never wait.
uint32_t WaitSlice(const Channel *channel) {
    if (!channel->Driving) return 0;
    if (channel->TimeStop == 0) return kWaitSliceMs;
    int32_t left = static_cast<int32_t>(channel->TimeStop - PlatTick());
    if (left <= 0) return 0;
    return static_cast<uint32_t>(left) < kWaitSliceMs ? static_cast<uint32_t>(left) + 1 : kWaitSliceMs;
}

// The blocking style sleeps once for a socket that had nothing; true when
// it may be worth another try.
bool AwaitSocket(const Channel *channel, PlatPollKind kind) {
    uint32_t slice = WaitSlice(channel);
    if (slice == 0) return false;
    // Decrypted bytes, or whole records, that the TLS layer holds already
    // are there to be taken, whatever the socket says.
    if (kind == PlatPollRead && channel->DataQueue.Tls && PlatTlsPending(channel->DataQueue.Tls)) return true;
    return PlatSocketAwait(channel->DataSock, kind, slice) != 0;
}

void NoteMoved(Channel *channel, uint32_t bytes) {
    ++channel->BulkSteps;
    if (bytes > channel->BulkLargest) channel->BulkLargest = bytes;
    channel->BulkMoved = 1;
    channel->BulkLastMove = PlatTick();
}

// ---- Download: socket -> file -------------------------------------------

constexpr int32_t kPeerClosed = 0;
constexpr int32_t kFileFailed = INT32_MIN + 1;

// Bytes that are already in the pipe go on into the file by copying: the
// file's system does not take spliced bytes. What reached the file is added
// to *written. False when the file took fewer than count.
bool CopyPipeToFile(Channel *channel, uint32_t count, uint32_t *written) {
    while (count > 0) {
        uint32_t piece = count < channel->BulkSize ? count : channel->BulkSize;
        int32_t n = PlatFileRead(channel->BulkPipe.ReadEnd, channel->BulkBuffer, piece);
        if (n <= 0) return false;
        int32_t w = PlatFileWrite(channel->FileHandle, channel->BulkBuffer, static_cast<uint32_t>(n));
        if (w > 0) *written += static_cast<uint32_t>(w);
        if (w != n) return false;
        count -= static_cast<uint32_t>(n);
    }
    return true;
}

// One chunk through the pipe. The bytes that reached the file (> 0), or
// kWouldBlock, kPeerClosed, a negated socket error, kFileFailed (with the
// bytes that did reach the file in *written), or kPlatNotHere when the
// kernel cannot splice from this socket (nothing moved).
int32_t SpliceChunk(Channel *channel, uint32_t *written) {
    int32_t n = PlatSpliceFromSocket(channel->DataSock, &channel->BulkPipe, channel->BulkSize);
    if (n <= 0) return n == 0 ? kPeerClosed : n;
    uint32_t left = static_cast<uint32_t>(n);
    while (left > 0) {
        int32_t w = PlatSpliceToFile(&channel->BulkPipe, channel->FileHandle, left);
        if (w == kPlatNotHere) {
            // The file cannot take spliced bytes: these are copied out of the
            // pipe, and the rest of the transfer copies from the start.
            channel->BulkPath = kBulkPathCopy;
            if (!CopyPipeToFile(channel, left, written)) return kFileFailed;
            break;
        }
        if (w < 0) return kFileFailed;
        *written += static_cast<uint32_t>(w);
        left -= static_cast<uint32_t>(w);
    }
    return static_cast<int32_t>(*written);
}

// One chunk by a receive into the bulk buffer and one write.
int32_t CopyChunk(Channel *channel, uint32_t *written) {
    int32_t n = PlatSocketRecv(channel->DataSock, channel->BulkBuffer, static_cast<int32_t>(channel->BulkSize));
    if (n <= 0) return n == 0 ? kPeerClosed : n;
    // A short write (a full disk) has lost bytes as surely as a failed one.
    if (!WriteReceived(channel, channel->BulkBuffer, static_cast<uint32_t>(n), written)) return kFileFailed;
    return n;
}

// ---- TLS: plain bytes through the TLS layer -------------------------------

// A TLS receive as the chunk steps read a socket's: bytes (> 0),
// kWouldBlock, kPeerClosed for close_notify (and for a TCP end where the
// channel accepts one without it), else the failure (-46 truncated, a
// negated socket error, -49 broken).
int32_t TlsRead(Channel *channel, uint8_t *buffer, uint32_t count) {
    int32_t n = PlatTlsRecv(channel->DataQueue.Tls, buffer, static_cast<int32_t>(count));
    if (n > 0) return n;
    if (n == kPlatTlsAgain) return kWouldBlock;
    if (n == kPlatTlsClosed) return kPeerClosed;
    if (n == kPlatTlsTruncated && !channel->DataQueue.TlsEndRequired) return kPeerClosed;
    return n;
}

// Up to count plain bytes into buffer, record after record (a TLS receive
// gives one record at most) until the layer has no more now: the bytes (>
// 0), or, when none came, what TlsRead said. An end or a failure behind
// some bytes is left for the next step: the layer says it again then.
int32_t TlsGather(Channel *channel, uint8_t *buffer, uint32_t count) {
    uint32_t held = 0;
    while (held < count) {
        int32_t n = TlsRead(channel, buffer + held, count - held);
        if (n <= 0) {
            if (held > 0) break;
            return n;
        }
        held += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(held);
}

int32_t TlsReceiveChunk(Channel *channel, uint32_t *written) {
    int32_t n = TlsGather(channel, channel->BulkBuffer, channel->BulkSize);
    if (n <= 0) return n;
    if (!WriteReceived(channel, channel->BulkBuffer, static_cast<uint32_t>(n), written)) return kFileFailed;
    return n;
}

// The held chunk onto the TLS connection, record by record, until all of
// it is taken or the socket takes no more now: the plain bytes taken (> 0),
// kWouldBlock, or the failure. What is not taken stays held, as it stands,
// for the next step: a TLS layer that took part of a record must be given
// the same bytes again.
int32_t TlsSendHeld(Channel *channel) {
    int32_t total = 0;
    while (channel->BulkHeld > 0) {
        int32_t n = PlatTlsSend(channel->DataQueue.Tls, channel->BulkBuffer + channel->BulkHead,
                                static_cast<int32_t>(channel->BulkHeld));
        if (n == kPlatTlsAgain) break;
        if (n < 0) {
            // The bytes that went are counted first; the layer keeps its
            // failure and reports it to the next step.
            if (total > 0) break;
            return n;
        }
        channel->BulkHead += static_cast<uint32_t>(n);
        channel->BulkHeld -= static_cast<uint32_t>(n);
        total += n;
    }
    return total > 0 ? total : kWouldBlock;
}

int32_t ReceiveChunk(Channel *channel, uint32_t *written) {
    *written = 0;
    if (channel->DataQueue.Tls) return TlsReceiveChunk(channel, written);
    if (channel->BulkPath == kBulkPathSplice) {
        int32_t r = SpliceChunk(channel, written);
        if (r != kPlatNotHere) return r;
        channel->BulkPath = kBulkPathCopy;
    }
    return CopyChunk(channel, written);
}

// ---- Upload: file -> socket ---------------------------------------------

constexpr int32_t kEndOfFile = INT32_MIN + 2;
constexpr int32_t kFileUnreadable = INT32_MIN + 3;

// One chunk onto the socket: the bytes sent (> 0), kWouldBlock, kEndOfFile,
// kFileUnreadable or a negated socket error.
int32_t SendChunk(Channel *channel) {
    if (channel->BulkPath == kBulkPathSendFile) {
        int32_t n = PlatSendFile(channel->DataSock, channel->FileHandle, channel->BulkSize);
        if (n == 0) return kEndOfFile;
        if (n == -1) return kFileUnreadable;
        if (n != kPlatNotHere) return n;
        channel->BulkPath = kBulkPathCopy;
    }
    // What an earlier step read but the socket did not take goes first.
    if (channel->BulkHeld == 0) {
        int32_t n = ReadToSend(channel, channel->BulkBuffer, channel->BulkSize, channel->BulkSize);
        if (n < 0) return kFileUnreadable;
        if (n == 0) return kEndOfFile;
        channel->BulkHead = 0;
        channel->BulkHeld = static_cast<uint32_t>(n);
    }
    if (channel->DataQueue.Tls) return TlsSendHeld(channel);
    int32_t sent = PlatSocketSend(channel->DataSock, channel->BulkBuffer + channel->BulkHead,
                                  static_cast<int32_t>(channel->BulkHeld));
    // A send of at least one byte that sends nothing has no error to report.
    if (sent == 0) return ZEB_SOCKET_CLOSED;
    if (sent < 0) return sent;
    channel->BulkHead += static_cast<uint32_t>(sent);
    channel->BulkHeld -= static_cast<uint32_t>(sent);
    return sent;
}

// ---- Listing: socket -> the caller's buffer -------------------------------

int32_t ReceiveListChunk(Channel *channel) {
    // The last two bytes of the buffer stay zero, so that the block always
    // reads as a terminated text, as in the designed step.
    int32_t n = channel->DataQueue.Tls ? TlsGather(channel, channel->BulkBuffer, channel->BulkSize - 2) : PlatSocketRecv(channel->DataSock, channel->BulkBuffer, static_cast<int32_t>(channel->BulkSize - 2));
    if (n > 0) {
        channel->BulkBuffer[n] = 0;
        channel->BulkBuffer[n + 1] = 0;
    }
    return n;
}

}  // namespace

// ---- Setting and set-up -----------------------------------------------------

void CloseBulkPipe(Channel *channel) {
    if (channel->BulkPipe.ReadEnd != 0 || channel->BulkPipe.WriteEnd != 0) PlatPipeClose(&channel->BulkPipe);
}

namespace {

// Each designed data step with its bulk twin and the state that ends the
// data connection after either: the one place that pairs them.
enum DataKind { kDownload, kUpload, kListing };
struct DataStep {
    int32_t Designed;
    int32_t Bulk;
    int32_t End;
    DataKind Kind;
};
constexpr DataStep kDataSteps[] = {
    {307, 317, 308, kDownload},
    {407, 417, 408, kUpload},
    {807, 817, 808, kListing},
};

const DataStep *DataStepOf(int32_t designed) {
    for (const DataStep &step : kDataSteps)
        if (step.Designed == designed) return &step;
    return nullptr;
}

}  // namespace

int32_t DataStateFor(Channel *channel, int32_t designed) {
    channel->BulkPath = kBulkPathNone;
    const DataStep *step = DataStepOf(designed);
    if (!step || channel->BulkSize == 0 || channel->BulkBuffer == nullptr) return designed;
    // A TLS data connection carries records that only the TLS layer may
    // read and write: splice and sendfile would move them raw, so its plain
    // bytes are copied.
    const bool tls = channel->DataQueue.Tls != nullptr;
    int32_t path = kBulkPathCopy;
    // Line ends converted on the way cannot be moved by the kernel either;
    // and a caller may prefer copies (code 117), which cost this process
    // more and a server on the same host less.
    const bool raw = !tls && !ConvertsLineEnds(channel) && !channel->BulkCopy;
    if (raw && step->Kind == kDownload) {
        // The pipe is opened by the first download that can use it and then
        // kept, empty, until the channel is released or its size changes.
        if (channel->BulkPipe.ReadEnd == 0) {
            // zebRelease closes it through this hook.
            RegisterReleaseHook(CloseBulkPipe);
            PlatPipeOpen(&channel->BulkPipe, channel->BulkSize);
        }
        if (channel->BulkPipe.ReadEnd != 0) path = kBulkPathSplice;
    } else if (raw && step->Kind == kUpload) {
        path = kBulkPathSendFile;  // the first sendfile tells whether the kernel takes it
    }
    // Non-blocking while the chunks move: a step takes what is there and
    // never waits inside a receive or a send. The socket is closed at the
    // end of the transfer, so nothing else sees the change.
    if (PlatSocketSetNonBlocking(channel->DataSock, true) != 0) return designed;
    channel->BulkPath = path;
    channel->BulkSteps = 0;
    channel->BulkLargest = 0;
    channel->BulkHead = 0;
    channel->BulkHeld = 0;
    channel->BulkMoved = 0;
    channel->BulkLastMove = PlatTick();
    LogLine(channel, "Bulk transfer: chunk %lu\r\n", static_cast<unsigned long>(channel->BulkSize));
    return step->Bulk;
}

void LogBulkSummary(Channel *channel) {
    // Only the end of a data connection whose data moved on the bulk path:
    // an end state, right after a bulk step, which says what was counted.
    bool atEnd = false;
    const DataStep *step = nullptr;
    for (const DataStep &candidate : kDataSteps) {
        if (candidate.End == channel->ThisState) atEnd = true;
        if (candidate.Bulk == channel->PrevState) step = &candidate;
    }
    if (!atEnd || !step) return;
    char count[24];
    uint64_t bytes = step->Kind == kUpload     ? LoadCount(channel->FileBytesOut64)
                     : step->Kind == kDownload ? LoadCount(channel->FileBytesIn64)
                                               : static_cast<uint64_t>(static_cast<uint32_t>(channel->ListCount));
    LogLine(channel, "Bulk transfer: %s bytes in %lu steps, largest %lu, %s\r\n", CountText(bytes, count),
            static_cast<unsigned long>(channel->BulkSteps), static_cast<unsigned long>(channel->BulkLargest),
            PathName(channel->BulkPath));
}

// ---- The states -----------------------------------------------------------

int32_t RetrReceiveBulk(Channel *channel, uint32_t now) {
    channel->BulkMoved = 0;
    uint32_t written = 0;
    int32_t r = ReceiveChunk(channel, &written);
    if (r == kWouldBlock && AwaitSocket(channel, PlatPollRead)) r = ReceiveChunk(channel, &written);
    if (written > 0) {
        CountBytesIn(channel, written);
        NoteMoved(channel, written);
    }
    if (r == kWouldBlock) return kStateContinues;
    // Only the server's orderly close ends the file; a reset fails it.
    if (r == kPeerClosed) {
        Arm(channel, now, 308);
        return kStateContinues;
    }
    if (r == kFileFailed) {
        // Bytes left in the pipe must not reach the next file.
        CloseBulkPipe(channel);
        EndTransferCleanup(channel, 125);
        return ErrorFunnel(channel, 0, ZEB_FILE_WRITE_ERROR);
    }
    if (r < 0) {
        CloseBulkPipe(channel);
        return ErrorFunnel(channel, r, ZEB_READ_ERROR);
    }
    channel->WaitUntil = 0;
    channel->TimeStop = TickAfter(channel->BulkLastMove, Settings.ResponseWait);
    return kStateContinues;
}

int32_t StoreSendBulk(Channel *channel, uint32_t now) {
    channel->BulkMoved = 0;
    int32_t r = SendChunk(channel);
    if (r == kWouldBlock && AwaitSocket(channel, PlatPollWrite)) r = SendChunk(channel);
    if (r == kWouldBlock) {
        // A data socket that takes nothing for ResponseWait fails as the
        // designed send does when it never becomes writable.
        if (TickReached(now, TickAfter(channel->BulkLastMove, Settings.ResponseWait)))
            return ErrorFunnel(channel, ZEB_SOCKET_CLOSED, ZEB_WRITE_ERROR);
        return kStateContinues;
    }
    // A failed read is not the end of the file: closing the data connection
    // now would hand the server a cut file as if it were complete.
    if (r == kFileUnreadable) return ErrorFunnel(channel, 0, ZEB_FILE_OPEN_ERROR);
    if (r == kEndOfFile) return ArmEndOfUpload(channel);
    if (r < 0) return ErrorFunnel(channel, r, ZEB_WRITE_ERROR);
    CountBytesOut(channel, static_cast<uint32_t>(r));
    NoteMoved(channel, static_cast<uint32_t>(r));
    channel->WaitUntil = Settings.BlockDelay != 0 ? TickAfter(channel->BulkLastMove, Settings.BlockDelay) : 0;
    channel->TimeStop = TickAfter(channel->BulkLastMove, Settings.BlockWait);
    return kStateContinues;
}

int32_t ListReceiveBulk(Channel *channel, uint32_t now) {
    channel->BulkMoved = 0;
    int32_t r = ReceiveListChunk(channel);
    if (r == kWouldBlock && AwaitSocket(channel, PlatPollRead)) r = ReceiveListChunk(channel);
    if (r == kWouldBlock) return kStateContinues;
    // Only the server's orderly close ends the listing; a reset fails it.
    if (r == 0) {
        Arm(channel, now, 808);
        return kStateContinues;
    }
    if (r < 0) {
        int32_t failed = ErrorFunnel(channel, r, ZEB_READ_ERROR);
        // An overflow outranks a later failure, in either style.
        return channel->ListOverflow ? ZEB_LIST_OVERFLOW : failed;
    }
    NoteMoved(channel, static_cast<uint32_t>(r));
    // Stored as the listing step stores its blocks. As there, the whole
    // listing must arrive within ResponseWait: a block does not renew the
    // deadline.
    StoreListBlock(channel, reinterpret_cast<const char *>(channel->BulkBuffer), static_cast<uint32_t>(r));
    return kStateContinues;
}
