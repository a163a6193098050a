#pragma once

#include "model/device.h"
#include "model/message.h"
#include "repository/arrival_history.h"
#include "repository/database_connection.h"
#include "repository/database_errors.h"
#include "repository/database_schema.h"
#include "repository/history_store.h"
#include "repository/message_revision.h"
#include "repository/message_row_store.h"
#include "repository/peer_device_store.h"
#include "service/storage/incoming_file_records.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/protocol_clock.h"
#include "files/file_chunk_inventory.h"

#include <QCoro/QCoroTask>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

namespace wendloper {

// The one database of the system: owns its connection (opened on first use at the current schema
// version, closed once), the history generations and the message change counters, and runs its
// operations through the stores of the repository layer. All calls come from the event-loop
// thread.
class DatabaseService {
public:
    static constexpr int kSchemaVersion = DatabaseSchema::kVersion;
    static QString fileName() { return DatabaseConnection::fileName(); }

    using DirectoryProvider = DatabaseConnection::DirectoryProvider;

    // `connection` is the database's connection, not yet open (databaseConnection() of the
    // platform layer). `time` drives the service's own protocol clock and the wall-clock times of
    // stored records; it must outlive the service.
    DatabaseService(std::unique_ptr<DatabaseConnection> connection, const wendl::TimeSource &time);
    DatabaseService(const DatabaseService &) = delete;
    DatabaseService &operator=(const DatabaseService &) = delete;
    ~DatabaseService();

    // The open connection. Concurrent first calls share one open; a failed open is retried by
    // the next call. StateError "Database service is closed" after close(); DatabaseException
    // "Failed to initialize database: ..." when the open fails; UpdateRequiredError, leaving the
    // file untouched, when the file was written by a newer schema.
    QCoro::Task<std::shared_ptr<Database>> database() { return connection_->database(); }

    // Closes the connection once; every call returns the first call's completion.
    wendl::Future<void> close();
    bool isClosed() const { return connection_->isClosed(); }

    // The service's own protocol clock (separate from the transport's).
    wendl::Timestamp incomingFileNow() const { return clock_.now(); }
    // The wall clock, for record times such as feature_records.updated.
    const wendl::TimeSource &timeSource() const { return time_; }

