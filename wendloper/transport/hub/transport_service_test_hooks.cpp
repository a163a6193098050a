// The hub's test hooks: named views and settings of the state it keeps itself.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

namespace wendloper {

void TransportService::setLocalAddressesForTesting(QStringList addresses)
{
    state_->localAddresses = std::move(addresses);
}

void TransportService::setIdentityPersistedForTesting(bool persisted)
{
    state_->identityPersisted = persisted;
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

void TransportService::setDisposingForTesting(bool disposing)
{
    state_->_disposing = disposing;
}

} // namespace wendloper
