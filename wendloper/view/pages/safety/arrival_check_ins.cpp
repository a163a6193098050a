/*
 * Turns what the trip sender and the check-in inbox hold into one QVariantMap for QML, and passes
 * the page's actions back to those services. attach() subscribes rebuild() to the services'
 * properties; a notification, a timer tick or a found message time then makes rebuild() collect
 * inputs() and hand them to decideArrivalPage(), which works from its arguments and not from the
 * model. Actions run detached through _act() and do not touch the view, so the page changes when
 * the services notify. A null sender_ means that nothing is attached, and the methods test it
 * before they do any work. The service pointers are borrowed, while ui_ and texts_ are shared.
 */
#include "view/pages/safety/arrival_check_ins.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_runtime.h"
#include "service/safety/arrival_sender_service.h"
#include "service/shell/app_ui.h"
#include "service/storage/database_service.h"
#include "view/pages/safety/safety_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/pages/safety/arrival_dialog.h"
#include "view/pages/safety/arrival_text.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/time_source.h"
#include "features/social/nickname_rules.h"
#include "l10n/locale_format.h"

#include <algorithm>

namespace wendloper {

namespace {

// Limits the time that would be left after an extension, not the total length of the trip. With 23
// h 30 min left, adding 30 minutes gives exactly 24 h and is offered, while adding 60 is not.
constexpr wendl::Micros kMaxTrip = std::chrono::hours(24);

// Keeps the order of the targets and isolates each name before joining, so the separators stay
// outside the isolated parts. An empty list gives an empty string.
QString namesOf(const QList<PrivateTarget> &targets)
{
    QStringList names;
    for (const PrivateTarget &target : targets) {
        names.append(wendl::isolatedNickname(target.name));
    }
    return names.join(QStringLiteral(", "));
}

// Requires in.trip to hold a value, since it is dereferenced unchecked; decideArrivalPage() calls
// this only inside its own test.
QVariantMap tripCard(const ArrivalPageInputs &in, const AppLocalizations &l)
{
    const OutgoingArrival &trip = *in.trip;
    const wendl::ArrivalCheckIn &update = trip.watch.update();
    const bool active = update.state() == wendl::ArrivalState::active;
    const bool confirm = trip.watch.needsConfirmation(in.now);
    const wendl::Micros remaining = trip.watch.remaining(in.now);
    QVariantMap card;
    card.insert(QStringLiteral("heading"), l.arrivalYourTrip());
    // The protocol clock supplies only the time left, and the displayed hour starts from the local
    // wall clock. An offset between the two clocks therefore does not enter the text. Once the
    // arrival needs confirming, or the trip has ended, the field is empty.
    card.insert(QStringLiteral("expected"),
                active && !confirm
                    ? l.arrivalExpectedAt(localArrivalTime(l.localeName(), in.wallNow, remaining, in.use24Hour))
                    : QString());
    QString status;
    // Without a default case, a compiler can warn here when a new state is added. An active trip
    // has two texts: the time left, or the prompt to confirm once needsConfirmation() holds.
    switch (update.state()) {
    case wendl::ArrivalState::cancelled:
        status = l.arrivalCancelled();
        break;
    case wendl::ArrivalState::confirmed:
        status = l.arrivalConfirmed();
        break;
    case wendl::ArrivalState::active:
        status = confirm ? l.arrivalConfirmAction() : l.arrivalTimeRemaining(arrivalMinutes(l, remaining));
        break;
    }
    card.insert(QStringLiteral("status"), status);
    card.insert(QStringLiteral("stepAlert"), active ? l.arrivalStepAlert(15) : QString());
    card.insert(QStringLiteral("note"), update.note());
    card.insert(QStringLiteral("recipients"), l.locationRecipients(namesOf(trip.targets)));
    card.insert(QStringLiteral("active"), active);
    card.insert(QStringLiteral("actionsEnabled"), active && !in.busy);
    QVariantList extensions;
    // "enabled" covers the 24 hour limit alone. Whether the trip is active and the sender idle is
    // told by "actionsEnabled", so the page needs both to decide if a button works.
    for (const int minutes : {15, 30, 60}) {
        const wendl::Micros added = std::chrono::minutes(minutes);
        extensions.append(QVariantMap{{QStringLiteral("minutes"), minutes},
                                      {QStringLiteral("label"), QStringLiteral("+ ") + arrivalMinutes(l, added)},
                                      {QStringLiteral("enabled"), remaining + added <= kMaxTrip}});
    }
    card.insert(QStringLiteral("extensions"), extensions);
    return card;
}

// Ended check-ins are answered from their state alone; only active ones leave the switch and are
// judged by the clock. The alert test comes before the confirmation test, so a check-in that meets
// both reads as overdue and not as within the grace time. A confirmation after a recorded alert
// gets its own, late wording.
QString receivedStatus(const ReceivedArrival &r, wendl::Timestamp now, const AppLocalizations &l, const QString &name)
{
    switch (r.watch.update().state()) {
    case wendl::ArrivalState::cancelled:
        return l.arrivalCancelled();
    case wendl::ArrivalState::confirmed:
        return r.watch.alertRecorded() ? l.arrivalLateConfirmed() : l.arrivalConfirmed();
    case wendl::ArrivalState::active:
        break;
    }
    if (r.watch.needsAlert(now)) {
        return l.arrivalOverdue(name);
    }
    if (r.watch.needsConfirmation(now)) {
        return l.arrivalGrace();
    }
    return arrivalMinutes(l, r.watch.remaining(now));
}

} // namespace

// Both sides must be judged at the same `now`, or the order could contradict itself in the middle
// of a sort. For example, an overdue check-in comes first, then an active one with 5 minutes to
// its alert, then one with 10 minutes, then a confirmed one.
bool arrivalBefore(const ReceivedArrival &a, const ReceivedArrival &b, wendl::Timestamp now)
{
    const bool alertA = a.watch.needsAlert(now);
    const bool alertB = b.watch.needsAlert(now);
    if (alertA != alertB) {
        return alertA;
    }
    const bool activeA = a.watch.update().state() == wendl::ArrivalState::active;
    const bool activeB = b.watch.update().state() == wendl::ArrivalState::active;
    if (activeA != activeB) {
        return activeA;
    }
    // The test above returned if the two differed, so activeA speaks for both here. Ended
    // check-ins skip the time comparison and are ordered by id.
    if (activeA) {
        const wendl::Micros leftA = a.watch.alertRemaining(now);
        const wendl::Micros leftB = b.watch.alertRemaining(now);
        if (leftA != leftB) {
            return leftA < leftB;
        }
    }
    // The swapped operands put the larger id first. Equal ids give false in both directions, which
    // the strict ordering of std::stable_sort requires.
    return b.id < a.id;
}

QVariantMap decideArrivalPage(const ArrivalPageInputs &in, const AppLocalizations &l)
{
    // The inputs are const, so a copy is sorted. The cards further down are built from this copy
    // and keep its order.
    QList<ReceivedArrival> received = in.received;
    std::stable_sort(received.begin(), received.end(),
                     [&](const ReceivedArrival &a, const ReceivedArrival &b) { return arrivalBefore(a, b, in.now); });
    bool overdue = false;
    bool anyActive = false;
    for (const ReceivedArrival &r : received) {
        overdue = overdue || r.watch.needsAlert(in.now);
        anyActive = anyActive || r.watch.update().state() == wendl::ArrivalState::active;
    }
    const bool tripActive = in.trip && in.trip->watch.update().state() == wendl::ArrivalState::active;

    QVariantMap view;
    view.insert(QStringLiteral("trouble"), in.alarmFailures > 0 || in.refreshFailed || in.senderFailed ||
                                               in.inboxUnreadable > 0 || in.senderUnreadable > 0);
    // An overdue check-in moves the received part to the top even while the own trip is active.
    // Otherwise it leads only if some received check-in is active and the own trip is not: with
    // both active and nothing overdue the own trip stays first, and with a confirmed own trip the
    // received part leads.
    view.insert(QStringLiteral("receivedFirst"), overdue || (!tripActive && anyActive));
    if (in.trip) {
        view.insert(QStringLiteral("trip"), tripCard(in, l));
    }
    // This and "createAfterTrip" exclude each other: no trip shows the introduction, an ended trip
    // shows its card with the offer to create another, and an active trip shows neither.
    view.insert(QStringLiteral("intro"), !in.trip.has_value());
    view.insert(QStringLiteral("introEnabled"), !in.busy);
    // Each step with its icon (a name of the icon font), drawn beside the text.
    const auto step = [](const char *icon, const QString &text) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromLatin1(icon)}, {QStringLiteral("text"), text}};
    };
    view.insert(QStringLiteral("introSteps"),
                QVariantList{step("people", l.arrivalStepChoose()),
                             step("check_circle", l.arrivalStepConfirm(l.arrivalConfirmAction())),
                             step("notifications_active", l.arrivalStepAlert(15))});
    view.insert(QStringLiteral("createAfterTrip"), in.trip.has_value() && !tripActive);
    view.insert(QStringLiteral("createEnabled"), !in.busy);

    QVariantList deliveries;
    for (const ArrivalDelivery &d : in.deliveries) {
        // Only failed and pending deliveries can still be acted on. While the sender is busy their
        // actions remain shown but are disabled.
        const bool open = d.state() == ArrivalDeliveryState::failed || d.state() == ArrivalDeliveryState::pending;
        QString update;
        // An active update leaves the text empty, so only deliveries that announce an ending carry
        // one.
        if (d.update().state() == wendl::ArrivalState::confirmed) {
            update = l.arrivalConfirmed();
        } else if (d.update().state() == wendl::ArrivalState::cancelled) {
            update = l.arrivalCancelled();
        }
        // Retrying also needs a target without a delivery issue, whereas abandoning does not, so a
        // delivery to an unreachable target can still be given up. An unset `reachable` counts as
        // reachable; it is tested first because calling an empty std::function throws.
        deliveries.append(QVariantMap{
            {QStringLiteral("token"), d.token()},
            {QStringLiteral("name"), wendl::isolatedNickname(d.target().name)},
            {QStringLiteral("update"), update},
            {QStringLiteral("label"), arrivalDeliveryLabel(l, d, in.groups)},
            {QStringLiteral("actions"), open},
            {QStringLiteral("retryEnabled"), open && !in.busy && (!in.reachable || in.reachable(d.target()))},
            {QStringLiteral("abandonEnabled"), open && !in.busy},
        });
    }
    view.insert(QStringLiteral("deliveries"), deliveries);

    QVariantList cards;
    for (const ReceivedArrival &r : received) {
        const QString name = wendl::isolatedNickname(r.origin.authorName);
        const bool alert = r.watch.needsAlert(in.now);
        // An author without an entry yields a default QDateTime, which is invalid, and that leaves
        // "lastMessage" empty below.
        const QDateTime last = in.lastMessages.value(r.origin.author);
        cards.append(QVariantMap{
            {QStringLiteral("id"), r.id},
            {QStringLiteral("name"), name},
            {QStringLiteral("group"), r.origin.groupName ? wendl::isolatedNickname(*r.origin.groupName) : QString()},
            {QStringLiteral("status"), receivedStatus(r, in.now, l, name)},
            {QStringLiteral("note"), r.watch.update().note()},
            {QStringLiteral("lastMessage"),
             last.isValid() ? l.arrivalLastMessage(LocaleFormat::formatDate(QStringLiteral("yMd"), l.localeName(), last) +
                                                   QLatin1Char(' ') +
                                                   LocaleFormat::formatDate(in.use24Hour ? QStringLiteral("Hm")
                                                                                         : QStringLiteral("hm"),
                                                                            l.localeName(), last))
                            : QString()},
            {QStringLiteral("alert"), alert},
            {QStringLiteral("advice"), alert ? l.arrivalAdvice() : QString()},
        });
    }
    view.insert(QStringLiteral("received"), cards);
    return view;
}

