/*
 * Keeps device-to-endpoint pairs in one map that registration fills, unregistration empties and a
 * test may edit directly. Editing the map emits no signal; the two coroutine methods do so when
 * `announces` is set.
 */
#pragma once

// The connection service as a table a test fills: device id -> endpoint id, read both ways.

#include "service/messaging/messaging_peers.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace wendloper {

class FakeConnectionMap final : public ConnectionService {
    Q_OBJECT

public:
    std::optional<QString> getEndpointId(const QString &deviceId) const override
    {
        const auto found = endpoints.find(deviceId);
        return found == endpoints.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    std::optional<QString> getDeviceId(const QString &endpointId) const override
    {
        // Searched in device id order, so if "a" and "b" both map to "e1", the answer is "a".
        for (const auto &[device, endpoint] : endpoints) {
            if (endpoint == endpointId) {
                return device;
            }
        }
        return std::nullopt;
    }

    QCoro::Task<> registerConnection(QString endpointId, QString deviceId, QString) override
    {
        // Stored before the signal, so a slot can already look the device up. Registering again
        // replaces the endpoint but adds another entry to `registered`.
        endpoints[deviceId] = endpointId;
        registered.push_back(deviceId);
        if (announces) {
            Q_EMIT deviceReady(deviceId);
        }
        co_return;
    }
    QCoro::Task<> unregisterConnection(QString deviceId) override
    {
        // An unknown device is still logged as unregistered, but deviceLost is not emitted for it.
        const bool had = endpoints.erase(deviceId) > 0;
        ready.remove(deviceId);
        unregistered.push_back(deviceId);
        if (announces && had) {
            Q_EMIT deviceLost(deviceId);
        }
        co_return;
    }
    void markDeviceAsReadyForHeartbeat(const QString &deviceId) override { ready.insert(deviceId); }
    bool isReady(const QString &deviceId) const override { return ready.contains(deviceId); }
    QStringList getConnectedDevices() const override
    {
        QStringList devices;
        for (const auto &entry : endpoints) {
            devices.append(entry.first);
        }
        return devices;
    }

    std::map<QString, QString> endpoints;
    // Independent of `endpoints`: a device can be marked ready without being registered.
    QSet<QString> ready;
    std::vector<QString> registered;
    std::vector<QString> unregistered;
    // Whether registrations and losses are announced, as the real registry announces them.
    bool announces = false;
};

} // namespace wendloper
