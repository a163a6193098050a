// The notifications about someone's safety: area alerts, arrival and journey reminders, the baby
// monitor's alarms and the finding page's preparation, each kept in step with what it shows.

#include "app/notifications/notification_controller.h"

#include "l10n/generated/app_localizations.h"
#include "service/notifications/journey_reminder_service.h"
#include "service/safety/arrival_sender.h"

#include "core/errors.h"
#include "features/social/nickname_rules.h"
#include "mesh/area/public_area.h"

namespace wendloper {
namespace {

// Shared by both directions: journeyReminderPresentation puts it before the reminder key, and
// showArrivalReminder recognises the tag by it and strips it again. For example, key "k1" travels
// as "wendl:journey:k1".
const QString kJourneyTagPrefix = QStringLiteral("wendl:journey:");

// Returns a copy, so the result stays usable after the searched list is gone, as with the
// temporary list that areaAlert passes in.
std::optional<wendl::AreaPost> postWithId(const QList<wendl::AreaPost> &posts, const QString &id)
{
    for (const wendl::AreaPost &post : posts) {
        if (post.id() == id) {
            return post;
        }
    }
    return std::nullopt;
}

// Reads an action context from JSON text. A missing value, a value of another type and text that
// raises FormatError all give none, so the reminder can still be shown without a context; other
// exceptions pass through to the caller.
std::optional<NotificationActionContext> contextIn(const QVariant &value)
{
    try {
        if (value.typeId() == QMetaType::QString) {
            return NotificationActionContext::parse(wendl::json::parse(value.toString()));
        }
    } catch (const wendl::FormatError &) {
    }
    return std::nullopt;
}

QString monitorBody(BabyMonitorAlarm alarm, const AppLocalizations &l)
{
    switch (alarm) {
    case BabyMonitorAlarm::noise:
        return l.babyMonitorDetected();
    case BabyMonitorAlarm::linkLost:
        return l.babyMonitorLinkLost();
    case BabyMonitorAlarm::lowBattery:
        return l.babyMonitorBatteryLow();
    case BabyMonitorAlarm::criticalBattery:
        return l.babyMonitorBatteryCritical();
    }
    // Reached only for a value outside the listed enumerators. Leaving out a default case lets the
    // compiler warn when a new alarm kind has no text.
    return QString();
}

} // namespace

wendl::Json NotificationController::actionLabels(const AppLocalizations &l)
{
    return wendl::Json{{"reply", l.notificationActionReply().toStdString()},
                       {"read", l.notificationActionRead().toStdString()},
                       {"coming", l.expressComing().toStdString()},
                       {"where", l.expressWhere().toStdString()},
                       {"confirm", l.arrivalConfirmAction().toStdString()},
                       {"extend", l.arrivalExtendAction().toStdString()},
                       {"pending", l.notificationActionPending().toStdString()},
                       {"failure", l.notificationActionUnavailable().toStdString()}};
}

// Brings shown alerts in line with alerts that have already ended, first the private SOS messages
// from the database, then the area posts. It needs a transport; without a database only the
// private part is skipped. Each co_await may resume after the controller was destroyed or began
// closing, hence the repeated checks of self and closing_.
QCoro::Task<> NotificationController::reconcileEndedAlerts()
{
    QPointer<NotificationController> self(this);
    const wendl::Future<void> starting = ready();
    co_await starting.settled();
    if (!self) {
        co_return;
    }
    try {
        NotificationEnvironment &env = *c_.environment;
        if (!closing_ && env.hasTransport()) {
            if (env.hasDatabase()) {
                const std::vector<Message> ended = co_await env.endedIncomingSos(env.localDeviceId());
                for (const Message &message : ended) {
                    if (!self || closing_) {
                        break;
                    }
                    co_await syncPrivateSos(message);
                }
            }
            if (self && !closing_) {
                // The loop runs over the list returned by this one call, so posts that arrive or
                // vanish while syncAreaAlert is awaited do not disturb the iteration. Posts that
                // have not ended are left alone here.
                for (const wendl::AreaPost &post : c_.environment->areaPosts()) {
                    if (!self || closing_) {
                        break;
                    }
                    if (post.ended()) {
                        co_await syncAreaAlert(post);
                    }
                }
            }
        }
    } catch (...) {
        if (self && !closing_) {
            warn(QStringLiteral("Ended alert reconciliation unavailable"), std::current_exception());
        }
    }
    // Completed even after a failure, while closing or without a transport, so that code waiting
    // on reconciled_ is not held up by an unsuccessful pass. Only a destroyed controller skips it,
    // since the member no longer exists then.
    if (self) {
        reconciled_.complete();
    }
}

// Starts the work and drops the future, so the caller does not learn when it finishes; areaAlert
// logs its own failures.
void NotificationController::showAreaAlertNotification(const wendl::AreaPost &post)
{
    syncAreaAlert(post);
}

// Both new and ended alerts enter areaAlert through this writer. The closure copies the post, and
// areaAlert takes it by value again, so the running coroutine depends neither on the caller's
// object nor on the closure.
wendl::Future<void> NotificationController::syncAreaAlert(wendl::AreaPost post)
{
    return areaWriter_.run<void>([this, post]() { return areaAlert(post); });
}

// Decides from the post's current state whether to withdraw its notification or show it once.
// Posts that are not alerts are ignored. Exceptions end here with a warning, so a failed alert
// does not reach whoever awaits syncAreaAlert.
QCoro::Task<> NotificationController::areaAlert(wendl::AreaPost given)
{
    QPointer<NotificationController> self(this);
    try {
        if (closing_ || !given.alert()) {
            co_return;
        }
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!self || closing_ || !available_) {
            co_return;
        }
        NotificationEnvironment &env = *c_.environment;
        // The wait for startup may have made the given post stale, for instance when the alert
        // ended meanwhile, so the held version with the same id wins. The given post is used when
        // none is held.
        const wendl::AreaPost post = postWithId(env.areaPosts(), given.id()).value_or(given);
        // Handled before the permission and policy checks, so an ended alert is withdrawn even if
        // communication has since been disallowed or the author muted.
        if (post.ended()) {
            co_await bridge_->purge(QStringLiteral("public"), std::nullopt, post.id());
            if (!self) {
                co_return;
            }
            // Area alerts share the one id kAreaAlertId, so the slot may already show another
            // post. If A was shown and then B, the end of A must not cancel B; only a matching
            // post id clears the slot.
            if (shownAreaAlert_ && shownAreaAlert_->first == post.id()) {
                // The flag is copied before reset() destroys the pair. A natively shown alert is
                // not cancelled through the facility, which handles only the non-native ones here.
                const bool native = shownAreaAlert_->second;
                shownAreaAlert_.reset();
                if (!native && available_ && !closing_) {
                    co_await platform().facility().cancel(kAreaAlertId);
                }
            }
            co_return;
        }
        if (!env.communicationAllowed() || !env.showsAreaPost(post) || !env.areaPostVisible(post.id()) ||
            env.isOwnAreaPost(post)) {
            co_return;
        }
        if (areaAlertIds_.contains(post.id())) {
            co_return;
        }
        // Recorded before show() is awaited, so another sync of the same post stops at the check
        // above instead of notifying twice.
        areaAlertOrder_.push_back(post.id());
        areaAlertIds_.insert(post.id());
        // Drops the oldest ids first and removes them from both containers, which must hold the
        // same ids. With a limit of 3, adding D after A, B and C forgets A, so A would count as
        // new again.
        while (areaAlertOrder_.size() > kMaxAreaAlerts) {
            areaAlertIds_.remove(areaAlertOrder_.front());
            areaAlertOrder_.pop_front();
        }
        const std::shared_ptr<const AppLocalizations> l = texts();
        ShowRequest request;
        request.id = kAreaAlertId;
        if (post.sos()) {
            request.title = l->sosIncoming(wendl::isolatedNickname(post.profile().name));
            request.body = l->sosNotification();
            request.channel = QString::fromLatin1(NotificationChannels::sos);
        } else {
            request.title = l->areaAlert();
            request.body = l->sosView();
            request.channel = QString::fromLatin1(NotificationChannels::areaAlert);
        }
        // The tag names the individual post although the numeric id is shared by area alerts.
        request.tag = QStringLiteral("wendl:area:") + post.id();
        request.payload =
            payloadText(wendl::Json{{"action", "OPEN_AREA_ACTIVITY"}, {"postId", post.id().toStdString()}});
        const ShowResult result = co_await show(std::move(request));
        // Remembered only when something was really shown, together with how, because the
        // withdrawal above depends on both. The controller may have gone during show(), so self is
        // tested before the member is written.
        if (self && result.shown) {
            shownAreaAlert_ = std::make_pair(post.id(), result.native);
        }
    } catch (...) {
        if (self) {
            warn(QStringLiteral("SOS notification unavailable"), std::current_exception());
        }
    }
}

