#pragma once

// What a hotspot driver offers and hands back: its capabilities now, a hotspot this device
// hosts, how this device reaches a hotspot it joined, and the driver contract itself.

#include "core/errors.h"
#include "lan/hotspot_parameters.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace wendl {

// A closing, closed or unavailable driver reports both false.
struct HotspotNativeState {
    bool canHost = false;
    bool canJoin = false;

    friend bool operator==(const HotspotNativeState &, const HotspotNativeState &) = default;
};

// A hotspot this device hosts. Always valid.
class HotspotHostNetwork {
public:
    // FormatError "Invalid local hotspot network" unless the SSID and password pass the hotspot
    // rules, the set is not empty and every address is a hotspot address.
    HotspotHostNetwork(QSet<QString> addresses, QString password, QString ssid);

    const QSet<QString> &addresses() const { return addresses_; }
    const QString &password() const { return password_; }
    const QString &ssid() const { return ssid_; }

private:
    QSet<QString> addresses_;
    QString password_;
    QString ssid_;
};

// How this device reaches a hotspot it joined: the bound form (its own address on the hotspot) or
// the proxy form (a local proxy on 127.0.0.1 that takes a 32-byte secret first). The producer and
// the socket layer each check which form it is.
struct HotspotJoinedNetwork {
    static constexpr qsizetype proxySecretSize = 32;

    std::optional<int> proxyPort;
    std::optional<QString> sourceAddress;
    std::optional<QByteArray> proxySecret;

    bool isBoundForm() const;
    bool isProxyForm() const;
};

// The join needs the user's help (an approval).
class HotspotPermissionRequired : public WendlError {
public:
    HotspotPermissionRequired();
    const char *typeName() const noexcept override { return "HotspotPermissionRequired"; }

protected:
    explicit HotspotPermissionRequired(QString message);
};

// The joined network must be categorised public first.
class HotspotPublicNetworkRequired : public HotspotPermissionRequired {
public:
    HotspotPublicNetworkRequired();
    const char *typeName() const noexcept override { return "HotspotPublicNetworkRequired"; }
};

// The broadcast stream of tokens whose network was lost, delivered synchronously; once ended it
// delivers nothing more.
class HotspotLostTokens : public QObject {
    Q_OBJECT

public:
    bool isEnded() const { return ended_; }
    void add(const QString &token);
    void end();

Q_SIGNALS:
    void lost(const QString &token);
    void ended();

private:
    bool ended_ = false;
};

// A platform hotspot driver: hosts or joins a temporary Wi-Fi network for one fast-lane token
// at a time.
class HotspotNative {
public:
    virtual ~HotspotNative() = default;

    // Never fails: a failure reports both capabilities false.
    virtual QCoro::Task<HotspotNativeState> state() = 0;
    virtual QCoro::Task<HotspotHostNetwork> host(QString token) = 0;
    virtual QCoro::Task<HotspotJoinedNetwork> join(QString token, HotspotParameters parameters) = 0;
    // Ends what was started for that token.
    virtual QCoro::Task<> stop(QString token) = 0;
    virtual QCoro::Task<> close() = 0;
    virtual HotspotLostTokens &lostTokens() = 0;
};

} // namespace wendl
