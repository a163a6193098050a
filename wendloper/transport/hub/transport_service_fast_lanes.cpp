// The fast lanes: the coordinator over the hotspot backend, the access facts it decides on, the
// authenticated lanes it opens and their bookkeeping, the hotspot backend's callbacks (approval,
// radios, permission help, LAN reservation) and the busy signals other parts read.

#include "transport/hub/transport_service.h"

#include "l10n/generated/app_localizations.h"
#include "platform/hotspot_native_factory.h"
#include "platform/platform_channels.h"
#include "platform/preference_store.h"
#include "service/attachments/attachment_names.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "service/shell/app_ui.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/features/hotspot_approval.h"
#include "transport/features/hotspot_fast_lane_backend.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service_state.h"
#include "transport/ports/hotspot_network_dialog.h"
#include "transport/ports/transport_log.h"

#include "codec/binary_codec.h"
#include "groups/group_errors.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/hotspot_sockets.h"

#include <QPointer>
#include <QUrl>

namespace wendloper {

namespace {

MessageFiles *laneFilesOf(const TransportServiceState &s)
{
    MessageService *messages = s._dependencies.messages ? s._dependencies.messages() : nullptr;
    return messages ? messages->attachedFiles() : nullptr;
}

bool differingVerified(const ContactStanding &contacts, const QString &peerId, const QString &fingerprint)
{
    const QMap<QString, QString> verified = contacts.verifiedIdentities();
    const auto found = verified.constFind(peerId);
    return found != verified.cend() && *found != fingerprint;
}

std::unique_ptr<wendl::HotspotNative> defaultHotspotDriver()
{
    // The Windows driver speaks to the WLAN worker, never to a platform channel.
    static platform::InProcessPlatformChannels unused;
    return createHotspotNative(FastLanePlatform::windows, unused);
}

QCoro::Task<> ignoring(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane follow-up failed:" << error.what();
    }
}

} // namespace

FastLaneCoordinator &TransportService::_fastLanes()
{
    TransportServiceState &s = *state_;
    if (!s._fastLaneCoordinator) {
        s._fastLaneCoordinator = _createFastLanes();
    }
    return *s._fastLaneCoordinator;
}

