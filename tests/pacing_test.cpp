// The opt-in tuning of the fixed pacing: ZEB_SET_CLOSE_PAUSE and
// ZEB_SET_LOGIN_PAUSE. Their codes and stored values, and that at their
// defaults the library makes exactly the designed pauses while at 0 it makes
// none. The pauses are watched through the sleep seam (which still sleeps),
// so nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/settings.h"
#include "support/transfer_fixture.h"
#include "transport/socket.h"
#include "zeb32.h"

namespace {

struct Pause {
    uint32_t Ms;
    bool LockHeld;  // LibraryLock was held by the sleeping thread
};

std::mutex PausesMutex;
std::vector<Pause> Pauses;
std::thread::id Watched;

bool HeldByAnother() {
    bool free = false;
    std::thread other([&] {
        free = PlatLockTry(&LibraryLock);
        if (free) PlatLockLeave(&LibraryLock);
    });
    other.join();
    return !free;
}

void WatchSleep(uint32_t ms) {
    if (std::this_thread::get_id() == Watched) {
        // Only a long pause is worth the thread that looks at the lock.
        bool held = ms >= 20 && HeldByAnother();
        std::lock_guard<std::mutex> guard(PausesMutex);
        Pauses.push_back({ms, held});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Records the pauses of this thread while it lives.
struct PauseWatch {
    PauseWatch() {
        Pauses.clear();
        Watched = std::this_thread::get_id();
        Seams.Sleep = WatchSleep;
    }
    ~PauseWatch() { Seams.Sleep = nullptr; }
    // How many pauses of exactly ms were taken, and of those how many with
    // the lock held.
    std::pair<int, int> Count(uint32_t ms) const {
        std::lock_guard<std::mutex> guard(PausesMutex);
        int all = 0, locked = 0;
        for (const Pause &p : Pauses) {
            if (p.Ms != ms) continue;
            ++all;
            if (p.LockHeld) ++locked;
        }
        return {all, locked};
    }
    // The longest pause taken.
    uint32_t Longest() const {
        std::lock_guard<std::mutex> guard(PausesMutex);
        uint32_t longest = 0;
        for (const Pause &p : Pauses) longest = p.Ms > longest ? p.Ms : longest;
        return longest;
    }
};

using Pacing = FakeTransferTest;

}  // namespace

TEST(PacingSettings, CodesStoreAPercentageAndTheOthersBelow100StayUnused) {
    SettingsGuard restore;
    EXPECT_EQ(LibrarySettings{}.ClosePause, 100);
    EXPECT_EQ(LibrarySettings{}.LoginPause, 100);
    ASSERT_EQ(zebAttach(2, 0), 1);
    const struct {
        int32_t Value, Stored;
    } cases[] = {{0, 0}, {50, 50}, {100, 100}, {1000, 1000}, {5000, 1000}, {-5, 0}};
    for (int32_t code : {ZEB_SET_CLOSE_PAUSE, ZEB_SET_LOGIN_PAUSE}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(code) + ": " + std::to_string(c.Value));
            EXPECT_EQ(zebSetInteger(1, code, c.Value), c.Stored);
            EXPECT_EQ(code == ZEB_SET_CLOSE_PAUSE ? Settings.ClosePause : Settings.LoginPause, c.Stored);
        }
    }
    for (int32_t unused : {7, 20, 21, 24, 25, 99, 102}) {
        LibrarySettings before = Settings;
        EXPECT_EQ(zebSetInteger(0, unused, 0), -1) << unused;
        EXPECT_EQ(Settings.ClosePause, before.ClosePause);
        EXPECT_EQ(Settings.LoginPause, before.LoginPause);
    }
    zebRelease();
}

TEST(PacingSettings, ClosePauseScalesTheLockHeldAfterAClose) {
    SettingsGuard restore;
    ASSERT_EQ(zebAttach(1, 0), 1);
    const struct {
        int32_t Percent, Pause;
        uint32_t Held;
    } cases[] = {{100, 500, 250}, {100, 125, 62}, {50, 500, 125}, {0, 500, 0}, {0, 125, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Percent) + "% of " + std::to_string(c.Pause));
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, c.Percent);
        int32_t s = SocketCreate();
        ASSERT_GT(s, 0);
        PauseWatch watch;
        EXPECT_EQ(SocketClose(static_cast<uint32_t>(s), c.Pause), 1);
        EXPECT_EQ(watch.Longest(), c.Held);
        if (c.Held > 0) {
            EXPECT_EQ(watch.Count(c.Held), std::make_pair(1, 1));
        }
    }
    zebRelease();
}

