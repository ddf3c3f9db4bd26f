// Bad input at every export: channel numbers at and beyond every edge, null
// pointers, negative and huge sizes and counts, texts far longer than the
// library's buffers. The caller's memory here ends right before an
// inaccessible page (support/guarded.h): a read past a text's terminator or
// a write past the size an output's contract gives faults at once, in every
// build. Every call must end with a clear error code or a defined result.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "support/fake_data.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/guarded.h"
#include "support/library.h"
#include "support/net.h"
#include "support/transfer_fixture.h"
#include "zeb32.h"

namespace {

using Lines = std::vector<std::string>;

// Far longer than any buffer of the library (4096 at most).
const std::string kLong(100000, 'x');

// Every per-channel export, with an output buffer wherever it takes one; a
// refused channel must leave that buffer as it was.
struct ChannelCall {
    const char *Name;
    std::function<int32_t(int32_t channel, char *out)> Call;
};

constexpr int32_t kOut = 16;  // characters the calls below may write: kOut + 1 bytes

const std::vector<ChannelCall> &EveryChannelExport() {
    static const std::vector<ChannelCall> calls = {
        {"zebDriver", [](int32_t ch, char *) { return zebDriver(ch); }},
        {"zebAbort", [](int32_t ch, char *) { return zebAbort(ch); }},
        {"zebConnect", [](int32_t ch, char *) { return zebConnect(ch, "127.0.0.1", "anna", "secret"); }},
        {"zebClose", [](int32_t ch, char *) { return zebClose(ch); }},
        {"zebHello", [](int32_t ch, char *) { return zebHello(ch); }},
        {"zebSetServerDir", [](int32_t ch, char *) { return zebSetServerDir(ch, "/pub"); }},
        {"zebGetServerDir", [](int32_t ch, char *out) { return zebGetServerDir(ch, out, kOut); }},
        {"zebDelFile", [](int32_t ch, char *) { return zebDelFile(ch, "a.txt"); }},
        {"zebDelServerDir", [](int32_t ch, char *) { return zebDelServerDir(ch, "old"); }},
        {"zebMakeServerDir", [](int32_t ch, char *) { return zebMakeServerDir(ch, "new"); }},
        {"zebSetMode", [](int32_t ch, char *) { return zebSetMode(ch, 'B'); }},
        {"zebCommand", [](int32_t ch, char *) { return zebCommand(ch, "NOOP"); }},
        {"zebGetList", [](int32_t ch, char *out) { return zebGetList(ch, 0, out, kOut + 1); }},
        {"zebGetFile", [](int32_t ch, char *) { return zebGetFile(ch, "a.txt"); }},
        {"zebPutFile", [](int32_t ch, char *) { return zebPutFile(ch, "a.txt"); }},
        {"zebSetLocalDir", [](int32_t ch, char *) { return zebSetLocalDir(ch, "."); }},
        {"zebGetLocalDir", [](int32_t ch, char *out) { return zebGetLocalDir(ch, out, kOut); }},
        {"zebSetInteger", [](int32_t ch, char *) { return zebSetInteger(ch, ZEB_SET_STATE_DELAY, 5); }},
        {"zebGetInteger", [](int32_t ch, char *) { return zebGetInteger(ch, ZEB_GET_VERSION); }},
        {"zebGetString", [](int32_t ch, char *out) { return zebGetString(ch, ZEB_STR_RESPONSE_TEXT, out, kOut); }},
        {"zebSetString", [](int32_t ch, char *) { return zebSetString(ch, ZEB_STR_WRITE_LOG, "line"); }},
        {"zebDebug", [](int32_t ch, char *) { return zebDebug(ch, 1, 2, 3); }},
        {"zebErrorText", [](int32_t ch, char *out) { return zebErrorText(ch, ZEB_BAD_CHANNEL, out, kOut + 1); }},
    };
    return calls;
}

void ExpectEveryExportRefuses(int32_t channel, int32_t code) {
    for (const ChannelCall &c : EveryChannelExport()) {
        Guarded out(kOut + 1);
        EXPECT_EQ(c.Call(channel, out.Get()), code) << c.Name << " on channel " << channel;
        EXPECT_TRUE(out.UntouchedFrom(0)) << c.Name << " wrote to its buffer on channel " << channel;
    }
}

}  // namespace

