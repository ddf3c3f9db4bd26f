// The few operating-system services the library needs, behind one small
// interface. One implementation sits on Win32 (Winsock 1.1 and the kernel and
// user calls), one on POSIX. Nothing above this layer includes a system header
// or looks at errno / WSAGetLastError: every socket error leaves this layer as
// a positive Windows Sockets error number (10061 for a refused connect, 11001
// for an unknown host, ...), so the FTP code never branches on the platform.
#pragma once

#include <cstdarg>
#include <cstdint>

// ---- Lock --------------------------------------------------------------
// A recursive lock, like a Win32 critical section. The storage is opaque and
// large enough for either platform's native object.
struct PlatLock {
    alignas(8) unsigned char Storage[64];
};

void PlatLockInit(PlatLock *lock);
void PlatLockDelete(PlatLock *lock);
void PlatLockEnter(PlatLock *lock);
void PlatLockLeave(PlatLock *lock);
// Non-blocking attempt; true when the lock was taken (and must be left).
bool PlatLockTry(PlatLock *lock);

// ---- Time --------------------------------------------------------------
// Millisecond tick, 32 bits, wrapping after about 49.7 days.
uint32_t PlatTick();
// Sleep; 0 yields the rest of the time slice.
void PlatSleep(uint32_t milliseconds);

// ---- Zero-filled memory blocks ----------------------------------------
// Returns a handle (0 = failure) and the block's address in *address.
uintptr_t PlatBlockAlloc(uint32_t size, void **address);
void PlatBlockFree(uintptr_t handle);

// ---- Files -------------------------------------------------------------
// File handles are above 0; a negative result means the call failed.
enum PlatOpenMode : int32_t {
    PlatOpenRead = 0,   // existing file, read access, others may not write
    PlatOpenWrite = 1,  // existing file, write access, others may not write
};

// How the texts of local paths are written: in the system's 8-bit code page
// (as the library always took them), or in UTF-8, which on Win32 reaches
// every name through the wide-character calls. On POSIX a path is bytes
// either way.
enum PlatNameCoding : int32_t {
    PlatNamesAnsi = 0,
    PlatNamesUtf8 = 1,
};

// Create the file, or truncate it when it exists; read and write access.
int32_t PlatFileCreate(const char *path, bool hidden, PlatNameCoding coding = PlatNamesAnsi);
// Create a new file for writing only when nothing of that name exists: an
// existing file, directory or symbolic link (even one that points nowhere)
// is never opened, followed or changed. The handle (> 0);
// PlatFileExists when the name is taken; -1 for any other failure.
constexpr int32_t PlatFileExists = -2;
int32_t PlatFileCreateNew(const char *path, bool hidden, PlatNameCoding coding = PlatNamesAnsi);
int32_t PlatFileOpen(const char *path, PlatOpenMode mode, PlatNameCoding coding = PlatNamesAnsi);
// Bytes read (0 at the end of the file), or -1 on failure.
int32_t PlatFileRead(int32_t file, void *buffer, uint32_t count);
// Bytes written, or -1 on failure.
int32_t PlatFileWrite(int32_t file, const void *data, uint32_t count);
// Position from the start of the file; new position or -1.
int64_t PlatFileSeek(int32_t file, int64_t offset);
void PlatFileClose(int32_t file);
bool PlatFileDelete(const char *path, PlatNameCoding coding = PlatNamesAnsi);

// The process's current directory, at most limit characters plus the zero;
// returns its length, 0 on failure (buffer then empty).
uint32_t PlatCurrentDir(char *buffer, uint32_t limit, PlatNameCoding coding = PlatNamesAnsi);

// The character that separates directory and name in local paths.
char PlatPathSeparator();
// Whether the platform's text files end their lines in CR LF (Win32) rather
// than LF alone (POSIX).
bool PlatLineEndIsCrLf();

// Whether one segment of a local name (the text between two separators)
// names something other than an entry of the directory it stands in: on
// Win32 a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9,
// with or without an extension), a drive ("C:", in the first segment), or
// dots and blanks alone that the system reads as the parent; nothing on
// POSIX, where only ".." itself leaves a directory.
bool PlatSpecialNameSegment(const char *segment, uint32_t length, bool first);

