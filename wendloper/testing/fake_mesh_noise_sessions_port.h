/*
 * Questions about lanes, endpoints, sessions and pairing are looked up in containers a test fills,
 * while peer requests and resumptions are appended to lists it reads back. The fields are
 * independent: a requested alias does not become connected or paired by itself.
 */
#pragma once

// What the private mesh sessions ask of the rest of the transport, answered from public fields.

#include "transport/noise/mesh_noise_sessions.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace wendloper {

class FakeMeshNoiseSessionsPort final : public MeshNoiseSessionsPort {
public:
    bool fastLaneConnected(const QString &peerId) const override { return lanes.contains(peerId); }
    std::optional<QString> endpointOf(const QString &peerId) const override
    {
        const auto found = endpoints.constFind(peerId);
        // A missing peer gives nothing, which stays distinct from a peer stored with an empty
        // endpoint.
        return found == endpoints.cend() ? std::nullopt : std::optional<QString>(*found);
    }
    bool localSessionOpen(const QString &endpointId) const override { return localOpen.contains(endpointId); }
    QCoro::Task<bool> requestMeshPeer(QString alias, MeshPeerRequest) override
    {
        requested.append(alias);
        // Every request succeeds.
        co_return true;
    }
    bool pairingUnderway(const QString &alias) const override { return pairing.contains(alias); }
    wendl::SessionDiscoveryProof discoveryProof() const override { return {}; }
    wendl::PeerProfile privateProfile() const override { return {}; }
    void checkSendPermission(const QString &, std::int64_t) const override {}
    std::function<void()> resumeAfterLoss(const QString &peerId) override
    {
        // Recorded only when the returned function runs, not when it is asked for. The function
        // refers to this port, which must outlive it.
        return [this, peerId] { resumed.append(peerId); };
    }

    QSet<QString> lanes;
    QHash<QString, QString> endpoints;
    QSet<QString> localOpen;
    QSet<QString> pairing;
    QStringList requested;
    QStringList resumed;
};

} // namespace wendloper
