// The channel record and the fixed sizes of everything a channel owns.
// Every buffer a channel uses is one of thirteen guarded blocks allocated in
// zebAttach; nothing is allocated while a session runs (see slots.cpp, the one
// file that allocates).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/tls.h"

// ---- Sizes -------------------------------------------------------------
constexpr int32_t kMaxChannels = 32;
constexpr int32_t kBuffersPerChannel = 13;
constexpr int32_t kSlotCount = kMaxChannels * kBuffersPerChannel;  // 416

constexpr uint32_t kQueueSize = 4096;            // receive ring; holds 4095 at most
constexpr uint32_t kTransferBufferSize = 8192;   // buffer 1
constexpr uint32_t kCommandLineSize = 4096;      // buffer 2
constexpr uint32_t kResponseTextSize = 4096;     // buffer 3
constexpr uint32_t kNameSize = 64;               // buffers 4-6: server, user, password
constexpr uint32_t kPathSize = 255;              // buffers 7-11: names, directories, command
constexpr uint32_t kLogLineSize = 4096;          // buffer 12
constexpr uint32_t kErrorTextSize = 255;         // ErrorText, inside the record
constexpr uint32_t kLocalIPTextSize = 18;        // LocalIPText, inside the record
constexpr int32_t kMaxConnectAddresses = 8;      // addresses of one name a connect tries in turn
constexpr int32_t kKeepAliveDefaultSeconds = 60;  // idle time before keepalive probes (code 170)
// A reply may be long (a greeting of 100000 short lines is real), but not
// endless: past this many bytes the reply reader gives up with -33.
constexpr uint32_t kReplyBudget = 8u * 1024u * 1024u;
// The whole text of the last reply is kept up to this many bytes: room for
// the FEAT, STAT and HELP replies of real servers many times over.
constexpr uint32_t kWholeReplySize = 65536;

// The bulk buffer of a channel (an extension, off by default): taken when
// the application sets its size, given back when it is set to 0 and at
// zebRelease. The one allocation outside zebAttach; see slots.cpp.
constexpr uint32_t kBulkSizeMin = 65536;
constexpr uint32_t kBulkSizeMax = 16u << 20;      // 16 MiB
constexpr int32_t kBulkBufferIndex = kBuffersPerChannel;  // 13: its index in slot error lines
// The batch block of a channel (an extension, off by default): the command
// lines of a pipelined zebCommand and their replies (driver/batch.h),
// taken when the application turns the batch on (code 180).
constexpr int32_t kBatchBufferIndex = kBuffersPerChannel + 1;  // 14: its index in slot error lines

// ---- Records -----------------------------------------------------------
// Receive queue in front of one socket: a ring of 4096 bytes, filled at Tail,
// taken at Head. Head == Tail means empty, so it never holds more than 4095.
struct ReceiveQueue {
    uint8_t Data[kQueueSize];  // the ring
    uint8_t Terminator;        // always 0: bytes up to the ring's end read as a text
    uint16_t Head;             // next byte to take, 0..4095
    uint16_t Tail;             // where the next received byte goes, 0..4095
    uint32_t Sock;             // socket read from; mirrors ControlSock / DataSock; 0 = none
    uint32_t EmptyReads;       // refills that found nothing; reported as signed 32-bit
    PlatTlsConn *Tls;          // the TLS connection over Sock; null = plain TCP
    uint8_t TlsEndRequired;    // an end without close_notify is a truncation
    uint32_t EndedSock;        // the Sock whose end (close, reset) a refill saw; 0 = none
    int32_t EndCode;           // how it ended: -1 the peer's close, else the socket error
    // What a look made an instant ago already said, so that the next call
    // need not ask the socket again; each names the Sock it was seen on
    // (0 = nothing known) and is spent by its first use.
    uint32_t ReadableSeen;  // a wait just found Sock readable: the next refill receives at once
    uint32_t WritableSeen;  // the last refill's look found Sock writable (plain TCP only)
    // A drain has just found nothing more, and since then nothing has been
    // looked at, read or sent, and no time waited: a command sent now needs
    // no drain of its own.
    uint8_t Drained;
};

