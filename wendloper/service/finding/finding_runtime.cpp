/*
 * Builds the finding feature for one account and keeps it consistent while the profile is held.
 * initialize() takes the ownership, loads the stores, starts the native bridge and wires the
 * services, whose callbacks hold the runtime weakly. Incoming controls go through _receive() to
 * the service concerned. Changes are gathered by scheduleObserve() into one observe(), which drops
 * what is no longer valid and asks refresh() for an asynchronous pass over grants, queued rings,
 * the native side and announcements. Operations are refused until initialised_ is set, and
 * onClose() shuts the parts down in order.
 */
#include "service/finding/finding_runtime.h"

#include "platform/finding_lost_participation.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "service/finding/finding_lost_session.h"
#include "service/finding/finding_point_acquisition.h"
#include "service/finding/finding_ring_journal.h"
#include "service/finding/finding_ring_receiver.h"
#include "service/finding/finding_ring_sender.h"
#include "service/finding/finding_search_receiver.h"
#include "service/finding/finding_search_work.h"
#include "service/finding/finding_uwb_coordinator.h"
#include "service/finding/finding_uwb_preference.h"
#include "service/storage/feature_store.h"
#include "service/storage/storage_ownership.h"

#include "core/errors.h"
#include "core/microtask_queue.h"

#include <QSet>

namespace wendloper {

using wendl::FindingControl;
using wendl::FindingMethod;

namespace {

// An empty check counts as a refusal here, and so does one that throws, so callers need no try of
// their own.
bool holds(const std::function<bool()> &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

} // namespace

FindingRuntime::FindingRuntime(FindingRuntimeInputs inputs) : in_(std::move(inputs)) {}

FindingRuntime::~FindingRuntime() = default;

// The inputs are not treated alike when unset: without transportClosed or accountCheck that
// condition is taken as met, without identityId the gate stays shut. An exception from any of them
// shuts it as well. The ownership is not looked at, so initialize() can use the gate before there
// is one.
bool FindingRuntime::accountGate() const
{
    if (isClosed()) {
        return false;
    }
    try {
        if (in_.transportClosed && in_.transportClosed()) {
            return false;
        }
        if (!in_.identityId || in_.identityId() != in_.account) {
            return false;
        }
        return !in_.accountCheck || in_.accountCheck();
    } catch (...) {
        return false;
    }
}

bool FindingRuntime::profileCurrent() const
{
    return ownership_ && ownership_->isHeld() && accountGate();
}

void FindingRuntime::gate() const
{
    if (!current()) {
        throw FeatureAdmissionCancelled();
    }
}

// Called from catch blocks and detached callbacks, so a reporter that throws must not add a second
// error; what it throws is dropped.
void FindingRuntime::report(std::exception_ptr error) const
{
    try {
        if (in_.reporter) {
            in_.reporter(std::move(error));
        }
    } catch (...) {
    }
}

wendl::Timestamp FindingRuntime::now() const
{
    return in_.transport->protocolNow();
}

std::optional<QString> FindingRuntime::standing(const QString &peer) const
{
    return in_.transport->findingStandingFingerprint(peer);
}

// The order matters: initialised_ is set after the stores were created, so the short circuit keeps
// the three pointers from being followed while they are null.
bool FindingRuntime::available() const
{
    return initialised_ && current() && grants_->available() && remote_->available() && outbox_->available();
}

bool FindingRuntime::canReceiveSearch() const
{
    return available() && native_->available() && native_->canSearch();
}

bool FindingRuntime::canReceiveRing() const
{
    return available() && ringReceiver_->available();
}

// Preparing does not require native_->available(), starting does. Both are refused while lost_
// holds a session, so there is one at a time until its onClosed callback has cleared lost_.
bool FindingRuntime::canPrepareLost() const
{
    return available() && native_->canPrepareLost() && !lost_;
}

bool FindingRuntime::canStartLost() const
{
    return available() && native_->available() && native_->canLost() && !lost_;
}

// All callers share one run of initialize(). The future is kept after it settles, so a later call
// gets the same outcome, a failure included, and does not start again.
wendl::Future<void> FindingRuntime::ready()
{
    if (!ready_) {
        ready_ = wendl::share(initialize());
    }
    return *ready_;
}

QCoro::Task<> FindingRuntime::initialize()
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    const std::weak_ptr<FindingRuntime> weak = self;
    // The profile can be lost during an await, so once the ownership has been acquired step()
    // follows each of them and ends the start with FeatureAdmissionCancelled. What was built by
    // then stays in the members, where onClose() finds it.
    const auto step = [this] {
        if (!current()) {
            throw FeatureAdmissionCancelled();
        }
    };
    // 1. The profile ownership.
    co_await wendl::afterCurrentStep();
    if (!accountGate() || !in_.acquireOwnership) {
        throw FeatureAdmissionCancelled();
    }
    ownership_ = co_await in_.acquireOwnership();
    step();

    // 2. The stores.
    const FeatureStore store(*in_.database);
    // Shared by the stores and several services as their test for whether they may still act. The
    // weak pointer avoids a cycle with the objects the runtime owns.
    const auto live = [weak] {
        const auto runtime = weak.lock();
        return runtime && runtime->current();
    };
    const FindingGrantChecks checks{live, in_.accessRevision,
                                    [transport = in_.transport](const QString &peer) {
                                        return transport->findingStandingFingerprint(peer);
                                    }};
    grants_ = std::make_shared<FindingPermissionRepository>(in_.account, store, checks);
    remote_ = std::make_shared<FindingRemotePermissions>(in_.account, store, checks, [transport = in_.transport] {
        return transport->knownContactIds();
    });
    outbox_ = std::make_shared<FindingRingOutbox>(
        live, *in_.database, checks.standingFingerprint, [transport = in_.transport] { return transport->protocolNow(); },
        in_.account);
    journal_ = std::make_shared<FindingRingJournal>(live, *in_.database, in_.account);

