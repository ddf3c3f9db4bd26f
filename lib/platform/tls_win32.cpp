// TLS on Schannel (SSPI). Schannel turns records into bytes and back; the
// bytes travel through PlatSocketRecv and PlatSocketSend on the non-blocking
// socket, with a buffer each way in the connection's record:
//   In     records received and not yet decrypted (also handshake messages)
//   Plain  decrypted bytes not yet handed out
//   Out    records and handshake tokens not yet sent
//
// Schannel is told to check no certificate (manual validation): the chain is
// built here against the named CA (an exclusive-root chain engine) or the
// system store, its own error status is checked (a chain that ends at an
// unknown CA may pass the policy check), then the SSL policy for the host
// name. An IPv4 or IPv6 address is compared with the certificate's
// iPAddress entries here, since the policy only matches it against the CN.
//
// Resumption: the data connections use the control connection's credentials
// handle and target name, which is what lets Schannel resume the session
// where it can.
#define SECURITY_WIN32
#include <winsock.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/tls.h"

namespace {

constexpr uint32_t kInSize = 16384 + 2048 + 64;  // one record of the largest size
constexpr uint32_t kPlainSize = 16384 + 64;      // its plain content
constexpr uint32_t kOutSize = 16384 + 2048 + 64; // one record or token to send
constexpr uint32_t kHostSize = 256;
constexpr int32_t kWouldBlock = -10035;
// WinInet's flag, which the SSL policy honours; not in every header set.
constexpr DWORD kIgnoreCommonName = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

}  // namespace

struct PlatTlsConn {
    PlatTls *Owner;
    PlatTlsRole Role;
    CtxtHandle Context;
    bool HasContext;
    bool Established;   // handshake done and the certificate accepted
    bool PeerClosed;    // close_notify came
    bool NotifyQueued;  // our close_notify is in Out (or has gone)
    bool SawEof;        // the TCP connection ended
    int32_t Failure;    // a failure that ends the connection for good; 0 none
    uint32_t Socket;
    SecPkgContext_StreamSizes Sizes;
    uint32_t InLength;
    uint32_t PlainStart, PlainLength;
    uint32_t OutStart, OutLength;
    char Host[kHostSize];
    uint8_t In[kInSize];
    uint8_t Plain[kPlainSize];
    uint8_t Out[kOutSize];
};

struct PlatTls {
    uintptr_t Handle;
    CredHandle Credentials;
    bool HasCredentials;
    bool Verify;
    HCERTSTORE Roots;          // the named CA's certificates; null = system store
    HCERTCHAINENGINE Engine;   // trusts Roots alone; null = system engine
    PlatTlsConn Control;
    PlatTlsConn Data;
};

namespace {

void ResetConn(PlatTlsConn *conn) {
    if (conn->HasContext) DeleteSecurityContext(&conn->Context);
    conn->HasContext = false;
    conn->Established = false;
    conn->PeerClosed = false;
    conn->NotifyQueued = false;
    conn->SawEof = false;
    conn->Failure = 0;
    conn->InLength = 0;
    conn->PlainStart = conn->PlainLength = 0;
    conn->OutStart = conn->OutLength = 0;
}

void ReleaseTrust(PlatTls *tls) {
    if (tls->Engine) CertFreeCertificateChainEngine(tls->Engine);
    tls->Engine = nullptr;
    if (tls->Roots) CertCloseStore(tls->Roots, 0);
    tls->Roots = nullptr;
}

void ReleaseCredentials(PlatTls *tls) {
    if (tls->HasCredentials) FreeCredentialsHandle(&tls->Credentials);
    tls->HasCredentials = false;
}

// ---- the CA file or directory -------------------------------------------

// Adds every PEM certificate of the text to the store; how many were added.
int AddPemCertificates(HCERTSTORE store, const char *text, DWORD length) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    int added = 0;
    const char *end = text + length;
    for (const char *p = text; p < end;) {
        const char *begin = static_cast<const char *>(std::memchr(p, '-', static_cast<size_t>(end - p)));
        if (!begin || static_cast<size_t>(end - begin) < sizeof kBegin) break;
        if (std::strncmp(begin, kBegin, sizeof kBegin - 1) != 0) {
            p = begin + 1;
            continue;
        }
        const char *stop = begin;
        while (stop < end && std::strncmp(stop, kEnd, static_cast<size_t>(end - stop) < sizeof kEnd - 1
                                                          ? static_cast<size_t>(end - stop)
                                                          : sizeof kEnd - 1) != 0)
            ++stop;
        if (stop >= end) break;
        stop += sizeof kEnd - 1;
        DWORD size = 0;
        DWORD pemLength = static_cast<DWORD>(stop - begin);
        if (CryptStringToBinaryA(begin, pemLength, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) &&
            size > 0) {
            BYTE *der = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, size));
            if (der && CryptStringToBinaryA(begin, pemLength, CRYPT_STRING_BASE64HEADER, der, &size, nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_ALWAYS, nullptr))
                ++added;
            if (der) LocalFree(der);
        }
        p = stop;
    }
    return added;
}

