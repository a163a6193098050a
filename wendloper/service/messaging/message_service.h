#pragma once

#include "model/message.h"
#include "service/core/app_lifecycle.h"
#include "service/messaging/message_inbox.h"
#include "service/messaging/message_outbox.h"
#include "service/messaging/message_repository_participants.h"
#include "service/messaging/message_service_state.h"

#include "core/async.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace wendloper {

class MessageFiles;
struct MessageFileDependencies;

// The one-to-one message pipeline: the sending side (outbox) and the receiving side (inbox) over
// one shared state, with the three message streams and the 60 s maintenance.
class MessageService : public AppLifecycle, public MessageFileHistory {
    Q_OBJECT

public:
    static constexpr wendl::Micros kMaintenanceInterval = std::chrono::seconds(60);

    MessageService(MessageDependencies dependencies, MessageFileHooks files = {});
    ~MessageService() override;

    QCoro::Task<std::optional<Message>> sendMessage(QString text, QString recipientId, QString recipientName,
                                                    std::optional<Message> draft = std::nullopt,
                                                    std::optional<std::int64_t> express = std::nullopt,
                                                    bool isRetry = false)
    {
        return outbox_.sendMessage(std::move(text), std::move(recipientId), std::move(recipientName),
                                   std::move(draft), express, isRetry);
    }
    // SOS, SOS updates, check-ins and notification replies.
    QCoro::Task<Message> queueControl(Message message, MessageOutbox::ControlFlags flags)
    {
        return outbox_.queueControl(std::move(message), std::move(flags));
    }
    QCoro::Task<> retryMessage(Message message, bool userInitiated = false)
    {
        return outbox_.retryMessage(std::move(message), userInitiated);
    }
    QCoro::Task<> resumePendingMessages(QString peerId, bool pendingOnly = false)
    {
        return outbox_.resumePendingMessages(std::move(peerId), pendingOnly);
    }
    QCoro::Task<> resumeAfterSessionLoss(QString peerId) { return outbox_.resumeAfterSessionLoss(std::move(peerId)); }
    QCoro::Task<> checkOutbox() { return outbox_.checkOutbox(); }
    QCoro::Task<> recordRelayAcceptance(QString uniqueId);
    void notifyMessageUpdated(const Message &message) { publishUpdated(message); }

    QCoro::Task<> onReceiveApplication(QString peerId, ApplicationEnvelope envelope,
                                       std::function<bool()> canAdmit = {})
    {
        return inbox_.onReceiveApplication(std::move(peerId), std::move(envelope), std::move(canAdmit));
    }
    QCoro::Task<> onReceiveBytes(QString deviceId, QByteArray bytes)
    {
        return inbox_.onReceiveBytes(std::move(deviceId), std::move(bytes));
    }
    QCoro::Task<> sendHeartbeatMessage(QString deviceId, QString heartbeat)
    {
        return inbox_.sendHeartbeatMessage(std::move(deviceId), std::move(heartbeat));
    }
    QCoro::Task<Message> queueNotification(Message message, wendl::Timestamp gestureAt)
    {
        return inbox_.queueNotification(std::move(message), gestureAt);
    }
    // False once closed, when the clip is no longer wanted or no file side is attached.
    QCoro::Task<bool> admitTalkieClip(QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                      QString peerName);

    // The start-up restore, made once.
    wendl::Future<void> ready();
    void onInit() override;
    QCoro::Task<> onClose() override;
    QCoro::Task<> duringFileHistoryErasure(HistoryErasureAction action) override;

    FileHistoryGate &fileHistoryGate() { return state_.fileGate; }

    // Builds the file side over these collaborators; before it, files are ignored.
    void attachFiles(MessageFileDependencies dependencies);
    MessageFiles &files() const { return *files_; }
    // The file side, or none before attachFiles.
    MessageFiles *attachedFiles() const { return files_.get(); }

Q_SIGNALS:
    // Each received text once, when it is first stored.
    void incomingMessages(const Message &message);
    // Every message whose stored state changed.
    void updatedMessages(const Message &message);
    // Received push-to-talk clips.
    void readyTalkies(const Message &message);

private:
    void publishUpdated(const Message &message);
    void maintain();

    MessagingState state_;
    MessageOutbox outbox_;
    MessageInbox inbox_;
    std::unique_ptr<MessageFiles> files_;
    std::optional<wendl::Future<void>> ready_;
    std::unique_ptr<wendl::Timer> maintenance_;
    QMetaObject::Connection statusConnection_;
    QMetaObject::Connection retryConnection_;
    bool streamsClosed_ = false;
};

} // namespace wendloper
