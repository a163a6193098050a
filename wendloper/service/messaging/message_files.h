#pragma once

// The file side of the message service: outgoing portable files (admission, one attempt at a
// time, transmission in chunks), incoming files (metadata, chunks, assembly, completion), the
// running transfer states, stopping from either side, the stale-transfer and orphan-file
// clean-ups and file-history erasure.

#include "media/attachment_file.h"
#include "service/transfers/file_transfer_state.h"
#include "model/application_envelope.h"
#include "model/message.h"
#include "repository/incoming_file_store.h"
#include "service/messaging/message_repository_participants.h"
#include "service/messaging/message_service_state.h"

#include "core/async.h"
#include "core/json.h"
#include "files/file_assembler.h"
#include "files/file_chunk_inventory.h"
#include "files/file_transfer_layout.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace wendl {
class AttachmentReader;
} // namespace wendl

namespace wendloper {

class AttachmentStore;
class BlockList;
class FastLaneLease;
class IncomingFileMessageCache;
class LargeFileInbox;
class LargeFileInboxStorage;
class MediaOptimizationService;
class MessageInbox;
class MessageOutbox;

// The named options of MessageFiles::sendPortableFile.
struct PortableFileOptions {
    // The user agreed to send a video whose location data could not be removed.
    bool allowVideoMetadata = false;
    // Consulted at every admission step; false ends it with MessageAdmissionCancelled.
    std::function<bool()> canAdmit;
    // A prepared file message used instead of a new one.
    std::optional<Message> draft;
    bool imageHint = false;
    // Called once the file is in attachment storage.
    std::function<void()> releaseSource;
    // False starts the first attempt in the background and returns the stored message at once.
    bool waitForTransmission = true;
};

// What the file side uses beyond the message service's own dependencies.
struct MessageFileDependencies {
    AttachmentStore &store;
    MediaOptimizationService &media;
    const BlockList &blocks;
};

class MessageFiles final : public QObject {
    Q_OBJECT

public:
    using TransferMap = std::map<QString, std::shared_ptr<FileTransferState>>;
    using FlagMap = std::map<QString, bool>;

