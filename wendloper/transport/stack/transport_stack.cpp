// The stack's radio and diagnostics assembly, communication start and stop, and the shutdown
// order of every part.

#include "transport/stack/transport_stack.h"

#include "identity/discovery_identity.h"
#include "identity/identity_persistence.h"
#include "identity/mesh_identity.h"
#include "core/protocol_clock.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"

#include "platform/preference_store.h"
#include "service/account/contact_access_service.h"
#include "service/shell/app_ui.h"
#include "service/shell/permission_service.h"
#include "transport/ble/ble_mesh_router.h"
#include "transport/ble/nearby_radio_arbiter.h"
#include "transport/ble/universal_ble_backend.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/hotspot_approval.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/known_peer_addresses.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/peers/peer_directory.h"
#include "transport/ports/transport_log.h"
#include "transport/sociable/wave_requests.h"
#include "transport/stack/logged_steps.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "l10n/generated/app_localizations.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "platform/service_browser.h"

#include <QPointer>
#include <QPropertyNotifier>

namespace wendloper {

namespace {

// The first two are the reasons given to sessions and mesh peers when a pause or the shutdown
// closes them.
constexpr const char *kEligibilityRequired = "Eligibility required";
constexpr const char *kTransportShutdown = "Transport shutdown";
// Preference key under which the user's acknowledgement of the Bluetooth notice is stored.
// Renaming it would show the notice again to users who have already confirmed it.
constexpr const char *kBlePermissionExplained = "ble_permission_explained";

// The dispose callback of an observer of `signal`.
template<typename T>
Dispose observe(QBindable<T> signal, std::function<void()> onChange)
{
    // A QPropertyNotifier can be moved but not copied, so it sits behind a shared pointer that
    // lets the returned callback be copied. Observation ends when the callback runs, or when the
    // last copy of it is dropped without running.
    auto notifier = std::make_shared<QPropertyNotifier>(signal.addNotifier(std::move(onChange)));
    return [notifier]() mutable { notifier.reset(); };
}

// Takes the session by value so that the coroutine frame keeps it alive until the close has
// settled. A null session is skipped, and waiting on settled() means a close that fails does not
// raise here.
QCoro::Task<> closeSession(SessionPtr session, QString reason)
{
    if (session) {
        wendl::Future<void> closing = session->close(std::move(reason));
        co_await closing.settled();
    }
}

// One sampler call: the battery first, then whatever `finish` takes from the transport. The
// callback lives in the frame, so it outlives the battery read.
QCoro::Task<> readBatteryThen(QPointer<BatterySource> battery, std::function<void(BatteryReading)> finish)
{
    // Without a battery source this default reading is passed on, so the rest of the sample is
    // still taken.
    BatteryReading reading;
    if (battery) {
        reading = co_await battery->read();
    }
    // Runs after a possible suspension, so the callback has to check again that the objects it
    // refers to still exist.
    finish(reading);
}

} // namespace

TransportStack::TransportStack(TransportStackPort &port, TransportDependencies dependencies,
                               TransportPlatform platform)
    : port_(port), dependencies_(std::move(dependencies)), platform_(std::move(platform))
{
}

// Must run before any other method that touches context_ or the parts, which is nearly all of
// them; the constructor only stores its arguments.
void TransportStack::bind(TransportContext context, TransportStackParts parts)
{
    context_.emplace(std::move(context));
    // Only addresses are kept from here on. The parts must stay alive until shutdown has finished,
    // because its last steps still call into peers_.
    tunnel_ = &parts.tunnel;
    noise_ = &parts.noise;
    local_ = &parts.local;
    pairing_ = &parts.pairing;
    contacts_ = &parts.contacts;
    waves_ = &parts.waves;
    lanes_ = &parts.lanes;
    hosting_ = &parts.hosting;
    peers_ = &parts.peers;
    routes_ = &parts.routes;
    // True only while hosting, and then if either browsing or advertising fails. With hosting off
    // and browsing unavailable the result is false, since nothing was meant to run. The binding
    // reads peers_, so it is installed after that pointer has been set.
    localDiscoveryOff.setBinding([this] {
        return hosting.value() && (lanBrowsingUnavailable.value() || peers_->bindableAdvertisementFailing().value());
    });
}

TransportStack::~TransportStack() = default;

// Bundles the current generation, identity and public profile into one value, read together in a
// single call. The discovery identity must already be set.
wendl::SessionDiscoveryProof TransportStack::currentDiscoveryProof() const
{
    const std::shared_ptr<wendl::DiscoveryIdentity> &discovery = _discoveryIdentity.shared();
    wendl::SessionDiscoveryProof proof;
    proof.generation = discovery->generation();
    // This pointer refers to the current identity but shares ownership of the whole
    // DiscoveryIdentity, so a proof that is still held keeps the owning object alive.
    proof.identity = std::shared_ptr<const wendl::MeshIdentity>(discovery, &discovery->current());
    proof.profile = port_.publicProfile();
    return proof;
}

// Asks the login on every call instead of remembering an answer, so a check made after a co_await
// sees the present state.
bool TransportStack::communicationAllowed() const
{
    return context_->dependencies.login->communicationAllowed();
}

// Requires the LAN transport and the router to be set, because _subscribeStack dereferences both.
// It works with onInit in either order: whichever of the two runs second makes the subscriptions.
void TransportStack::completeAssembly()
{
    buildBle();
    installDiagnostics();
    // Registration came first: follow the stack's sessions and changes from now on.
    if (!_observers.empty()) {
        // Observers exist only once onInit has run. If it has not, onInit subscribes later, when
        // it finds both transports set.
        _subscribeStack();
    }
}

// Without a Bluetooth plugin _ble and bleRouter stay null, and every later use of _ble checks for
// that.
void TransportStack::buildBle()
{
    if (!context_->platform.blePlugin) {
        return; // no radio on this machine
    }
    wendl::TimeSource &time = *context_->platform.time;
    std::function<wendl::Timestamp()> clock = context_->now;
    // The transport built below keeps working against this adapter, so the adapter is created
    // first and has to be destroyed last, as release() does.
    bleRouter = std::make_unique<MeshRouterBleAdapter>(*context_->mesh, clock, time);
    auto backend = std::make_unique<UniversalBleBackend>(clock, *context_->platform.blePlugin);
    BleMeshTransport::PacketCallback packets;
    // Without a diagnostics service the packet callback stays empty.
    if (FieldDiagnosticsService *diagnostics = context_->dependencies.fieldDiagnostics) {
        packets = [diagnostics](bool outgoing, int bytes) { diagnostics->blePacket(outgoing, bytes); };
    }
    // The accessor is copied rather than a logger, so each error fetches the logger that is
    // current at that moment.
    std::function<const Logger &()> logger = context_->log;
    _ble = std::make_unique<BleMeshTransport>(
        std::move(backend),
        [logger](std::exception_ptr error) {
            logger().warning(QStringLiteral("Bluetooth unavailable: ") + wendl::exceptionMessage(error));
        },
        std::move(packets), *bleRouter, wendl::smoothedFindingSignalFilters());
    // The relay performance and power schedule are stored in the stack, so values chosen before
    // the radio existed are applied to it here.
    _ble->setHighPerformance(_relayPerformance);
    if (_powerSchedule) {
        _ble->setPowerSchedule(*_powerSchedule);
    }
    // Copies the radio's state into the stack's own properties at each change, so observers of
    // bleStatus and bleLinkCount need no access to the transport. The connection also ends if the
    // port's context object is destroyed.
    _bleChangesSubscription = QObject::connect(_ble.get(), &BleMeshTransport::changed, port_.context(), [this] {
        bleStatus = _ble->status();
        bleLinkCount = _ble->linkCount();
    });
}

void TransportStack::installDiagnostics()
{
    FieldDiagnosticsService *diagnostics = context_->dependencies.fieldDiagnostics;
    if (!diagnostics) {
        return;
    }
    // The recorder may outlive the service: the sampler checks that both are still there.
    std::weak_ptr<TransportStack> weak = weak_from_this();
    QPointer<QObject> owner(port_.context());
    QPointer<FieldDiagnosticsService> recorder(diagnostics);
    QPointer<BatterySource> battery(context_->dependencies.battery);
    // The sampler is an ordinary lambda that returns a coroutine. Everything needed after the
    // battery read is handed to readBatteryThen as arguments, which live in its frame, so nothing
    // depends on the sampler object once it has returned.
    diagnostics->setSampler([weak, owner, recorder, battery]() -> QCoro::Task<> {
        return readBatteryThen(battery, [weak, owner, recorder](BatteryReading reading) {
            const std::shared_ptr<TransportStack> self = weak.lock();
            // Checked after the battery read, since the stack, its owner or the recorder may have
            // gone while it was waiting. In that case the sample is dropped.
            if (!self || !owner || self->closed() || !recorder) {
                return;
            }
            const wendl::MeshRouterDiagnostics router = self->context_->mesh->diagnostics();
            TransportDiagnosticsSample sample;
            sample.slowLinks = router.slowLinks;
            sample.fastLinks = router.fastLinks;
            sample.neighbours = router.neighbours;
            sample.relayedPeers = router.relayedPeers;
            sample.queued = router.queued;
            sample.batteryPercent = reading.percent;
            sample.charging = reading.charging;
            sample.maximumRouteHops = router.maximumRouteHops;
            sample.meshHandshakeStarts = self->port_.meshHandshakeStarts();
            sample.meshNoiseSessions = self->noise_->count();
            recorder->sample(sample);
        });
    });
}

// Installs the observers that turn login, contact and block-list changes into work for the stack.
// The context must be bound, but the transports may still be missing.
void TransportStack::onInit()
{
    TransportLogin &login = *context_->dependencies.login;

    // The platform discovery bridge of this build has no change stream to follow.

    _observers.push_back(observe(login.bindableDiscoverable(), [this] { port_.publicLinksChanged(); }));
    // The access generation is raised at once, inside the change itself, while the policy update
    // is only queued. The new generation is therefore in place before that update runs.
    _observers.push_back(observe(context_->dependencies.contactAccess->bindableRestricted(), [this] {
        contacts_->bumpAccessGeneration();
        _queueContactPolicyUpdate();
    }));
    _observers.push_back(observe(login.bindableCommunicationAllowed(), [this] {
        contacts_->bumpAccessGeneration();
        // The value is captured at the time of the change, so each queued reaction handles its own
        // change. Going from allowed to forbidden and back queues three reactions, and the middle
        // one still pauses.
        const bool allowed = communicationAllowed();
        // The reaction holds a strong pointer, so the stack survives until it has run. Shutdown
        // waits for this chain to become idle before it takes down what the reactions use.
        appendLogged(_eligibilityChain, log(), QStringLiteral("Eligibility change failed"),
                     [self = shared_from_this(), allowed] { return self->_reactToEligibility(allowed); });
    }));
    // These four properties all feed one debounced announcement. Discoverability is observed a
    // second time here because it affects the announced profile as well as the public links.
    _observers.push_back(observe(login.bindableUsername(), [this] { _scheduleProfileAnnouncement(); }));
    _observers.push_back(observe(login.bindableGender(), [this] { _scheduleProfileAnnouncement(); }));
    _observers.push_back(observe(login.bindableDiscoverable(), [this] { _scheduleProfileAnnouncement(); }));
    _observers.push_back(observe(login.bindableShareGender(), [this] { _scheduleProfileAnnouncement(); }));

    // The LAN transport and the router exist once initialize has built them.
    if (context_->lan.isSet() && context_->mesh.isSet()) {
        _subscribeStack();
    }

    // Held apart from _observers, so both release() and the shutdown must dispose of it
    // separately.
    _blockListObserver =
        observe(context_->dependencies.blacklist->bindableBlacklist(), [this] { _onBlockListChanged(); });
}

// Can be called from both completeAssembly and onInit: one existing connection is enough to make
// the second call do nothing, so no session or change is handled twice.
void TransportStack::_subscribeStack()
{
    if (_lanSessionsSubscription || _meshChangesSubscription) {
        return;
    }
    QObject *owner = port_.context();
    _lanSessionsSubscription = QObject::connect(context_->lan.shared().get(), &wendl::LanTransport::sessions, owner,
                                                [this](wendl::SecureSession *session) { port_.attach(session); });
    _meshChangesSubscription = QObject::connect(context_->mesh.shared().get(), &wendl::MeshRouter::changes, owner, [this, owner] {
        // A reaction starts after the current step and reads the router then, so a waiting one
        // serves every change before it: a burst of presences and receipts costs one refresh.
        if (_meshChangeWaiting) {
            return;
        }
        // Set before queueing. Three changes within one step thus queue a single reaction: the
        // first sets the flag and the other two return above.
        _meshChangeWaiting = true;
        // Unlike the eligibility reaction this one holds only a weak pointer, so a waiting refresh
        // does not keep the stack alive.
        appendLogged(_meshChangeChain, log(), QStringLiteral("Mesh route refresh failed"),
                     [weak = weak_from_this(), owner = QPointer<QObject>(owner)]() -> QCoro::Task<> {
                         co_await wendl::afterCurrentStep();
                         const std::shared_ptr<TransportStack> self = weak.lock();
                         if (!self || !owner) {
                             co_return;
                         }
                         // Cleared before the refresh begins, not after it. A change that arrives
                         // while refreshPeers is waiting then queues another reaction; otherwise
                         // it would be lost.
                         self->_meshChangeWaiting = false;
                         if (!self->closed()) {
                             co_await self->_reactToMeshChange();
                         }
                     });
    });
}

QCoro::Task<> TransportStack::_reactToMeshChange()
{
    // Keeps the stack alive across the waits below. The other coroutines here take the same strong
    // pointer for the same reason.
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (context_->mesh.isSet()) {
        port_.setAreaFlags(context_->mesh->areaFlags());
    }
    if (closed()) {
        co_return;
    }
    // Raised before the refreshes, so whatever observes the revision is notified even while the
    // peers are still being refreshed.
    meshRevision_ = meshRevision_.value() + 1;
    hosting_->_refreshInPersonPeers();
    co_await port_.refreshPeers();
    // The stack may have closed during the peer refresh, so the state is checked again.
    if (!closed()) {
        co_await port_.refreshMomentConnections();
    }
}

// Each change cancels the waiting timer and starts a new one. A username and a gender changed less
// than kAnnounceDelay apart therefore lead to one announcement, sent that delay after the second
// change.
void TransportStack::_scheduleProfileAnnouncement()
{
    if (_announceDebounce) {
        _announceDebounce->cancel();
    }
    // The timer callback uses the bare this pointer, so the pause cancels the timer and release()
    // and shutdown drop it.
    _announceDebounce = context_->platform.time->singleShot(kAnnounceDelay, [this] {
        detachLogged(log(), QStringLiteral("Profile broadcast unavailable: "), _announceChangedProfile());
    });
}

QCoro::Task<> TransportStack::_announceChangedProfile()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // Only a host has an announcement on the local network to refresh; the mesh announcement below
    // goes out whether or not the stack is hosting.
    if (hosting.value()) {
        co_await peers_->_refreshHostAnnouncement();
    }
    if (!closed() && context_->mesh.isSet()) {
        co_await context_->mesh->announce();
    }
}