ArrivalCheckInsPageModel::ArrivalCheckInsPageModel(QObject *parent) : QObject(parent) {}

ArrivalCheckInsPageModel::~ArrivalCheckInsPageModel() = default;

void ArrivalCheckInsPageModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the arrival page to its services:",
                      [&](AppServices &services) { attach(services, AppLocalizations::of(this)); });
}

// Sender and inbox are required and checked before any member is assigned, so sender_ and inbox_
// are either both set or both null. That is why testing sender_ is enough before inbox_ is used as
// well. The other services are optional and stay null when not registered.
void ArrivalCheckInsPageModel::attach(AppServices &services, std::shared_ptr<const AppLocalizations> texts)
{
    if (!services.contains<ArrivalSenderService>() || !services.contains<ArrivalInboxService>()) {
        return;
    }
    services_ = &services;
    sender_ = &services.read<ArrivalSenderService>();
    inbox_ = &services.read<ArrivalInboxService>();
    runtime_ = services.contains<ArrivalRuntime>() ? &services.read<ArrivalRuntime>() : nullptr;
    transport_ = services.contains<SafetyPagesTransport>() ? &services.read<SafetyPagesTransport>() : nullptr;
    database_ = services.contains<DatabaseService>() ? &services.read<DatabaseService>() : nullptr;
    time_ = services.contains<wendl::TimeSource>() ? &services.read<wendl::TimeSource>() : nullptr;
    ui_ = services.contains<AppUi>() ? services.readShared<AppUi>() : nullptr;
    // rebuild() dereferences texts_ without a test, so the English texts step in when none were
    // found.
    texts_ = texts ? std::move(texts) : lookupAppLocalizations(u"en");
    // Destroying the old notifiers ends their subscriptions. Otherwise a second attach() would
    // make each change rebuild the page twice.
    observers_.clear();
    // The notifiers capture `this` and are held in observers_, so the subscriptions end together
    // with the model.
    const auto bump = [this] { rebuild(); };
    observers_.push_back(sender_->bindableCurrent().addNotifier(bump));
    observers_.push_back(sender_->bindableDeliveries().addNotifier(bump));
    observers_.push_back(sender_->bindableBusy().addNotifier(bump));
    observers_.push_back(sender_->bindableFailed().addNotifier(bump));
    observers_.push_back(sender_->bindableUnreadable().addNotifier(bump));
    observers_.push_back(inbox_->bindableArrivals().addNotifier(bump));
    observers_.push_back(inbox_->bindableUnreadableRecords().addNotifier(bump));
    observers_.push_back(inbox_->bindableAlarmFailures().addNotifier(bump));
    observers_.push_back(inbox_->bindableRefreshFailed().addNotifier(bump));
    if (transport_) {
        observers_.push_back(transport_->bindableGroups().addNotifier(bump));
    }
    startTimer();
    // A notifier fires on later changes only, so the values already present need this first build.
    rebuild();
}

