/*
 * Decides from text alone which addresses and interfaces belong to the local network. Addresses
 * are split or parsed into numbers first and then tested against the private ranges. Two tests of
 * different strictness are built on this: a lenient one that drops a zone, and a canonical one
 * that refuses a zone or a second spelling. The authority reader only separates host from port, so
 * its caller still has to judge the host.
 */
#include "lan/lan_address_policy.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>

namespace wendl {

namespace {

QString withoutZone(const QString &address)
{
    // "fe80::1%eth0" becomes "fe80::1"; text without a "%" comes back unchanged.
    const qsizetype zone = address.indexOf(QLatin1Char('%'));
    return zone < 0 ? address : address.left(zone);
}

std::optional<std::array<int, 4>> parseIpv4(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::array<int, 4> out{};
    for (int i = 0; i < 4; ++i) {
        const QString &part = parts[i];
        // At most three digits keeps the value at 999 or below, so the sum cannot overflow before
        // the 255 test.
        if (part.isEmpty() || part.size() > 3) {
            return std::nullopt;
        }
        int value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        out[i] = value;
    }
    return out;
}

bool isPrivateIpv4(const std::array<int, 4> &a)
{
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 192 && a[1] == 168);
}

bool isPrivateIpv6(const QString &text)
{
    // QHostAddress also takes IPv4 forms and scope suffixes; only a bare IPv6 literal counts here.
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol ||
        !address.scopeId().isEmpty()) {
        return false;
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    if (address == QHostAddress(QHostAddress::LocalHostIPv6)) {
        return true;
    }
    // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd pass, while 0xfe of a
    // link-local fe80:: address does not.
    return (bytes[0] & 0xfe) == 0xfc; // fc00::/7, RFC 4193
}

} // namespace

std::optional<std::array<int, 4>> parseIpv4Parts(const QString &text)
{
    return parseIpv4(text);
}

bool isPrivateLanAddress(const QString &address)
{
    const QString text = withoutZone(address).toLower();
    if (text.contains(QLatin1Char(':'))) {
        return isPrivateIpv6(text);
    }
    const auto parts = parseIpv4(text);
    return parts && isPrivateIpv4(*parts);
}

bool isCanonicalPrivateLanLiteral(const QString &host)
{
    // The zone is tested here because isPrivateLanAddress strips it and would accept the rest.
    if (host.contains(QLatin1Char('%')) || !isPrivateLanAddress(host)) {
        return false;
    }
    if (host.contains(QLatin1Char(':'))) {
        const QHostAddress address(host);
        // Printing the parsed address gives the compressed form: "fd00:0:0:0:0:0:0:1" prints as
        // "fd00::1" and is refused.
        return address.toString().compare(host, Qt::CaseInsensitive) == 0;
    }
    // isPrivateLanAddress took four decimal parts of one to three digits.
    const QStringList parts = host.split(QLatin1Char('.'));
    return std::none_of(parts.begin(), parts.end(), [](const QString &part) {
        return part.size() > 1 && part.startsWith(QLatin1Char('0'));
    });
}

std::optional<QString> authorityHost(QByteArrayView authority)
{
    for (const char c : authority) {
        // Bytes of 0x80 and above are refused whichever way char is signed: as negative values
        // they fall under the first test, as positive ones under the second.
        if (c <= ' ' || c >= 0x7f || c == '@') {
            return std::nullopt;
        }
    }
    QByteArrayView host = authority;
    QByteArrayView rest;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0) {
            return std::nullopt;
        }
        host = authority.sliced(1, close - 1);
        rest = authority.sliced(close + 1);
        // "[::1]:8080" gives host "::1" and rest ":8080"; brackets around a name or an IPv4
        // literal are refused.
        if (!host.contains(':') || host.contains('[')) {
            return std::nullopt;
        }
    } else {
        // The cut is at the first colon, so an unbracketed "fd00::1" leaves "::1" as the rest and
        // fails the port test.
        const qsizetype colon = authority.indexOf(':');
        if (colon >= 0) {
            host = authority.first(colon);
            rest = authority.sliced(colon);
        }
        if (host.contains('[') || host.contains(']')) {
            return std::nullopt;
        }
    }
    if (host.isEmpty()) {
        return std::nullopt;
    }
    if (!rest.isEmpty()) {
        const QByteArrayView port = rest.sliced(1);
        // Five digits make at most 99999, so toInt cannot overflow before the range test.
        if (rest[0] != ':' || port.isEmpty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            port.toInt() > 65535) {
            return std::nullopt;
        }
    }
    return QString::fromLatin1(host);
}

std::optional<QString> privateLanBindAddress(const QString &address)
{
    QString bare = withoutZone(address);
    if (!isPrivateLanAddress(bare)) {
        return std::nullopt;
    }
    return bare;
}

bool isLanInterface(const QString &name)
{
    // The first group matches only at the start of the name, the second anywhere: "wg0" and
    // "myvpn1" are excluded, "wlan0" stays.
    static const QRegularExpression excluded(
        QStringLiteral("^(rmnet|pdp_ip|wwan|ccmni|tun|utun|tap|ppp|wg|ipsec|tailscale|docker|veth)|"
                       "wireguard|openvpn|vpn|tunnel|zerotier|hamachi|anyconnect"),
        QRegularExpression::CaseInsensitiveOption);
    return !excluded.match(name).hasMatch();
}

} // namespace wendl
