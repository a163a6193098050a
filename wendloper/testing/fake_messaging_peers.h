/*
 * Profile, block list and restriction answers come straight from fields, and the health manager
 * only records. The connection service also keeps state: registering and unregistering change the
 * set that its later lookups and readiness answers depend on.
 */
#pragma once

// Doubles of the peer services messaging asks: each answers from public fields a test sets and
// records what it was told.

#include "service/account/local_profile.h"
#include "service/messaging/messaging_peers.h"
#include "transport/wire/endpoint_id.h"

#include "core/json.h"

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wendloper {

class FakeLocalProfile final : public LocalProfile {
public:
    explicit FakeLocalProfile(QString id, QString name = QString()) : id(std::move(id)), name(std::move(name)) {}
    QString deviceId() const override { return id; }
    QString nickname() const override { return name; }
    bool communicationAllowed() const override { return allowed; }

    QString id;
    QString name;
    bool allowed = true;
};

class FakeBlockList final : public BlockList {
public:
    bool isBlacklisted(const QString &peerId) const override { return blocked.contains(peerId); }
    std::set<QString> blocked;
};

class FakeContactRestriction final : public ContactRestriction {
public:
    // Hands out the property itself, so setting restricted in a test notifies whatever is bound to
    // it.
    QBindable<bool> bindableRestricted() override { return &restricted; }
    QProperty<bool> restricted{false};
};

// Every device has the endpoint "lan:<id>" unless it is listed as unregistered.
class FakeConnectionService final : public ConnectionService {
    Q_OBJECT

public:
    std::optional<QString> getEndpointId(const QString &deviceId) const override
    {
        if (unregistered.contains(deviceId)) {
            return std::nullopt;
        }
        return EndpointId::lan(deviceId).text();
    }
    std::optional<QString> getDeviceId(const QString &endpointId) const override
    {
        std::optional<QString> deviceId = EndpointId::idOf(endpointId, EndpointKind::lan);
        // Applies the same exclusion as getEndpointId, so both directions agree on an unregistered
        // device. An endpoint that yields no LAN id gives nothing either.
        if (!deviceId || unregistered.contains(*deviceId)) {
            return std::nullopt;
        }
        return deviceId;
    }
    QCoro::Task<> registerConnection(QString, QString deviceId, QString) override
    {
        // Only lifts an earlier removal; the other two arguments are dropped. A device that was
        // never registered is found as well.
        unregistered.erase(deviceId);
        co_return;
    }
    QCoro::Task<> unregisterConnection(QString deviceId) override
    {
        unregistered.insert(deviceId);
        co_return;
    }
    void markDeviceAsReadyForHeartbeat(const QString &deviceId) override { heartbeatReady.push_back(deviceId); }
    bool isReady(const QString &deviceId) const override { return !unregistered.contains(deviceId); }
    // Empty whatever has been registered, even for devices that isReady accepts.
    QStringList getConnectedDevices() const override { return {}; }
    std::set<QString> unregistered;
    std::vector<QString> heartbeatReady;
};

class FakeConnectionHealthManager final : public ConnectionHealthManager {
public:
    void handleIncomingMessage(const QString &deviceId, const wendl::Json &heartbeat) override
    {
        // Keeps the device and a copy of the message in order of arrival. A heartbeat does not add
        // to alive, which holds only the explicit markAlive calls.
        heartbeats.emplace_back(deviceId, heartbeat);
    }
    void markAlive(const QString &deviceId) override { alive.push_back(deviceId); }
    void markDeviceReady(const QString &deviceId) override { ready.push_back(deviceId); }

    std::vector<std::pair<QString, wendl::Json>> heartbeats;
    std::vector<QString> alive;
    std::vector<QString> ready;
};

} // namespace wendloper