// Shows either the traveller's own reminder or a watcher's arrival alert, chosen by the tag in the
// presentation. Without a presentation, or with a tag lacking the journey prefix, it is the
// watcher's alert. Returns whether a notification was shown.
QCoro::Task<bool> NotificationController::showArrivalReminder(std::optional<QVariantMap> presentation)
{
    QPointer<NotificationController> self(this);
    const wendl::Future<void> starting = ready();
    co_await starting.settled();
    if (!self || !available_ || closing_ || !c_.environment->communicationAllowed()) {
        co_return false;
    }
    std::optional<QString> tag;
    std::optional<NotificationActionContext> context;
    if (presentation) {
        const QVariant given = presentation->value(QStringLiteral("tag"));
        // Only a real string counts as a tag; a missing key yields an invalid QVariant and leaves
        // the tag empty instead of converting it.
        if (given.typeId() == QMetaType::QString) {
            tag = given.toString();
        }
        context = contextIn(presentation->value(QStringLiteral("context")));
    }
    // The traveller's own reminder has texts and a slot of its own, beside a watcher's alert.
    const bool journey = tag && tag->startsWith(kJourneyTagPrefix);
    const std::shared_ptr<const AppLocalizations> l = texts();
    ShowRequest request;
    request.id = journey ? kJourneyId : kArrivalId;
    request.title = journey ? l->arrivalYourTrip() : l->arrivalNotificationTitle();
    request.body = journey ? l->arrivalReminderBody() : l->arrivalNotificationBody();
    request.channel = QString::fromLatin1(NotificationChannels::arrival);
    request.tag = tag;
    request.context = context;
    request.payload = payloadText(wendl::Json{{"action", "OPEN_EMERGENCY_ACTIVITY"}});
    const ShowResult result = co_await show(std::move(request));
    if (self && journey && result.shown) {
        // A native reminder is not tracked, so an older key is cleared and withdrawJourneyReminder
        // will not cancel for it. Otherwise the part after the prefix is kept: "wendl:journey:k1"
        // is stored as "k1", the form that function compares with.
        if (result.native) {
            shownJourneyKey_.reset();
        } else {
            shownJourneyKey_ = tag->mid(kJourneyTagPrefix.size());
        }
    }
    if (self && !journey && result.shown) {
        // Assigned in both cases, so a native alert also clears the flag left by an earlier
        // non-native one.
        shownArrivalAlert_ = !result.native;
    }
    co_return result.shown;
}

