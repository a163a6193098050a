// The delivery machinery of the arrival sender: the pass that hands pending deliveries over and
// follows queued ones, retry and abandon, and the refreshes that message updates start.

#include "service/safety/arrival_sender_service.h"

#include "service/messaging/message_service.h"
#include "service/safety/safety_log.h"
#include "service/safety/safety_transport.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// The flags and the status are separate fields, so a single one of the four is enough.
bool deliveredOrRead(const Message &message)
{
    return message.isDelivered || message.isRead || message.status == MessageStatus::delivered
        || message.status == MessageStatus::read;
}

ArrivalDelivery failedWith(const ArrivalDelivery &delivery, ArrivalDeliveryIssue issue)
{
    return delivery.copyWith({.state = ArrivalDeliveryState::failed, .issue = issue});
}

} // namespace

QCoro::Task<> ArrivalSenderService::resume()
{
    if (pauses_.paused()) {
        co_return;
    }
    // The service may be destroyed while the pass is awaited. The watch is taken beforehand, so
    // that failed_ is touched afterwards only if the object still exists.
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::Future<void> pass = pass_.join();
    std::exception_ptr failure;
    try {
        co_await pass;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (alive.alive() && !closed()) {
            failed_ = true;
        }
        std::rethrow_exception(failure);
    }
}

void ArrivalSenderService::startPass()
{
    // The lambda captures nothing and takes the pointer as a parameter: parameters are copied into
    // the coroutine frame, whereas captures live in the lambda object, which is gone once this
    // statement ends.
    wendl::runDetached(
        [](ArrivalSenderService *self) -> QCoro::Task<> {
            try {
                co_await self->resume();
            } catch (const std::exception &) {
                // Shown through `failed`; the timer tries again.
            }
        }(this),
        QStringLiteral("arrival delivery pass"));
}

QCoro::Task<> ArrivalSenderService::runPass()
{
    // A pass queued before a pause began waits for it like the erasure does, and hands nothing
    // over during it; the end of the pause starts the next one.
    if (pauses_.paused()) {
        co_return;
    }
    // table_ can change during each await below, so the pass walks a copy of the tokens and looks
    // every one up again. Entries removed meanwhile are skipped, and entries added meanwhile wait
    // for the next pass.
    std::vector<QString> tokens;
    tokens.reserve(table_.size());
    for (const auto &[token, delivery] : table_) {
        tokens.push_back(token);
    }
    bool metFailure = false;
    for (const QString &token : tokens) {
        if (closed()) {
            break;
        }
        const auto held = table_.find(token);
        if (held == table_.end()) {
            continue;
        }
        // A copy, because _replace may overwrite or move the table entry while this delivery is
        // still in use.
        const ArrivalDelivery delivery = held->second;
        bool failedHere = false;
        // C++ does not allow co_await inside a catch handler, so the exception is stored and the
        // storage issue is written after the handler. Catching per delivery also lets the
        // remaining ones go on after one fails.
        std::exception_ptr failure;
        try {
            switch (delivery.state()) {
            case ArrivalDeliveryState::delivered:
            case ArrivalDeliveryState::failed:
            case ArrivalDeliveryState::abandoned:
                break;
            case ArrivalDeliveryState::queued:
                co_await _refreshQueued(delivery);
                break;
            case ArrivalDeliveryState::pending: {
                const std::int64_t age = now().micros() - delivery.created().micros();
                // A negative age means the creation time lies in the future, for instance after
                // the clock was set back: created at 5,000,000 and now 4,000,000 gives -1,000,000,
                // which expires just like an age that has reached the window.
                if (age < 0 || age >= kHandOverWindow.count()) {
                    co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::expired));
                    break;
                }
                const std::optional<ArrivalDeliveryIssue> issue = targetIssue(delivery.target());
                if (!issue) {
                    // The delivery is marked queued only after the hand-over returned an id. If an
                    // exception comes first, it stays pending and a later pass hands it over again
                    // under the same token.
                    const QString messageId = co_await _admit(delivery);
                    co_await _replace(delivery.copyWith({.state = ArrivalDeliveryState::queued, .messageId = messageId}));
                } else if (issue != delivery.issue()) {
                    const bool refused = issue == ArrivalDeliveryIssue::changed || issue == ArrivalDeliveryIssue::consent;
                    co_await _replace(delivery.copyWith(
                        {.state = refused ? ArrivalDeliveryState::failed : ArrivalDeliveryState::pending, .issue = issue}));
                }
                break;
            }
            }
        } catch (const std::exception &) {
            failure = std::current_exception();
            failedHere = true;
        }
        if (!failedHere) {
            continue;
        }
        metFailure = true;
        failed_ = true;
        // Looked up again, since the entry may have been removed or moved to another state before
        // the failure.
        const auto now = table_.find(token);
        if (now != table_.end() && now->second.issue() != ArrivalDeliveryIssue::storage) {
            // Logged once, when the delivery first gets its storage issue.
            qCWarning(lcSafety) << "Arrival delivery" << token << "failed:" << wendl::describeException(failure);
            try {
                // The state is kept and only the issue changes, so a pending delivery is still
                // handed over and a queued one still followed by the next pass.
                co_await _replace(now->second.copyWith({.state = now->second.state(),
                                                        .issue = ArrivalDeliveryIssue::storage}));
            } catch (const std::exception &) {
                // The next pass marks it again.
            }
        }
    }
    // A checkpoint is due when there is none yet or the interval has fully passed since the last
    // one.
    if (current_.value() && (!checkpointAt_ || now().micros() - checkpointAt_->micros() >= kCheckpointInterval.count())) {
        co_await _saveCheckpoint();
    }
    // A pass without failures clears an earlier one here. If saving the checkpoint throws, this
    // line is not reached and resume sets the flag instead.
    failed_ = metFailure;
}

