/*
 * Carries out a button press or typed reply from a notification, for a contact, a group or a
 * journey. A command first passes checks common to all scopes, then its scope compares it with the
 * current state, because the notification may be long outdated. Checks are repeated after reads
 * that may wait. A command that no longer fits is refused without effect, whereas failures travel
 * to the caller as exceptions. The gesture's time and token go with the resulting reply or journey
 * change, so that a repetition stays recognisable.
 */
#include "app/notifications/notification_action_executor.h"

#include "view/pages/safety/arrival_text.h"

#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"

#include "core/errors.h"
#include "core/labels.h"
#include "safety/express_message.h"

#include <QCryptographicHash>

namespace wendloper {
namespace {

using Outcome = NotificationActionOutcome;

bool isReplyKind(NotificationActionKind kind)
{
    return kind == NotificationActionKind::reply || kind == NotificationActionKind::coming ||
           kind == NotificationActionKind::where;
}

std::optional<QString> stringAt(const wendl::Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return wendl::json::toQString(*it);
}

} // namespace

// Hashes the label followed by "owner:token" into 64 hexadecimal digits. The same owner and token
// give the same id, so handling one gesture twice does not produce two different message ids.
QString NotificationActionExecutor::messageId(const QString &owner, const QString &token)
{
    const QByteArray text = QByteArray(wendl::labels::notificationReply.data(),
                                       qsizetype(wendl::labels::notificationReply.size())) +
                            (owner + QLatin1Char(':') + token).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

ArrivalTextBuilder NotificationActionExecutor::arrivalText(std::shared_ptr<const AppLocalizations> texts)
{
    // The shared pointer is captured by value so that the catalogue lives as long as the builder;
    // it must not be null.
    return [texts](const wendl::ArrivalCheckIn &checkIn) { return arrivalMessage(*texts, checkIn); };
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::call(NotificationCommand command)
{
    const NotificationActionTargets &t = *targets_;
    const wendl::Timestamp now = t.protocolNow();
    // A gesture dated after the present protocol time is refused; one at exactly that time passes.
    if (!t.communicationAllowed() || !command.context().isCurrent(t.ownPublicId(), now) ||
        command.gestureAt().micros() > now.micros()) {
        co_return Outcome::refused;
    }
    switch (command.context().scope()) {
    case NotificationScope::contact:
        co_return co_await contact(std::move(command));
    case NotificationScope::group:
        co_return co_await group(std::move(command));
    case NotificationScope::journey:
        co_return co_await journey(std::move(command));
    }
    co_return Outcome::refused;
}

bool NotificationActionExecutor::contactStillCurrent(const NotificationActionContext &context) const
{
    const NotificationActionTargets &t = *targets_;
    const QString &peer = context.target();
    // A context without a fingerprint is refused outright rather than compared, so consent alone
    // is not enough when the contact's identity is unknown.
    return t.communicationAllowed() && context.targetFingerprint() &&
           t.contactIdentityFingerprint(peer) == context.targetFingerprint() && !t.blocked(peer) &&
           t.hasConversationConsent(peer);
}

QString NotificationActionExecutor::replyText(const NotificationCommand &command) const
{
    if (command.kind() == NotificationActionKind::reply) {
        return command.input();
    }
    const std::optional<std::int64_t> code = command.express();
    if (!code) {
        return QString();
    }
    // The labels kept with the notification win over the built-in texts, so the reply reads as the
    // button did. An unknown code ends in an empty text, which callers refuse.
    for (const auto &[label, value] : command.context().choices()) {
        if (value == *code) {
            return label;
        }
    }
    for (wendl::ExpressMessage message : wendl::expressMessages) {
        if (std::int64_t(message) == *code) {
            return LocalizedExpressMessage::text(message, *targets_->texts());
        }
    }
    return QString();
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::contact(NotificationCommand command)
{
    NotificationActionTargets &t = *targets_;
    const NotificationActionContext &context = command.context();
    if (!contactStillCurrent(context)) {
        co_return Outcome::refused;
    }
    const std::optional<Message> stored = co_await t.storedMessage(context.reference());
    // Only an incoming text from this very peer to this device can be acted on, and its emergency
    // state must still match the notification's.
    if (!stored || stored->sent || stored->fromDeviceId != context.target() ||
        stored->toDeviceId != t.localDeviceId() || stored->messageType != MessageType::text ||
        !t.showsPrivateMessage(*stored) || stored->sos != context.sos() || stored->sosEnded()) {
        co_return Outcome::refused;
    }
    // The read may have waited: the peer is checked once more.
    if (!contactStillCurrent(context)) {
        co_return Outcome::refused;
    }
    if (command.kind() == NotificationActionKind::read) {
        // The local mark comes first; if it throws, no acknowledgement is sent.
        co_await t.markPrivateMessageRead(stored->uniqueId);
        co_await t.sendReadAck(*stored);
        co_return Outcome::saved;
    }
    if (!isReplyKind(command.kind())) {
        co_return Outcome::refused;
    }
    const QString text = replyText(command);
    // The limit applies to the text as JSON, with quotes and escapes. The three characters a"b
    // take six bytes that way.
    if (text.isEmpty() ||
        qsizetype(wendl::json::writeString(wendl::Json(text.toStdString())).toUtf8().size()) > kMaxReplyJsonBytes) {
        co_return Outcome::refused;
    }
    // Time and id both come from the command, so a repeated command builds a reply with the same
    // two values.
    Message reply(command.gestureAt(), t.localDeviceId(), t.localUserName(), true, context.target(),
                  stored->fromDisplayName, messageId(context.owner(), command.token()));
    reply.message = text;
    reply.express = command.express();
    reply.messageType = MessageType::text;
    reply.normalize();
    co_await t.queueNotification(std::move(reply), command.gestureAt());
    co_return Outcome::saved;
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::group(NotificationCommand command)
{
    NotificationActionTargets &t = *targets_;
    const NotificationActionContext &context = command.context();
    // Unavailable storage raises an error instead of refusing, since it says nothing about whether
    // the command is valid.
    if (!t.groupStorageReady()) {
        wendl::raise<wendl::StateError>("Group storage unavailable");
    }
    const QString own = t.localDeviceId();
    // Run before and after the post is read, as membership may change meanwhile. A notification
    // made at epoch 3 is refused once the group is at 4.
    const auto groupCurrent = [&] {
        const std::optional<PrivateGroup> found = t.group(context.target());
        return found && t.groupPermitted(found->id) && found->accepted && !found->declined &&
               found->joined.contains(own) && found->epoch == context.revision();
    };
    if (!groupCurrent()) {
        co_return Outcome::refused;
    }
    const std::optional<wendl::Json> post = co_await t.groupPost(context.target(), context.reference());
    if (!post || !post->is_object() || !groupCurrent()) {
        co_return Outcome::refused;
    }
    const std::optional<QString> author = stringAt(*post, "author");
    const auto sos = post->find("sos");
    // A missing or non-boolean field counts as false.
    const bool postSos = sos != post->end() && sos->is_boolean() && sos->get<bool>();
    const auto finalStatus = post->find("sosFinalStatus");
    // Any status other than null or the text "info" counts as ended, even one that is not a text.
    const bool ended = finalStatus != post->end() && !finalStatus->is_null() &&
                       !(finalStatus->is_string() && finalStatus->get<std::string>() == "info");
    if (!author || *author == own || t.blocked(*author) || !t.showsGroupMessage(*post) || postSos != context.sos() ||
        ended) {
        co_return Outcome::refused;
    }
    if (command.kind() == NotificationActionKind::read) {
        co_await t.markGroupRead(context.target(), QSet<QString>{context.reference()});
        co_return Outcome::saved;
    }
    if (!isReplyKind(command.kind())) {
        co_return Outcome::refused;
    }
    const QString text = replyText(command);
    // Here the plain UTF-8 bytes are counted, without JSON quoting, so "é" counts as two.
    if (text.isEmpty() || text.toUtf8().size() > kMaxGroupReplyBytes) {
        co_return Outcome::refused;
    }
    NotificationActionTargets::GroupReply reply;
    reply.text = text;
    reply.express = command.express();
    reply.actionToken = command.token();
    reply.actionTime = command.gestureAt();
    reply.expectedEpoch = context.revision();
    co_await t.postGroup(context.target(), std::move(reply));
    co_return Outcome::saved;
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::journey(NotificationCommand command)
{
    NotificationActionTargets &t = *targets_;
    const NotificationActionContext &context = command.context();
    ArrivalSender *sender = t.arrivalSender();
    if (!sender) {
        co_return Outcome::refused;
    }
    const wendl::Future<void> ready = sender->ready();
    co_await ready.settled();
    // Fetched again because the sender may have gone or been replaced during the wait.
    sender = t.arrivalSender();
    const std::optional<OutgoingArrival> trip = sender ? sender->currentTrip() : std::nullopt;
    if (!trip || trip->watch.update().id() != context.reference()) {
        co_return Outcome::refused;
    }
    const wendl::ArrivalCheckIn &checkIn = trip->watch.update();
    // A repeated gesture finds the trip at the revision it made itself.
    const bool repeated = trip->notificationToken == command.token();
    if (checkIn.revision() != context.revision() && !repeated) {
        co_return Outcome::refused;
    }
    // One target without an issue is enough to go on. For an empty target list all_of is true, so
    // a trip without targets is refused as well.
    if (std::all_of(trip->targets.begin(), trip->targets.end(),
                    [&](const PrivateTarget &target) { return sender->targetIssue(target).has_value(); })) {
        co_return Outcome::refused;
    }
    const std::optional<std::int64_t> extension = command.extensionSeconds();
    // A repeat skips these checks, because its first run may already have changed the state or the
    // time left.
    if (!repeated) {
        if (checkIn.state() != wendl::ArrivalState::active) {
            co_return Outcome::refused;
        }
        if (command.kind() == NotificationActionKind::extend) {
            const wendl::Timestamp now = t.protocolNow();
            // Works out, in microseconds, what would be left now. With 600 s added, 30 s remaining
            // at the gesture and 40 s passed since, 590 s are left. Without an extension the same
            // case gives -10 s and is refused.
            const std::int64_t left = (extension ? *extension * 1'000'000 : 0) +
                                      trip->watch.remaining(command.gestureAt()).count() -
                                      (now.micros() - command.gestureAt().micros());
            if (left < 1) {
                co_return Outcome::refused;
            }
        }
    }
    ArrivalGestureContext gesture;
    gesture.activityAt = command.gestureAt();
    gesture.expectedId = context.reference();
    // The revision is the one the notification was made for, even when a repeat finds the trip
    // already further on.
    gesture.expectedRevision = context.revision();
    gesture.notificationToken = command.token();
    if (command.kind() == NotificationActionKind::confirm) {
        co_await sender->finish(wendl::ArrivalState::confirmed, arrivalText(t.texts()), gesture);
        co_return Outcome::saved;
    }
    if (command.kind() == NotificationActionKind::extend && extension) {
        co_await sender->extend(std::chrono::seconds(*extension), arrivalText(t.texts()), gesture);
        co_return Outcome::saved;
    }
    // An extension without seconds ends here, as does any kind other than confirm and extend.
    co_return Outcome::refused;
}

} // namespace wendloper
