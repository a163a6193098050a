// Registration, start, pause and shutdown of the transport service.

#include "transport/hub/transport_service.h"

#include "platform/offline_web_native.h"
#include "platform/preference_store.h"
#include "service/shell/app_ui.h"
#include "service/account/contact_access_service.h"
#include "service/shell/permission_service.h"
#include "transport/features/contact_moment_port.h"
#include "transport/features/hotspot_approval.h"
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

#include "core/errors.h"
#include "core/time_source.h"
#include "fastlane/private_transfer_control.h"
#include "identity/identity_persistence.h"
#include "l10n/generated/app_localizations.h"

#include <QPropertyNotifier>

namespace wendloper {

namespace {

constexpr const char *kBlocked = "Blocked";
constexpr const char *kContactPermissionRequired = "Contact permission required";
constexpr const char *kEligibilityRequired = "Eligibility required";
constexpr const char *kTransportShutdown = "Transport shutdown";
constexpr const char *kBlePermissionExplained = "ble_permission_explained";
constexpr wendl::Micros kAnnounceDelay = std::chrono::milliseconds(500);
constexpr wendl::Micros kMaintenanceInterval = std::chrono::seconds(10);

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// The dispose callback of an observer of `signal`.
template<typename T>
Dispose observe(QBindable<T> signal, std::function<void()> onChange)
{
    auto notifier = std::make_shared<QPropertyNotifier>(signal.addNotifier(std::move(onChange)));
    return [notifier]() mutable { notifier.reset(); };
}

// Runs `step`; a failure becomes the warning `what` followed by the error.
QCoro::Task<> attempt(const Logger &log, QString what, std::function<QCoro::Task<>()> step)
{
    try {
        co_await step();
    } catch (const std::exception &error) {
        log.warning(what + QString::fromUtf8(error.what()));
    }
}

// Starts `task` without waiting; its failure becomes the warning `what` followed by the error.
void detach(Logger log, QString what, QCoro::Task<> task)
{
    wendl::Future<void> running = wendl::share(std::move(task));
    running.whenSettled([log, what](const wendl::Future<void> &running) {
        if (running.hasError()) {
            log.warning(what + describe(running.error()));
        }
    });
}

QCoro::Task<> settle(wendl::Future<void> future)
{
    co_await future.settled();
}

QCoro::Task<> closeSession(SessionPtr session, QString reason)
{
    if (session) {
        wendl::Future<void> closing = session->close(std::move(reason));
        co_await closing.settled();
    }
}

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

void TransportService::onInit()
{
    std::shared_ptr<TransportServiceState> s = state_;
    TransportLogin &login = *s->_dependencies.login;

    // The platform discovery bridge of this build has no change stream to follow.

    s->_observers.push_back(observe(login.bindableDiscoverable(), [s] { ++s->_publicLinkGeneration; }));
    s->_observers.push_back(observe(s->_dependencies.contactAccess->bindableRestricted(), [this] {
        contacts_->bumpAccessGeneration();
        _queueContactPolicyUpdate();
    }));
    s->_observers.push_back(observe(login.bindableCommunicationAllowed(), [this] {
        TransportServiceState &state = *state_;
        contacts_->bumpAccessGeneration();
        const bool allowed = state._dependencies.login->communicationAllowed();
        appendLogged(state._eligibilityChain, log(), QStringLiteral("Eligibility change failed"),
                     [this, allowed] { return _reactToEligibility(allowed); });
    }));
    s->_observers.push_back(observe(login.bindableUsername(), [this] { _scheduleProfileAnnouncement(); }));
    s->_observers.push_back(observe(login.bindableGender(), [this] { _scheduleProfileAnnouncement(); }));
    s->_observers.push_back(observe(login.bindableDiscoverable(), [this] { _scheduleProfileAnnouncement(); }));
    s->_observers.push_back(observe(login.bindableShareGender(), [this] { _scheduleProfileAnnouncement(); }));

    // The LAN transport and the router exist once initialize has built them.
    if (s->_lan.isSet() && s->_mesh.isSet()) {
        _subscribeStack();
    }

    s->_blockListObserver =
        observe(s->_dependencies.blacklist->bindableBlacklist(), [this] { _onBlockListChanged(); });
}

void TransportService::_subscribeStack()
{
    TransportServiceState &s = *state_;
    if (s._lanSessionsSubscription || s._meshChangesSubscription) {
        return;
    }
    s._lanSessionsSubscription = QObject::connect(s._lan.shared().get(), &wendl::LanTransport::sessions, this,
                                                  [this](wendl::SecureSession *session) { _attach(session); });
    s._meshChangesSubscription = QObject::connect(s._mesh.shared().get(), &wendl::MeshRouter::changes, this, [this] {
        // A reaction starts after the current step and reads the router then, so a waiting one
        // serves every change before it: a burst of presences and receipts costs one refresh.
        if (state_->_meshChangeWaiting) {
            return;
        }
        state_->_meshChangeWaiting = true;
        appendLogged(state_->_meshChangeChain, log(), QStringLiteral("Mesh route refresh failed"),
                     [self = QPointer<TransportService>(this), state = state_]() -> QCoro::Task<> {
                         co_await wendl::afterCurrentStep();
                         state->_meshChangeWaiting = false;
                         if (self && !self->closed()) {
                             co_await self->_reactToMeshChange();
                         }
                     });
    });
}

QCoro::Task<> TransportService::_reactToMeshChange()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_mesh.isSet()) {
        const std::vector<wendl::AreaFlag> flags = s->_mesh->areaFlags();
        s->areaFlags = QList<wendl::AreaFlag>(flags.begin(), flags.end());
    }
    if (closed()) {
        co_return;
    }
    s->_meshRevision = s->_meshRevision.value() + 1;
    hosting_->_refreshInPersonPeers();
    co_await _refreshPeers();
    if (s->momentBinding() && !closed()) {
        co_await _refreshMomentConnections();
    }
}