std::shared_ptr<FastLaneCoordinator> TransportService::_createFastLanes()
{
    TransportServiceState &s = *state_;
    if (!s.clock) {
        wendl::raise<wendl::StateError>(kTransportNotInitialized);
    }
    std::shared_ptr<wendl::HotspotNative> driver =
        s.platform.hotspotDriver ? s.platform.hotspotDriver() : defaultHotspotDriver();
    if (!s._hotspotSockets) {
        s._hotspotSockets = std::make_shared<wendl::PlatformHotspotSockets>(*s.platform.time);
    }
    HotspotFastLaneBackendDeps hotspot;
    hotspot.platform = wendl::FastLanePlatform::windows;
    hotspot.driver = std::move(driver);
    hotspot.sockets = s._hotspotSockets;
    hotspot.reservations = [this] { return createHotspotLanReservation(); };
    hotspot.available = [this] { return _fastLaneAvailable(); };
    hotspot.sharedNetworkInUse = [this] { return state_->_lan.isSet() && state_->_lan->hasConnections(); };
    hotspot.prepareRadios = [this](HotspotRadioRequest request) { return _prepareHotspotRadios(std::move(request)); };
    hotspot.approval = [this](wendl::FastLanePreparation preparation, std::function<bool()> stillWanted,
                              wendl::Future<void> cancelled) {
        return _hotspotApprovals().approve(std::move(preparation), std::move(stillWanted), std::move(cancelled));
    };
    hotspot.permissionHelp = [this](const wendl::FastLanePreparation &) {
        wendl::runDetached(_showHotspotPermissionHelp(false), QStringLiteral("hotspot permission help"));
    };
    hotspot.publicNetworkHelp = [this](const wendl::FastLanePreparation &) {
        wendl::runDetached(_showHotspotPermissionHelp(true), QStringLiteral("hotspot public network help"));
    };
    CompositeFastLaneBackend::Backends backends;
    backends.emplace(wendl::FastLaneMedium::hotspot, std::make_shared<HotspotFastLaneBackend>(std::move(hotspot)));
    s._fastLaneBackend =
        std::make_shared<CompositeFastLaneBackend>(wendl::FastLanePlatform::windows, std::move(backends));

    FastLaneCoordinatorDeps deps;
    deps.access = [this](const QString &peerId) { return _fastLaneAccess(peerId); };
    deps.discoveryProof = [this] { return _currentDiscoveryProof(); };
    deps.acceptOffer = [this](QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) {
        return _incomingFileLaneReady(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
    };
    deps.authenticate = [this](FastLaneCoordinatorDeps::Authentication authentication) {
        return _openAuthenticatedLane(std::move(authentication));
    };
    deps.laneConnected = [this](const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane) {
        TransportServiceState &s = *state_;
        s._authenticatedLanes.insert(peerId, lane);
        s._fastLaneRevision = s._fastLaneRevision.value() + 1;
        wendl::runDetached(ignoring(_refreshPeers()), QStringLiteral("fast lane peer refresh"));
    };
    deps.attemptClosed = [this](const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane) {
        _fastLaneClosed(peerId, lane);
    };
    deps.approvalReset = [this](const QString &peerId, const QString &uniqueId) {
        if (state_->_hotspotApproval) {
            state_->_hotspotApproval->requireNewGesture(peerId, uniqueId);
        }
    };
    wendl::ProtocolClock *clock = s.clock.get();
    deps.now = [clock] { return clock->now(); };
    deps.time = s.platform.time;
    return std::make_shared<FastLaneCoordinator>(*s._fastLaneBackend, *_transferControl(), std::move(deps));
}

std::optional<wendl::FastLaneAccess> TransportService::_fastLaneAccess(const QString &peerId) const
{
    const TransportServiceState &s = *state_;
    const QMap<QString, QString> known = contacts_->knownIdentities();
    const auto fingerprint = known.constFind(peerId);
    if (fingerprint == known.cend() || differingVerified(*contacts_, peerId, *fingerprint)) {
        return std::nullopt;
    }
    wendl::FastLaneAccess access;
    access.fingerprint = *fingerprint;
    if (s._discoveryIdentity.isSet() && s._mesh.isSet()) {
        if (const std::optional<wendl::PeerProfile> profile = s._discoveryIdentity->currentPublicProfile(peerId)) {
            if (const std::optional<std::int64_t> hops = s._mesh->routeHops(profile->id)) {
                access.routeHops = int(*hops);
            }
        }
    }
    access.eligible = !closed() && !_sharingNetworkOwned() && s._dependencies.login->communicationAllowed() &&
                      hasConversationConsent(peerId) && !_blocked(peerId);
    access.verified = hasVerifiedIdentity(peerId);
    access.restricted = restrictedContacts();
    access.authorized = isAuthorizedContact(peerId);
    return access;
}

bool TransportService::_fastLaneAvailable() const
{
    const TransportServiceState &s = *state_;
    if (closed() || !s._dependencies.login->communicationAllowed()) {
        return false;
    }
    const std::shared_ptr<NearbyRadioArbiter> arbiter = const_cast<TransportService *>(this)->radioArbiter();
    return !arbiter->manualInUse() && !arbiter->temporaryLease();
}

QCoro::Task<std::shared_ptr<AuthenticatedFastLane>>
TransportService::_openAuthenticatedLane(FastLaneCoordinatorDeps::Authentication authentication)
{
    std::shared_ptr<TransportServiceState> s = state_;
    const QString peerId = authentication.peerId;
    const QString fingerprint = authentication.fingerprint;
    // The lane once open, for the receiver's group media check.
    const auto opened = std::make_shared<std::weak_ptr<AuthenticatedFastLane>>();

    AuthenticatedFastLane::Setup setup;
    setup.access = [this, peerId, fingerprint] {
        const TransportServiceState &s = *state_;
        if (closed() || !s._dependencies.login->communicationAllowed()) {
            return false;
        }
        if (contacts_->knownFingerprint(peerId) != fingerprint || differingVerified(*contacts_, peerId, fingerprint)) {
            return false;
        }
        return _filePeerPermitted(peerId);
    };
    wendl::ProtocolClock *clock = s->clock.get();
    setup.now = [clock] { return clock->now(); };
    setup.time = s->platform.time;
    setup.currentDiscoveryProof = [this] { return _currentDiscoveryProof(); };
    setup.privateIdentity = s->_identity.shared();
    setup.privateProfile = _profile();
    setup.proof = std::move(authentication.proof);
    setup.initiator = authentication.initiator;
    setup.link = std::move(authentication.link);
    setup.peerId = peerId;
    setup.fingerprint = fingerprint;
    setup.peerDiscovery = std::move(authentication.peerDiscovery);
    setup.onClosed = std::move(authentication.onClosed);
    setup.onData = [this, peerId, opened](QByteArray bytes) -> QCoro::Task<> {
        const std::shared_ptr<AuthenticatedFastLane> lane = opened->lock();
        wendl::SecureSession *session = lane ? lane->session() : nullptr;
        std::optional<wendl::PeerProfile> peer;
        if (session) {
            peer = session->peerProfile();
        }
        co_await _receiveFastLaneData(peerId, std::move(bytes), peer.has_value());
    };
    std::shared_ptr<AuthenticatedFastLane> lane = co_await AuthenticatedFastLane::open(std::move(setup));
    *opened = lane;
    co_return lane;
}

QCoro::Task<> TransportService::_receiveFastLaneData(QString peerId, QByteArray bytes, bool withPeerProfile)
{
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid fast application packet");
    }
    wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload, true);
    const wendl::Json *type = wendl::json::field(map, "type");
    ApplicationIngress from;
    if (type && type->is_string() && type->get<std::string>() == "groupMedia") {
        if (!withPeerProfile) {
            throw wendl::GroupAdmissionCancelled();
        }
        const std::shared_ptr<AuthenticatedFastLane> lane = state_->_authenticatedLanes.value(peerId);
        for (const wendl::PeerProfile &contact : groupContacts()) {
            if (lane && contact.id == peerId) {
                from.groupMediaLink = std::make_shared<GroupMediaLink>(_fastGroupMediaLink(contact, lane));
            }
        }
    }
    co_await _receiveApplicationData(std::move(peerId), std::move(map), std::move(from));
}

