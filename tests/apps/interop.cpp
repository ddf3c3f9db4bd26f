// The interop matrix: every operation of the library against every real
// server of the run (tests/servers/start.sh), in passive and in active mode,
// with the result checked against what the server really did (its files,
// read directly under its root) and what the library handed back.
//
//   zeb_interop RESULTS WORKDIR [SERVER...]
//
// One cell is one server in one mode; it runs on a thread and a channel of
// its own, in one session (plus the short one of the wrong password), inside
// a directory of its own on the server, so the cells run side by side.
// RESULTS receives one tab-separated line per cell and operation (server,
// version, mode, operation, result, detail), which
// tests/apps/interop_table.py turns into docs/interop.md. WORKDIR (a Unix
// path) holds the local files. Ends with "N passed, N failed"; exits 0 only
// when nothing failed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_support.h"
#include "support/lines.h"
#include "support/server_env.h"
#include "zeb32.h"

namespace {

// A file of at least 32 MiB that ends off any block or buffer boundary.
constexpr uint32_t kBigSize = (32u << 20) + 4321u;
// Where the partial local copy of the resumed download ends.
constexpr int32_t kResumeAt = 12345678;
// A whole run may take this long; a hang past it fails the run.
constexpr int kRunLimitSeconds = 600;

// Servers whose two cells must not run at the same time, and why.
constexpr const char *kOneSessionWhy =
    "pyftpdlib 1.5.7 now and then never accepts a data connection (and answers 421 after 30 s) when one of "
    "its sessions in active mode runs beside another session; Python's ftplib alone shows the same against it";
bool OneSessionAtATime(const std::string &server) { return server.rfind("pyftpdlib", 0) == 0; }

// FTPS (ZEB_INTEROP_TLS=1): the TLS servers of the run (ZEB_TLS_SERVERS), each
// cell in TLS with the run's test CA; vsftpdimplicit in implicit TLS, the
// others with AUTH TLS. Schannel under Wine never resumes a TLS session, and
// two of the servers refuse a data connection that does not resume the
// control connection's session.
#ifdef _WIN32
constexpr bool kTlsResumes = false;
#else
constexpr bool kTlsResumes = true;
#endif
bool RequiresSessionReuse(const std::string &server) { return server == "vsftpdtls" || server == "proftpdtls"; }
constexpr const char *kNoReuseWhy =
    "n/a: the server requires the data connection to resume the control connection's TLS session, and Schannel "
    "under Wine resumes none (docs/interop.md, FTPS)";

// Every operation of a cell, in the order it runs, with what its check
// looks at; docs/interop.md shows this text beside the results.
struct Operation {
    const char *Name;
    const char *Checks;
};
constexpr Operation kOperations[] = {
    {"login with a wrong password", "zebConnect gives -18 with reply 530; zebClose after it gives 0"},
    {"login", "zebConnect gives 0 with reply 230"},
    {"PWD", "zebGetServerDir gives \"/\" and its length"},
    {"MKD", "zebMakeServerDir gives 0 and the directory appears under the server's root"},
    {"CWD", "zebSetServerDir into it gives 0; PWD then names it"},
    {"CWD refused (no such directory)", "-18 with a 5xx reply; PWD still names the old directory"},
    {"TYPE A", "zebSetMode 'A' gives 0 with reply 200"},
    {"TYPE I", "zebSetMode 'B' gives 0 with reply 200"},
    {"NOOP", "zebHello gives 0 with reply 200"},
    {"STOR empty file", "zebPutFile gives 0; the server's file exists and is empty; 0 bytes counted"},
    {"RETR empty file", "zebGetFile gives 0; the local file (which held bytes before) is empty"},
    {"STOR text file, TYPE A", "text with CR LF line ends arrives on the server with LF line ends"},
    {"RETR text file, TYPE A", "the server's text with LF line ends arrives with CR LF line ends"},
    {"STOR 32 MiB binary file", "32 MiB + 4321 pseudo-random bytes: the server's file has the size and the SHA-256; bytes counted"},
    {"RETR 32 MiB binary file", "the same size from the server: the local file has the size and the SHA-256; bytes counted"},
    {"REST + RETR: resume a partial download",
     "local file holding the first 12345678 bytes; AppendFlag, RestartOffset and SeekOffset 12345678: "
     "the completed file has the SHA-256; only the rest was received"},
    {"APPE", "STOR of 100000 bytes, then APPE (AppendFlag) of 54321 more: the server's file is both, in order"},
    {"LIST", "the last field of each line (\"total\" lines aside) names exactly the files in the directory"},
    {"NLST", "the names (\".\" and \"..\" aside) are exactly the files in the directory"},
    {"LIST with argument", "LIST of the directory by name, from its parent: as LIST"},
    {"NLST with argument", "NLST of the directory by name, from its parent: as NLST (a directory prefix aside)"},
    {"RETR refused (no such file)", "-18 with a 5xx reply; no local file is created"},
    {"STOR refused (no such directory)", "-18 with a 5xx reply; NOOP afterwards gives 0"},
    {"DELE", "zebDelFile of every file gives 0 and each is gone from the server's directory"},
    {"DELE refused (no such file)", "-18 with a 5xx reply"},
    {"RMD", "zebDelServerDir gives 0 and the directory is gone"},
    {"QUIT", "zebClose gives 0 and the control socket is closed"},
};

bool Described(const char *name) {
    for (const Operation &operation : kOperations)
        if (std::string(operation.Name) == name) return true;
    return false;
}

struct Outcome {
    std::string Operation;
    std::string Result;  // "pass", "FAIL" or "n/a"
    std::string Detail;  // why, for anything but a pass
};

// How a cell makes its data connections: the classic commands in passive and
// active mode, and the extended ones of RFC 2428 in place of them, over IPv4
// and over IPv6 (the server's second instance, on ::1, where only the
// extended ones can name an address).
struct DataMode {
    const char *Name;
    const char *Dir;   // the cell's directory names
    bool Passive;
    int32_t Extended;  // ZEB_SET_EXTENDED_MODE
    bool Ipv6;         // connect to [::1] and the server's Port6
};
constexpr DataMode kModes[] = {
    {"passive", "passive", true, 0, false},
    {"active", "active", false, 0, false},
    {"EPSV", "EPSV", true, 1, false},
    {"EPRT", "EPRT", false, 1, false},
    {"IPv6 EPSV", "EPSV6", true, 1, true},
    {"IPv6 EPRT", "EPRT6", false, 1, true},
};

struct Cell {
    const RealServer *Server = nullptr;
    const DataMode *Data = &kModes[0];
    int32_t Channel = 0;
    uint64_t Seed = 0;         // of this cell's pseudo-random files
    std::string RemoteDir;     // its directory on the server, under "/"
    std::string Local;         // its local directory, as this process opens it
    bool Usable = false;       // logged on: operations can run
    int32_t TlsMode = 0;       // ZEB_SET_TLS_MODE of the cell
    const char *Unsupported = nullptr;  // why the cell cannot run here ("n/a: ...")
    std::vector<Outcome> Outcomes;