    // 3. Their loading.
    step();
    co_await grants_->ready();
    step();
    co_await remote_->ready();
    step();
    co_await outbox_->ready();
    step();

    // 4. The native bridge.
    const std::shared_ptr<StorageOwnership> ownership = ownership_;
    const auto bridgeReporter = [weak](std::exception_ptr error) {
        if (const auto runtime = weak.lock()) {
            runtime->report(std::move(error));
        }
    };
    const auto held = [ownership] { return ownership->isHeld(); };
    native_ = in_.makeBridge ? in_.makeBridge(in_.account, bridgeReporter, held)
                             : std::make_unique<platform::FindingNativeHost>(in_.account, bridgeReporter, held,
                                                                             *in_.channels, in_.supported, *in_.time);
    // Bound before native_->initialize(), so a withdrawal raised during it already finds a
    // handler.
    native_->bindNativeWithdrawals([weak](FindingNativeRevocation revocation) -> QCoro::Task<> {
        const auto runtime = weak.lock();
        if (!runtime || !runtime->grants_) {
            co_return;
        }
        co_await runtime->grants_->withdrawNative(std::move(revocation));
        runtime->maintainReceivers();
    });
    co_await native_->initialize();
    step();

    // 5. The UWB preference; the rest runs without it when it cannot load.
    FindingUwbPreference::Collaborators preference;
    preference.database = in_.database;
    preference.account = in_.account;
    preference.accountCurrent = live;
    preference.canAsk = [this] { return native_->canRequestUwbPermission(); };
    preference.canUwb = [this] { return native_->canUwb(); };
    preference.configure = [this](bool enabled) { return native_->configureUwb(enabled); };
    preference.reservePermission = [this](std::function<bool()> valid) {
        return native_->reserveUwbPermission(valid);
    };
    uwbPreference_ = std::make_shared<FindingUwbPreference>(std::move(preference));
    try {
        co_await uwbPreference_->ready();
    } catch (...) {
        report(std::current_exception());
    }
    // The catch above absorbs a preference that failed to load; a profile lost meanwhile still
    // stops the start here.
    step();

    // 6. The services.
    const wendl::ProtocolNow protocolNow = [transport = in_.transport] { return transport->protocolNow(); };
    const auto reporter = [weak](std::exception_ptr error) {
        if (const auto runtime = weak.lock()) {
            runtime->report(std::move(error));
        }
    };
    queries_ = std::make_shared<FindingPermissionQueries>(in_.accessRevision, live, protocolNow, reporter);
    // searchReceiver_ is created further down, so it is looked up at the moment of each call.
    // Without it no ticket is issued and the responder gets nullopt.
    responder_ = std::make_shared<FindingPermissionResponder>(
        [weak](const FindingContactPort &port, const FindingControl &query,
               const Grant &grant) -> std::optional<QString> {
            const auto runtime = weak.lock();
            if (!runtime || !runtime->searchReceiver_) {
                return std::nullopt;
            }
            return runtime->searchReceiver_->issueTicket(port, query, grant);
        },
        protocolNow, reporter, grants_);
    ringSender_ = std::make_shared<FindingRingSender>(
        [weak](const QString &peer) -> std::optional<FindingContactPort> {
            const auto runtime = weak.lock();
            return runtime ? runtime->_contact(peer) : std::nullopt;
        },
        [weak](const QueuedFindingRing &entry) {
            const auto runtime = weak.lock();
            return runtime && runtime->_queuedCurrent(entry);
        },
        reporter, outbox_, *in_.time);
    const auto nativeLive = [weak] {
        const auto runtime = weak.lock();
        return runtime && runtime->current() && runtime->native_->available();
    };
    // Turns a work into a native ring. Besides the end callback it passes one that withdraws the
    // peer's grant through withdrawAndMaintain(). That one captures a copy of the peer, not the
    // work, so it does not prolong the work's life.
    ringReceiver_ = std::make_shared<FindingRingReceiver>(
        [weak](const FindingRingJournal::Work &work,
               FindingRingReceiver::EndCallback end) -> std::shared_ptr<platform::NativeFindingRing> {
            const auto runtime = weak.lock();
            if (!runtime) {
                return nullptr;
            }
            const QString peer = work->peer();
            return runtime->native_->reserveRing(
                runtime->in_.ringPresentation(*work), std::move(end),
                [weak, peer]() -> QCoro::Task<> {
                    if (const auto owner = weak.lock()) {
                        co_await owner->withdrawAndMaintain(peer);
                    }
                },
                work);
        },
        journal_, nativeLive, reporter, grants_, [ownership] { return ownership->isHeld(); });

