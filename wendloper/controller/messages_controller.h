#pragma once

// The controller of private conversations: the open conversation's message list in pages of 20,
// kept current from the message service's streams; read marking and read receipts; which
// arrivals raise notifications; and the chat page's sending actions (texts, files, images,
// voice messages) and history operations.

#include "controller/chat_messages_model.h"
#include "model/message.h"
#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"

#include "core/async.h"
#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;
class AppServices;
class AttachmentFile;

class MessagesController final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr int kPageSize = 20;
    // The largest file on the older route, and on the secure route.
    static constexpr std::int64_t kOlderRouteBytes = 33'554'432;
    static constexpr std::int64_t kSecureRouteBytes = 2'000'000'000;
    // Saved files up to this size are read whole; larger ones are copied on disk.
    static constexpr std::int64_t kWholeReadBytes = 33'554'432;

    using CopyFile = std::function<QCoro::Task<>(QString from, QString to)>;

    // `services` and `time` must outlive the controller.
    MessagesController(AppServices &services, wendl::TimeSource &time, Logger log);
    ~MessagesController() override;

    void onInit() override;
    // Closes once; a second call awaits the same close.
    QCoro::Task<> onClose() override;
    void didChangeAppLifecycleState(bool resumed);

    ChatMessagesModel &chatMessages() { return chatMessages_; }
    const QList<Message> &messages() const { return chatMessages_.messages(); }

    std::optional<QString> currentDeviceId() const { return currentDeviceId_; }
    void setCurrentDeviceId(std::optional<QString> peerId) { currentDeviceId_ = std::move(peerId); }
    bool isChatVisible() const { return isChatVisible_.value(); }
    void setChatVisible(bool visible) { isChatVisible_ = visible; }
    QBindable<bool> bindableChatVisible() { return &isChatVisible_; }
    QBindable<bool> bindableSendingFile() { return &isSendingFile_; }
    QBindable<bool> bindableLoadingMore() { return &isLoadingMore_; }
    QBindable<bool> bindableHasMore() { return &hasMore_; }
    QBindable<bool> bindableReviewingVoiceMessage() { return &isReviewingVoiceMessage_; }
    bool isSendingFile() const { return isSendingFile_.value(); }
    bool isLoadingMore() const { return isLoadingMore_.value(); }
    bool hasMore() const { return hasMore_.value(); }
    bool isReviewingVoiceMessage() const { return isReviewingVoiceMessage_.value(); }
    std::optional<QString> reviewFile() const { return reviewFile_; }

    QCoro::Task<> openChatWith(QString peerId);
    QCoro::Task<> loadMoreMessages();
    void closeChat();
    QCoro::Task<> markConversationAsRead(QString peerId);

    QCoro::Task<> onSendMessage(QString text, QString peerId, QString peerName,
                                std::optional<std::int64_t> express = std::nullopt,
                                std::optional<wendl::SharedLocation> location = std::nullopt);
    QCoro::Task<> pickAndSendFile(QString peerId, QString peerName);
    // The gallery is the one source on this platform.
    QCoro::Task<> pickAndSendImage(QString peerId, QString peerName);

    QCoro::Task<bool> startVoiceMessageRecording();
    QCoro::Task<> stopAndReviewVoiceMessage();
    QCoro::Task<> sendReviewedVoiceMessage(QString peerId, QString peerName);
    void cancelVoiceMessageRecording();

    QCoro::Task<> deleteMessage(QString uniqueId);
    QCoro::Task<> clearChatHistory(QString peerId);
    QCoro::Task<bool> clearAllMessageHistory();
    QCoro::Task<bool> hasConversationHistory(QString peerId);
    QCoro::Task<std::map<QString, std::int64_t>> getMessageStatistics();
    QCoro::Task<> saveFileToPublicDirectory(Message message);

    // The copy step of attachments; tests slow it down.
    void setCopyFile(CopyFile copy) { copyFile_ = std::move(copy); }

Q_SIGNALS:
    // A send or an arrival put a message at the newest end of the list.
    void events();

private:
    void _onNewMessageReceived(const Message &message);
    void _onMessageUpdated(const Message &message);
    QCoro::Task<> _processAndSendFile(QString path, QString peerId, QString peerName,
                                      std::optional<QString> fileName = std::nullopt,
                                      bool releasePickedCopy = false);
    QCoro::Task<> _sendPortableAttachment(std::shared_ptr<const AttachmentFile> file, QString peerId,
                                          QString peerName, bool optimizeImage = false,
                                          std::function<void()> releaseSource = {});
    QCoro::Task<std::optional<QString>> _copyAttachment(QString path);
    QCoro::Task<std::optional<QString>> _storeAttachmentCopy(QString path);
    void _attachmentError(std::optional<std::int64_t> fastRouteBytes = std::nullopt, bool imagePreparation = false,
                          bool tooLarge = false, std::int64_t limit = kOlderRouteBytes);
    QCoro::Task<> _close();

    QString currentUserId() const;
    QString currentUserName() const;
    bool showsPrivateMessage(const Message &message) const;
    bool hasNavigationContext() const;
    std::shared_ptr<const AppLocalizations> texts() const;
    void showMessage(const QString &title, const QString &text) const;
    // Starts `task` without waiting; its failure is logged.
    void start(QCoro::Task<> task, const char *what);

    AppServices &services_;
    wendl::TimeSource &time_;
    Logger log_;
    ChatMessagesModel chatMessages_;
    std::optional<QString> currentDeviceId_;
    QProperty<bool> isChatVisible_{false};
    bool isAppInForeground_ = true;
    QProperty<bool> isSendingFile_{false};
    QProperty<bool> isLoadingMore_{false};
    QProperty<bool> hasMore_{true};
    std::uint64_t loadGeneration_ = 0;
    QProperty<bool> isReviewingVoiceMessage_{false};
    std::optional<QString> reviewFile_;
    std::map<std::uint64_t, wendl::Future<std::optional<QString>>> pendingCopies_;
    std::uint64_t copyCount_ = 0;
    CopyFile copyFile_;
    std::optional<wendl::Future<void>> closing_;
    std::vector<QMetaObject::Connection> subscriptions_;
    wendl::Liveness alive_;
};

} // namespace wendloper