QCoro::Task<> TransportStack::_reactToEligibility(bool allowed)
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (closed()) {
        co_return;
    }
    // The platform discovery bridge of this build takes no eligibility.
    const TransportLogin &login = *context_->dependencies.login;
    if (allowed) {
        // The login is asked again because the captured value may be outdated by the time this
        // reaction runs. If permission was withdrawn meanwhile nothing starts here, and the
        // reaction queued for that withdrawal does the pausing.
        if (login.communicationAllowed() && login.isUserInfoComplete() && !_started) {
            co_await start();
        }
    } else {
        // Pauses without asking the login again. If permission has returned by then, the next
        // queued reaction finds _started false and starts communication anew.
        co_await _pauseForEligibility();
    }
    if (login.communicationAllowed() && context_->mesh.isSet() && !closed()) {
        // A local copy of the history, because the router can receive further posts while
        // receiveArea is awaited in the loop.
        const QList<wendl::AreaPost> history = context_->mesh->publicHistory();
        for (const wendl::AreaPost &post : history) {
            QCoro::Task<> step = port_.receiveArea(post, false);
            co_await step;
        }
    }
}

// Does nothing if already started or not allowed. A failure in Bluetooth or in LAN browsing does
// not stop the rest from starting.
QCoro::Task<> TransportStack::start()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (_started || !communicationAllowed()) {
        co_return;
    }
    // Set before the first wait, so a second call made while hosting comes up returns at once. A
    // pause resets it, which is how the steps below notice that they were overtaken.
    _started = true;
    // Not awaited, because it may wait for the user to answer a notice or a permission request,
    // and hosting should not depend on that.
    detachLogged(log(), QStringLiteral("Bluetooth startup failed: "), startBluetooth());
    co_await startHosting();
    try {
        co_await _startLanBrowsing();
        lanBrowsingUnavailable = false;
    } catch (const std::exception &error) {
        // Browsing is optional: the failure feeds the localDiscoveryOff binding and start-up
        // carries on to the maintenance timer.
        lanBrowsingUnavailable = true;
        log().warning(QStringLiteral("Local discovery unavailable: ") + QString::fromUtf8(error.what()));
    }
    if (!_started || closed()) {
        co_return; // paused or closed while hosting came up
    }
    // Cancels a timer left from an earlier run, so that only one maintenance cycle is active.
    if (_maintenanceTimer) {
        _maintenanceTimer->cancel();
    }
    _maintenanceTimer = context_->platform.time->periodic(kMaintenanceInterval, [this] {
        detachLogged(log(), QStringLiteral("Connection maintenance failed: "), maintainConnections());
    });
    log().debug(QStringLiteral("Transport started"));
}