    FindingSearchReceiver::Collaborators target;
    target.repository = grants_;
    target.ownership = [ownership] { return ownership->isHeld(); };
    target.now = protocolNow;
    target.accessRevision = in_.accessRevision;
    target.searchAvailable = [weak] {
        const auto runtime = weak.lock();
        return runtime && runtime->current() && runtime->native_->available() && runtime->native_->canSearch();
    };
    target.reserveNative = [weak](FindingSearchReceiver::WorkPtr work,
                                  FindingSearchReceiver::EndCallback end) -> FindingSearchReceiver::NativePtr {
        const auto runtime = weak.lock();
        if (!runtime) {
            return nullptr;
        }
        const QString peer = work->permission() && work->permission()->permission() ? work->permission()->permission()->peer() : QString();
        return runtime->native_->reserveSearch(
            runtime->in_.searchPresentation(*work), std::move(end),
            [weak, peer]() -> QCoro::Task<> {
                if (const auto owner = weak.lock()) {
                    co_await owner->withdrawAndMaintain(peer);
                }
            },
            work);
    };
    target.onAdmitted = [weak](const FindingContactPort &port, const FindingSearchReceiver::WorkPtr &work) {
        const auto runtime = weak.lock();
        if (runtime && runtime->uwb_) {
            runtime->uwb_->admitTarget(port, work);
        }
    };
    // The receiver opens its role with false, the client further down with true, so one opener
    // serves both ends of a search. work->current() is handed over as the condition for the role.
    target.openRole = [weak](const FindingContactPort &port, const FindingSearchReceiver::WorkPtr &work) {
        const auto runtime = weak.lock();
        if (!runtime || !runtime->in_.openRole) {
            return FindingSearchReceiver::RoleClose([] {});
        }
        std::function<void()> close = runtime->in_.openRole(port, false, [work] { return work->current(); });
        return FindingSearchReceiver::RoleClose([close] {
            if (close) {
                close();
            }
        });
    };
    target.report = reporter;
    searchReceiver_ = std::make_shared<FindingSearchReceiver>(std::move(target));

    FindingSearchClient::Collaborators seeker;
    seeker.accessRevision = in_.accessRevision;
    seeker.profileCurrent = live;
    seeker.captureSignal = [capture = in_.captureSignal](const FindingContactPort &port,
                                                         std::function<bool()> authorized) {
        return capture ? capture(port, std::move(authorized)) : std::shared_ptr<FindingSignalHold>();
    };
    seeker.now = protocolNow;
    seeker.timers = in_.time;
    seeker.report = reporter;
    seeker.onStarted = [weak](const FindingSearchClient::SessionPtr &session) {
        const auto runtime = weak.lock();
        if (runtime && runtime->uwb_) {
            runtime->uwb_->admitSource(session);
        }
    };
    seeker.openRole = [role = in_.openRole](const FindingContactPort &port, std::function<bool()> valid) {
        return role ? FindingSearchClient::Closer(role(port, true, std::move(valid))) : FindingSearchClient::Closer();
    };
    seeker.openScan = [scan = in_.openScan](std::function<bool()> valid) {
        return scan ? FindingSearchClient::Closer(scan(std::move(valid))) : FindingSearchClient::Closer();
    };
    seeker.account = in_.account;
    seeker.signalChanges = in_.transport->findingSignalChanges();
    client_ = std::make_shared<FindingSearchClient>(std::move(seeker));

    FindingUwbCoordinator::Collaborators ranging;
    ranging.account = in_.account;
    ranging.client = client_;
    ranging.now = protocolNow;
    ranging.active = live;
    // Two separate facts go out: canUwb() tells whether the native side can range, enabled whether
    // the stored preference is on and the native side available. Without a uwbRevision() there is
    // no capability at all.
    ranging.capability = [weak]() -> std::optional<FindingUwbCoordinator::Capability> {
        const auto runtime = weak.lock();
        if (!runtime || !runtime->native_->uwbRevision()) {
            return std::nullopt;
        }
        const bool enabled = runtime->uwbPreference_ && runtime->uwbPreference_->enabled() &&
                             runtime->native_->available();
        return FindingUwbCoordinator::Capability{
            {wendl::FindingUwbFamily::fira, runtime->native_->canUwb(), enabled}, *runtime->native_->uwbRevision()};
    };
    ranging.targetSearches = [weak] {
        const auto runtime = weak.lock();
        return runtime ? runtime->searchReceiver_->activeSearches() : QList<FindingSearchReceiver::WorkPtr>();
    };
    ranging.reserveNative = [weak](std::shared_ptr<FindingNativeUwbWork> work, std::optional<QByteArray> offer,
                                   std::optional<QString> precise) -> FindingUwbCoordinator::NativePtr {
        const auto runtime = weak.lock();
        if (!runtime) {
            return nullptr;
        }
        return runtime->native_->reserveUwb(*runtime->in_.time, std::move(offer), std::move(precise), std::move(work));
    };
    ranging.preciseText = [precise = in_.preciseBody](const FindingSearchReceiver::WorkPtr &work) {
        return precise ? precise(*work) : QString();
    };
    ranging.report = reporter;
    uwb_ = std::make_shared<FindingUwbCoordinator>(std::move(ranging));

    feedback_ = std::make_shared<FindingFeedbackController>(
        [weak] {
            const auto runtime = weak.lock();
            return runtime && runtime->current() && runtime->native_->canFeedback();
        },
        client_, in_.feedbackOutput ? in_.feedbackOutput(*native_) : FindingFeedbackController::Reserve(), protocolNow,
        reporter, [weak]() -> QCoro::Task<bool> {
            const auto runtime = weak.lock();
            if (!runtime) {
                co_return false;
            }
            co_return co_await runtime->native_->refresh();
        });
    step();

    // 7. The receiver of finding controls.
    detach_ = in_.transport->attachFindingReceiver([weak](FindingContactPort port, FindingControl control) -> QCoro::Task<> {
        const auto runtime = weak.lock();
        if (!runtime) {
            throw FeatureAdmissionCancelled();
        }
        co_await runtime->_receive(std::move(port), std::move(control));
    });
    // Until this is set, _receive() refuses controls, so none can reach a service that has not
    // been built; observe() and refresh() also do nothing before it.
    initialised_ = true;