TEST(BadChannel, EveryExportAtEveryEdge) {
    SettingsGuard restore;
    ExpectEveryExportRefuses(0, ZEB_NOT_ATTACHED);
    for (int32_t channels : {-1, 33, INT_MIN, INT_MAX, 65536 + 1}) EXPECT_EQ(zebAttach(channels, 0), ZEB_BAD_CHANNEL);
    EXPECT_EQ(ChannelCount, 0);

    ASSERT_EQ(zebAttach(3, 0), 1);
    TempDir dir;
    ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, dir.File("zeb.log").c_str()), 0);
    // 65536 and 65536 + 3 name channels 0 and 3 in their low 16 bits.
    for (int32_t channel : {-1, 3, 31, 32, 65536, 65536 + 3, INT_MAX, INT_MIN, -65536})
        ExpectEveryExportRefuses(channel, ZEB_BAD_CHANNEL);
    EXPECT_EQ(Settings.StateDelay, 0);
    EXPECT_EQ(ChannelTable[0]->NextState, 0);
    EXPECT_EQ(ReadFile(dir.File("zeb.log")), "") << "a refused call wrote to channel 0's log";
    // The last channel is in range.
    EXPECT_EQ(zebDebug(2, 0, 0, 0), 1);
    EXPECT_EQ(zebGetInteger(2, ZEB_GET_VERSION), 560);
    CloseLog(ChannelTable[0]);
    EXPECT_EQ(zebRelease(), 1);
    ExpectEveryExportRefuses(2, ZEB_NOT_ATTACHED);
}

// ---- Without a server ----------------------------------------------------------

namespace {

class BadInput : public AttachedTest<1> {
protected:
    Channel *C() { return Record(); }
};

}  // namespace

TEST_F(BadInput, NegativeSizesWriteNothing) {
    // No byte at all is writable here: the buffer is the guard page.
    Guarded none(0);
    std::strcpy(C()->ResponseText, "226 Done.\r\n");
    std::strcpy(C()->ErrorText, "550 No.\r\n");
    C()->ServerIP = 0x7F000001;
    for (int32_t count : {-1, INT_MIN}) {
        SCOPED_TRACE(count);
        for (int32_t code : {ZEB_STR_RESPONSE_TEXT, ZEB_STR_SERVER_IP, ZEB_STR_ERROR_TEXT, 99})
            EXPECT_EQ(zebGetString(0, code, none.Get(), count), 0) << code;
        EXPECT_EQ(zebGetLocalDir(0, none.Get(), count), 0);
        EXPECT_EQ(zebErrorText(0, ZEB_SERVER_ERROR, none.Get(), count), 0);
        EXPECT_EQ(zebExtract("a b\r\n", 1, 1, none.Get(), count), 0);
        EXPECT_EQ(zebMatchFile("a\r\n", 0, none.Get(), count, "*", 0), 0);
    }
    EXPECT_EQ(zebErrorText(0, ZEB_SERVER_ERROR, none.Get(), 0), 0);
    EXPECT_EQ(zebMatchFile("a\r\n", 0, none.Get(), 0, "*", 0), 0);
}