int AddPemFile(HCERTSTORE store, const char *path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    DWORD size = GetFileSize(file, nullptr);
    int added = -1;
    if (size != INVALID_FILE_SIZE && size < (16u << 20)) {
        char *text = static_cast<char *>(LocalAlloc(LMEM_FIXED, size + 1));
        DWORD got = 0;
        if (text && ReadFile(file, text, size, &got, nullptr) && got == size) {
            text[size] = 0;
            added = AddPemCertificates(store, text, size);
        }
        if (text) LocalFree(text);
    }
    CloseHandle(file);
    return added;
}

int32_t LoadTrust(PlatTls *tls, const PlatTlsConfig *config) {
    ReleaseTrust(tls);
    if (!config->CaPath || config->CaPath[0] == 0) return 0;  // the system store
    tls->Roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!tls->Roots) return kPlatTlsNoMemory;
    int added = 0;
    DWORD attributes = GetFileAttributesA(config->CaPath);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kPlatTlsCaUnusable;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        char pattern[MAX_PATH];
        PlatFormat(pattern, sizeof pattern, "%s\\*", config->CaPath);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                char path[MAX_PATH];
                PlatFormat(path, sizeof path, "%s\\%s", config->CaPath, found.cFileName);
                int n = AddPemFile(tls->Roots, path);
                if (n > 0) added += n;
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
    } else {
        added = AddPemFile(tls->Roots, config->CaPath);
    }
    if (added <= 0) return kPlatTlsCaUnusable;
    // The size of the record as Windows 7 defined it (it ends with
    // hExclusiveTrustedPeople): later sizes are refused by some systems
    // (Wine answers E_INVALIDARG), and the fields behind are not needed.
    CERT_CHAIN_ENGINE_CONFIG engine;
    std::memset(&engine, 0, sizeof engine);
    engine.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
    engine.hExclusiveRoot = tls->Roots;
    if (!CertCreateCertificateChainEngine(&engine, &tls->Engine)) {
        tls->Engine = nullptr;
        return kPlatTlsCaUnusable;
    }
    return 0;
}

// ---- certificate checks --------------------------------------------------

// Whether the certificate names the address (either family) in an
// iPAddress entry of its subject alternative names.
bool HasIpAddress(PCCERT_CONTEXT cert, const PlatAddress &address) {
    const DWORD length = address.Family == kPlatFamilyV6 ? 16 : 4;
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                  cert->pCertInfo->rgExtension);
    if (!extension) return false;
    CERT_ALT_NAME_INFO *names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == length &&
                std::memcmp(entry.IPAddress.pbData, address.Bytes, length) == 0;
    }
    LocalFree(names);
    return found;
}