    // 8. The change streams; the message streams feed point navigation, which nothing opens.
    const auto onChange = [weak] {
        if (const auto runtime = weak.lock()) {
            runtime->scheduleObserve();
        }
    };
    subscriptions_.push_back(connect(grants_.get(), &FindingPermissionRepository::changed, this, onChange));
    subscriptions_.push_back(connect(remote_.get(), &FindingRemotePermissions::changed, this, onChange));
    subscriptions_.push_back(connect(journal_.get(), &FindingRingJournal::changed, this, onChange));
    subscriptions_.push_back(connect(searchReceiver_.get(), &FindingSearchReceiver::changed, this, onChange));
    subscriptions_.push_back(connect(outbox_.get(), &FindingRingOutbox::changed, this, onChange));
    for (const FindingRuntimeInputs::ChangeStream &stream : in_.changes) {
        subscriptions_.push_back(stream(this, onChange));
    }
    for (const FindingRuntimeInputs::ChangeStream &stream : in_.messages) {
        subscriptions_.push_back(stream(this, [] {}));
    }

    // 9. The watcher, then one observation.
    startWatcher();
    observe();
}

void FindingRuntime::startWatcher()
{
    if (!in_.watch) {
        return;
    }
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    // Notifiers run during a property's notification: they only queue the observation, so what
    // `observe` reads or changes stays outside it.
    watchers_ = in_.watch([weak] {
        if (const auto runtime = weak.lock()) {
            runtime->scheduleObserve();
        }
    });
}

// A change event, sent while its service is still in the middle of its own step, only queues one
// observation for the next step: services that change again while observed cannot recurse.
void FindingRuntime::scheduleObserve()
{
    // Three changes within one step lead to one observation: the first sets observePending_ and
    // posts, the other two return here.
    if (observePending_ || isClosed()) {
        return;
    }
    observePending_ = true;
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    wendl::MicrotaskQueue::post([weak] {
        if (const auto runtime = weak.lock()) {
            // Cleared before observe(), so a change raised during it queues another observation
            // and is not lost.
            runtime->observePending_ = false;
            runtime->observe();
        }
    });
}

// Both pointers are tested because a native withdrawal can arrive during initialize(), before the
// receivers are built.
void FindingRuntime::maintainReceivers()
{
    if (ringReceiver_) {
        ringReceiver_->retireInvalid();
    }
    if (searchReceiver_) {
        searchReceiver_->maintain();
    }
}

// Handed to the native ring and search as a callback. It withdraws the record stored for the peer
// at that moment, and the receivers are re-checked even if there was none.
QCoro::Task<> FindingRuntime::withdrawAndMaintain(QString peer)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (grants_) {
        const auto records = grants_->records();
        if (const auto found = records.find(peer); found != records.end() && found->second) {
            co_await grants_->withdraw(found->second);
        }
    }
    maintainReceivers();
}

// The synchronous half of the upkeep. It does not ask current(), so after the profile is lost the
// receivers and the client are still told to re-check their work; refresh() then returns without a
// pass.
void FindingRuntime::observe()
{
    if (!initialised_ || isClosed()) {
        return;
    }
    try {
        // One failure skips the remaining calls of this block. It is reported, and refresh() is
        // still requested below.
        ringReceiver_->retireInvalid();
        searchReceiver_->maintain();
        client_->refresh();
        uwb_->maintain();
        queries_->refresh();
        if (lost_) {
            lost_->refresh();
        }
        in_.transport->refreshFindingPresence();
    } catch (...) {
        report(std::current_exception());
    }
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    refresh().whenSettled([weak](const wendl::Future<void> &done) {
        const auto runtime = weak.lock();
        if (runtime && done.hasError()) {
            runtime->report(done.error());
        }
    });
}

// Joins callers into one running series of passes. again_ is set even while a series is running,
// so a request that comes in the middle of a pass gets a further full pass before the shared
// future settles, as long as the profile stays current and no pass throws.
wendl::Future<void> FindingRuntime::refresh()
{
    if (!initialised_ || !current()) {
        return wendl::Future<void>::ready();
    }
    again_ = true;
    if (pass_) {
        return *pass_;
    }
    pass_ = wendl::share(runPasses());
    return *pass_;
}

QCoro::Task<> FindingRuntime::runPasses()
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    // Lets refresh() store the shared future in pass_ first. Were the passes to finish before that
    // assignment, the reset below would come too early and pass_ would keep a settled future, so
    // no later refresh() would start anything.
    co_await wendl::afterCurrentStep();
    try {
        do {
            co_await pass();
        } while (again_ && current());
    } catch (...) {
        // Cleared on failure as well, or every later refresh() would be handed this failed future.
        pass_.reset();
        throw;
    }
    pass_.reset();
}

// Order counts here: grants and queued rings are put right first, then the native side is
// refreshed, then the services re-check their work, and only then is anything sent, so
// announcements and rings start from the corrected stores.
QCoro::Task<> FindingRuntime::pass()
{
    ++passes_;
    // 1.
    again_ = false;
    // 2. Grants whose contact no longer stands under the fingerprint they were given to.
    for (const auto &[key, grant] : grants_->records()) {
        if (!grant->state()) {
            continue;
        }
        // A peer without any standing fingerprint gives nullopt, which differs from the stored
        // one, so its grant is withdrawn too. The check passed along says yes every time, since no
        // caller is there to cancel.
        if (standing(grant->peer()) != std::optional<QString>(grant->fingerprint())) {
            co_await grants_->_setAllowed(grant->peer(), false, [] { return true; }, grant);
        }
    }
    // 3. Queued rings.
    for (const FindingRingOutbox::Entry &entry : outbox_->pending()) {
        if (standing(entry->peer()) == std::optional<QString>(entry->fingerprint())) {
            co_await _retireChangedAdvice(entry->peer());
        } else {
            co_await outbox_->retirePeer(entry->peer());
        }
    }
    // 4.
    if (!current()) {
        // The awaits above may have outlasted the profile; the native side is then left alone and
        // nothing is sent.
        co_return;
    }
    // 5. The engine only while something there needs it.
    bool touch = native_->feedback() || native_->pointCapture() || native_->lost() || native_->uwb();
    // Grants count only while they allow: with no native work and two withdrawn grants touch stays
    // false and the refresh is left out; one allowed grant is enough to ask for it.
    if (!touch) {
        for (const auto &[key, grant] : grants_->records()) {
            touch = touch || grant->state();
        }
    }
    if (touch) {
        co_await native_->refresh();
    }
    // 6.
    ringReceiver_->retireInvalid();
    searchReceiver_->maintain();
    client_->refresh();
    uwb_->maintain();
    queries_->refresh();
    if (lost_) {
        lost_->refresh();
    }
    announce();
    ringSender_->resume();
}

