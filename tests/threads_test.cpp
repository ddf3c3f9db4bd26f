// Calls from several threads at once: a release while another thread is
// inside a blocking call, exports racing attach and release, and library-wide
// settings changed while a transfer runs. Under AddressSanitizer a call that
// ran on freed channels is a use-after-free report; the ThreadSanitizer run
// (tests/suites/load.sh) runs this suite too and reports any data race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_data.h"
#include "support/fake_server.h"
#include "support/transfer_fixture.h"
#include "zeb32.h"

namespace {

// A server step that holds the script until the test gives the cue (or 10 s
// passed, so that a failed test still ends): while it waits, the client's
// blocking call is known to be inside the library.
struct Cue {
    std::atomic<bool> Given{false};
    fake::Step Wait() {
        return fake::Do(
            [this](fake::Session &s) {
                for (int i = 0; i < 1000 && !Given; ++i)
                    if (!s.Pause(10)) return false;
                return true;
            },
            "wait for the cue");
    }
};

// One export called on a thread of its own; joined (after the cue, so that
// its server goes on) also when the test fails half-way.
struct CallOnThread {
    CallOnThread(Cue &cue, std::function<int32_t()> call) : Cue_(cue) {
        Thread = std::thread([this, call] {
            Result = call();
            Done = true;
        });
    }
    ~CallOnThread() { Join(); }
    void Join() {
        Cue_.Given = true;
        if (Thread.joinable()) Thread.join();
    }
    Cue &Cue_;
    std::thread Thread;
    std::atomic<int32_t> Result{1};
    std::atomic<bool> Done{false};
};

struct BlockingCase {
    const char *Name;
    // The server's steps after the login; the cue waits after the first
    // CommandsBeforeCue commands after the login were answered.
    std::function<fake::Script(fake::DataLink &, Cue &)> Steps;
    size_t CommandsBeforeCue;
    std::function<int32_t()> Call;
    const char *LocalName;  // a file the call must have written, or null
    std::string LocalBytes;
};

using ReleaseWhileInside = FakeTransferTest;

TEST_F(ReleaseWhileInside, IsRefusedUntilTheCallReturned) {
    const std::string bytes = BinaryBytes(30000);
    const BlockingCase cases[] = {
        {"NOOP answered late",
         [](fake::DataLink &, Cue &cue) {
             return fake::Script{fake::Expect("NOOP"), cue.Wait(), fake::Send("200 OK\r\n")};
         },
         1, [] { return zebHello(0); }, nullptr, ""},
        {"download held after PASV",
         [&bytes](fake::DataLink &data, Cue &cue) {
             return fake::Script{data.Pasv(), cue.Wait(), data.Download("RETR held.bin", bytes)};
         },
         1, [] { return zebGetFile(0, "held.bin"); }, "held.bin", bytes},
    };
    for (const BlockingCase &c : cases) {
        SCOPED_TRACE(c.Name);
        fake::DataLink data;
        Cue cue;
        fake::Script script = LoggedOn(c.Steps(data, cue));
        script.push_back(fake::Serve({{"QUIT", "221 Bye.\r\n"}}));
        fake::Server server(script);
        Connect(server, true);
        {
            CallOnThread inside(cue, c.Call);
            ASSERT_TRUE(server.WaitCommands(2 + c.CommandsBeforeCue, 5000));
            // The call is now waiting for the server: a release must neither
            // free its channel nor wait for it.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(zebRelease(), ZEB_LIBRARY_BUSY);
            EXPECT_FALSE(inside.Done);
            EXPECT_EQ(zebAttach(1, 0), ZEB_ALREADY_ATTACHED);
            char text[64];
            EXPECT_EQ(zebErrorText(0, ZEB_LIBRARY_BUSY, text, sizeof text),
                      static_cast<int32_t>(std::strlen("Library in use by another call.")));
            EXPECT_STREQ(text, "Library in use by another call.");
            inside.Join();
            EXPECT_EQ(inside.Result, 0);
        }
        if (c.LocalName) {
            EXPECT_EQ(Local(c.LocalName), c.LocalBytes);
        }
        EXPECT_EQ(zebClose(0), 0);
        EXPECT_EQ(server.ProblemText(), "");
    }
    // With no call inside, the release goes through; the fixture attaches
    // again for its own tear-down.
    zebAbort(0);
    CloseLog(Record());
    EXPECT_EQ(zebRelease(), 1);
    EXPECT_EQ(zebGetInteger(0, ZEB_GET_VERSION), ZEB_NOT_ATTACHED);
    ASSERT_EQ(zebAttach(1, 0), 1);
}

// What one export may answer while another thread attaches and releases:
// not attached, a channel beyond the present count, or a whole channel's
// answer; never a read of memory that is not (or no longer) a channel.
struct RacingExport {
    const char *Name;
    std::function<int32_t(int32_t channel)> Call;
    std::function<bool(int32_t result)> WholeChannel;
};

TEST(ExportsRacingAttach, GetNotAttachedOrAWholeChannel) {
    SettingsGuard restore;
    const int32_t serverErrorLength = static_cast<int32_t>(std::strlen("FTP server returned error. "));
    const RacingExport exports[] = {
        {"zebErrorText with the reply line",
         [](int32_t channel) {
             char text[300];
             return zebErrorText(channel, ZEB_SERVER_ERROR, text, sizeof text);
         },
         [serverErrorLength](int32_t r) { return r == serverErrorLength; }},
        {"zebGetInteger", [](int32_t channel) { return zebGetInteger(channel, ZEB_GET_VERSION); },
         [](int32_t r) { return r == 0x0230; }},
        {"zebSetInteger", [](int32_t channel) { return zebSetInteger(channel, ZEB_SET_SLEEP_TIME, 1); },
         [](int32_t r) { return r == 1; }},
        {"zebGetString", [](int32_t channel) {
             char text[300];
             return zebGetString(channel, ZEB_STR_RESPONSE_TEXT, text, sizeof text - 1);
         },
         [](int32_t r) { return r == 0; }},
        {"zebDriver on an idle channel", [](int32_t channel) { return zebDriver(channel); },
         [](int32_t r) { return r == 0; }},
    };
    // All the callers' channels, and fewer, in turn, so that the last
    // channels come and go too.
    const int32_t all = static_cast<int32_t>(std::size(exports));
    const int32_t fewer = all - 2;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> whole{0};
    std::vector<std::thread> callers;
    std::vector<std::string> firstWrong(std::size(exports));
    for (size_t e = 0; e < std::size(exports); ++e) {
        callers.emplace_back([&, e] {
            // Each caller on a channel of its own, as one channel belongs
            // to one thread at a time.
            const RacingExport &x = exports[e];
            const int32_t channel = static_cast<int32_t>(e);
            const bool comesAndGoes = channel >= fewer;
            while (!stop) {
                int32_t r = x.Call(channel);
                if (r == ZEB_NOT_ATTACHED || (comesAndGoes && r == ZEB_BAD_CHANNEL)) continue;
                if (x.WholeChannel(r)) {
                    ++whole;
                } else if (wrong++ == 0 || firstWrong[e].empty()) {
                    firstWrong[e] = std::string(x.Name) + " on channel " + std::to_string(channel) + " gave " +
                                    std::to_string(r);
                }
                std::this_thread::yield();
            }
        });
    }
    // A release that finds a call inside is refused and tried again.
    int refused = 0;
    bool stuck = false;
    for (int cycle = 0; cycle < 400 && !stuck; ++cycle) {
        const int before = whole;
        ASSERT_EQ(zebAttach(cycle % 2 == 0 ? all : fewer, 0), 1);
        // Released only once some caller got an answer from this attach,
        // so that every cycle has calls on live channels to race.
        for (int wait = 0; wait < 1000000 && whole == before; ++wait) std::this_thread::yield();
        int32_t r = 0;
        for (int attempt = 0; attempt < 1000000 && (r = zebRelease()) == ZEB_LIBRARY_BUSY; ++attempt) {
            ++refused;
            std::this_thread::yield();
        }
        if (r != 1) stuck = true;
        EXPECT_EQ(r, 1);
    }
    stop = true;
    for (std::thread &t : callers) t.join();
    if (stuck) zebRelease();
    EXPECT_EQ(wrong, 0);
    for (const std::string &text : firstWrong) EXPECT_EQ(text, "");
    // The callers did meet attached channels, not only a released library.
    EXPECT_GE(whole, 400);
    (void)refused;
}

// Library-wide settings changed from one thread while a download and an
// upload run on another: every value is taken whole, the transfers stay
// byte-exact.
using SettingsWhileRunning = FakeTransferTest;

TEST_F(SettingsWhileRunning, TransfersStayExact) {
    const std::string down = BinaryBytes(200000, 7);
    const std::string up = BinaryBytes(150000, 9);
    WriteFile(Dir.File("up.bin"), up);
    fake::DataOptions pieces;
    pieces.Piece = 4000;
    fake::DataLink data;
    fake::Server server(LoggedOn({data.Pasv(), data.Download("RETR down.bin", down, pieces), data.Pasv(),
                                  data.Upload("STOR up.bin"), fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, true);
    std::atomic<bool> stop{false};
    std::thread changer([&stop] {
        const int32_t sleeps[] = {-1, 0, 1, 2};
        const int32_t blocks[] = {128, 1024, 8192, 5000};
        for (uint32_t i = 0; !stop; ++i) {
            // Stored as zebSetInteger stores them; the export itself would
            // also write channel 0's log line buffer, which belongs to the
            // thread that runs the channel.
            Settings.SleepTime = sleeps[i % 4];
            Settings.BlockSize = static_cast<uint32_t>(blocks[i % 4]);
            Settings.LineWait = 1000 + static_cast<int32_t>(i % 2);
            Settings.ResponseWait = 3000 + static_cast<int32_t>(i % 2);
            Settings.StateDelay = static_cast<int32_t>(i % 2);
            Settings.BlockDelay = 0;
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(zebGetFile(0, "down.bin"), 0);
    EXPECT_EQ(zebPutFile(0, "up.bin"), 0);
    stop = true;
    changer.join();
    EXPECT_EQ(Local("down.bin"), down);
    ASSERT_EQ(data.Uploads().size(), 1u);
    EXPECT_EQ(data.Uploads()[0], up);
    EXPECT_EQ(zebClose(0), 0);
    EXPECT_EQ(server.ProblemText(), "");
}

}  // namespace
