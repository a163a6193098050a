/*
 * Opens authenticated file lanes to peers and drives the dialogs, foreground checks and LAN
 * reservation that a temporary hotspot needs. A file request enters through openFileFastLane,
 * which builds the coordinator on first use; the coordinator then calls back through the functions
 * set in _createFastLanes for access facts, incoming file checks, authentication and bookkeeping.
 * Open lanes are kept by peer in _authenticatedLanes, and each change there also moves
 * _fastLaneRevision. Bytes from a lane are parsed and handed to the port. The port has to be
 * initialized before the coordinator can be built.
 */
#include "transport/lanes/fast_lanes.h"

#include "l10n/generated/app_localizations.h"
#include "platform/hotspot_native_factory.h"
#include "platform/platform_channels.h"
#include "platform/preference_store.h"
#include "platform/url_launcher.h"
#include "service/attachments/attachment_names.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "service/shell/app_ui.h"
#include "transport/ble/nearby_radio_arbiter.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/hotspot_approval.h"
#include "transport/ports/hotspot_network_dialog.h"
#include "transport/ports/transport_log.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "groups/group_errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/hotspot_sockets.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"

#include <QPointer>
#include <QUrl>

namespace wendloper {

namespace {

// Null when there is no accessor, no message service or no attached files. Look it up again after
// a suspension instead of keeping the pointer, as the callers here do.
MessageFiles *laneFilesOf(const TransportContext &context)
{
    MessageService *messages = context.dependencies.messages ? context.dependencies.messages() : nullptr;
    return messages ? messages->attachedFiles() : nullptr;
}

// Only a contradiction counts. With fingerprint "A", a verified "B" gives true, while a verified
// "A" or no verified entry gives false.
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

// Lets a follow-up run detached without its failure spreading: a std::exception ends as a debug
// line, and other thrown types still pass through. The task is taken by value so that this
// coroutine's frame owns it while it runs.
QCoro::Task<> ignoring(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane follow-up failed:" << error.what();
    }
}

} // namespace

FastLanes::FastLanes(TransportContext context, FastLanesPort &port, ContactStanding &contacts)
    : context_(std::move(context)), port_(port), contacts_(contacts)
{
}

// Defined here because the header only forward declares UrlLauncher, and destroying the unique_ptr
// member needs the complete type.
FastLanes::~FastLanes() = default;

FastLaneCoordinator &FastLanes::_fastLanes()
{
    // The member is assigned only after creation succeeds. If _createFastLanes throws, it stays
    // empty and the next call tries again.
    if (!_fastLaneCoordinator) {
        _fastLaneCoordinator = _createFastLanes();
    }
    return *_fastLaneCoordinator;
}

std::shared_ptr<HotspotFastLaneBackend> FastLanes::hotspotBackend()
{
    // Called for its side effect: building the coordinator is what fills _fastLaneBackend. The
    // result is null when there is no hotspot entry, or when supplied media put another backend
    // type under that medium.
    _fastLanes();
    const std::shared_ptr<CompositeFastLaneBackend> composite = _fastLaneBackend;
    return std::dynamic_pointer_cast<HotspotFastLaneBackend>(
        composite ? composite->backendFor(wendl::FastLaneMedium::hotspot) : nullptr);
}

