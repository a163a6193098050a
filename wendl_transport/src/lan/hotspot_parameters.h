#pragma once

#include <QCborMap>
#include <QString>
#include <QUrl>

namespace wendl {

// The private description of a hotspot that one peer hands the other inside the authenticated
// fast-lane exchange. Always valid: every constructor checks the rules below.
class HotspotParameters {
public:
    // FormatError "Invalid private hotspot parameters" unless the SSID, password, host and port
    // pass the rules below.
    HotspotParameters(QString host, QString password, int port, QString ssid);

    // "ssid", "password" and "host" texts and an integer "port"; the same FormatError otherwise.
    static HotspotParameters fromPrivateMap(const QCborMap &map);

    // Not empty, at most 32 UTF-8 bytes, no C0 control and no DEL.
    static bool validSsid(const QString &ssid);
    // 8 to 63 characters of printable ASCII.
    static bool validPassword(const QString &password);
    // A canonical dotted IPv4 literal outside 127/8 that the LAN address policy calls private.
    static bool isHotspotAddress(const QString &address);
    // Both are hotspot addresses and agree on their first `prefixLength` (1..32) bits.
    static bool sameSubnet(const QString &host, const QString &address, int prefixLength);

    const QString &ssid() const { return ssid_; }
    const QString &password() const { return password_; }
    const QString &host() const { return host_; }
    int port() const { return port_; }

    // {"ssid", "password", "host", "port"} in that order.
    QCborMap toPrivateMap() const;
    // ws://host:port/wendl/v1/<token>; FormatError "Invalid hotspot transfer token" unless the
    // token is 24 characters of [A-Za-z0-9_-].
    QUrl websocket(const QString &token) const;

    friend bool operator==(const HotspotParameters &, const HotspotParameters &) = default;

private:
    QString ssid_;
    QString password_;
    QString host_;
    int port_;
};

} // namespace wendl