void TransportService::_onBlockListChanged()
{
    std::shared_ptr<TransportServiceState> s = state_;
    ++s->_publicLinkGeneration;
    refreshSociableRequests();
    const QStringList blocked = s->_dependencies.blacklist->bindableBlacklist().value();
    for (const QString &peerId : blocked) {
        detach(log(), QStringLiteral("File access revocation failed: "), _revokeFileAccess(peerId));
    }
    const QList<SessionPtr> sessions = localSessions_->sessions().values();
    for (const SessionPtr &session : sessions) {
        if (!session || !_blocked(session->peerProfile().id)) {
            continue;
        }
        if (openWaveRequest(session)) {
            detach(log(), QStringLiteral("Wave retirement failed: "), waves_->_retireWaveRequest(session));
        } else {
            session->close(QString::fromLatin1(kBlocked));
        }
    }
}

void TransportService::_scheduleProfileAnnouncement()
{
    TransportServiceState &s = *state_;
    if (s._announceDebounce) {
        s._announceDebounce->cancel();
    }
    s._announceDebounce = s.platform.time->singleShot(kAnnounceDelay, [this] {
        detach(log(), QStringLiteral("Profile broadcast unavailable: "), _announceChangedProfile());
    });
}

QCoro::Task<> TransportService::_announceChangedProfile()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->hosting.value()) {
        co_await _refreshHostAnnouncement();
    }
    if (!closed() && s->_mesh.isSet()) {
        co_await s->_mesh->announce();
    }
}

QCoro::Task<> TransportService::_reactToEligibility(bool allowed)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed()) {
        co_return;
    }
    // The platform discovery bridge of this build takes no eligibility.
    const TransportLogin &login = *s->_dependencies.login;
    if (allowed) {
        if (login.communicationAllowed() && login.isUserInfoComplete() && !s->_started) {
            co_await start();
        }
    } else {
        co_await _pauseForEligibility();
    }
    if (login.communicationAllowed() && s->_mesh.isSet() && !closed()) {
        const QList<wendl::AreaPost> history = s->_mesh->publicHistory();
        for (const wendl::AreaPost &post : history) {
            {
                QCoro::Task<> step = _receiveArea(post, false);
                co_await step;
            }
        }
    }
}

QCoro::Task<> TransportService::onClose()
{
    co_await shutdown();
}