int32_t CheckCertificate(PlatTlsConn *conn) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&conn->Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
        return kPlatTlsBadCertificate;
    int32_t result = 0;
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para;
    std::memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(conn->Owner->Engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain) ||
        !chain) {
        CertFreeCertificateContext(cert);
        return kPlatTlsBadCertificate;
    }
    // The chain's own status first: a chain that ends at a certificate of
    // no trusted CA can pass the policy check below.
    DWORD status = chain->TrustStatus.dwErrorStatus &
                   ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) result = kPlatTlsExpired;
    else if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) result = kPlatTlsUnknownIssuer;
    else if (status != 0) result = kPlatTlsBadCertificate;

    if (result == 0) {
        PlatAddress address;
        bool isAddress = PlatAddressFromText(conn->Host, &address);
        if (isAddress && !HasIpAddress(cert, address)) result = kPlatTlsNameMismatch;
        if (result == 0) {
            WCHAR wideHost[kHostSize];
            MultiByteToWideChar(CP_ACP, 0, conn->Host, -1, wideHost, kHostSize);
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
            std::memset(&extra, 0, sizeof extra);
            extra.cbSize = sizeof extra;
            extra.dwAuthType = AUTHTYPE_SERVER;
            // The address was matched above; the policy would only compare
            // it with the CN.
            extra.fdwChecks = isAddress ? kIgnoreCommonName : 0;
            extra.pwszServerName = wideHost;
            CERT_CHAIN_POLICY_PARA policy;
            std::memset(&policy, 0, sizeof policy);
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &extra;
            CERT_CHAIN_POLICY_STATUS verdict;
            std::memset(&verdict, 0, sizeof verdict);
            verdict.cbSize = sizeof verdict;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
                result = kPlatTlsBadCertificate;
            } else {
                switch (static_cast<DWORD>(verdict.dwError)) {
                case 0: break;
                case static_cast<DWORD>(CERT_E_CN_NO_MATCH): result = kPlatTlsNameMismatch; break;
                case static_cast<DWORD>(CERT_E_EXPIRED): result = kPlatTlsExpired; break;
                case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
                case static_cast<DWORD>(CERT_E_CHAINING): result = kPlatTlsUnknownIssuer; break;
                default: result = kPlatTlsBadCertificate; break;
                }
            }
        }
    }
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    return result;
}

// ---- moving bytes ---------------------------------------------------------

// Sends what waits in Out: 1 all gone, 0 the socket takes no more now,
// negative a socket error.
int32_t FlushOut(PlatTlsConn *conn) {
    while (conn->OutLength > 0) {
        int32_t n = PlatSocketSend(conn->Socket, conn->Out + conn->OutStart, static_cast<int32_t>(conn->OutLength));
        if (n == kWouldBlock || n == 0) return 0;
        if (n < 0) {
            conn->Failure = n;
            return n;
        }
        conn->OutStart += static_cast<uint32_t>(n);
        conn->OutLength -= static_cast<uint32_t>(n);
    }
    conn->OutStart = 0;
    return 1;
}

bool QueueOut(PlatTlsConn *conn, const void *data, uint32_t length) {
    if (conn->OutStart > 0 && conn->OutLength > 0) std::memmove(conn->Out, conn->Out + conn->OutStart, conn->OutLength);
    conn->OutStart = 0;
    if (length > kOutSize - conn->OutLength) return false;
    std::memcpy(conn->Out + conn->OutLength, data, length);
    conn->OutLength += length;
    return true;
}

// Receives into In: 1 bytes came, 0 none now, negative the end (a failure
// code, or kPlatTlsTruncated / kPlatTlsHandshakeFailed for the TCP end).
int32_t FillIn(PlatTlsConn *conn) {
    if (conn->InLength == kInSize) return kPlatTlsBroken;  // a record larger than TLS allows
    int32_t n = PlatSocketRecv(conn->Socket, conn->In + conn->InLength, static_cast<int32_t>(kInSize - conn->InLength));
    if (n > 0) {
        conn->InLength += static_cast<uint32_t>(n);
        return 1;
    }
    if (n == kWouldBlock) return 0;
    if (n == 0) {
        conn->SawEof = true;
        return conn->Established ? kPlatTlsTruncated : kPlatTlsHandshakeFailed;
    }
    return n;
}

// Keeps the last extra bytes of In (what Schannel did not consume).
void KeepExtra(PlatTlsConn *conn, const SecBuffer *buffers, int count) {
    for (int i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0 &&
            buffers[i].cbBuffer <= conn->InLength) {
            std::memmove(conn->In, conn->In + conn->InLength - buffers[i].cbBuffer, buffers[i].cbBuffer);
            conn->InLength = buffers[i].cbBuffer;
            return;
        }
    }
    conn->InLength = 0;
}

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

