#pragma once

#include "model/message_history_scope.h"
#include "service/attachments/owned_attachment_target.h"
#include "service/groups/group_attachment_binding.h"
#include "service/groups/group_attachment_store.h"

#include "core/async.h"
#include "groups/group_media_scope.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class AttachmentStore;
class MessageHistoryGuards;
class StorageOwnership;

// The outcome of one reception: the complete file's path once there is one, and whether this
// very reception wrote and completed it.
struct GroupAttachmentReception {
    std::optional<QString> path;
    bool completed = false;
};

// The receiving side of group attachments: stores each opened "block" or "complete" parcel,
// verifies the file once every block is there and writes it to an owned file under a durable
// write intent, so an interrupted write never leaves a file that no message refers to. Owns the
// attachment directory's lock for group media from its first `ready` until it closes, cleans the
// intents an earlier run left, drains receptions that are no longer allowed, and closes the
// attached source when it closes. All on the event loop; the owner closes it (and waits) before
// destroying it.
class GroupAttachmentInbox {
public:
    static constexpr int kMaxReceptions = 16;
    static constexpr int kMaxOwnedWrites = 2;
    using SourceClose = std::function<QCoro::Task<>()>;

    GroupAttachmentInbox(AttachmentStore &storage, MessageHistoryGuards &guards, GroupAttachmentStore &store);
    ~GroupAttachmentInbox();
    GroupAttachmentInbox(const GroupAttachmentInbox &) = delete;
    GroupAttachmentInbox &operator=(const GroupAttachmentInbox &) = delete;

    // Start-up recovery: the storage lock taken and the intents of an earlier run cleaned. Made
    // once; forgotten when it fails, so the next call tries again. StateError "Group attachment
    // inbox closed" once closing began.
    wendl::Future<void> ready();
    // FormatError "Expected an incoming group attachment block"; IncomingFileCapacityReached
    // with 16 receptions admitted or two owned writes running; StateError "Group attachment
    // reception retired", "Group attachment storage is not owned", "Group attachment inbox closed".
    QCoro::Task<GroupAttachmentReception> receive(std::shared_ptr<const wendl::GroupMediaScope> scope);
    // Cancels and cleans every reception and owned write whose scope is no longer current.
    QCoro::Task<> drainInvalid();
    // Registers the source's close; the callback unregisters it while it is still the one.
    // StateError "Group storage source already attached or closing".
    std::function<void()> attachSource(SourceClose close);
    bool storageCurrent() const { return !closingFlag_ && !closed_ && storageOwned(); }
    bool storageOwned() const;
    // Closes once; later calls share it, and after the close a completed future.
    wendl::Future<void> close();

    GroupAttachmentStore &store() const { return store_; }
    AttachmentStore &storage() const { return storage_; }
    MessageHistoryGuards &guards() const { return guards_; }

    // Whether an erasure of `scope` covers the attachment of `binding`.
    static bool affected(const MessageHistoryScope &scope, const GroupAttachmentBinding &binding);

private:
    struct ReceiveWork {
        std::shared_ptr<const wendl::GroupMediaScope> scope;
        GroupAttachmentBinding binding;
        std::optional<wendl::Future<GroupAttachmentReception>> done;
        bool cancelled = false;
    };
    struct OwnedWrite {
        GroupAttachmentBinding binding;
        std::optional<VerifiedGroupAttachment> verified;
        std::shared_ptr<const wendl::GroupMediaScope> scope;
        std::optional<OwnedAttachmentTarget> target;
        bool started = false;
    };
    using BindingTest = std::function<bool(const GroupAttachmentBinding &)>;

    QCoro::Task<GroupAttachmentReception> _run(std::optional<wendl::Future<void>> previous,
                                               std::shared_ptr<ReceiveWork> work);
    QCoro::Task<GroupAttachmentReception> _receive(std::shared_ptr<ReceiveWork> work);
    QCoro::Task<GroupAttachmentReception> _write(std::shared_ptr<ReceiveWork> work,
                                                 std::shared_ptr<OwnedWrite> owned);
    bool _eligible(const ReceiveWork &work) const;
    void _check(const ReceiveWork &work, bool requireOwnership = true) const;
    void _requireOwnership() const;
    GroupAttachmentStore::Current _current(const std::shared_ptr<ReceiveWork> &work) const;
    QCoro::Task<> _drain(BindingTest accepts);
    wendl::Future<void> _cleanupRecord(QString id);
    QCoro::Task<> _cleanup(QString id);
    QCoro::Task<> _cleanupJournal(std::function<bool(const QString &)> accepts);
    QCoro::Task<> _recoverStartup();
    QCoro::Task<> _duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    QCoro::Task<> _close();
    QCoro::Task<OwnedAttachmentTarget> _target(const GroupAttachmentBinding &binding);

    AttachmentStore &storage_;
    MessageHistoryGuards &guards_;
    GroupAttachmentStore &store_;
    std::function<void()> removeGuard_;
    // Callbacks posted for later hold this weakly.
    std::shared_ptr<GroupAttachmentInbox *> self_;

    std::vector<std::shared_ptr<ReceiveWork>> receptions_;
    QHash<QString, std::pair<std::uint64_t, wendl::Future<void>>> tails_;
    std::map<QString, std::shared_ptr<OwnedWrite>> owned_;
    QHash<QString, int> retiring_;
    QHash<QString, std::pair<std::uint64_t, wendl::Future<void>>> cleanups_;
    QHash<QString, std::exception_ptr> failedCleanups_;
    std::unique_ptr<StorageOwnership> ownership_;
    std::optional<std::pair<std::uint64_t, SourceClose>> source_;
    std::optional<std::pair<std::uint64_t, wendl::Future<void>>> ready_;
    std::optional<wendl::Future<void>> closing_;
    std::uint64_t serial_ = 0;
    bool closingFlag_ = false;
    bool closed_ = false;
    bool drained_ = false;
};

} // namespace wendloper