// Needs sender_ and inbox_ to be set, which rebuild() checks before calling.
ArrivalPageInputs ArrivalCheckInsPageModel::inputs() const
{
    ArrivalPageInputs in;
    in.trip = sender_->current();
    in.deliveries = sender_->deliveries();
    in.busy = sender_->busy();
    in.senderUnreadable = sender_->unreadable();
    in.senderFailed = sender_->failed();
    in.received = inbox_->arrivals();
    in.inboxUnreadable = inbox_->unreadableRecords();
    in.alarmFailures = inbox_->alarmFailures();
    in.refreshFailed = inbox_->refreshFailed();
    // Trip and check-in states are judged by the protocol clock, taken from the transport or,
    // without one, from the sender. The wall clock below serves only for display.
    in.now = transport_ ? transport_->protocolNow() : sender_->now();
    in.wallNow = (time_ ? time_->now() : wendl::Timestamp::fromDateTime(QDateTime::currentDateTimeUtc()))
                     .toDateTime()
                     .toLocalTime();
    in.groups = transport_ ? transport_->safety().groups() : QList<SafetyGroup>();
    // The lambda copies the sender pointer instead of capturing `this`, so the inputs do not
    // depend on the model's lifetime, though they do on the sender's.
    ArrivalSenderService *sender = sender_;
    in.reachable = [sender](const PrivateTarget &target) { return !sender->targetIssue(target); };
    in.use24Hour = systemUses24HourTime();
    in.lastMessages = lastMessages_;
    return in;
}

