#pragma once

#include "model/message.h"
#include "repository/arrival_history.h"
#include "repository/database_errors.h"
#include "repository/message_revision.h"
#include "repository/sqlite_connection.h"

#include "core/time_source.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace wendloper {

class DatabaseConnection;

// Where an older chat page starts: the oldest row a caller holds, by its stored time and row id.
struct ChatPageKey {
    wendl::Timestamp dateTime;
    std::int64_t id = 0;
};

// One row of the conversation list.
struct ConversationSummary {
    QString deviceId;
    QString lastActivity;
    std::int64_t unread = 0;
    std::optional<QString> preview;
    std::optional<QString> fileName;
    std::optional<std::int64_t> express;
    QString username;
    std::int64_t age = 0;
    QString gender;
};

// The named arguments of a status change.
struct MessageStatusUpdate {
    std::function<bool()> canAdmit;
    std::optional<wendl::Timestamp> deliveredAt;
    std::optional<wendl::Timestamp> readAt;
};

// A row read back inside the change that wrote it, with the message revision it stays current at
// (none when another change ran alongside).
struct WrittenMessageRow {
    std::optional<Message> row;
    std::optional<std::int64_t> currentAt;
};

// The rows of the messages table: how a Message becomes a row and a row a Message, the one
// insertion path, the guarded status changes, the queries and the retention rule. Each operation
// opens the connection, runs alone and reports failures by the one error rule: DatabaseException
// with the operation's text, except where a line says unwrapped. The insertions and
// updateRetryCountAndStatus count themselves as message changes; the database service counts the
// other writes.
class MessageRowStore {
public:
    static constexpr int kMaxIdsPerLookup = 512;
    static constexpr int kPendingPage = 256;
    static constexpr int kSosListLimit = 128;

    // `revision` and `ingress` belong to the database service and outlive the store.
    MessageRowStore(DatabaseConnection &connection, const wendl::TimeSource &time, MessageRevision &revision,
                    const ArrivalIngressHook &ingress);
    ~MessageRowStore();

    // The current time in the message time format.
    QString creationTimestamp() const;

    // Writes that belong in the insertion's transaction, given the row's id.
    using Alongside = std::function<void(DatabaseTransaction &, std::int64_t id)>;