// Starts the pending announcements, one at a time per peer, and waits announceInterval before the
// same record goes out again; a newer record does not wait. It runs at the end of a pass, when an
// announcement ends and when the timer fires.
void FindingRuntime::announce()
{
    if (!current() || !grants_ || !grants_->available()) {
        return;
    }
    const QList<Grant> pending = grants_->pendingAnnouncements();
    QSet<QString> peers;
    for (const Grant &grant : pending) {
        peers.insert(grant->peer());
    }
    // Times of peers with nothing pending are forgotten, so their next announcement goes out
    // without a wait.
    for (auto it = lastAnnounced_.begin(); it != lastAnnounced_.end();) {
        it = peers.contains(it.key()) ? std::next(it) : lastAnnounced_.erase(it);
    }
    const wendl::Timestamp at = now();
    for (const Grant &grant : pending) {
        // Stopping here loses nothing: the records stay pending, and the end of an announcement
        // calls announce() again.
        if (inFlight_.size() >= maxAnnouncements) {
            break;
        }
        const QString peer = grant->peer();
        if (inFlight_.contains(peer)) {
            continue;
        }
        const auto last = lastAnnounced_.constFind(peer);
        if (last != lastAnnounced_.constEnd() && last->record == grant && at < last->at.plusMicros(announceInterval.count())) {
            armAnnouncement(last->at.plusMicros(announceInterval.count()));
            continue;
        }
        const std::optional<FindingContactPort> port = _contact(peer);
        if (!port) {
            continue;
        }
        // Noted before the send and not taken back on failure, so a record that cannot be sent is
        // tried once per interval and not over and over through the call at the end of
        // sendAnnouncement().
        lastAnnounced_.insert(peer, Announced{at, grant});
        inFlight_.insert(peer, wendl::share(sendAnnouncement(*port, grant)));
    }
}

// One timer serves all peers and keeps the earliest time. If it is set for second 40, a request
// for 50 changes nothing and one for 30 replaces it; when it fires, announce() finds the peer due
// at 50 and arms the timer again.
void FindingRuntime::armAnnouncement(wendl::Timestamp due)
{
    if (announceDue_ && *announceDue_ <= due && announceTimer_ && announceTimer_->isActive()) {
        return;
    }
    announceDue_ = due;
    const wendl::Micros delay(std::max<std::int64_t>(0, due.micros() - now().micros()));
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    announceTimer_ = in_.time->singleShot(delay, [weak] {
        if (const auto runtime = weak.lock()) {
            // Cleared before announce(), which may arm the next time; the old value would be the
            // earlier one and could win the comparison above.
            runtime->announceDue_.reset();
            runtime->announce();
        }
    });
}

QCoro::Task<> FindingRuntime::sendAnnouncement(FindingContactPort port, Grant record)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    const std::weak_ptr<FindingRuntime> weak = self;
    // Runs the rest after the caller has put the future into inFlight_. Otherwise a send that ends
    // at once would remove an entry not yet inserted, and the peer would stay blocked.
    co_await wendl::afterCurrentStep();
    // Used three times: before the send, by handing it to the port, and before the record is
    // marked. If the grant was replaced while the send was under way, the old record is no longer
    // pending and is not marked, and the new one remains to be announced.
    const std::function<bool()> check = [weak, allowed = port.allowed, record] {
        const auto runtime = weak.lock();
        if (!runtime || !runtime->current() || !holds(allowed) || !runtime->grants_->available()) {
            return false;
        }
        return runtime->grants_->pendingAnnouncements().contains(record);
    };
    try {
        if (check()) {
            co_await port.send(record->control(), check);
            if (check()) {
                co_await grants_->markAnnounced(record);
            }
        }
    } catch (...) {
        report(std::current_exception());
    }
    // Frees the peer on success and failure alike; announce() then takes up a newer record of this
    // peer or one that the limit had kept back.
    inFlight_.remove(port.peer);
    announce();
}

// Routing and ring advice.

QCoro::Task<> FindingRuntime::_receive(FindingContactPort port, FindingControl control)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (!initialised_ || !current()) {
        throw FeatureAdmissionCancelled();
    }
    switch (control.method()) {
    case FindingMethod::permission: {
        // Copied first, because port is moved into the store and the peer is still needed
        // afterwards.
        const QString peer = port.peer;
        co_await remote_->receive(std::move(port), std::move(control));
        // New advice can invalidate a running search, whose live check calls _remoteMatches(), or
        // a ring that is still queued.
        client_->refresh();
        co_await _retireChangedAdvice(peer);
        break;
    }
    case FindingMethod::status: {
        if (!queries_->receive(port, control)) {
            break;
        }
        const QList<FindingRingOutbox::Entry> queued = outbox_->pending();
        for (const FindingRingOutbox::Entry &entry : queued) {
            if (entry->peer() != port.peer) {
                continue;
            }
            const FindingControl &ring = entry->control();
            if (ring.method() == FindingMethod::ring) {
                // The status must say yes for the same grant and revision. For a ring queued under
                // revision 4, a yes for revision 5 does not confirm, and neither does a no for 4;
                // the peer is retired in both cases.
                const bool confirms = control.state().value_or(false) && control.grant() == ring.grant() &&
                                      control.revision() == ring.revision();
                if (!confirms) {
                    co_await outbox_->retirePeer(port.peer);
                }
            }
            // Leaves the loop after the peer's first entry, whatever it was; a queued ringStop is
            // not affected by a status.
            break;
        }
        break;
    }
    case FindingMethod::query:
        co_await responder_->receive(std::move(port), std::move(control));
        break;
    case FindingMethod::search:
    case FindingMethod::stop:
    case FindingMethod::probe:
        co_await searchReceiver_->receive(std::move(port), std::move(control));
        break;
    case FindingMethod::searchAck:
    case FindingMethod::probeReply:
        client_->receive(port, control);
        break;
    case FindingMethod::ring:
    case FindingMethod::ringStop:
        co_await ringReceiver_->receive(std::move(port), std::move(control));
        break;
    case FindingMethod::ringAck:
        co_await outbox_->acknowledge(std::move(port), std::move(control));
        break;
    case FindingMethod::uwbOffer:
    case FindingMethod::uwbAnswer:
    case FindingMethod::uwbStop:
        co_await uwb_->receive(port, control);
        break;
    }
}