QCoro::Task<> NotificationController::withdrawArrivalAlert()
{
    if (!shownArrivalAlert_ || closing_ || !available_ || !platform_) {
        co_return;
    }
    // Cleared before the wait, so a second call arriving during the cancel returns at once.
    shownArrivalAlert_ = false;
    try {
        co_await platform_->facility().cancel(kArrivalId);
    } catch (...) {
        warn(QStringLiteral("Notification unavailable"), std::current_exception());
    }
}

QCoro::Task<> NotificationController::withdrawJourneyReminder(QString key)
{
    // An empty optional never equals a key, so nothing happens when no reminder is tracked. A key
    // from an earlier trip does not match either, which keeps it from removing the reminder of the
    // current one.
    if (shownJourneyKey_ != key || closing_ || !available_ || !platform_) {
        co_return;
    }
    shownJourneyKey_.reset();
    try {
        co_await platform_->facility().cancel(kJourneyId);
    } catch (...) {
        warn(QStringLiteral("Notification unavailable"), std::current_exception());
    }
}

// Builds the map for a scheduled journey reminder from the trip as it stands now. The tag and
// context are written in the form that showArrivalReminder reads back.
QVariantMap NotificationController::journeyReminderPresentation(const ArrivalSender &sender, const QString &owner,
                                                                wendl::Timestamp now, const AppLocalizations &l,
                                                                const QString &key, std::int64_t revision,
                                                                wendl::Micros remaining)
{
    const std::optional<OutgoingArrival> trip = sender.currentTrip();
    // The caller's key and revision must still describe the active trip. If the trip is gone, no
    // longer active, changed in revision or belongs to another key, StateError is raised rather
    // than returning a reminder for outdated data.
    if (!trip || trip->watch.update().state() != wendl::ArrivalState::active ||
        trip->watch.update().revision() != revision ||
        JourneyReminderService::key(owner, trip->watch.update().id()) != key) {
        wendl::raise<wendl::StateError>("Trip changed before reminder scheduling");
    }
    // A deadline already passed is clamped to now: with 90 seconds remaining the reminder is due
    // 90 seconds ahead, with minus 5 seconds it is due immediately.
    const wendl::Timestamp due = now.plusMicros(std::max<std::int64_t>(0, remaining.count()));
    NotificationOptions extensions;
    for (const qint64 minutes : {15, 30, 60}) {
        // The label is given minutes but the option's value is in seconds, so 15, 30 and 60 become
        // 900, 1800 and 3600.
        extensions.emplace_back(l.arrivalMinutes(minutes), minutes * 60);
    }
    const NotificationActionContext context = JourneyReminderService::context(owner, *trip, due, extensions);
    QVariantMap map;
    map.insert(QStringLiteral("owner"), owner);
    // The reminder's own slot, beside a watcher's alert and the private notifications.
    map.insert(QStringLiteral("id"), kJourneyId);
    map.insert(QStringLiteral("tag"), kJourneyTagPrefix + key);
    map.insert(QStringLiteral("channel"), QString::fromLatin1(NotificationChannels::arrival));
    map.insert(QStringLiteral("title"), l.arrivalYourTrip());
    map.insert(QStringLiteral("body"), l.arrivalReminderBody());
    // Despite its key, this entry carries the due time in milliseconds, not the time at which the
    // map is built.
    map.insert(QStringLiteral("now"), qint64(due.millis()));
    // Stored as JSON text because contextIn accepts only a string and would treat a nested map as
    // no context.
    map.insert(QStringLiteral("context"), wendl::json::writeString(context.toJson()));
    map.insert(QStringLiteral("labels"), wendl::json::writeString(actionLabels(l)));
    return map;
}