    static constexpr std::int64_t maxAttachmentBytes = 2'000'000'000;
    static constexpr std::int64_t kSmallFileBytes = wendl::kSmallFileLimit;
    // Above this a file needs a fast route, and its digest and assembly run on a worker.
    static constexpr std::int64_t kFastRouteBytes = 262'144;
    static constexpr std::int64_t kChunkBytes = wendl::kFileChunkSize;
    // The unit of a disk-size file's send.
    static constexpr std::int64_t kSegmentBytes = wendl::kDiskSegmentSize;
    static constexpr int kWaveSends = 8;
    static constexpr int kBatchChunks = 4;
    static constexpr int kMaxChunkDataChars = 8'192;
    static constexpr int kMaxUniqueIdLength = 128;
    // Incoming small files assembled in memory at once.
    static constexpr std::size_t kMaxAssemblers = 2;
    static constexpr wendl::Micros kStaleTransferAge = std::chrono::seconds(86'400);
    static constexpr wendl::Micros kOrphanFileAge = std::chrono::seconds(86'400);
    static constexpr wendl::Micros kAttemptSpacing = std::chrono::seconds(30);
    // Attempts after the first that may find no receipt before the file fails.
    static constexpr int kFileRetryBudget = 2;
    // The same for a file in fast-lane mode.
    static constexpr int kFastLaneRetryBudget = 7;
    // How long a user-initiated attempt may show the user a prompt.
    static constexpr wendl::Micros kPromptWindow = std::chrono::seconds(120);
    static inline const QString kTalkieName = QStringLiteral("talkie.m4a");

    // `publishTalkie` announces a completed incoming push-to-talk clip.
    MessageFiles(MessagingState &state, MessageOutbox &outbox, MessageInbox &inbox, MessageFileDependencies deps,
                 std::function<void(const Message &)> publishTalkie);
    ~MessageFiles() override;

    // The calls the message service makes into this side.
    MessageFileHooks hooks();

    QBindable<TransferMap> fileTransfers() { return &fileTransfers_; }
    QBindable<FlagMap> integrityFailures() { return &integrityFailures_; }
    QBindable<FlagMap> largeFileAccepted() { return &largeFileAccepted_; }
    QBindable<FlagMap> largeFileAwaitingAcceptance() { return &largeFileAwaitingAcceptance_; }

    // ---- sending ----

    // The stored file message (the latest stored copy when the user stopped it). StateError
    // "Messaging is closed", ArgumentError "File too large", FastRouteRequiredException,
    // LargeFileUnsupportedException, VideoPreparationException, MessageAdmissionCancelled.
    QCoro::Task<Message> sendPortableFile(AttachmentFilePtr file, QString toDeviceId, QString toDisplayName,
                                          PortableFileOptions options = {});
    // A file given by path; the stored message, or none (failures are reported).
    QCoro::Task<std::optional<Message>> sendFile(QString fileName, QString filePath, QString toDeviceId,
                                                 QString toDisplayName);
    // A recorded clip as a push-to-talk file; false when it did not enter the pipeline.
    QCoro::Task<bool> admitTalkieClip(QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                      QString peerName);
    // One attempt for every pending outgoing file (of one peer when given), oldest first.
    QCoro::Task<> resumeFileTransfers(std::optional<QString> peerId = std::nullopt);
    // Resumes every waiting file on the background tracker; a failure is logged.
    void resumeAllInBackground();

    // ---- stopping ----

    QCoro::Task<> cancelFile(QString uniqueId, bool notifyRemote = true);
    // The peer's "fileCancel". StateError "Invalid file stop peer" for my file to someone else.
    QCoro::Task<> stopFileFromPeer(QString peerId, QString uniqueId);
    QCoro::Task<> cancelIncomingFile(QString senderId, QString uniqueId);

    // ---- consent, revocation and restore ----

    // The user accepted an incoming disk-size offer: reserves its space, marks it accepted and
    // tells the sender. StateError "Disk offer unavailable"; the storage's space error.
    QCoro::Task<> acceptLargeFile(QString uniqueId);
    // The recipient's "fileReady": my waiting disk-size file to `peerId` goes on at once.
    QCoro::Task<> largeFileReadyFromPeer(QString peerId, QString uniqueId);
    // The peer's file access was revoked: its disk-size incoming files are cancelled.
    QCoro::Task<> revokeIncomingFiles(QString senderId);
    // Whether a file attempt, its registration or its transfer state is still held.
    bool holdsFileAttempts() const;

    // ---- receiving ----

    // What `senderId` still has to send of its file to `recipientId` (me). Throws
    // IncomingFileCapacityReached when no receive slot is free.
    QCoro::Task<wendl::FileChunkInventory> incomingFileInventory(QString fileHash, QString uniqueId,
                                                                 QString recipientId, QString senderId,
                                                                 std::int64_t fileSize);
    // The peer rule for exchanging files.
    bool filePeerAllowed(const QString &peerId) const;

    // ---- history and clean-up ----

    bool erasingFileHistory() const;
    QCoro::Task<> duringFileHistoryErasure(HistoryErasureAction action);
    // Once at start-up: deletes unreferenced attachment files older than a day.
    QCoro::Task<> runOrphanFileCleanup();
    // Every 60 s: fails transfers idle for more than a day.
    void cleanupStaleFileTransfers();
    // Once at start-up: the offers' and the outbox records' flags back into the four maps.
    QCoro::Task<> restoreFileMaps(FileHistoryOperationPtr operation);
    // Every 60 s: drops the disk-size offers whose message is gone, stopped, blocked or expired.
    QCoro::Task<> maintainLargeFiles(FileHistoryOperationPtr operation);
    // At close, once no file work runs: closes the partial files the disk-file inbox holds open.
    QCoro::Task<> closeDiskReceivers();

    // Lowercase hexadecimal SHA-256.
    static QString attachmentDigest(QByteArrayView bytes);
    // Whether `hash` has that form.
    static bool validAttachmentDigest(const QString &hash);

private:
    struct Assembly {
        wendl::FileAssembler assembler;
        QString hash;
    };
    struct Transmission;
    // What one attempt keeps for its finalisation.
    struct AttemptRun {
        int restoreCount = 0;
        bool rescheduleOnExit = false;
        bool handedOff = false;
        // The attempt ended waiting for the recipient's consent.
        bool awaitingConsent = false;
        std::shared_ptr<FastLaneLease> lease;
    };
    struct FilePrompt {
        QString token;
        wendl::Timestamp until;
    };

    // Runs `work` after all earlier work for the same file. FormatError "Invalid attachment
    // identifier" for an id outside 1 to 128 characters.
    template<typename T>
    QCoro::Task<T> serializeFile(QString uniqueId, const std::function<QCoro::Task<T>()> &work);

    // Sending (message_files_sending.cpp).
    QCoro::Task<Message> admitPortableFile(FileHistoryOperationPtr operation, AttachmentFilePtr file,
                                           QString toDeviceId, QString toDisplayName, PortableFileOptions options);
    QCoro::Task<Message> attemptPortableFile(Message message, std::optional<QByteArray> initialBytes,
                                             std::optional<QString> initialDigest, bool mayPrompt,
                                             bool userInitiated);
    QCoro::Task<Message> runPortableFileAttempt(Message message, FileHistoryOperationPtr operation,
                                                std::optional<QByteArray> initialBytes,
                                                std::optional<QString> initialDigest, bool mayPrompt,
                                                bool userInitiated);
    // The attempt's steps after its registration, with the deferrals.
    QCoro::Task<Message> attemptSteps(AttemptRun &run, Message message, FileHistoryOperationPtr operation,
                                      std::optional<QByteArray> initialBytes, std::optional<QString> initialDigest,
                                      bool userInitiated);
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileLane(FileHistoryOperationPtr operation, QString peerId,
                                                             QString uniqueId, std::int64_t fileSize,
                                                             QString fileHash, bool userInitiated);
    QCoro::Task<> sendMetadata(FileHistoryOperationPtr operation, Message message, QString fileHash);
    void rememberFilePrompt(const QString &uniqueId, wendl::Timestamp time);
    void armFileRetry(wendl::Timestamp requested, wendl::Timestamp current);
    QCoro::Task<> deferFileAvailability(QString uniqueId);
    QCoro::Task<> deferFileControl(QString uniqueId, wendl::Micros retryAfter);
    QCoro::Task<> writeRecord(QString uniqueId, wendl::Json record);
    static std::optional<wendl::Timestamp> nextAttemptOf(const wendl::Json &record);
    QCoro::Task<Message> transmitPortableFile(Message message, std::optional<QByteArray> bytes, QString fileHash,
                                              FileHistoryOperationPtr operation, bool inventoryKnown,
                                              std::optional<wendl::FileChunkInventory> inventory, bool videoGuard);
    QCoro::Task<> sendWaves(Transmission &transmission, std::vector<std::int64_t> offsets, bool batches);
    QCoro::Task<> sendDiskBlocks(Transmission &transmission, std::vector<std::int64_t> blocks,
                                 std::shared_ptr<wendl::AttachmentReader> reader);
    QCoro::Task<> sendSegment(FileHistoryOperationPtr operation, QString peerId, QString uniqueId,
                              std::int64_t offset, QByteArray bytes, bool committed);
    void updateProgress(Transmission &transmission);
    QCoro::Task<> scheduleFileAttempt(QString uniqueId, int retryCount);
    QCoro::Task<> fileSend(FileHistoryOperationPtr operation, QString peerId, ApplicationEnvelope envelope, bool bulk,
                           bool large);
    QCoro::Task<std::optional<wendl::FileChunkInventory>> fileInventory(FileHistoryOperationPtr operation,
                                                                        QString peerId, QString uniqueId,
                                                                        std::int64_t fileSize, QString fileHash);
    QCoro::Task<Message> integrityFailure(Message message);
    QCoro::Task<bool> canPrepareLane(FileHistoryOperationPtr operation, std::optional<bool> known);
    // The peer may exchange files and announced disk-size transfers. FilePeerUnavailable when the
    // peer did not answer in time.
    QCoro::Task<bool> acceptsDiskFiles(QString peerId);
    // The same, none when the peer did not answer in time (nothing is cached of the silence).
    QCoro::Task<std::optional<bool>> askDiskFiles(QString peerId);
    QCoro::Task<std::optional<bool>> diskFilesAnswer(QString peerId);
    bool hasFileRoute(const QString &peerId, std::int64_t size) const;
    static QCoro::Task<QString> digestOf(QByteArray bytes);
    // Whether the outbox record holds `key` as true.
    static bool recordFlag(const wendl::Json &record, const char *key);

    // Receiving (message_files_receiving.cpp).
    QCoro::Task<> handleFileMetadata(QString peerId, Message message);
    QCoro::Task<> applyFileMetadata(QString peerId, Message message);
    QCoro::Task<> receivePortableChunk(QString peerId, wendl::Json payload);
    QCoro::Task<> applyPortableChunk(QString peerId, wendl::Json payload);
    QCoro::Task<> completeSmallFile(Message message, QByteArray bytes);
    QCoro::Task<> applyDiskContent(Message message, wendl::Json payload, bool done);
    // Marks the stored file as received, completes its row, drops its state and publishes it.
    QCoro::Task<Message> finishReceivedFile(Message message, QString path);
    // The first half of that: the mark and the row, which gives the message its path.
    QCoro::Task<> recordReceivedFile(Message message, QString path);
    // The second half: drops the file's state and publishes the delivered message.
    Message publishReceivedFile(const Message &message, const QString &path);
    QCoro::Task<wendl::FileChunkInventory> diskInventory(FileHistoryOperationPtr operation, QString fileHash,
                                                         QString uniqueId, QString recipientId, QString senderId,
                                                         std::int64_t fileSize);
    QCoro::Task<> resendReceipt(Message message);
    Assembly &assemblyFor(const QString &uniqueId, const IncomingFileRow &row,
                          const std::vector<IncomingChunkRow> &stored);

    // Consent (message_files_consent.cpp).
    // Accepts the offer under the file's serialization and starts the "fileReady" notice into
    // `notice`, without waiting for its answer.
    QCoro::Task<> acceptNow(FileHistoryOperationPtr operation, QString uniqueId,
                            std::shared_ptr<std::optional<wendl::Future<void>>> notice);
    // Sends "fileReady" to the sender; a failure is logged.
    QCoro::Task<> notifyReady(QString senderId, QString uniqueId);
    QCoro::Task<> resumeAcceptedFile(FileHistoryOperationPtr operation, QString peerId, QString uniqueId);

    // Stopping and clean-up (message_files.cpp).
    QCoro::Task<> cancelFileNow(QString uniqueId, bool notifyRemote);
    QCoro::Task<> cancelOutgoing(Message message, bool notifyRemote);
    QCoro::Task<> eraseFiles(HistoryErasureAction action);

    std::shared_ptr<FileTransferState> transferState(const QString &uniqueId) const;
    void registerTransfer(const std::shared_ptr<FileTransferState> &transfer);
    void removeTransfer(const QString &uniqueId, const FileTransferState *only = nullptr);
    void setFlag(QProperty<FlagMap> &map, const QString &uniqueId, std::optional<bool> value);
    QCoro::Task<Message> latestFile(Message message);
    void publish(const Message &message) const;
    wendl::Timestamp now() const;

    MessagingState &state_;
    MessageOutbox &outbox_;
    MessageInbox &inbox_;
    AttachmentStore &store_;
    MediaOptimizationService &media_;
    const BlockList &blocks_;
    std::function<void(const Message &)> publishTalkie_;
    std::unique_ptr<LargeFileInboxStorage> largeFileStorage_;
    std::unique_ptr<LargeFileInbox> largeFiles_;
    // The messages of the disk-size files being received; built on first use.
    std::unique_ptr<IncomingFileMessageCache> incomingMessages_;

    QProperty<TransferMap> fileTransfers_;
    QProperty<FlagMap> integrityFailures_;
    QProperty<FlagMap> largeFileAccepted_;
    QProperty<FlagMap> largeFileAwaitingAcceptance_;

    struct ChainTail {
        wendl::Future<void> done;
        std::uint64_t step = 0;
    };
    std::map<QString, ChainTail> fileChains_;
    std::uint64_t chainSteps_ = 0;
    std::map<QString, Assembly> assemblers_;
    std::set<QString> activeFileAttempts_;
    // Files whose "fileReady" came while an attempt of theirs ran.
    std::set<QString> readyDuringAttempt_;
    std::set<QString> activeFilePeers_;
    std::map<QString, FileHistoryOperationPtr> fileOperations_;
    std::set<QString> stopRequested_;
    std::set<QString> admittingFiles_;
    std::map<QString, wendl::Future<void>> cancellations_;
    // Acceptances run one after another, so each reservation sees the one before.
    wendl::SerialChain acceptChain_;
    // The user's stops by uniqueId, from their first step.
    std::map<QString, wendl::Future<void>> runningStops_;
    std::map<QString, wendl::Timestamp> filePromptUntil_;
    std::map<QString, FilePrompt> filePrompts_;
    std::optional<wendl::Timestamp> fileRetryAt_;
    std::unique_ptr<wendl::Timer> fileRetryTimer_;
};

} // namespace wendloper
