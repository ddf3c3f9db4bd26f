// TLS on OpenSSL. The connections read and write the wire through a BIO of
// our own that calls PlatSocketRecv and PlatSocketSend, so that a would-block
// of the non-blocking socket becomes OpenSSL's "retry", a failed socket call
// keeps its Windows Sockets number, and the seams of a test reach TLS too.
//
// The BIO receives into a buffer of its own, as much as the socket has (up
// to kWireSize) in one call, and hands OpenSSL the pieces it asks for: OpenSSL
// reads a record as its 5-byte header and then its body, two receives per
// record straight from the socket. Since OpenSSL asks for exactly what it
// needs, the buffer always starts at a record's first byte between two calls
// of OpenSSL, so whether a whole record waits there can be told from its
// header (PlatTlsPending).
#include "platform/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

// The most bytes one receive from the socket brings into a connection.
constexpr uint32_t kWireSize = 65536;

struct PlatTlsConn {
    PlatTls *Owner;
    PlatTlsRole Role;
    SSL *Ssl;             // null when no connection runs
    uint32_t Socket;
    int32_t SocketError;  // the negated error of the last failed socket call
    bool SawEof;          // the peer closed the TCP connection
    bool Established;     // the handshake has completed
    bool NotifySent;      // our close_notify has gone to the socket
    SSL_SESSION *Offered; // an unused ticket this data connection offers
    uint32_t InHead;      // first byte in In that OpenSSL has not taken
    uint32_t InHeld;      // bytes from InHead on
    uint8_t In[kWireSize];
};

// Sessions a data connection may resume. TLS 1.3 sends tickets after the
// handshake, and a server with a session cache takes each one once only
// (vsftpd and proftpd do): a data connection resumes with the newest ticket
// nobody has used, and the tickets it is given in turn serve the ones after
// it. Where none is left unused (TLS 1.2, whose sessions may be resumed
// again and again), the last one used is offered again.
constexpr int kSessionStack = 4;

struct PlatTls {
    uintptr_t Handle;       // the block this record lives in
    SSL_CTX *Context;       // made anew for every control connection
    bool Verify;            // the certificates are checked (the context's setting)
    SSL_SESSION *Unused[kSessionStack];  // tickets not offered yet, newest last
    int UnusedCount;
    SSL_SESSION *LastUsed;  // the session the last data connection offered
    PlatTlsConn Control;
    PlatTlsConn Data;
};

