// Fixtures for tests that need the library attached, and a guard that puts
// the library-wide settings back, since they outlive zebRelease by design.
#pragma once

#include <gtest/gtest.h>

#include "frame/channel.h"
#include "frame/settings.h"
#include "zeb32.h"

// Every setting equal. Compared value by value: the atomics leave padding
// between them that a copy need not carry over.
inline bool SameSettings(const LibrarySettings &a, const LibrarySettings &b) {
    return a.ConnectWait == b.ConnectWait && a.StateDelay == b.StateDelay && a.ResponseWait == b.ResponseWait &&
           a.BlockDelay == b.BlockDelay && a.BlockWait == b.BlockWait && a.SleepTime == b.SleepTime &&
           a.CloseDelay == b.CloseDelay && a.BlockSize == b.BlockSize && a.DataConnectWait == b.DataConnectWait &&
           a.AddressChoice == b.AddressChoice && a.NameSeparator == b.NameSeparator && a.LineWait == b.LineWait &&
           a.ClosePause == b.ClosePause && a.LoginPause == b.LoginPause;
}

struct SettingsGuard {
    SettingsGuard() : Saved(Settings) {}
    ~SettingsGuard() { Settings = Saved; }
    LibrarySettings Saved;
};

// Attaches Channels channels for the test and releases them afterwards, also
// when the test fails half-way.
template <int Channels>
class AttachedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zebAttach(Channels, 0), 1); }
    void TearDown() override { zebRelease(); }
    Channel *Record(int index = 0) { return ChannelTable[index]; }
    SettingsGuard Restore;
};

// Gives the channel a control connection, as a connect would: the socket in
// ControlSock and in the control queue. zebRelease closes it.
inline void AttachControl(Channel *channel, uint32_t socket) {
    channel->ControlSock = socket;
    channel->ControlQueue.Sock = socket;
}