// Asks whether the stored advice contradicts a grant, not whether it proves it. No record, or one
// for another fingerprint, gives true, and so does an older record. For revision 5, a record at 4
// passes, one at 6 fails, and one at 5 passes only if it allows and carries the same grant id. A
// conflicting record fails, as does a store that is not available.
bool FindingRuntime::_remoteMatches(const QString &peer, const QString &fingerprint, const QString &grant,
                                    std::int64_t revision) const
{
    if (!remote_ || !remote_->available()) {
        return false;
    }
    const auto records = remote_->records();
    const auto cached = records.find(peer);
    if (cached == records.end() || !cached->second || cached->second->fingerprint() != fingerprint) {
        return true;
    }
    const auto record = remote_->forPeer(peer);
    if (!record || record->conflicted()) {
        return false;
    }
    if (record->revision() < revision) {
        return true;
    }
    if (record->revision() != revision || !record->state()) {
        return false;
    }
    return record->control().id() == grant;
}

// A ringStop is not compared with any grant, so it can still go out after the permission has been
// withdrawn. A ring is compared with the stored advice each time the sender asks, so a change
// during a send counts too.
bool FindingRuntime::_queuedCurrent(const QueuedFindingRing &entry) const
{
    if (!current()) {
        return false;
    }
    if (entry.control().method() == FindingMethod::ringStop) {
        return true;
    }
    return _remoteMatches(entry.peer(), entry.fingerprint(), entry.control().grant().value_or(QString()),
                          entry.control().revision());
}

// Retires the peer as soon as one of its rings is no longer backed. Stops do not trigger this, and
// without a record for the peer there is nothing to compare.
QCoro::Task<> FindingRuntime::_retireChangedAdvice(QString peer)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (!remote_ || !remote_->forPeer(peer)) {
        co_return;
    }
    for (const FindingRingOutbox::Entry &entry : outbox_->ownedIntents()) {
        if (entry->peer() != peer || entry->control().method() != FindingMethod::ring) {
            continue;
        }
        if (!current() || !_remoteMatches(peer, entry->fingerprint(), entry->control().grant().value_or(QString()),
                                          entry->control().revision())) {
            co_await outbox_->retirePeer(peer);
            co_return;
        }
    }
}

std::optional<FindingContactPort> FindingRuntime::_contact(const QString &peer) const
{
    if (!current() || !in_.transport->findingFingerprint(peer)) {
        return std::nullopt;
    }
    return in_.transport->findingContactPort(peer);
}

// Operations.

QCoro::Task<FindingRuntime::Grant> FindingRuntime::setAllowed(QString peer, bool allowed, CallerCheck check)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (!initialised_ || !current()) {
        throw FeatureAdmissionCancelled();
    }
    // Only allowing needs a port. If there is none, nothing is thrown here; proceed answers false
    // instead when the store asks it.
    const std::optional<FindingContactPort> port = allowed ? _contact(peer) : std::nullopt;
    const std::weak_ptr<FindingRuntime> weak = self;
    const auto proceed = [weak, check, port] {
        const auto runtime = weak.lock();
        return runtime && holds(check) && runtime->canReceiveRing() && port && holds(port->allowed);
    };
    wendl::Future<Grant> outcome = wendl::share(grants_->_setAllowed(std::move(peer), allowed, proceed));
    // Done while the store's task may still be running, so a ring or search under a withdrawn
    // grant is re-checked without waiting for that task to end.
    maintainReceivers();
    if (lost_) {
        lost_->refresh();
    }
    Grant result = co_await outcome;
    co_return result;
}

std::shared_ptr<FindingPermissionQuery> FindingRuntime::query(const QString &peer, CallerCheck check)
{
    const std::optional<FindingContactPort> port = _contact(peer);
    if (!available() || !port) {
        throw FeatureAdmissionCancelled();
    }
    return queries_->start(*port, std::move(check));
}