TEST_F(BadInput, OutputsOfExactlyTheirContractedSize) {
    // The longest texts the channel can hold.
    std::string reply = "226 " + std::string(4089, 'r') + "\r\n";
    std::strcpy(C()->ResponseText, reply.c_str());
    std::string error = std::string(254, 'e');
    std::strcpy(C()->ErrorText, error.c_str());
    C()->ServerIP = 0xFFFFFFFF;
    struct Case {
        int32_t Code;
        std::string Text;
    } texts[] = {{ZEB_STR_RESPONSE_TEXT, reply}, {ZEB_STR_ERROR_TEXT, error}, {ZEB_STR_SERVER_IP, "255.255.255.255"},
                 {99, "?"}};
    for (const Case &t : texts) {
        for (size_t count : {size_t{0}, size_t{1}, t.Text.size() - 1, t.Text.size(), size_t{17}}) {
            SCOPED_TRACE(std::to_string(t.Code) + " count " + std::to_string(count));
            // count characters and the terminator: count + 1 bytes.
            Guarded out(count + 1);
            zebGetString(0, t.Code, out.Get(), static_cast<int32_t>(count));
            if (t.Code == ZEB_STR_SERVER_IP && count < 17) EXPECT_TRUE(out.UntouchedFrom(0));
            else EXPECT_EQ(std::string(out.Get()), t.Text.substr(0, count));
        }
        // A count far beyond the text writes the text and its terminator only.
        Guarded exact(t.Text.size() + 1);
        zebGetString(0, t.Code, exact.Get(), INT_MAX);
        EXPECT_EQ(std::string(exact.Get()), t.Text);
    }

    // zebErrorText takes the size in bytes, terminator included; the text of
    // -18 carries the whole reply line.
    std::string full = std::string("FTP server returned error. ") + reply;
    for (size_t size : {size_t{1}, size_t{26}, size_t{27}, size_t{28}, full.size(), full.size() + 1}) {
        Guarded out(size);
        int32_t r = zebErrorText(0, ZEB_SERVER_ERROR, out.Get(), static_cast<int32_t>(size));
        EXPECT_EQ(r, static_cast<int32_t>(size - 1 < full.size() ? size - 1 : full.size())) << size;
        EXPECT_EQ(std::string(out.Get()), full.substr(0, static_cast<size_t>(r)));
    }
    Guarded exact(full.size() + 1);
    EXPECT_EQ(zebErrorText(0, ZEB_SERVER_ERROR, exact.Get(), INT_MAX), static_cast<int32_t>(full.size()));

    std::string local = C()->LocalDir;
    for (size_t size : {size_t{0}, size_t{1}, local.size()}) {
        Guarded out(size + 1);
        EXPECT_EQ(zebGetLocalDir(0, out.Get(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
        EXPECT_EQ(std::string(out.Get()), local.substr(0, size));
    }
    Guarded localExact(local.size() + 1);
    EXPECT_EQ(zebGetLocalDir(0, localExact.Get(), INT_MAX), static_cast<int32_t>(local.size()));
}

TEST_F(BadInput, NullPointersWithoutAServer) {
    std::strcpy(C()->ResponseText, "226 Done.\r\n");
    for (int32_t code : {ZEB_STR_RESPONSE_TEXT, ZEB_STR_SERVER_IP, ZEB_STR_COUNT_LINES, ZEB_STR_ERROR_TEXT, 99})
        EXPECT_EQ(zebGetString(0, code, nullptr, 100), 0) << code;
    EXPECT_EQ(zebErrorText(0, ZEB_SERVER_ERROR, nullptr, 100), 0);
    EXPECT_EQ(zebGetLocalDir(0, nullptr, 100), 0);
    EXPECT_EQ(zebSetString(0, ZEB_STR_OPEN_LOG, nullptr), -1);
    EXPECT_EQ(zebSetString(0, ZEB_STR_WRITE_LOG, nullptr), 0);
    // A missing local name names no file.
    EXPECT_EQ(zebPutFile(0, nullptr), ZEB_FILE_OPEN_ERROR);
    // A missing directory counts as the empty one: the current directory.
    EXPECT_EQ(zebSetLocalDir(0, nullptr), 0);
    EXPECT_STREQ(C()->LocalDir, "");
}

TEST_F(BadInput, NumbersAtTheirEdges) {
    SettingsGuard restore;
    for (int32_t code : {INT_MIN, -1, 0, 7, 20, 21, 24, INT_MAX}) EXPECT_EQ(zebSetInteger(0, code, 1), -1) << code;
    for (int32_t code : {INT_MIN, -1, 0, 1, 26, 1999, 2001, INT_MAX}) EXPECT_EQ(zebGetInteger(0, code), -1) << code;
    for (int32_t code : {INT_MIN, -1, 0, 19, 22, INT_MAX}) EXPECT_EQ(zebSetString(0, code, "x"), -1) << code;
    for (int32_t code : {INT_MIN, -1, 0, 17, 20, 21, 25, INT_MAX}) {
        char buffer[4];
        EXPECT_EQ(zebGetString(0, code, buffer, 3), 0) << code;
        EXPECT_STREQ(buffer, "?");
    }
    // Every setting takes every value, and the bounded ones stay in bounds.
    for (int32_t code = 1; code <= 23; ++code) {
        for (int32_t value : {INT_MIN, -1, 0, 65536, INT_MAX}) zebSetInteger(0, code, value);
    }
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_BLOCK_SIZE, INT_MIN), 8192);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_ADDRESS_CHOICE, INT_MIN), 0);
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_ADDRESS_CHOICE, -1), 7);
    Settings = restore.Saved;
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_AUTO_CALL, INT_MIN), 0);
    // The mode letter is the low byte only.
    for (int32_t mode : {INT_MIN, -1, 0, int32_t{'a'}, int32_t{'A'} << 8})
        EXPECT_EQ(zebSetMode(0, mode), ZEB_BAD_MODE) << mode;
    EXPECT_EQ(zebSetMode(0, static_cast<int32_t>(0x80000041u)), 0);  // 'A': armed only, AutoCall is 0
    EXPECT_EQ(C()->NextState, 701);
    for (int32_t kind : {INT_MIN, -1, INT_MAX}) {
        EXPECT_EQ(zebGetList(0, kind, nullptr, INT_MIN), 0);
        EXPECT_EQ(C()->ListKind, kind);
        EXPECT_EQ(C()->ListBufferSize, 0u);
    }

    const char *line = "-rw-r--r-- 1 ftp ftp 12345 Feb 02 13:30 readme.txt\r\n";
    char out[80];
    EXPECT_EQ(zebFileLength(line, INT_MIN, INT_MAX), 1);
    EXPECT_EQ(zebFileLength(line, INT_MAX - 1, INT_MAX), -1);
    EXPECT_EQ(zebFileLength(line, INT_MAX, INT_MIN), -1);
    EXPECT_EQ(zebExtract(line, INT_MAX, 1, out, 79), 0);
    EXPECT_EQ(zebExtract(line, INT_MIN, 1, out, 79), 0);
    EXPECT_EQ(zebExtract(line, 1, INT_MAX, out, 79), 0);
    EXPECT_EQ(zebExtract(line, 1, INT_MIN, out, 79), 0);
    EXPECT_EQ(zebMatchFile(line, INT_MIN, out, 80, "*", 0), 0);
    // The offset of the terminator is the last one the text has.
    EXPECT_EQ(zebMatchFile(line, static_cast<int32_t>(std::strlen(line)), out, 80, "*", 0), 0);
}