// The way every trigger reaches the view. Lookups of message times start first; a result that
// arrives later calls this method again. changed() is emitted even if the new map equals the old
// one.
void ArrivalCheckInsPageModel::rebuild()
{
    if (!sender_) {
        return;
    }
    lookUpLastMessages();
    view_ = decideArrivalPage(inputs(), *texts_);
    Q_EMIT changed();
}

// The time of the last message of each author shown, asked once per author.
void ArrivalCheckInsPageModel::lookUpLastMessages()
{
    if (!database_) {
        return;
    }
    for (const ReceivedArrival &r : inbox_->arrivals()) {
        const QString author = r.origin.author;
        if (asked_.contains(author)) {
            continue;
        }
        // Marked before the task starts, because its completion calls rebuild(), which returns to
        // this loop and would ask again. An author whose lookup throws or finds nothing stays
        // marked too.
        asked_.insert(author);
        const wendl::Liveness::Watch alive = alive_.watch();
        // The lambda captures nothing and takes its data as parameters. Parameters are copied into
        // the coroutine frame, whereas captures would live in the temporary lambda object, which
        // is gone before a suspended coroutine resumes.
        wendl::runDetached(
            [](ArrivalCheckInsPageModel *self, wendl::Liveness::Watch alive, DatabaseService *database,
               QString author) -> QCoro::Task<> {
                std::optional<wendl::Timestamp> at;
                try {
                    at = co_await database->latestReceivedAt(author);
                } catch (...) {
                    // The time is an extra on the card, so a failed lookup ends quietly and leaves
                    // the line empty.
                    co_return;
                }
                // The model may have been destroyed during the await, so `self` must not be
                // touched before this test.
                if (at && alive.alive()) {
                    self->lastMessages_.insert(author, at->toDateTime().toLocalTime());
                    self->rebuild();
                }
            }(this, alive, database_, author),
            QStringLiteral("Arrival page last message"));
    }
}