FindingSearchClient::SessionPtr FindingRuntime::startSearch(const std::shared_ptr<FindingPermissionQuery> &query,
                                                            CallerCheck check)
{
    if (!query) {
        throw FeatureAdmissionCancelled();
    }
    // The answer counts only while the query is current. Beyond a yes it needs a grant and a
    // challenge, and the port found now must have the fingerprint the query was made for, or the
    // answer would belong to a contact that has changed since.
    const std::optional<FindingControl> answer = query->current() ? query->answer() : std::nullopt;
    const std::optional<FindingContactPort> port = _contact(query->port().peer);
    if (!available() || !port || !holds(check) || port->fingerprint != query->port().fingerprint || !answer ||
        !answer->state().value_or(false) || !answer->challenge() || !answer->grant()) {
        throw FeatureAdmissionCancelled();
    }
    const QString grant = *answer->grant();
    const std::int64_t revision = answer->revision();
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    // Turns false when the foreground is lost, the caller's check fails or newer advice
    // contradicts the grant. The values are captured singly, so it does not depend on the query,
    // which is retired below.
    const auto live = [weak, check, peer = port->peer, fingerprint = port->fingerprint, grant, revision] {
        const auto runtime = weak.lock();
        return runtime && runtime->current() && runtime->in_.transport->findingForeground() && holds(check) &&
               runtime->_remoteMatches(peer, fingerprint, grant, revision);
    };
    FindingSearchClient::SessionPtr session = client_->start(*port, live, grant, revision, *answer->challenge());
    // Retired only after start() has returned, so a start that throws leaves the query as it was.
    query->retire();
    return session;
}

// The right to ring comes from one of two sources: the current answer of the query passed in or,
// without a query, a lease on the stored remote permission. Either gives the grant id and revision
// for the queued ring.
QCoro::Task<FindingRingOutbox::Entry> FindingRuntime::ring(QString peer, CallerCheck check,
                                                           std::shared_ptr<FindingPermissionQuery> query)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (!available()) {
        throw FeatureAdmissionCancelled();
    }
    const std::optional<FindingContactPort> port = _contact(peer);
    std::optional<FindingControl> answer;
    std::shared_ptr<RemoteFindingPermissionLease> lease;
    if (query) {
        answer = query->current() ? query->answer() : std::nullopt;
    } else {
        lease = remote_->capture(peer);
    }
    if (!available() || !port) {
        throw FeatureAdmissionCancelled();
    }
    if (query) {
        if (query->port().peer != peer || query->port().fingerprint != port->fingerprint || !answer ||
            !answer->state().value_or(false) || !answer->grant()) {
            throw FeatureAdmissionCancelled();
        }
    } else if (!lease || !lease->permission()) {
        throw FeatureAdmissionCancelled();
    }
    const QString grant = query ? *answer->grant() : lease->permission()->control().id();
    const std::int64_t revision = query ? answer->revision() : lease->permission()->revision();
    const std::weak_ptr<FindingRuntime> weak = self;
    // The source must still hold when the outbox asks: a query that got a different answer or a
    // lease that lapsed gives false. The captures keep both objects alive meanwhile.
    const auto wanted = [weak, check, query, answer, lease] {
        const auto runtime = weak.lock();
        if (!runtime || !holds(check) || !runtime->current()) {
            return false;
        }
        if (query) {
            return query->current() && query->answer() == answer;
        }
        return lease->current();
    };
    FindingRingOutbox::Entry entry = co_await outbox_->ring(*port, grant, revision, wanted);
    co_return entry;
}

// Needs a port but tests no permission, so a stop can be requested after the contact has withdrawn
// its grant. A null ring is refused with the same exception as a runtime that is not available.
QCoro::Task<FindingRingOutbox::Entry> FindingRuntime::stop(FindingRingOutbox::Entry ring, CallerCheck check)
{
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    if (!ring) {
        throw FeatureAdmissionCancelled();
    }
    const std::optional<FindingContactPort> port = _contact(ring->peer());
    if (!available() || !port) {
        throw FeatureAdmissionCancelled();
    }
    FindingRingOutbox::Entry entry = co_await outbox_->stop(std::move(ring), *port, std::move(check));
    co_return entry;
}

// Opens the one lost session with a lease for each recipient. The tests here come before the
// session is opened, and one recipient without a lease refuses the whole request; the leases
// collected so far are dropped with the list.
std::shared_ptr<FindingLostSession> FindingRuntime::startLost(QString alertText, CallerCheck check,
                                                              MessageHistoryGuards *guards,
                                                              AuthorizedLocationSource *positions, QString pointText,
                                                              QStringList recipients, SosSenderService *sender)
{
    if (!canStartLost() || !in_.transport->findingForeground() || !holds(check) || !sender ||
        !(in_.senderBound && in_.senderBound(*sender))) {
        throw FeatureAdmissionCancelled();
    }
    QStringList unique;
    QSet<QString> seen;
    // Keeps the first occurrence in the given order: a, b, a becomes a, b. The limit below counts
    // after this step, so duplicates do not use it up.
    for (const QString &peer : recipients) {
        if (!seen.contains(peer)) {
            seen.insert(peer);
            unique.push_back(peer);
        }
    }
    if (unique.isEmpty() || unique.size() > maxLostRecipients) {
        throw FeatureAdmissionCancelled();
    }
    QList<std::shared_ptr<FindingPermissionLease>> leases;
    for (const QString &peer : unique) {
        if (!LocalFindingPermission::validPeer(peer)) {
            throw FeatureAdmissionCancelled();
        }
        std::shared_ptr<FindingPermissionLease> lease = grants_->capture(peer);
        if (!lease) {
            throw FeatureAdmissionCancelled();
        }
        leases.push_back(std::move(lease));
    }
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    FindingLostSessionInputs session;
    session.account = in_.account;
    session.localId = in_.localId;
    session.leases = std::move(leases);
    session.alertText = std::move(alertText);
    session.pointText = std::move(pointText);
    session.knownContacts = [transport = in_.transport] { return transport->knownContacts(); };
    session.findingForeground = [transport = in_.transport] { return transport->findingForeground(); };
    session.sender = sender;
    session.historyGuards = guards;
    session.time = in_.time;
    session.runtimeLive = [weak] {
        const auto runtime = weak.lock();
        return runtime && runtime->available();
    };
    session.actionGate = check;
    session.ownLocation = [weak, positions](std::function<bool()> live) -> std::shared_ptr<FindingPointAcquisition> {
        const auto runtime = weak.lock();
        if (!runtime) {
            throw FeatureAdmissionCancelled();
        }
        return runtime->acquireOwnPoint(std::move(live), positions);
    };
    session.participation = [weak](FindingLostSession &lost) -> std::shared_ptr<platform::FindingLostParticipation> {
        const auto runtime = weak.lock();
        if (!runtime) {
            throw FeatureAdmissionCancelled();
        }
        return findingLostParticipationFactory(*runtime->native_, *runtime->in_.transport,
                                               runtime->in_.lostPresentation(lost))(lost);
    };
    session.reporter = [weak](std::exception_ptr error) {
        if (const auto runtime = weak.lock()) {
            runtime->report(std::move(error));
        }
    };
    // The session does not exist yet when its callback is made, so the holder is filled after
    // open(). It is weak, as a strong pointer would let the session keep itself alive through its
    // own callback.
    auto holder = std::make_shared<std::weak_ptr<FindingLostSession>>();
    session.onClosed = [weak, holder] {
        const auto runtime = weak.lock();
        // Clears lost_ only if it is still this session, and tests it for null because a holder
        // not yet filled would compare equal to an empty lost_.
        if (runtime && runtime->lost_ && runtime->lost_ == holder->lock()) {
            runtime->lost_.reset();
        }
    };
    std::shared_ptr<FindingLostSession> opened = FindingLostSession::open(std::move(session));
    *holder = opened;
    lost_ = opened;
    return opened;
}