// ---- Bounded formatting ------------------------------------------------
// printf-style formatting with the conversions the library uses (%d, %ld, %s,
// %u, widths). At most min(size, 1024) bytes are written including the
// terminating zero; longer output is cut, never overflows. Returns the length
// of the text written.
constexpr uint32_t kFormatLimit = 1024;
#if defined(__GNUC__)
#define ZEB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ZEB_PRINTF(f, a)
#endif
uint32_t PlatFormat(char *buffer, uint32_t size, const char *format, ...) ZEB_PRINTF(3, 4);
uint32_t PlatFormatV(char *buffer, uint32_t size, const char *format, va_list args) ZEB_PRINTF(3, 0);

// ---- Sockets -----------------------------------------------------------
// Socket handles are 32-bit and above 0; 0 means "no socket" everywhere.
// Addresses and ports are in host byte order at this interface.

// Start and end the sockets library. Start returns 0 or an error number and
// copies a short description of the socket layer into description.
int32_t PlatSocketsStart(char *description, uint32_t size);
void PlatSocketsEnd();

// A new blocking IPv4 TCP socket (> 0), or the negated error number.
int32_t PlatSocketOpen();
// 0, or the error number of the failed close.
int32_t PlatSocketClose(uint32_t socket);
// Chooses how a later close of the socket ends its connection: abortive
// (SO_LINGER on with a time of 0: unsent bytes are dropped and the peer sees
// a reset) or, as every socket starts, in order. 0, or the error number.
int32_t PlatSocketSetAbortiveClose(uint32_t socket, bool abortive);
// Ends the sending half of the connection (the peer reads its end) and keeps
// the receiving half open. 0, or the error number.
int32_t PlatSocketShutdownSend(uint32_t socket);

enum PlatPollKind : int32_t {
    PlatPollRead = 1,       // data, a pending connection, or the peer closed
    PlatPollWrite = 2,      // a send would not block; a connect completed
    PlatPollException = 3,  // error state, or a non-blocking connect failed
};
// Asks at once, never waits: 1 ready, 0 not ready, -1 the socket cannot be
// polled (closed, 0, not a socket). The meanings are those of a Windows
// Sockets select() on both platforms: a connection that was reset or closed
// by the peer is readable and writable (the receive tells which), a failed
// connect is an exception and neither readable nor writable, a socket that
// never connected is not ready in any sense.
int32_t PlatSocketPoll(uint32_t socket, PlatPollKind kind);
// The exception test and the test for kind (read or write) in one look, as
// the waits ask them: PlatPollBitException and/or PlatPollBitReady, each
// with the meaning PlatSocketPoll gives it; -1 when the socket cannot be
// polled. One system call instead of two on the hot path of every transfer.
// With kind read the same look also answers PlatPollBitWritable: whether
// the kind-write poll would find the socket writable, so that a send that
// follows the look at once need not ask again.
constexpr int32_t PlatPollBitException = 1;
constexpr int32_t PlatPollBitReady = 2;
constexpr int32_t PlatPollBitWritable = 4;
int32_t PlatSocketPollWithException(uint32_t socket, PlatPollKind kind);