// The flag and its signal change even before the services are attached, and attach() then starts
// the timer according to it. Going inactive stops only the timer, while service notifications
// still rebuild the view. Becoming active again rebuilds at once, since the ticks in between were
// missed, and then asks the runtime to refresh.
void ArrivalCheckInsPageModel::setActive(bool active)
{
    if (active == active_) {
        return;
    }
    active_ = active;
    Q_EMIT activeChanged();
    if (!sender_) {
        return;
    }
    if (!active_) {
        timer_.reset();
        return;
    }
    startTimer();
    rebuild();
    retryRefresh();
}

bool ArrivalCheckInsPageModel::timerRunning() const
{
    return timer_ && timer_->isActive();
}

// Dropping the old timer first keeps it to one at a time. The tick is needed because remaining
// times and overdue states change with the clock alone, without any service notifying. Without a
// time source there is no tick.
void ArrivalCheckInsPageModel::startTimer()
{
    timer_.reset();
    if (!time_ || !active_) {
        return;
    }
    timer_ = time_->periodic(kTick, [this] { rebuild(); });
}

// `action` is taken by value so that the function and its captures stay in this coroutine's frame
// until the awaited task ends. Exceptions stop here and do not reach the caller.
QCoro::Task<> ArrivalCheckInsPageModel::_act(std::function<QCoro::Task<>()> action)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    // Copied before the await, since the members may be gone when the action ends. After it,
    // members are touched only while the model is alive.
    std::shared_ptr<AppUi> ui = ui_;
    std::shared_ptr<const AppLocalizations> texts = texts_;
    ++pending_;
    try {
        co_await action();
    } catch (...) {
        if (alive.alive() && ui) {
            ui->message(QString(), texts->error_generic());
        }
    }
    if (alive.alive()) {
        // Reached after success and failure alike, so each started action is counted down once if
        // the model still exists.
        --pending_;
    }
}

namespace {

// The builder shares ownership of the texts, so the sender can still call it after the page has
// closed.
ArrivalTextBuilder messageBuilder(std::shared_ptr<const AppLocalizations> texts)
{
    return [texts](const wendl::ArrivalCheckIn &checkIn) { return arrivalMessage(*texts, checkIn); };
}

} // namespace

