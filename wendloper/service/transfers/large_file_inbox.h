#pragma once

#include "model/message.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/protocol_clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {
class FileChunkInventory;
class PartialAttachment;
} // namespace wendl

namespace wendloper {

class DatabaseService;

// The part of the attachment store the inbox works with.
class LargeFileInboxStorage {
public:
    virtual ~LargeFileInboxStorage() = default;
    // Fails (AttachmentSpaceException) when the device cannot hold `bytes` more bytes.
    virtual QCoro::Task<> prepareSpace(qint64 bytes) = 0;
    // The partial file of `id` (created or reopened), or the finished file, then `finalized`.
    virtual QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) = 0;
    // Deletes the partial file of `id`; with a name also the finished file of that name.
    virtual QCoro::Task<> discardPartial(QString id, std::optional<QString> name) = 0;
};

// The inbox's storage over a store that offers these operations under the same names: the
// attachment store in the service graph (LargeFileInboxStorageOver<AttachmentStore>), or its
// streaming disk store. `store` must outlive the adapter.
template<typename Store>
class LargeFileInboxStorageOver final : public LargeFileInboxStorage {
public:
    explicit LargeFileInboxStorageOver(Store &store) : store_(store) {}
    QCoro::Task<> prepareSpace(qint64 bytes) override { return store_.prepareSpace(bytes); }
    QCoro::Task<std::unique_ptr<wendl::PartialAttachment>> openPartial(QString id, QString fileName) override
    {
        return store_.openPartial(std::move(id), std::move(fileName));
    }
    QCoro::Task<> discardPartial(QString id, std::optional<QString> name) override
    {
        return store_.discardPartial(std::move(id), std::move(name));
    }

private:
    Store &store_;
};

// A finished disk-size file failed its whole-file check. `permanent` once it failed twice: the
// file will not be tried again.
class LargeFileIntegrityException : public wendl::WendlError {
public:
    explicit LargeFileIntegrityException(bool permanent)
        : WendlError(QStringLiteral("Large file integrity check failed")), permanent_(permanent)
    {
    }
    const char *typeName() const noexcept override { return "LargeFileIntegrityException"; }
    bool permanent() const { return permanent_; }

private:
    bool permanent_;
};

// What a received segment or final message leaves: the finished file's path once the whole file
// is stored, and the bytes committed so far.
struct LargeFileReceipt {
    std::optional<QString> path;
    std::int64_t received = 0;

    bool operator==(const LargeFileReceipt &) const = default;
};

// Private file messages above 32 MiB: an offer the user accepts (reserving the space), then
// segments written block by block into a partial file on disk, verified whole at the end. The
// offer and its bitmap of committed blocks are a record, so a transfer resumes after a restart.
// Operations on one file must come one after another; different files may interleave.
class LargeFileInbox {
public:
    static inline const QString kNamespace = QStringLiteral("private_disk_files");
    static constexpr int kMaxReceivers = 2;
    static constexpr std::int64_t kOfferLifetimeMillis = 86'400'000;
    static constexpr int kMaxBase64Segment = 21'848;

    using AcceptedCallback = std::function<void(const QString &fileId, bool accepted)>;
    using FailedCallback = std::function<void(const QString &fileId, bool failed)>;
    using BlockedSender = std::function<bool(const QString &senderId)>;
    using CancelFile = std::function<QCoro::Task<>(Message)>;

    // `database`, `storage` and the time source behind `now` must outlive the inbox.
    LargeFileInbox(DatabaseService &database, LargeFileInboxStorage &storage, wendl::ProtocolNow now,
                   AcceptedCallback accepted, FailedCallback failed);
    LargeFileInbox(const LargeFileInbox &) = delete;
    LargeFileInbox &operator=(const LargeFileInbox &) = delete;
    ~LargeFileInbox();

    // Records a new offer, or checks the stored one ("Disk offer unavailable"). FormatError
    // "Invalid disk transfer size" / "Invalid resumable file hash" for a message that cannot be
    // received to disk.
    QCoro::Task<> offer(Message message);
    // Reserves the space this file and the other accepted offers still need, then marks it
    // accepted. The storage's space failure leaves the offer as it was.
    QCoro::Task<> accept(Message message);
    // What the sender should send: the committed blocks, flagged awaitingAcceptance or failed.
    QCoro::Task<wendl::FileChunkInventory> inventory(Message message);
    // Takes one segment, or the final message ("done"). Throws "File not accepted", "Invalid disk
    // segment", "Incomplete disk block at commit boundary", "Conflicting disk digest", "Disk file
    // still incomplete" and LargeFileIntegrityException; StateError("Disk receiver closed") when
    // the inbox is destroyed while the call waits.
    QCoro::Task<LargeFileReceipt> receive(Message message, wendl::Json payload);

    void markAdmissionValidated(const Message &message);
    bool hasValidatedAdmission(const Message &message);

    // Forgets a finished file (its record and receiver).
    QCoro::Task<> complete(QString fileId);
    // Drops a file: its receiver, partial file and record.
    QCoro::Task<> cancel(QString fileId, std::optional<QString> name = std::nullopt);
    // Republishes the accepted and failed states of every stored offer.
    QCoro::Task<> restore();
    // Cancels offers whose message is gone, cancelled, blocked or expired and completes those
    // already stored. Goes through every record; the first failure is raised at the end.
    QCoro::Task<> prune(BlockedSender isBlocked, CancelFile cancelFile);
    // Closes the partial files of all open receivers.
    QCoro::Task<> close();

    int openReceivers() const { return int(receivers_.size()); }

private:
    struct Receiver;
    // Held by the inbox only: coroutines and callbacks that outlive an await check it before
    // touching the inbox again.
    struct Lifetime {};
    using Alive = std::weak_ptr<Lifetime>;
    static void ensureAlive(const Alive &alive);

    QCoro::Task<wendl::Json> load(Message message);
    QCoro::Task<std::shared_ptr<Receiver>> receiver(Message message, wendl::Json record);
    QCoro::Task<> store(QString fileId, wendl::Json record);
    QCoro::Task<> forget(QString fileId);
    std::int64_t nowMillis() const;

    DatabaseService &database_;
    LargeFileInboxStorage &storage_;
    FeatureStore records_;
    wendl::ProtocolNow now_;
    AcceptedCallback accepted_;
    FailedCallback failed_;
    std::map<QString, std::shared_ptr<Receiver>> receivers_;
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

} // namespace wendloper
