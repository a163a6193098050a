/*
 * Builds the hub's parts in a fixed order, releases them in another, and answers its smaller
 * queries by asking whichever part holds the state. The stack carries identity, router, clock and
 * radio state, the contact standing carries known and verified identities, and the pairing broker
 * carries requests. Little is stored here beyond a lazily made logger, so a value read through the
 * hub is the owning part's current one. Several accessors dereference handles that have to be
 * filled first, while others test for that and give a fallback.
 */
#include "transport/hub/transport_service_ports.h"

#include "transport/bitchat/bitchat_runtime_port.h"

#include "service/core/app_services.h"
#include "service/relay/android_discovery_service.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "service/core/logging_service.h"
#include "transport/ports/transport_log.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/feature_ports.h"
#include "transport/finding/finding_links.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/routes/envelope_routes.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/local/local_sessions.h"
#include "transport/area/area_board.h"
#include "transport/moments/moment_links.h"
#include "transport/monitor/baby_monitor_links.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/safety/safety_links.h"
#include "transport/social/social_links.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/transport_stack.h"

#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "platform/service_publisher.h"

namespace wendloper {

// A base class is complete before the derived constructor's body runs, so `features_` already
// exists when the makers below hand it to the parts, as makeAreaBoard does.
TransportServiceParts::TransportServiceParts()
    : features_(FeaturePorts::create())
{
}

// Defaulted here rather than in the header because destroying a smart pointer such as `unique_ptr`
// needs the complete type, and the part headers are included in this file.
TransportServiceParts::~TransportServiceParts() = default;

TransportService::TransportService(TransportDependencies dependencies, TransportPlatform platform)
{
    // The stack comes first: every part's context points at its handles.
    Assembly::makeTransportStack(*this, std::move(dependencies), std::move(platform));
    // The order of the makers matters wherever one dereferences an earlier part: makeAreaBoard
    // reads `contacts_`, `pairing_`, `routes_` and `groups_` on the spot, so moving it above their
    // makers would dereference null pointers. A port that only keeps the service and looks a part
    // up when called puts no such demand on the order.
    Assembly::makeContactStanding(*this);
    Assembly::makeFastLanes(*this);
    Assembly::makePeerDirectory(*this);
    Assembly::makeWaveRequests(*this);
    Assembly::makeLocalSessions(*this);
    Assembly::makeMeshNoiseSessions(*this);
    Assembly::makeBitchatTunnel(*this);
    Assembly::makePairingBroker(*this);
    Assembly::makeEnvelopeRoutes(*this);
    Assembly::makeInPersonHosting(*this);
    Assembly::makeFileControl(*this);
    Assembly::makeGroupLinks(*this);
    Assembly::makeMomentLinks(*this);
    Assembly::makeSocialLinks(*this);
    Assembly::makeAreaBoard(*this);
    Assembly::makeFindingLinks(*this);
    Assembly::makeSafetyLinks(*this);
    Assembly::makeBabyMonitorLinks(*this);
    // Runs last, once all the makers above have filled their parts.
    Assembly::bindTransportStack(*this);
}

TransportService::~TransportService()
{
    // Links and timers go before the router and identities they point at.
    stack_->release();
    // Both session owners let go between the two stack steps, while the stack object itself still
    // exists. The parts live in the base class and are destroyed only after this body, so the
    // sequence written here decides the teardown, not the order in which the members are declared.
    pairing_->releaseSessions();
    localSessions_->releaseNearbySessions();
    stack_->releaseTransports();
}

QCoro::Task<> TransportService::initialize()
{
    return stack_->initialize();
}

wendl::Future<void> TransportService::recoverIdentityPersistence()
{
    return stack_->recoverIdentityPersistence();
}

const Logger &TransportService::log() const
{
    // Made on the first call and kept, so later calls return the same logger; the reference is
    // valid as long as the service.
    if (!log_) {
        log_ = std::make_unique<Logger>(
            stack_->dependencies().logging->createLogger(QStringLiteral("TransportService"), lcTransport()));
    }
    return *log_;
}

wendl::Timestamp TransportService::nowFromRouter() const
{
    // The stack gives no protocol clock at some stages; the platform's time source then answers,
    // so callers always get a timestamp and need no check of their own.
    const wendl::ProtocolClock *clock = stack_->clock();
    return clock ? clock->now() : stack_->platform().time->now();
}

// The header's messageClock and protocolNow both go through here, so a change of clock would reach
// message times as well as area times.
wendl::Timestamp TransportService::areaNow() const
{
    return nowFromRouter();
}

QString TransportService::publicDiscoveryId() const
{
    return stack_->discoveryIdentity()->current().id();
}

QString TransportService::localIdentityFingerprint() const
{
    // The identity's id is the public id of its keys, computed once when it was made.
    return stack_->identity()->id();
}

std::optional<QString> TransportService::contactIdentityFingerprint(const QString &peerId) const
{
    // The local map keeps the iterator valid until the value has been copied into the result. An
    // unknown peer gives none, which stays distinct from a stored but empty fingerprint.
    const QMap<QString, QString> known = contacts_->knownIdentities();
    const auto found = known.constFind(peerId);
    if (found == known.cend()) {
        return std::nullopt;
    }
    return *found;
}

std::int64_t TransportService::bitchatDiscoveryGeneration() const
{
    return stack_->currentDiscoveryProof().generation;
}

bool TransportService::_hasUi() const
{
    const AndroidDiscoveryService *bridge = stack_->dependencies().androidDiscovery;
    // Without an Android bridge the UI counts as present; with one, its attached state decides.
    return !bridge || bridge->uiAttached();
}

// Dereferences the router handle without a test, so it may be called only once the stack has built
// the router. The same precondition holds for the two identity accessors that follow.
wendl::MeshRouter &TransportService::_meshRouter() const
{
    return *stack_->mesh();
}

wendl::DiscoveryIdentity &TransportService::_discovery() const
{
    return *stack_->discoveryIdentity();
}

const wendl::MeshIdentity &TransportService::_privateIdentity() const
{
    return *stack_->identity();
}

// The variant for callers that may ask before the identity exists: it tests the handle first and
// gives none, where localIdentityFingerprint would dereference it unset.
std::optional<QString> TransportService::currentMeshIdentityId() const
{
    if (!stack_->identity().isSet()) {
        return std::nullopt;
    }
    return stack_->identity()->id();
}

bool TransportService::isTransportOf(const AppServices &services) const
{
    // The presence test must stay on the left, so that nothing is read from a registry without a
    // transport service. Addresses are compared, so a registry holding a different instance gives
    // false.
    return services.contains<TransportService>() && &services.read<TransportService>() == this;
}

bool TransportService::identityPersisted() const
{
    return stack_->identityPersisted();
}

bool TransportService::groupsAvailable() const
{
    return stack_->groupsAvailable();
}

// The signals from here on hand out the owning part's property instead of a copy, so there is no
// second value to keep in step. A QBindable only points at its property and must not be used after
// the service is gone.
QBindable<bool> TransportService::bindableIdentityPersisted() { return stack_->bindableIdentityPersisted(); }
QBindable<QString> TransportService::bindableCurrentAlias() { return stack_->bindableCurrentAlias(); }
QBindable<bool> TransportService::bindableGroupsAvailable() { return stack_->bindableGroupsAvailable(); }
QBindable<bool> TransportService::bindableGroupsQuarantined() { return stack_->bindableGroupsQuarantined(); }
QBindable<QList<PrivateGroup>> TransportService::bindableGroups() { return stack_->bindableGroups(); }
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
QBindable<bool> TransportService::bindableHosting() { return stack_->bindableHosting(); }
QBindable<bool> TransportService::bindableHostingUnavailable() { return stack_->bindableHostingUnavailable(); }
QBindable<bool> TransportService::bindableLocalDiscoveryOff() { return stack_->bindableLocalDiscoveryOff(); }
QBindable<QStringList> TransportService::bindableLocalAddresses() { return stack_->bindableLocalAddresses(); }
QBindable<bool> TransportService::bindableConnectionBusy() { return stack_->bindableHostingStarting(); }
QBindable<bool> TransportService::bindableWebClientAvailable() { return stack_->bindableOfflineWebAvailable(); }
QBindable<std::int64_t> TransportService::bindablePairingRevision()
{
    return pairing_->bindablePairingRevision();
}

} // namespace wendloper
