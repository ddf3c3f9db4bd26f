// Host-name lookups beside the driver's steps: the platform's pool of
// lookups on threads of their own, and the connect that uses it. A slow
// name server is played by a seam that answers only when the test lets it,
// so nothing here asks a real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/log.h"
#include "platform/platform.h"
#include "support/drive.h"
#include "support/fake_data.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "support/transfer_fixture.h"
#include "support/watchdog.h"
#include "zeb32.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The processor time of the whole process so far, in milliseconds.
long ProcessCpuMs() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto ms = [](const FILETIME &t) {
        return static_cast<long>(((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000);
    };
    return ms(kernel) + ms(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long>((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
#endif
}

// The longest a held resolver holds out when a failed test never lets it
// go: the thread then still ends, long before the test run does.
constexpr int kHoldAtMostMs = 20000;
constexpr int kMargin = 1000;  // scheduling, sanitizers and Wine

// A name server that answers 127.0.0.1 once the test opens the gate.
struct SlowResolver {
    static std::mutex Lock;
    static std::condition_variable Changed;
    static bool Open;
    static std::atomic<int> Asked;

    static void Close() {
        std::lock_guard<std::mutex> guard(Lock);
        Open = false;
        Asked = 0;
    }
    static void Release() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Open = true;
        }
        Changed.notify_all();
    }
    static void Hold() {
        ++Asked;
        std::unique_lock<std::mutex> guard(Lock);
        Changed.wait_for(guard, std::chrono::milliseconds(kHoldAtMostMs), [] { return Open; });
    }
    static int32_t Ipv4(const char *, uint32_t *addresses, int32_t capacity) {
        Hold();
        if (capacity < 1) return -11001;
        addresses[0] = 0x7F000001;
        return 1;
    }
    static int32_t AnyFamily(const char *, PlatAddress *addresses, int32_t capacity) {
        Hold();
        if (capacity < 1) return -11001;
        PlatAddress a{};
        a.Family = kPlatFamilyV4;
        a.Bytes[0] = 127;
        a.Bytes[3] = 1;
        addresses[0] = a;
        return 1;
    }
    static void Install() {
        Close();
        Seams.HostLookup = Ipv4;
        Seams.HostLookupAddresses = AnyFamily;
    }
};
std::mutex SlowResolver::Lock;
std::condition_variable SlowResolver::Changed;
bool SlowResolver::Open = false;
std::atomic<int> SlowResolver::Asked{0};

// Waits until the resolver was asked (the thread runs), at most waitMs.
bool Asked(int count, int waitMs) {
    Clock::time_point start = Clock::now();
    while (SlowResolver::Asked < count) {
        if (MsSince(start) > waitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until every lookup's thread has let go of its record.
bool AllLookupsEnded(int waitMs = 5000) {
    Clock::time_point start = Clock::now();
    while (PlatLookupsHeld() != 0) {
        if (MsSince(start) > waitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

PlatAddress V4(uint8_t last) {
    PlatAddress a{};
    a.Family = kPlatFamilyV4;
    a.Bytes[0] = 127;
    a.Bytes[3] = last;
    return a;
}

// Collects the lookup's answer, looking every millisecond for at most waitMs.
int32_t CollectWithin(uint32_t handle, PlatAddress *found, int32_t capacity, int waitMs = 5000) {
    Clock::time_point start = Clock::now();
    for (;;) {
        int32_t r = PlatLookupCollect(handle, found, capacity);
        if (r != kPlatLookupPending || MsSince(start) > waitMs) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class PlatformLookup : public AttachedTest<1> {
protected:
    void TearDown() override {
        SlowResolver::Release();
        EXPECT_TRUE(AllLookupsEnded()) << "a lookup's record was never given back";
        Seams = PlatSeams{};
        AttachedTest<1>::TearDown();
    }
};

struct AnswerCase {
    const char *Name;
    PlatLookupKind Kind;
    int32_t Result;                   // what the collect gives
    std::vector<PlatAddress> Found;   // the addresses it copies
};

TEST_F(PlatformLookup, TheThreadAnswersThroughTheSeamsOfItsStart) {
    Seams.HostLookup = [](const char *name, uint32_t *addresses, int32_t capacity) -> int32_t {
        if (std::strcmp(name, "two.test") != 0) return -11001;
        EXPECT_GE(capacity, 2);
        addresses[0] = 0x7F000001;
        addresses[1] = 0x7F000002;
        return 2;
    };
    Seams.HostLookupAddresses = [](const char *name, PlatAddress *addresses, int32_t) -> int32_t {
        if (std::strcmp(name, "two.test") != 0) return -11004;
        PlatAddress six{};
        six.Family = kPlatFamilyV6;
        six.Bytes[15] = 1;
        addresses[0] = six;
        addresses[1] = V4(1);
        return 2;
    };
    PlatAddress six{};
    six.Family = kPlatFamilyV6;
    six.Bytes[15] = 1;
    const AnswerCase cases[] = {
        {"two.test", PlatLookupIpv4, 2, {V4(1), V4(2)}},
        {"two.test", PlatLookupAnyFamily, 2, {six, V4(1)}},
        {"none.test", PlatLookupIpv4, -11001, {}},
        {"none.test", PlatLookupAnyFamily, -11004, {}},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Kind == PlatLookupIpv4 ? ", IPv4" : ", either family"));
        uint32_t handle = PlatLookupStart(c.Name, c.Kind);
        ASSERT_NE(handle, 0u);
        PlatAddress found[kPlatLookupAddresses] = {};
        ASSERT_EQ(CollectWithin(handle, found, kPlatLookupAddresses), c.Result);
        for (size_t i = 0; i < c.Found.size(); ++i) {
            EXPECT_EQ(found[i].Family, c.Found[i].Family) << i;
            EXPECT_EQ(std::memcmp(found[i].Bytes, c.Found[i].Bytes, sizeof found[i].Bytes), 0) << i;
        }
        // The handle is spent with its answer.
        EXPECT_EQ(PlatLookupCollect(handle, found, kPlatLookupAddresses), -10022);
        EXPECT_EQ(PlatLookupsHeld(), 0);
    }

    // A lookup keeps the seam it was started with, whatever is set while it
    // runs: the answer does not depend on when the thread gets to it.
    SlowResolver::Install();
    uint32_t held = PlatLookupStart("two.test", PlatLookupIpv4);
    ASSERT_NE(held, 0u);
    Seams.HostLookup = nullptr;
    ASSERT_TRUE(Asked(1, 5000));
    SlowResolver::Release();
    PlatAddress found[kPlatLookupAddresses] = {};
    ASSERT_EQ(CollectWithin(held, found, kPlatLookupAddresses), 1);
    EXPECT_EQ(found[0].Bytes[0], 127);
}

TEST_F(PlatformLookup, TheFixedPoolRunsOutAndIsGivenBack) {
    SlowResolver::Install();
    std::vector<uint32_t> handles;
    for (int32_t i = 0; i < kPlatLookupRecords; ++i) {
        uint32_t handle = PlatLookupStart("slow.test", i % 2 ? PlatLookupIpv4 : PlatLookupAnyFamily);
        ASSERT_NE(handle, 0u) << "lookup " << i;
        handles.push_back(handle);
    }
    EXPECT_EQ(PlatLookupsHeld(), kPlatLookupRecords);
    // No record is free: the caller is told to look the name up itself.
    EXPECT_EQ(PlatLookupStart("slow.test", PlatLookupIpv4), 0u);
    ASSERT_TRUE(Asked(kPlatLookupRecords, 10000));
    PlatAddress found[kPlatLookupAddresses];
    EXPECT_EQ(PlatLookupCollect(handles[0], found, kPlatLookupAddresses), kPlatLookupPending);

    // Given up while the system still looks: the threads give the records
    // back once they are answered, and nobody can read them any more.
    for (uint32_t handle : handles) PlatLookupAbandon(handle);
    EXPECT_EQ(PlatLookupCollect(handles[0], found, kPlatLookupAddresses), -10022);
    EXPECT_EQ(PlatLookupsHeld(), kPlatLookupRecords);
    SlowResolver::Release();
    EXPECT_TRUE(AllLookupsEnded());
    // A record given back serves the next lookup, under a new handle.
    uint32_t next = PlatLookupStart("slow.test", PlatLookupIpv4);
    ASSERT_NE(next, 0u);
    EXPECT_EQ(CollectWithin(next, found, kPlatLookupAddresses), 1);
    for (uint32_t handle : handles) EXPECT_NE(handle, next);

    // An answered lookup that is given up unread is free at once, without
    // its thread (which has let go of it).
    uint32_t unread = PlatLookupStart("slow.test", PlatLookupIpv4);
    ASSERT_NE(unread, 0u);
    ASSERT_TRUE(Asked(kPlatLookupRecords + 2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(PlatLookupsHeld(), 1);
    PlatLookupAbandon(unread);
    EXPECT_EQ(PlatLookupsHeld(), 0);
}

TEST_F(PlatformLookup, NamesThatCannotGoBesideAreLeftToTheCaller) {
    // Too long for a record, or the platform asked to start no thread.
    EXPECT_EQ(PlatLookupStart(std::string(kPlatLookupNameSize, 'a').c_str(), PlatLookupIpv4), 0u);
    EXPECT_EQ(PlatLookupStart(nullptr, PlatLookupIpv4), 0u);
    Seams.LookupBesideOff = true;
    EXPECT_EQ(PlatLookupStart("localhost", PlatLookupIpv4), 0u);
    EXPECT_EQ(PlatLookupsHeld(), 0);
    PlatLookupAbandon(0);
    PlatAddress found[1];
    EXPECT_EQ(PlatLookupCollect(0, found, 1), -10022);
}

// ---- The connect ----------------------------------------------------------

fake::Step Bye() { return fake::Serve({{"QUIT", "221 Bye.\r\n"}}); }

class LookupBeside : public AttachedTest<2> {
public:
    bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }

protected:
    void SetUp() override {
        AttachedTest<2>::SetUp();
        zebSetInteger(0, ZEB_SET_CONNECT_WAIT, 10000);
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 3000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 3000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 2);
        zebSetInteger(0, ZEB_SET_LINE_WAIT, 1000);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        SlowResolver::Install();
    }
    void TearDown() override {
        SlowResolver::Release();
        EXPECT_TRUE(AllLookupsEnded()) << "a lookup's record was never given back";
        Seams = PlatSeams{};
        for (int32_t c = 0; c < 2 && ChannelCount > 0; ++c) {
            zebAbort(c);
            CloseLog(Record(c));
        }
        AttachedTest<2>::TearDown();
    }
    void OpenLog() { ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0); }
    std::string Log() const { return ReadFile(LogDir.File("zeb.log")); }
    TempDir Dir;
    TempDir LogDir;
};

TEST_F(LookupBeside, HeldLookupLeavesAnotherChannelsTransferMoving) {
    Watchdog watchdog(60000, "a transfer beside a held lookup");
    const std::string bytes = BinaryBytes(256 * 1024);
    fake::DataOptions paced;
    paced.Piece = 16 * 1024;
    paced.PauseMs = 5;
    fake::DataLink data;
    fake::Server transferring(LoggedOn({data.Pasv(), data.Download("RETR big.bin", bytes, paced), Bye()}));
    fake::Server looked(LoggedOn({Bye()}));
    ASSERT_EQ(zebSetLocalDir(1, Dir.Path.c_str()), 0);
    zebSetInteger(1, ZEB_SET_SERVER_PORT, transferring.Port());
    zebSetInteger(1, ZEB_SET_PASSIVE_MODE, 1);
    ASSERT_EQ(zebConnect(1, "127.0.0.1", "anna", "secret"), 0);

    zebSetInteger(0, ZEB_SET_SERVER_PORT, looked.Port());
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    zebSetInteger(1, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebConnect(0, "slow.test", "anna", "secret"), 0);
    ASSERT_EQ(zebGetFile(1, "big.bin"), 0);
    // One loop steps both channels, as an application's loop does.
    int32_t connecting = 1;
    int32_t transfer = 1;
    long longest = 0;
    while (transfer > 0) {
        Clock::time_point call = Clock::now();
        connecting = zebDriver(0);
        long took = MsSince(call);
        if (took > longest) longest = took;
        ASSERT_GT(connecting, 0) << "the connect ended while its name was still being looked up";
        transfer = zebDriver(1);
    }
    EXPECT_EQ(transfer, 0);
    EXPECT_EQ(ReadFile(Dir.File("big.bin")), bytes);
    EXPECT_EQ(SlowResolver::Asked, 1);
    EXPECT_LE(longest, 2 + kMargin) << "a step of the connect waited for the name";
    EXPECT_EQ(Record(0)->ControlSock, 0u) << "a socket was made before the address was known";

    // The answer comes: the next steps connect to it and log on.
    SlowResolver::Release();
    Clock::time_point begin = Clock::now();
    while ((connecting = zebDriver(0)) > 0 && MsSince(begin) < 10000) {
    }
    EXPECT_EQ(connecting, 0);
    ASSERT_TRUE(looked.WaitCommands(2, 2000));
    EXPECT_EQ(looked.Commands()[0], "USER anna");
    EXPECT_EQ(PlatLookupsHeld(), 0);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
    zebSetInteger(1, ZEB_SET_AUTO_CALL, 1);
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(zebClose(1), 0);
}

struct HeldCase {
    Style How;
    int32_t Family;  // code 124: which lookup runs
};

TEST_F(LookupBeside, HeldLookupEndsByConnectWait) {
    Watchdog watchdog(60000, "a connect whose name never comes");
    constexpr int kConnectWait = 500;
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kConnectWait);
    // So long that a close which waited for anything would show it.
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 20000);
    const HeldCase cases[] = {
        {Style::Blocking, 0}, {Style::CallerDriven, 0}, {Style::Blocking, 1}, {Style::CallerDriven, 1}};
    int asked = 0;
    for (const HeldCase &c : cases) {
        SCOPED_TRACE(std::string(c.How == Style::Blocking ? "blocking" : "caller-driven") + ", code 124 = " +
                     std::to_string(c.Family));
        OpenLog();
        zebSetInteger(0, ZEB_SET_ADDRESS_FAMILY, c.Family);
        long cpuBefore = ProcessCpuMs();
        Outcome o = DriveChannel(0, c.How, [] { return zebConnect(0, "slow.test", "anna", "secret"); });
        long cpu = ProcessCpuMs() - cpuBefore;
        EXPECT_EQ(o.Result, ZEB_TIMEOUT);
        // The wait for the name sleeps: a coarse bound that a loop spinning
        // through it (a whole processor for the whole wait) cannot meet.
        if (c.How == Style::Blocking) {
            EXPECT_LT(cpu, o.TookMs / 4) << "the wait for the name kept the processor busy";
        }
        EXPECT_GE(o.TookMs, kConnectWait - 20);
        EXPECT_LE(o.TookMs, kConnectWait + kMargin);
        if (c.How == Style::CallerDriven) {
            EXPECT_LE(o.LongestCallMs, 2 + kMargin);
        }
        EXPECT_EQ(SlowResolver::Asked, ++asked);
        EXPECT_TRUE(Logged("TimeStop exceeded ["));
        EXPECT_TRUE(Logged("zebCode=-22"));
        EXPECT_TRUE(Logged("Name lookup given up\r\n"));
        EXPECT_FALSE(Logged("ServerIP = "));
        EXPECT_EQ(Record()->LookupHandle, 0u);
        EXPECT_EQ(Record()->ControlSock, 0u);
        Clock::time_point close = Clock::now();
        EXPECT_EQ(zebClose(0), 0);
        EXPECT_LE(MsSince(close), 200) << "the close waited although nothing had connected";
    }
    // The given-up lookups still run; once the system answers, they end
    // and give their records back.
    EXPECT_EQ(PlatLookupsHeld(), 4);
    SlowResolver::Release();
    EXPECT_TRUE(AllLookupsEnded());
}

// SleepTime 0 asks for no sleep between two polls, but the lookup has no
// socket to poll: its answer is looked for at least every millisecond, so
// that neither style spins a processor while the name server takes its time.
TEST_F(LookupBeside, HeldLookupSleepsAlsoWithoutSleepTime) {
    Watchdog watchdog(60000, "a held lookup with SleepTime 0");
    constexpr int kConnectWait = 600;
    zebSetInteger(0, ZEB_SET_CONNECT_WAIT, kConnectWait);
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 0);
    for (Style how : {Style::Blocking, Style::CallerDriven}) {
        SCOPED_TRACE(StyleName(how));
        zebSetInteger(0, ZEB_SET_AUTO_CALL, how == Style::Blocking ? 1 : 0);
        long cpuBefore = ProcessCpuMs();
        Clock::time_point start = Clock::now();
        int32_t r = zebConnect(0, "slow.test", "anna", "secret");
        if (how == Style::CallerDriven) {
            while ((r = zebDriver(0)) > 0) {
                int32_t channels[1] = {0};
                zebWait(channels, 1, 1000);
            }
        }
        long took = MsSince(start);
        long cpu = ProcessCpuMs() - cpuBefore;
        EXPECT_EQ(r, ZEB_TIMEOUT);
        EXPECT_GE(took, kConnectWait - 20);
        EXPECT_LT(cpu, took / 4) << "the wait for the name kept the processor busy";
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        EXPECT_EQ(zebClose(0), 0);
    }
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 2);
    SlowResolver::Release();
    EXPECT_TRUE(AllLookupsEnded());
}

struct EndCase {
    const char *Name;
    std::function<void(LookupBeside *)> End;  // ends the connect while the name is looked up
    bool Released;                            // the library is released by it
};

TEST_F(LookupBeside, AbortCloseReleaseOrAnotherConnectDuringTheLookupLeaveNothing) {
    Watchdog watchdog(60000, "ending a connect during its lookup");
    zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 20000);
    const EndCase cases[] = {
        {"zebAbort", [](LookupBeside *) { EXPECT_EQ(zebAbort(0), 1); }, false},
        {"zebClose",
         [](LookupBeside *) {
             zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
             EXPECT_EQ(zebClose(0), 0);
         },
         false},
        {"zebClose, caller-driven",
         [](LookupBeside *) {
             EXPECT_EQ(zebClose(0), 0);
             int32_t r;
             while ((r = zebDriver(0)) > 0) {
             }
             EXPECT_EQ(r, 0);
         },
         false},
        {"zebRelease", [](LookupBeside *) { EXPECT_EQ(zebRelease(), 1); }, true},
        // A new connect replaces the one whose name has not come: it is
        // answered at once and connects, the old answer never reaches it.
        {"zebConnect again",
         [](LookupBeside *test) {
             fake::Server again(LoggedOn({Bye()}));
             Seams.HostLookup = [](const char *, uint32_t *addresses, int32_t) -> int32_t {
                 addresses[0] = 0x7F000001;
                 return 1;
             };
             zebSetInteger(0, ZEB_SET_SERVER_PORT, again.Port());
             zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
             EXPECT_EQ(zebConnect(0, "fast.test", "anna", "secret"), 0);
             EXPECT_TRUE(test->Logged("Name lookup given up\r\n"));
             EXPECT_EQ(zebClose(0), 0);
             EXPECT_TRUE(again.WaitFinished(2000));
             EXPECT_EQ(again.Commands(), (std::vector<std::string>{"USER anna", "PASS secret", "QUIT"}));
         },
         false},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.Name);
        SlowResolver::Install();
        OpenLog();
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        ASSERT_EQ(zebConnect(0, "slow.test", "anna", "secret"), 0);
        ASSERT_GT(zebDriver(0), 0);
        ASSERT_TRUE(Asked(1, 5000));
        ASSERT_GT(zebDriver(0), 0);
        EXPECT_NE(Record()->LookupHandle, 0u);
        Clock::time_point start = Clock::now();
        c.End(this);
        EXPECT_LE(MsSince(start), 500) << "ending the connect waited";
        EXPECT_EQ(PlatLookupsHeld(), 1) << "the lookup still runs, given up";
        if (c.Released) {
            // The channels are gone; the thread must not write into them.
            // Attached again, whatever memory they had may be in use anew.
            ASSERT_EQ(zebAttach(2, 0), 1);
        } else {
            EXPECT_EQ(Record()->LookupHandle, 0u);
            EXPECT_EQ(Record()->ControlSock, 0u);
            zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
            EXPECT_LE(zebDriver(0), 0) << "the connect goes on after it was ended";
        }
        SlowResolver::Release();
        EXPECT_TRUE(AllLookupsEnded());
        CloseLog(Record());
    }
}

// The log of a connect whose name is looked up beside the step reads as it
// does when the lookup runs in the step: the same lines in the same order
// (only the times and socket handles differ), for a name that is found and
// for one that is not.
std::vector<std::string> Lines(std::string log) {
    log = std::regex_replace(log, std::regex("[0-9]{3}\\.[0-9]{3}"), "T");
    log = std::regex_replace(log, std::regex("\\[-?[0-9]+:-?[0-9]+\\]"), "[ticks]");
    // The socket handles the lines name are the system's.
    log = std::regex_replace(log, std::regex("(recv|send)\\([0-9]+\\)"), "$1(socket)");
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = log.find("\r\n", from)) != std::string::npos; from = end + 2)
        lines.push_back(log.substr(from, end - from));
    lines.push_back(log.substr(from));
    return lines;
}