QCoro::Task<> TransportService::start()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_started || !s->_dependencies.login->communicationAllowed()) {
        co_return;
    }
    s->_started = true;
    detach(log(), QStringLiteral("Bluetooth startup failed: "), startBluetooth());
    co_await startHosting();
    try {
        co_await _startLanBrowsing();
    } catch (const std::exception &error) {
        log().warning(QStringLiteral("Local discovery unavailable: ") + QString::fromUtf8(error.what()));
    }
    if (!s->_started || closed()) {
        co_return; // paused or closed while hosting came up
    }
    if (s->_maintenanceTimer) {
        s->_maintenanceTimer->cancel();
    }
    s->_maintenanceTimer = s->platform.time->periodic(kMaintenanceInterval, [this] {
        detach(log(), QStringLiteral("Connection maintenance failed: "), maintainConnections());
    });
}

QCoro::Task<> TransportService::_startLanBrowsing()
{
    std::shared_ptr<TransportServiceState> s = state_;
    wendl::ServiceBrowsing *browsing = s->platform.serviceBrowsing;
    if (!browsing) {
        wendl::raise<wendl::StateError>("No local network browser on this platform");
    }
    std::unique_ptr<wendl::ServiceBrowser> created =
        browsing->browser(QString::fromLatin1(PeerDirectory::kLanServiceType));
    if (!created) {
        wendl::raise<wendl::StateError>("No local network browser on this platform");
    }
    if (s->_lanBrowserSubscription) {
        std::exchange(s->_lanBrowserSubscription, nullptr)();
    }
    if (std::unique_ptr<wendl::ServiceBrowser> old = std::move(s->_lanBrowser)) {
        co_await old->stop();
    }
    s->_lanBrowser = std::move(created);
    wendl::ServiceBrowser *browser = s->_lanBrowser.get();
    co_await browser->initialize();
    if (s->_lanBrowser.get() != browser || !s->_started || closed()) {
        co_return; // replaced, paused or closed meanwhile: the pause or shutdown stops it
    }
    s->_lanBrowserSubscription =
        browser->subscribe([this](const wendl::ServiceBrowserEvent &event) { onLanDiscoveryEvent(event); });
    co_await browser->start();
}

bool TransportService::started() const
{
    return state_->_started;
}

QCoro::Task<> TransportService::pause()
{
    co_await _pauseForEligibility();
}

QCoro::Task<> TransportService::startBluetooth()
{
    std::shared_ptr<TransportServiceState> s = state_;
    wendl::Future<void> running = s->_bluetoothStart.run([this] { return _runBluetoothStart(); });
    co_await running;
}

bool TransportService::bluetoothStartPending() const
{
    return state_->_bluetoothStart.isPending();
}

