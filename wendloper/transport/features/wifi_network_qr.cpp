/*
 * Builds the Wi-Fi QR text by validating both values first, then escaping each and joining them
 * with the fixed field marks.
 */
#include "transport/features/wifi_network_qr.h"

#include "core/errors.h"
#include "lan/hotspot_parameters.h"

#include <algorithm>

namespace wendloper {

namespace {

bool hexadecimalOnly(const QString &value)
{
    return std::all_of(value.begin(), value.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    });
}

QString escaped(const QString &value)
{
    QString text;
    text.reserve(value.size() * 2 + 2);
    for (const QChar c : value) {
        if (c == u'\\' || c == u';' || c == u',' || c == u':' || c == u'"') {
            text += u'\\';
        }
        text += c;
    }
    // Hexadecimal digits never need a backslash, so quotes and escapes do not meet in one value:
    // cafe1234 becomes "cafe1234" with the quotes, while a;b becomes a\;b without them.
    return hexadecimalOnly(value) ? u'"' + text + u'"' : text;
}

} // namespace

QString wifiNetworkQr(const QString &password, const QString &ssid)
{
    if (!wendl::HotspotParameters::validSsid(ssid) || !wendl::HotspotParameters::validPassword(password)) {
        wendl::raise<wendl::FormatError>("Invalid protected Wi-Fi network");
    }
    return QStringLiteral("WIFI:T:WPA;S:") + escaped(ssid) + QStringLiteral(";P:") + escaped(password) +
           QStringLiteral(";;");
}

} // namespace wendloper
