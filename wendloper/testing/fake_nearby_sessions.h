/*
 * Keeps session state in plain sets and hashes that the calls update and the queries read.
 * Preparing an endpoint ties it to a device id, starting it adds a session, and removing it drops
 * both. The logs of past calls only grow, so they still show endpoints that are gone.
 */
#pragma once

// The transport's nearby sessions as a table a test fills: which endpoints may be prepared, which
// hold a session, which peers are allowed or secure, and what each call was asked.

#include "transport/ports/nearby_sessions.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <utility>
#include <vector>

namespace wendloper {

class FakeNearbySessions final : public NearbySessions {
public:
    bool prepareNearbySession(const QString &endpointId, const QString &deviceId, const QString &) override
    {
        prepared.push_back({endpointId, deviceId});
        // A refused attempt is already logged but leaves no device id behind. Preparing an
        // endpoint again replaces its device id, while `prepared` keeps both attempts.
        if (!allowPrepare) {
            return false;
        }
        radioDevices.insert(endpointId, deviceId);
        return true;
    }
    QCoro::Task<> startNearbySession(QString endpointId, bool initiator) override
    {
        started.push_back({endpointId, initiator});
        // Starting does not require a prior prepare. With sessionOnStart off, the start is only
        // logged and hasNearbySession stays false until a test inserts the endpoint.
        if (sessionOnStart) {
            sessions.insert(endpointId);
        }
        co_return;
    }
    void removeNearbyEndpoint(const QString &endpointId) override
    {
        removed.push_back(endpointId);
        sessions.remove(endpointId);
        radioDevices.remove(endpointId);
    }
    bool hasNearbySession(const QString &endpointId) const override { return sessions.contains(endpointId); }
    void receiveNearbySession(const QString &endpointId, const QByteArray &payload) override
    {
        // Only logged: the payload is accepted with or without a session and changes no state.
        received.push_back({endpointId, payload});
    }
    bool nearbyPeerAllowed(const QString &deviceId) const override { return !refusedPeers.contains(deviceId); }
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const override
    {
        const auto found = discovery.constFind(aliasId);
        return found == discovery.cend() ? std::nullopt : std::optional<wendl::PeerProfile>(*found);
    }
    std::optional<QString> getRadioDeviceId(const QString &endpointId) const override
    {
        const auto found = radioDevices.constFind(endpointId);
        return found == radioDevices.cend() ? std::nullopt : std::optional<QString>(*found);
    }
    bool isSecureReady(const QString &peerId) const override { return secureReady.contains(peerId); }
    QString meshIdentityId() const override { return ownId; }

    QString ownId = QStringLiteral("42");
    bool allowPrepare = true;
    bool sessionOnStart = true;
    QSet<QString> sessions;
    // Lists exceptions, so an empty set allows every peer; secureReady works the other way, and an
    // empty one means no peer is ready.
    QSet<QString> refusedPeers;
    QSet<QString> secureReady;
    QHash<QString, QString> radioDevices;
    QHash<QString, wendl::PeerProfile> discovery;
    std::vector<std::pair<QString, QString>> prepared;
    std::vector<std::pair<QString, bool>> started;
    std::vector<QString> removed;
    std::vector<std::pair<QString, QByteArray>> received;
};

} // namespace wendloper
