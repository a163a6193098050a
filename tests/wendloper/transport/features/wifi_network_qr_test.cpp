// The Wi-Fi QR text: escaping and quoting, refused networks, and each text read back from a drawn
// QR code and parsed by a reader of the public WIFI: format.

#include "transport/features/wifi_network_qr.h"

#include "core/errors.h"
#include "media/portable_qr.h"
#include "support/expect_error.h"
#include "support/qr_pixels.h"

#include <QMap>

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Reads "WIFI:" fields the way phone cameras do: fields end at an unescaped ';', a backslash
// takes the next character as it is, and a value wholly in double quotes loses them.
QMap<QString, QString> readWifi(const QString &text)
{
    QMap<QString, QString> fields;
    if (!text.startsWith(QLatin1String("WIFI:"))) {
        return fields;
    }
    QString field;
    bool escaping = false;
    bool quoted = false;
    for (const QChar c : text.mid(5)) {
        if (escaping) {
            field += c;
            escaping = false;
        } else if (c == u'\\') {
            escaping = true;
        } else if (c == u';') {
            const qsizetype colon = field.indexOf(u':');
            if (colon > 0) {
                QString value = field.mid(colon + 1);
                if (quoted && value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) {
                    value = value.mid(1, value.size() - 2);
                }
                fields.insert(field.left(colon), value);
            }
            field.clear();
            quoted = false;
        } else {
            // Only an unescaped quote can open a quoted value.
            if (c == u'"' && field.endsWith(u':')) {
                quoted = true;
            }
            field += c;
        }
    }
    return fields;
}

TEST(WifiNetworkQrTest, ValuesAreEscapedQuotedWhenHexadecimalAndReadBackUnchanged)
{
    const struct {
        QString ssid;
        QString password;
        QString text;
    } cases[] = {
        {QStringLiteral("Field camp"), QStringLiteral("correct horse"),
         QStringLiteral("WIFI:T:WPA;S:Field camp;P:correct horse;;")},
        {QStringLiteral("a;b,c:d\"e\\f"), QStringLiteral("p;a,s:s\"w\\d"),
         QStringLiteral("WIFI:T:WPA;S:a\\;b\\,c\\:d\\\"e\\\\f;P:p\\;a\\,s\\:s\\\"w\\\\d;;")},
        {QStringLiteral("CAFE1234"), QStringLiteral("0123456789abcdefABCDEF"),
         QStringLiteral("WIFI:T:WPA;S:\"CAFE1234\";P:\"0123456789abcdefABCDEF\";;")},
        // Not hexadecimal once a colon is in it: escaped, never quoted.
        {QStringLiteral("CAFE:12"), QStringLiteral("deadbeefg"), QStringLiteral("WIFI:T:WPA;S:CAFE\\:12;P:deadbeefg;;")},
        {QStringLiteral("Café ☕"), QString(63, QLatin1Char('x')),
         QStringLiteral("WIFI:T:WPA;S:Café ☕;P:") + QString(63, QLatin1Char('x')) + QStringLiteral(";;")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.ssid.toStdString());
        const QString text = wifiNetworkQr(row.password, row.ssid);
        EXPECT_EQ(text, row.text);
        const std::optional<QString> decoded = decodeQrPixels(wendl::test::drawnQr(PortableQr(text), 4));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, text);
        const QMap<QString, QString> fields = readWifi(*decoded);
        EXPECT_EQ(fields.value(QStringLiteral("T")), QStringLiteral("WPA"));
        EXPECT_EQ(fields.value(QStringLiteral("S")), row.ssid);
        EXPECT_EQ(fields.value(QStringLiteral("P")), row.password);
    }
}

TEST(WifiNetworkQrTest, NetworksThatAreNotValidHotspotParametersAreRefused)
{
    const struct {
        const char *name;
        QString ssid;
        QString password;
    } cases[] = {
        {"empty SSID", QString(), QStringLiteral("correct horse")},
        {"33-byte SSID", QString(33, QLatin1Char('s')), QStringLiteral("correct horse")},
        {"17 two-byte characters", QString(17, QChar(0x00e9)), QStringLiteral("correct horse")},
        {"control character", QStringLiteral("camp\n"), QStringLiteral("correct horse")},
        {"7-character password", QStringLiteral("camp"), QStringLiteral("1234567")},
        {"64-character password", QStringLiteral("camp"), QString(64, QLatin1Char('p'))},
        {"non-ASCII password", QStringLiteral("camp"), QStringLiteral("mot de passé")},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        wendl::test::expectError<wendl::FormatError>([&] { wifiNetworkQr(row.password, row.ssid); },
                                                     QStringLiteral("Invalid protected Wi-Fi network"));
    }
}

} // namespace