// Where the reply reader stands in the reply it is assembling. A reply is
// taken from the control queue line by line, and only whole lines are taken:
// a line still arriving waits in the queue, so a reply that comes in pieces
// is assembled across driver steps. Written only by transport/reply.cpp.
struct ReplyAssembly {
    int32_t FirstCode;      // code of the reply's first line; 0 = no reply begun
    uint32_t Bytes;         // bytes of the reply taken so far (kReplyBudget)
    uint32_t Lines;         // lines of the reply taken so far
    uint32_t PartialHeld;   // bytes of an unended line in the queue at the last look
    uint32_t PartialSince;  // tick when that unended line last grew
    int32_t EndCode;        // code of an over-long last line whose rest is passed over
    uint32_t EndLength;     // length of its first piece, kept in ResponseText
    uint8_t Skipping;       // the rest of an over-long line is being passed over
    uint8_t Finishing;      // ... and that line is the reply's last
    uint8_t ReplyDue;       // a command was sent whose final reply is not read yet
};

struct CommandBatch;

// One FTP session. Lives in buffer slot 0 of its channel, zero-filled when
// created; the fields stand in their documented order. Counters that the API
// reports as signed 32-bit values are kept unsigned so that they wrap modulo
// 2^32 with defined behaviour.
struct Channel {
    ReceiveQueue ControlQueue;   // control connection; Sock mirrors ControlSock
    ReceiveQueue DataQueue;      // data connection; Sock mirrors DataSock
    uint32_t LocalIP;            // local address of the control connection, host order
    uint32_t ServerIP;           // server address, host order
    char *ListBuffer;            // caller memory where the next listing block goes
    uint32_t ListBufferSize;     // room left in ListBuffer
    int32_t ListCount;           // listing bytes stored so far
    char *ServerName;            // slot 4, 64 characters
    char *UserName;              // slot 5, 64 characters
    char *Password;              // slot 6, 64 characters; never logged
    char *FileName;              // slot 7, 255: remote name, or DELE/MKD/RMD argument
    char *OtherName;             // slot 8, 255: second name of a transfer argument
    char *CommandLine;           // slot 2, 4096: the line sent in this driver step
    char *ResponseText;          // slot 3, 4096: the reply line read in this step
    char *ResponseRest;          // into ResponseText, past the reply code
    uint8_t *TransferBuffer;     // slot 1, 8192: one block of file data
    char *ServerDir;             // slot 9, 255: CWD argument or PWD result
    char *LocalDir;              // slot 10, 255: local directory for transfers
    char *UserCommand;           // slot 11, 255: raw command text
    char *LogLine;               // slot 12, 4096: scratch for formatting log lines
    uint32_t FileBytesIn;        // bytes written by the present download
    uint32_t TotalBytesIn;       // bytes received in all
    uint32_t FileBytesOut;       // bytes sent by the present upload
    uint32_t TotalBytesOut;      // bytes sent in all
    uint32_t WaitUntil;          // no state runs before this tick; 0 = none
    uint32_t TimeStop;           // deadline of the present state; 0 = none
    uint32_t StepCount;          // driver steps that ran a state above 0
    int32_t ChannelIndex;        // the channel's own number
    int32_t ServerCode;          // code of the last reply line read
    int32_t FileHandle;          // open local file of a transfer; 0 = none
    int32_t PrevState;           // state of the step before (-2 before the first)
    int32_t ThisState;           // state being run; -1 between steps
    int32_t NextState;           // state for the next step; 0 = idle
    int32_t ResumeState;         // where a transfer goes on once the data connection stands
    int32_t SockCode;            // socket code of the last failure
    int32_t LogFile;             // the channel's debug log; 0 = none
    uint32_t ControlSock;        // control connection; 0 = none
    uint32_t DataSock;           // data connection; 0 = none
    uint32_t ListenSock;         // listening socket of an active transfer; 0 = none
    uint16_t DataPort;           // active: local port offered last; passive: server's port
    uint16_t DataPortLow;        // first port of the channel's active-mode window
    uint16_t DataPortHigh;       // last port of the window (DataPortLow + 127)
    char LocalIPText[kLocalIPTextSize];  // LocalIP as dotted text
    int32_t DataReady;           // 1 once an active data connection was accepted
    uint8_t TimeOutDue;          // a passed deadline returned 1; the next step reports -22 (driver/step.cpp)
    uint32_t NonBlockArg;        // argument of the blocking-mode switch: 1 non-blocking
    uint16_t ServerPort;         // TCP port of the control connection (21)
    int32_t AutoCall;            // 1: exports drive the state machine themselves
    int32_t ListKind;            // 0 LIST, 1 NLST, 2 LIST arg, 3 NLST arg
    int32_t WaitWritable;        // next step first waits for a writable control socket
    int32_t BinaryMode;          // 1 TYPE I, 0 TYPE A
    int32_t PassiveMode;         // 1 PASV, 0 PORT
    int32_t AppendFlag;          // one-shot: resume a download / append an upload
    int64_t RestartOffset;       // value of the REST command (64-bit: files beyond 2 GiB)
    int64_t SeekOffset;          // position in the local file where a transfer starts
    char ErrorText[kErrorTextSize];  // text of the last error reply lines
    uint8_t PortTickBits;        // tick-derived bits inside DataPortLow
    uint8_t ListOverflow;        // a listing did not fit in ListBuffer
    int32_t ExtendedMode;        // 0 PASV/PORT, 1 EPSV/EPRT, 2 EPSV/EPRT falling back to PASV/PORT
    int32_t ExtendedRefused;     // the server answered EPSV/EPRT with 500/502 on this connection
    int32_t MachineListing;      // 1: listings send MLSD instead of LIST/NLST
    // Addresses of either family (IPv6, RFC 2428), beside the IPv4 fields
    // above, which keep their meaning on an IPv4 channel and are 0 / empty
    // on an IPv6 one. Written by the connect (login.cpp) and the data
    // connection (dataconn.cpp).
    int32_t AddressFamily;       // families a host name is looked up in (code 124): 0 IPv4, 1 both, 2 IPv6
    PlatAddress ServerAddress;   // the control connection's server and port; Family 0 before a connect
    PlatAddress LocalAddress;    // the control connection's own end
    PlatAddress DataAddress;     // the data connection's peer (passive: connected to; active: accepted from)
    char LocalAddressText[kPlatAddressTextSize];  // LocalAddress as text, either family
    PlatAddress ConnectAddresses[kMaxConnectAddresses];  // what a connect tries, in turn
    int32_t ConnectAddressCount; // entries of ConnectAddresses; 0: the one IPv4 address of ServerIP
    int32_t ConnectAddressNext;  // the entry being tried
    uint32_t LookupHandle;       // the server name's lookup running beside the step (platform pool); 0 = none
    int32_t LookupPrevState;     // PrevState when that connect began: its failure line reads as one step's
    ReplyAssembly Reply;         // the reply being read on the control connection
    // Every line of the last reply (or of the one being read), with its line
    // ends, as far as it fits; written only by transport/reply.cpp.
    char WholeReply[kWholeReplySize + 1];
    uint32_t WholeReplyLength;   // bytes kept in WholeReply
    uint32_t WholeReplyBytes;    // bytes of the reply's lines, kept or not
    uint32_t WholeReplyLines;    // its lines
    uint32_t UploadHeld;         // bytes of the upload block in TransferBuffer
    uint32_t UploadSent;         // how many of them have been sent
    uint32_t UploadStalledSince; // tick since which the data connection has taken nothing
    uint8_t UploadStalled;       // ... and whether it is stalled at all
    uint8_t DataEndPhase;        // a TLS upload's end (409): 0 close_notify to send, 1 awaiting the server's end
    uint32_t DataEndBy;          // ... the tick by which the server's end is given up on