// One call of InitializeSecurityContext over what In holds (none at the
// start); its token goes to Out.
SECURITY_STATUS Initialize(PlatTlsConn *conn, bool first) {
    SecBuffer inBuffers[2];
    inBuffers[0].BufferType = SECBUFFER_TOKEN;
    inBuffers[0].pvBuffer = conn->In;
    inBuffers[0].cbBuffer = conn->InLength;
    inBuffers[1].BufferType = SECBUFFER_EMPTY;
    inBuffers[1].pvBuffer = nullptr;
    inBuffers[1].cbBuffer = 0;
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    DWORD attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS s = InitializeSecurityContextA(
        &conn->Owner->Credentials, first ? nullptr : &conn->Context, first ? conn->Host : nullptr, kContextFlags, 0, 0,
        first ? nullptr : &inDesc, 0, first ? &conn->Context : nullptr, &outDesc, &attributes, &expiry);
    if (first && (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_OK)) conn->HasContext = true;
    if (outBuffer.pvBuffer) {
        if ((s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || FAILED(s)) && outBuffer.cbBuffer > 0)
            QueueOut(conn, outBuffer.pvBuffer, outBuffer.cbBuffer);
        FreeContextBuffer(outBuffer.pvBuffer);
    }
    if (!first && s != SEC_E_INCOMPLETE_MESSAGE) {
        if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS)
            KeepExtra(conn, inBuffers, 2);
    }
    return s;
}

// Whether In holds one whole record.
bool WholeRecordIn(const PlatTlsConn *conn) {
    if (conn->InLength < 5) return false;
    uint32_t length = (static_cast<uint32_t>(conn->In[3]) << 8) | conn->In[4];
    return conn->InLength >= length + 5;
}

// Whether In begins as a TLS record does (RFC 5246 section 6.2.1): a content
// type from 20 to 23 and the major version 3. Schannel takes anything else
// for the start of a record it waits to see whole, so a server that answers
// in another protocol (in the clear, after its 234) would hold the handshake
// until its deadline instead of failing it at once.
bool BeginsAsRecord(const PlatTlsConn *conn) {
    if (conn->InLength >= 1 && (conn->In[0] < 20 || conn->In[0] > 23)) return false;
    return conn->InLength < 2 || conn->In[1] == 3;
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
    ResetConn(&tls->Data);
    ResetConn(&tls->Control);
    ReleaseCredentials(tls);
    ReleaseTrust(tls);
    uintptr_t handle = tls->Handle;
    tls->~PlatTls();
    PlatBlockFree(handle);
}

PlatTlsConn *PlatTlsBegin(PlatTls *tls, PlatTlsRole role, uint32_t socket, const char *host,
                          const PlatTlsConfig *config, int32_t *error) {
    PlatTlsConn *conn = role == PlatTlsControl ? &tls->Control : &tls->Data;
    ResetConn(conn);
    if (role == PlatTlsControl) {
        ResetConn(&tls->Data);
        ReleaseCredentials(tls);
        tls->Verify = config->Verify;
        int32_t r = config->Verify ? LoadTrust(tls, config) : (ReleaseTrust(tls), 0);
        if (r < 0) {
            *error = r;
            return nullptr;
        }
        SCHANNEL_CRED credentials;
        std::memset(&credentials, 0, sizeof credentials);
        credentials.dwVersion = SCHANNEL_CRED_VERSION;
        credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        // Schannel's own checks are not relied on (they check nothing under
        // Wine): CheckCertificate does it.
        credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        TimeStamp expiry;
        SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                      nullptr, &credentials, nullptr, nullptr, &tls->Credentials, &expiry);
        if (s != SEC_E_OK) {
            *error = kPlatTlsHandshakeFailed;
            return nullptr;
        }
        tls->HasCredentials = true;
    } else if (!tls->HasCredentials) {
        *error = kPlatTlsHandshakeFailed;
        return nullptr;
    }
    conn->Socket = socket;
    PlatFormat(conn->Host, kHostSize, "%s", host);
    // A step must never wait inside a receive or send of the records.
    if (int32_t failed = PlatSocketSetNonBlocking(socket, true); failed != 0) {
        ResetConn(conn);
        *error = -failed;
        return nullptr;
    }
    SECURITY_STATUS s = Initialize(conn, true);
    if (s != SEC_I_CONTINUE_NEEDED) {
        ResetConn(conn);
        *error = kPlatTlsHandshakeFailed;
        return nullptr;
    }
    *error = 0;
    return conn;
}