// 0, or the error number (10035 for a non-blocking connect under way).
int32_t PlatSocketConnect(uint32_t socket, uint32_t ip, uint16_t port);
// The error a socket holds, read once a poll has shown it in an error state:
// for a non-blocking connect that failed, why it failed (10061 refused,
// 10060 timed out, ...). 0 when it holds none; the error number of the
// look itself when the socket cannot be asked.
int32_t PlatSocketPendingError(uint32_t socket);
int32_t PlatSocketBind(uint32_t socket, uint32_t ip, uint16_t port);
int32_t PlatSocketListen(uint32_t socket, int32_t backlog);
// Lets a port whose earlier connection only waits in TIME_WAIT be bound again.
int32_t PlatSocketReuseAddress(uint32_t socket);
// The accepted socket (> 0) with the peer's address, or the negated error.
int32_t PlatSocketAccept(uint32_t socket, uint32_t *peerIp, uint16_t *peerPort);
// Bytes received (0 = the peer closed), or the negated error number. A reset
// connection goes on failing with -10054 on every receive.
int32_t PlatSocketRecv(uint32_t socket, void *buffer, int32_t count);
// Bytes sent, or the negated error number. Never raises a signal.
int32_t PlatSocketSend(uint32_t socket, const void *data, int32_t count);
// What the socket takes now, without waiting for room: the bytes sent (0
// when it has none), or the negated error number. The socket stays in the
// mode it is in.
int32_t PlatSocketSendNow(uint32_t socket, const void *data, int32_t count);
// 0, or the error number.
int32_t PlatSocketSetNonBlocking(uint32_t socket, bool nonBlocking);
int32_t PlatSocketLocalAddress(uint32_t socket, uint32_t *ip, uint16_t *port);
// TCP keepalive: with idleSeconds above 0 the system probes a connection
// that has been idle that long, then every intervalSeconds, and ends it when
// the peer no longer answers; 0 turns keepalive off. 0, or the error number.
int32_t PlatSocketSetKeepAlive(uint32_t socket, uint32_t idleSeconds, uint32_t intervalSeconds);
// Whether a blocking socket call is in progress on this thread (Winsock 1.1);
// always false where the socket layer has no such notion.
bool PlatSocketIsBlocking();

// Host name lookup, thread-safe. On success the addresses are stored (up to
// capacity) and their count returned; on failure the negated error number
// (-11001 for an unknown host).
int32_t PlatHostLookup(const char *name, uint32_t *addresses, int32_t capacity);
// 0 with the local host name in buffer, or the error number.
int32_t PlatHostName(char *buffer, uint32_t size);

// ---- Bulk moves ---------------------------------------------------------
// The opt-in bulk transfer path moves a large chunk per step with as few
// copies as the system allows. Where the kernel can move the bytes itself
// (Linux: splice from the socket through a pipe into the file, sendfile from
// the file onto the socket), these calls do it; where it cannot, they answer
// kPlatNotHere without having moved anything, and the caller copies through
// memory with the socket and file calls above.
constexpr int32_t kPlatNotHere = -2;

// A kernel pipe between a socket and a file. ReadEnd 0 = no pipe.
struct PlatPipe {
    int32_t ReadEnd;    // splice source towards the file
    int32_t WriteEnd;   // splice target from the socket
    uint32_t Capacity;  // bytes the pipe holds: the most one splice may move
};
// Opens a pipe holding size bytes, or as many as the system grants; 0, or
// kPlatNotHere (no pipe: Win32, or the system refused one).
int32_t PlatPipeOpen(PlatPipe *pipe, uint32_t size);
void PlatPipeClose(PlatPipe *pipe);
// Up to count bytes (at most the pipe's capacity) from the socket into the
// empty pipe, never waiting for the pipe: the bytes moved; 0 when the peer
// closed in order; -10035 when the socket has nothing now (a non-blocking
// socket); the negated socket error otherwise (-10054 for a reset, also on
// every later call, as PlatSocketRecv); kPlatNotHere.
int32_t PlatSpliceFromSocket(uint32_t socket, const PlatPipe *pipe, uint32_t count);
// Up to count bytes from the pipe into the file at its position, which moves
// on: the bytes written (> 0); -1 when the file takes no more (disk full,
// I/O error); kPlatNotHere when this file cannot take spliced bytes, or not
// without waiting (a FIFO whose reader is behind) (nothing moved: the caller
// reads them out of the pipe with PlatFileRead(ReadEnd)).
int32_t PlatSpliceToFile(const PlatPipe *pipe, int32_t file, uint32_t count);
// Up to count bytes of the file from its position onto the socket, the
// position moving on by the bytes sent: those bytes (> 0); 0 at the end of
// the file; -10035 when the socket takes nothing now (a non-blocking
// socket); -1 when the file cannot be read; the negated socket error;
// kPlatNotHere.
int32_t PlatSendFile(uint32_t socket, int32_t file, uint32_t count);
// Sleeps in the system until the socket is ready for kind (read or write)
// or ms have passed: 1 ready, 0 not within ms, -1 the socket cannot be
// polled. Unlike PlatSocketPoll it waits, so the library calls it outside
// its lock, and only on a data socket that its own thread uses.
int32_t PlatSocketAwait(uint32_t socket, PlatPollKind kind, uint32_t ms);