// Allows one acquisition at a time: points_ must be empty, and onClosed takes the entry out again.
std::shared_ptr<FindingPointAcquisition> FindingRuntime::acquireOwnPoint(CallerCheck check,
                                                                         AuthorizedLocationSource *positions)
{
    if (!available() || !points_.empty()) {
        throw FeatureAdmissionCancelled();
    }
    const std::weak_ptr<FindingRuntime> weak = shared_from_this();
    FindingPointAcquisitionInputs point;
    point.account = in_.account;
    point.time = in_.time;
    point.ownerGate = [weak, check] {
        const auto runtime = weak.lock();
        return runtime && runtime->current() && runtime->in_.transport->findingForeground() && holds(check);
    };
    point.captureGate = [weak] {
        const auto runtime = weak.lock();
        return runtime && runtime->current() && runtime->native_->canCapturePoint();
    };
    point.nativeRefresh = [weak]() -> QCoro::Task<bool> {
        const auto runtime = weak.lock();
        if (!runtime) {
            co_return false;
        }
        co_return co_await runtime->native_->refresh();
    };
    point.reserve = [weak](std::shared_ptr<FindingPointCaptureWork> work,
                           std::function<QCoro::Task<>()> stop) -> std::shared_ptr<platform::NativeFindingPointCapture> {
        const auto runtime = weak.lock();
        if (!runtime) {
            return nullptr;
        }
        return runtime->native_->reservePointCapture(std::move(stop), std::move(work));
    };
    point.positions = positions;
    point.reporter = [weak](std::exception_ptr error) {
        if (const auto runtime = weak.lock()) {
            runtime->report(std::move(error));
        }
    };
    auto holder = std::make_shared<std::weak_ptr<FindingPointAcquisition>>();
    point.onClosed = [weak, holder] {
        const auto runtime = weak.lock();
        if (runtime) {
            runtime->points_.erase(holder->lock());
        }
    };
    std::shared_ptr<FindingPointAcquisition> opened = FindingPointAcquisition::open(std::move(point));
    *holder = opened;
    points_.insert(opened);
    return opened;
}

// Shuts down from the outside in: first the timer, watchers and subscriptions, so that they queue
// nothing new, then the incoming controls, the open sessions, the services, the stores and the
// bridge, and last the ownership. Errors of the steps awaited here are reported and do not stop
// the rest.
QCoro::Task<> FindingRuntime::onClose()
{
    if (closing_) {
        co_await AppLifecycle::onClose();
        co_return;
    }
    const std::shared_ptr<FindingRuntime> self = shared_from_this();
    closing_ = true;
    announceTimer_.reset();
    watchers_.clear();
    for (const QMetaObject::Connection &connection : subscriptions_) {
        disconnect(connection);
    }
    subscriptions_.clear();
    if (detach_) {
        const auto detach = std::move(detach_);
        detach_ = nullptr;
        try {
            co_await detach();
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (lost_) {
        // close() can lead to onClosed, which resets lost_; the local pointer keeps the session
        // alive until it has finished.
        const std::shared_ptr<FindingLostSession> lost = lost_;
        try {
            co_await lost->close();
        } catch (...) {
            report(std::current_exception());
        }
    }
    // Iterates over a copy, because a closing point is erased from points_ through onClosed, which
    // would invalidate the loop.
    for (const std::shared_ptr<FindingPointAcquisition> &point : std::set(points_)) {
        try {
            co_await point->close();
        } catch (...) {
            report(std::current_exception());
        }
    }
    // Each pointer is tested, since a start that was cancelled may have created only some of them.
    if (ringSender_) {
        ringSender_->close();
    }
    if (queries_) {
        queries_->close();
    }
    if (responder_) {
        responder_->close();
    }
    if (searchReceiver_) {
        searchReceiver_->close();
    }
    if (uwb_) {
        uwb_->close();
    }
    if (outbox_) {
        outbox_->close();
    }
    if (journal_) {
        journal_->close();
    }
    if (remote_) {
        remote_->close();
    }
    if (grants_) {
        grants_->close();
    }
    if (native_) {
        native_->close();
    }
    // Released after the stores and the bridge are closed, so the profile is not given up while
    // they are still open.
    if (ownership_) {
        try {
            co_await ownership_->release();
        } catch (...) {
            report(std::current_exception());
        }
    }
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
