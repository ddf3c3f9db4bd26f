// TCP keepalive on the control and data connections (code 170), read back
// from the library's own sockets with getsockopt.
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "frame/channel.h"
#include "support/transfer_fixture.h"

namespace {

// Windows names TCP_KEEPIDLE TCP_KEEPALIVE (3); the mingw headers have
// neither it nor TCP_KEEPINTVL (17).
#if defined(_WIN32)
constexpr int kIdleOption = 3;
constexpr int kIntervalOption = 17;
#else
constexpr int kIdleOption = TCP_KEEPIDLE;
constexpr int kIntervalOption = TCP_KEEPINTVL;
#endif

// An option's value, or -1 when the system does not let it be read.
int Option(uint32_t socket, int level, int name) {
    int value = 0;
#if defined(_WIN32)
    int size = sizeof value;
    if (getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char *>(&value), &size) != 0) return -1;
#else
    socklen_t size = sizeof value;
    if (getsockopt(static_cast<int>(socket), level, name, &value, &size) != 0) return -1;
#endif
    return value;
}

struct KeepAlive {
    int On;        // SO_KEEPALIVE
    int Idle;      // seconds
    int Interval;  // seconds
};

KeepAlive KeepAliveOf(uint32_t socket) {
    return {Option(socket, SOL_SOCKET, SO_KEEPALIVE) != 0 ? 1 : 0, Option(socket, IPPROTO_TCP, kIdleOption),
            Option(socket, IPPROTO_TCP, kIntervalOption)};
}

// Keepalive on, with the idle time and the interval, where the system lets
// them be read (Wine's getsockopt does not know them: the times are then
// left to the platforms that do, and said so).
void ExpectKeepAlive(uint32_t socket, int idle, int interval) {
    KeepAlive k = KeepAliveOf(socket);
    EXPECT_EQ(k.On, 1);
    if (Option(socket, IPPROTO_TCP, kIdleOption) <= 0) {
        std::printf("(the system does not let TCP_KEEPIDLE be read; SO_KEEPALIVE checked alone)\n");
        return;
    }
    EXPECT_EQ(k.Idle, idle);
    EXPECT_EQ(k.Interval, interval);
}

using KeepAliveTest = FakeTransferTest;

TEST_F(KeepAliveTest, ControlConnectionProbesAfterSixtySecondsByDefault) {
    fake::Server server(LoggedOn({fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    EXPECT_EQ(zebGetInteger(0, ZEB_SET_KEEPALIVE), 60);
    Connect(server, true);
    const uint32_t control = static_cast<uint32_t>(zebGetInteger(0, ZEB_GET_CONTROL_SOCK));
    ASSERT_NE(control, 0u);
    ExpectKeepAlive(control, 60, 60);

    // A new value reaches the control connection that stands; 0 turns it off.
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, 10), 10);
    ExpectKeepAlive(control, 10, 10);  // probes never less often than the idle time
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, 0), 0);
    EXPECT_EQ(KeepAliveOf(control).On, 0);
    EXPECT_EQ(zebClose(0), 0);
}

TEST_F(KeepAliveTest, ValuesOutsideTheRangeAreRefusedAndChangeNothing) {
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, 600), 600);
    for (int32_t value : {-1, 32768, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, value), ZEB_CANNOT_COMPLY) << value;
        EXPECT_EQ(zebGetInteger(0, ZEB_SET_KEEPALIVE), 600) << value;
    }
    EXPECT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, 32767), 32767);
}

using KeepAliveInMode = FakeTransferInMode;
INSTANTIATE_TEST_SUITE_P(Modes, KeepAliveInMode, ::testing::Values(true, false), ModeName);

// The data connection of either mode gets it too, read while the transfer
// runs (caller-driven, so that the test looks between two steps).
TEST_P(KeepAliveInMode, DataConnectionProbesToo) {
    fake::DataOptions slow;
    slow.PauseBeforeEndMs = 1500;
    fake::DataLink data;
    fake::Server server(LoggedOn({DataConnection(data), data.Download("RETR f.txt", "payload", slow),
                                  fake::Serve({{"QUIT", "221 Bye.\r\n"}})}));
    Connect(server, Passive());
    ASSERT_EQ(zebSetInteger(0, ZEB_SET_KEEPALIVE, 45), 45);
    zebSetInteger(0, ZEB_SET_AUTO_CALL, 0);
    ASSERT_EQ(zebGetFile(0, "f.txt"), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int32_t r = 1;
    while (r > 0 && Record()->FileHandle == 0 && std::chrono::steady_clock::now() < deadline) r = zebDriver(0);
    ASSERT_NE(Record()->FileHandle, 0) << "the transfer never reached its data";
    const uint32_t socket = Record()->DataSock;
    ASSERT_NE(socket, 0u);
    ExpectKeepAlive(socket, 45, 45);
    while (r > 0 && std::chrono::steady_clock::now() < deadline) r = zebDriver(0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Local("f.txt"), "payload");
}

}  // namespace