// Reports whether an alarm could be shown at this moment, without asking the user for anything.
// monitorAlarm calls it both before and after showing, and a failure during startup counts as no.
QCoro::Task<bool> NotificationController::prepareBabyMonitorAlerts()
{
    if (closing_) {
        co_return false;
    }
    QPointer<NotificationController> self(this);
    try {
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!self || closing_ || !available_) {
            co_return false;
        }
        co_return NotificationPlatform::channelAvailable(QString::fromLatin1(NotificationChannels::babyMonitor));
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Monitor notification unavailable"), std::current_exception());
        }
        co_return false;
    }
}

// The interactive counterpart of prepareBabyMonitorAlerts: it may ask for permission. True is also
// returned when there is nothing to ask for, so it does not establish that the monitor channel is
// available.
QCoro::Task<bool> NotificationController::prepareBabyMonitorNotifications()
{
    if (closing_) {
        co_return false;
    }
    QPointer<NotificationController> self(this);
    const wendl::Future<void> starting = ready();
    co_await starting.settled();
    if (!self || closing_ || !available_) {
        co_return false;
    }
    if (!canRequestPermission()) {
        co_return true;
    }
    const std::optional<bool> granted = co_await requestPermission();
    // self is tested first, as the controller may have gone while the user was answering. No
    // answer counts as a refusal.
    co_return self && !closing_ && granted.value_or(false);
}

// Showing and clearing both go through monitorWriter_, since they change the same monitorAlarms_
// map.
QCoro::Task<bool> NotificationController::showBabyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                               QString session)
{
    const wendl::Future<bool> shown = monitorWriter_.run<bool>(
        [this, alarm, current, session]() { return monitorAlarm(alarm, current, session); });
    co_return co_await shown;
}

