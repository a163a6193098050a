#pragma once

// What the nearby-connection layer asks of the transport service: the secure sessions that run
// over nearby endpoints, and who a nearby peer is.

#include "identity/peer_profile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace wendloper {

class NearbySessions {
public:
    virtual ~NearbySessions() = default;

    // Whether a session may be set up over the endpoint; when it may, the endpoint is tracked.
    virtual bool prepareNearbySession(const QString &endpointId, const QString &deviceId,
                                      const QString &endpointName) = 0;
    virtual QCoro::Task<> startNearbySession(QString endpointId, bool initiator) = 0;
    virtual void removeNearbyEndpoint(const QString &endpointId) = 0;
    virtual bool hasNearbySession(const QString &endpointId) const = 0;
    virtual void receiveNearbySession(const QString &endpointId, const QByteArray &payload) = 0;
    virtual bool nearbyPeerAllowed(const QString &deviceId) const = 0;
    // The profile of a known discovery identity (a contact's announced alias).
    virtual std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const = 0;
    // The device a tracked endpoint was prepared for.
    virtual std::optional<QString> getRadioDeviceId(const QString &endpointId) const = 0;
    virtual bool isSecureReady(const QString &peerId) const = 0;
    // The id of this device's current mesh identity.
    virtual QString meshIdentityId() const = 0;
};

} // namespace wendloper
