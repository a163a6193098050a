#pragma once

#include "model/device.h"
#include "model/message.h"
#include "repository/message_row_store.h"
#include "service/core/app_lifecycle.h"
#include "service/messaging/message_history_guards.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AppServices;
class DatabaseService;
class ErrorHandlerService;

// The one way the message service and the screens read and change stored private messages. Reads
// report a database failure and answer empty; updates and erasures report and raise again. Every
// erasure runs through the history guards and the erasure hooks of the registered features.
class MessageRepository : public AppComponent {
    Q_OBJECT

public:
    static constexpr int kPageSize = 20;
    // The file paths a conversation's erasure reads at a time.
    static constexpr int kErasedFilesPage = 500;

    explicit MessageRepository(AppServices &services);
    ~MessageRepository() override;

    MessageHistoryGuards &historyGuards() { return *historyGuards_; }

    QCoro::Task<std::optional<Message>> getMessageByUniqueId(QString uniqueId);
    // One page, newest first; `sent` read as coming from `firstId`. With a key, the page older
    // than it.
    QCoro::Task<std::vector<Message>> getMessagesForChat(QString firstId, QString secondId,
                                                         std::optional<ChatPageKey> before = {});
    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(QString currentUserId);
    QCoro::Task<std::map<QString, std::int64_t>> getMessageStatistics(QString deviceId);
    QCoro::Task<bool> hasConversationHistory(QString partnerId);
    // Failures reach the caller unreported.
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<QString> uniqueIds);

    // Stores the message with its text digest; none after a reported failure.
    // MessageAdmissionCancelled passes through unreported.
    // `alongside` writes in the insertion's transaction.
    QCoro::Task<std::optional<std::int64_t>> saveMessage(Message message, std::function<bool()> canAdmit = {},
                                                         MessageRowStore::Alongside alongside = {});
    // saveMessage for a received message: a row stored under its uniqueId comes back as it stands,
    // in the same transaction, and nothing is written or reported.
    QCoro::Task<std::optional<MessageRowStore::Insertion>> saveIncoming(Message message, std::function<bool()> canAdmit,
                                                                        MessageRowStore::Alongside alongside);
    QCoro::Task<> updateMessageStatus(QString uniqueId, MessageStatus status);
    // The retry count and then the status, in one transaction that reads the row back; failures
    // as updateMessageStatus.
    QCoro::Task<WrittenMessageRow> updateRetryCountAndStatus(QString uniqueId, int retryCount,
                                                                       MessageStatus status);
    QCoro::Task<> updateMessageWithFile(QString uniqueId, QString filePath);
    QCoro::Task<> updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId);
    // Failures reach the caller unreported.
    QCoro::Task<> markPrivateMessagesRead(std::vector<QString> uniqueIds);
    QCoro::Task<> upsertDeviceInfo(Device device);
    QCoro::Task<> enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep);

    QCoro::Task<> deleteConversation(QString firstId, QString secondId);
    // True when everything was erased: false while the private groups are not loaded or when an
    // attachment could not be deleted.
    QCoro::Task<bool> deleteAllMessages();
    QCoro::Task<> deleteMessage(QString uniqueId);

    // Closes the history guards (a running erasure finishes first) and the change stream.
    QCoro::Task<> onClose() override;

Q_SIGNALS:
    // The stored history changed; nothing once closed.
    void changes();

private:
    using Step = std::function<QCoro::Task<>()>;

    DatabaseService &database();
    ErrorHandlerService &errorHandler();
    void report(const QString &text, const char *operation, const std::optional<wendl::Json> &context = std::nullopt);
    void reportSystem(const QString &text);
    void emitChange();
    QString currentUserId() const;

    // The delete steps; `erasure` is the arrival stores' part, handed to the database's delete.
    QCoro::Task<> eraseConversationRows(QString firstId, QString secondId, ArrivalErasure erasure);
    QCoro::Task<> eraseAllRows(std::shared_ptr<bool> complete, ArrivalErasure erasure);
    QCoro::Task<> eraseMessageRow(QString uniqueId, ArrivalErasure erasure);
    // Deletes an attachment through the registered store; false when that failed.
    QCoro::Task<bool> deleteAttachment(QString path);

    std::unique_ptr<MessageHistoryGuards> historyGuards_;
    DatabaseService *database_ = nullptr;
    ErrorHandlerService *errorHandler_ = nullptr;
};

} // namespace wendloper