    const char *Mode() const { return Data->Name; }
    // The path of a file in the cell's directory on the server, as this
    // process opens it.
    std::string OnServer(const std::string &name) const { return Server->LocalPath(RemoteDir + "/" + name); }
    std::string LocalFile(const std::string &name) const { return JoinPath(Local, name); }
};

// A check returns "" when it passed, the reason otherwise; a reason that
// starts with "n/a: " says that the server lacks what the operation needs.
using Check = std::function<std::string()>;

void Run(Cell &cell, const char *operation, const Check &check) {
    uint64_t start = NowMs();
    std::string why;
    if (!Described(operation)) why = "not run: the operation is missing from kOperations";
    else if (cell.Unsupported) why = cell.Unsupported;
    else if (!cell.Usable) why = "not run: no session (the login failed)";
    else why = check();
    Outcome outcome{operation, "pass", ""};
    if (why.rfind("n/a: ", 0) == 0) {
        outcome.Result = "n/a";
        outcome.Detail = why.substr(5);
    } else if (!why.empty()) {
        outcome.Result = "FAIL";
        outcome.Detail = why;
    }
    if (!outcome.Detail.empty()) {
        // A failed resume leaves its one-shot settings armed (they are
        // cleared only when a local file is opened); the next operation
        // must not inherit them.
        zebSetInteger(cell.Channel, ZEB_SET_APPEND_FLAG, 0);
        zebSetInteger(cell.Channel, ZEB_SET_RESTART_OFFSET, 0);
        zebSetInteger(cell.Channel, ZEB_SET_SEEK_OFFSET, 0);
    }
    std::printf("%-10s %-7s %-40s %-4s %5llu ms %s\n", cell.Server->Name.c_str(), cell.Mode(), operation,
                outcome.Result.c_str(), static_cast<unsigned long long>(NowMs() - start), outcome.Detail.c_str());
    std::fflush(stdout);
    cell.Outcomes.push_back(outcome);
}

// The reason for an unexpected result r of the last operation.
std::string Unexpected(const Cell &cell, int32_t r, const std::string &expected = "0") {
    std::string why = "result " + DescribeResult(cell.Channel, r) + ", expected " + expected;
    int32_t code = zebGetInteger(cell.Channel, ZEB_GET_SERVER_CODE);
    if (code != 0) why += "; last reply " + std::to_string(code);
    // A server that does not implement a command says so with 502 or 504.
    if (r == ZEB_SERVER_ERROR && (code == 502 || code == 504)) return "n/a: the server does not implement it (" + LastReply(cell.Channel) + ")";
    return why;
}

std::string ExpectCode(const Cell &cell, int32_t r, int32_t code) {
    if (r != 0) return Unexpected(cell, r);
    int32_t got = zebGetInteger(cell.Channel, ZEB_GET_SERVER_CODE);
    if (got != code) return "reply " + std::to_string(got) + ", expected " + std::to_string(code);
    return "";
}

// Each transfer sets the type it needs, so that one failure does not
// change what the next transfer sends.
std::string SetType(const Cell &cell, char mode) {
    int32_t r = zebSetMode(cell.Channel, mode);
    return r == 0 ? "" : std::string("TYPE ") + (mode == 'A' ? "A" : "I") + ": " + Unexpected(cell, r);
}

std::string Pwd(const Cell &cell, std::string *directory) {
    char buffer[256] = {};
    int32_t r = zebGetServerDir(cell.Channel, buffer, 255);
    if (r < 0) return Unexpected(cell, r, "the directory's length");
    *directory = buffer;
    if (r != static_cast<int32_t>(directory->size())) return "result " + std::to_string(r) + " for \"" + *directory + "\"";
    return "";
}

// A file the cell's tests put on the server from outside; it belongs to
// root, which the server may read and delete, but not write.
std::string Place(const Cell &cell, const std::string &name, const std::string &bytes) {
    if (!WriteBytes(cell.OnServer(name), bytes)) return "cannot write " + cell.OnServer(name);
    return "";
}

std::string SameBytes(const std::string &what, const std::string &got, const std::string &expected) {
    if (got.size() != expected.size())
        return what + " has " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size());
    if (got != expected) return what + " differs from what was sent";
    return "";
}