int32_t PlatTlsHandshake(PlatTlsConn *conn) {
    if (!conn || !conn->HasContext) return kPlatTlsHandshakeFailed;
    if (conn->Failure != 0) return conn->Failure;
    int32_t flushed = FlushOut(conn);
    if (flushed < 0) return flushed;
    if (conn->Established) return flushed == 1 ? 1 : kPlatTlsAgain;
    if (flushed == 0) return kPlatTlsAgain;
    int32_t r = FillIn(conn);
    if (r < 0) return conn->Failure = r;
    if (r == 0 && conn->InLength == 0) return kPlatTlsAgain;
    for (int round = 0; round < 16; ++round) {
        if (!BeginsAsRecord(conn)) return conn->Failure = kPlatTlsHandshakeFailed;
        SECURITY_STATUS s = Initialize(conn, false);
        if (s == SEC_E_INCOMPLETE_MESSAGE || ((s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS) &&
                                              conn->InLength == 0)) {
            flushed = FlushOut(conn);
            if (flushed < 0) return flushed;
            if (conn->InLength == kInSize) return conn->Failure = kPlatTlsHandshakeFailed;
            // More of the server's flight is needed: one receive, else the
            // next step looks again.
            r = FillIn(conn);
            if (r < 0) return conn->Failure = r;
            if (r == 0) return kPlatTlsAgain;
            continue;
        }
        if (s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS) {
            flushed = FlushOut(conn);
            if (flushed < 0) return flushed;
            continue;
        }
        if (s != SEC_E_OK) {
            FlushOut(conn);  // the alert, where Schannel made one
            return conn->Failure = kPlatTlsHandshakeFailed;
        }
        if (QueryContextAttributesA(&conn->Context, SECPKG_ATTR_STREAM_SIZES, &conn->Sizes) != SEC_E_OK)
            return conn->Failure = kPlatTlsHandshakeFailed;
        if (conn->Owner->Verify) {
            int32_t verdict = CheckCertificate(conn);
            if (verdict < 0) return conn->Failure = verdict;
        }
        conn->Established = true;
        flushed = FlushOut(conn);
        if (flushed < 0) return flushed;
        return flushed == 1 ? 1 : kPlatTlsAgain;
    }
    return kPlatTlsAgain;
}

bool PlatTlsEstablished(PlatTlsConn *conn) { return conn && conn->HasContext && conn->Established; }

int32_t PlatTlsRecv(PlatTlsConn *conn, void *buffer, int32_t count) {
    if (!conn || !conn->Established) return kPlatTlsBroken;
    if (count <= 0) return kPlatTlsAgain;
    for (int round = 0; round < 4; ++round) {
        if (conn->PlainLength > 0) {
            uint32_t n = conn->PlainLength < static_cast<uint32_t>(count) ? conn->PlainLength : static_cast<uint32_t>(count);
            std::memcpy(buffer, conn->Plain + conn->PlainStart, n);
            conn->PlainStart += n;
            conn->PlainLength -= n;
            return static_cast<int32_t>(n);
        }
        if (conn->PeerClosed) return kPlatTlsClosed;
        if (conn->Failure != 0) return conn->Failure;
        if (!WholeRecordIn(conn)) {
            int32_t r = FillIn(conn);
            if (r < 0) {
                // What came before the end is handed out first.
                if (!WholeRecordIn(conn)) return conn->Failure = r;
            } else if (r == 0) {
                if (!WholeRecordIn(conn)) return kPlatTlsAgain;
            } else if (!WholeRecordIn(conn)) {
                continue;
            }
        }
        // Schannel under Wine reports the peer's close_notify as an empty
        // record, not as SEC_I_CONTEXT_EXPIRED; in TLS 1.2 the record's type
        // (21, alert) tells it apart.
        bool alert = conn->In[0] == 21;
        SecBuffer buffers[4];
        buffers[0].BufferType = SECBUFFER_DATA;
        buffers[0].pvBuffer = conn->In;
        buffers[0].cbBuffer = conn->InLength;
        for (int i = 1; i < 4; ++i) {
            buffers[i].BufferType = SECBUFFER_EMPTY;
            buffers[i].pvBuffer = nullptr;
            buffers[i].cbBuffer = 0;
        }
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS s = DecryptMessage(&conn->Context, &desc, 0, nullptr);
        if (s == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (s == SEC_I_CONTEXT_EXPIRED) {
            conn->PeerClosed = true;
            conn->InLength = 0;
            return kPlatTlsClosed;
        }
        if (s != SEC_E_OK) return conn->Failure = kPlatTlsBroken;
        uint32_t plain = 0;
        for (SecBuffer &b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && b.cbBuffer <= kPlainSize) {
                std::memcpy(conn->Plain, b.pvBuffer, b.cbBuffer);
                plain = b.cbBuffer;
                break;
            }
        }
        conn->PlainStart = 0;
        conn->PlainLength = plain;
        KeepExtra(conn, buffers, 4);
        if (plain == 0 && alert) conn->PeerClosed = true;
    }
    return conn->PlainLength > 0 || conn->PeerClosed ? PlatTlsRecv(conn, buffer, count) : kPlatTlsAgain;
}