// A huge StateDelay gives the longest pause there is after PASS and QUIT,
// which add to it or multiply it, not one that overflowed into the past.
TEST_F(BadInput, HugeStateDelayNeverWrapsIntoThePast) {
    SettingsGuard restore;
    net::Pair link;
    ASSERT_TRUE(link.Ok());
    AttachControl(C(), link.Release());
    std::strcpy(C()->Password, "secret");
    for (int32_t delay : {INT_MAX, INT_MAX - 100, INT_MAX / 4 + 1}) {
        SCOPED_TRACE(delay);
        Settings.StateDelay = delay;
        uint32_t now = PlatTick();
        ASSERT_EQ(PassSend(C(), now), kStateContinues);
        EXPECT_TRUE(TickBefore(now, C()->WaitUntil)) << "no pause after PASS";
        EXPECT_GE(static_cast<int32_t>(C()->WaitUntil - now), delay);
        ASSERT_EQ(QuitSend(C(), now), kStateContinues);
        EXPECT_TRUE(TickBefore(now, C()->WaitUntil)) << "no pause after QUIT";
        EXPECT_GE(static_cast<int32_t>(C()->WaitUntil - now), delay);
    }
}

// ---- Against the scripted server -------------------------------------------------

namespace {

using BadInputSession = FakeTransferTest;

// The commands after the login, as the server received them, with the line
// ends: a cut line must still end where the library ends it.
std::string ReceivedAfterLogin(const fake::Server &server) {
    std::string received = server.Received();
    size_t login = received.find("PASS secret\r\n");
    return login == std::string::npos ? received : received.substr(login + 13);
}

// The replies to the four commands that take a text argument, in the order
// the tests send them, followed by the given steps.
fake::Script AfterTextCommands(std::vector<fake::Step> more) {
    std::vector<fake::Step> steps = {
        fake::Reply("CWD", "250 Okay.\r\n"),
        fake::Reply("DELE", "250 Deleted.\r\n"),
        fake::Reply("RMD", "250 Removed.\r\n"),
        fake::Reply("MKD", "257 \"x\" created.\r\n"),
    };
    steps.insert(steps.end(), more.begin(), more.end());
    return LoggedOn(steps);
}

}  // namespace