    // ---- Extensions: the byte counts in 64 bits (frame/counts.h) ----------
    // Each is the whole count of which the designed 32-bit field above holds
    // the low word. Written by the thread that drives the channel, read by
    // queries from any thread: every access is one atomic 64-bit load or
    // store, so that no reader sees half a carry.
    alignas(8) uint64_t FileBytesIn64;
    alignas(8) uint64_t TotalBytesIn64;
    alignas(8) uint64_t FileBytesOut64;
    alignas(8) uint64_t TotalBytesOut64;
    alignas(8) uint64_t CountSnapshot;  // the count the last high-word query took (codes 112-115)

    // ---- Extensions: the bulk transfer path (transfer/bulk.cpp) -----------
    // All zero while the channel uses the designed step.
    uint8_t *BulkBuffer;         // BulkSize bytes (frame/slots.cpp, bulk slot); null = none
    uint32_t BulkSize;           // most bytes one bulk step moves; 0 = the designed step
    PlatPipe BulkPipe;           // splice pipe between socket and file; opened on demand
    uint32_t BulkHead;           // upload: first byte in BulkBuffer not yet sent
    uint32_t BulkHeld;           // upload: bytes from BulkHead on not yet sent
    int32_t BulkPath;            // how the present transfer moves its bytes (transfer/bulk.h)
    uint32_t BulkSteps;          // steps of the present transfer that moved bytes
    uint32_t BulkLargest;        // the most bytes one of those steps moved
    int32_t BulkMoved;           // the step just run moved bytes: the blocking loop does not yield
    uint32_t BulkLastMove;       // tick of the last bulk step that moved bytes
    int32_t BulkCopy;            // 1: copy through BulkBuffer even where the kernel could move the bytes (code 117)
    int32_t Driving;             // 1 while an export's blocking loop runs the steps
    // TLS (driver/tls.cpp). The record is made when the channel first needs
    // TLS and freed in zebRelease; the settings are the caller's.
    PlatTls *Tls;                // the channel's TLS records; null until first use
    int32_t TlsMode;             // ZEB_TLS_OFF, _EXPLICIT, _EXPLICIT_IF_OFFERED, _IMPLICIT
    int32_t TlsClearData;        // 1 PROT C, 0 PROT P (the default)
    int32_t TlsNoVerify;         // 1: no certificate checks, asked for by name
    int32_t TlsLaxDataEnd;       // 1: a data end without close_notify is complete
    int32_t TlsDataState;        // last data connection: 0 plain, 1 TLS, 2 TLS resumed
    int32_t TlsResumeState;      // where the data-connection handshake goes on
    int32_t TlsDataFailure;      // the failed data handshake's code, until the server's reply
    int32_t TlsProtection;       // PBSZ/PROT before or after the login (driver/tls.h)
    char TlsCaPath[kPathSize + 1];  // CA file or directory; empty = system store

