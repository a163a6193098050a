// The later revisions of the own trip (more time, arrived, cancelled) with the guards of
// notification gestures, and the sender's part in history erasure.

#include "service/safety/arrival_sender_service.h"

#include "service/safety/safety_transport.h"
#include "service/storage/feature_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/json.h"

#include <QSet>

namespace wendloper {

namespace {

const QString kSender = QString::fromLatin1(ArrivalSenderService::kNamespace);
const QString kPlan = QString::fromLatin1(ArrivalSenderService::kPlanId);

bool allowedExtension(wendl::Micros extension)
{
    using std::chrono::minutes;
    return extension == minutes(15) || extension == minutes(30) || extension == minutes(60);
}

std::int64_t wholeSecondsUp(std::int64_t micros)
{
    constexpr std::int64_t perSecond = 1'000'000;
    return micros / perSecond + (micros % perSecond > 0 ? 1 : 0);
}

} // namespace

bool ArrivalSenderService::_notificationDone(const ArrivalGestureContext &context, const QString &action) const
{
    if (!context.notificationToken) {
        if (context.expectedId || context.expectedRevision || context.activityAt) {
            wendl::raise<wendl::ArgumentError>(kIncompleteContext);
        }
        return false;
    }
    const wendl::Timestamp at = now();
    if (!wendl::isToken(*context.notificationToken) || !context.expectedId || !context.expectedRevision
        || !context.activityAt || context.activityAt->micros() > at.micros()
        || at.micros() - context.activityAt->micros() >= kNotificationLifetime.count()) {
        wendl::raise<wendl::ArgumentError>(kInvalidContext);
    }
    const std::optional<OutgoingArrival> trip = current_.value();
    if (!trip || trip->watch.update().id() != *context.expectedId) {
        wendl::raise<wendl::StateError>(kTripChanged);
    }
    if (trip->notificationToken == context.notificationToken) {
        if (trip->notificationAction == action) {
            return true;
        }
        wendl::raise<wendl::StateError>(kContentChanged);
    }
    if (trip->watch.update().revision() != *context.expectedRevision) {
        wendl::raise<wendl::StateError>(kTripChanged);
    }
    return false;
}

QCoro::Task<> ArrivalSenderService::extend(wendl::Micros extension, ArrivalTextBuilder text,
                                           ArrivalGestureContext context)
{
    return userOperation([this, extension, text, context] { return extendBody(extension, text, context); });
}

QCoro::Task<> ArrivalSenderService::extendBody(wendl::Micros extension, ArrivalTextBuilder text,
                                               ArrivalGestureContext context)
{
    const QString action =
        QStringLiteral("extend:") + QString::number(std::chrono::duration_cast<std::chrono::seconds>(extension).count());
    if (_notificationDone(context, action)) {
        co_return;
    }
    const std::optional<OutgoingArrival> trip = current_.value();
    if (!trip || trip->watch.update().state() != wendl::ArrivalState::active || !allowedExtension(extension)) {
        wendl::raise<wendl::StateError>(kNothingToExtend);
    }
    const wendl::Timestamp at = now();
    std::int64_t left = trip->watch.remaining(at).count() + extension.count();
    if (context.activityAt) {
        left = trip->watch.remaining(*context.activityAt).count() + extension.count()
             - (at.micros() - context.activityAt->micros());
    }
    if (left <= 0) {
        wendl::raise<wendl::StateError>(kExtensionExpired);
    }
    const wendl::ArrivalCheckIn &held = trip->watch.update();
    const wendl::ArrivalCheckIn update(held.id(), held.revision() + 1, wendl::ArrivalState::active,
                                       wholeSecondsUp(left), held.note());
    OutgoingArrival next{trip->watch.apply(update, at), trip->targets, context.notificationToken,
                         context.notificationToken ? std::optional<QString>(action) : std::nullopt};
    co_await _stage(std::move(next), std::move(text), context.activityAt);
}

QCoro::Task<> ArrivalSenderService::finish(wendl::ArrivalState state, ArrivalTextBuilder text,
                                           ArrivalGestureContext context)
{
    return userOperation([this, state, text, context] { return finishBody(state, text, context); });
}

QCoro::Task<> ArrivalSenderService::finishBody(wendl::ArrivalState state, ArrivalTextBuilder text,
                                               ArrivalGestureContext context)
{
    if (context.notificationToken && state != wendl::ArrivalState::confirmed) {
        wendl::raise<wendl::ArgumentError>(kInvalidFinish);
    }
    const QString action = QStringLiteral("confirm");
    if (_notificationDone(context, action)) {
        co_return;
    }
    const std::optional<OutgoingArrival> trip = current_.value();
    if (!trip || trip->watch.update().state() != wendl::ArrivalState::active || state == wendl::ArrivalState::active) {
        wendl::raise<wendl::StateError>(kNothingToFinish);
    }
    const wendl::ArrivalCheckIn &held = trip->watch.update();
    const wendl::ArrivalCheckIn update(held.id(), held.revision() + 1, state, 0, held.note());
    OutgoingArrival next{trip->watch.apply(update, now()), trip->targets, context.notificationToken,
                         context.notificationToken ? std::optional<QString>(action) : std::nullopt};
    co_await _stage(std::move(next), std::move(text), context.activityAt);
}

// ---- pausing and history erasure -----------------------------------------------------------

QCoro::Task<> ArrivalSenderService::pauseWhile(std::function<QCoro::Task<>()> action)
{
    const wendl::Liveness::Watch alive = alive_.watch();
    std::optional<PauseCount::Hold> hold(std::in_place, pauses_);
    co_await queue_.idle().settled();
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    hold.reset();
    if (alive.alive() && !pauses_.paused() && !closed()) {
        startPass();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<ArrivalErasurePlan> ArrivalSenderService::prepareHistoryErasure(std::optional<QString> messageId,
                                                                            std::optional<QString> peerId)
{
    return queue_.run<ArrivalErasurePlan>([this, messageId, peerId] { return erasurePlan(messageId, peerId); });
}

QCoro::Task<ArrivalErasurePlan> ArrivalSenderService::erasurePlan(std::optional<QString> messageId,
                                                                  std::optional<QString> peerId)
{
    const bool all = !messageId && !peerId;
    const auto matches = [&](const ArrivalDelivery &delivery) {
        if (all) {
            return true;
        }
        const PrivateTarget &target = delivery.target();
        if (!messageId) {
            return !target.isGroup() && target.id == *peerId;
        }
        const std::optional<QString> &carried = delivery.messageId();
        return carried == messageId || delivery.token() == *messageId
            || (target.isGroup() && carried
                && QStringLiteral("group:") + target.id + QLatin1Char(':') + *carried == *messageId);
    };
    QStringList deletions;
    QSet<QString> seen;
    const auto remove = [&](const QString &id) {
        if (!seen.contains(id)) {
            seen.insert(id);
            deletions.append(id);
        }
    };
    QSet<QString> dropped;
    const std::optional<OutgoingArrival> trip = current_.value();
    for (const auto &[token, delivery] : table_) {
        if (!matches(delivery)) {
            continue;
        }
        remove(token);
        if (trip && delivery.update().id() == trip->watch.update().id()) {
            dropped.insert(delivery.target().key());
        }
    }
    if (all) {
        const wendl::Liveness::Watch alive = alive_.watch();
        const std::vector<FeatureRecord> rows = co_await c_.recordStore->list(kSender);
        alive.ensure(kClosed);
        for (const FeatureRecord &row : rows) {
            remove(row.id);
        }
    }
    if (peerId && !messageId) {
        dropped.insert(PrivateTarget{*peerId, QString(), std::nullopt}.key());
    }
    std::optional<OutgoingArrival> remaining;
    if (!all && trip) {
        QList<PrivateTarget> kept;
        for (const PrivateTarget &target : trip->targets) {
            if (!dropped.contains(target.key())) {
                kept.append(target);
            }
        }
        if (!kept.isEmpty()) {
            remaining = OutgoingArrival{trip->watch, kept, trip->notificationToken, trip->notificationAction};
        }
    }
    FeatureStore::Records records;
    if (remaining) {
        records.insert_or_assign(kPlan, wendl::json::writeString(arrivalPlanJson(*remaining, localId(), now())));
    } else if (all || trip) {
        remove(kPlan);
    }
    if (!all && (unreadable_.value() > 0 || planUnreadable_)) {
        wendl::raise<wendl::StateError>(kRecoveryNeeded);
    }
    ArrivalErasurePlan plan;
    plan.nameSpace = kSender;
    plan.records = std::move(records);
    plan.deletions = deletions;
    if (onHistoryErasure) {
        plan.prepare = onHistoryErasure;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    plan.commit = [this, alive, deletions, remaining, all] {
        if (!alive.alive()) {
            return;
        }
        for (const QString &id : deletions) {
            table_.erase(id);
        }
        current_ = remaining;
        if (all) {
            unreadable_ = 0;
            planUnreadable_ = false;
        }
        publish();
    };
    co_return plan;
}

} // namespace wendloper