// Hands the delivery to the group transport or the message service and returns the id under which
// _refreshQueued finds it later. The delivery comes by value, so the target and text stay valid
// across the awaits even if table_ changes. retryFailed matters only for direct messages; for
// groups retryBody makes a separate call.
QCoro::Task<QString> ArrivalSenderService::_admit(ArrivalDelivery delivery, bool retryFailed)
{
    const PrivateTarget &target = delivery.target();
    if (target.isGroup()) {
        SafetyGroupPost post;
        post.arrival = delivery.update().toJson();
        post.arrivalToken = delivery.token();
        post.expectedEpoch = target.epoch;
        co_return co_await c_.transportService->postGroup(target.id, delivery.text(), std::move(post));
    }
    // The token goes along with the message; onMessageUpdated relies on it when it looks up table_
    // by the message's uniqueId.
    Message message(delivery.created(), localId(), delivery.authorName(), true, target.id, target.name,
                    delivery.token());
    message.message = delivery.text();
    message.arrival = delivery.update();
    const Message stored =
        co_await c_.messageService->queueControl(std::move(message), MessageOutbox::ControlFlags{.retryFailed = retryFailed});
    QString id = stored.uniqueId;
    co_return id;
}

// Compares a queued delivery with what became of its message and moves it on only when there is a
// final outcome; otherwise the entry stays queued and is looked at again. A message or post that
// can no longer be found counts as a storage failure.
QCoro::Task<> ArrivalSenderService::_refreshQueued(ArrivalDelivery delivery)
{
    const PrivateTarget &target = delivery.target();
    const QString messageId = delivery.messageId().value_or(QString());
    if (!target.isGroup()) {
        const std::optional<Message> row = co_await storedMessage(messageId);
        if (!row) {
            co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::storage));
        } else if (deliveredOrRead(*row)) {
            co_await _replace(delivery.copyWith({.state = ArrivalDeliveryState::delivered}));
        } else if (row->status == MessageStatus::failed) {
            co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::expired));
        }
        co_return;
    }
    const SafetyTransport &transport = *c_.transportService;
    // Groups that are not loaded say nothing about the delivery; without this return it would fail
    // as changed merely because the group could not be found yet.
    if (!transport.groupsAvailable()) {
        co_return;
    }
    const std::optional<SafetyGroup> group = transport.groupById(target.id);
    if (!group || group->declined || !group->joined.contains(localId())) {
        co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::changed));
        co_return;
    }
    // Points into the local group, which lives in the coroutine frame, so the pointer stays valid
    // for the rest of the function.
    const wendl::Json *post = nullptr;
    for (const wendl::Json &message : group->messages) {
        if (wendl::json::textField(message, "id") == messageId) {
            post = &message;
            break;
        }
    }
    if (!post) {
        co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::storage));
        co_return;
    }
    const wendl::Json *status = wendl::json::field(*post, "status");
    // A post without a status is passed on as a null value, so arrivalPostProgress decides that
    // case as well.
    switch (arrivalPostProgress(status ? *status : wendl::Json())) {
    case ArrivalPostProgress::failed:
        co_await _replace(failedWith(delivery, ArrivalDeliveryIssue::unavailable));
        break;
    case ArrivalPostProgress::delivered:
        co_await _replace(delivery.copyWith({.state = ArrivalDeliveryState::delivered}));
        break;
    case ArrivalPostProgress::pending:
        break;
    }
}