QCoro::Task<> TransportStack::_startLanBrowsing()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    wendl::ServiceBrowsing *browsing = context_->platform.serviceBrowsing;
    if (!browsing) {
        // Raised so that start() marks browsing as unavailable; a quiet return would count as
        // success.
        wendl::raise<wendl::StateError>("No local network browser on this platform");
    }
    std::unique_ptr<wendl::ServiceBrowser> created =
        browsing->browser(QString::fromLatin1(PeerDirectory::kLanServiceType));
    if (!created) {
        wendl::raise<wendl::StateError>("No local network browser on this platform");
    }
    // The subscription ends before the old browser is stopped, so events from its stopping do not
    // reach the port. The exchange empties the member first, so the callback cannot be run a
    // second time.
    if (_lanBrowserSubscription) {
        std::exchange(_lanBrowserSubscription, nullptr)();
    }
    // Moved out of the member before waiting, so a pause or shutdown that runs meanwhile does not
    // stop the same browser again.
    if (std::unique_ptr<wendl::ServiceBrowser> old = std::move(_lanBrowser)) {
        co_await old->stop();
    }
    _lanBrowser = std::move(created);
    wendl::ServiceBrowser *browser = _lanBrowser.get();
    co_await browser->initialize();
    // The saved pointer is compared with the member to detect that another call or a pause took
    // the browser away during initialization. The member is null after a pause, so the comparison
    // fails then too.
    if (_lanBrowser.get() != browser || !_started || closed()) {
        co_return; // replaced, paused or closed meanwhile: the pause or shutdown stops it
    }
    // Subscribed before start(), so the first services found are not missed.
    _lanBrowserSubscription =
        browser->subscribe([this](const wendl::ServiceBrowserEvent &event) { port_.onLanDiscoveryEvent(event); });
    co_await browser->start();
}

