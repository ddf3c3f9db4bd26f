// A channel logged on to the scripted FTP server, with small time-outs, a
// local directory of its own and its debug log, for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame/log.h"
#include "support/fake_data.h"
#include "support/fake_server.h"
#include "support/files.h"
#include "support/library.h"
#include "zeb32.h"

// Other processes on the machine (test runs of other trees) place their
// active-mode windows by the same rule, start them at the same port and may
// be listening there right now. Starting somewhere inside the window makes
// a clash with them unlikely; tests that are about the window's own order
// keep its start.
inline void SpreadActivePorts(int32_t channel) {
    Channel *record = ChannelTable[channel];
    std::random_device random;
    zebSetInteger(channel, ZEB_SET_DATA_PORT, record->DataPortLow + 16 + static_cast<int32_t>(random() % 96));
}

// The greeting and the login, followed by the given steps.
inline fake::Script LoggedOn(std::vector<fake::Step> steps) {
    fake::Script script{fake::Send("220 Service ready\r\n"), fake::Reply("USER", "331 Password required.\r\n"),
                        fake::Reply("PASS", "230 Logged in.\r\n")};
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

class FakeTransferTest : public AttachedTest<1> {
protected:
    void SetUp() override {
        AttachedTest<1>::SetUp();
        // Every wait of a failing test stays short.
        zebSetInteger(0, ZEB_SET_RESPONSE_WAIT, 3000);
        zebSetInteger(0, ZEB_SET_DATA_CONNECT_WAIT, 3000);
        zebSetInteger(0, ZEB_SET_SLEEP_TIME, 1);
        zebSetInteger(0, ZEB_SET_LINE_WAIT, 1000);
        ASSERT_EQ(zebSetLocalDir(0, Dir.Path.c_str()), 0);
        ASSERT_GT(zebSetString(0, ZEB_STR_OPEN_LOG, LogDir.File("zeb.log").c_str()), 0);
    }
    void TearDown() override {
        // zebRelease closes neither sockets nor logs. A listener that a
        // failed transfer left open would still hold its port when the next
        // test's attach places its window on the same ports, and an open
        // log would keep its directory from going.
        zebAbort(0);
        CloseLog(Record());
        AttachedTest<1>::TearDown();
    }
    void Connect(const fake::Server &server, bool passive, bool spreadPorts = true) {
        zebSetInteger(0, ZEB_SET_SERVER_PORT, server.Port());
        zebSetInteger(0, ZEB_SET_PASSIVE_MODE, passive ? 1 : 0);
        if (!passive && spreadPorts) SpreadActivePorts(0);
        ASSERT_EQ(zebConnect(0, "127.0.0.1", "anna", "secret"), 0);
    }
    std::string Log() const { return ReadFile(LogDir.File("zeb.log")); }
    bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }
    std::string Local(const std::string &name) const { return ReadFile(Dir.File(name)); }
    // The commands after the login.
    static std::vector<std::string> AfterLogin(const fake::Server &server) {
        std::vector<std::string> commands = server.Commands();
        if (commands.size() < 2) return {};
        return std::vector<std::string>(commands.begin() + 2, commands.end());
    }
    TempDir Dir;     // the channel's local directory
    TempDir LogDir;  // the debug log
};

// The same, run once in passive and once in active mode.
class FakeTransferInMode : public FakeTransferTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Passive() const { return GetParam(); }
    // The server's side of making the data connection in this mode.
    fake::Step DataConnection(fake::DataLink &data) const { return Passive() ? data.Pasv() : data.Port(); }
};

inline std::string ModeName(const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Passive" : "Active"; }

// The data connection ends with a reset once the bytes have been read, and
// the server reports the transfer aborted.
inline fake::DataOptions ResetAfterTheBytes() {
    fake::DataOptions reset;
    reset.PauseBeforeEndMs = 100;
    reset.ResetAtEnd = true;
    reset.Final = "426 Connection closed; transfer aborted.\r\n";
    return reset;
}

// Bytes of every value, zeros and line ends included, in a fixed order.
inline std::string BinaryBytes(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char &c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}
