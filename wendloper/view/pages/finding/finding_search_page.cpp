/*
 * Runs the page that searches for a contact's device or makes it ring. A request goes through ask,
 * which may first prepare permissions, then opens a query to the contact; observe notices the
 * answer and runResolve turns it into a search session or a queued ring. The services' change
 * signals lead to observe, which derives the state afresh, and rebuild turns that state into a
 * view for the presenter. retire ends whatever runs and raises generation_, so that coroutines
 * started earlier find themselves outdated when they resume.
 */
#include "view/pages/finding/finding_search_page.h"

#include "view/pages/finding/finding_page_support.h"
#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/finding_native_host.h"
#include "platform/notification_platform.h"
#include "service/core/app_services.h"
#include "service/finding/finding_feedback_controller.h"
#include "service/finding/finding_permission_queries.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/finding/finding_search_client.h"
#include "service/finding/finding_uwb_coordinator.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include <algorithm>

namespace wendloper {

// The common gate for starting, ringing, stopping a ring and changing feedback. Stop and Retry
// have looser conditions of their own in the view.
bool findingSearchCanAct(const FindingSearchPageFacts &f)
{
    return f.current && !f.busy && !f.resolving && !f.queryPending && f.runtimeAvailable;
}

FindingSearchView decideFindingSearchPageView(const FindingSearchPageFacts &f, const FindingSearchCopy &copy,
                                              const AppLocalizations &texts, const QString &name,
                                              const FindingSearchPageActions &actions)
{
    const bool canAct = findingSearchCanAct(f);
    // While a search runs the view shows both feedback settings, but without this their actions
    // are null and they cannot be changed.
    const bool feedbackOn = canAct && f.searching && f.canFeedback && !f.feedbackBlocked;
    FindingSearchView view;
    view.strings = copy.strings;
    view.name = name;
    // A waiting ring or ring stop outranks the "stopped" text. A waiting stop counts even when the
    // page no longer remembers the ring it belongs to.
    if ((f.ringKnown && f.ringPending) || f.ringStopPending) {
        view.status = texts.messagePendingLabel();
    } else if (!f.queryPending && !f.searching && f.stopped) {
        view.status = copy.stopped;
    }
    view.busy = f.queryPending || f.searching;
    view.searching = f.searching;
    view.ringKnown = f.ringKnown;
    view.reading = f.reading;
    if (f.uwbMetres) {
        view.precise = FindingSearchPrecise(copy.distance(*f.uwbMetres));
    }
    if (f.searching) {
        view.feedback = FindingSearchFeedback{f.sound, f.haptic, feedbackOn ? actions.sound : nullptr,
                                              feedbackOn ? actions.haptic : nullptr};
    }
    // One notice at a time: the page's own first, then a runtime that is unavailable, then blocked
    // storage. Blocked feedback or ranging is reported only when this page holds the selection or
    // session concerned.
    if (f.notice) {
        view.notice = f.notice;
    } else if (!f.runtimeAvailable) {
        view.notice = texts.findingUnavailable();
    } else if ((f.feedbackBlocked && f.selectionHeld) || (f.uwbBlocked && f.uwbSessionHeld)) {
        view.notice = texts.storageUnavailableBody();
    }
    if (canAct && f.canPrepareSearch && !f.feedbackBlocked) {
        view.onStart = actions.start;
    }
    // Stop does not need canAct, so a running search can be ended while another step is busy or
    // the runtime is unavailable.
    if (f.current && f.searching) {
        view.onStop = actions.stop;
    }
    if (canAct && !f.ringStopPending) {
        view.onRing = actions.ring;
    }
    // Offered even without a known ring: the view carries ringKnown separately, and stopRing does
    // nothing without one.
    if (canAct) {
        view.onStopRing = actions.stopRing;
    }
    // Does not ask for an available runtime, because recovering it is what Retry is for.
    if (f.current && !f.busy) {
        view.onRetry = actions.retry;
    }
    return view;
}

namespace {

// Falls back to the English catalogue when the page finds none of its own.
std::shared_ptr<const AppLocalizations> textsOf(const QObject *page)
{
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(page);
    return texts ? texts : lookupAppLocalizations(AppLocale(u"en"));
}

// Tells a cancelled admission from a real failure, so that callers show no storage notice for it.
// `error` must not be null, as rethrowing a null pointer is undefined.
bool admissionCancelled(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FeatureAdmissionCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

FindingSearchPage::FindingSearchPage(QObject *parent) : QObject(parent) {}

FindingSearchPage::~FindingSearchPage()
{
    // The signals are cut first: retire below stops the session, and a change signalled by that
    // must not reach observe on a page being destroyed.
    for (const QMetaObject::Connection &connection : subscriptions_) {
        QObject::disconnect(connection);
    }
    ringTimer_.reset();
    queryTimer_.reset();
    // The feedback stop launched here may outlast the page. It holds the controller and the
    // selection itself and notices through its QPointer that the page is gone.
    retire();
}

void FindingSearchPage::attach(AppServices &services, QString peer, QString name, Preparation prepareNotifications)
{
    // Thrown before any member is set, so after a failed attach the page still counts as not
    // current.
    if (!services.contains<FindingRuntime>()) {
        wendl::raise<wendl::StateError>("Finding unavailable");
    }
    services_ = &services;
    runtime_ = services.readShared<FindingRuntime>();
    time_ = services.contains<wendl::TimeSource>() ? services.readShared<wendl::TimeSource>()
                                                    : std::make_shared<wendl::RealTimeSource>();
    peer_ = std::move(peer);
    name_ = std::move(name);
    prepare_ = std::move(prepareNotifications);
    // All services share one handler, because observe reads the whole state again and need not
    // know which of them changed.
    const auto onChange = [this] { observe(); };
    subscriptions_.append(connect(runtime_->queries().get(), &FindingPermissionQueries::changed, this, onChange));
    subscriptions_.append(connect(runtime_->searchClient().get(), &FindingSearchClient::changed, this, onChange));
    subscriptions_.append(connect(runtime_->outbox().get(), &FindingRingOutbox::changed, this, onChange));
    subscriptions_.append(connect(runtime_->remoteGrants().get(), &FindingRemotePermissions::changed, this, onChange));
    if (platform::FindingNativeHost *native = runtime_->native()) {
        subscriptions_.append(connect(native, &platform::FindingNativeHost::revocationChanges, this, onChange));
    }
    if (runtime_->uwb()) {
        subscriptions_.append(connect(runtime_->uwb().get(), &FindingUwbCoordinator::changed, this, onChange));
    }
    lifecycle_ = services.contains<ApplicationState>() ? services.readShared<ApplicationState>() : nullptr;
    if (lifecycle_) {
        subscriptions_.append(
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, &FindingSearchPage::lifecycleChanged));
    }
    rebuild();
}

// Whether the page may act at all. An open permission dialog takes the application out of the
// foreground; counting it here keeps lifecycleChanged from retiring the very preparation that
// opened the dialog.
bool FindingSearchPage::current() const
{
    return services_ && routeCurrent_ && runtime_ && !runtime_->closed() && runtime_->profileCurrent()
           && (!lifecycle_ || lifecycle_->resumed() || pendingDialogs_ > 0);
}

void FindingSearchPage::lifecycleChanged()
{
    if (lifecycle_->resumed()) {
        // Lets runPrepare go on if it is waiting for the application to return.
        completeResumeWait();
    }
    // A search runs only while the page is in front of the user.
    if (!current()) {
        retire();
    }
    rebuild();
}

void FindingSearchPage::completeResumeWait()
{
    if (resumeWait_) {
        // The member is emptied before completing, since completing may resume the waiting
        // coroutine, which uses the same member.
        wendl::Completer<void> wait = *resumeWait_;
        resumeWait_.reset();
        wait.complete();
    }
}

void FindingSearchPage::setRouteCurrent(bool current)
{
    if (routeCurrent_ == current) {
        return;
    }
    routeCurrent_ = current;
    Q_EMIT routeCurrentChanged();
    // The parameter hides the method of the same name, hence `this->`. Coming back to the route
    // only rebuilds the view; a search retired on leaving does not start again.
    if (!this->current()) {
        retire();
    }
    rebuild();
}

// Whether the remembered ring is still in the outbox. Entries are compared by operation, so
// another ring to the same contact does not count.
bool FindingSearchPage::ringPending() const
{
    if (!knownRing_ || !runtime_) {
        return false;
    }
    const QList<FindingRingOutbox::Entry> pending = runtime_->outbox()->pending();
    return std::any_of(pending.begin(), pending.end(),
                       [this](const FindingRingOutbox::Entry &entry) { return entry && entry->sameOperation(*knownRing_); });
}

// Matches by contact and method rather than by ring, so a stop still waiting from an earlier visit
// to the page is found too.
bool FindingSearchPage::ringStopPending() const
{
    if (!runtime_) {
        return false;
    }
    const QList<FindingRingOutbox::Entry> pending = runtime_->outbox()->pending();
    return std::any_of(pending.begin(), pending.end(), [this](const FindingRingOutbox::Entry &entry) {
        return entry && entry->peer() == peer_ && entry->control().method() == wendl::FindingMethod::ringStop;
    });
}

void FindingSearchPage::stopFeedback()
{
    // runStopFeedback uses the page, its runtime and the controller without checking them, so they
    // are checked here.
    if (feedback_ && runtime_ && runtime_->feedback()) {
        wendl::runDetached(runStopFeedback(this, feedback_), QStringLiteral("finding feedback stop"));
    }
}

QCoro::Task<> FindingSearchPage::runStopFeedback(QPointer<FindingSearchPage> page,
                                                 std::shared_ptr<FindingFeedbackSelection> selection)
{
    // The page surely exists here, as the coroutine runs up to its first suspension inside the
    // call that creates it. After the await it may be gone.
    const std::shared_ptr<FindingFeedbackController> controller = page->runtime_->feedback();
    std::exception_ptr failure;
    try {
        co_await controller->stop(selection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!page) {
        co_return;
    }
    // Another selection may have begun during the wait and must stay. When the controller is
    // blocked the selection is kept, which lets the view show the storage notice.
    if (page->feedback_ == selection && !controller->blocked()) {
        page->feedback_.reset();
    }
    if (failure) {
        page->notice_ = textsOf(page.data())->storageUnavailableBody();
    }
    page->rebuild();
}

// Both settings belong to one selection, so a change of either passes both. Turning off sound
// while haptic is on starts feedback again with haptic alone; turning off the last one stops it.
void FindingSearchPage::setFeedback(bool sound, bool haptic)
{
    const std::shared_ptr<FindingFeedbackController> &controller = runtime_ ? runtime_->feedback() : nullptr;
    if (!current() || !searching_ || !session_ || !controller || controller->blocked()) {
        return;
    }
    if (sound || haptic) {
        try {
            // The controller takes haptic before sound, the reverse of this method's parameters.
            feedback_ = controller->start(session_, haptic, sound);
        } catch (...) {
            // sound_ and haptic_ keep their former values, so the rebuilt view shows the settings
            // as they were.
            notice_ = textsOf(this)->error_permission();
            rebuild();
            return;
        }
    } else {
        stopFeedback();
    }
    sound_ = sound;
    haptic_ = haptic;
    rebuild();
}

// Ends the query, the search and the feedback together. It does not rebuild, so callers that go on
// showing the page must do that themselves.
void FindingSearchPage::retire()
{
    // Raised before anything is stopped, so that work already under way is measured against the
    // new number.
    ++generation_;
    stopFeedback();
    if (query_) {
        query_->retire();
        query_.reset();
    }
    if (session_ && runtime_) {
        runtime_->searchClient()->stop(session_);
    }
    // Only a search that was running leaves the "stopped" status; leaving an idle page does not.
    if (searching_) {
        stopped_ = true;
    }
    searching_ = false;
    sound_ = false;
    haptic_ = false;
    // Otherwise runPrepare would go on waiting for the application to resume, with busy_ still
    // set.
    completeResumeWait();
}

void FindingSearchPage::observe()
{
    // The ring has left the outbox. From now on it is remembered for deliveredRingMs, or for its
    // own remaining time if that is shorter. The flag lets this happen once per ring, so later
    // changes do not extend the time.
    if (knownRing_ && !ringExpiryArmed_ && !ringPending()) {
        ringExpiryArmed_ = true;
        armRingTimer(std::min(deliveredRingMs, knownRing_->remaining(runtime_->outbox()->now())));
    }
    // A session can also end without the page's doing, which likewise counts as stopped.
    searching_ = session_ && session_->current();
    if (session_ && !searching_) {
        stopped_ = true;
    }
    if (!searching_) {
        sound_ = false;
        haptic_ = false;
    }
    // Started on any change while a query is open; runResolve returns at once if there is nothing
    // to settle. resolving_ keeps a second run from handling the same answer.
    if (current() && !resolving_ && query_) {
        wendl::runDetached(runResolve(this, generation_), QStringLiteral("finding search answer"));
    }
    rebuild();
}

void FindingSearchPage::armRingTimer(std::int64_t ms)
{
    // A ring already past its time, say with -500 ms remaining, gets a delay of 0, and no delay
    // exceeds the ring lifetime.
    const std::chrono::milliseconds delay(std::clamp<std::int64_t>(ms, 0, QueuedFindingRing::lifetimeMs));
    // The timer carries the ring it was set for, so it cannot clear one remembered later.
    ringTimer_ = time_->singleShot(delay, [this, ring = knownRing_] {
        if (knownRing_ == ring) {
            knownRing_.reset();
            rebuild();
        }
    });
}

// A query that merely runs out may signal nothing, so a timer makes the page look at it.
void FindingSearchPage::armQueryExpiry(wendl::Micros delay)
{
    queryTimer_ = time_->singleShot(delay, [this] {
        // Not from inside the timer's own call: the next look may replace it.
        QMetaObject::invokeMethod(this, &FindingSearchPage::queryExpiryDue, Qt::QueuedConnection);
    });
}

void FindingSearchPage::queryExpiryDue()
{
    if (!query_) {
        return;
    }
    observe();
    // The query may still be current at this moment or in the middle of being resolved. The page
    // looks again each second until it is gone.
    if (query_) {
        armQueryExpiry(std::chrono::seconds(1));
    }
}

// Replaces the remembered ring; a null one just clears it. The timer first covers the ring's whole
// remaining time, and observe sets a shorter one once the ring has left the outbox.
void FindingSearchPage::rememberRing(Ring ring)
{
    ringTimer_.reset();
    knownRing_ = std::move(ring);
    ringExpiryArmed_ = false;
    if (knownRing_) {
        armRingTimer(knownRing_->remaining(runtime_->outbox()->now()));
    }
}

// Collects the facts, lets decideFindingSearchPageView decide and hands the result to the
// presenter. Without a runtime the facts that depend on it keep their defaults.
void FindingSearchPage::rebuild()
{
    const std::shared_ptr<const AppLocalizations> texts = textsOf(this);
    FindingSearchPageFacts f;
    f.current = current();
    f.busy = busy_;
    f.resolving = resolving_;
    f.queryPending = query_ != nullptr;
    f.searching = searching_;
    f.stopped = stopped_;
    f.ringKnown = knownRing_ != nullptr;
    f.notice = notice_;
    if (runtime_) {
        f.runtimeAvailable = runtime_->available();
        f.ringPending = ringPending();
        f.ringStopPending = ringStopPending();
        platform::FindingNativeHost *native = runtime_->native();
        f.canFeedback = native && native->canFeedback();
        if (const std::shared_ptr<FindingFeedbackController> &feedback = runtime_->feedback()) {
            f.feedbackBlocked = feedback->blocked();
        }
        f.selectionHeld = feedback_ != nullptr;
        f.sound = sound_;
        f.haptic = haptic_;
        if (searching_ && runtime_->uwb()) {
            if (const std::optional<wendl::FindingUwbReading> uwb = runtime_->uwb()->reading(session_)) {
                f.uwbMetres = uwb->meters;
            }
            f.uwbBlocked = runtime_->uwb()->blocked();
            f.uwbSessionHeld = session_ && runtime_->uwb()->rangingSession() == session_;
        }
        f.canPrepareSearch = native && native->canPrepareSearch();
        // searching_ is set only from a session that exists, so session_ is not null here.
        if (searching_) {
            f.reading = session_->reading();
        }
    }
    facts_ = f;
    // The actions travel with the view, and through the QPointer a call after the page's end does
    // nothing.
    const QPointer<FindingSearchPage> self(this);
    FindingSearchPageActions actions;
    actions.start = [self] { if (self) self->start(); };
    actions.stop = [self] { if (self) self->stop(); };
    actions.ring = [self] { if (self) self->ring(); };
    actions.stopRing = [self] { if (self) self->stopRing(); };
    actions.retry = [self] { if (self) self->retry(); };
    // Each switch passes the other's setting as it is at the moment of the call, not as it was
    // when the view was built.
    actions.sound = [self](bool on) { if (self) self->setFeedback(on, self->haptic_); };
    actions.haptic = [self](bool on) { if (self) self->setFeedback(self->sound_, on); };
    presenter_.show(decideFindingSearchPageView(f, findingSearchCopy(*texts), *texts, name_, actions));
}

void FindingSearchPage::start()
{
    // The shown view decides, so a call made while the action is not offered has no effect.
    if (presenter_.view().onStart) {
        ask(false);
    }
}

void FindingSearchPage::ring()
{
    if (presenter_.view().onRing) {
        ask(true);
    }
}

void FindingSearchPage::stop()
{
    if (current() && searching_) {
        retire();
        rebuild();
    }
}

void FindingSearchPage::startQuery(std::function<bool()> live)
{
    try {
        query_ = runtime_->query(peer_, std::move(live));
        // Armed only once the query exists. If making it throws, query_ stays empty and the notice
        // tells the user.
        armQueryExpiry(std::chrono::microseconds(FindingPermissionQueries::lifetimeMicros));
    } catch (...) {
        notice_ = textsOf(this)->error_permission();
    }
}

void FindingSearchPage::ask(bool ring)
{
    // current() also implies that runtime_ is set, which the rest of the method relies on.
    if (!current() || busy_ || query_ || !runtime_->available()) {
        return;
    }
    const int generation = generation_;
    const QPointer<FindingSearchPage> self(this);
    const auto live = [self, generation] { return self && self->liveAt(generation); };
    notice_.reset();
    // Kept until the answer arrives, when runResolve reads it to choose between ringing and
    // searching.
    ringRequested_ = ring;
    if (ring && runtime_->remoteGrants()->capture(peer_)) {
        // A grant the contact sent earlier: the ring is queued without asking again.
        wendl::runDetached(runRing(this, generation, nullptr), QStringLiteral("finding ring"));
        return;
    }
    platform::FindingNativeHost *native = runtime_->native();
    // A ring needs only the contact's consent, so it is asked for at once. A search also needs
    // this device to be able to search; if it is not ready, runPrepare comes first.
    if (ring || (native && native->available() && native->canSearch())) {
        startQuery(live);
        observe();
        return;
    }
    wendl::runDetached(runPrepare(this, generation), QStringLiteral("finding search preparation"));
}

// Obtains the permissions and then opens the query. The page may be retired or deleted at each
// await, so `live` is asked again after every one.
QCoro::Task<> FindingSearchPage::runPrepare(QPointer<FindingSearchPage> page, int generation)
{
    const auto live = [page, generation] { return page && page->liveAt(generation); };
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    page->busy_ = true;
    page->rebuild();
    // Remembered for the whole run, so that the count raised here is lowered exactly once at the
    // end.
    const bool dialog = NotificationPlatform::hasPermissionDialog();
    if (dialog) {
        ++page->pendingDialogs_;
    }
    try {
        // A copy, because the page that owns the function may be deleted while it runs. Without a
        // function the result counts as not prepared.
        const Preparation prepare = page->prepare_;
        const bool prepared = prepare ? co_await wendl::toTask(prepare(live)) : false;
        // The preparation can finish before the application is back in the foreground; the query
        // waits for that, or for retire to release it.
        if (live() && page->lifecycle_ && !page->lifecycle_->resumed()) {
            if (!page->resumeWait_) {
                page->resumeWait_ = wendl::Completer<void>();
            }
            co_await wendl::toTask(page->resumeWait_->future());
        }
        if (live() && prepared) {
            if (platform::FindingNativeHost *native = runtime->native()) {
                // Has the native side look again after the preparation, before canSearch is asked
                // below.
                co_await native->refresh();
            }
        }
        if (live()) {
            platform::FindingNativeHost *native = runtime->native();
            if (!prepared) {
                page->notice_ = textsOf(page.data())->selfTestNotificationsHint();
            } else if (native && native->available() && native->canSearch()) {
                page->startQuery(live);
            } else {
                page->notice_ = textsOf(page.data())->findingUnavailable();
            }
        }
    } catch (...) {
        if (live() && !admissionCancelled(std::current_exception())) {
            page->notice_ = textsOf(page.data())->storageUnavailableBody();
        }
    }
    // Depends on the page existing, not on `live`: a page retired meanwhile must also lose its
    // busy state, or it would refuse every later request.
    if (page) {
        if (dialog) {
            --page->pendingDialogs_;
        }
        page->busy_ = false;
        page->observe();
    }
}

// Settles the open query; the caller makes sure there is one. A missing answer means waiting while
// the query is current and "no response" once it is not.
QCoro::Task<> FindingSearchPage::runResolve(QPointer<FindingSearchPage> page, int generation)
{
    const std::shared_ptr<FindingPermissionQuery> query = page->query_;
    const std::optional<wendl::FindingControl> answer = query->answer();
    if (!answer && query->current()) {
        co_return;
    }
    const auto copy = findingSearchCopy(*textsOf(page.data()));
    // The state is optional: an answer without one is treated as a refusal, just like false.
    if (!answer || answer->state() != std::optional<bool>(true)) {
        page->notice_ = answer ? copy.denied : copy.noResponse;
        query->retire();
        page->query_.reset();
        page->rebuild();
        co_return;
    }
    const auto live = [page, generation] { return page && page->liveAt(generation); };
    // Set before the await, because changes signalled during it call observe again.
    page->resolving_ = true;
    try {
        if (page->ringRequested_) {
            const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
            const Ring ring = co_await runtime->ring(page->peer_, live, query);
            if (page && live()) {
                page->rememberRing(ring);
            }
        } else {
            page->session_ = page->runtime_->startSearch(query, live);
            page->stopped_ = false;
        }
    } catch (...) {
        if (live() && !admissionCancelled(std::current_exception())) {
            page->notice_ = textsOf(page.data())->storageUnavailableBody();
        }
    }
    // The query is used up whether the step succeeded or failed, and is retired even if the page
    // is gone.
    query->retire();
    if (page) {
        // A retire during the await may already have dropped this query, and a newer one must not
        // be cleared in its place.
        if (page->query_ == query) {
            page->query_.reset();
        }
        page->resolving_ = false;
        page->observe();
    }
}

// Queues a ring directly, without an answer to wait for; ask passes no query because a grant is
// already held.
QCoro::Task<> FindingSearchPage::runRing(QPointer<FindingSearchPage> page, int generation,
                                        std::shared_ptr<FindingPermissionQuery> query)
{
    const auto live = [page, generation] { return page && page->liveAt(generation); };
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    page->busy_ = true;
    page->rebuild();
    try {
        const Ring ring = co_await runtime->ring(page->peer_, live, std::move(query));
        if (page && live()) {
            page->rememberRing(ring);
        }
    } catch (...) {
        if (live() && !admissionCancelled(std::current_exception())) {
            page->notice_ = textsOf(page.data())->storageUnavailableBody();
        }
    }
    if (page) {
        page->busy_ = false;
        page->observe();
    }
}

void FindingSearchPage::stopRing()
{
    if (current() && !busy_ && knownRing_) {
        wendl::runDetached(runStopRing(this, generation_), QStringLiteral("finding ring stop"));
    }
}

QCoro::Task<> FindingSearchPage::runStopRing(QPointer<FindingSearchPage> page, int generation)
{
    const auto live = [page, generation] { return page && page->liveAt(generation); };
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    // Held locally, as the timer or a new ring can change knownRing_ while the stop is being sent.
    const Ring ring = page->knownRing_;
    page->busy_ = true;
    page->notice_.reset();
    page->rebuild();
    try {
        co_await runtime->stop(ring, live);
        // Forgets the ring even if the page was retired meanwhile, but only if it is still the
        // same one.
        if (page && page->knownRing_ == ring) {
            page->knownRing_.reset();
            page->ringTimer_.reset();
        }
    } catch (...) {
        if (live() && !admissionCancelled(std::current_exception())) {
            page->notice_ = textsOf(page.data())->storageUnavailableBody();
        }
    }
    if (page) {
        page->busy_ = false;
        page->rebuild();
    }
}

void FindingSearchPage::retry()
{
    if (current() && !busy_) {
        wendl::runDetached(runRetry(this, generation_), QStringLiteral("finding search retry"));
    }
}

QCoro::Task<> FindingSearchPage::runRetry(QPointer<FindingSearchPage> page, int generation)
{
    const auto live = [page, generation] { return page && page->liveAt(generation); };
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    page->busy_ = true;
    page->notice_.reset();
    page->rebuild();
    try {
        // The stores come first, because the refresh works on what they hold. Any failure in
        // either ends in the storage notice.
        co_await recoverFindingStores(runtime);
        if (live()) {
            co_await wendl::toTask(runtime->refresh());
        }
    } catch (...) {
        if (live()) {
            page->notice_ = textsOf(page.data())->storageUnavailableBody();
        }
    }
    if (page) {
        page->busy_ = false;
        page->observe();
    }
}

QObject *createFindingSearchPage(AppServices &services, QString peer, QString name,
                                 FindingSearchPage::Preparation prepareNotifications, QObject *parent)
{
    // Checked before the model is made, so that nothing is attached for a page that could not be
    // loaded.
    QQmlEngine *engine = parent ? qmlEngine(parent) : nullptr;
    if (!engine) {
        qCWarning(lcPages) << "The finding search page needs a QML parent";
        return nullptr;
    }
    auto *model = new FindingSearchPage();
    adoptFindingContext(model, parent);
    try {
        model->attach(services, std::move(peer), std::move(name), std::move(prepareNotifications));
    } catch (...) {
        // The model has no parent yet, so it must be deleted here.
        delete model;
        qCWarning(lcPages) << "The finding search page has no finding runtime";
        return nullptr;
    }
    // From this call on the model belongs to mountFindingPage, which also deletes it on failure.
    return mountFindingPage(parent, model, QStringLiteral("qrc:/Wendloper/qml/pages/finding/FindingSearchPage.qml"), "The finding search page");
}

} // namespace wendloper
