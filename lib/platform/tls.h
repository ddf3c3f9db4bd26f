// TLS client connections over the library's sockets: one implementation on
// OpenSSL (POSIX), one on Schannel (Win32). The layers above see this small
// interface only: a handshake that is driven step by step and never blocks,
// sending and receiving of plain bytes, readiness, and the end with or
// without close_notify. Failures leave the layer as the library's own codes
// (below) or as negated Windows Sockets numbers, like every socket call.
//
// The bytes on the wire go through PlatSocketRecv and PlatSocketSend, so the
// socket seams of a test reach the TLS connections too.
#pragma once

#include <cstdint>

// One channel's TLS: the client configuration (trusted CAs, verification),
// the credentials, the control connection's session that the data
// connections resume, and the two connections themselves. Allocated when a
// channel first needs TLS, freed with the channel.
struct PlatTls;
// One TLS connection over one socket, inside its PlatTls.
struct PlatTlsConn;

// ---- Results -----------------------------------------------------------
// The same numbers as the library's error codes of the same meaning.
constexpr int32_t kPlatTlsAgain = 0;             // not yet: look again later
constexpr int32_t kPlatTlsClosed = -1;           // the peer sent close_notify
constexpr int32_t kPlatTlsHandshakeFailed = -41; // no TLS session came about
constexpr int32_t kPlatTlsExpired = -42;         // certificate out of its validity
constexpr int32_t kPlatTlsUnknownIssuer = -43;   // chain ends at no trusted CA
constexpr int32_t kPlatTlsNameMismatch = -44;    // certificate is for another host
constexpr int32_t kPlatTlsBadCertificate = -45;  // any other verification failure
constexpr int32_t kPlatTlsTruncated = -46;       // TCP end without close_notify
constexpr int32_t kPlatTlsNoMemory = -47;        // the TLS records could not be allocated
constexpr int32_t kPlatTlsCaUnusable = -48;      // the CA file or directory cannot be loaded
constexpr int32_t kPlatTlsBroken = -49;          // a protocol failure after the handshake

enum PlatTlsRole : int32_t {
    PlatTlsControl = 0,  // the control connection: its session is kept
    PlatTlsData = 1,     // a data connection: resumes the control session
};

struct PlatTlsConfig {
    const char *CaPath;  // PEM file or hashed directory; empty: the system store
    bool Verify;         // false only when the caller asked for no checks by name
};

// A new, empty record; null when it cannot be allocated.
PlatTls *PlatTlsCreate();
// Ends both connections abortively and frees everything; null is allowed.
void PlatTlsFree(PlatTls *tls);

// Starts the client side of a TLS connection over the connected socket,
// which is switched to non-blocking for good. host is the name that the
// certificate must carry (a DNS name, or a dotted IPv4 address that must
// stand in its iPAddress entries). A control connection sets up the
// configuration anew; a data connection uses the control connection's and
// offers its session for resumption. An earlier connection of the same role
// is ended abortively first. Null on failure, with the code in *error.
PlatTlsConn *PlatTlsBegin(PlatTls *tls, PlatTlsRole role, uint32_t socket, const char *host,
                          const PlatTlsConfig *config, int32_t *error);

// One step of the handshake, never waiting: 1 when the connection stands
// (verified, unless verification was turned off), kPlatTlsAgain while it
// waits for the peer, else a failure code.
int32_t PlatTlsHandshake(PlatTlsConn *conn);

// Plain bytes received (> 0); kPlatTlsAgain when none can be had now;
// kPlatTlsClosed after the peer's close_notify; kPlatTlsTruncated when the
// TCP connection ended without it; the negated socket error of a failed
// receive; kPlatTlsBroken for a bad record or an alert.
int32_t PlatTlsRecv(PlatTlsConn *conn, void *buffer, int32_t count);
// Plain bytes taken (> 0); kPlatTlsAgain when the socket takes nothing now;
// a negative code as for PlatTlsRecv.
int32_t PlatTlsSend(PlatTlsConn *conn, const void *data, int32_t count);
// Sends what a send left queued: 1 when nothing waits any more,
// kPlatTlsAgain when the socket takes no more now, else a failure.
int32_t PlatTlsFlush(PlatTlsConn *conn);
// Whether the handshake has completed.
bool PlatTlsEstablished(PlatTlsConn *conn);
// Whether plain bytes are already decrypted and waiting, so that a receive
// returns them although the socket itself is not readable.
bool PlatTlsPending(PlatTlsConn *conn);
// Whether the last call that answered kPlatTlsAgain waits for room on the
// socket (its bytes were not all taken) rather than for the peer's bytes:
// what a caller that sleeps on the socket must wait for.
bool PlatTlsWantsWrite(PlatTlsConn *conn);

// Sends close_notify, never waiting: 1 once it (behind whatever an earlier
// send left queued) has gone to the socket, kPlatTlsAgain when the socket
// takes no more now (call again later), else a failure code. Nothing is
// sent after it; the connection is still read as before, and ended with
// PlatTlsEnd(conn, false), which then sends nothing.
int32_t PlatTlsNotifyClose(PlatTlsConn *conn);

// Ends the connection: with notify, close_notify is sent first (as far as
// the socket takes it at once; the peer's answer is not awaited); without,
// the connection is dropped. The socket stays open for its owner to close.
void PlatTlsEnd(PlatTlsConn *conn, bool notify);

// "TLSv1.3 TLS_AES_256_GCM_SHA384" and ", resumed" when the session was
// resumed; the length written (cut at size - 1, terminated).
uint32_t PlatTlsDescribe(PlatTlsConn *conn, char *buffer, uint32_t size);
// Whether the handshake resumed the control connection's session.
bool PlatTlsResumed(PlatTlsConn *conn);