// The action captures the sender and the builder but not `this`, so it can finish after the model
// is gone. The other actions follow the same pattern.
void ArrivalCheckInsPageModel::confirmArrival()
{
    if (!sender_) {
        return;
    }
    ArrivalSenderService *sender = sender_;
    auto builder = messageBuilder(texts_);
    wendl::runDetached(_act([sender, builder]() { return sender->finish(wendl::ArrivalState::confirmed, builder); }),
                       QStringLiteral("Arrival confirm"));
}

void ArrivalCheckInsPageModel::extend(int minutes)
{
    if (!sender_) {
        return;
    }
    ArrivalSenderService *sender = sender_;
    auto builder = messageBuilder(texts_);
    const wendl::Micros extension = std::chrono::minutes(minutes);
    wendl::runDetached(_act([sender, builder, extension]() { return sender->extend(extension, builder); }),
                       QStringLiteral("Arrival extend"));
}

// Ends the trip through the same finish() call as a confirmation; only the state passed differs.
void ArrivalCheckInsPageModel::cancelTrip()
{
    if (!sender_) {
        return;
    }
    ArrivalSenderService *sender = sender_;
    auto builder = messageBuilder(texts_);
    wendl::runDetached(_act([sender, builder]() { return sender->finish(wendl::ArrivalState::cancelled, builder); }),
                       QStringLiteral("Arrival cancel"));
}

// `token` is the "token" value of a row in "deliveries".
void ArrivalCheckInsPageModel::retryDelivery(const QString &token)
{
    if (!sender_) {
        return;
    }
    ArrivalSenderService *sender = sender_;
    wendl::runDetached(_act([sender, token]() { return sender->retry(token); }), QStringLiteral("Arrival retry"));
}

void ArrivalCheckInsPageModel::abandonDelivery(const QString &token)
{
    if (!sender_) {
        return;
    }
    ArrivalSenderService *sender = sender_;
    wendl::runDetached(_act([sender, token]() { return sender->abandon(token); }), QStringLiteral("Arrival abandon"));
}

void ArrivalCheckInsPageModel::removeReceived(const QString &id)
{
    if (!inbox_) {
        return;
    }
    ArrivalInboxService *inbox = inbox_;
    wendl::runDetached(_act([inbox, id]() { return inbox->remove(id); }), QStringLiteral("Arrival remove"));
}

// Does nothing without a runtime. The refresh result is converted by toTask() because _act()
// awaits a task. setActive() calls this too, so a failed refresh on returning to the page also
// shows the generic error.
void ArrivalCheckInsPageModel::retryRefresh()
{
    if (!runtime_) {
        return;
    }
    ArrivalRuntime *runtime = runtime_;
    wendl::runDetached(_act([runtime]() { return wendl::toTask(runtime->refresh()); }),
                       QStringLiteral("Arrival refresh"));
}

// Bypasses _act(): showArrivalCreation() handles its own failures, and an open dialog is not
// counted in pendingActions().
void ArrivalCheckInsPageModel::create(QObject *context)
{
    if (sender_ && context) {
        wendl::runDetached(showArrivalCreation(context), QStringLiteral("Arrival creation dialog"));
    }
}

// ui_ is set only when both the sender and the AppUi are registered. Otherwise it stays null,
// `available` stays false and open() does nothing.
void ArrivalPageLauncher::componentComplete()
{
    PageModel::attach(
        this, lcPages, "The arrival page launcher has no services:",
        [&](AppServices &services) {
            if (services.contains<ArrivalSenderService>() && services.contains<AppUi>()) {
                ui_ = services.readShared<AppUi>();
                Q_EMIT availableChanged();
            }
        }, PageModel::Failure::warning);
}

void ArrivalPageLauncher::open()
{
    if (ui_) {
        openArrivalCheckIns(*ui_);
    }
}

wendl::Future<QVariant> openArrivalCheckIns(AppUi &ui)
{
    return ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/safety/ArrivalCheckInsPage.qml"),
                                  QStringLiteral("arrival check-ins page")));
}

} // namespace wendloper
