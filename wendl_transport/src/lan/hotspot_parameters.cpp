/*
 * Validates the details one peer needs to join the other's hotspot and converts them to and from a
 * CBOR map and a WebSocket URL. The static rules do the checking, and the main constructor applies
 * them all, so fromPrivateMap only has to settle types and the port range before handing over. The
 * address rule also guards the subnet comparison, which parses both addresses without checking the
 * result again.
 */
#include "lan/hotspot_parameters.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "lan/lan_address_policy.h"

#include <algorithm>

namespace wendl {
namespace {

constexpr qsizetype kMaxSsidBytes = 32; // IEEE 802.11 SSID element
constexpr qsizetype kMinPassword = 8;   // WPA2 passphrase, IEEE 802.11i H.4.1
constexpr qsizetype kMaxPassword = 63;

[[noreturn]] void invalidParameters()
{
    raise<FormatError>("Invalid private hotspot parameters");
}

} // namespace

HotspotParameters::HotspotParameters(QString host, QString password, int port, QString ssid)
    : ssid_(std::move(ssid)), password_(std::move(password)), host_(std::move(host)), port_(port)
{
    // Checks the members, since the string parameters have been moved from.
    if (!validSsid(ssid_) || !validPassword(password_) || !isHotspotAddress(host_) || port_ < 1 || port_ > 65535) {
        invalidParameters();
    }
}

HotspotParameters HotspotParameters::fromPrivateMap(const QCborMap &map)
{
    const QCborValue ssid = map.value(QStringLiteral("ssid"));
    const QCborValue password = map.value(QStringLiteral("password"));
    const QCborValue host = map.value(QStringLiteral("host"));
    const QCborValue port = map.value(QStringLiteral("port"));
    // A missing key yields an undefined value, which fails these type tests like a wrong type
    // does.
    if (!ssid.isString() || !password.isString() || !host.isString() || !port.isInteger()) {
        invalidParameters();
    }
    const qint64 number = port.toInteger();
    // Tested before the narrowing to int: 4294967297 would otherwise turn into port 1.
    if (number < 1 || number > 65535) {
        invalidParameters();
    }
    return HotspotParameters(host.toString(), password.toString(), int(number), ssid.toString());
}

bool HotspotParameters::validSsid(const QString &ssid)
{
    // The limit counts bytes, not characters: 16 two-byte letters fit, 17 take 34 bytes and fail.
    if (ssid.isEmpty() || utf8Length(ssid) > kMaxSsidBytes) {
        return false;
    }
    for (const QChar c : ssid) {
        if (c.unicode() <= 0x1f || c.unicode() == 0x7f) {
            return false;
        }
    }
    // A lone surrogate has no UTF-8 form; toUtf8 would have replaced it.
    return QString::fromUtf8(ssid.toUtf8()) == ssid;
}

bool HotspotParameters::validPassword(const QString &password)
{
    if (password.size() < kMinPassword || password.size() > kMaxPassword) {
        return false;
    }
    for (const QChar c : password) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

bool HotspotParameters::isHotspotAddress(const QString &address)
{
    const auto numbers = parseIpv4Parts(address);
    if (!numbers || (*numbers)[0] == 127) {
        return false;
    }
    // Rebuilding the text from the numbers leaves one accepted spelling per address, so addresses
    // can be compared as strings.
    const QString canonical = QStringLiteral("%1.%2.%3.%4")
                                  .arg((*numbers)[0])
                                  .arg((*numbers)[1])
                                  .arg((*numbers)[2])
                                  .arg((*numbers)[3]);
    return canonical == address && isPrivateLanAddress(address);
}

bool HotspotParameters::sameSubnet(const QString &host, const QString &address, int prefixLength)
{
    if (!isHotspotAddress(host) || !isHotspotAddress(address) || prefixLength < 1 || prefixLength > 32) {
        return false;
    }
    // Dereferenced without a test because isHotspotAddress has already parsed both.
    const auto left = *parseIpv4Parts(host);
    const auto right = *parseIpv4Parts(address);
    int remaining = prefixLength;
    for (int i = 0; i < 4; ++i) {
        const int bits = std::min(remaining, 8);
        const int mask = bits == 0 ? 0 : (0xff << (8 - bits)) & 0xff;
        remaining -= bits;
        if ((left[i] & mask) != (right[i] & mask)) {
            return false;
        }
    }
    return true;
}

QCborMap HotspotParameters::toPrivateMap() const
{
    QCborMap map;
    map.insert(QStringLiteral("ssid"), ssid_);
    map.insert(QStringLiteral("password"), password_);
    map.insert(QStringLiteral("host"), host_);
    map.insert(QStringLiteral("port"), port_);
    return map;
}

QUrl HotspotParameters::websocket(const QString &token) const
{
    // Checked before it joins the path, so a token cannot add a slash or a query to the URL.
    if (!isToken(token)) {
        raise<FormatError>("Invalid hotspot transfer token");
    }
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host_);
    url.setPort(port_);
    url.setPath(QStringLiteral("/wendl/v1/") + token);
    return url;
}

} // namespace wendl