TEST_F(BadInputSession, NullTextsCountAsEmpty) {
    fake::DataLink data;
    fake::Server server(AfterTextCommands({
        fake::Reply("", "500 Empty command.\r\n"),
        fake::Reply("PWD", "257 \"/pub\" is current directory.\r\n"),
        data.Pasv(),
        data.Download("LIST", ""),
        data.Pasv(),
        data.Download("NLST", "a.txt\r\n"),
        data.Pasv(),
        fake::Reply("RETR", "550 No such file.\r\n"),
        fake::Serve({{"QUIT", "221 Bye.\r\n"}}),
    }));
    Connect(server, true);
    EXPECT_EQ(zebSetServerDir(0, nullptr), 0);
    EXPECT_EQ(zebDelFile(0, nullptr), 0);
    EXPECT_EQ(zebDelServerDir(0, nullptr), 0);
    EXPECT_EQ(zebMakeServerDir(0, nullptr), 0);
    EXPECT_EQ(zebCommand(0, nullptr), ZEB_SERVER_ERROR);
    // No buffer: the directory is still read, and reported by its length.
    EXPECT_EQ(zebGetServerDir(0, nullptr, 100), 4);
    // No buffer: an empty argument, and no room for any listing.
    EXPECT_EQ(zebGetList(0, 2, nullptr, 100), 0);
    EXPECT_EQ(zebGetList(0, 1, nullptr, 100), ZEB_LIST_OVERFLOW);
    EXPECT_EQ(zebGetFile(0, nullptr), ZEB_SERVER_ERROR);
    EXPECT_EQ(zebPutFile(0, nullptr), ZEB_FILE_OPEN_ERROR);
    char ip[32];
    EXPECT_EQ(zebGetString(0, ZEB_STR_LOCAL_IP, nullptr, 31), 0);
    EXPECT_EQ(zebGetString(0, ZEB_STR_LOCAL_IP, ip, 31), 9);
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(ReceivedAfterLogin(server),
              "CWD \r\nDELE \r\nRMD \r\nMKD \r\n\r\nPWD\r\nPASV\r\nLIST \r\nPASV\r\nNLST\r\nPASV\r\nRETR \r\nQUIT\r\n");
    EXPECT_EQ(server.ProblemText(), "");
}