std::string SameHash(const std::string &what, const std::string &path, int64_t size, const std::string &hash) {
    int64_t got = FileSize(path);
    if (got != size) return what + " has " + std::to_string(got) + " bytes, expected " + std::to_string(size);
    if (FileSha256(path) != hash) return what + ": SHA-256 differs";
    return "";
}

std::string ExpectCount(const Cell &cell, int32_t code, int64_t expected, const char *what) {
    int32_t got = zebGetInteger(cell.Channel, code);
    if (got != expected) return std::string(what) + " " + std::to_string(got) + ", expected " + std::to_string(expected);
    return "";
}

// "" when every check is; else the first failure.
std::string First(std::initializer_list<std::string> reasons) {
    for (const std::string &reason : reasons)
        if (!reason.empty()) return reason;
    return "";
}

// ---- listings ---------------------------------------------------------------

// The names a listing shows: the last field of each line of a full
// listing (whose "total" line names nothing), or each line of a name list
// without the directory some servers put in front. "." and ".." (which one
// server lists) are no files of the test.
std::vector<std::string> ListedNames(const std::string &text, bool full) {
    std::vector<std::string> names;
    for (const std::string &line : Lines(text)) {
        if (full && line.rfind("total ", 0) == 0) continue;
        std::string name = full ? line.substr(line.rfind(' ') + 1) : line.substr(line.rfind('/') + 1);
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// kind as zebGetList takes it; argument for kinds 2 and 3.
std::string CheckListing(Cell &cell, int32_t kind, const std::string &argument) {
    static thread_local std::vector<char> buffer(1 << 16);
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(argument.begin(), argument.end(), buffer.begin());
    int32_t r = zebGetList(cell.Channel, kind, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (r < 0) return Unexpected(cell, r, "the listing's length");
    std::string text(buffer.data());
    if (static_cast<int32_t>(text.size()) != r)
        return "result " + std::to_string(r) + " but " + std::to_string(text.size()) + " bytes in the buffer";
    std::vector<std::string> listed = ListedNames(text, kind == 0 || kind == 2);
    std::vector<std::string> present = DirectoryNames(cell.Server->LocalPath(cell.RemoteDir));
    if (listed != present) return "listed [" + Joined(listed) + "], the directory holds [" + Joined(present) + "]";
    return "";
}

// The listing of the cell's directory by name, from its parent.
std::string CheckListingFromParent(Cell &cell, int32_t kind) {
    int32_t r = zebSetServerDir(cell.Channel, "/");
    std::string why = r != 0 ? "CWD /: " + Unexpected(cell, r) : CheckListing(cell, kind, cell.RemoteDir);
    r = zebSetServerDir(cell.Channel, cell.RemoteDir.c_str());
    return First({why, r != 0 ? "CWD back: " + Unexpected(cell, r) : ""});
}

// ---- the cell ---------------------------------------------------------------

// Text in the network form of ASCII mode (CR LF) and in the servers' local
// form (LF): an ASCII transfer converts one into the other.
const std::string kTextLines[] = {"zeb32 interop text", "", "second paragraph: tab\there", "last line"};

std::string TextWith(const char *lineEnd) {
    std::string text;
    for (const std::string &line : kTextLines) text += line + lineEnd;
    return text;
}

void RunCell(Cell &cell) {
    const RealServer &server = *cell.Server;
    const int32_t ch = cell.Channel;
    // The IPv6 cells reach the same root and user on the server's instance
    // on ::1, by its literal address.
    const std::string host = cell.Data->Ipv6 ? "::1" : server.Host;
    zebSetInteger(ch, ZEB_SET_SERVER_PORT, cell.Data->Ipv6 ? server.Port6 : server.Port);
    zebSetInteger(ch, ZEB_SET_PASSIVE_MODE, cell.Data->Passive ? 1 : 0);
    zebSetInteger(ch, ZEB_SET_EXTENDED_MODE, cell.Data->Extended);
    if (cell.TlsMode != 0) {
        zebSetInteger(ch, ZEB_SET_TLS_MODE, cell.TlsMode);
        const char *ca = std::getenv("ZEB_TLS_CA");
        zebSetString(ch, ZEB_STR_TLS_CA, ca ? OpenablePath(ca).c_str() : "");
    }
    cell.Usable = MakeDirectory(cell.Local) && zebSetLocalDir(ch, cell.Local.c_str()) == 0;
    // ZEB_INTEROP_LOGS=1 keeps debug logs of each cell beside its files
    // (the traces of every channel go to the log opened last). zebClose
    // closes a log, so the session after the wrong password gets its own.
    const char *logs = std::getenv("ZEB_INTEROP_LOGS");
    auto openLog = [&](const char *suffix) {
        if (logs && std::string(logs) == "1") zebSetString(ch, ZEB_STR_OPEN_LOG, (cell.Local + suffix).c_str());
    };
    openLog("-refused.log");
    if (!cell.Usable) std::printf("cannot use the local directory %s\n", cell.Local.c_str());

    Run(cell, "login with a wrong password", [&] {
        if (cell.Data->Ipv6 && server.Port6 == 0) return std::string("the server has no instance on ::1 (ZEB_*_PORT6)");
        int32_t r = zebConnect(ch, host.c_str(), server.User.c_str(), (server.Password + "x").c_str());
        int32_t code = zebGetInteger(ch, ZEB_GET_SERVER_CODE);
        int32_t closed = zebClose(ch);
        if (r != ZEB_SERVER_ERROR) return Unexpected(cell, r, "-18");
        if (code != 530) return "reply " + std::to_string(code) + ", expected 530";
        if (closed != 0) return "zebClose after the refusal: " + DescribeResult(ch, closed);
        return std::string();
    });
    openLog(".log");
    Run(cell, "login", [&] {
        if (cell.Data->Ipv6 && server.Port6 == 0) return std::string("the server has no instance on ::1 (ZEB_*_PORT6)");
        int32_t r = zebConnect(ch, host.c_str(), server.User.c_str(), server.Password.c_str());
        std::string why = ExpectCode(cell, r, 230);
        if (why.empty() && zebGetInteger(ch, ZEB_GET_ADDRESS_FAMILY) != (cell.Data->Ipv6 ? 6 : 4))
            why = "connected over IPv" + std::to_string(zebGetInteger(ch, ZEB_GET_ADDRESS_FAMILY));
        cell.Usable = why.empty();
        return why;
    });
    Run(cell, "PWD", [&] {
        std::string directory;
        std::string why = Pwd(cell, &directory);
        if (why.empty() && directory != "/") why = "\"" + directory + "\", expected \"/\"";
        return why;
    });
    Run(cell, "MKD", [&] {
        int32_t r = zebMakeServerDir(ch, cell.RemoteDir.c_str());
        if (r != 0) return Unexpected(cell, r);
        if (!IsDirectory(server.LocalPath(cell.RemoteDir))) return std::string("no directory appeared");
        return std::string();
    });
    Run(cell, "CWD", [&] {
        int32_t r = zebSetServerDir(ch, cell.RemoteDir.c_str());
        if (r != 0) return Unexpected(cell, r);
        std::string directory;
        std::string why = Pwd(cell, &directory);
        if (why.empty() && directory != "/" + cell.RemoteDir) why = "PWD then says \"" + directory + "\"";
        return why;
    });
    Run(cell, "CWD refused (no such directory)", [&] {
        int32_t r = zebSetServerDir(ch, "no-such-directory");
        if (r != ZEB_SERVER_ERROR) return Unexpected(cell, r, "-18");
        int32_t code = zebGetInteger(ch, ZEB_GET_SERVER_CODE);
        if (code / 100 != 5) return "reply " + std::to_string(code) + ", expected 5xx";
        std::string directory;
        std::string why = Pwd(cell, &directory);
        if (why.empty() && directory != "/" + cell.RemoteDir) why = "PWD then says \"" + directory + "\"";
        return why;
    });
    Run(cell, "TYPE A", [&] { return ExpectCode(cell, zebSetMode(ch, 'A'), 200); });
    Run(cell, "TYPE I", [&] { return ExpectCode(cell, zebSetMode(ch, 'B'), 200); });
    Run(cell, "NOOP", [&] { return ExpectCode(cell, zebHello(ch), 200); });

    Run(cell, "STOR empty file", [&] {
        if (std::string why = SetType(cell, 'B'); !why.empty()) return why;
        if (!WriteBytes(cell.LocalFile("empty-up.bin"), "")) return std::string("cannot write the local file");
        int32_t r = zebPutFile(ch, "empty-up.bin");
        if (r != 0) return Unexpected(cell, r);
        int64_t size = FileSize(cell.OnServer("empty-up.bin"));
        if (size != 0) return "the server's file has size " + std::to_string(size) + " (-1: missing)";
        return ExpectCount(cell, ZEB_GET_FILE_BYTES_OUT, 0, "bytes sent");
    });
    Run(cell, "RETR empty file", [&] {
        std::string why = Place(cell, "empty-src.bin", "");
        // Something in the local file beforehand: the download must empty it.
        if (why.empty() && !WriteBytes(cell.LocalFile("empty-down.bin"), "old content")) why = "cannot write the local file";
        if (!why.empty()) return why;
        int32_t r = zebGetFile(ch, "empty-src.bin:empty-down.bin");
        if (r != 0) return Unexpected(cell, r);
        int64_t size = FileSize(cell.LocalFile("empty-down.bin"));
        if (size != 0) return "the local file has size " + std::to_string(size);
        return ExpectCount(cell, ZEB_GET_FILE_BYTES_IN, 0, "bytes received");
    });

    const std::string network = TextWith("\r\n"), local = TextWith("\n");
    Run(cell, "STOR text file, TYPE A", [&] {
        if (std::string why = SetType(cell, 'A'); !why.empty()) return why;
        if (!WriteBytes(cell.LocalFile("text-up.txt"), network)) return std::string("cannot write the local file");
        int32_t r = zebPutFile(ch, "text-up.txt");
        if (r != 0) return Unexpected(cell, r);
        return SameBytes("the server's file (LF line ends expected)", ReadBytes(cell.OnServer("text-up.txt")), local);
    });
    Run(cell, "RETR text file, TYPE A", [&] {
        std::string why = First({SetType(cell, 'A'), Place(cell, "text-src.txt", local)});
        if (!why.empty()) return why;
        int32_t r = zebGetFile(ch, "text-src.txt:text-down.txt");
        if (r != 0) return Unexpected(cell, r);
        return SameBytes("the local file (CR LF line ends expected)", ReadBytes(cell.LocalFile("text-down.txt")), network);
    });

    // The big files are written as they are made, never held whole, which
    // the 32-bit Win32 program with its many cells could not afford.
    std::string bigDownHash;
    Run(cell, "STOR 32 MiB binary file", [&] {
        if (std::string why = SetType(cell, 'B'); !why.empty()) return why;
        std::string hash = WriteRandomFile(cell.LocalFile("big-up.bin"), kBigSize, cell.Seed);
        if (hash.empty()) return std::string("cannot write the local file");
        int32_t r = zebPutFile(ch, "big-up.bin");
        if (r != 0) return Unexpected(cell, r);
        return First({SameHash("the server's file", cell.OnServer("big-up.bin"), kBigSize, hash),
                      ExpectCount(cell, ZEB_GET_FILE_BYTES_OUT, kBigSize, "bytes sent")});
    });
    Run(cell, "RETR 32 MiB binary file", [&] {
        if (std::string why = SetType(cell, 'B'); !why.empty()) return why;
        bigDownHash = WriteRandomFile(cell.OnServer("big-src.bin"), kBigSize, cell.Seed + 1);
        if (bigDownHash.empty()) return "cannot write " + cell.OnServer("big-src.bin");
        int32_t r = zebGetFile(ch, "big-src.bin:big-down.bin");
        if (r != 0) return Unexpected(cell, r);
        return First({SameHash("the local file", cell.LocalFile("big-down.bin"), kBigSize, bigDownHash),
                      ExpectCount(cell, ZEB_GET_FILE_BYTES_IN, kBigSize, "bytes received")});
    });
    Run(cell, "REST + RETR: resume a partial download", [&] {
        if (bigDownHash.empty()) return std::string("not run: the server has no big file (RETR failed)");
        if (std::string why = SetType(cell, 'B'); !why.empty()) return why;
        // The first bytes of the server's file: the same sequence, cut short.
        if (!WriteBytes(cell.LocalFile("big-part.bin"), RandomBytes(kResumeAt, cell.Seed + 1)))
            return std::string("cannot write the local file");
        zebSetInteger(ch, ZEB_SET_APPEND_FLAG, 1);
        zebSetInteger(ch, ZEB_SET_RESTART_OFFSET, kResumeAt);
        zebSetInteger(ch, ZEB_SET_SEEK_OFFSET, kResumeAt);
        int32_t r = zebGetFile(ch, "big-src.bin:big-part.bin");
        if (r != 0) return Unexpected(cell, r);
        return First({SameHash("the resumed local file", cell.LocalFile("big-part.bin"), kBigSize, bigDownHash),
                      ExpectCount(cell, ZEB_GET_FILE_BYTES_IN, kBigSize - kResumeAt, "bytes received")});
    });
    Run(cell, "APPE", [&] {
        const std::string head = RandomBytes(100000, cell.Seed + 2), tail = RandomBytes(54321, cell.Seed + 3);
        if (!WriteBytes(cell.LocalFile("appe-head.bin"), head) || !WriteBytes(cell.LocalFile("appe-tail.bin"), tail))
            return std::string("cannot write the local files");
        int32_t r = zebPutFile(ch, "appe-head.bin:appe.bin");
        if (r != 0) return "STOR of the first part: " + Unexpected(cell, r);
        zebSetInteger(ch, ZEB_SET_APPEND_FLAG, 1);
        r = zebPutFile(ch, "appe-tail.bin:appe.bin");
        if (r != 0) return Unexpected(cell, r);
        return SameBytes("the server's file", ReadBytes(cell.OnServer("appe.bin")), head + tail);
    });

    Run(cell, "LIST", [&] { return CheckListing(cell, 0, ""); });
    Run(cell, "NLST", [&] { return CheckListing(cell, 1, ""); });
    Run(cell, "LIST with argument", [&] { return CheckListingFromParent(cell, 2); });
    Run(cell, "NLST with argument", [&] { return CheckListingFromParent(cell, 3); });

    Run(cell, "RETR refused (no such file)", [&] {
        int32_t r = zebGetFile(ch, "no-such-file.bin");
        if (r != ZEB_SERVER_ERROR) return Unexpected(cell, r, "-18");
        int32_t code = zebGetInteger(ch, ZEB_GET_SERVER_CODE);
        if (code / 100 != 5) return "reply " + std::to_string(code) + ", expected 5xx";
        if (FileSize(cell.LocalFile("no-such-file.bin")) >= 0) return std::string("a local file was created");
        return std::string();
    });
    Run(cell, "STOR refused (no such directory)", [&] {
        int32_t r = zebPutFile(ch, "text-up.txt:no-such-directory/text.txt");
        if (r != ZEB_SERVER_ERROR) return Unexpected(cell, r, "-18");
        int32_t code = zebGetInteger(ch, ZEB_GET_SERVER_CODE);
        if (code / 100 != 5) return "reply " + std::to_string(code) + ", expected 5xx";
        // The session goes on after the refusal.
        return ExpectCode(cell, zebHello(ch), 200);
    });

    Run(cell, "DELE", [&] {
        for (const std::string &name : DirectoryNames(server.LocalPath(cell.RemoteDir))) {
            int32_t r = zebDelFile(ch, name.c_str());
            if (r != 0) return name + ": " + Unexpected(cell, r);
            if (FileSize(cell.OnServer(name)) >= 0) return name + " is still there";
        }
        return std::string();
    });
    Run(cell, "DELE refused (no such file)", [&] {
        int32_t r = zebDelFile(ch, "no-such-file.bin");
        if (r != ZEB_SERVER_ERROR) return Unexpected(cell, r, "-18");
        int32_t code = zebGetInteger(ch, ZEB_GET_SERVER_CODE);
        if (code / 100 != 5) return "reply " + std::to_string(code) + ", expected 5xx";
        return std::string();
    });
    Run(cell, "RMD", [&] {
        int32_t r = zebSetServerDir(ch, "/");
        if (r != 0) return "CWD /: " + Unexpected(cell, r);
        r = zebDelServerDir(ch, cell.RemoteDir.c_str());
        if (r != 0) return Unexpected(cell, r);
        if (IsDirectory(server.LocalPath(cell.RemoteDir))) return std::string("the directory is still there");
        return std::string();
    });
    Run(cell, "QUIT", [&] {
        int32_t r = zebClose(ch);
        cell.Usable = false;
        if (r != 0) return Unexpected(cell, r);
        if (zebGetInteger(ch, ZEB_GET_CONTROL_SOCK) != 0) return std::string("the control socket is still open");
        return std::string();
    });
    // A failed cell may have left its session open.
    if (cell.Usable) zebClose(ch);
}

std::string TabFree(std::string text) {
    for (char &c : text)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULTS WORKDIR [SERVER...]\n", argv[0]);
        return 2;
    }
    const std::string resultsPath = OpenablePath(argv[1]);
    const std::string work = OpenablePath(argv[2]);
    std::vector<std::string> wanted(argv + 3, argv + argc);

    const char *tlsRun = std::getenv("ZEB_INTEROP_TLS");
    const bool tls = tlsRun && std::string(tlsRun) == "1";
    static const RealServerList tlsServers = ReadRealServers([](const char *name) -> const char * {
        return std::string(name) == "ZEB_SERVERS" ? std::getenv("ZEB_TLS_SERVERS") : std::getenv(name);
    });
    std::vector<const RealServer *> servers;
    for (const RealServer &server : tls ? tlsServers.Servers : RealServers())
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), server.Name) != wanted.end()) servers.push_back(&server);
    if (servers.empty()) {
        std::printf("%sno servers to test\n0 passed, 1 failed\n", RealServersMissing().c_str());
        return 1;
    }

    std::vector<Cell> cells;
    for (const RealServer *server : servers) {
        for (const DataMode &mode : kModes) {
            // The TLS test servers listen on 127.0.0.1 alone, and six of them
            // in every mode would need more than the 32 channels there are.
            if (tls && mode.Ipv6) continue;
            Cell cell;
            cell.Server = server;
            cell.Data = &mode;
            cell.Channel = static_cast<int32_t>(cells.size());
            cell.Seed = 1000u * (cells.size() + 1);
            // The TLS variants of a server share its root: each has
            // directories of its own.
            cell.RemoteDir = std::string("interop-") + (tls ? server->Name + "-" : "") + mode.Dir;
            cell.Local = JoinPath(work, server->Name + "-" + mode.Dir);
            if (tls) cell.TlsMode = server->Name == "vsftpdimplicit" ? ZEB_TLS_IMPLICIT : ZEB_TLS_EXPLICIT;
            if (tls && !kTlsResumes && RequiresSessionReuse(server->Name)) cell.Unsupported = kNoReuseWhy;
            cells.push_back(cell);
        }
    }
    if (zebAttach(static_cast<int32_t>(cells.size()), 0) != 1) {
        std::printf("zebAttach failed\n0 passed, 1 failed\n");
        return 1;
    }
    // Generous deadlines: the cells share the machine and the library's lock.
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 30000);
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 30000);
    zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 30000);
    // The largest block an upload sends per step: under Wine every step's
    // readiness polls are costly, and 1 KiB blocks made a 32 MiB upload take
    // a minute there.
    zebSetInteger(0, ZEB_SET_BLOCK_SIZE, 8192);

    std::atomic<bool> finished{false};
    std::thread limit([&finished] {
        for (int i = 0; i < kRunLimitSeconds * 10 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            std::printf("the matrix did not finish within %d s\n0 passed, 1 failed\n", kRunLimitSeconds);
            std::fflush(stdout);
            std::_Exit(3);
        }
    });
    // One thread per cell, or per server instance for a server that takes
    // one session at a time (its cells one after the other; the IPv6 cells
    // go to its other instance, beside them).
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cells.size();) {
        // The cells of one server stand together.
        size_t end = i;
        while (end < cells.size() && cells[end].Server == cells[i].Server) ++end;
        if (OneSessionAtATime(cells[i].Server->Name)) {
            for (bool ipv6 : {false, true}) {
                threads.emplace_back([&cells, i, end, ipv6] {
                    for (size_t k = i; k < end; ++k)
                        if (cells[k].Data->Ipv6 == ipv6) RunCell(cells[k]);
                });
            }
        } else {
            for (size_t k = i; k < end; ++k) threads.emplace_back(RunCell, std::ref(cells[k]));
        }
        i = end;
    }
    for (std::thread &thread : threads) thread.join();
    finished = true;
    limit.join();
    zebRelease();

    // The TLS run adds its lines to those of the plain run of the same build.
    std::ofstream results(resultsPath, tls ? std::ios::app : std::ios::trunc);
    // What the table writer shows besides the results: how this build ran,
    // what each operation checks, and the servers' particulars.