QCoro::Task<> TransportStack::startBluetooth()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    wendl::Future<void> running = _bluetoothStart.run([this] { return _runBluetoothStart(); });
    co_await running;
}

QCoro::Task<> TransportStack::_runBluetoothStart()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // Nothing to do without permission to communicate or without a radio, nor while another start
    // is still under way.
    if (!communicationAllowed() || closed() || !_ble || _bluetoothStarting) {
        co_return;
    }
    _bluetoothStarting = true;
    // Cleared on every way out.
    class ClearStarting {
    public:
        explicit ClearStarting(bool &starting) : starting_(starting) {}
        ~ClearStarting() { starting_ = false; }

    private:
        bool &starting_;
    };
    // Declared right after the flag is set, so every co_return below and any exception clears it.
    // A flag left set would block all later Bluetooth starts.
    const ClearStarting clearStarting(_bluetoothStarting);
    try {
        // The notice is shown only with a user interface and only until it is acknowledged; a
        // preference that is not true counts as not yet explained. Without an interface the
        // permission is requested directly.
        if (port_.hasUi() &&
            context_->dependencies.preferences->getBool(QString::fromLatin1(kBlePermissionExplained)) != true) {
            if (!co_await _explainBlePermission()) {
                // No acknowledgement means no permission request. The status stays as it was, and
                // the next start shows the notice again.
                co_return;
            }
        }
        PermissionService *permissions = context_->platform.permissions;
        // A platform without a permission service counts as granted.
        const bool granted = permissions ? co_await permissions->requestBlePermissions() : true;
        if (!granted) {
            bleStatus = BleStatus::denied;
            co_return;
        }
        // The platform discovery bridge of this build cannot refresh or switch the radio on.
        if (!communicationAllowed() || closed() || !_ble) {
            // The notice and the permission request can take as long as the user likes, so the
            // conditions from the top are tested again before the radio is used.
            co_return;
        }
        co_await _ble->start(port_.hasUi());
    } catch (const std::exception &error) {
        bleStatus = BleStatus::unavailable;
        log().warning(QStringLiteral("Bluetooth startup failed: ") + QString::fromUtf8(error.what()));
    }
}