// Shows one alarm while current() says it still applies, and takes it back if that changed during
// the showing. Returns true only if the conditions also hold afterwards; a null current counts as
// no longer applying.
QCoro::Task<bool> NotificationController::monitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                                       QString session)
{
    QPointer<NotificationController> self(this);
    // Tests self before touching members, so it can be called after any suspension. It captures by
    // reference, which works because the lambda and what it refers to live in the same coroutine
    // frame.
    const auto holds = [&] {
        return self && !closing_ && available_ && current && current() && c_.environment->communicationAllowed();
    };
    const int id = monitorAlarmId(alarm);
    try {
        if (closing_ || !current || !current()) {
            co_return false;
        }
        const wendl::Future<void> starting = ready();
        co_await starting;
        // The condition is evaluated again after the channel check because that check suspends
        // too, and the alarm may have been settled in between.
        if (!holds() || !co_await prepareBabyMonitorAlerts() || !holds()) {
            co_return false;
        }
        const std::shared_ptr<const AppLocalizations> l = texts();
        NotificationToast toast;
        toast.id = id;
        toast.title = l->babyMonitorTitle();
        toast.body = monitorBody(alarm, *l);
        toast.openLabel = l->notificationOpen();
        co_await platform().facility().show(std::move(toast));
        if (!self) {
            co_return false;
        }
        // Notes which session owns the slot, so that clearing one session leaves another's alarm
        // in place. If a second session raises the same kind of alarm, it takes over the entry.
        monitorAlarms_[id] = session;
        if (holds() && co_await prepareBabyMonitorAlerts() && holds()) {
            co_return true;
        }
        if (self) {
            // The alarm stopped applying while it was being shown, so its ownership entry and the
            // visible notification are both removed before false is reported.
            monitorAlarms_.erase(id);
            if (platform_) {
                co_await platform_->facility().cancel(id);
            }
        }
        co_return false;
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Monitor notification unavailable"), std::current_exception());
        }
        co_return false;
    }
}

QCoro::Task<> NotificationController::clearBabyMonitorAlarms(std::optional<BabyMonitorAlarm> alarm, QString session)
{
    const wendl::Future<void> done =
        monitorWriter_.run<void>([this, alarm, session]() { return clearMonitorAlarms(alarm, session); });
    co_await done;
}

// Withdraws the alarms owned by the given session, either one kind or, without an alarm, all of
// them. Entries of other sessions stay untouched.
QCoro::Task<> NotificationController::clearMonitorAlarms(std::optional<BabyMonitorAlarm> alarm, QString session)
{
    QPointer<NotificationController> self(this);
    // Ids are collected first because the loop below erases entries and suspends, and either could
    // invalidate an iterator into the map.
    std::vector<int> ids;
    for (const auto &[id, owner] : monitorAlarms_) {
        if (owner == session && (!alarm || id == monitorAlarmId(*alarm))) {
            ids.push_back(id);
        }
    }
    for (const int id : ids) {
        if (!self) {
            co_return;
        }
        monitorAlarms_.erase(id);
        if (platform_) {
            // Caught per id, so one failed cancel is logged and the remaining alarms are still
            // withdrawn.
            try {
                co_await platform_->facility().cancel(id);
            } catch (...) {
                if (self) {
                    warn(QStringLiteral("Monitor notification unavailable"), std::current_exception());
                }
            }
        }
    }
}

// Obtains notification permission for as long as the caller's guard agrees. The guard is asked
// before startup, after it and again after the permission request, since each wait may outlast the
// caller's interest.
QCoro::Task<bool> NotificationController::prepareFindingNotifications(std::function<bool()> guard)
{
    QPointer<NotificationController> self(this);
    bool refused = false;
    // Once the guard said no (or failed), it stays no for this call.
    const auto allowed = [&] {
        if (refused || !self || closing_) {
            return false;
        }
        try {
            // A missing guard refuses, like one that returns false or throws.
            refused = !guard || !guard();
        } catch (...) {
            refused = true;
        }
        return !refused;
    };
    try {
        if (!allowed()) {
            co_return false;
        }
        const wendl::Future<void> starting = ready();
        co_await starting;
        if (!allowed() || !available_) {
            co_return false;
        }
        if (!canRequestPermission()) {
            co_return true;
        }
        const std::optional<bool> granted = co_await requestPermission();
        // The guard is consulted last and only after a grant, so a granted permission still gives
        // false if the guard has withdrawn meanwhile.
        co_return granted.value_or(false) && allowed();
    } catch (...) {
        if (self) {
            warn(QStringLiteral("Finding notification permission unavailable"), std::current_exception());
        }
        co_return false;
    }
}

} // namespace wendloper