std::shared_ptr<FastLaneCoordinator> FastLanes::_createFastLanes()
{
    // Checked before anything is built, so an early call leaves no half-made backend behind.
    if (!port_.initialized()) {
        wendl::raise<wendl::StateError>(kTransportNotInitialized);
    }
    CompositeFastLaneBackend::Backends backends;
    // Supplied media replace the whole map. In that case neither the driver and sockets nor the
    // hotspot callbacks below are set up.
    if (context_.platform.fastLaneMedia) {
        backends = context_.platform.fastLaneMedia();
    } else {
        std::shared_ptr<wendl::HotspotNative> driver =
            context_.platform.hotspotDriver ? context_.platform.hotspotDriver() : defaultHotspotDriver();
        if (!_hotspotSockets) {
            _hotspotSockets = std::make_shared<wendl::PlatformHotspotSockets>(*context_.platform.time);
        }
        HotspotFastLaneBackendDeps hotspot;
        hotspot.platform = wendl::FastLanePlatform::windows;
        hotspot.driver = std::move(driver);
        hotspot.sockets = _hotspotSockets;
        // The callbacks here and in the coordinator's deps capture plain this. The backend and
        // coordinator are members, so an owning capture would form a cycle and this object would
        // never be destroyed.
        hotspot.reservations = [this] { return createHotspotLanReservation(); };
        hotspot.available = [this] { return _fastLaneAvailable(); };
        // While no LAN transport is set, the shared network counts as not in use.
        hotspot.sharedNetworkInUse = [this] { return context_.lan.isSet() && context_.lan->hasConnections(); };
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
        backends.emplace(wendl::FastLaneMedium::hotspot, std::make_shared<HotspotFastLaneBackend>(std::move(hotspot)));
    }
    _fastLaneBackend = std::make_shared<CompositeFastLaneBackend>(wendl::FastLanePlatform::windows, std::move(backends));

    FastLaneCoordinatorDeps deps;
    deps.access = [this](const QString &peerId) { return _fastLaneAccess(peerId); };
    deps.discoveryProof = [this] { return port_.discoveryProof(); };
    deps.acceptOffer = [this](QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) {
        return _incomingFileLaneReady(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
    };
    deps.authenticate = [this](FastLaneCoordinatorDeps::Authentication authentication) {
        return _openAuthenticatedLane(std::move(authentication));
    };
    deps.laneConnected = [this](const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane) {
        // The map changes before the revision moves, so an observer woken by the revision already
        // finds the new lane. An earlier lane of the same peer is replaced, which _fastLaneClosed
        // has to allow for.
        _authenticatedLanes.insert(peerId, lane);
        _fastLaneRevision = _fastLaneRevision.value() + 1;
        wendl::runDetached(ignoring(port_.refreshPeers()), QStringLiteral("fast lane peer refresh"));
    };
    deps.attemptClosed = [this](const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane) {
        _fastLaneClosed(peerId, lane);
    };
    deps.approvalReset = [this](const QString &peerId, const QString &uniqueId) {
        // Reads the member instead of calling _hotspotApprovals(), so a reset never creates the
        // approval object. If none exists, there is nothing to reset.
        if (_hotspotApproval) {
            _hotspotApproval->requireNewGesture(peerId, uniqueId);
        }
    };
    deps.now = context_.now;
    deps.time = context_.platform.time;
    return std::make_shared<FastLaneCoordinator>(*_fastLaneBackend, *port_.transferControl(), std::move(deps));
}

std::optional<wendl::FastLaneAccess> FastLanes::_fastLaneAccess(const QString &peerId) const
{
    const QMap<QString, QString> known = contacts_.knownIdentities();
    const auto fingerprint = known.constFind(peerId);
    // No result means there is no usable identity. Other obstacles still give a result with
    // eligible set to false: a blocked peer with a known fingerprint gets facts, not nullopt, so
    // callers must read the flag as well.
    if (fingerprint == known.cend() || differingVerified(contacts_, peerId, *fingerprint)) {
        return std::nullopt;
    }
    wendl::FastLaneAccess access;
    access.fingerprint = *fingerprint;
    if (context_.discoveryIdentity.isSet() && context_.mesh.isSet()) {
        if (const std::optional<wendl::PeerProfile> profile = context_.discoveryIdentity->currentPublicProfile(peerId)) {
            // The route is looked up under the id of the current public profile, not under peerId.
            // Without a profile or a route, routeHops keeps its default.
            if (const std::optional<std::int64_t> hops = context_.mesh->routeHops(profile->id)) {
                access.routeHops = int(*hops);
            }
        }
    }
    access.eligible = !context_.closed() && !port_.sharingNetworkOwned() &&
                      context_.dependencies.login->communicationAllowed() && context_.hasConversationConsent(peerId) &&
                      !context_.blocked(peerId);
    access.verified = contacts_.hasVerifiedIdentity(peerId);
    access.restricted = contacts_.restrictedContacts();
    access.authorized = contacts_.isAuthorizedContact(peerId);
    return access;
}

bool FastLanes::_fastLaneAvailable() const
{
    if (context_.closed() || !context_.dependencies.login->communicationAllowed()) {
        return false;
    }
    // The const_cast is needed because radioArbiter() creates the arbiter on first use. Asking
    // about availability can therefore build it.
    const std::shared_ptr<NearbyRadioArbiter> arbiter = const_cast<FastLanes *>(this)->radioArbiter();
    return !arbiter->manualInUse() && !arbiter->temporaryLease();
}

QCoro::Task<std::shared_ptr<AuthenticatedFastLane>>
FastLanes::_openAuthenticatedLane(FastLaneCoordinatorDeps::Authentication authentication)
{
    const QString peerId = authentication.peerId;
    const QString fingerprint = authentication.fingerprint;
    // The lane once open, for the receiver's group media check.
    const auto opened = std::make_shared<std::weak_ptr<AuthenticatedFastLane>>();

    AuthenticatedFastLane::Setup setup;
    // Each call reads the current state but compares it with the fingerprint this attempt began
    // with. If the known fingerprint changes from "A" to "B", a lane opened for "A" loses access
    // even though "B" is now the known one.
    setup.access = [this, peerId, fingerprint] {
        if (context_.closed() || !context_.dependencies.login->communicationAllowed()) {
            return false;
        }
        if (contacts_.knownFingerprint(peerId) != fingerprint || differingVerified(contacts_, peerId, fingerprint)) {
            return false;
        }
        return port_.filePeerPermitted(peerId);
    };
    setup.now = context_.now;
    setup.time = context_.platform.time;
    setup.currentDiscoveryProof = [this] { return port_.discoveryProof(); };
    setup.privateIdentity = context_.identity.shared();
    setup.privateProfile = port_.privateProfile();
    setup.proof = std::move(authentication.proof);
    setup.initiator = authentication.initiator;
    setup.link = std::move(authentication.link);
    setup.peerId = peerId;
    setup.fingerprint = fingerprint;
    setup.peerDiscovery = std::move(authentication.peerDiscovery);
    setup.onClosed = std::move(authentication.onClosed);
    // The handler must be set before the lane exists, so it finds the lane through opened, which
    // is filled once open() returns. The pointer is weak so that the handler doesn't keep its own
    // lane alive. Data handled before that point counts as having no peer profile: group media is
    // then refused, while other application packets pass.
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

QCoro::Task<> FastLanes::_receiveFastLaneData(QString peerId, QByteArray bytes, bool withPeerProfile)
{
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid fast application packet");
    }
    wendl::Json map = wendl::BinaryCodec::decodeMap(frame.payload, true);
    const wendl::Json *type = wendl::json::field(map, "type");
    std::shared_ptr<GroupMediaLink> groupMediaLink;
    // The string check comes before the read, so a missing or numeric type is simply not group
    // media instead of an error.
    if (type && type->is_string() && type->get<std::string>() == "groupMedia") {
        if (!withPeerProfile) {
            throw wendl::GroupAdmissionCancelled();
        }
        // If the peer has no registered lane, the packet is still delivered, only without a group
        // media link.
        if (const std::shared_ptr<AuthenticatedFastLane> lane = _authenticatedLanes.value(peerId)) {
            groupMediaLink = port_.groupMediaLink(peerId, lane);
        }
    }
    co_await port_.receiveApplication(std::move(peerId), std::move(map), std::move(groupMediaLink));
}

void FastLanes::_fastLaneClosed(const QString &peerId, const std::shared_ptr<AuthenticatedFastLane> &lane)
{
    // A late close must not remove a newer lane. If lane 1 was replaced by lane 2 and then closes,
    // the map holds lane 2 and nothing happens. The same test ignores attempts that never got a
    // lane and a second close of the same one.
    if (!lane || _authenticatedLanes.value(peerId) != lane) {
        return;
    }
    _authenticatedLanes.remove(peerId);
    _fastLaneRevision = _fastLaneRevision.value() + 1;
    // The bookkeeping above is done even while closing; only the follow-up work is skipped.
    if (context_.closed()) {
        return;
    }
    wendl::runDetached(ignoring(port_.refreshPeers()), QStringLiteral("fast lane peer refresh"));
    // The lambda captures nothing and takes the weak pointer as a parameter. Parameters live in
    // the coroutine's frame, whereas captures would vanish with the temporary lambda at the first
    // suspension.
    wendl::runDetached(
        [](std::weak_ptr<FastLanes> weak) -> QCoro::Task<> {
            co_await wendl::afterCurrentStep();
            // Locked only after the wait, so the pending resume doesn't prolong this object's
            // life. The transport may have closed in the meantime, hence the second check.
            const std::shared_ptr<FastLanes> self = weak.lock();
            if (!self || self->context_.closed()) {
                co_return;
            }
            if (MessageFiles *files = laneFilesOf(self->context_)) {
                co_await ignoring(files->resumeFileTransfers());
            }
        }(weak_from_this()),
        QStringLiteral("file resume after a fast lane"));
}

QCoro::Task<bool> FastLanes::_incomingFileLaneReady(QString peerId, QString uniqueId, qint64 fileSize,
                                                    QString fileHash)
{
    // Keeps this object alive while the inventory is being read.
    const std::shared_ptr<FastLanes> self = shared_from_this();
    MessageFiles *files = laneFilesOf(context_);
    if (!files || files->erasingFileHistory()) {
        co_return false;
    }
    try {
        const wendl::FileChunkInventory inventory = co_await files->incomingFileInventory(
            fileHash, uniqueId, context_.dependencies.login->deviceId(), peerId, fileSize);
        // Looked up again because the files may have gone, or an erase may have begun, during the
        // await. A file that still awaits acceptance gets no lane, just like a stopped or failed
        // one.
        MessageFiles *still = laneFilesOf(context_);
        co_return still && !still->erasingFileHistory() && !inventory.stopped() && !inventory.failed() &&
            !inventory.awaitingAcceptance();
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "no fast lane for an incoming file:" << error.what();
    }
    co_return false;
}

QCoro::Task<bool> FastLanes::_prepareHotspotRadios(HotspotRadioRequest request)
{
    // A missing stillWanted counts as still wanted here, whereas _askHotspotApproval treats it as
    // a refusal. False means the request was already withdrawn on entry; a foreground problem is
    // reported by FastLaneDeferred.
    if (request.stillWanted && !request.stillWanted()) {
        co_return false;
    }
    if (!_hotspotForeground()) {
        throw wendl::FastLaneDeferred();
    }
    const std::function<bool()> stillWanted = request.stillWanted;
    const bool foreground = co_await _waitForAppForeground(
        request.cancelled, [this, stillWanted] { return (!stillWanted || stillWanted()) && port_.hasUi(); },
        kHotspotForegroundWait);
    // The foreground is tested again because it may be lost between the end of the wait and this
    // line. A request withdrawn during the wait also ends in FastLaneDeferred, not in false.
    if (foreground && _hotspotForeground()) {
        co_return true;
    }
    throw wendl::FastLaneDeferred();
}

QCoro::Task<bool> FastLanes::_waitForAppForeground(wendl::Future<void> cancel, std::function<bool()> condition,
                                                   wendl::Micros limit)
{
    const std::shared_ptr<FastLanes> self = shared_from_this();
    // Waking proves nothing by itself, so each pass tests the condition and the foreground afresh.
    // Each new wait gets the full limit again.
    for (;;) {
        if (!condition()) {
            co_return false;
        }
        if (port_.uiForeground()) {
            co_return true;
        }
        wendl::Completer<void> woken;
        // Registered before suspending so that a wake in between isn't missed. After a timeout or
        // a cancel the entry stays in the list until the next wake clears it.
        _foregroundWaiters.push_back(woken);
        cancel.onSettled([woken]() mutable {
            // Both the foreground wake and the cancel can reach this completer, and whichever
            // comes second must leave it alone.
            if (!woken.isCompleted()) {
                woken.complete();
            }
        });
        bool timedOut = false;
        try {
            co_await wendl::withTimeout(woken.future(), limit, *context_.platform.time);
        } catch (const wendl::TimeoutError &) {
            timedOut = true;
        }
        // A cancel wakes the wait in the same way as the foreground does, so the two are told
        // apart here.
        if (timedOut || cancel.isReady()) {
            co_return false;
        }
    }
}

void FastLanes::_wakeForegroundWaiters()
{
    // The list is emptied before anything is completed. A resumed wait may register itself again,
    // which would otherwise change the vector during the loop; such a new entry waits for the next
    // wake.
    std::vector<wendl::Completer<void>> waiters = std::exchange(_foregroundWaiters, {});
    for (wendl::Completer<void> &waiter : waiters) {
        if (!waiter.isCompleted()) {
            waiter.complete();
        }
    }
}

HotspotApproval &FastLanes::_hotspotApprovals()
{
    if (!_hotspotApproval) {
        _hotspotApproval = std::make_shared<HotspotApproval>(
            [this] { return _hotspotForeground(); }, context_.now,
            [this](wendl::FastLanePreparation preparation, std::function<bool()> current,
                   wendl::Future<void> cancelled) {
                return _askHotspotApproval(std::move(preparation), std::move(current), std::move(cancelled));
            });
    }
    return *_hotspotApproval;
}

QCoro::Task<bool> FastLanes::_askHotspotApproval(wendl::FastLanePreparation preparation,
                                                 std::function<bool()> stillWanted, wendl::Future<void> cancelled)
{
    const std::shared_ptr<FastLanes> self = shared_from_this();
    AppUi *ui = context_.platform.dialogHost;
    HotspotNetworkDialog *dialog = context_.platform.hotspotDialog;
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    // The QPointer turns null when the UI object is destroyed. A missing dialog, window or
    // stillWanted is answered as a refusal, not as an error.
    if (!context || !dialog || !_hotspotForeground() || !stillWanted || !stillWanted()) {
        co_return false;
    }
    std::optional<wendl::PeerProfile> contact;
    // The name shown comes from this device's known contacts, matched by id. A peer that isn't
    // among them is refused without a dialog.
    for (const wendl::PeerProfile &known : context_.discoveryIdentity->knownContacts()) {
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
    // An unknown file size is shown as a size of 0.
    request.sizeText = attachmentSizeLabel(preparation.fileSize.value_or(0), *texts);
    request.cancelled = std::move(cancelled);
    // Lets the dialog ask, while it is open, whether the request still holds and the window is
    // still in front.
    request.current = [this, stillWanted] { return stillWanted() && _hotspotForeground(); };
    co_return co_await dialog->show(std::move(request));
}

QCoro::Task<> FastLanes::_showHotspotPermissionHelp(bool publicNetwork)
{
    const std::shared_ptr<FastLanes> self = shared_from_this();
    AppUi *ui = context_.platform.dialogHost;
    HotspotNetworkDialog *dialog = context_.platform.hotspotDialog;
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    if (!context || !dialog || !_hotspotForeground() || context_.closed() || _showingHotspotHelp) {
        co_return;
    }
    // Set with no suspension since the test above, so a second call made while the dialog is open
    // returns at once.
    _showingHotspotHelp = true;
    std::exception_ptr failure;
    try {
        HotspotNetworkDialogRequest request;
        request.permissionHelp = true;
        request.publicNetworkHelp = publicNetwork;
        request.cancelled = wendl::Completer<void>().future();
        request.current = [this] { return !context_.closed() && _hotspotForeground(); };
        const bool confirmed = co_await dialog->show(std::move(request));
        // The dialog may have been open for a long time, so the transport, the window and the UI
        // object are all checked again before the settings open.
        if (confirmed && !context_.closed() && _hotspotForeground() && context) {
            UrlLauncher *launcher = context_.platform.urlLauncher;
            if (!launcher) {
                // The launcher is created once and kept in a member, so it outlives the await on
                // launch() below.
                if (!_ownUrlLauncher) {
                    _ownUrlLauncher = createSystemUrlLauncher();
                }
                launcher = _ownUrlLauncher.get();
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
        // The failure is kept and rethrown only after the flag is cleared. Otherwise one failed
        // dialog would block later help for as long as this object lives.
        failure = std::current_exception();
    }
    _showingHotspotHelp = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool FastLanes::_hotspotForeground() const
{
    return port_.hasUi() && port_.uiForeground();
}

std::shared_ptr<wendl::HotspotLanReservation> FastLanes::createHotspotLanReservation()
{
    if (!context_.lan.isSet()) {
        return nullptr;
    }
    // The reservation may outlive this object. Its callbacks hold a weak pointer and do nothing
    // once the object has gone.
    const std::weak_ptr<FastLanes> weak = weak_from_this();
    return std::make_shared<wendl::HotspotLanReservation>(
        *context_.lan,
        [weak]() -> QCoro::Task<> {
            if (const std::shared_ptr<FastLanes> self = weak.lock()) {
                co_await self->port_.hostingPaused();
            }
        },
        [weak]() -> QCoro::Task<> {
            if (const std::shared_ptr<FastLanes> self = weak.lock()) {
                co_await self->port_.restoreHosting();
            }
        });
}

bool FastLanes::fastLaneBusy() const
{
    return _fileNetworkBusy() || port_.sharingNetworkOwned();
}

bool FastLanes::_fileNetworkBusy() const
{
    // Reads the member directly, so asking whether a lane is busy doesn't build the coordinator.
    // Before first use the answer is false.
    return _fastLaneCoordinator && _fastLaneCoordinator->hasCurrentAttempt();
}

std::shared_ptr<NearbyRadioArbiter> FastLanes::radioArbiter()
{
    if (!nearbyRadioArbiter) {
        // The first function reports nearby use: the preference, which counts as off when unset,
        // or open nearby sessions. The second reports the competing networks, a file attempt or an
        // owned sharing network. Both are read when called, not stored.
        nearbyRadioArbiter = std::make_shared<NearbyRadioArbiter>(
            [this] {
                return context_.dependencies.preferences->getBool(QStringLiteral("nearby_enabled")).value_or(false) ||
                       port_.nearbySessionsOpen();
            },
            [this] { return _fileNetworkBusy() || port_.sharingNetworkOwned(); });
    }
    return nearbyRadioArbiter;
}

QCoro::Task<std::shared_ptr<FastLaneLease>> FastLanes::openFileFastLane(FileLaneRequest request)
{
    // An empty lease means no lane. Returning here also avoids building the coordinator while the
    // sharing network is owned.
    if (port_.sharingNetworkOwned()) {
        co_return std::shared_ptr<FastLaneLease>();
    }
    std::shared_ptr<FastLaneCoordinatorLease> lease = co_await _fastLanes().open(std::move(request));
    co_return lease;
}

void FastLanes::abortFileFastLane(const QString &peerId, const QString &uniqueId)
{
    // The approval is forgotten at once, while the cancel runs detached. Neither object is created
    // just for an abort.
    if (_hotspotApproval) {
        _hotspotApproval->forgetFile(peerId, uniqueId);
    }
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = _fastLaneCoordinator) {
        // The coordinator and both ids are passed as parameters, so the coroutine's frame owns
        // them after this function returns.
        wendl::runDetached(
            [](std::shared_ptr<FastLaneCoordinator> coordinator, QString peerId, QString uniqueId) -> QCoro::Task<> {
                co_await ignoring(coordinator->cancelFile(peerId, uniqueId));
            }(coordinator, peerId, uniqueId),
            QStringLiteral("fast lane abort"));
    }
}

QCoro::Task<bool> FastLanes::canPrepareFileFastLane()
{
    const std::shared_ptr<FastLanes> self = shared_from_this();
    if (context_.closed() || port_.sharingNetworkOwned()) {
        co_return false;
    }
    try {
        // Builds the coordinator, which sets _fastLaneBackend for the next line. It stands inside
        // the try so that a std::exception while building also gives false.
        _fastLanes();
        const std::shared_ptr<CompositeFastLaneBackend> backend = _fastLaneBackend;
        const wendl::FastLaneCapabilities capabilities = co_await wendl::withTimeout(
            wendl::share(backend->capabilities()), kFastLaneCapabilityWait, *context_.platform.time);
        for (const wendl::FastLaneMedium medium : capabilities.media()) {
            // LAN alone is not enough. Media of only lan give false, while lan and hotspot
            // together give true. A capability query that takes longer than 10 seconds ends in the
            // catch below and also gives false.
            if (medium != wendl::FastLaneMedium::lan) {
                co_return true;
            }
        }
    } catch (const std::exception &error) {
        qCDebug(lcTransport) << "fast lane capabilities unavailable:" << error.what();
    }
    co_return false;
}

} // namespace wendloper