void TransportService::_fastLaneClosed(const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane)
{
    TransportServiceState &s = *state_;
    if (!lane || s._authenticatedLanes.value(peerId) != lane) {
        return;
    }
    s._authenticatedLanes.remove(peerId);
    s._fastLaneRevision = s._fastLaneRevision.value() + 1;
    if (closed()) {
        return;
    }
    wendl::runDetached(ignoring(_refreshPeers()), QStringLiteral("fast lane peer refresh"));
    std::weak_ptr<TransportServiceState> weak = state_;
    wendl::runDetached(
        [](TransportService *service, std::weak_ptr<TransportServiceState> weak) -> QCoro::Task<> {
            co_await wendl::afterCurrentStep();
            const std::shared_ptr<TransportServiceState> s = weak.lock();
            if (!s || service->closed()) {
                co_return;
            }
            if (MessageFiles *files = laneFilesOf(*s)) {
                co_await ignoring(files->resumeFileTransfers());
            }
        }(this, weak),
        QStringLiteral("file resume after a fast lane"));
}

QCoro::Task<bool> TransportService::_incomingFileLaneReady(QString peerId, QString uniqueId, qint64 fileSize,
                                                           QString fileHash)
{
    std::shared_ptr<TransportServiceState> s = state_;
    MessageFiles *files = laneFilesOf(*s);
    if (!files || files->erasingFileHistory()) {
        co_return false;
    }
    try {
        const wendl::FileChunkInventory inventory = co_await files->incomingFileInventory(
            fileHash, uniqueId, s->_dependencies.login->deviceId(), peerId, fileSize);
        MessageFiles *still = laneFilesOf(*s);
        co_return still && !still->erasingFileHistory() && !inventory.stopped() && !inventory.failed() &&
            !inventory.awaitingAcceptance();
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "no fast lane for an incoming file:" << error.what();
    }
    co_return false;
}

QCoro::Task<bool> TransportService::_prepareHotspotRadios(HotspotRadioRequest request)
{
    if (request.stillWanted && !request.stillWanted()) {
        co_return false;
    }
    if (!_hotspotForeground()) {
        throw wendl::FastLaneDeferred();
    }
    const std::function<bool()> stillWanted = request.stillWanted;
    const bool foreground = co_await _waitForAppForeground(
        request.cancelled, [this, stillWanted] { return (!stillWanted || stillWanted()) && _hasUi(); },
        kHotspotForegroundWait);
    if (foreground && _hotspotForeground()) {
        co_return true;
    }
    throw wendl::FastLaneDeferred();
}

QCoro::Task<bool> TransportService::_waitForAppForeground(wendl::Future<void> cancel, std::function<bool()> condition,
                                                          wendl::Micros limit)
{
    std::shared_ptr<TransportServiceState> s = state_;
    for (;;) {
        if (!condition()) {
            co_return false;
        }
        if (s->_uiForeground) {
            co_return true;
        }
        wendl::Completer<void> woken;
        s->_foregroundWaiters.push_back(woken);
        cancel.onSettled([woken]() mutable {
            if (!woken.isCompleted()) {
                woken.complete();
            }
        });
        bool timedOut = false;
        try {
            co_await wendl::withTimeout(woken.future(), limit, *s->platform.time);
        } catch (const wendl::TimeoutError &) {
            timedOut = true;
        }
        if (timedOut || cancel.isReady()) {
            co_return false;
        }
    }
}