    // ---- Extensions: keepalive, TYPE A line ends, UTF-8 names -------------
    int32_t KeepAliveIdle;       // idle seconds before keepalive probes on both connections (code 170); 0 = off
    int32_t TextLineEnds;        // 1: TYPE A converts CR LF to the local line end and back (code 171)
    uint8_t TextCrHeld;          // download: the last block ended in a CR whose LF may begin the next
    uint8_t TextLastCr;          // upload: the last byte read from the file was a CR
    int32_t Utf8Names;           // 1: names are UTF-8 (code 172): wide-character files on Win32, OPTS UTF8 ON
    int32_t ServerUtf8;          // this login: 1 FEAT listed UTF8, 2 and the server took OPTS UTF8 ON (query 173)

    // ---- Extensions: commands pipelined on the control connection ---------
    CommandBatch *Batch;         // lines and replies of a batch (driver/batch.cpp); null while code 180 is 0
};

// A handed-out buffer starts one byte into its block, behind the front guard,
// which suits texts but not the record's pointers and 32-bit fields. Buffer 0
// is therefore made alignof(Channel) - 1 bytes larger than the record and the
// record stands at the first aligned address inside it; the guards and the
// slot rules are the same as for every other buffer.
constexpr uint32_t kRecordBufferSize = sizeof(Channel) + alignof(Channel) - 1;