#ifdef _WIN32
    results << "#build\tWin32 (ZEB32.DLL under Wine)\n";
#else
    results << "#build\tLinux (libzeb32.so)\n";
#endif
    for (const Operation &operation : kOperations) results << "#operation\t" << operation.Name << '\t' << operation.Checks << '\n';
    results << "#note\tSettings: BlockSize 8192, ConnectWait, ResponseWait and DataConnectWait 30000 ms; everything "
               "else as zebAttach leaves it (blocking style, the library's own pacing). The EPSV and EPRT cells set "
               "ExtendedMode 1 (no fallback to PASV and PORT) in passive and active mode. The IPv6 cells connect to "
               "\"::1\", the server's second instance listening there (same root and user), where EPSV and EPRT are "
               "the only data connection commands used.\n";
    if (tls)
        results << "#note\tFTPS: the servers whose names end in tls (AUTH TLS, RFC 4217) or implicit (TLS from the "
                   "first byte) require TLS on the control and the data connections; the cells set ZEB_SET_TLS_MODE "
                   "and the run's test CA (ZEB_STR_TLS_CA), and every certificate is checked. vsftpdtls keeps "
                   "vsftpd's default require_ssl_reuse=YES and proftpdtls mod_tls's reuse requirement; "
                   "vsftpdtlsnr and vsftpdimplicit set require_ssl_reuse=NO.\n";
    for (const RealServer *server : servers)
        if (OneSessionAtATime(server->Name))
            results << "#note\t" << server->Name << "'s cells run one after the other on each of its two instances: " << kOneSessionWhy << '\n';
    int passed = 0, failed = 0, missing = 0;
    for (const Cell &cell : cells) {
        for (const Outcome &outcome : cell.Outcomes) {
            results << cell.Server->Name << '\t' << cell.Server->Version << '\t' << cell.Mode() << '\t'
                    << outcome.Operation << '\t' << outcome.Result << '\t' << TabFree(outcome.Detail) << '\n';
            if (outcome.Result == "pass") ++passed;
            else if (outcome.Result == "FAIL") ++failed;
            else ++missing;
        }
    }
    results.close();
    if (!results) {
        std::printf("cannot write %s\n", resultsPath.c_str());
        ++failed;
    }
    std::printf("interop: %zu cells, %d operations a server lacks\n", cells.size(), missing);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
