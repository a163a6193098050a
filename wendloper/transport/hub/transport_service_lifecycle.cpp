// Registration, start, pause and shutdown of the transport service: the forwards to the stack,
// what the stack reads and asks of the service, hosting, and the contact policy's reaction.

#include "transport/hub/transport_service.h"

#include "platform/offline_web_native.h"
#include "service/account/contact_access_service.h"
#include "transport/features/contact_moment_port.h"
#include "transport/features/social_profile_endpoint.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service_state.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/local/local_sessions.h"
#include "transport/sociable/wave_requests.h"
#include "transport/peers/peer_directory.h"
#include "transport/stack/logged_steps.h"
#include "transport/stack/transport_stack.h"

#include "core/errors.h"
#include "fastlane/private_transfer_control.h"
#include "identity/identity_persistence.h"

namespace wendloper {

namespace {

constexpr const char *kBlocked = "Blocked";
constexpr const char *kContactPermissionRequired = "Contact permission required";

// A pairing session that is a wave request still open: sociable, pairing, and carrying a wave
// band or not yet at the code comparison.
bool openWaveRequest(const wendl::SecureSession *session)
{
    return session && session->peerSupportsSociable() && session->state() == wendl::SessionState::pairing &&
           (session->peerWaveBand().has_value() || session->wavePending() || !session->verificationCode());
}

TransportDeviceList *devicesOf(const TransportServiceState &s)
{
    return s._dependencies.devices ? s._dependencies.devices() : nullptr;
}

} // namespace

class TransportService::ServiceStackPort final : public TransportStackPort {
public:
    ServiceStackPort(TransportService &service, std::shared_ptr<TransportServiceState> state)
        : service_(service), held_(std::move(state)), state_(*held_)
    {
    }

    QObject *context() override { return &service_; }
    bool hasUi() const override { return service_._hasUi(); }
    int meshHandshakeStarts() const override { return service_.meshHandshakeStarts(); }

    void setCurrentAlias(const QString &alias) override { state_.currentAlias = alias; }
    void setGroupCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media) override
    {
        state_.groupCapabilities = groups;
        state_.groupMediaCapabilities = media;
    }
    bool hosting() const override { return state_.hosting.value(); }
    void setHostedAddresses(const QStringList &addresses) override { state_.localAddresses = addresses; }
    QCoro::Task<> startHosting() override { return service_.startHosting(); }
    QCoro::Task<> stopHosting() override { return service_.stopHosting(); }
    void setAreaFlags(const std::vector<wendl::AreaFlag> &flags) override
    {
        state_.areaFlags = QList<wendl::AreaFlag>(flags.begin(), flags.end());
    }
    void meshChanged() override { state_._meshRevision = state_._meshRevision.value() + 1; }
    QCoro::Task<> receiveArea(wendl::AreaPost post, bool notify) override
    {
        return service_._receiveArea(std::move(post), notify);
    }
    QStringList localAddresses() const override { return state_.localAddresses.value(); }
    bool areaVoiceAvailable() const override
    {
        const std::shared_ptr<AreaVoiceEndpoint> &endpoint = state_.areaVoiceEndpoint();
        return service_.areaVoicePermitted() && endpoint && endpoint->enabled && endpoint->enabled();
    }
    void recordCustody(const QString &id, const std::optional<QString> &reference, int count) override
    {
        service_.onCustody(id, reference, count);
    }
    void observePublicTalkieFloor(const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal) override
    {
        if (service_.areaVoicePermitted() && !service_._blocked(service_.areaAuthorId(profile)) &&
            state_._talkieFloorOpen) {
            state_._talkieFloorObservations.publish(
                wendl::TalkieFloorObservation{QStringLiteral("public"), profile.id, profile.name, signal});
        }
    }
    QCoro::Task<> receiveMeshData(wendl::MeshPeer peer, QByteArray payload) override
    {
        return service_.routes_->_onMeshData(std::move(peer), std::move(payload));
    }