    // Runs `action` (a coroutine) counted as a message change. Takes no lock: changes may
    // interleave at their awaits.
    template<typename Action>
    auto withMessageMutation(Action action) -> std::invoke_result_t<Action>
    {
        using Result = typename std::invoke_result_t<Action>::value_type;
        MessageRevision::Change change(revision_);
        if constexpr (std::is_void_v<Result>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }
    int activeMessageMutations() const { return revision_.active(); }
    std::int64_t messageMutationSequence() const { return revision_.sequence(); }

    // History generations: stores capture one when they start working on history and stop being
    // current once it differs.
    std::int64_t publicHistoryGeneration() const { return publicHistoryGeneration_; }
    std::int64_t bitchatHistoryGeneration() const { return bitchatHistoryGeneration_; }
    // Ticks when Bitchat history is retired or settled; an empty bindable once closed.
    QBindable<std::int64_t> bitchatHistoryChanges();

    void retirePublicHistory() { ++publicHistoryGeneration_; }
    void retireBitchatHistory();

    // Runs `action` (a coroutine) as a Bitchat history erasure: the history is retired first and
    // counts as unsettled until the action ends. StateError "Database is closed" once closed.
    template<typename Action>
    auto withBitchatHistoryErasure(Action action) -> std::invoke_result_t<Action>
    {
        using Result = typename std::invoke_result_t<Action>::value_type;
        if (isClosed()) {
            wendl::raise<wendl::StateError>("Database is closed");
        }
        std::uint64_t erasure = ++lastBitchatErasure_;
        pendingBitchatErasures_.push_back({erasure, wendl::Completer<void>()});
        retireBitchatHistory();
        struct End {
            DatabaseService *service;
            std::uint64_t erasure;
            ~End() { service->finishBitchatErasure(erasure); }
        } end{this, erasure};
        if constexpr (std::is_void_v<Result>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }
    // Completes once no Bitchat history erasure is running (including ones started meanwhile).
    QCoro::Task<> bitchatHistorySettled();

    // ---- message rows ----

    QString messageCreationTimestamp() const;
    // The message rows, for the writes that count themselves as message changes: the insertions
    // and updateRetryCountAndStatus.
    MessageRowStore &messageRows() { return messages_; }
    using StatusUpdate = MessageStatusUpdate;
    // Moves a row to `status` when the transition guard allows it; otherwise nothing changes.
    QCoro::Task<> updateMessageByUniqueId(QString uniqueId, MessageStatus status,
                                          StatusUpdate options = {});
    QCoro::Task<> updateMessageWithFile(QString uniqueId, QString filePath);
    QCoro::Task<> updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId);
    QCoro::Task<> updateRetryCount(QString uniqueId, int count);
    // No message changed since the row was written: it is what a read now would give.
    bool isCurrent(const WrittenMessageRow &written) const
    {
        return written.currentAt && messageRevision() == written.currentAt;
    }
    // Inside an insertion's `alongside` step.
    void updateMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId, MessageStatus status) const
    {
        messages_.updateMessageByUniqueId(tx, uniqueId, status);
    }
    static std::int64_t queuedMessageCount(DatabaseTransaction &tx, const QString &senderId,
                                           const QString &recipientId)
    {
        return MessageRowStore::queuedMessageCount(tx, senderId, recipientId);
    }
    std::optional<Message> getMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId) const
    {
        return messages_.getMessageByUniqueId(tx, uniqueId);
    }
    std::optional<Message> getPrivateMessageByUniqueId(DatabaseTransaction &tx, const QString &uniqueId) const
    {
        return messages_.getPrivateMessageByUniqueId(tx, uniqueId);
    }
    // The message revision: it moves at the start and the end of every message change. None
    // while a change runs or once closed, when no row read can be known to be current.
    std::optional<std::int64_t> messageRevision() const { return revision_.current(isClosed()); }
    QCoro::Task<> markPrivateMessagesRead(std::vector<QString> uniqueIds);
    // True exactly once per received, delivered push-to-talk clip with its file present.
    QCoro::Task<bool> claimTalkiePlayback(QString uniqueId, QString senderId, QString recipientId,
                                          std::optional<QString> groupId = std::nullopt);
    QCoro::Task<> enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep);

    QCoro::Task<std::optional<Message>> getMessageByUniqueId(QString uniqueId);
    QCoro::Task<std::optional<Message>> getPrivateMessageByUniqueId(QString uniqueId);
    static constexpr int kMaxIdsPerLookup = MessageRowStore::kMaxIdsPerLookup;
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<QString> uniqueIds);
    QCoro::Task<std::vector<Message>> getMessagesForChat(QString firstId, QString secondId,
                                                         int limit, std::optional<ChatPageKey> before = {});
    QCoro::Task<std::vector<Message>> getPendingMessages(QString senderId, QString recipientId);
    QCoro::Task<std::vector<Message>> pendingPrivateMessages(QString senderId);
    QCoro::Task<std::vector<Message>> pendingPrivateFiles(QString senderId,
                                                          std::optional<QString> recipientId);
    QCoro::Task<std::int64_t> queuedMessageCount(QString senderId, QString recipientId);
    QCoro::Task<std::vector<Message>> incomingSos(QString ownId);
    QCoro::Task<std::vector<Message>> endedIncomingSos(QString ownId);
    QCoro::Task<std::vector<ConversationSummary>>
    getConversationPartners(QString currentUserId, std::vector<QString> hiddenMessageIds,
                            std::vector<QString> mutedSenderIds);
    QCoro::Task<bool> hasConversation(QString a, QString b);
    QCoro::Task<std::map<QString, std::int64_t>> getMessageStatistics(QString id);
    QCoro::Task<std::optional<wendl::Timestamp>> latestReceivedAt(QString peerId);
    // Every distinct non-empty filePath of the messages table.
    QCoro::Task<std::set<QString>> attachmentPaths();
    // One page of a private conversation's file paths, as MessageRowStore gives them.
    QCoro::Task<std::vector<QString>> conversationAttachmentPaths(QString firstId, QString secondId, QString after,
                                                                  int limit);

    // The arrival admission queue, set by the arrival ingress; none means no check-ins are kept.
    void setArrivalIngressStore(ArrivalIngressStore *store) { arrivalIngress_.store = store; }
    ArrivalIngressStore *arrivalIngressStore() const { return arrivalIngress_.store; }
    // Called after a received check-in was stored; errors it raises are ignored.
    void setArrivalIngressWake(std::function<void()> wake) { arrivalIngress_.wake = std::move(wake); }
    // The installed hook, so that its installer can tell whether it is still its own.
    const std::function<void()> &arrivalIngressWake() const { return arrivalIngress_.wake; }
    void signalArrivalIngress() const { arrivalIngress_.signal(); }

    // ---- history ----

    // Runs `action` (a coroutine taking ArrivalErasure) with `erasure` handed to it; the deletes
    // the action makes with it apply the erasure's plans in their transaction.
    template<typename Action>
    auto withArrivalErasure(ArrivalHistoryTransaction &erasure, Action action)
        -> std::invoke_result_t<Action, ArrivalErasure>
    {
        return action(ArrivalErasure{&erasure});
    }
    QCoro::Task<> deleteMessage(QString uniqueId, ArrivalErasure erasure = {});
    QCoro::Task<> deleteConversation(QString firstId, QString secondId, ArrivalErasure erasure = {});
    QCoro::Task<std::int64_t> deleteAllMessages(ArrivalErasure erasure = {});

    // ---- peers ----

    QCoro::Task<> saveConnection(QString deviceId, QString endpointId, QString endpointName);
    QCoro::Task<> updateConnection(QString endpointId, QString oldDeviceId, QString newDeviceId);
    QCoro::Task<> removeConnection(QString endpointId);
    QCoro::Task<> upsertDeviceInfo(Device device);

    // ---- private incoming files ----
    //
    // The private domain of incoming_files and incoming_chunks. Each call runs in a transaction of
    // its own and, failing, leaves the tables as they were; the errors of IncomingFileRecords and
    // IncomingFileSlots (capacity, domain, batch) pass through unchanged.

    static inline const QString kIncomingFileStopPrefix = IncomingFileStore::kStopPrefix;
    static constexpr int kIncomingFileStopsPerSender = 100;
    static constexpr int kIncomingFileStopsInAll = 512;

    // Binds a received file message's file to its sender, size and (when known) hash, and claims a
    // receive slot for a small file. ArgumentError "Invalid attachment size", FormatError "Invalid
    // attachment digest", StateError "Conflicting attachment digest" / "Conflicting file metadata".
    QCoro::Task<> beginIncomingFile(QString fileId, QString sender, std::int64_t size,
                                    std::optional<QString> hash);
    // StateError "Small attachment binding unavailable" unless a small file of `sender` is bound.
    QCoro::Task<std::set<QString>> reserveIncomingFileSlot(QString fileId, QString sender);

    // One data chunk (bytes and offset), or the hash sent with the sender's final message.
    struct IncomingChunkWrite {
        std::optional<QByteArray> bytes = std::nullopt;
        std::optional<std::int64_t> offset = std::nullopt;
        std::optional<QString> hash = std::nullopt;
    };
    // StateError "Missing file metadata", FormatError "Invalid file chunk", StateError
    // "Conflicting file chunk" / "Conflicting file hash".
    QCoro::Task<> persistIncomingChunk(QString fileId, QString sender, IncomingChunkWrite chunk);
    // A batch of 1 to 4 chunks, checked before the database is opened.
    QCoro::Task<> persistIncomingChunks(QString fileId, QString sender,
                                        std::vector<IncomingFileChunk> chunks);
    // The chunks of a private file, ascending by offset.
    QCoro::Task<std::vector<IncomingChunkRow>> incomingChunks(QString fileId);
    QCoro::Task<std::optional<IncomingFileRow>> incomingFile(QString fileId);
    // The private incoming files of `sender` above `minSize` bytes.
    QCoro::Task<std::vector<IncomingFileRow>> incomingFilesOf(QString sender, std::int64_t minSize);
    // What the sender still has to send, in 6144-byte chunks: `stopped` for a cancelled message,
    // complete for a stored one. Binds the file when it is not yet bound.
    QCoro::Task<wendl::FileChunkInventory> incomingFileInventory(QString fileId, QString sender,
                                                                 QString recipient,
                                                                 std::int64_t size, QString hash);
    // Drops the stored chunks and keeps the binding, so the file starts over.
    QCoro::Task<> discardIncomingChunks(QString fileId, QString sender, QString hash);
    // Delivers the message with its stored file and forgets the binding and chunks. StateError
    // "Missing file message" when no message that is not cancelled has the id.
    QCoro::Task<> completeIncomingFile(QString fileId, QString path);
    // The user or a rule stops the file: the message becomes "cancelled" (unless already received)
    // and a stop record remembers it for a day. `now` is the caller's protocol time.
    QCoro::Task<> cancelIncomingFile(QString fileId, QString sender, wendl::Timestamp now);
    QCoro::Task<bool> wasIncomingFileStopped(QString fileId, QString sender, wendl::Timestamp now);

    // The create step of the current schema; safe to repeat. Failures become DatabaseException
    // "Failed to create tables: ...".
    static void createTables(SqliteConnection &connection) { DatabaseSchema::create(connection); }
    // The messages table under another name, for rebuilding older layouts.
    static void createMessageTable(SqliteConnection &connection,
                                   const QString &table = QStringLiteral("messages"))
    {
        DatabaseSchema::createMessageTable(connection, table);
    }

private:
    QCoro::Task<> closeNow();
    void finishBitchatErasure(std::uint64_t erasure);

    QString nowLocal() const { return time_.now().toIsoLocalShort(); }

    std::unique_ptr<DatabaseConnection> connection_;
    const wendl::TimeSource &time_;
    wendl::ProtocolClock clock_;
    // Handed to the message rows, so both are made before them.
    MessageRevision revision_;
    ArrivalIngressHook arrivalIngress_;
    MessageRowStore messages_;
    HistoryStore history_;
    PeerDeviceStore peers_;
    std::optional<wendl::Future<void>> closing_;

    std::int64_t publicHistoryGeneration_ = 0;
    std::int64_t bitchatHistoryGeneration_ = 0;
    std::unique_ptr<QProperty<std::int64_t>> bitchatHistoryChanges_;
    struct PendingErasure {
        std::uint64_t id;
        wendl::Completer<void> done;
    };
    std::vector<PendingErasure> pendingBitchatErasures_;
    std::uint64_t lastBitchatErasure_ = 0;
};

} // namespace wendloper
