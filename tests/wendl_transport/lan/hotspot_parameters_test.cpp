/*
 * Checks with tables of good and bad values which network names, passwords, addresses and ports
 * make valid hotspot parameters, and what is built from them. The static checks are tested alone
 * first; the constructor and fromPrivateMap then have to refuse bad fields with one common
 * message, so a caller cannot tell from it which field was wrong. The last tests cover the CBOR
 * map form and the WebSocket URL, which both start from a validly built object.
 */
#include "lan/hotspot_parameters.h"

#include "support/expect_error.h"

#include <QCborArray>

#include <gtest/gtest.h>

using namespace wendl;

namespace {

const QString kHost = QStringLiteral("192.168.49.1");
const QString kPassword = QStringLiteral("correct horse");
const QString kSsid = QStringLiteral("DIRECT-wendl");

TEST(HotspotParametersTest, SsidRules)
{
    // The limit counts UTF-8 bytes, not characters: U+20AC takes three bytes, so ten of them make
    // 30 and pass, while eleven make 33 and exceed 32. Control characters and text that has no
    // UTF-8 form are refused however short they are.
    const struct {
        const char *name;
        QString ssid;
        bool valid;
    } cases[] = {
        {"32 ASCII bytes", QString(32, QLatin1Char('s')), true},
        {"33 ASCII bytes", QString(33, QLatin1Char('s')), false},
        {"ten three-byte letters", QString(10, QChar(0x20ac)), true},
        {"eleven three-byte letters", QString(11, QChar(0x20ac)), false},
        {"tab", QStringLiteral("a\tb"), false},
        {"delete", QStringLiteral("a") + QChar(0x7f), false},
        {"empty", QString(), false},
        {"lone surrogate", QString(QChar(0xd800)), false},
        {"space and accents", QStringLiteral("Café 49"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HotspotParameters::validSsid(c.ssid), c.valid);
    }
}

TEST(HotspotParametersTest, PasswordRules)
{
    // The length must be 8 to 63 and the characters printable ASCII, with '~' as the last of them.
    // The rows with a non-ASCII letter or a newline have nine characters, so the length cannot be
    // what refuses them.
    const struct {
        const char *name;
        QString password;
        bool valid;
    } cases[] = {
        {"8 characters", QString(8, QLatin1Char('p')), true},
        {"63 characters", QString(63, QLatin1Char('~')), true},
        {"7 characters", QString(7, QLatin1Char('p')), false},
        {"64 characters", QString(64, QLatin1Char('p')), false},
        {"non-ASCII letter", QStringLiteral("passwörd1"), false},
        {"e acute", QStringLiteral("password") + QChar(0xe9), false},
        {"newline", QStringLiteral("pass\nword"), false},
        {"spaces", QStringLiteral("pass word"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HotspotParameters::validPassword(c.password), c.valid);
    }
}

TEST(HotspotParametersTest, HotspotAddresses)
{
    // Private and link-local IPv4 addresses pass; loopback, public and IPv6 ones do not. The text
    // must also be the plain form of four decimal numbers: a leading zero, a sign, a blank or a
    // missing number is refused rather than normalized.
    const struct {
        const char *address;
        bool valid;
    } cases[] = {
        {"192.168.49.1", true},    {"10.0.0.1", true},      {"172.16.0.1", true},    {"169.254.3.4", true},
        {"127.0.0.1", false},      {"203.0.113.1", false},  {"192.168.1.256", false}, {"192.168.01.1", false},
        {"010.0.0.1", false},      {"192.168.1", false},    {"192.168.1.1.1", false}, {"192.168.1.+1", false},
        {" 192.168.1.1", false},   {"fd00::1", false},      {"1000.1.1.1", false},    {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(HotspotParameters::isHotspotAddress(QString::fromLatin1(c.address)), c.valid);
    }
}

TEST(HotspotParametersTest, SameSubnetComparesThePrefixBits)
{
    const struct {
        const char *host;
        const char *address;
        int prefix;
        bool same;
    } cases[] = {
        {"192.168.49.1", "192.168.49.200", 24, true},
        {"192.168.49.1", "192.168.50.1", 24, false},
        {"192.168.49.1", "192.168.49.1", 32, true},
        {"192.168.49.1", "192.168.49.2", 32, false},
        // /20 keeps the top four bits of the third number: 48..63 agree, 64 does not.
        {"192.168.49.1", "192.168.63.9", 20, true},
        {"192.168.49.1", "192.168.48.9", 20, true},
        {"192.168.49.1", "192.168.64.9", 20, false},
        {"192.168.49.1", "192.168.47.9", 20, false},
        {"10.1.2.3", "10.200.0.1", 8, true},
        {"192.168.49.1", "192.168.49.1", 0, false},
        {"192.168.49.1", "192.168.49.1", 33, false},
        {"192.168.49.1", "127.0.0.1", 1, false},
        {"192.168.49.1", "192.168.049.1", 24, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(HotspotParameters::sameSubnet(QString::fromLatin1(c.host), QString::fromLatin1(c.address), c.prefix),
                  c.same);
    }
}

TEST(HotspotParametersTest, ConstructionRefusesEachBrokenField)
{
    const QString message = QStringLiteral("Invalid private hotspot parameters");
    EXPECT_NO_THROW(HotspotParameters(kHost, kPassword, 1, kSsid));
    EXPECT_NO_THROW(HotspotParameters(kHost, kPassword, 65535, kSsid));
    // The ports just outside 1 to 65535 fail; each later call then breaks one other field and
    // keeps the rest valid.
    test::expectError([] { HotspotParameters(kHost, kPassword, 0, kSsid); }, message);
    test::expectError([] { HotspotParameters(kHost, kPassword, 65536, kSsid); }, message);
    test::expectError([] { HotspotParameters(QStringLiteral("127.0.0.1"), kPassword, 8080, kSsid); }, message);
    test::expectError([] { HotspotParameters(kHost, QStringLiteral("short"), 8080, kSsid); }, message);
    test::expectError([] { HotspotParameters(kHost, kPassword, 8080, QString()); }, message);
}

TEST(HotspotParametersTest, PrivateMapRoundTripsInItsKeyOrder)
{
    const HotspotParameters parameters(kHost, kPassword, 8443, kSsid);
    const QCborMap map = parameters.toPrivateMap();
    QStringList keys;
    // QCborMap iterates in the order of insertion, so this list pins the order in which
    // toPrivateMap writes its keys.
    for (auto it = map.begin(); it != map.end(); ++it) {
        keys << it.key().toString();
    }
    EXPECT_EQ(keys, (QStringList{"ssid", "password", "host", "port"}));
    EXPECT_TRUE(map.value(QStringLiteral("port")).isInteger());
    EXPECT_EQ(HotspotParameters::fromPrivateMap(map), parameters);
}

TEST(HotspotParametersTest, PrivateMapWithWrongTypesIsRefused)
{
    const QCborMap good = HotspotParameters(kHost, kPassword, 8443, kSsid).toPrivateMap();
    // An undefined value stands for removing the key; any other value replaces the good one. No
    // conversion is attempted: 8443.0 is refused although it equals a valid port.
    const struct {
        const char *name;
        QString key;
        QCborValue value;
    } cases[] = {
        {"port as text", QStringLiteral("port"), QStringLiteral("8443")},
        {"port as float", QStringLiteral("port"), 8443.0},
        {"port out of range", QStringLiteral("port"), qint64(1) << 33},
        {"host missing", QStringLiteral("host"), QCborValue()},
        {"ssid as bytes", QStringLiteral("ssid"), QByteArray("DIRECT")},
        {"password as list", QStringLiteral("password"), QCborArray{kPassword}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QCborMap map = good;
        if (c.value.isUndefined()) {
            map.remove(c.key);
        } else {
            map.insert(c.key, c.value);
        }
        test::expectError([&map] { HotspotParameters::fromPrivateMap(map); },
                          QStringLiteral("Invalid private hotspot parameters"));
    }
}

TEST(HotspotParametersTest, WebsocketUrlNeedsAWellFormedToken)
{
    const HotspotParameters parameters(kHost, kPassword, 8443, kSsid);
    EXPECT_EQ(parameters.websocket(QStringLiteral("abcdefghijklmnopqrstuv-_")).toString(),
              QStringLiteral("ws://192.168.49.1:8443/wendl/v1/abcdefghijklmnopqrstuv-_"));
    // The accepted token has 24 characters. These have 23, then 24 with a '/' that would split the
    // path, then 25.
    for (const QString &token : {QStringLiteral("abcdefghijklmnopqrstuvw"), QStringLiteral("abcdefghijklmnopqrstuvw/"),
                                 QStringLiteral("abcdefghijklmnopqrstuvwxy")}) {
        SCOPED_TRACE(token.toStdString());
        test::expectError([&] { parameters.websocket(token); }, QStringLiteral("Invalid hotspot transfer token"));
    }
}

} // namespace
