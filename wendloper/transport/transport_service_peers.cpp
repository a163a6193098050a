// Peer lookups, LAN discovery and nearby sessions, as they answer while LAN browsing and the
// nearby facility are not part of the build.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

std::optional<QString> TransportService::nearbyEndpoint(const QString &peerId) const
{
    for (auto it = state_->_radioDeviceIds.cbegin(); it != state_->_radioDeviceIds.cend(); ++it) {
        if (it.value() == peerId) {
            return it.key();
        }
    }
    return std::nullopt;
}

std::optional<wendl::PeerProfile> TransportService::resolveDiscovery(const QString &) const
{
    return std::nullopt;
}

void TransportService::onLanDiscoveryEvent(const LanBrowserEvent &)
{
}

QMap<QString, QString> TransportService::lanDiscoveryAttributes() const
{
    return {};
}

bool TransportService::prepareNearbySession(const QString &, const QString &, const QString &)
{
    return false;
}

QCoro::Task<> TransportService::startNearbySession(QString, bool)
{
    co_return;
}

void TransportService::receiveNearbySession(const QString &, const QByteArray &)
{
}

bool TransportService::hasNearbySession(const QString &endpointId) const
{
    return state_->_nearbyChannels.contains(endpointId);
}

void TransportService::trackNearbyEndpoint(const QString &, const QString &, const QString &)
{
}

bool TransportService::nearbyPeerAllowed(const QString &) const
{
    return false;
}

} // namespace wendloper