TEST_F(BadInputSession, LongTextsEndingAtTheEdgeOfTheirMemory) {
    // Each text ends right before an inaccessible page: a read past its
    // terminator faults. Every text longer than its field is refused whole
    // (-35), nothing of it reaches the server, and the refusal reads no
    // further than it must.
    Guarded text(kLong);
    Guarded lines(std::string(50000, 'y') + "\n" + kLong + "\n");
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    std::string before = Record()->ServerDir;
    EXPECT_EQ(zebSetServerDir(0, text.Get()), ZEB_BAD_TEXT);
    EXPECT_EQ(std::string(Record()->ServerDir), before);
    EXPECT_EQ(zebDelFile(0, text.Get()), ZEB_BAD_TEXT);
    EXPECT_EQ(zebDelServerDir(0, text.Get()), ZEB_BAD_TEXT);
    EXPECT_EQ(zebMakeServerDir(0, text.Get()), ZEB_BAD_TEXT);
    // The caller's own buffer holds the argument of a listing.
    Guarded listing(kLong);
    EXPECT_EQ(zebGetList(0, 2, listing.Get(), static_cast<int32_t>(listing.Size())), ZEB_BAD_TEXT);
    EXPECT_EQ(zebGetFile(0, text.Get()), ZEB_BAD_TEXT);
    EXPECT_EQ(zebPutFile(0, text.Get()), ZEB_BAD_TEXT);
    std::string site = "SITE " + kLong;
    Guarded raw(site);
    EXPECT_EQ(zebCommand(0, raw.Get()), ZEB_BAD_TEXT);
    // A local directory that does not fit is a local path that cannot be
    // opened.
    EXPECT_EQ(zebSetLocalDir(0, text.Get()), ZEB_FILE_OPEN_ERROR);
    EXPECT_EQ(zebSetString(0, ZEB_STR_WRITE_LOG, text.Get()), Record()->LogFile);
    EXPECT_EQ(zebSetString(0, ZEB_STR_OPEN_LOG, text.Get()), -1);
    EXPECT_EQ(zebGetString(0, ZEB_STR_COUNT_LINES, lines.Get(), 0), 2);
    EXPECT_EQ(Record()->NextState, 0);

    // The three texts of a connect: refused before any lookup or socket,
    // and the connection that stands is kept.
    Seams.HostLookup = [](const char *, uint32_t *, int32_t) -> int32_t {
        ADD_FAILURE() << "a refused connect looked a name up";
        return -11001;
    };
    uint32_t control = Record()->ControlSock;
    EXPECT_EQ(zebConnect(0, text.Get(), "anna", "secret"), ZEB_BAD_TEXT);
    EXPECT_EQ(zebConnect(0, "127.0.0.1", text.Get(), "secret"), ZEB_BAD_TEXT);
    EXPECT_EQ(zebConnect(0, "127.0.0.1", "anna", text.Get()), ZEB_BAD_TEXT);
    Seams.HostLookup = nullptr;
    EXPECT_EQ(Record()->ControlSock, control);
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(ReceivedAfterLogin(server), "QUIT\r\n");
    EXPECT_EQ(server.Accepted(), 1);

    char out[100];
    EXPECT_EQ(zebExtract(text.Get(), 0, 1, out, 99), 99);
    // The second line is the pattern itself.
    EXPECT_EQ(zebMatchFile(lines.Get(), 0, out, sizeof out, text.Get(), 0), 150002);
    EXPECT_EQ(std::string(out), std::string(99, 'x'));
    EXPECT_EQ(zebFileLength(text.Get(), 0, 100), -1);
}

TEST_F(BadInputSession, ListingArgumentIsReadOnlyWithinTheBuffer) {
    // The caller's buffer holds ten characters and no terminator.
    Guarded buffer(10, 'a');
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("LIST", "x"), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    EXPECT_EQ(zebGetList(0, 2, buffer.Get(), 10), 1);
    zebClose(0);
    server.WaitFinished(3000);
    EXPECT_EQ(AfterLogin(server), (Lines{"PASV", "LIST aaaaaaaaaa", "QUIT"}));
}

TEST_F(BadInputSession, ServerDirectoryIntoBuffersOfTheirContractedSize) {
    std::string directory = "/" + std::string(300, 'd');  // longer than the field
    std::string reply = "257 \"" + directory + "\" is current directory.\r\n";
    fake::Server server(LoggedOn({fake::Serve({{"PWD", reply}, {"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    const std::string kept = directory.substr(0, 255);
    for (int32_t size : {0, 1, 254, 255, INT_MAX}) {
        SCOPED_TRACE(size);
        // size characters and the terminator; for INT_MAX the text's own size.
        Guarded out(size == INT_MAX ? kept.size() + 1 : static_cast<size_t>(size) + 1);
        EXPECT_EQ(zebGetServerDir(0, out.Get(), size), 255);
        EXPECT_EQ(std::string(out.Get()), kept.substr(0, size == INT_MAX ? kept.size() : static_cast<size_t>(size)));
    }
    for (int32_t size : {-1, INT_MIN}) {
        Guarded none(0);
        EXPECT_EQ(zebGetServerDir(0, none.Get(), size), 255);
    }
    zebClose(0);
}

TEST_F(BadInputSession, AnEarlierOverflowDoesNotSpeakForTheNextListing) {
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("LIST", "more than fits\r\n"),
                                  fake::Reply("PASV", "425 Cannot open data connection.\r\n"),
                                  fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    char buffer[4];
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), ZEB_LIST_OVERFLOW);
    EXPECT_EQ(zebGetList(0, 0, buffer, sizeof buffer), ZEB_SERVER_ERROR);
    zebClose(0);
}
