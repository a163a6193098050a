#pragma once

// Carries out a gesture on an actionable notification: a reply or quick answer becomes a private
// message or a group post, a read marks the message read. Every gesture is checked again against
// the current state of what it names, so a stale or forged command changes nothing.

#include "model/message.h"
#include "service/notifications/notification_action_model.h"
#include "service/safety/arrival_sender.h"
#include "transport/ports/transport_ports.h"

#include "core/json.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;

// What the executor reads and calls of the other services.
class NotificationActionTargets {
public:
    virtual ~NotificationActionTargets() = default;

    virtual bool communicationAllowed() const = 0;
    virtual QString ownPublicId() const = 0;
    virtual wendl::Timestamp protocolNow() const = 0;
    virtual QString localDeviceId() const = 0;
    virtual QString localUserName() const = 0;
    virtual std::shared_ptr<const AppLocalizations> texts() const = 0;

    // Contacts.
    virtual std::optional<QString> contactIdentityFingerprint(const QString &peerId) const = 0;
    virtual bool blocked(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) = 0;
    virtual bool showsPrivateMessage(const Message &message) const = 0;
    virtual QCoro::Task<> markPrivateMessageRead(QString uniqueId) = 0;
    virtual QCoro::Task<> sendReadAck(Message message) = 0;
    virtual QCoro::Task<> queueNotification(Message message, wendl::Timestamp gestureAt) = 0;

    // Groups.
    virtual bool groupStorageReady() const = 0;
    virtual std::optional<PrivateGroup> group(const QString &groupId) const = 0;
    virtual bool groupPermitted(const QString &groupId) const = 0;
    virtual QCoro::Task<std::optional<wendl::Json>> groupPost(QString groupId, QString postId) = 0;
    virtual bool showsGroupMessage(const wendl::Json &post) const = 0;
    virtual QCoro::Task<> markGroupRead(QString groupId, QSet<QString> postIds) = 0;
    struct GroupReply {
        QString text;
        std::optional<std::int64_t> express;
        QString actionToken;
        wendl::Timestamp actionTime;
        std::int64_t expectedEpoch = 0;
    };
    virtual QCoro::Task<> postGroup(QString groupId, GroupReply reply) = 0;

    // The own trip's sender; none where no arrival sender runs.
    virtual ArrivalSender *arrivalSender() = 0;
};

class NotificationActionExecutor {
public:
    static constexpr qsizetype kMaxReplyJsonBytes = 12000;
    static constexpr qsizetype kMaxGroupReplyBytes = 2048;

    explicit NotificationActionExecutor(std::shared_ptr<NotificationActionTargets> targets)
        : targets_(std::move(targets))
    {
    }

    QCoro::Task<NotificationActionOutcome> operator()(NotificationCommand command) { return call(std::move(command)); }
    QCoro::Task<NotificationActionOutcome> call(NotificationCommand command);

    // The unique id of the private message a reply gesture creates.
    static QString messageId(const QString &owner, const QString &token);
    // The fallback text sent beside a revision of the own trip.
    static ArrivalTextBuilder arrivalText(std::shared_ptr<const AppLocalizations> texts);

private:
    QCoro::Task<NotificationActionOutcome> contact(NotificationCommand command);
    QCoro::Task<NotificationActionOutcome> group(NotificationCommand command);
    QCoro::Task<NotificationActionOutcome> journey(NotificationCommand command);
    bool contactStillCurrent(const NotificationActionContext &context) const;
    // The reply's text: the typed text, or the chosen answer's label or phrase.
    QString replyText(const NotificationCommand &command) const;

    std::shared_ptr<NotificationActionTargets> targets_;
};

} // namespace wendloper