namespace {

constexpr int32_t kWouldBlock = -10035;

PlatTlsConn *ConnOf(BIO *bio) { return static_cast<PlatTlsConn *>(BIO_get_data(bio)); }

int BioWrite(BIO *bio, const char *data, int length) {
    PlatTlsConn *conn = ConnOf(bio);
    BIO_clear_retry_flags(bio);
    int32_t n = PlatSocketSend(conn->Socket, data, length);
    if (n >= 0) return n;
    if (n == kWouldBlock) {
        BIO_set_retry_write(bio);
        return -1;
    }
    conn->SocketError = n;
    return -1;
}

int BioRead(BIO *bio, char *buffer, int length) {
    PlatTlsConn *conn = ConnOf(bio);
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    if (conn->InHeld == 0) {
        int32_t n = PlatSocketRecv(conn->Socket, conn->In, static_cast<int32_t>(kWireSize));
        if (n == 0) {
            conn->SawEof = true;
            return 0;
        }
        if (n == kWouldBlock) {
            BIO_set_retry_read(bio);
            return -1;
        }
        if (n < 0) {
            conn->SocketError = n;
            return -1;
        }
        conn->InHead = 0;
        conn->InHeld = static_cast<uint32_t>(n);
    }
    uint32_t take = conn->InHeld < static_cast<uint32_t>(length) ? conn->InHeld : static_cast<uint32_t>(length);
    std::memcpy(buffer, conn->In + conn->InHead, take);
    conn->InHead += take;
    conn->InHeld -= take;
    return static_cast<int>(take);
}

// Whether a whole record waits in the BIO's buffer (which starts at a
// record's first byte whenever OpenSSL is not inside a call).
bool WholeRecordBuffered(const PlatTlsConn *conn) {
    if (conn->InHeld < 5) return false;
    const uint8_t *header = conn->In + conn->InHead;
    uint32_t length = (static_cast<uint32_t>(header[3]) << 8) | header[4];
    return conn->InHeld >= length + 5;
}

long BioControl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *SocketMethod() {
    // Made once; OpenSSL keeps no state in it beyond the function pointers.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zeb32 socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioControl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

void ForgetSessions(PlatTls *tls) {
    for (int i = 0; i < tls->UnusedCount; ++i) SSL_SESSION_free(tls->Unused[i]);
    tls->UnusedCount = 0;
    if (tls->LastUsed) SSL_SESSION_free(tls->LastUsed);
    tls->LastUsed = nullptr;
}

// Every session ticket of the channel's connections goes on the stack; a
// full stack gives up its oldest.
int KeepSession(SSL *ssl, SSL_SESSION *session) {
    PlatTlsConn *conn = static_cast<PlatTlsConn *>(SSL_get_app_data(ssl));
    if (!conn) return 0;
    PlatTls *tls = conn->Owner;
    if (tls->UnusedCount == kSessionStack) {
        SSL_SESSION_free(tls->Unused[0]);
        for (int i = 1; i < kSessionStack; ++i) tls->Unused[i - 1] = tls->Unused[i];
        --tls->UnusedCount;
    }
    tls->Unused[tls->UnusedCount++] = session;
    return 1;
}

// The session a new data connection offers: the newest unused one, else
// the one offered last. An unused one counts as used only once the
// handshake resumed it (PlatTlsHandshake); a connection that ends before
// (the server refused the transfer and never began TLS) gives it back.
SSL_SESSION *SessionToResume(PlatTlsConn *conn) {
    PlatTls *tls = conn->Owner;
    if (tls->UnusedCount > 0) {
        conn->Offered = tls->Unused[--tls->UnusedCount];
        return conn->Offered;
    }
    return tls->LastUsed;
}

// After the handshake: the offered ticket was taken (or refused, and then
// it is no good either); it is the one to fall back on from now on.
void SettleOffer(PlatTlsConn *conn) {
    if (!conn->Offered) return;
    PlatTls *tls = conn->Owner;
    if (tls->LastUsed) SSL_SESSION_free(tls->LastUsed);
    tls->LastUsed = conn->Offered;
    conn->Offered = nullptr;
}

// A connection that ends before its handshake did not use its ticket.
void ReturnOffer(PlatTlsConn *conn) {
    if (!conn->Offered) return;
    PlatTls *tls = conn->Owner;
    if (tls->UnusedCount < kSessionStack) tls->Unused[tls->UnusedCount++] = conn->Offered;
    else SSL_SESSION_free(conn->Offered);
    conn->Offered = nullptr;
}

void Drop(PlatTlsConn *conn) {
    if (conn->Established) SettleOffer(conn);
    else ReturnOffer(conn);
    if (conn->Ssl) SSL_free(conn->Ssl);
    conn->Ssl = nullptr;
    conn->Established = false;
    conn->NotifySent = false;
    conn->InHead = conn->InHeld = 0;
    conn->SocketError = 0;
    conn->SawEof = false;
}

// Whether the file holds a PEM certificate.
bool HoldsCertificate(const char *path) {
    BIO *file = BIO_new_file(path, "r");
    if (!file) return false;
    X509 *cert = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    if (!cert) return false;
    X509_free(cert);
    return true;
}

// OpenSSL finds a CA in a directory by the hash of its subject only: a file
// named HHHHHHHH.N (eight hex digits, a dot, a number), as c_rehash and
// "openssl rehash" make them.
bool IsHashedName(const char *name) {
    int i = 0;
    for (; i < 8; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name[i++] != '.' || name[i] == 0) return false;
    for (; name[i]; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Whether the directory holds a certificate that OpenSSL can find in it.
// OpenSSL accepts any directory and looks into it only when it needs an
// issuer, so a directory that is empty, holds other files only, or was
// never hashed would pass for a CA that merely does not know the server;
// the caller is told instead that it names no CA.
bool DirectoryHoldsCertificate(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return false;
    bool found = false;
    char file[4096];
    while (!found) {
        const dirent *entry = readdir(dir);
        if (!entry) break;
        if (!IsHashedName(entry->d_name)) continue;
        if (PlatFormat(file, sizeof file, "%s/%s", path, entry->d_name) >= sizeof file - 1) continue;
        found = HoldsCertificate(file);
    }
    closedir(dir);
    return found;
}

int32_t LoadTrust(SSL_CTX *context, const PlatTlsConfig *config) {
    if (!config->CaPath || config->CaPath[0] == 0) {
        return SSL_CTX_set_default_verify_paths(context) == 1 ? 0 : kPlatTlsCaUnusable;
    }
    struct stat info {};
    if (stat(config->CaPath, &info) != 0) return kPlatTlsCaUnusable;
    if (S_ISDIR(info.st_mode)) {
        if (!DirectoryHoldsCertificate(config->CaPath)) return kPlatTlsCaUnusable;
        return SSL_CTX_load_verify_dir(context, config->CaPath) == 1 ? 0 : kPlatTlsCaUnusable;
    }
    return SSL_CTX_load_verify_file(context, config->CaPath) == 1 ? 0 : kPlatTlsCaUnusable;
}

int32_t MakeContext(PlatTls *tls, const PlatTlsConfig *config) {
    if (tls->Context) SSL_CTX_free(tls->Context);
    ForgetSessions(tls);
    tls->Context = SSL_CTX_new(TLS_client_method());
    if (!tls->Context) return kPlatTlsNoMemory;
    SSL_CTX_set_min_proto_version(tls->Context, TLS1_2_VERSION);
    // A send may take part of a buffer and be called again with the rest
    // from another address: the library's sends work in blocks.
    SSL_CTX_set_mode(tls->Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(tls->Context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls->Context, KeepSession);
    tls->Verify = config->Verify;
    if (config->Verify) {
        int32_t r = LoadTrust(tls->Context, config);
        if (r < 0) return r;
        SSL_CTX_set_verify(tls->Context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(tls->Context, SSL_VERIFY_NONE, nullptr);
    }
    return 0;
}

bool IsDottedIp(const char *host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// What went wrong, after a call that failed.
int32_t FailureOf(PlatTlsConn *conn, int result, int32_t otherwise) {
    int error = SSL_get_error(conn->Ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return kPlatTlsAgain;
    case SSL_ERROR_ZERO_RETURN: return kPlatTlsClosed;
    default: break;
    }
    if (conn->SocketError != 0) return conn->SocketError;
    if (conn->SawEof) return conn->Established ? kPlatTlsTruncated : kPlatTlsHandshakeFailed;
    return otherwise;
}

int32_t VerifyFailure(long result) {
    switch (result) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return kPlatTlsExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return kPlatTlsUnknownIssuer;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return kPlatTlsNameMismatch;
    default: return kPlatTlsBadCertificate;
    }
}

}  // namespace

PlatTls *PlatTlsCreate() {
    void *address = nullptr;
    uintptr_t handle = PlatBlockAlloc(sizeof(PlatTls), &address);
    if (handle == 0) return nullptr;
    PlatTls *tls = new (address) PlatTls{};
    tls->Handle = handle;
    tls->Control.Owner = tls;
    tls->Control.Role = PlatTlsControl;
    tls->Data.Owner = tls;
    tls->Data.Role = PlatTlsData;
    return tls;
}

void PlatTlsFree(PlatTls *tls) {
    if (!tls) return;
    Drop(&tls->Data);
    Drop(&tls->Control);
    ForgetSessions(tls);
    if (tls->Context) SSL_CTX_free(tls->Context);
    uintptr_t handle = tls->Handle;
    tls->~PlatTls();
    PlatBlockFree(handle);
}

PlatTlsConn *PlatTlsBegin(PlatTls *tls, PlatTlsRole role, uint32_t socket, const char *host,
                          const PlatTlsConfig *config, int32_t *error) {
    PlatTlsConn *conn = role == PlatTlsControl ? &tls->Control : &tls->Data;
    Drop(conn);
    ERR_clear_error();
    if (role == PlatTlsControl) {
        Drop(&tls->Data);
        int32_t r = MakeContext(tls, config);
        if (r < 0) {
            *error = r;
            return nullptr;
        }
    } else if (!tls->Context) {
        *error = kPlatTlsHandshakeFailed;  // no control connection to join
        return nullptr;
    }
    BIO *bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    SSL *ssl = bio ? SSL_new(tls->Context) : nullptr;
    if (!ssl) {
        if (bio) BIO_free(bio);
        *error = kPlatTlsNoMemory;
        return nullptr;
    }
    BIO_set_data(bio, conn);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, conn);
    conn->Ssl = ssl;
    conn->Socket = socket;
    if (config->Verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        int ok = IsDottedIp(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                                  : X509_VERIFY_PARAM_set1_host(param, host, 0);
        if (ok != 1) {
            Drop(conn);
            *error = kPlatTlsNameMismatch;
            return nullptr;
        }
    }
    // Server Name Indication carries names only, never an address.
    if (!IsDottedIp(host) && host[0] != 0) SSL_set_tlsext_host_name(ssl, host);
    if (role == PlatTlsData) {
        if (SSL_SESSION *session = SessionToResume(conn)) SSL_set_session(ssl, session);
    }
    // A step must never wait inside SSL_read or SSL_write.
    if (int32_t failed = PlatSocketSetNonBlocking(socket, true); failed != 0) {
        Drop(conn);
        *error = -failed;
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    *error = 0;
    return conn;
}

int32_t PlatTlsHandshake(PlatTlsConn *conn) {
    if (!conn || !conn->Ssl) return kPlatTlsHandshakeFailed;
    if (conn->Established) return 1;
    ERR_clear_error();
    int r = SSL_do_handshake(conn->Ssl);
    if (r == 1) {
        conn->Established = true;
        SettleOffer(conn);
        return 1;
    }
    int32_t failure = FailureOf(conn, r, kPlatTlsHandshakeFailed);
    if (failure == kPlatTlsAgain) return kPlatTlsAgain;
    // OpenSSL checks the chain and keeps the result even when told not to
    // act on it: without verification a certificate of an unknown issuer is
    // no reason for a handshake that failed later.
    if (conn->Owner->Verify && conn->SocketError == 0) {
        int32_t verify = VerifyFailure(SSL_get_verify_result(conn->Ssl));
        if (verify < 0) return verify;
    }
    if (failure == kPlatTlsClosed) return kPlatTlsHandshakeFailed;
    return failure;
}

// Before the handshake has completed OpenSSL would take a receive or a send
// as a cue to go on with the handshake, and answer "not yet" for as long as
// the peer stays silent; there is no connection to carry plain bytes yet.
int32_t PlatTlsRecv(PlatTlsConn *conn, void *buffer, int32_t count) {
    if (!conn || !conn->Ssl || !conn->Established) return kPlatTlsBroken;
    if (count <= 0) return kPlatTlsAgain;
    ERR_clear_error();
    int r = SSL_read(conn->Ssl, buffer, count);
    if (r > 0) return r;
    return FailureOf(conn, r, kPlatTlsBroken);
}

int32_t PlatTlsSend(PlatTlsConn *conn, const void *data, int32_t count) {
    if (!conn || !conn->Ssl || !conn->Established) return kPlatTlsBroken;
    if (count <= 0) return kPlatTlsAgain;
    ERR_clear_error();
    int r = SSL_write(conn->Ssl, data, count);
    if (r > 0) return r;
    int32_t failure = FailureOf(conn, r, kPlatTlsBroken);
    // A close_notify that came in while sending ends what can be sent.
    return failure == kPlatTlsClosed ? kPlatTlsBroken : failure;
}

// SSL_write reports success only once its records are written: nothing is
// ever left queued here.
int32_t PlatTlsFlush(PlatTlsConn *conn) { return conn && conn->Ssl ? 1 : kPlatTlsBroken; }

bool PlatTlsEstablished(PlatTlsConn *conn) { return conn && conn->Ssl && conn->Established; }

bool PlatTlsPending(PlatTlsConn *conn) {
    return conn && conn->Ssl && (SSL_pending(conn->Ssl) > 0 || WholeRecordBuffered(conn));
}

bool PlatTlsWantsWrite(PlatTlsConn *conn) { return conn && conn->Ssl && SSL_want_write(conn->Ssl); }

int32_t PlatTlsNotifyClose(PlatTlsConn *conn) {
    if (!conn || !conn->Ssl || !conn->Established) return kPlatTlsBroken;
    if (conn->NotifySent) return 1;
    if (conn->SocketError != 0) return conn->SocketError;
    ERR_clear_error();
    // 0: sent, the peer's not seen yet; 1: the peer's had come already. A
    // socket that took only part of the alert gives "want write", and the
    // next call sends the rest.
    int r = SSL_shutdown(conn->Ssl);
    if (r >= 0) {
        conn->NotifySent = true;
        return 1;
    }
    return FailureOf(conn, r, kPlatTlsBroken);
}

void PlatTlsEnd(PlatTlsConn *conn, bool notify) {
    if (!conn || !conn->Ssl) return;
    if (notify && conn->Established && !conn->NotifySent && conn->SocketError == 0) {
        // Records the peer sent and nobody read (TLS 1.3 sends session
        // tickets on every connection) are taken off the socket first: a
        // socket closed with unread bytes is reset, not closed, and a reset
        // can cost the server the last bytes of an upload.
        char scratch[512];
        for (int i = 0; i < 64; ++i) {
            ERR_clear_error();
            if (SSL_read(conn->Ssl, scratch, sizeof scratch) <= 0) break;
        }
        ERR_clear_error();
        SSL_shutdown(conn->Ssl);
    }
    Drop(conn);
}

uint32_t PlatTlsDescribe(PlatTlsConn *conn, char *buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    if (!conn || !conn->Ssl) return 0;
    if (!conn->Established) return 0;
    // The IANA name, which OpenSSL gives for TLS 1.3 suites only by default
    // ("ECDHE-RSA-AES256-GCM-SHA384" is its own name of a TLS 1.2 suite).
    const SSL_CIPHER *cipher = SSL_get_current_cipher(conn->Ssl);
    const char *name = cipher ? SSL_CIPHER_standard_name(cipher) : nullptr;
    if (!name) name = SSL_get_cipher_name(conn->Ssl);
    return PlatFormat(buffer, size, "%s %s%s", SSL_get_version(conn->Ssl), name,
                      SSL_session_reused(conn->Ssl) ? ", resumed" : "");
}

bool PlatTlsResumed(PlatTlsConn *conn) { return conn && conn->Ssl && SSL_session_reused(conn->Ssl) == 1; }