int32_t PlatTlsSend(PlatTlsConn *conn, const void *data, int32_t count) {
    if (!conn || !conn->Established) return kPlatTlsBroken;
    if (conn->Failure != 0) return conn->Failure;
    if (count <= 0) return kPlatTlsAgain;
    int32_t flushed = FlushOut(conn);
    if (flushed < 0) return flushed;
    if (flushed == 0) return kPlatTlsAgain;
    uint32_t n = static_cast<uint32_t>(count);
    if (n > conn->Sizes.cbMaximumMessage) n = conn->Sizes.cbMaximumMessage;
    uint32_t header = conn->Sizes.cbHeader;
    uint32_t trailer = conn->Sizes.cbTrailer;
    if (header + n + trailer > kOutSize) n = kOutSize - header - trailer;
    std::memcpy(conn->Out + header, data, n);
    SecBuffer buffers[4];
    buffers[0] = {header, SECBUFFER_STREAM_HEADER, conn->Out};
    buffers[1] = {n, SECBUFFER_DATA, conn->Out + header};
    buffers[2] = {trailer, SECBUFFER_STREAM_TRAILER, conn->Out + header + n};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&conn->Context, 0, &desc, 0) != SEC_E_OK) return conn->Failure = kPlatTlsBroken;
    // The sizes Schannel reports after the call are the real ones (its
    // trailer is often shorter than STREAM_SIZES said).
    conn->OutStart = 0;
    conn->OutLength = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    flushed = FlushOut(conn);
    if (flushed < 0) return flushed;
    return static_cast<int32_t>(n);
}

int32_t PlatTlsFlush(PlatTlsConn *conn) {
    if (!conn || !conn->HasContext) return kPlatTlsBroken;
    return FlushOut(conn);
}

// The sends queue what the socket does not take in Out.
bool PlatTlsWantsWrite(PlatTlsConn *conn) { return conn && conn->OutLength > 0; }

bool PlatTlsPending(PlatTlsConn *conn) {
    return conn && conn->Established && (conn->PlainLength > 0 || WholeRecordIn(conn) || conn->PeerClosed);
}

namespace {

// Puts the close_notify alert into Out behind what waits there.
void QueueCloseNotify(PlatTlsConn *conn) {
    conn->NotifyQueued = true;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc desc = {SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&conn->Context, &desc) != SEC_E_OK) return;
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    DWORD attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS s = InitializeSecurityContextA(&conn->Owner->Credentials, &conn->Context, nullptr, kContextFlags,
                                                   0, 0, nullptr, 0, nullptr, &outDesc, &attributes, &expiry);
    if (outBuffer.pvBuffer) {
        if (s == SEC_E_OK && outBuffer.cbBuffer > 0) QueueOut(conn, outBuffer.pvBuffer, outBuffer.cbBuffer);
        FreeContextBuffer(outBuffer.pvBuffer);
    }
}

}  // namespace

int32_t PlatTlsNotifyClose(PlatTlsConn *conn) {
    if (!conn || !conn->Established) return kPlatTlsBroken;
    if (conn->Failure != 0) return conn->Failure;
    if (!conn->NotifyQueued) {
        // The records of the last sends go first: the alert ends the stream.
        int32_t flushed = FlushOut(conn);
        if (flushed < 0) return flushed;
        if (flushed == 0) return kPlatTlsAgain;
        QueueCloseNotify(conn);
    }
    int32_t flushed = FlushOut(conn);
    if (flushed < 0) return flushed;
    return flushed == 0 ? kPlatTlsAgain : 1;
}

void PlatTlsEnd(PlatTlsConn *conn, bool notify) {
    if (!conn || !conn->HasContext) return;
    if (notify && conn->Established && !conn->NotifyQueued && conn->Failure == 0) {
        // What is still queued goes first, then the close_notify: a few
        // tries, each when the socket takes more (it does at once unless the
        // peer stopped reading).
        for (int i = 0; i < 200 && FlushOut(conn) == 0; ++i) PlatSleep(5);
        // Unread records are taken off the socket: a socket closed with
        // unread bytes is reset, and a reset can cost the peer the end of
        // the data.
        for (int i = 0; i < 64; ++i) {
            conn->InLength = 0;
            if (FillIn(conn) <= 0) break;
        }
        conn->InLength = 0;
        QueueCloseNotify(conn);
        for (int i = 0; i < 200 && FlushOut(conn) == 0; ++i) PlatSleep(5);
    }
    ResetConn(conn);
}