    // Stores `message` once: the same uniqueId between the same devices gives the stored row's
    // id; between other devices it fails. `canAdmit` is asked before and after the write; a
    // received check-in is recorded through the arrival ingress and `alongside` runs, in the same
    // transaction, before the last ask. After a received check-in the ingress is woken.
    // DatabaseException "Failed to insert message (<type>)"; MessageAdmissionCancelled unwrapped.
    QCoro::Task<std::int64_t> insertMessage(Message message, std::function<bool()> canAdmit,
                                            std::optional<QString> messageHash, Alongside alongside = {});
    // What a received message's insertion met: the row already stored under its uniqueId, whoever
    // sent it (nothing is written then), or the id of the row it stored.
    struct Insertion {
        std::optional<Message> existing;
        std::int64_t id = 0;
    };
    // insertMessage for a received message, with the lookup of its uniqueId in the same
    // transaction: a stored row is answered as it stands instead of being refused or stored again.
    QCoro::Task<Insertion> insertIncoming(Message message, std::function<bool()> canAdmit,
                                          std::optional<QString> messageHash, Alongside alongside);
    // Moves a row to `status` when the transition guard allows it; otherwise nothing changes.
    QCoro::Task<> updateMessageByUniqueId(QString uniqueId, MessageStatus status, MessageStatusUpdate options);
    // The retry count, then the guarded status change, in one transaction that reads the row back.
    // DatabaseException "Failed to update message by unique ID: ...".
    QCoro::Task<WrittenMessageRow> updateRetryCountAndStatus(QString uniqueId, int count, MessageStatus status);
    // The guarded status change and the undelivered count inside a caller's transaction.
    void updateMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId, MessageStatus status) const;
    static std::int64_t queuedMessageCount(DatabaseTransaction &tx, const QString &senderId,
                                           const QString &recipientId);
    // getMessageByUniqueId and getPrivateMessageByUniqueId inside a caller's transaction.
    std::optional<Message> getMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId) const;
    std::optional<Message> getPrivateMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId) const;
    QCoro::Task<> updateMessageWithFile(QString uniqueId, QString filePath);
    QCoro::Task<> updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId);
    // Unwrapped.
    QCoro::Task<> updateRetryCount(QString uniqueId, int count);
    // Unwrapped.
    QCoro::Task<> markPrivateMessagesRead(std::vector<QString> uniqueIds);
    // Unwrapped; true exactly when this call claimed the clip.
    QCoro::Task<bool> claimTalkiePlayback(QString uniqueId, QString senderId, QString recipientId,
                                          std::optional<QString> groupId);
    QCoro::Task<> enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep);

    QCoro::Task<std::optional<Message>> getMessageByUniqueId(QString uniqueId);
    QCoro::Task<std::optional<Message>> getPrivateMessageByUniqueId(QString uniqueId);
    // The reads below up to latestReceivedAt are unwrapped, except getMessagesForChat,
    // getConversationPartners, hasConversation and getMessageStatistics.
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<QString> uniqueIds);
    // Newest first, by time then row id; with a key, the rows older than it.
    QCoro::Task<std::vector<Message>> getMessagesForChat(QString firstId, QString secondId, int limit,
                                                         std::optional<ChatPageKey> before);
    QCoro::Task<std::vector<Message>> getPendingMessages(QString senderId, QString recipientId);
    QCoro::Task<std::vector<Message>> pendingPrivateMessages(QString senderId);
    QCoro::Task<std::vector<Message>> pendingPrivateFiles(QString senderId, std::optional<QString> recipientId);
    QCoro::Task<std::int64_t> queuedMessageCount(QString senderId, QString recipientId);
    QCoro::Task<std::vector<Message>> incomingSos(QString ownId);
    QCoro::Task<std::vector<Message>> endedIncomingSos(QString ownId);
    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(QString currentUserId,
                                                                          std::vector<QString> hiddenMessageIds,
                                                                          std::vector<QString> mutedSenderIds);
    QCoro::Task<bool> hasConversation(QString a, QString b);
    QCoro::Task<std::map<QString, std::int64_t>> getMessageStatistics(QString id);
    QCoro::Task<std::optional<wendl::Timestamp>> latestReceivedAt(QString peerId);
    // Every distinct non-empty filePath; DatabaseException "Failed to list attachment paths: ...".
    QCoro::Task<std::set<QString>> attachmentPaths();
    // Up to `limit` distinct non-empty file paths of a private conversation that sort after
    // `after`, in order; DatabaseException "Failed to list conversation files: ...".
    QCoro::Task<std::vector<QString>> conversationAttachmentPaths(QString firstId, QString secondId, QString after,
                                                                  int limit);

private:
    // The rows of "SELECT * FROM messages WHERE " + `sql`, mapped with `currentUserId`.
    QCoro::Task<std::vector<Message>> select(DatabaseFailure failure, SqlText sql, SqliteValues values,
                                             std::optional<QString> currentUserId = std::nullopt);
    QCoro::Task<std::optional<Message>> selectFirst(QString where, QString uniqueId);
    std::vector<Message> rows(SqliteConnection &c, const SqlText &sql, const SqliteValues &values,
                              const std::optional<QString> &currentUserId) const;
    QString nowLocal() const { return time_.now().toIsoLocalShort(); }

    DatabaseConnection &connection_;
    const wendl::TimeSource &time_;
    MessageRevision &revision_;
    const ArrivalIngressHook &ingress_;
    // The column positions of each reused statement's rows, resolved on its first row.
    struct ColumnCache;
    std::unique_ptr<ColumnCache> columns_;
};

} // namespace wendloper