TEST_F(LookupBeside, LogReadsAsALookupInTheStep) {
    Watchdog watchdog(60000, "connects by name");
    Seams.HostLookup = [](const char *name, uint32_t *addresses, int32_t) -> int32_t {
        if (std::strcmp(name, "known.test") != 0) return -11001;
        addresses[0] = 0x7F000001;
        return 1;
    };
    for (const char *name : {"known.test", "unknown.test"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> logs[2];
        for (bool beside : {false, true}) {
            Seams.LookupBesideOff = !beside;
            fake::Server server(LoggedOn({Bye()}));
            zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
            // Each connect begins after the same state (the close's 220),
            // which its failure line names.
            EXPECT_EQ(zebClose(0), 0);
            OpenLog();
            EXPECT_EQ(zebConnect(0, name, "anna", "secret"), std::strcmp(name, "known.test") == 0 ? 0 : -11001);
            CloseLog(Record());
            logs[beside] = Lines(Log());
            EXPECT_EQ(zebClose(0), 0);
        }
        EXPECT_EQ(logs[1], logs[0]);
        std::string joined;
        for (const std::string &line : logs[1]) joined += line + "\n";
        if (std::strcmp(name, "known.test") == 0) {
            size_t server = joined.find("Server: 'known.test'");
            size_t ip = joined.find("ServerIP = 127.0.0.1");
            size_t trace = joined.find("R: ", ip);
            size_t next = joined.find("<102:");
            EXPECT_LT(server, ip);
            EXPECT_LT(ip, trace);
            EXPECT_LT(trace, next);
        } else {
            EXPECT_NE(joined.find("SockCode=-11001 zebCode=0 PrevState=220 ThisState=101 NextState=101"),
                      std::string::npos);
        }
    }
}

// Where no thread can be had, the name is looked up in the step, as it
// always was: the step lasts as long as the name server takes, and the
// connect still succeeds.
TEST_F(LookupBeside, WithoutAThreadTheStepLooksTheNameUp) {
    Watchdog watchdog(60000, "a lookup in the step");
    Seams.LookupBesideOff = true;
    Seams.HostLookup = [](const char *, uint32_t *addresses, int32_t) -> int32_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        addresses[0] = 0x7F000001;
        return 1;
    };
    fake::Server server(LoggedOn({Bye()}));
    zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
    Outcome o = DriveChannel(0, Style::CallerDriven, [] { return zebConnect(0, "inline.test", "anna", "secret"); });
    EXPECT_EQ(o.Result, 0);
    EXPECT_GE(o.LongestCallMs, 290);
    EXPECT_EQ(PlatLookupsHeld(), 0);
    EXPECT_EQ(zebClose(0), 0);
}

}  // namespace
