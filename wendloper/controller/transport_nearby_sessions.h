#pragma once

// The transport service's nearby sessions as the nearby-connection layer reads them. While no
// transport is registered nothing may be prepared, no session exists and the device id is the
// login's.

#include "transport/ports/nearby_sessions.h"
#include "transport/ports/transport_ports.h"

#include <functional>

namespace wendloper {

class TransportService;

class TransportNearbySessions final : public NearbySessions {
public:
    TransportNearbySessions(std::function<TransportService *()> transport, TransportLogin &login)
        : transport_(std::move(transport)), login_(login)
    {
    }

    bool prepareNearbySession(const QString &endpointId, const QString &deviceId,
                              const QString &endpointName) override;
    QCoro::Task<> startNearbySession(QString endpointId, bool initiator) override;
    void removeNearbyEndpoint(const QString &endpointId) override;
    bool hasNearbySession(const QString &endpointId) const override;
    void receiveNearbySession(const QString &endpointId, const QByteArray &payload) override;
    bool nearbyPeerAllowed(const QString &deviceId) const override;
    std::optional<wendl::PeerProfile> resolveDiscovery(const QString &aliasId) const override;
    std::optional<QString> getRadioDeviceId(const QString &endpointId) const override;
    bool isSecureReady(const QString &peerId) const override;
    QString meshIdentityId() const override;

private:
    TransportService *transport() const { return transport_ ? transport_() : nullptr; }

    std::function<TransportService *()> transport_;
    TransportLogin &login_;
};

} // namespace wendloper