// ---- Test seams --------------------------------------------------------
struct PlatAddress;
// A test may replace a few system calls to provoke faults that a real network
// will not produce on demand. Null means the real call. Not for production use.
struct PlatSeams {
    int32_t (*SocketRecv)(uint32_t socket, void *buffer, int32_t count);
    int32_t (*SocketSend)(uint32_t socket, const void *data, int32_t count);
    int32_t (*SocketOpen)();
    bool (*BlockAllocFails)(uint32_t size);
    // Name lookups without a name server: tests never reach beyond loopback.
    int32_t (*HostLookup)(const char *name, uint32_t *addresses, int32_t capacity);
    // Sees every pause the library asks for and takes it instead of the
    // system, so that a test can check the pacing without timing it.
    void (*Sleep)(uint32_t milliseconds);
    // Take the zero-copy moves away (each answers kPlatNotHere), so that a
    // test runs the copying path of a platform that has them.
    bool SpliceOff;
    bool SendFileOff;
    // The lookup of both families (PlatHostLookupAddresses), likewise.
    int32_t (*HostLookupAddresses)(const char *name, PlatAddress *addresses, int32_t capacity);
    // The socket settings whose failure the library must not take for
    // success: each answers in place of the system (0, or an error number).
    int32_t (*SocketSetAbortiveClose)(uint32_t socket, bool abortive);
    int32_t (*SocketShutdownSend)(uint32_t socket);
    int32_t (*SocketReuseAddress)(uint32_t socket);
    int32_t (*SocketSetNonBlocking)(uint32_t socket, bool nonBlocking);
    // No lookup beside the step (PlatLookupStart answers 0, as where no
    // thread can be started), so that a test runs the lookup in the step.
    bool LookupBesideOff;
};
extern PlatSeams Seams;

// ---- Addresses of either family (IPv4 and IPv6) -------------------------
// The calls above speak IPv4 alone, as the library always did; these take
// an address of either family, for IPv6 servers (RFC 2428). Error numbers
// are Windows Sockets numbers as everywhere in this layer.
constexpr int32_t kPlatFamilyV4 = 4;
constexpr int32_t kPlatFamilyV6 = 6;
struct PlatAddress {
    int32_t Family;     // kPlatFamilyV4 or kPlatFamilyV6; 0 = none
    uint16_t Port;      // host order
    uint8_t Bytes[16];  // network order: an IPv4 address in the first four
    uint32_t ScopeId;   // the interface of a link-local IPv6 address; 0 otherwise
};
// Room for the text of any address, IPv6 included, and its terminator.
constexpr uint32_t kPlatAddressTextSize = 46;

// A new blocking TCP socket of the family (> 0), or the negated error number.
int32_t PlatSocketOpenFamily(int32_t family);
// 0, or the error number (10035 for a non-blocking connect under way).
int32_t PlatSocketConnectAddress(uint32_t socket, const PlatAddress *address);
int32_t PlatSocketBindAddress(uint32_t socket, const PlatAddress *address);
// The accepted socket (> 0) with the peer's address, or the negated error.
int32_t PlatSocketAcceptAddress(uint32_t socket, PlatAddress *peer);
// 0 with the socket's own address, or the error number.
int32_t PlatSocketLocalAddressOf(uint32_t socket, PlatAddress *address);
// The addresses of a host name, IPv6 and IPv4, in the order the system
// prefers them, each once (up to capacity); their count, or the negated
// error number (-11001 for an unknown host).
int32_t PlatHostLookupAddresses(const char *name, PlatAddress *addresses, int32_t capacity);
// A numeric address, dotted IPv4 or IPv6 (without brackets); false for
// anything else. No name service is asked.
bool PlatAddressFromText(const char *text, PlatAddress *address);
// The address as text ("127.0.0.1", "::1"), its length; 0 and nothing
// written when size is below kPlatAddressTextSize.
uint32_t PlatAddressToText(const PlatAddress *address, char *buffer, uint32_t size);