void TransportService::_wakeForegroundWaiters()
{
    std::vector<wendl::Completer<void>> waiters = std::exchange(state_->_foregroundWaiters, {});
    for (wendl::Completer<void> &waiter : waiters) {
        if (!waiter.isCompleted()) {
            waiter.complete();
        }
    }
}

HotspotApproval &TransportService::_hotspotApprovals()
{
    TransportServiceState &s = *state_;
    if (!s._hotspotApproval) {
        wendl::ProtocolClock *clock = s.clock.get();
        s._hotspotApproval = std::make_shared<HotspotApproval>(
            [this] { return _hotspotForeground(); },
            [clock] { return clock->now(); },
            [this](wendl::FastLanePreparation preparation, std::function<bool()> current,
                   wendl::Future<void> cancelled) {
                return _askHotspotApproval(std::move(preparation), std::move(current), std::move(cancelled));
            });
    }
    return *s._hotspotApproval;
}

QCoro::Task<bool> TransportService::_askHotspotApproval(wendl::FastLanePreparation preparation,
                                                        std::function<bool()> stillWanted,
                                                        wendl::Future<void> cancelled)
{
    std::shared_ptr<TransportServiceState> s = state_;
    AppUi *ui = s->platform.dialogHost;
    HotspotNetworkDialog *dialog = s->platform.hotspotDialog;
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    if (!context || !dialog || !_hotspotForeground() || !stillWanted || !stillWanted()) {
        co_return false;
    }
    std::optional<wendl::PeerProfile> contact;
    for (const wendl::PeerProfile &known : s->_discoveryIdentity->knownContacts()) {
        if (known.id == preparation.peerId) {
            contact = known;
            break;
        }
    }
    if (!contact) {
        co_return false;
    }
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    HotspotNetworkDialogRequest request;
    request.name = contact->name;
    request.sizeText = attachmentSizeLabel(preparation.fileSize.value_or(0), *texts);
    request.cancelled = std::move(cancelled);
    request.current = [this, stillWanted] { return stillWanted() && _hotspotForeground(); };
    co_return co_await dialog->show(std::move(request));
}