// Returns true only if the notice was closed while its screen was still there and the stack was
// open. Having no interface, or losing it at any point, gives false.
QCoro::Task<bool> TransportStack::_explainBlePermission()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    AppUi *ui = context_->platform.dialogHost;
    // A guarded pointer that becomes null when the screen is destroyed, which makes the checks
    // after each wait possible.
    QPointer<QObject> context = ui ? ui->context() : nullptr;
    if (!context) {
        co_return false;
    }
    const QPointer<AppUi> guard = ui;
    PermissionService *permissions = context_->platform.permissions;
    const bool needsLocation = permissions ? co_await permissions->bleNeedsLocation() : false;
    if (!context) {
        co_return false;
    }
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(context);
    if (!texts) {
        // Falls back to the English texts if the screen provides no localizations.
        texts = lookupAppLocalizations(u"en");
    }
    QString body = texts->blePermissionExplanation();
    // The location paragraph is added only where Bluetooth needs that permission as well.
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
    // Screens taken down (or replaced by others) close the notice without the user's answer:
    // not an acknowledgement.
    if (!context || !guard || guard->context() != context.data() || closed()) {
        co_return false;
    }
    // Written before returning true, so the permission is requested only after the write has
    // completed. If the write raises, _runBluetoothStart catches it and reports Bluetooth as
    // unavailable.
    QCoro::Task<bool> remembered =
        context_->dependencies.preferences->setBool(QString::fromLatin1(kBlePermissionExplained), true);
    co_await remembered;
    co_return true;
}