QCoro::Task<> TransportService::_runBluetoothStart()
{
    std::shared_ptr<TransportServiceState> s = state_;
    const TransportLogin &login = *s->_dependencies.login;
    if (!login.communicationAllowed() || closed() || !s->_ble || s->_bluetoothStarting) {
        co_return;
    }
    s->_bluetoothStarting = true;
    // Cleared on every way out.
    class ClearStarting {
    public:
        explicit ClearStarting(std::shared_ptr<TransportServiceState> state) : state_(std::move(state)) {}
        ~ClearStarting() { state_->_bluetoothStarting = false; }

    private:
        std::shared_ptr<TransportServiceState> state_;
    };
    const ClearStarting clearStarting(s);
    try {
        if (_hasUi() && s->_dependencies.preferences->getBool(QString::fromLatin1(kBlePermissionExplained)) != true) {
            if (!co_await _explainBlePermission()) {
                co_return;
            }
        }
        PermissionService *permissions = s->platform.permissions;
        const bool granted = permissions ? co_await permissions->requestBlePermissions() : true;
        if (!granted) {
            s->bleStatus = BleStatus::denied;
            co_return;
        }
        // The platform discovery bridge of this build cannot refresh or switch the radio on.
        if (!login.communicationAllowed() || closed() || !s->_ble) {
            co_return;
        }
        co_await s->_ble->start(_hasUi());
    } catch (const std::exception &error) {
        s->bleStatus = BleStatus::unavailable;
        log().warning(QStringLiteral("Bluetooth startup failed: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<bool> TransportService::_explainBlePermission()
{
    std::shared_ptr<TransportServiceState> s = state_;
    AppUi *ui = s->platform.dialogHost;
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    if (!context) {
        co_return false;
    }
    PermissionService *permissions = s->platform.permissions;
    const bool needsLocation = permissions ? co_await permissions->bleNeedsLocation() : false;
    if (!context) {
        co_return false;
    }
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    QString body = texts->blePermissionExplanation();
    if (needsLocation) {
        body += QStringLiteral("\n\n") + texts->bleAndroidLocationExplanation();
    }
    const QString title = texts->bluetoothLabel();
    const QString button = texts->bleContinue();
    // A notice with one button that closes it; tapping outside does not dismiss it.
    const wendl::Future<QVariant> closedNotice = ui->open([title, body, button](QObject *parent) -> QObject * {
        auto *notice = new QObject(parent);
        notice->setObjectName(QStringLiteral("blePermissionNotice"));
        notice->setProperty("title", title);
        notice->setProperty("text", body);
        notice->setProperty("buttons", QStringList{button});
        notice->setProperty("dismissible", false);
        return notice;
    });
    co_await closedNotice;
    QCoro::Task<bool> remembered =
        s->_dependencies.preferences->setBool(QString::fromLatin1(kBlePermissionExplained), true);
    co_await remembered;
    co_return true;
}

QCoro::Task<> TransportService::startHosting()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_hostingStarting.value() || !s->_lan.isSet() || s->_lan->hostingPaused() ||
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
        std::shared_ptr<wendl::LanTransport> lan = s->_lan.shared();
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
    wendl::Future<void> withdrawn = s->_advertiser->publish(std::nullopt);
    co_await withdrawn;
    if (s->_lan.isSet()) {
        co_await s->_lan->stopHosting();
    }
    s->localAddresses = QStringList();
}

QCoro::Task<> TransportService::_pauseForEligibility()
{
    std::shared_ptr<TransportServiceState> s = state_;
    s->_started = false;
    if (s->_maintenanceTimer) {
        s->_maintenanceTimer->cancel();
        s->_maintenanceTimer.reset();
    }
    if (s->_announceDebounce) {
        s->_announceDebounce->cancel();
    }

    const Logger &logger = log();
    const QString failed = QStringLiteral("Pause step failed: ");
    {
        QCoro::Task<> step = attempt(logger, failed, [lanes = lanes_]() -> QCoro::Task<> {
            if (lanes->coordinator()) {
                lanes->coordinator()->refreshAccess();
            }
            co_return;
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attempt(logger, failed, [s]() -> QCoro::Task<> {
            if (s->_lanBrowserSubscription) {
                std::exchange(s->_lanBrowserSubscription, nullptr)();
            }
            co_return;
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attempt(logger, failed, [s]() -> QCoro::Task<> {
            if (std::unique_ptr<wendl::ServiceBrowser> browser = std::move(s->_lanBrowser)) {
                co_await browser->stop();
            }
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attempt(logger, failed, [s]() -> QCoro::Task<> {
            if (s->_ble) {
                co_await s->_ble->pause();
            }
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attempt(logger, failed, [this]() { return stopHosting(); });
        co_await step;
    }

    const QString reason = QString::fromLatin1(kEligibilityRequired);
    const QStringList meshPeers = noise_->contacts();
    for (const QString &peerId : meshPeers) {
        {
            QCoro::Task<> step = attempt(logger, failed, [this, peerId, reason]() { return noise_->_closeMeshPrivate(peerId, reason); });
            co_await step;
        }
    }
    const QList<SessionPtr> sessions = localSessions_->sessions().values() + pairing_->pairingSessions().values();
    for (const SessionPtr &session : sessions) {
        {
            QCoro::Task<> step = closeSession(session, reason);
            co_await step;
        }
    }
    pairing_->clearRequests();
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
        } else if (s->_discoveryIdentity.isSet()) {
            const wendl::DiscoveryIdentity &identity = *s->_discoveryIdentity;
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
                                           describe(operation.error()));
                         }
                     }
                     if (!closed()) {
                         co_await _announceProfile();
                         co_await _refreshPeers();
                     }
                 });
}

QCoro::Task<> TransportService::shutdown()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_shutdown) {
        s->_shutdown = wendl::share(_disposeTransport());
    }
    wendl::Future<void> shutdown = *s->_shutdown;
    co_await shutdown;
}

QCoro::Task<> TransportService::settleIdentityStorage()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_shutdown) {
        wendl::raise<wendl::StateError>("Transport must be shut down");
    }
    const wendl::Future<void> shutdown = *s->_shutdown;
    co_await shutdown.settled();
    {
        QCoro::Task<> step = settle(s->_identityWrites.idle());
        co_await step;
    }
    if (s->_identityPersistence) {
        {
            QCoro::Task<> step = settle(s->_identityPersistence->idle());
            co_await step;
        }
    }
}

// Components that are not part of the build yet hold nothing to free; the rest go in this order.
QCoro::Task<> TransportService::_disposeTransport()
{
    std::shared_ptr<TransportServiceState> s = state_;
    const Logger &logger = log();

    // 1-2: the Bitchat owner, then disposing.
    if (tunnel_->owner() && tunnel_->ownerClose()) {
        {
            QCoro::Task<> step = attempt(logger, QStringLiteral("Bitchat shutdown failed: "), tunnel_->ownerClose());
            co_await step;
        }
    }
    s->_disposing = true;

    // 3-5: sociable, moment and social-profile endpoints.
    if (const std::shared_ptr<ContactMomentBinding> moments = s->_features->take<FeatureKind::contactMoments>()) {
        const wendl::Future<void> closing = moments->close();
        co_await closing.settled();
    }
    {
        QCoro::Task<> step = waves_->retireAll();
        co_await step;
    }
    if (const std::shared_ptr<SocialProfileEndpoint> social = s->_features->take<FeatureKind::socialProfile>()) {
        const wendl::Future<void> closing = social->close();
        co_await closing.settled();
    }

    // 6-9: finding, area voice, the broadcast streams, group media.
    s->_findingClosed = true;
    s->_features->take<FeatureKind::finding>();
    s->_features->take<FeatureKind::babyMonitor>();
    // Taking the area voice endpoint disposes its effect.
    if (const std::shared_ptr<AreaVoiceEndpoint> endpoint = s->_features->take<FeatureKind::areaVoice>();
        endpoint && endpoint->transfer) {
        if (const std::shared_ptr<AreaVoiceTransfer> transfer = endpoint->transfer()) {
            QCoro::Task<> step = attempt(logger, QStringLiteral("Area voice shutdown failed: "),
                                         [transfer] { return transfer->close(); });
            co_await step;
        }
    }
    s->_newAreaVoicePosts.close();
    s->_talkieFloorOpen = false;
    if (const std::shared_ptr<GroupMediaTransfer> media = s->groupMedia()) {
        QCoro::Task<> step = attempt(logger, QStringLiteral("Group media shutdown failed: "),
                                     [media] { return media->close(); });
        co_await step;
    }
    s->_features->take<FeatureKind::groupMedia>();

    // 10-11: the hotspot approvals, in-person addition and the sharing network, then the pending
    // finishes and policy.
    if (lanes_->hotspotApproval()) {
        lanes_->hotspotApproval()->close();
    }
    {
        QCoro::Task<> step = hosting_->close();
        co_await step;
    }
    {
        QCoro::Task<> step = pairing_->settleInPersonFinishes();
        co_await step;
    }
    {
        QCoro::Task<> step = settle(s->_contactPolicyChain.idle());
        co_await step;
    }

    // 12-14: closed as a lifecycle, the transfer control begins closing, the radio arbiter, the
    // pairing slot, the gate reactions.
    co_await AppLifecycle::onClose();
    if (s->_transferControl) {
        s->_transferControl->beginClose();
    }
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = lanes_->coordinator()) {
        QCoro::Task<> step = attempt(logger, QStringLiteral("Fast lane shutdown failed: "),
                                     [coordinator]() { return coordinator->close(); });
        co_await step;
    }
    if (lanes_->arbiter()) {
        {
            QCoro::Task<> step = attempt(logger, QStringLiteral("Radio shutdown failed: "),
                             [arbiter = lanes_->arbiter()]() { return arbiter->close(); });
            co_await step;
        }
    }
    pairing_->wakeSlotWaiters();
    {
        QCoro::Task<> step = settle(s->_eligibilityChain.idle());
        co_await step;
    }

    // 15-16: the bridge subscription and the pairing timers.
    if (Dispose cancel = std::exchange(s->_platformDiscoverySubscription, nullptr)) {
        cancel();
    }
    pairing_->cancelTimers();

    // 17-18: private mesh sessions, pairing sessions and their inputs, wave closings.
    const QString shutdownReason = QString::fromLatin1(kTransportShutdown);
    const QStringList meshPeers = noise_->contacts();
    for (const QString &peerId : meshPeers) {
        {
            QCoro::Task<> step = noise_->_closeMeshPrivate(peerId, shutdownReason);
            co_await step;
        }
    }
    {
        QCoro::Task<> step = pairing_->closeAll(QStringLiteral("Disconnected"));
        co_await step;
    }
    {
        QCoro::Task<> step = waves_->settleClosings();
        co_await step;
    }

    // 19-20: nearby endpoints, timers and observers.
    const QStringList nearby = s->_nearbyChannels.keys();
    for (const QString &endpointId : nearby) {
        removeNearbyEndpoint(endpointId);
    }
    if (s->_maintenanceTimer) {
        s->_maintenanceTimer->cancel();
        s->_maintenanceTimer.reset();
    }
    if (s->_announceDebounce) {
        s->_announceDebounce->cancel();
        s->_announceDebounce.reset();
    }
    const std::vector<Dispose> observers = std::exchange(s->_observers, {});
    for (const Dispose &dispose : observers) {
        dispose();
    }
    if (Dispose dispose = std::exchange(s->_blockListObserver, nullptr)) {
        dispose();
    }

    // 21-22: LAN sessions, Bluetooth LE, mesh changes, the browser.
    QObject::disconnect(s->_lanSessionsSubscription);
    QObject::disconnect(s->_bleChangesSubscription);
    if (s->_ble) {
        {
            QCoro::Task<> step = settle(s->_ble->dispose());
            co_await step;
        }
    }
    QObject::disconnect(s->_meshChangesSubscription);
    if (Dispose cancel = std::exchange(s->_lanBrowserSubscription, nullptr)) {
        cancel();
    }
    if (std::unique_ptr<wendl::ServiceBrowser> browser = std::move(s->_lanBrowser)) {
        {
            QCoro::Task<> step = attempt(logger, QStringLiteral("Discovery shutdown failed: "),
                             [raw = browser.get()]() { return raw->stop(); });
            co_await step;
        }
    }

    // 23: the advertiser and a running announcement.
    {
        QCoro::Task<> step = attempt(logger, QStringLiteral("Discovery shutdown failed: "), [s]() -> QCoro::Task<> {
            wendl::Future<void> closing = s->_advertiser->close();
            co_await closing;
        });
        co_await step;
    }
    if (s->_profileAnnouncement.isPending()) {
        {
            QCoro::Task<> step = attempt(logger, QStringLiteral("Discovery shutdown failed: "), [s]() -> QCoro::Task<> {
                wendl::Future<void> running = s->_profileAnnouncement.run({});
                co_await running;
            });
            co_await step;
        }
    }

    // 24-26: committed channels, the LAN transport, direct bindings.
    localSessions_->closeChannels();
    if (s->_lan.isSet()) {
        co_await s->_lan->dispose();
    }
    // Direct bindings end with their sessions, which the LAN transport has closed.

    // 27: the group engine, the router, then the transfer control's background work.
    if (s->groupEngine.isSet()) {
        co_await s->groupEngine->close();
    }
    if (s->_mesh.isSet()) {
        co_await s->_mesh->dispose();
    }
    if (const std::shared_ptr<wendl::PrivateTransferControl> control = s->_transferControl) {
        QCoro::Task<> closing = control->close();
        co_await std::move(closing);
    }

    // 28: pending device-list updates; the found services.
    QCoro::Task<> shows = peers_->settleDeviceShows();
    co_await std::move(shows);
    peers_->forgetLanServices();
}



} // namespace wendloper
