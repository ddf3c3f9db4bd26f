// The large-file run: a download and an upload of a file larger than 4 GiB
// through the library, against the vsftpd test server, byte-exact by
// SHA-256. The library counts a transfer's bytes in 32 bits, so past 4 GiB
// its count has wrapped; the file itself must not be cut or wrapped.
//
//   zeb_large WORKDIR [MIB]
//
// MIB is the file's size in MiB (default 4200, just over 4 GiB; 123 bytes
// more, off every boundary). The server's copy is written straight into its
// root, downloaded in passive mode, and uploaded back under another name in
// active mode. Needs three times the size on the disk holding WORKDIR and
// the server's root; every file is removed at the end. Ends with
// "N passed, N failed".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/app_support.h"
#include "support/server_env.h"
#include "zeb32.h"

namespace {

int Passed = 0, Failed = 0;

void Report(const char *what, const std::string &why, uint64_t startMs, uint64_t bytes) {
    double seconds = (NowMs() - startMs) / 1000.0;
    if (why.empty()) {
        ++Passed;
        std::printf("pass %s: %.1f s, %.0f MB/s\n", what, seconds, bytes / 1e6 / (seconds > 0 ? seconds : 1));
    } else {
        ++Failed;
        std::printf("FAIL %s: %s\n", what, why.c_str());
    }
    std::fflush(stdout);
}

std::string SameFile(const std::string &path, uint64_t size, const std::string &hash) {
    int64_t got = FileSize(path);
    if (got != static_cast<int64_t>(size)) return path + " has " + std::to_string(got) + " bytes, expected " + std::to_string(size);
    if (FileSha256(path) != hash) return path + ": SHA-256 differs";
    return "";
}

// What a 32-bit byte count shows after size bytes.
int32_t Wrapped(uint64_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size & 0xFFFFFFFFu)); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [MIB]\n", argv[0]);
        return 2;
    }
    const std::string work = OpenablePath(argv[1]);
    const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4200u) * (1u << 20) + 123u;
    const RealServer *server = FindRealServer("vsftpd");
    if (!server) {
        std::printf("%s0 passed, 1 failed\n", RealServersMissing("vsftpd").c_str());
        return 1;
    }
    const std::string remoteDir = "large";
    const std::string serverDir = server->LocalPath(remoteDir);
    RemoveTree(serverDir);
    if (!MakeDirectory(work) || zebAttach(1, 0) != 1 || zebSetLocalDir(0, work.c_str()) != 0) {
        std::printf("cannot set up %s\n0 passed, 1 failed\n", work.c_str());
        return 1;
    }
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server->Port);
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);

    uint64_t start = NowMs();
    int32_t r = zebConnect(0, server->Host.c_str(), server->User.c_str(), server->Password.c_str());
    if (r == 0) r = zebSetMode(0, 'B');
    if (r == 0) r = zebMakeServerDir(0, remoteDir.c_str());
    if (r == 0) r = zebSetServerDir(0, remoteDir.c_str());
    Report("log on, TYPE I, MKD, CWD", r == 0 ? "" : DescribeResult(0, r), start, 0);

    start = NowMs();
    std::printf("writing %llu pseudo-random bytes on the server\n", static_cast<unsigned long long>(size));
    std::fflush(stdout);
    const std::string hash = WriteRandomFile(JoinPath(serverDir, "source.bin"), size, 4242);
    Report("the server's file", hash.empty() ? "cannot write it" : "", start, size);

    if (r == 0 && !hash.empty()) {
        start = NowMs();
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        r = zebGetFile(0, "source.bin:down.bin");
        std::string why = r != 0 ? DescribeResult(0, r) : SameFile(JoinPath(work, "down.bin"), size, hash);
        if (why.empty() && zebGetInteger(0, ZEB_GET_FILE_BYTES_IN) != Wrapped(size))
            why = "FileBytesIn " + std::to_string(zebGetInteger(0, ZEB_GET_FILE_BYTES_IN)) + ", expected the 32-bit " +
                  std::to_string(Wrapped(size));
        Report("RETR, passive, byte-exact", why, start, size);

        if (why.empty()) {
            start = NowMs();
            zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 0);
            r = zebPutFile(0, "down.bin:up.bin");
            why = r != 0 ? DescribeResult(0, r) : SameFile(JoinPath(serverDir, "up.bin"), size, hash);
            if (why.empty() && zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT) != Wrapped(size))
                why = "FileBytesOut " + std::to_string(zebGetInteger(0, ZEB_GET_FILE_BYTES_OUT)) +
                      ", expected the 32-bit " + std::to_string(Wrapped(size));
            Report("STOR, active, byte-exact", why, start, size);
        }
    }

    zebSetServerDir(0, "/");
    zebClose(0);
    zebRelease();
    RemoveTree(serverDir);
    RemoveTree(work);
    std::printf("%d passed, %d failed\n", Passed, Failed);
    return Failed == 0 ? 0 : 1;
}
