#include "transport/hub/transport_service.h"

#include "service/relay/android_discovery_service.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "service/core/logging_service.h"
#include "transport/ports/transport_log.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service_state.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/routes/envelope_routes.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/transport_stack.h"

#include "core/errors.h"
#include "platform/service_publisher.h"

namespace wendloper {

TransportServiceState::TransportServiceState(TransportDependencies dependencies, TransportPlatform platformRecord)
    : _dependencies(std::move(dependencies)), platform(std::move(platformRecord))
{
}

TransportService::TransportService(TransportDependencies dependencies, TransportPlatform platform)
{
    state_ = std::make_shared<TransportServiceState>(std::move(dependencies), std::move(platform));
    state_->_advertiser = std::make_unique<wendl::LanAdvertiser>(*state_->platform.serviceDiscovery);
    makeContactStanding();
    makeFastLanes();
    makePeerDirectory();
    makeWaveRequests();
    makeLocalSessions();
    makeMeshNoiseSessions();
    makeBitchatTunnel();
    makePairingBroker();
    makeEnvelopeRoutes();
    makeInPersonHosting();
    makeTransportStack();
}

TransportService::~TransportService()
{
    // Links and timers go before the router and identities they point at.
    TransportServiceState &s = *state_;
    stack_->release();
    pairing_->releaseSessions();
    s._ownedNearbySessions.clear();
    s._lan.release();
    s._mesh.release();
}

const Logger &TransportService::log() const
{
    if (!state_->log) {
        state_->log.emplace(state_->_dependencies.logging->createLogger(QStringLiteral("TransportService"),
                                                                        lcTransport()));
    }
    return *state_->log;
}

wendl::Timestamp TransportService::nowFromRouter() const
{
    return state_->clock ? state_->clock->now() : state_->platform.time->now();
}

wendl::Timestamp TransportService::areaNow() const
{
    return nowFromRouter();
}

QString TransportService::publicDiscoveryId() const
{
    return state_->_discoveryIdentity->current().id();
}

QString TransportService::localIdentityFingerprint() const
{
    return wendl::MeshIdentity::publicId(state_->_identity->publicKeys());
}

std::optional<QString> TransportService::contactIdentityFingerprint(const QString &peerId) const
{
    const QMap<QString, QString> known = contacts_->knownIdentities();
    const auto found = known.constFind(peerId);
    if (found == known.cend()) {
        return std::nullopt;
    }
    return *found;
}

std::int64_t TransportService::bitchatDiscoveryGeneration() const
{
    return _currentDiscoveryProof().generation;
}

std::optional<QString> TransportService::getRadioDeviceId(const QString &endpointId) const
{
    const auto found = state_->_radioDeviceIds.constFind(endpointId);
    if (found == state_->_radioDeviceIds.cend()) {
        return std::nullopt;
    }
    return *found;
}

bool TransportService::_hasUi() const
{
    const AndroidDiscoveryService *bridge = state_->_dependencies.androidDiscovery;
    return !bridge || bridge->uiAttached();
}

wendl::PeerProfile TransportService::_publicProfile() const
{
    return state_->_discoveryIdentity->publicProfile(
        _profile(), [this](const QString &contactId) { return !_blocked(contactId) && _contactPermitted(contactId); });
}

DiscoveryProof TransportService::_currentDiscoveryProof() const
{
    const std::shared_ptr<wendl::DiscoveryIdentity> &discovery = state_->_discoveryIdentity.shared();
    DiscoveryProof proof;
    proof.generation = discovery->generation();
    proof.identity = std::shared_ptr<const wendl::MeshIdentity>(discovery, &discovery->current());
    proof.profile = _publicProfile();
    return proof;
}

wendl::MeshRouter &TransportService::_meshRouter() const
{
    return *state_->_mesh;
}

wendl::DiscoveryIdentity &TransportService::_discovery() const
{
    return *state_->_discoveryIdentity;
}

const wendl::MeshIdentity &TransportService::_privateIdentity() const
{
    return *state_->_identity;
}

bool TransportService::identityPersisted() const
{
    return state_->identityPersisted.value();
}

bool TransportService::groupsAvailable() const
{
    return state_->groupsAvailable.value();
}

QBindable<bool> TransportService::bindableIdentityPersisted() { return &state_->identityPersisted; }
QBindable<QString> TransportService::bindableCurrentAlias() { return &state_->currentAlias; }
QBindable<bool> TransportService::bindableGroupsAvailable() { return &state_->groupsAvailable; }
QBindable<bool> TransportService::bindableGroupsQuarantined() { return &state_->groupsQuarantined; }
QBindable<QList<PrivateGroup>> TransportService::bindableGroups() { return &state_->groups; }
QBindable<QList<wendl::AreaPost>> TransportService::bindableAreaPosts() { return &state_->areaPosts; }
QBindable<QMap<QString, bool>> TransportService::bindableGroupCapabilities() { return &state_->groupCapabilities; }
QBindable<QMap<QString, bool>> TransportService::bindableGroupMediaCapabilities()
{
    return &state_->groupMediaCapabilities;
}
QBindable<QMap<QString, QString>> TransportService::bindableKnownIdentities()
{
    return contacts_->bindableKnownIdentities();
}
QBindable<QMap<QString, bool>> TransportService::bindableRecognition() { return contacts_->bindableRecognition(); }
QBindable<QMap<QString, QString>> TransportService::bindableVerifiedIdentities()
{
    return contacts_->bindableVerifiedIdentities();
}
QBindable<QList<PeerConnectionRequest>> TransportService::bindableConnectionRequests()
{
    return pairing_->bindableConnectionRequests();
}
QBindable<QStringList> TransportService::bindableVerificationRequests()
{
    return pairing_->bindableVerificationRequests();
}
QBindable<BleStatus> TransportService::bindableBleStatus() { return stack_->bindableBleStatus(); }
QBindable<int> TransportService::bindableBleLinkCount() { return stack_->bindableBleLinkCount(); }
QBindable<bool> TransportService::bindableHosting() { return &state_->hosting; }
QBindable<bool> TransportService::bindableHostingUnavailable() { return &state_->hostingUnavailable; }
QBindable<QStringList> TransportService::bindableLocalAddresses() { return &state_->localAddresses; }
QBindable<bool> TransportService::bindableConnectionBusy() { return &state_->_hostingStarting; }
QBindable<bool> TransportService::bindableWebClientAvailable() { return &state_->offlineWebAvailable; }
QBindable<std::int64_t> TransportService::bindablePairingRevision()
{
    return pairing_->bindablePairingRevision();
}

} // namespace wendloper