// How the channel's local paths are to be opened (code 172).
inline PlatNameCoding LocalNameCoding(const Channel *channel) {
    return channel->Utf8Names ? PlatNamesUtf8 : PlatNamesAnsi;
}
Channel *RecordInBuffer(void *buffer);

// ---- Library-wide state of the frame -----------------------------------
// ChannelTable, ChannelCount and LibraryLock change only in zebAttach and
// zebRelease, and those change them only while no call is inside the library
// (see LibraryCall); every other reader looks at them from inside a call.
extern Channel *ChannelTable[kMaxChannels];  // entries 0..ChannelCount-1 in use; null otherwise
extern uint16_t ChannelCount;                // 0 = not attached
extern PlatLock LibraryLock;                 // guards sockets, attach and release
extern char StartupDescription[257];         // description text of the socket layer

// The calls inside the library. Every export that works on the channels
// counts itself in for its whole run; zebRelease frees the channels only
// when it can close the library with no call inside, and refuses otherwise
// (ZEB_LIBRARY_BUSY), so that no call ever runs on freed memory. Entering
// costs one atomic add and leaving one atomic subtract: the driver step of
// every transfer block takes no lock for it.
//
// EnterLibrary counts the caller in and returns true when the library is
// attached; on false the caller is not counted and must not call
// LeaveLibrary.
bool EnterLibrary();
void LeaveLibrary();

// What a per-channel export holds from its first check to its return: the
// call counted in (EnterLibrary) and the first checks of every per-channel
// export: not attached -> -15 (ZEB_NOT_ATTACHED), channel outside
// 0..ChannelCount-1 -> -8 (ZEB_BAD_CHANNEL). Record is null when the checks
// failed, with the code in *error. Every export that takes a channel starts
// with one:
//
//     int32_t error;
//     ChannelCall call(channel, &error);
//     Channel *record = call.Record;
//     if (!record) return error;
struct ChannelCall {
    ChannelCall(int32_t channel, int32_t *error);
    ~ChannelCall();
    ChannelCall(const ChannelCall &) = delete;
    ChannelCall &operator=(const ChannelCall &) = delete;
    Channel *Record = nullptr;
    bool Entered = false;
};

// ---- Ticks -------------------------------------------------------------
// Tick comparisons look at the signed difference, so nothing misfires when the
// 32-bit tick wraps after 49.7 days. A deadline of 0 means "none" and is
// tested by the callers before they compare.
inline bool TickReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}
inline bool TickBefore(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) < 0;
}
// Never 0, which reads as "no deadline": a sum that lands there (once in
// 2^32 ticks) is moved on by one millisecond.
inline uint32_t TickAfter(uint32_t now, int32_t milliseconds) {
    uint32_t tick = now + static_cast<uint32_t>(milliseconds);
    return tick != 0 ? tick : 1u;
}
// A pause computed from a setting (StateDelay + 200, 4 x StateDelay). The
// settings are the caller's 32-bit values, so the sum is taken in 64 bits
// and kept within 32: a huge setting gives the longest pause there is, not
// an overflow that would turn it into one that has already passed.
inline int32_t PauseOf(int64_t milliseconds) {
    if (milliseconds > INT32_MAX) return INT32_MAX;
    if (milliseconds < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(milliseconds);
}