// ---- Name lookups beside the step ---------------------------------------
// A lookup takes as long as the name servers do (seconds, or the resolver's
// own time-outs of half a minute and more), so the connect runs it on a
// thread of its own and picks the answer up in a later step: the steps of
// every other channel go on meanwhile. The records are a fixed pool in this
// layer, never the channel's memory: a lookup's thread owns its record until
// it ends, so a channel that gives a lookup up (or is released) leaves
// nothing for the thread to write into. Handles are 0 for none.
constexpr int32_t kPlatLookupRecords = 64;     // lookups running or unread at once, all channels together
constexpr uint32_t kPlatLookupNameSize = 256;  // the longest name, terminator included
constexpr int32_t kPlatLookupAddresses = 8;    // the most addresses an answer keeps
constexpr int32_t kPlatLookupPending = 0;      // PlatLookupCollect: the system is still looking

enum PlatLookupKind : int32_t {
    PlatLookupIpv4 = 0,       // as PlatHostLookup (the seam HostLookup answers it)
    PlatLookupAnyFamily = 1,  // as PlatHostLookupAddresses (the seam HostLookupAddresses)
};
// Starts looking name up on a thread of its own: the lookup's handle (> 0),
// or 0 when no record is free or no thread can be started (the caller then
// looks the name up itself). The seams in place now answer the lookup.
uint32_t PlatLookupStart(const char *name, PlatLookupKind kind);
// kPlatLookupPending while the lookup runs. Then its answer, as the call of
// its kind gives it (an IPv4 answer as addresses of family kPlatFamilyV4):
// the count of addresses, of which up to capacity are copied, or the negated
// error number; the handle is spent with it. -10022 for a handle that names
// no lookup (spent, given up).
int32_t PlatLookupCollect(uint32_t handle, PlatAddress *addresses, int32_t capacity);
// Gives the lookup up: nobody reads its answer, and its record is free again
// as soon as the system has answered the thread. Handle 0 is ignored.
void PlatLookupAbandon(uint32_t handle);
// Records taken now (lookups running, given up and still running, or
// answered and not collected): 0 once every lookup has ended and been read.
int32_t PlatLookupsHeld();

// ---- Waiting on several sockets (wait_posix.cpp, wait_win32.cpp) --------
// The blocking style sleeps between two steps until what the channel waits
// for is ready, and zebWait sleeps until one of a caller's channels can
// step; both sleep in the system on the sockets concerned, never in a loop
// of short sleeps. The library calls these outside its lock.
constexpr int32_t PlatWaitRead = 1;   // data, a connection to accept, the peer's end
constexpr int32_t PlatWaitWrite = 2;  // room to send; a connect completed or failed
// Written by the wait beside PlatWaitRead when the socket was readable and
// showed no error, hang-up or exception: a readiness poll made at once
// would answer "readable", so the receive that follows need not ask.
constexpr int32_t PlatWaitPlainRead = 4;
// The same beside PlatWaitWrite: writable, and no error, hang-up or
// exception (a connect that stands, not one that failed).
constexpr int32_t PlatWaitPlainWrite = 8;
struct PlatWaitItem {
    uint32_t Socket;  // 0: an entry without a socket, never ready
    int32_t Events;   // PlatWaitRead and/or PlatWaitWrite
    int32_t Ready;    // written by the wait: the events that are ready
};
// Sleeps until a socket of the list is ready for one of its events, or ms
// have passed, or (when wakeable) PlatWake was called, which also ends the
// next wakeable wait at once when it came while none slept. A socket that
// failed, was reset or cannot be polled counts as ready for all its events:
// the step that looks at it tells what happened. The count of ready
// entries; 0 when the time passed or the wait was woken; -1 when the waker
// cannot be made (too many open files).
int32_t PlatWaitSockets(PlatWaitItem *items, int32_t count, uint32_t ms, bool wakeable);
// Ends a wakeable PlatWaitSockets in another thread. 0, or -1 when the
// waker cannot be made.
int32_t PlatWake();
// Closes the waker (made by the first wakeable wait or wake); the next one
// makes it again. Only while no thread waits or wakes.
void PlatWakerClose();
