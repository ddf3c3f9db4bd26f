// The platform's addresses of either family: numeric texts both ways, and a
// connection over IPv6 loopback through the family-aware socket calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/library.h"

namespace {

// Attached, so that the sockets library has been started on Win32.
using PlatformAddress = AttachedTest<1>;

struct AddressTextCase {
    const char *Text;
    int32_t Family;       // 0: not a numeric address
    const char *Written;  // the text it reads back as
};

TEST_F(PlatformAddress, NumericTextsBothWays) {
    const AddressTextCase cases[] = {
        {"127.0.0.1", kPlatFamilyV4, "127.0.0.1"},
        {"::1", kPlatFamilyV6, "::1"},
        {"2001:db8:0:0:0:0:0:1", kPlatFamilyV6, "2001:db8::1"},
        {"::ffff:10.1.2.3", kPlatFamilyV6, "::ffff:10.1.2.3"},
        {"[::1]", 0, ""},  // brackets belong to URLs and the caller strips them
        {"localhost", 0, ""},
        {"1.2.3.256", 0, ""},
        {"", 0, ""},
    };
    for (const AddressTextCase &c : cases) {
        SCOPED_TRACE(c.Text);
        PlatAddress address;
        EXPECT_EQ(PlatAddressFromText(c.Text, &address), c.Family != 0);
        EXPECT_EQ(address.Family, c.Family);
        if (c.Family == 0) continue;
        char text[kPlatAddressTextSize];
        EXPECT_EQ(PlatAddressToText(&address, text, sizeof text), std::string(c.Written).size());
        EXPECT_EQ(std::string(text), c.Written);
        // A buffer too small for every address gets nothing.
        char small[kPlatAddressTextSize - 1] = "x";
        EXPECT_EQ(PlatAddressToText(&address, small, sizeof small), 0u);
        EXPECT_EQ(small[0], 'x');
    }
}

TEST_F(PlatformAddress, ConnectionOverIpv6Loopback) {
    PlatAddress loopback;
    ASSERT_TRUE(PlatAddressFromText("::1", &loopback));
    int32_t listener = PlatSocketOpenFamily(kPlatFamilyV6);
    ASSERT_GT(listener, 0);
    ASSERT_EQ(PlatSocketBindAddress(static_cast<uint32_t>(listener), &loopback), 0);
    ASSERT_EQ(PlatSocketListen(static_cast<uint32_t>(listener), 1), 0);
    PlatAddress bound;
    ASSERT_EQ(PlatSocketLocalAddressOf(static_cast<uint32_t>(listener), &bound), 0);
    EXPECT_EQ(bound.Family, kPlatFamilyV6);
    EXPECT_NE(bound.Port, 0);

    int32_t client = PlatSocketOpenFamily(kPlatFamilyV6);
    ASSERT_GT(client, 0);
    ASSERT_EQ(PlatSocketConnectAddress(static_cast<uint32_t>(client), &bound), 0);
    PlatAddress peer;
    int32_t accepted = PlatSocketAcceptAddress(static_cast<uint32_t>(listener), &peer);
    ASSERT_GT(accepted, 0);
    PlatAddress clientSide;
    ASSERT_EQ(PlatSocketLocalAddressOf(static_cast<uint32_t>(client), &clientSide), 0);
    EXPECT_EQ(peer.Family, kPlatFamilyV6);
    EXPECT_EQ(peer.Port, clientSide.Port);
    char text[kPlatAddressTextSize];
    PlatAddressToText(&peer, text, sizeof text);
    EXPECT_EQ(std::string(text), "::1");

    EXPECT_EQ(PlatSocketSend(static_cast<uint32_t>(client), "six", 3), 3);
    char got[4] = {};
    EXPECT_EQ(PlatSocketRecv(static_cast<uint32_t>(accepted), got, 3), 3);
    EXPECT_EQ(std::string(got), "six");
    // The IPv4-only calls keep working on the same kind of handle.
    EXPECT_EQ(PlatSocketPoll(static_cast<uint32_t>(client), PlatPollWrite), 1);
    PlatSocketClose(static_cast<uint32_t>(accepted));
    PlatSocketClose(static_cast<uint32_t>(client));
    PlatSocketClose(static_cast<uint32_t>(listener));
}

TEST_F(PlatformAddress, LookupGivesEitherFamilyAndUnknownHostsFail) {
    PlatAddress found[8];
    int32_t n = PlatHostLookupAddresses("::1", found, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(found[0].Family, kPlatFamilyV6);
    n = PlatHostLookupAddresses("127.0.0.1", found, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(found[0].Family, kPlatFamilyV4);
    EXPECT_LE(PlatHostLookupAddresses("no-such-host.invalid", found, 8), -11001);
}

}  // namespace
