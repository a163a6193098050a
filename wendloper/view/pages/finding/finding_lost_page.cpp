/*
 * Drives lost mode from the page: chosen contacts become a session that counts down to an SOS
 * batch, and the session ends when the user stops it, the route is left, or the application leaves
 * the foreground with no dialog pending. facts() gathers the state of the page, runtime, session
 * and sender, decideFindingLostView() turns it into a view, and rebuild() stores that view and
 * emits changed(). The longer actions run as detached coroutines that hold the page by QPointer
 * and keep busy_ set. Start, resend and retry also compare generation_, which retire() raises, so
 * a late result cannot act on a newer state. While the page lives, closing goes through one shared
 * future, closing_.
 */
#include "view/pages/finding/finding_lost_page.h"

#include "view/pages/finding/finding_page_support.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/finding_native_host.h"
#include "platform/notification_platform.h"
#include "service/core/app_services.h"
#include "service/finding/finding_permission.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/messaging/message_repository.h"
#include "service/safety/location_source.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "view/widgets/common/sos_end_dialog.h"

#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>

namespace wendloper {

bool FindingLostView::anySelected() const
{
    return std::any_of(recipients.begin(), recipients.end(), [](const FindingLostRecipient &r) { return r.selected; });
}

// Rounds up to whole seconds, so the display reaches 0 only when no time is left: 2,000,001 micros
// give 3, 2,000,000 give 2, 1 gives 1. A negative remainder counts as 0.
qint64 findingLostCountdownSeconds(wendl::Micros remaining)
{
    const qint64 micros = std::max<qint64>(0, remaining.count());
    return (micros + 999'999) / 1'000'000;
}

// Works from its arguments alone. The phase is settled first, because the status text below
// depends on it.
FindingLostView decideFindingLostView(const FindingLostFacts &f, const FindingLostCopy &copy,
                                      const AppLocalizations &texts)
{
    FindingLostView view;
    // Stopping wins over countdown and active, so the page shows the stop at once, while the
    // session may still be closing. Without a session the flag has no effect and the phase is
    // ready.
    const bool stoppedNow = f.stopping || f.sessionClosed;
    if (!f.session) {
        view.phase = FindingLostPhase::ready;
    } else if (stoppedNow) {
        view.phase = FindingLostPhase::stopped;
    } else if (!f.alertSent) {
        view.phase = FindingLostPhase::countdown;
    } else {
        view.phase = FindingLostPhase::active;
    }
    for (const FindingLostFacts::Contact &contact : f.contacts) {
        // With a session the rows are its targets, all selected and locked. Without one they
        // follow the user's choice and can be changed while the page can act.
        if (f.session) {
            view.recipients.append({contact.id, contact.name, true, false});
        } else {
            view.recipients.append({contact.id, contact.name, f.chosen.contains(contact.id), f.canAct});
        }
    }
    if (view.phase == FindingLostPhase::countdown) {
        view.status = texts.sosCountdown(findingLostCountdownSeconds(f.countdownRemaining));
    } else if (f.session && stoppedNow) {
        view.status = copy.stopped;
    } else if (f.session && f.alertSent) {
        view.status = texts.sosStored();
    }
    // A notice left by an action takes precedence over the general text that lost mode cannot be
    // prepared.
    if (f.notice) {
        view.notice = f.notice;
    } else if (!f.session && !f.canPrepareLost) {
        view.notice = copy.unavailable;
    }
    // The ended and pointed flags come from the sender's list, so they mean something only when
    // the session's batch was found there. A batch missing from the list offers neither onSafe nor
    // onResendPoint.
    const bool sentListed = f.session && f.alertSent && f.batchListed;
    if (f.canAct) {
        view.onStart = f.canPrepareLost;
        // Offered even in the ready phase, where stopSession() finds no session and returns.
        view.onCancel = true;
        view.onStop = true;
        view.onOpenAccess = true;
        // Stopping is not tested here, so the SOS itself can still be ended after the search has
        // stopped.
        view.onSafe = sentListed && !f.batchEnded;
        // Offered until the batch carries a point update: with the batch listed, not ended and no
        // send or capture under way it is true, and once batchPointed is set it stays off for that
        // batch.
        view.onResendPoint = !f.stopping && f.session && !f.sendingPoint && !f.pendingCapture && sentListed &&
                             !f.batchEnded && !f.batchPointed;
        // Three cases offer a retry: a notice is shown, lost mode cannot be prepared, or a stopped
        // session has not finished closing. runRetry() picks the matching work.
        view.onRetry = view.notice.has_value() || (!f.session && !f.canPrepareLost) ||
                       (f.session && !f.sessionClosed && stoppedNow);
    }
    return view;
}

FindingLostPage::FindingLostPage(QObject *parent) : QObject(parent)
{
    // The tick repeats rebuild() so that the countdown text moves on. It runs from adopt() until
    // the start settles or retire() stops it.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &FindingLostPage::rebuild);
}

FindingLostPage::~FindingLostPage()
{
    // Disconnecting comes first, so that signals raised while the session retires below do not
    // call rebuild() on an object being destroyed.
    for (const QMetaObject::Connection &connection : subscriptions_) {
        QObject::disconnect(connection);
    }
    QObject::disconnect(sessionChanges_);
    // Leaving the page ends lost mode.
    routeCurrent_ = false;
    // routeCurrent_ is already false here, so a live check asked during retire() answers no,
    // although QPointers to this object stay set until the QObject base destructor runs. The
    // session is closed directly, because the page's own close() would start a coroutine that
    // reports back to the page.
    if (session_) {
        session_->retire();
        const wendl::Future<void> closed = session_->close();
        Q_UNUSED(closed);
    }
}

void FindingLostPage::attach(AppServices &services, std::shared_ptr<AuthorizedLocationSource> positions,
                             Preparation prepareNotifications, OpenAccess openAccess)
{
    // Raised before any member is set, so a page that failed to attach keeps services_ null and
    // current() stays false.
    if (!services.contains<FindingRuntime>() || !services.contains<SosSenderService>()) {
        wendl::raise<wendl::StateError>("Finding unavailable");
    }
    services_ = &services;
    runtime_ = services.readShared<FindingRuntime>();
    transport_ = services.readShared<FindingPagesTransport>();
    sender_ = services.readShared<SosSenderService>();
    // The UI and the lifecycle are optional. Without the UI, safe() stops the search but shows no
    // dialog; without the lifecycle, the page does not depend on the application being resumed.
    ui_ = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
    lifecycle_ = services.contains<ApplicationState>() ? services.readShared<ApplicationState>() : nullptr;
    positions_ = std::move(positions);
    prepare_ = std::move(prepareNotifications);
    openAccess_ = std::move(openAccess);
    const auto onChange = [this] { rebuild(); };
    subscriptions_.append(connect(runtime_->grants().get(), &FindingPermissionRepository::changed, this, onChange));
    if (platform::FindingNativeHost *native = runtime_->native()) {
        subscriptions_.append(connect(native, &platform::FindingNativeHost::revocationChanges, this, onChange));
    }
    if (lifecycle_) {
        subscriptions_.append(
            connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, &FindingLostPage::lifecycleChanged));
    }
    // The notifier must be kept in a member, because destroying it ends the subscription.
    batchesNotifier_ = sender_->bindableBatches().addNotifier(onChange);
    rebuild();
}

void FindingLostPage::lifecycleChanged()
{
    // Wakes a start that waits for the application to return, before the check below decides
    // whether the page keeps its turn.
    if (lifecycle_->resumed()) {
        completeResumeWait();
    }
    // Lost mode lasts only while the page is in front of the user.
    if (!current()) {
        retire();
    }
    rebuild();
}

// The completer leaves the member before it completes, so a waiter that resumes at once and stores
// a new one does not have it cleared.
void FindingLostPage::completeResumeWait()
{
    if (resumeWait_) {
        wendl::Completer<void> wait = *resumeWait_;
        resumeWait_.reset();
        wait.complete();
    }
}

void FindingLostPage::setRouteCurrent(bool current)
{
    // Returning early on an equal value keeps a repeated assignment from retiring or emitting
    // changed() again.
    if (routeCurrent_ == current) {
        return;
    }
    routeCurrent_ = current;
    if (!current) {
        retire();
    }
    rebuild();
}

// A pending dialog counts as being in front, because a system permission dialog can take the
// application out of the resumed state while the user is still answering it.
bool FindingLostPage::current() const
{
    return services_ && routeCurrent_ && runtime_ && !runtime_->closed() && runtime_->profileCurrent()
           && (!lifecycle_ || lifecycle_->resumed() || pendingDialogs_ > 0);
}

std::shared_ptr<const AppLocalizations> FindingLostPage::texts() const
{
    // Falls back to English when no localizations are found for this object, so callers can
    // dereference the result.
    std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(this);
    return found ? found : lookupAppLocalizations(AppLocale(u"en"));
}

QString FindingLostPage::storageText() const
{
    return texts()->storageUnavailableBody();
}

FindingLostStrings FindingLostPage::strings() const
{
    return findingLostCopy(*texts()).strings;
}

QString FindingLostPage::phase() const
{
    switch (view_.phase) {
    case FindingLostPhase::ready:
        return QStringLiteral("ready");
    case FindingLostPhase::countdown:
        return QStringLiteral("countdown");
    case FindingLostPhase::active:
        return QStringLiteral("active");
    case FindingLostPhase::stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

QVariantList FindingLostPage::recipients() const
{
    QVariantList rows;
    for (const FindingLostRecipient &r : view_.recipients) {
        rows.append(QVariantMap{{QStringLiteral("id"), r.id},
                                {QStringLiteral("name"), r.name},
                                {QStringLiteral("selected"), r.selected},
                                {QStringLiteral("changeable"), r.changeable}});
    }
    return rows;
}

FindingLostFacts FindingLostPage::facts() const
{
    FindingLostFacts f;
    f.canAct = canAct();
    f.notice = notice_;
    f.stopping = stopping_;
    f.chosen = chosen_;
    // rebuild() can run before attach(), for example from setRouteCurrent(). The remaining facts
    // then keep their defaults.
    if (!runtime_) {
        return f;
    }
    f.canPrepareLost = runtime_->canPrepareLost();
    if (session_) {
        f.session = true;
        f.sessionClosed = session_->closed();
        const std::optional<SosBatch> &batch = session_->batch();
        f.alertSent = batch.has_value();
        f.countdownRemaining = session_->countdownRemaining();
        f.sendingPoint = session_->sendingPoint().has_value();
        f.pendingCapture = session_->hasPendingCapture();
        for (const PrivateTarget &target : session_->targets()) {
            f.contacts.append({target.id, target.name});
        }
        // The session's batch supplies only the id. Closure and point update are read from the
        // sender's entry with the same id, which is where later changes arrive through the batches
        // notifier.
        if (batch) {
            for (const SosBatch &listed : sender_->batches()) {
                if (listed.id() == batch->id()) {
                    f.batchListed = true;
                    f.batchEnded = listed.closure().has_value();
                    f.batchPointed = listed.pointUpdate().has_value();
                    break;
                }
            }
        }
        return f;
    }
    for (const wendl::PeerProfile &contact : transport_->knownContacts()) {
        // A contact is listed only if a permission lease can be captured now. The lease is dropped
        // again here; runStart() captures its own.
        if (runtime_->grants()->capture(contact.id)) {
            f.contacts.append({contact.id, contact.name});
        }
    }
    return f;
}

void FindingLostPage::rebuild()
{
    view_ = decideFindingLostView(facts(), findingLostCopy(*texts()), *texts());
    Q_EMIT changed();
}

// Checked against the rows last built, so an unknown id or a locked row changes nothing.
void FindingLostPage::setChosen(const QString &peer, bool chosen)
{
    for (const FindingLostRecipient &r : view_.recipients) {
        if (r.id == peer && r.changeable) {
            if (chosen) {
                chosen_.insert(peer);
            } else {
                chosen_.remove(peer);
            }
            rebuild();
            return;
        }
    }
}

// Ends the page's turn without rebuilding; callers do that afterwards. Raising generation_ makes
// the live checks of a running start, resend or retry fail.
void FindingLostPage::retire()
{
    ++generation_;
    // A start waiting for the resume must be woken here too. It then finds itself no longer live
    // and runs to its end, where it clears busy_.
    completeResumeWait();
    tick_.stop();
    if (session_) {
        // Set before closing, so the next rebuild shows the stopped phase. The session is kept,
        // because its batch is still needed to end the SOS.
        stopping_ = true;
        session_->retire();
        const wendl::Future<void> closed = close(session_);
        Q_UNUSED(closed);
    }
}

wendl::Future<void> FindingLostPage::close(std::shared_ptr<FindingLostSession> session)
{
    // A second caller gets the close already running. runClose() clears closing_ when it ends, so
    // a later retry starts a fresh attempt.
    if (!closing_) {
        closing_ = wendl::share(runClose(this, std::move(session)));
    }
    return *closing_;
}

// Holds the session by shared pointer, so closing completes even if the page goes away. Failures
// become a notice and are not passed on, so whoever awaits this must check session->closed() for
// the outcome.
QCoro::Task<> FindingLostPage::runClose(QPointer<FindingLostPage> page, std::shared_ptr<FindingLostSession> session)
{
    // From the next turn: the caller finishes its own rebuild first.
    co_await wendl::afterCurrentStep();
    try {
        co_await wendl::toTask(session->close());
        // A close that returns without the session being closed is treated as a failure, which
        // leaves the stopped phase with its retry.
        if (!session->closed()) {
            wendl::raise<wendl::StateError>("Lost participation remains owned");
        }
        if (page) {
            page->notice_.reset();
            // Only a cancel that came before the alert was sent returns the page to ready. Once a
            // batch exists the session stays, even after a cancel, so that safe() can reach it.
            if (page->reset_ && !session->batch() && page->session_ == session) {
                page->dropSession();
            }
        }
    } catch (...) {
        if (page) {
            page->notice_ = page->storageText();
        }
    }
    if (page) {
        page->closing_.reset();
        page->rebuild();
    }
}

// chosen_ is left alone, so the earlier selection shows again in the ready phase.
void FindingLostPage::dropSession()
{
    session_.reset();
    stopping_ = false;
    reset_ = false;
    QObject::disconnect(sessionChanges_);
}

void FindingLostPage::stopSession(bool reset)
{
    if (!session_) {
        return;
    }
    // reset_ outlives a failed close: if a cancel fails and retry then succeeds, the page still
    // returns to ready.
    reset_ = reset;
    retire();
    rebuild();
}

void FindingLostPage::cancel()
{
    if (canAct()) {
        stopSession(true);
    }
}

void FindingLostPage::stop()
{
    if (canAct()) {
        stopSession(false);
    }
}

void FindingLostPage::openAccess()
{
    if (canAct() && openAccess_) {
        openAccess_(this);
    }
}

void FindingLostPage::adopt(std::shared_ptr<FindingLostSession> session)
{
    session_ = session;
    // Kept apart from subscriptions_, because it ends with the session and not with the page.
    sessionChanges_ = connect(session.get(), &FindingLostSession::changes, this, &FindingLostPage::rebuild);
    tick_.start();
    const QPointer<FindingLostPage> page(this);
    // The callback may run after the page is gone or has moved on, hence the QPointer and the
    // comparison with session_ before retiring.
    session->starting().whenSettled([page, session](const wendl::Future<SosBatch> &started) {
        if (!page) {
            return;
        }
        page->tick_.stop();
        if (started.hasError()) {
            bool admitted = true;
            try {
                std::rethrow_exception(started.error());
            } catch (const FeatureAdmissionCancelled &) {
                // A cancelled admission is an expected end of the start, so it leaves no notice.
                // Other errors do.
                admitted = false;
            } catch (...) {
            }
            if (admitted) {
                page->notice_ = page->storageText();
            }
            if (page->session_ == session) {
                page->retire();
            }
        }
        page->rebuild();
    });
}

void FindingLostPage::start()
{
    if (current() && !busy_ && !session_ && runtime_->canPrepareLost()) {
        wendl::runDetached(runStart(this), QStringLiteral("finding lost start"));
    }
}

QCoro::Task<> FindingLostPage::runStart(QPointer<FindingLostPage> page)
{
    // Up to the first co_await this runs inside start(), so page needs no null check and busy_ is
    // set before another action can pass its guard.
    const int generation = page->generation_;
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    QStringList chosen;
    QList<std::shared_ptr<FindingPermissionLease>> leases;
    // In the order the rows are listed.
    for (const FindingLostRecipient &r : page->view_.recipients) {
        if (page->chosen_.contains(r.id)) {
            chosen.append(r.id);
        }
    }
    // Every chosen contact needs both a lease and a listed row. With a and b chosen and b's
    // permission withdrawn, nothing starts, not even for a, and the return comes before busy_ is
    // set.
    for (const QString &peer : page->chosen_) {
        std::shared_ptr<FindingPermissionLease> lease = runtime->grants()->capture(peer);
        if (!lease || !chosen.contains(peer)) {
            co_return;
        }
        leases.append(std::move(lease));
    }
    if (chosen.isEmpty()) {
        co_return;
    }
    // Stays true while the page exists and is current, no retire() has happened and every captured
    // lease still holds. The session receives it too, so withdrawing one permission also counts
    // after the start.
    const std::function<bool()> live = [page, generation, leases] {
        return page && page->current() && page->generation_ == generation
               && std::all_of(leases.begin(), leases.end(),
                              [](const std::shared_ptr<FindingPermissionLease> &lease) { return lease->current(); });
    };
    page->busy_ = true;
    page->notice_.reset();
    page->rebuild();
    // Read once into a local, so that the increment here and the decrement at the end always
    // match.
    const bool dialog = NotificationPlatform::hasPermissionDialog();
    if (dialog) {
        ++page->pendingDialogs_;
    }
    try {
        co_await wendl::toTask(page->sender_->ready());
        // The copy lives in the coroutine, so the function being awaited survives the page. With
        // no preparation the result is false, which ends in the permission notice.
        const Preparation prepare = live() ? page->prepare_ : Preparation();
        const bool prepared = prepare ? co_await wendl::toTask(prepare(live)) : false;
        // Preparation may return while the application is still in the background. The wait ends
        // on resume or through retire(), and live() tells the two apart.
        if (live() && page->lifecycle_ && !page->lifecycle_->resumed()) {
            if (!page->resumeWait_) {
                page->resumeWait_ = wendl::Completer<void>();
            }
            co_await wendl::toTask(page->resumeWait_->future());
        }
        if (live()) {
            // Refreshed after the wait and before canStartLost() is asked, since the user may have
            // changed things while away.
            if (platform::FindingNativeHost *native = runtime->native()) {
                co_await native->refresh();
            }
        }
        if (live()) {
            if (prepared && runtime->canStartLost()) {
                const FindingLostCopy copy = findingLostCopy(*page->texts());
                page->adopt(runtime->startLost(copy.alert, live,
                                               &page->services_->read<MessageRepository>().historyGuards(),
                                               page->positions_.get(), copy.message, chosen, page->sender_.get()));
            } else {
                page->notice_ = page->texts()->error_permission();
            }
        }
    } catch (const FeatureAdmissionCancelled &) {
    } catch (...) {
        if (live()) {
            page->notice_ = page->storageText();
        }
    }
    // Runs for a retired start as well, otherwise busy_ and pendingDialogs_ would stay set.
    if (page) {
        // Lowered before current() is asked, because the count itself keeps current() true. In the
        // background, going from 1 to 0 turns it false, and the retire() that lifecycleChanged()
        // had skipped happens here.
        if (dialog) {
            --page->pendingDialogs_;
        }
        page->busy_ = false;
        // A dialog that closed while the application stayed in the background ends the page's turn.
        if (dialog && !page->current()) {
            page->retire();
        }
        page->rebuild();
    }
}

void FindingLostPage::safe()
{
    if (current() && !busy_ && session_ && session_->batch()) {
        wendl::runDetached(runSafe(this), QStringLiteral("finding lost end"));
    }
}

QCoro::Task<> FindingLostPage::runSafe(QPointer<FindingLostPage> page)
{
    const std::shared_ptr<FindingLostSession> session = page->session_;
    page->busy_ = true;
    page->stopSession(false);
    try {
        // stopSession() has just started or joined a close, and runClose() waits a turn first, so
        // closing_ is set here. It swallows errors, so closed() is checked below before the dialog
        // appears.
        if (page->closing_) {
            co_await wendl::toTask(*page->closing_);
        }
        // The search has stopped; only then is the user asked to end the SOS itself.
        if (page && page->current() && session->closed() && page->ui_) {
            QObject *context = page->parent() ? page->parent() : page.data();
            co_await showSosEnd(context, page->sender_, page->ui_, page->texts(), *session->batch());
        }
    } catch (...) {
        if (page) {
            page->notice_ = page->storageText();
        }
    }
    if (page) {
        page->busy_ = false;
        page->rebuild();
    }
}

void FindingLostPage::resendPoint()
{
    if (current() && !busy_ && session_ && !stopping_) {
        wendl::runDetached(runPoint(this), QStringLiteral("finding lost point"));
    }
}

QCoro::Task<> FindingLostPage::runPoint(QPointer<FindingLostPage> page)
{
    const int generation = page->generation_;
    const std::shared_ptr<FindingLostSession> session = page->session_;
    // Compares the session as well as the generation, so a result for an earlier session leaves no
    // notice on a later one.
    const std::function<bool()> live = [page, generation, session] {
        return page && page->current() && page->generation_ == generation && page->session_ == session;
    };
    page->busy_ = true;
    page->notice_.reset();
    page->rebuild();
    try {
        co_await wendl::toTask(session->resendPoint(live));
    } catch (const FeatureAdmissionCancelled &) {
    } catch (...) {
        if (live()) {
            page->notice_ = page->storageText();
        }
    }
    if (page) {
        page->busy_ = false;
        page->rebuild();
    }
}

void FindingLostPage::retry()
{
    if (canAct()) {
        wendl::runDetached(runRetry(this), QStringLiteral("finding lost retry"));
    }
}

QCoro::Task<> FindingLostPage::runRetry(QPointer<FindingLostPage> page)
{
    const int generation = page->generation_;
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    const auto same = [page, generation] { return page && page->current() && page->generation_ == generation; };
    page->busy_ = true;
    page->notice_.reset();
    page->rebuild();
    try {
        const std::shared_ptr<FindingLostSession> session = page->session_;
        // With a session, retry closes it again if it is stopping and not yet closed; otherwise it
        // merely dismisses the notice. Without one, it recovers the stores first and then
        // refreshes the runtime, which the local shared pointer keeps alive.
        if (session) {
            if (page->stopping_ && !session->closed()) {
                co_await wendl::toTask(page->close(session));
            }
        } else {
            co_await recoverFindingStores(runtime);
            if (same()) {
                co_await wendl::toTask(runtime->refresh());
            }
        }
    } catch (...) {
        if (same()) {
            page->notice_ = page->storageText();
        }
    }
    if (page) {
        page->busy_ = false;
        page->rebuild();
    }
}

QObject *createFindingLostPage(AppServices &services, std::shared_ptr<AuthorizedLocationSource> positions,
                               FindingLostPage::Preparation prepareNotifications, FindingLostPage::OpenAccess openAccess,
                               QObject *parent)
{
    QQmlEngine *engine = parent ? qmlEngine(parent) : nullptr;
    if (!engine) {
        qCWarning(lcPages) << "The finding lost page needs a QML parent";
        return nullptr;
    }
    auto *model = new FindingLostPage();
    // Done before attach(), because attach() ends in rebuild(), which looks up the localized texts
    // through this object.
    adoptFindingContext(model, parent);
    try {
        model->attach(services, std::move(positions), std::move(prepareNotifications), std::move(openAccess));
    } catch (...) {
        // The model was made without a parent and will not be mounted, so it is deleted here.
        delete model;
        qCWarning(lcPages) << "The finding lost page has no finding runtime";
        return nullptr;
    }
    return mountFindingPage(parent, model, QStringLiteral("qrc:/Wendloper/qml/pages/finding/FindingLostView.qml"), "The finding lost page");
}

} // namespace wendloper