    void expireConversationConsents() override { service_._expireConversationConsents(); }
    std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const override
    {
        return service_._recognized(profile);
    }
    bool restrictedContacts() const override { return service_.restrictedContacts(); }
    bool inPersonAdditionActive() const override { return service_.inPersonAdditionActive(); }
    bool consentedWithRecognition(const QString &peerId) const override
    {
        return service_.consentedWithRecognition(peerId);
    }
    wendl::PeerProfile profile() const override { return service_._profile(); }
    wendl::PeerProfile publicProfile() const override { return service_._publicProfile(); }
    wendl::SessionDiscoveryProof currentDiscoveryProof() const override { return service_._currentDiscoveryProof(); }
    QCoro::Task<std::optional<bool>> verifyPrivatePeer(wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                                       bool automatic, bool allowInPerson) override
    {
        return service_._verifyPrivatePeer(std::move(publicPeer), std::move(privateProfile), automatic, allowInPerson);
    }
    QCoro::Task<> connectAutomatically(QString contactId, QString firstAddress, QStringList furtherAddresses,
                                       QString aliasId) override
    {
        return service_._connectAutomatically(std::move(contactId), std::move(firstAddress),
                                              std::move(furtherAddresses), std::move(aliasId));
    }
    void attach(wendl::SecureSession *session) override { service_._attach(session); }
    void onLanDiscoveryEvent(const LanBrowserEvent &event) override { service_.onLanDiscoveryEvent(event); }
    void refreshLanPeers(bool retryConnections) override { service_._refreshLanPeers(retryConnections); }
    QCoro::Task<> refreshPeers() override { return service_._refreshPeers(); }
    void refreshFindingPresence() override { service_.refreshFindingPresence(); }
    QCoro::Task<> refreshMomentConnections() override
    {
        if (state_.momentBinding()) {
            co_await service_._refreshMomentConnections();
        }
    }

    QCoro::Task<> startGroups() override { return service_.startGroups(); }
    void flushGroups() override
    {
        if (!service_.groupsAvailable() || !state_.groupEngine.isSet()) {
            return;
        }
        const Logger &log = service_.log();
        detachLogged(log, QStringLiteral("Group queue flush failed: "), state_.groupEngine->flush());
        if (const std::shared_ptr<GroupMediaTransfer> media = state_.groupMedia()) {
            detachLogged(log, QStringLiteral("Group media flush failed: "), media->flush());
        }
    }

    void publicLinksChanged() override { ++state_._publicLinkGeneration; }
    void contactPolicyChanged() override
    {
        service_.contacts_->bumpAccessGeneration();
        service_._queueContactPolicyUpdate();
    }
    void blockListChanged() override { service_._onBlockListChanged(); }

    void beginDisposing() override { state_._disposing = true; }
    QCoro::Task<> closeMoments() override
    {
        if (const std::shared_ptr<ContactMomentBinding> moments = state_._features->take<FeatureKind::contactMoments>()) {
            const wendl::Future<void> closing = moments->close();
            co_await closing.settled();
        }
    }
    QCoro::Task<> closeSocialProfile() override
    {
        if (const std::shared_ptr<SocialProfileEndpoint> social = state_._features->take<FeatureKind::socialProfile>()) {
            const wendl::Future<void> closing = social->close();
            co_await closing.settled();
        }
    }
    QCoro::Task<> closeMediaFeatures() override
    {
        const std::shared_ptr<TransportServiceState> s = held_;
        const Logger &logger = service_.log();
        s->_findingClosed = true;
        s->_features->take<FeatureKind::finding>();
        s->_features->take<FeatureKind::babyMonitor>();
        // Taking the area voice endpoint disposes its effect.
        if (const std::shared_ptr<AreaVoiceEndpoint> endpoint = s->_features->take<FeatureKind::areaVoice>();
            endpoint && endpoint->transfer) {
            if (const std::shared_ptr<AreaVoiceTransfer> transfer = endpoint->transfer()) {
                QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Area voice shutdown failed: "),
                                                   [transfer] { return transfer->close(); });
                co_await step;
            }
        }
        s->_newAreaVoicePosts.close();
        s->_talkieFloorOpen = false;
        if (const std::shared_ptr<GroupMediaTransfer> media = s->groupMedia()) {
            QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Group media shutdown failed: "),
                                               [media] { return media->close(); });
            co_await step;
        }
        s->_features->take<FeatureKind::groupMedia>();
    }
    QCoro::Task<> settleContactPolicy() override { return settleFuture(state_._contactPolicyChain.idle()); }
    QCoro::Task<> closeLifecycle() override
    {
        const std::shared_ptr<TransportServiceState> s = held_;
        co_await service_.AppLifecycle::onClose();
        if (s->_transferControl) {
            s->_transferControl->beginClose();
        }
    }
    QCoro::Task<> closeGroupEngine() override
    {
        const std::shared_ptr<TransportServiceState> s = held_;
        if (s->groupEngine.isSet()) {
            co_await s->groupEngine->close();
        }
    }
    QCoro::Task<> closeTransferControl() override
    {
        if (const std::shared_ptr<wendl::PrivateTransferControl> control = state_._transferControl) {
            QCoro::Task<> closing = control->close();
            co_await std::move(closing);
        }
    }