QCoro::Task<> ArrivalSenderService::retry(QString token)
{
    return userOperation([this, token] { return retryBody(token); });
}

QCoro::Task<> ArrivalSenderService::retryBody(QString token)
{
    const auto held = table_.find(token);
    // Unknown, delivered and abandoned tokens are ignored without an error; pending, queued and
    // failed deliveries can be retried.
    if (held == table_.end() || held->second.state() == ArrivalDeliveryState::abandoned
        || held->second.state() == ArrivalDeliveryState::delivered) {
        co_return;
    }
    const ArrivalDelivery delivery = held->second;
    const PrivateTarget &target = delivery.target();
    // Raised before anything is handed over, so the delivery keeps its state and issue.
    if (targetIssue(target)) {
        wendl::raise<wendl::StateError>(kRecipientUnavailable);
    }
    const QString messageId = co_await _admit(delivery, true);
    if (!target.isGroup()) {
        const std::optional<Message> row = co_await storedMessage(messageId);
        if (!row) {
            wendl::raise<wendl::StateError>(kMessageUnavailable);
        }
        // The stored row is read after the hand-over, and only a message that is still failed is
        // started again; one already on its way is left alone.
        if (row->status == MessageStatus::failed) {
            co_await c_.messageService->retryMessage(*row, true);
        }
    } else {
        // A group target must carry its epoch here, because the value is read without a check.
        co_await c_.transportService->retryArrival(target.id, messageId, *target.epoch);
    }
    const ArrivalDelivery queued = delivery.copyWith({.state = ArrivalDeliveryState::queued, .messageId = messageId});
    co_await _replace(queued);
    // Follows up at once, because an update that arrived before the entry became queued was
    // dropped by refreshFromUpdate.
    co_await _refreshQueued(queued);
}

QCoro::Task<> ArrivalSenderService::abandon(QString token)
{
    // Runs on queue_, and the entry is looked up only at its turn, so a delivery that got through
    // in the meantime stays delivered and is not marked abandoned.
    return queue_.run<void>([this, token]() -> QCoro::Task<> {
        const auto held = table_.find(token);
        if (held == table_.end() || held->second.state() == ArrivalDeliveryState::delivered
            || held->second.state() == ArrivalDeliveryState::abandoned) {
            co_return;
        }
        co_await _replace(held->second.copyWith({.state = ArrivalDeliveryState::abandoned}));
    });
}

void ArrivalSenderService::onMessageUpdated(const Message &message)
{
    // Only sent messages that were delivered, read or failed can move a delivery on, so other
    // updates end here without starting a coroutine. Group deliveries are left to the passes.
    if (closed() || !message.sent || !(deliveredOrRead(message) || message.status == MessageStatus::failed)) {
        return;
    }
    const auto held = table_.find(message.uniqueId);
    if (held == table_.end() || held->second.target().isGroup()) {
        return;
    }
    // The token is passed by value because message is only a reference and may be gone before the
    // refresh gets its turn.
    wendl::runDetached(
        [](ArrivalSenderService *self, QString token) -> QCoro::Task<> {
            const wendl::Liveness::Watch alive = self->alive_.watch();
            bool failedRefresh = false;
            try {
                co_await self->refreshFromUpdate(token);
            } catch (const std::exception &) {
                failedRefresh = true;
            }
            if (failedRefresh && alive.alive() && !self->closed()) {
                self->failed_ = true;
            }
        }(this, message.uniqueId),
        QStringLiteral("arrival delivery refresh"));
}

QCoro::Task<> ArrivalSenderService::refreshFromUpdate(QString token)
{
    return queue_.run<void>([this, token]() -> QCoro::Task<> {
        // Dropping the update during a pause loses nothing: the entry stays queued, and a later
        // pass checks it again.
        if (pauses_.paused()) {
            co_return;
        }
        const auto held = table_.find(token);
        // The state is tested at this step's turn, since a pass, a retry or abandon may have
        // settled the delivery while the update waited.
        if (held == table_.end() || held->second.state() != ArrivalDeliveryState::queued) {
            co_return;
        }
        co_await _refreshQueued(held->second);
    });
}

} // namespace wendloper
