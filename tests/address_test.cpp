// The platform's addresses of either family: numeric texts both ways, and a
// connection over IPv6 loopback through the family-aware socket calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/library.h"

#ifndef _WIN32
#include <netdb.h>

#include "platform/posix_sockets.h"
#endif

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

// Only names that never leave the machine: numeric ones, and "localhost",
// which /etc/hosts answers (a name it lacks would go to the name server).
TEST_F(PlatformAddress, LookupGivesEitherFamily) {
    PlatAddress found[8];
    int32_t n = PlatHostLookupAddresses("::1", found, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(found[0].Family, kPlatFamilyV6);
    n = PlatHostLookupAddresses("127.0.0.1", found, 8);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(found[0].Family, kPlatFamilyV4);
    n = PlatHostLookupAddresses("localhost", found, 8);
    ASSERT_GE(n, 1);
    bool loopback = false;
    for (int32_t i = 0; i < n; ++i) {
        const PlatAddress &a = found[i];
        loopback = loopback || (a.Family == kPlatFamilyV4 && a.Bytes[0] == 127) ||
                   (a.Family == kPlatFamilyV6 && a.Bytes[15] == 1);
    }
    EXPECT_TRUE(loopback);
}

#ifndef _WIN32
// How the resolver's failures leave the layer, without asking a name server
// for a name that does not exist: the Windows Sockets numbers of an unknown
// host and its kin (Winsock's getaddrinfo gives those itself).
TEST(PlatformLookupErrors, ResolverFailuresAreWindowsSocketsNumbers) {
    const struct {
        int Resolver;
        int32_t Code;
    } cases[] = {
        {EAI_NONAME, 11001},  // "Host does not exist."
        {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003},
        {EAI_FAMILY, 11001},
        {EAI_MEMORY, 10055},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Resolver);
        EXPECT_EQ(PosixLookupError(c.Resolver), c.Code);
    }
}
#endif

}  // namespace