private:
    TransportService &service_;
    const std::shared_ptr<TransportServiceState> held_;
    TransportServiceState &state_;
};

void TransportService::makeTransportStack()
{
    stackPort_ = std::make_unique<ServiceStackPort>(*this, state_);
    stack_ = std::make_shared<TransportStack>(*stackPort_);
    state_->_stack = stack_;
}

void TransportService::bindTransportStack()
{
    TransportContext context = makeContext();
    // The stack's own references live in the state alone.
    context.owner = state_;
    stack_->bind(std::move(context), TransportStackParts{*tunnel_, *noise_, *localSessions_, *pairing_, *contacts_,
                                                         *waves_, *lanes_, *hosting_, *peers_});
}

void TransportService::onInit()
{
    stack_->onInit();
}

QCoro::Task<> TransportService::start()
{
    return stack_->start();
}

bool TransportService::started() const
{
    return stack_->started();
}

QCoro::Task<> TransportService::pause()
{
    co_await stack_->_pauseForEligibility();
}

QCoro::Task<> TransportService::startBluetooth()
{
    return stack_->startBluetooth();
}

bool TransportService::bluetoothStartPending() const
{
    return stack_->bluetoothStartPending();
}

QCoro::Task<> TransportService::shutdown()
{
    return stack_->shutdown();
}

QCoro::Task<> TransportService::maintainConnections()
{
    return stack_->maintainConnections();
}

void TransportService::_onBlockListChanged()
{
    std::shared_ptr<TransportServiceState> s = state_;
    ++s->_publicLinkGeneration;
    refreshSociableRequests();
    const QStringList blocked = s->_dependencies.blacklist->bindableBlacklist().value();
    for (const QString &peerId : blocked) {
        detachLogged(log(), QStringLiteral("File access revocation failed: "), _revokeFileAccess(peerId));
    }
    const QList<SessionPtr> sessions = localSessions_->sessions().values();
    for (const SessionPtr &session : sessions) {
        if (!session || !_blocked(session->peerProfile().id)) {
            continue;
        }
        if (openWaveRequest(session)) {
            detachLogged(log(), QStringLiteral("Wave retirement failed: "), waves_->_retireWaveRequest(session));
        } else {
            session->close(QString::fromLatin1(kBlocked));
        }
    }
}

QCoro::Task<> TransportService::onClose()
{
    co_await shutdown();
}

QCoro::Task<> TransportService::startHosting()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_hostingStarting.value() || !stack_->lan().isSet() || stack_->lan()->hostingPaused() ||
        !s->_dependencies.login->communicationAllowed()) {
        co_return;
    }
    s->_hostingStarting = true;
    s->hostingUnavailable = false;
    // The offline browser client at the host's root, when the build ships one.
    wendl::LanHost::Content content;
    try {
        if (s->platform.offlineWeb) {
            QCoro::Task<bool> present = s->platform.offlineWeb->hasOfflineWebClient();
            if (co_await present) {
                content = s->platform.offlineWeb->loader();
            }
        }
        std::shared_ptr<wendl::LanTransport> lan = stack_->lan().shared();
        QStringList addresses;
        bool hosted = false;
        try {
            QCoro::Task<QStringList> onDefaultPort = lan->host(content, s->platform.defaultLanPort);
            addresses = co_await onDefaultPort;
            hosted = true;
        } catch (const std::exception &error) {
            log().warning(QStringLiteral("Default local port unavailable, choosing another port: ") +
                          QString::fromUtf8(error.what()));
        }
        if (!hosted) {
            QCoro::Task<QStringList> onFreePort = lan->host(content, 0);
            addresses = co_await onFreePort;
        }
        if (!s->_dependencies.login->communicationAllowed() || closed()) {
            co_await lan->stopHosting();
        } else {
            s->localAddresses = addresses;
            s->hosting = true;
            s->offlineWebAvailable = static_cast<bool>(content);
            co_await _refreshHostAnnouncement();
        }
    } catch (const std::exception &error) {
        s->hostingUnavailable = !s->hosting.value();
        log().warning(QStringLiteral("Local hosting/discovery failed: ") + QString::fromUtf8(error.what()));
    }
    s->_hostingStarting = false;
}

