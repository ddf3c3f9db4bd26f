// A TLS 1.2 server that begins a renegotiation and then goes silent: the
// client's TLS layer must read the server's answer before it can send the
// next command, while the socket stays writable all the while. The command
// is bounded by ResponseWait like any send, sleeps meanwhile rather than
// polling a writable socket, and then gives the connection up, since a
// handshake half done leaves nothing that a later command could follow on.
//
// The peer is an OpenSSL server in the test itself, with a key and a
// certificate made for the run (the client is told not to check them): the
// renegotiation is a record only the session's keys can make.
#ifndef _WIN32

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/library.h"
#include "support/watchdog.h"
#include "zeb32.h"

namespace {

// A self-signed certificate for 127.0.0.1 on a fresh P-256 key.
struct Identity {
    EVP_PKEY *Key = nullptr;
    X509 *Cert = nullptr;
    Identity() {
        Key = EVP_EC_gen("P-256");
        Cert = X509_new();
        if (!Key || !Cert) return;
        X509_set_version(Cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(Cert), 3600);
        X509_set_pubkey(Cert, Key);
        X509_NAME *name = X509_get_subject_name(Cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(Cert, name);
        X509_sign(Cert, Key, EVP_sha256());
    }
    ~Identity() {
        X509_free(Cert);
        EVP_PKEY_free(Key);
    }
};

// Implicit FTPS on one connection: the greeting, 331 and 230 for the login,
// 200 for every other command; after the answer to the first NOOP it sends
// a HelloRequest and then reads and writes nothing more until the test
// ends or six seconds have passed, as a server that hangs in the middle of
// its renegotiation.
class RenegotiatingServer {
public:
    RenegotiatingServer() {
        Listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(Listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(Listener, 1) != 0 ||
            getsockname(Listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        Port = ntohs(address.sin_port);
        Context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(Context, TLS1_2_VERSION);
        SSL_CTX_use_certificate(Context, Me.Cert);
        SSL_CTX_use_PrivateKey(Context, Me.Key);
        Worker = std::thread([this] { Serve(); });
    }
    ~RenegotiatingServer() {
        Stop = true;
        if (Worker.joinable()) Worker.join();
        SSL_CTX_free(Context);
        close(Listener);
    }
    uint16_t Port = 0;
    std::atomic<bool> Renegotiating{false};
    std::string Problem;

private:
    void Serve() {
        pollfd entry{Listener, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1) return;
        int peer = accept(Listener, nullptr, nullptr);
        if (peer < 0) return;
        SSL *ssl = SSL_new(Context);
        SSL_set_fd(ssl, peer);
        if (SSL_accept(ssl) == 1) Talk(ssl);
        else Problem = "no handshake";
        // Silent, then gone: a client that cannot bound its wait hangs for
        // the whole silence.
        for (int i = 0; i < 600 && !Stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SSL_free(ssl);
        close(peer);
    }
    void Say(SSL *ssl, const char *line) { SSL_write(ssl, line, static_cast<int>(std::strlen(line))); }
    void Talk(SSL *ssl) {
        Say(ssl, "220 Renegotiating FTP ready\r\n");
        std::string in;
        char buffer[512];
        while (!Stop) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            in.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = in.find("\r\n")) != std::string::npos; in.erase(0, end + 2)) {
                std::string command = in.substr(0, 4);
                // The answer to NOOP and the HelloRequest leave in one
                // segment, so that the client has the HelloRequest in hand
                // before its next command, whenever it reads.
                int cork = command == "NOOP" ? 1 : 0;
                setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                if (command == "USER") Say(ssl, "331 Password required.\r\n");
                else if (command == "PASS") Say(ssl, "230 Logged in.\r\n");
                else Say(ssl, "200 OK.\r\n");
                if (command == "NOOP") {
                    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) Problem = "no HelloRequest";
                    cork = 0;
                    setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                    Renegotiating = true;
                    return;
                }
            }
        }
    }
    Identity Me;
    int Listener = -1;
    SSL_CTX *Context = nullptr;
    std::thread Worker;
    std::atomic<bool> Stop{false};
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TlsRenegotiation : public AttachedTest<1> {};

TEST_F(TlsRenegotiation, StalledRenegotiationEndsTheCommandByResponseWait) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    TempDir dir;
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 1500);
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 3000);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 2);
    zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
    zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
    for (bool driven : {false, true}) {
        const char *name = driven ? "caller-driven" : "blocking";
        RenegotiatingServer server;
        ASSERT_NE(server.Port, 0);
        Watchdog watchdog(20000, name);
        const std::string logPath = dir.File(std::string(name) + ".log");
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, logPath.c_str()), 0);
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port);
        zebSetInteger(0, ZEB_SET_TLS_MODE, ZEB_TLS_IMPLICIT);
        zebSetInteger(0, ZEB_SET_TLS_NO_VERIFY, 1);
        ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0) << ReadFile(logPath);
        ASSERT_EQ(zebHello(0), 0) << ReadFile(logPath);
        for (int i = 0; i < 200 && !server.Renegotiating; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(server.Renegotiating) << server.Problem;

        // The next command meets the renegotiation the server began.
        zebSetInteger(0, ZEB_SET_AUTO_CALL, driven ? 0 : 1);
        double cpu = ProcessCpuSeconds();
        auto start = Clock::now();
        int32_t r = zebHello(0);
        if (driven) {
            EXPECT_EQ(r, 0) << name;
            while ((r = zebDriver(0)) > 0 && Clock::now() - start < std::chrono::seconds(10)) {
            }
        }
        const long took = static_cast<long>(ms(Clock::now() - start));
        cpu = ProcessCpuSeconds() - cpu;
        const std::string log = ReadFile(logPath);
        EXPECT_EQ(r, ZEB_SOCKET_CLOSED) << name << "\n" << log;
        EXPECT_GE(took, 1400) << name;
        EXPECT_LT(took, 3000) << name;
        // Asleep while it waited, not polling a socket that is writable.
        EXPECT_LT(cpu, 0.5) << name;
        EXPECT_LT(Count(log, "send("), 20u) << name;
        EXPECT_NE(log.find("SockCode=-1 zebCode=-9 PrevState=241 ThisState=240"), std::string::npos) << name << "\n" << log;
        EXPECT_EQ(server.Problem, "") << name;

        // The connection is given up: TLS reads inactive, and the command
        // after it fails at once.
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_TLS_ACTIVE), 0) << name;
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        auto again = Clock::now();
        EXPECT_EQ(zebHello(0), ZEB_SOCKET_CLOSED) << name;
        EXPECT_LT(ms(Clock::now() - again), 200) << name;
        zebClose(0);
    }
}

}  // namespace

#endif  // _WIN32
