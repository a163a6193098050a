/*
 * Checks the rules that decide which addresses and interface names count as local. Addresses go in
 * as text and must parse strictly as a whole, so a familiar prefix such as fd or 10. is not
 * enough. The bind address rule builds on the same classification and gives nothing for an address
 * that is not private.
 */
#include "lan/lan_address_policy.h"

#include <gtest/gtest.h>

using namespace wendl;

namespace {

TEST(LanAddressPolicyTest, PrivateAddressesAreParsedNotMatchedByPrefix)
{
    const struct {
        const char *address;
        bool isPrivate;
    } cases[] = {
        {"192.168.001.010", true}, // leading zeros are decimal
        {"172.31.255.255", true},
        {"169.254.1.1", true},
        {"10.0.0.1", true},
        {"127.0.0.2", true},
        {"FD12::1%eth0", true},
        {"fc00::1", true},
        {"::1", true},
        {"172.32.0.1", false},
        {"172.15.0.1", false},
        {"8.8.8.8", false},
        {"fe80::1", false},
        {"2001:db8::1", false},
        {"fc::1", false},  // 00fc::1 is global
        {"fdzz", false},   // not an address at all
        {"fd", false},
        {"::ffff:10.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.1.5", false},
        {"256.1.1.1", false},
        {"0x0a.0.0.1", false},
        {"+10.0.0.1", false},
        {" 10.0.0.1", false},
        {"10.0.0.1 ", false},
        {"10..0.1", false},
        {"0010.0.0.1", false},
        {"", false},
        {"localhost", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isPrivateLanAddress(QString::fromLatin1(c.address)), c.isPrivate);
    }
}

TEST(LanAddressPolicyTest, BindAddressDropsTheZoneOfPrivateAddressesOnly)
{
    EXPECT_EQ(privateLanBindAddress(QStringLiteral("fd00::5%wlan0")), QStringLiteral("fd00::5"));
    // Only the zone is removed; the letter case of the address stays as given.
    EXPECT_EQ(privateLanBindAddress(QStringLiteral("FD00::5%wlan0")), QStringLiteral("FD00::5"));
    EXPECT_EQ(privateLanBindAddress(QStringLiteral("192.168.1.4")), QStringLiteral("192.168.1.4"));
    EXPECT_EQ(privateLanBindAddress(QStringLiteral("fe80::5%wlan0")), std::nullopt);
    EXPECT_EQ(privateLanBindAddress(QStringLiteral("8.8.4.4")), std::nullopt);
}

TEST(LanAddressPolicyTest, TunnelsVpnsAndBridgesAreNotLanInterfaces)
{
    // The names mix cases, and the marker may stand inside the name, as in my-vpn.
    for (const char *name : {"tun0", "wg0", "docker0", "Tailscale", "my-vpn", "rmnet_data0", "veth12ab",
                             "OpenVPN TAP", "ZeroTier One"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isLanInterface(QString::fromLatin1(name)));
    }
    for (const char *name : {"wlan0", "eth0", "en0", "Ethernet 2", "Wi-Fi"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isLanInterface(QString::fromLatin1(name)));
    }
}

} // namespace