namespace {

// ---- the cipher suite's name -------------------------------------------
// The name is the IANA one, as OpenSSL's build gives it. Schannel names the
// suite by its number (CIPHER_INFO); Wine's leaves the number 0 and spells
// only part of the name ("TLS_ECDHE_RSA_WITH_AES_256_GCM_<unknown>"), so
// the suite is then found from the algorithms CONNECTION_INFO reports, the
// certificate's key and the mode the partial name shows.

enum class Mode : uint8_t { Gcm, Cbc, Aead };  // Aead: ChaCha20-Poly1305

struct Suite {
    uint16_t Number;
    const char *Name;
    bool Tls13;
    ALG_ID Exchange;  // 0 in TLS 1.3, where the suite names none
    bool Ecdsa;       // the certificate's key (ECDHE_ECDSA); else RSA
    ALG_ID Cipher;    // 0: ChaCha20, which CONNECTION_INFO has no id for
    ALG_ID Hash;      // the PRF's hash for AEAD suites, the MAC's for CBC
    Mode CipherMode;
};

constexpr ALG_ID kEcdhe = CALG_ECDH_EPHEM;
constexpr ALG_ID kDhe = CALG_DH_EPHEM;
constexpr ALG_ID kRsa = CALG_RSA_KEYX;

// The suites of TLS 1.2 and 1.3 that Schannel and Wine's can negotiate; GCM
// before CBC, as an id alone does not tell them apart.
constexpr Suite kSuites[] = {
    {0x1302, "TLS_AES_256_GCM_SHA384", true, 0, false, CALG_AES_256, CALG_SHA_384, Mode::Gcm},
    {0x1301, "TLS_AES_128_GCM_SHA256", true, 0, false, CALG_AES_128, CALG_SHA_256, Mode::Gcm},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true, 0, false, 0, CALG_SHA_256, Mode::Aead},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false, kEcdhe, false, CALG_AES_256, CALG_SHA_384, Mode::Gcm},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false, kEcdhe, false, CALG_AES_128, CALG_SHA_256, Mode::Gcm},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false, kEcdhe, true, CALG_AES_256, CALG_SHA_384, Mode::Gcm},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false, kEcdhe, true, CALG_AES_128, CALG_SHA_256, Mode::Gcm},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false, kEcdhe, false, 0, CALG_SHA_256, Mode::Aead},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false, kEcdhe, true, 0, CALG_SHA_256, Mode::Aead},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", false, kDhe, false, CALG_AES_256, CALG_SHA_384, Mode::Gcm},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", false, kDhe, false, CALG_AES_128, CALG_SHA_256, Mode::Gcm},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", false, kRsa, false, CALG_AES_256, CALG_SHA_384, Mode::Gcm},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", false, kRsa, false, CALG_AES_128, CALG_SHA_256, Mode::Gcm},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", false, kEcdhe, false, CALG_AES_256, CALG_SHA_384, Mode::Cbc},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", false, kEcdhe, false, CALG_AES_128, CALG_SHA_256, Mode::Cbc},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", false, kEcdhe, true, CALG_AES_256, CALG_SHA_384, Mode::Cbc},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", false, kEcdhe, true, CALG_AES_128, CALG_SHA_256, Mode::Cbc},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", false, kEcdhe, false, CALG_AES_256, CALG_SHA1, Mode::Cbc},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", false, kEcdhe, false, CALG_AES_128, CALG_SHA1, Mode::Cbc},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", false, kEcdhe, true, CALG_AES_256, CALG_SHA1, Mode::Cbc},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", false, kEcdhe, true, CALG_AES_128, CALG_SHA1, Mode::Cbc},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", false, kRsa, false, CALG_AES_256, CALG_SHA_256, Mode::Cbc},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", false, kRsa, false, CALG_AES_128, CALG_SHA_256, Mode::Cbc},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", false, kRsa, false, CALG_AES_256, CALG_SHA1, Mode::Cbc},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", false, kRsa, false, CALG_AES_128, CALG_SHA1, Mode::Cbc},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", false, kRsa, false, CALG_3DES, CALG_SHA1, Mode::Cbc},
};

