// The hub's test hooks: named views and settings of the state it keeps itself.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

namespace wendloper {

std::int64_t TransportService::meshRevisionForTesting() const
{
    return state_->_meshRevision.value();
}

void TransportService::setLocalAddressesForTesting(QStringList addresses)
{
    state_->localAddresses = std::move(addresses);
}

void TransportService::setIdentityPersistedForTesting(bool persisted)
{
    state_->identityPersisted = persisted;
}

bool TransportService::profileAnnouncementPendingForTesting() const
{
    return state_->_profileAnnouncement.isPending();
}

void TransportService::setLoggerForTesting(Logger logger)
{
    state_->log = std::move(logger);
}

void TransportService::setGroupCapabilityForTesting(const QString &peerId, bool media, bool announced)
{
    QProperty<QMap<QString, bool>> &field = media ? state_->groupMediaCapabilities : state_->groupCapabilities;
    QMap<QString, bool> capabilities = field.value();
    capabilities.insert(peerId, announced);
    field = capabilities;
}

TalkieFloorStream &TransportService::talkieFloorObservationsForTesting() const
{
    return state_->_talkieFloorObservations;
}

std::shared_ptr<wendl::NearbySessionChannel> TransportService::nearbyChannelForTesting(const QString &endpointId) const
{
    return state_->_nearbyChannels.value(endpointId);
}

int TransportService::nearbyChannelCountForTesting() const
{
    return int(state_->_nearbyChannels.size());
}

std::optional<QString> TransportService::nearbyEndpointNameForTesting(const QString &endpointId) const
{
    const auto found = state_->_nearbyEndpointNames.constFind(endpointId);
    if (found == state_->_nearbyEndpointNames.cend()) {
        return std::nullopt;
    }
    return *found;
}

bool TransportService::nearbyTimerForTesting(const QString &endpointId) const
{
    return state_->_nearbyTimers.count(endpointId) > 0;
}

std::size_t TransportService::ownedNearbySessionsForTesting() const
{
    return state_->_ownedNearbySessions.size();
}

void TransportService::setDisposingForTesting(bool disposing)
{
    state_->_disposing = disposing;
}

} // namespace wendloper