// The pause after the data connection of each transfer and at the close:
// the defaults hold the lock for 62 ms after a download, 250 ms after an
// upload and 250 ms at zebClose; at 0 no pause holds it at all.
TEST_F(Pacing, TransfersAndTheCloseMakeTheDesignedPausesOrNone) {
    const std::string bytes = BinaryBytes(3000);
    ASSERT_TRUE(WriteFile(Dir.File("up.bin"), bytes));
    for (int32_t percent : {100, 0}) {
        SCOPED_TRACE(percent);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, percent);
        fake::DataLink get, put;
        fake::Server server(LoggedOn({get.Pasv(), get.Download("RETR f.bin", bytes), put.Pasv(),
                                      put.Upload("STOR up.bin"), fake::Reply("QUIT", "221 Bye.\r\n")}));
        Connect(server, true);
        PauseWatch watch;
        EXPECT_EQ(zebGetFile(0, "f.bin"), 0);
        std::pair<int, int> afterDownload = watch.Count(62);
        EXPECT_EQ(zebPutFile(0, "up.bin"), 0);
        std::pair<int, int> afterUpload = watch.Count(250);
        EXPECT_EQ(zebClose(0), 0);
        std::pair<int, int> afterClose = watch.Count(250);
        if (percent == 100) {
            EXPECT_EQ(afterDownload, std::make_pair(1, 1));
            EXPECT_EQ(afterUpload, std::make_pair(1, 1));
            EXPECT_EQ(afterClose, std::make_pair(2, 2));
        } else {
            // What is left are the waits of SleepTime (1 ms here); the
            // upload's CloseDelay (50 ms) is a setting of its own.
            EXPECT_EQ(afterDownload.first + afterUpload.first + afterClose.first, 0);
            EXPECT_LE(watch.Longest(), 1u);
        }
        EXPECT_EQ(Local("f.bin"), bytes);
        EXPECT_EQ(put.Uploads(), std::vector<std::string>{bytes});
        EXPECT_EQ(server.ProblemText(), "");
    }
}

// The answer to PASS is looked at 200 ms later than other replies, and every
// look waits SleepTime + 100 ms first; LoginPause 0 leaves both out.
TEST_F(Pacing, LoginPausesAreTheDesignedOnesOrNone) {
    zebSetInteger(0, ZEB_SET_SLEEP_TIME, 5);
    for (int32_t percent : {100, 0}) {
        SCOPED_TRACE(percent);
        zebSetInteger(0, ZEB_SET_LOGIN_PAUSE, percent);
        fake::Server server(LoggedOn({fake::Reply("QUIT", "221 Bye.\r\n")}));
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
        PauseWatch watch;
        ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0);
        // Steps until the one that sent PASS; it set the wait before its reply.
        uint32_t before = 0, after = 0;
        int32_t r = 1;
        while (r > 0 && Record()->PrevState != 106) {
            before = PlatTick();
            r = zebDriver(0);
            after = PlatTick();
        }
        ASSERT_EQ(r, 107);
        // WaitUntil = the step's tick (between before and after) + extra.
        int32_t extra = percent * 2;  // 200 ms at 100 %
        EXPECT_GE(static_cast<int32_t>(Record()->WaitUntil - before), extra);
        EXPECT_LE(static_cast<int32_t>(Record()->WaitUntil - after), extra);
        while (r > 0) r = zebDriver(0);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(zebGetInteger(0, ZEB_GET_SERVER_CODE), 230);
        std::pair<int, int> looks = watch.Count(105);  // SleepTime + 100
        if (percent == 100) {
            EXPECT_GE(looks.first, 1);
        } else {
            EXPECT_EQ(looks.first, 0);
            EXPECT_LE(watch.Longest(), 5u);  // only the waits of SleepTime
        }
        zebSetInteger(0, ZEB_SET_AUTO_CALL, 1);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 0);
        EXPECT_EQ(zebClose(0), 0);
        zebSetInteger(0, ZEB_SET_CLOSE_PAUSE, 100);
    }
}