QCoro::Task<> TransportService::stopHosting()
{
    std::shared_ptr<TransportServiceState> s = state_;
    s->hosting = false;
    wendl::Future<void> withdrawn = peers_->withdrawAnnouncement();
    co_await withdrawn;
    if (stack_->lan().isSet()) {
        co_await stack_->lan()->stopHosting();
    }
    s->localAddresses = QStringList();
}

void TransportService::_queueContactPolicyUpdate()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed()) {
        return;
    }
    endInPersonAddition(std::nullopt);
    std::vector<wendl::Future<void>> pending;
    if (lanes_->coordinator()) {
        lanes_->coordinator()->refreshAccess();
    }
    const bool restricted = restrictedContacts();

    const QMap<QString, SessionPtr> pairing = pairing_->pairingSessions();
    for (auto it = pairing.cbegin(); it != pairing.cend(); ++it) {
        wendl::SecureSession *session = it.value();
        if (openWaveRequest(session)) {
            pending.push_back(wendl::share(waves_->_retireWaveRequest(session)));
        } else if (!_sessionOpen(session)) {
            _removeRequest(it.key());
        }
    }

    const QString permissionRequired = QString::fromLatin1(kContactPermissionRequired);
    const QStringList contacts = contacts_->knownIdentities().keys();
    ConnectionService *connections = s->_dependencies.connectionService ? s->_dependencies.connectionService() : nullptr;
    for (const QString &contactId : contacts) {
        if ((restricted && !isAuthorizedContact(contactId)) || _blocked(contactId)) {
            contacts_->bumpAccessRevision(contactId);
            contacts_->endConversationConsent(contactId);
            if (connections && connections->getEndpointId(contactId)) {
                pending.push_back(wendl::share(connections->unregisterConnection(contactId)));
            }
            pending.push_back(wendl::share(noise_->_closeMeshPrivate(contactId, permissionRequired)));
        } else if (stack_->discoveryIdentity().isSet()) {
            const wendl::DiscoveryIdentity &identity = *stack_->discoveryIdentity();
            const std::optional<wendl::Timestamp> deadline = identity.recognitionDeadline(contactId);
            if (deadline && *deadline > areaNow() && identity.allowsRecognition(contactId)) {
                contacts_->setConsentUntil(contactId, *deadline);
            }
        }
    }

    const QList<SessionPtr> sessions = localSessions_->sessions().values();
    for (const SessionPtr &session : sessions) {
        if (!session) {
            continue;
        }
        const QString peerId = session->peerProfile().id;
        if (_sessionOpen(session) && !peerId.isEmpty() && (!restricted || isAuthorizedContact(peerId))) {
            continue;
        }
        if (openWaveRequest(session)) {
            pending.push_back(wendl::share(waves_->_retireWaveRequest(session)));
        } else {
            pending.push_back(session->close(permissionRequired));
        }
    }

    if (restricted) {
        if (TransportDeviceList *devices = devicesOf(*s)) {
            const QList<Device> listed = devices->devices();
            QList<Device> kept;
            for (const Device &device : listed) {
                if (hasKnownIdentity(device.id)) {
                    kept.push_back(device);
                }
            }
            if (kept.size() != listed.size()) {
                devices->setDevices(kept);
            }
        }
    }

    appendLogged(s->_contactPolicyChain, log(), QStringLiteral("Contact policy update failed"),
                 [this, pending]() -> QCoro::Task<> {
                     for (const wendl::Future<void> &operation : pending) {
                         co_await operation.settled();
                         if (operation.hasError()) {
                             log().warning(QStringLiteral("Contact policy step failed: ") +
                                           wendl::exceptionMessage(operation.error()));
                         }
                     }
                     if (!closed()) {
                         co_await _announceProfile();
                         co_await _refreshPeers();
                     }
                 });
}

QCoro::Task<> TransportService::settleIdentityStorage()
{
    return stack_->settleIdentityStorage();
}

} // namespace wendloper