// Stops communication but leaves the stack reusable: transports and observers remain, and a later
// start() brings everything up again. Each step is attempted by itself, so a failed one is logged
// and the next still runs.
QCoro::Task<> TransportStack::_pauseForEligibility()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    // Cleared first, so that a start() still waiting on hosting or browsing sees it when it
    // resumes and does not set up the maintenance timer.
    _started = false;
    if (_maintenanceTimer) {
        _maintenanceTimer->cancel();
        _maintenanceTimer.reset();
    }
    if (_announceDebounce) {
        _announceDebounce->cancel();
    }

    const Logger &logger = log();
    const QString failed = QStringLiteral("Pause step failed: ");
    {
        QCoro::Task<> step = attemptLogged(logger, failed, [this]() -> QCoro::Task<> {
            if (lanes_->coordinator()) {
                lanes_->coordinator()->refreshAccess();
            }
            co_return;
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attemptLogged(logger, failed, [this]() -> QCoro::Task<> {
            // As in _startLanBrowsing, the subscription is dropped before the browser is stopped
            // in the next step.
            if (_lanBrowserSubscription) {
                std::exchange(_lanBrowserSubscription, nullptr)();
            }
            co_return;
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attemptLogged(logger, failed, [this]() -> QCoro::Task<> {
            if (std::unique_ptr<wendl::ServiceBrowser> browser = std::move(_lanBrowser)) {
                co_await browser->stop();
            }
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attemptLogged(logger, failed, [this]() -> QCoro::Task<> {
            if (_ble) {
                // Paused and not disposed, because the next start uses the same transport object.
                co_await _ble->pause();
            }
        });
        co_await step;
    }
    {
        QCoro::Task<> step = attemptLogged(logger, failed, [this]() { return stopHosting(); });
        co_await step;
    }

    const QString reason = QString::fromLatin1(kEligibilityRequired);
    // The names are collected before the loop, since closing sessions can change the set that
    // noise_ reports.
    const QStringList meshPeers = noise_->contacts();
    for (const QString &peerId : meshPeers) {
        QCoro::Task<> step =
            attemptLogged(logger, failed, [this, peerId, reason]() { return noise_->_closeMeshPrivate(peerId, reason); });
        co_await step;
    }
    // A snapshot of local and pairing sessions that holds its own pointers, so sessions may leave
    // either container while they are being closed.
    const QList<SessionPtr> sessions = local_->sessions().values() + pairing_->pairingSessions().values();
    for (const SessionPtr &session : sessions) {
        QCoro::Task<> step = closeSession(session, reason);
        co_await step;
    }
    pairing_->clearRequests();
}

// Can be called repeatedly and at the same time: the first call starts the disposal, and later
// ones wait for that same run and get its outcome.
QCoro::Task<> TransportStack::shutdown()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    if (!_shutdown) {
        _shutdown = wendl::share(_disposeTransport());
    }
    wendl::Future<void> shutdown = *_shutdown;
    co_await shutdown;
}

// Frees what the stack owns, synchronously. Radio and browser are stopped by shutdown(), which
// waits for them; nothing is awaited here.
void TransportStack::release()
{
    // Disconnected first, so destroying the radio cannot write to the stack's properties any more.
    QObject::disconnect(_bleChangesSubscription);
    // The list is emptied before the callbacks run, so a second call finds nothing left to
    // dispose.
    for (const Dispose &dispose : std::exchange(_observers, {})) {
        dispose();
    }
    if (Dispose dispose = std::exchange(_blockListObserver, nullptr)) {
        dispose();
    }
    _announceDebounce.reset();
    _maintenanceTimer.reset();
    // The transport goes before the adapter, because it was built with a reference to it.
    _ble.reset();
    bleRouter.reset();
}

// Belongs after shutdown has finished, since the disposal still uses the LAN transport and the
// router near its end.
void TransportStack::releaseTransports()
{
    _lan.release();
    _mesh.release();
}

// Components that are not part of the build yet hold nothing to free; the rest go in this order.
QCoro::Task<> TransportStack::_disposeTransport()
{
    const std::shared_ptr<TransportStack> self = shared_from_this();
    const Logger &logger = log();

    // 1-2: the Bitchat owner, then disposing.
    if (tunnel_->owner() && tunnel_->ownerClose()) {
        QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Bitchat shutdown failed: "), tunnel_->ownerClose());
        co_await step;
    }
    disposing_ = true;

    // 3-5: sociable, moment and social-profile endpoints.
    {
        QCoro::Task<> step = port_.closeMoments();
        co_await step;
    }
    {
        QCoro::Task<> step = waves_->retireAll();
        co_await step;
    }
    {
        QCoro::Task<> step = port_.closeSocialProfile();
        co_await step;
    }

    // 6-9: finding, area voice, the broadcast streams, group media.
    {
        QCoro::Task<> step = port_.closeMediaFeatures();
        co_await step;
    }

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
        // Waits for policy updates already queued, whatever their outcome, so none is still
        // running when the later steps remove the sessions.
        QCoro::Task<> step = settleFuture(_contactPolicyChain.idle());
        co_await step;
    }

    // 12-14: closed as a lifecycle, the transfer control begins closing, the radio arbiter, the
    // pairing slot, the gate reactions.
    {
        QCoro::Task<> step = port_.closeLifecycle();
        co_await step;
    }
    // A local copy of the pointer keeps the coordinator alive until its close has finished, even
    // if lanes_ lets go of it.
    if (const std::shared_ptr<FastLaneCoordinator> coordinator = lanes_->coordinator()) {
        QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Fast lane shutdown failed: "),
                                     [coordinator]() { return coordinator->close(); });
        co_await step;
    }
    if (lanes_->arbiter()) {
        QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Radio shutdown failed: "),
                                     [arbiter = lanes_->arbiter()]() { return arbiter->close(); });
        co_await step;
    }
    pairing_->wakeSlotWaiters();
    {
        // Eligibility reactions start and pause the radio, the browser and the sessions. Those
        // still queued have to finish before these are taken down below; one that begins once the
        // stack is closed returns at once.
        QCoro::Task<> step = settleFuture(_eligibilityChain.idle());
        co_await step;
    }

    // 15-16: the bridge subscription and the pairing timers.
    if (Dispose cancel = std::exchange(_platformDiscoverySubscription, nullptr)) {
        cancel();
    }
    pairing_->cancelTimers();

    // 17-18: private mesh sessions, pairing sessions and their inputs, wave closings.
    const QString shutdownReason = QString::fromLatin1(kTransportShutdown);
    const QStringList meshPeers = noise_->contacts();
    for (const QString &peerId : meshPeers) {
        QCoro::Task<> step = noise_->_closeMeshPrivate(peerId, shutdownReason);
        co_await step;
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
    local_->removeNearbyEndpoints();
    if (_maintenanceTimer) {
        _maintenanceTimer->cancel();
        _maintenanceTimer.reset();
    }
    if (_announceDebounce) {
        _announceDebounce->cancel();
        _announceDebounce.reset();
    }
    // Taken out of the member before disposing, so release() later finds an empty list.
    const std::vector<Dispose> observers = std::exchange(_observers, {});
    for (const Dispose &dispose : observers) {
        dispose();
    }
    if (Dispose dispose = std::exchange(_blockListObserver, nullptr)) {
        dispose();
    }

    // 21-22: LAN sessions, Bluetooth LE, mesh changes, the browser.
    QObject::disconnect(_lanSessionsSubscription);
    // Disconnected before the radio is disposed, so status changes caused by its closing are not
    // copied into bleStatus.
    QObject::disconnect(_bleChangesSubscription);
    if (_ble) {
        // Disposal only shuts the radio down, and its failure does not end the sequence. The
        // object itself stays until release().
        QCoro::Task<> step = settleFuture(_ble->dispose());
        co_await step;
    }
    QObject::disconnect(_meshChangesSubscription);
    if (Dispose cancel = std::exchange(_lanBrowserSubscription, nullptr)) {
        cancel();
    }
    // The local pointer owns the browser until the end of this block, so the bare pointer given to
    // the stop step remains valid while it is awaited.
    if (std::unique_ptr<wendl::ServiceBrowser> browser = std::move(_lanBrowser)) {
        QCoro::Task<> step = attemptLogged(logger, QStringLiteral("Discovery shutdown failed: "),
                                     [raw = browser.get()]() { return raw->stop(); });
        co_await step;
    }

    // 23: the advertiser and a running announcement.
    {
        QCoro::Task<> step = peers_->closeAdvertising();
        co_await step;
    }

    // 24-26: committed channels, the LAN transport, direct bindings.
    local_->closeChannels();
    // The transport is unset if shutdown comes before assembly, and there is then nothing to
    // dispose. The same holds for the router below.
    if (context_->lan.isSet()) {
        co_await context_->lan->dispose();
    }
    // Direct bindings end with their sessions, which the LAN transport has closed.

    // 27: the group engine, the router, then the transfer control's background work.
    {
        // The group engine closes while the router is still running, and the router is disposed
        // only afterwards.
        QCoro::Task<> step = closeGroupEngine();
        co_await step;
    }
    if (context_->mesh.isSet()) {
        co_await context_->mesh->dispose();
    }
    {
        QCoro::Task<> step = port_.closeTransferControl();
        co_await step;
    }

    // 28: pending device-list updates; the found services.
    QCoro::Task<> shows = peers_->settleDeviceShows();
    co_await std::move(shows);
    // The found services are dropped last, once no pending device-list update remains.
    peers_->forgetLanServices();
}

} // namespace wendloper