QCoro::Task<> TransportService::_showHotspotPermissionHelp(bool publicNetwork)
{
    std::shared_ptr<TransportServiceState> s = state_;
    AppUi *ui = s->platform.dialogHost;
    HotspotNetworkDialog *dialog = s->platform.hotspotDialog;
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    if (!context || !dialog || !_hotspotForeground() || closed() || s->_showingHotspotHelp) {
        co_return;
    }
    s->_showingHotspotHelp = true;
    std::exception_ptr failure;
    try {
        HotspotNetworkDialogRequest request;
        request.permissionHelp = true;
        request.publicNetworkHelp = publicNetwork;
        request.cancelled = wendl::Completer<void>().future();
        request.current = [this] { return !closed() && _hotspotForeground(); };
        const bool confirmed = co_await dialog->show(std::move(request));
        if (confirmed && !closed() && _hotspotForeground() && context) {
            UrlLauncher *launcher = s->platform.urlLauncher;
            if (!launcher) {
                if (!s->_ownUrlLauncher) {
                    s->_ownUrlLauncher = createSystemUrlLauncher();
                }
                launcher = s->_ownUrlLauncher.get();
            }
            const bool launched = co_await launcher->launch(QUrl(QStringLiteral("ms-settings:network-wifi")));
            if (!launched && context) {
                std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
                if (!texts) {
                    texts = lookupAppLocalizations(u"en");
                }
                ui->message(texts->error(), texts->error_generic());
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    s->_showingHotspotHelp = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool TransportService::_hotspotForeground() const
{
    return _hasUi() && state_->_uiForeground;
}

std::shared_ptr<wendl::HotspotLanReservation> TransportService::createHotspotLanReservation()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (!s->_lan.isSet()) {
        return nullptr;
    }
    std::weak_ptr<TransportServiceState> weak = s;
    return std::make_shared<wendl::HotspotLanReservation>(
        *s->_lan,
        [this, weak]() -> QCoro::Task<> {
            const std::shared_ptr<TransportServiceState> s = weak.lock();
            if (!s) {
                co_return;
            }
            s->localAddresses = QStringList();
            s->offlineWebAvailable = false;
            if (s->_advertiser) {
                const wendl::Future<void> withdrawn = s->_advertiser->publish(std::nullopt);
                co_await withdrawn;
            }
            if (!closed() && s->_mesh.isSet()) {
                co_await s->_mesh->announce();
            }
        },
        [this, weak]() -> QCoro::Task<> {
            const std::shared_ptr<TransportServiceState> s = weak.lock();
            if (!s || closed() || !s->hosting.value() || !s->_dependencies.login->communicationAllowed()) {
                co_return;
            }
            co_await startHosting();
            if (!s->_lan->port()) {
                wendl::raise<wendl::StateError>("Local hosting restoration pending");
            }
            co_await s->_mesh->announce();
        });
}

bool TransportService::fastLaneBusy() const
{
    return _fileNetworkBusy() || _sharingNetworkOwned();
}

bool TransportService::_fileNetworkBusy() const
{
    const std::shared_ptr<FastLaneCoordinator> &coordinator = state_->_fastLaneCoordinator;
    return coordinator && coordinator->hasCurrentAttempt();
}

bool TransportService::_sharingNetworkOwned() const
{
    // The sharing network is owned from its opening until it has stopped.
    return hosting_->_sharingNetworkOwned();
}

std::shared_ptr<NearbyRadioArbiter> TransportService::radioArbiter()
{
    TransportServiceState &s = *state_;
    if (!s.nearbyRadioArbiter) {
        s.nearbyRadioArbiter = std::make_shared<NearbyRadioArbiter>(
            [this] {
                const TransportServiceState &s = *state_;
                return s._dependencies.preferences->getBool(QStringLiteral("nearby_enabled")).value_or(false) ||
                       !s._nearbyChannels.isEmpty();
            },
            [this] { return _fileNetworkBusy() || _sharingNetworkOwned(); });
    }
    return s.nearbyRadioArbiter;
}

QCoro::Task<std::shared_ptr<FastLaneLease>> TransportService::openFileFastLane(FileLaneRequest request)
{
    if (_sharingNetworkOwned()) {
        co_return std::shared_ptr<FastLaneLease>();
    }
    std::shared_ptr<FastLaneCoordinatorLease> lease = co_await _fastLanes().open(std::move(request));
    co_return lease;
}

void TransportService::abortFileFastLane(const QString &peerId, const QString &uniqueId)
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (s->_hotspotApproval) {
        s->_hotspotApproval->forgetFile(peerId, uniqueId);
    }
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = s->_fastLaneCoordinator) {
        wendl::runDetached(
            [](std::shared_ptr<FastLaneCoordinator> coordinator, QString peerId, QString uniqueId) -> QCoro::Task<> {
                co_await ignoring(coordinator->cancelFile(peerId, uniqueId));
            }(coordinator, peerId, uniqueId),
            QStringLiteral("fast lane abort"));
    }
}

QCoro::Task<bool> TransportService::canPrepareFileFastLane()
{
    std::shared_ptr<TransportServiceState> s = state_;
    if (closed() || _sharingNetworkOwned()) {
        co_return false;
    }
    try {
        _fastLanes();
        const std::shared_ptr<CompositeFastLaneBackend> backend = s->_fastLaneBackend;
        const wendl::FastLaneCapabilities capabilities = co_await wendl::withTimeout(
            wendl::share(backend->capabilities()), kFastLaneCapabilityWait, *s->platform.time);
        for (const wendl::FastLaneMedium medium : capabilities.media()) {
            if (medium != wendl::FastLaneMedium::lan) {
                co_return true;
            }
        }
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane capabilities unavailable:" << error.what();
    }
    co_return false;
}

// Tests only.
std::shared_ptr<AuthenticatedFastLane> TransportService::authenticatedLaneForTesting(const QString &peerId) const
{
    return state_->_authenticatedLanes.value(peerId);
}

void TransportService::setAuthenticatedLaneForTesting(const QString &peerId, std::shared_ptr<AuthenticatedFastLane> lane)
{
    if (lane) {
        state_->_authenticatedLanes.insert(peerId, std::move(lane));
    } else {
        state_->_authenticatedLanes.remove(peerId);
    }
}

std::int64_t TransportService::fastLaneRevisionForTesting() const
{
    return state_->_fastLaneRevision.value();
}

std::shared_ptr<FastLaneCoordinator> TransportService::fastLaneCoordinatorForTesting() const
{
    return state_->_fastLaneCoordinator;
}

std::shared_ptr<CompositeFastLaneBackend> TransportService::fastLaneBackendForTesting() const
{
    return state_->_fastLaneBackend;
}

void TransportService::setFastLaneBackendForTesting(std::shared_ptr<CompositeFastLaneBackend> backend)
{
    state_->_fastLaneBackend = std::move(backend);
}

std::shared_ptr<HotspotApproval> TransportService::hotspotApprovalsForTesting() const
{
    return state_->_hotspotApproval;
}

} // namespace wendloper