const char *SuiteByNumber(DWORD number) {
    for (const Suite &suite : kSuites)
        if (number != 0 && suite.Number == number) return suite.Name;
    return nullptr;
}

// What CIPHER_INFO says of the suite: its number, and its name as far as
// Schannel could spell it, in narrow characters.
struct CipherInfo {
    DWORD Number;
    char Name[SZ_ALG_MAX_SIZE];
};

bool ReadCipherInfo(CtxtHandle *context, CipherInfo *out) {
    SecPkgContext_CipherInfo info;
    std::memset(&info, 0, sizeof info);
    info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesA(context, SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK) return false;
    out->Number = info.dwCipherSuite;
    if (WideCharToMultiByte(CP_ACP, 0, info.szCipherSuite, SZ_ALG_MAX_SIZE, out->Name, SZ_ALG_MAX_SIZE, nullptr,
                            nullptr) <= 0)
        out->Name[0] = 0;
    out->Name[SZ_ALG_MAX_SIZE - 1] = 0;
    return true;
}

// Whether the server's certificate carries an elliptic-curve key.
bool EcdsaCertificate(CtxtHandle *context) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) return false;
    const char *oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    bool ecdsa = oid && std::strcmp(oid, szOID_ECC_PUBLIC_KEY) == 0;
    CertFreeCertificateContext(cert);
    return ecdsa;
}

// The suite that fits the algorithms; null when none does.
const char *SuiteByAlgorithms(const SecPkgContext_ConnectionInfo &info, bool tls13, bool ecdsa, const char *partial) {
    // The partial name shows the mode where the algorithm ids do not.
    bool gcm = std::strstr(partial, "_GCM") != nullptr;
    bool cbc = std::strstr(partial, "_CBC") != nullptr;
    // ChaCha20 has no id; it is a 256-bit cipher Schannel cannot name.
    ALG_ID cipher = info.aiCipher;
    bool chacha = cipher == 0 && info.dwCipherStrength == 256;
    for (const Suite &suite : kSuites) {
        if (suite.Tls13 != tls13) continue;
        if (!tls13 && (suite.Exchange != info.aiExch || (suite.Exchange != kRsa && suite.Ecdsa != ecdsa))) continue;
        if (suite.CipherMode == Mode::Aead) {
            if (chacha) return suite.Name;
            continue;
        }
        if (suite.Cipher != cipher || suite.Hash != info.aiHash) continue;
        if ((gcm && suite.CipherMode != Mode::Gcm) || (cbc && suite.CipherMode != Mode::Cbc)) continue;
        return suite.Name;
    }
    return nullptr;
}

}  // namespace

uint32_t PlatTlsDescribe(PlatTlsConn *conn, char *buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    if (!conn || !conn->HasContext || !conn->Established) return 0;
    SecPkgContext_ConnectionInfo info;
    std::memset(&info, 0, sizeof info);
    if (QueryContextAttributesA(&conn->Context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return 0;
    const char *protocol = "TLS";
    bool tls13 = false;
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) {
        protocol = "TLSv1.3";
        tls13 = true;
    } else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) {
        protocol = "TLSv1.2";
    } else if (info.dwProtocol & SP_PROT_TLS1_1_CLIENT) {
        protocol = "TLSv1.1";
    } else if (info.dwProtocol & SP_PROT_TLS1_0_CLIENT) {
        protocol = "TLSv1";
    }
    CipherInfo cipher = {};
    const char *name = nullptr;
    if (ReadCipherInfo(&conn->Context, &cipher)) {
        name = SuiteByNumber(cipher.Number);
        // A name Schannel spelt out whole is its own.
        if (!name && std::strncmp(cipher.Name, "TLS_", 4) == 0 && !std::strchr(cipher.Name, '<')) name = cipher.Name;
    }
    if (!name) name = SuiteByAlgorithms(info, tls13, EcdsaCertificate(&conn->Context), cipher.Name);
    if (!name) name = "(unknown cipher suite)";
    return PlatFormat(buffer, size, "%s %s%s", protocol, name, PlatTlsResumed(conn) ? ", resumed" : "");
}

bool PlatTlsResumed(PlatTlsConn *conn) {
    if (!conn || !conn->HasContext) return false;
    // Not every Schannel answers this (Wine does not, and resumes nothing).
    SecPkgContext_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    if (QueryContextAttributesA(&conn->Context, SECPKG_ATTR_SESSION_INFO, &info) != SEC_E_OK) return false;
    return (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
}
