// The peer refresh, the device list, automatic connections and nearby endpoints (nearby sessions
// answer as the desktop has no nearby facility).

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

// The work runs inside the awaited task, so an exception from it reaches whoever awaits the
// refresh.
QCoro::Task<> TransportService::refreshPeers()
{
    co_await _refreshPeers();
}

// A refresh does one thing here: it expires conversation consents. That happens before the task
// first yields, so no peer is looked up or contacted.
QCoro::Task<> TransportService::_refreshPeers()
{
    _expireConversationConsents();
    co_return;
}

QCoro::Task<> TransportService::_drainPeerRefresh()
{
    co_return;
}

QCoro::Task<> TransportService::_refreshPeersNow()
{
    co_return;
}

QCoro::Task<> TransportService::_registerPeer(wendl::PeerProfile, QString)
{
    co_return;
}

void TransportService::_showDevice(const wendl::PeerProfile &, const QString &, bool)
{
}

QCoro::Task<> TransportService::_promoteDiscovery(QString, QString)
{
    co_return;
}

QCoro::Task<> TransportService::_connectAutomatically(QString, QString, QStringList, QString)
{
    co_return;
}

void TransportService::removeNearbyEndpoint(const QString &)
{
}

// A reverse lookup: _radioDeviceIds is keyed by endpoint id and holds peer ids, so the map is
// walked from the start. With the entry "e1" to "p7", asking for "p7" gives "e1". When several
// endpoints hold the same peer, the first in the map's order is returned.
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

// The answer is false for whatever endpoint is passed, so a caller must be ready to go on without
// a nearby session.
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

// Looks at the open channels by endpoint id, not at the device ids that nearbyEndpoint searches.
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
