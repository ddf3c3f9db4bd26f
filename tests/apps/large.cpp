// The large-file run: a download and an upload of a file larger than 4 GiB
// through the library, against the vsftpd test server, byte-exact by
// SHA-256, once on the designed step and once on the bulk path. The
// designed counters are 32 bits wide, so past 4 GiB they have wrapped; the
// 64-bit queries hold the whole count; the file itself must not be cut or
// wrapped.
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
#include <filesystem>
#include <string>
#include <system_error>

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

// The counter of code low wraps to the low 32 bits of size; its 64-bit twin
// (the high word of code high and the snapshot's low word) holds all of it.
std::string Counted(int32_t low, int32_t high, const char *name, uint64_t size) {
    if (zebGetInteger(0, low) != Wrapped(size))
        return std::string(name) + " " + std::to_string(zebGetInteger(0, low)) + ", expected the 32-bit " +
               std::to_string(Wrapped(size));
    uint64_t whole = static_cast<uint64_t>(static_cast<uint32_t>(zebGetInteger(0, high))) << 32;
    whole |= static_cast<uint32_t>(zebGetInteger(0, ZEB_GET_SNAPSHOT_LOW));
    if (whole != size) return std::string(name) + " in 64 bits is " + std::to_string(whole) + ", expected " + std::to_string(size);
    return "";
}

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

    // Once on the designed step, once on the bulk path: both must count
    // the whole size in 64 bits, and the 32-bit counters wrap as ever.
    struct Pass {
        const char *Name;
        int32_t BulkSize;
    };
    for (const Pass &pass : {Pass{"designed step", 0}, Pass{"bulk path", 1 << 20}}) {
        if (r != 0 || hash.empty()) break;
        if (zebSetInteger(0, ZEB_SET_BULK_SIZE, pass.BulkSize) != pass.BulkSize) {
            Report(pass.Name, "the bulk size cannot be set", NowMs(), 0);
            break;
        }
        std::string label;
        start = NowMs();
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
        r = zebGetFile(0, "source.bin:down.bin");
        std::string why = r != 0 ? DescribeResult(0, r) : SameFile(JoinPath(work, "down.bin"), size, hash);
        if (why.empty()) why = Counted(ZEB_GET_FILE_BYTES_IN, ZEB_GET_FILE_BYTES_IN_HIGH, "FileBytesIn", size);
        label = std::string("RETR, passive, byte-exact, ") + pass.Name;
        Report(label.c_str(), why, start, size);
        if (!why.empty()) break;

        start = NowMs();
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 0);
        r = zebPutFile(0, "down.bin:up.bin");
        why = r != 0 ? DescribeResult(0, r) : SameFile(JoinPath(serverDir, "up.bin"), size, hash);
        if (why.empty()) why = Counted(ZEB_GET_FILE_BYTES_OUT, ZEB_GET_FILE_BYTES_OUT_HIGH, "FileBytesOut", size);
        label = std::string("STOR, active, byte-exact, ") + pass.Name;
        Report(label.c_str(), why, start, size);
        if (!why.empty()) break;
    }

    // A resume beyond 4 GiB: the local copy cut back past the 32-bit range,
    // REST and the local position set through their high words, only the
    // rest received, and the whole file byte-exact again.
    if (r == 0 && !hash.empty() && Failed == 0) {
        const uint64_t tail = 50u << 20;
        const uint64_t at = size > (uint64_t{1} << 32) + tail ? size - tail : size / 2;
        start = NowMs();
        std::string why;
        std::error_code cut;
        std::filesystem::resize_file(JoinPath(work, "down.bin"), at, cut);
        if (cut) why = "cannot cut the local copy: " + cut.message();
        if (why.empty()) {
            zebSetInteger(0, ZEB_SET_PASSIVE_MODE, 1);
            zebSetInteger(0, ZEB_SET_APPEND_FLAG, 1);
            zebSetInteger(0, ZEB_SET_RESTART_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(at)));
            zebSetInteger(0, ZEB_SET_RESTART_OFFSET_HIGH, static_cast<int32_t>(at >> 32));
            zebSetInteger(0, ZEB_SET_SEEK_OFFSET, static_cast<int32_t>(static_cast<uint32_t>(at)));
            zebSetInteger(0, ZEB_SET_SEEK_OFFSET_HIGH, static_cast<int32_t>(at >> 32));
            r = zebGetFile(0, "source.bin:down.bin");
            why = r != 0 ? DescribeResult(0, r) : SameFile(JoinPath(work, "down.bin"), size, hash);
        }
        if (why.empty()) why = Counted(ZEB_GET_FILE_BYTES_IN, ZEB_GET_FILE_BYTES_IN_HIGH, "FileBytesIn", size - at);
        std::string label = "REST " + std::to_string(at) + " + RETR: the rest only, the whole file byte-exact";
        Report(label.c_str(), why, start, size - at);
    }

    zebSetServerDir(0, "/");
    zebClose(0);
    zebRelease();
    RemoveTree(serverDir);
    RemoveTree(work);
    std::printf("%d passed, %d failed\n", Passed, Failed);
    return Failed == 0 ? 0 : 1;
}
