#pragma once

#include "service/groups/group_attachment_binding.h"

#include "repository/incoming_file_store.h"

#include "files/file_chunk_inventory.h"
#include "groups/group_attachment.h"
#include "groups/group_media_local_state.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

// A completed received attachment as history shows it.
struct GroupAttachmentHistory {
    QString filePath;
    bool read = false;
    bool stopped = false;
};

// The database side of receiving group attachments: the partial file in the incoming-file tables
// (domain group), its verification, the durable write intent, the completion of the post's row
// and the local read and stopped flags. Keeps no state of its own: every operation is one
// transaction that checks, before and after its work, that the attachment may still be received,
// so a revocation, a block, a closing service or an erasure racing with it rolls it back.
// `current` is the caller's own test (false once its work was cancelled).
class GroupAttachmentStore {
public:
    using LocalId = std::function<QString()>;
    using MayReceive = std::function<bool(const GroupAttachmentBinding &)>;
    using Current = std::function<bool()>;

    static inline const QString kLocalStateNamespace = QStringLiteral("group_attachment_local_state");
    // Above this size a file is assembled and hashed on a worker.
    static constexpr std::int64_t kLoopAssemblyLimit = 262'144;
    // The blocks of the largest file, and one more.
    static constexpr std::int64_t kMaxChunkRows = 5463;

    GroupAttachmentStore(DatabaseService &database, LocalId localId, MayReceive mayReceive);

    DatabaseService &database() const { return database_; }
    QString localMemberId() const { return localId_(); }

    // The inventory after storing the block. FormatError "Group attachment reference changed",
    // "Group attachment descriptor changed"; StateError "Group attachment reception stopped",
    // "Group attachment already finalized"; the incoming-file errors.
    QCoro::Task<wendl::FileChunkInventory> persistBlock(GroupAttachmentBinding binding, wendl::GroupAttachmentBlock block,
                                                        Current current);
    // With `prepare`, also claims the attachment's receive slot.
    QCoro::Task<wendl::FileChunkInventory> inventory(GroupAttachmentBinding binding, Current current,
                                                     bool prepare = false);
    // Every stored block, by ascending offset.
    QCoro::Task<std::vector<wendl::GroupAttachmentBlock>> readChunks(GroupAttachmentBinding binding, Current current);
    // FormatError "Incomplete or corrupted file" unless every block is there and the file hashes right.
    QCoro::Task<VerifiedGroupAttachment> verify(GroupAttachmentBinding binding, Current current);
    QCoro::Task<> discardCorruptChunks(GroupAttachmentBinding binding, Current current);
    // Records the intent (or returns the same one again). IncomingFileCapacityReached with two
    // intents recorded; StateError "Conflicting group write intent" for another one of the id.
    QCoro::Task<GroupAttachmentWrite> prepareWrite(GroupAttachmentBinding binding, VerifiedGroupAttachment verified,
                                                   QString path, Current current);
    // Makes the post a file message at `path` and removes the intent; false when already complete.
    QCoro::Task<bool> complete(GroupAttachmentBinding binding, VerifiedGroupAttachment verified, QString path,
                               Current current);
    QCoro::Task<std::optional<QString>> completedPath(GroupAttachmentBinding binding, Current current);
    QCoro::Task<wendl::GroupMediaLocalState> localState(GroupAttachmentBinding binding, Current current);
    // Raises the flags asked for; never clears one.
    QCoro::Task<> setLocalState(GroupAttachmentBinding binding, Current current, bool read = false,
                                bool stopped = false);
    QCoro::Task<> releaseStoppedSlot(GroupAttachmentBinding binding, Current current);
    QCoro::Task<std::optional<GroupAttachmentHistory>> completedHistory(GroupAttachmentBinding binding,
                                                                        Current current, bool markRead = false);
    // Every recorded intent of received attachments: id to stored text.
    QCoro::Task<std::map<QString, QString>> writeRecords();
    // StateError "Group write ownership changed" unless exactly this intent's row went.
    QCoro::Task<> removeWrite(GroupAttachmentWrite write);
    QCoro::Task<bool> retainsPath(QString path);

    // The inventory of every block of the descriptor, read from nothing.
    static wendl::FileChunkInventory fullInventory(const wendl::GroupAttachment &attachment);

    // The post row's columns that the operations look at.
    struct PostRow {
        std::optional<QString> filePath;
        std::optional<QString> fileHash;
        std::optional<std::int64_t> fileSize;
        QString messageType;
        bool isRead = false;
        wendl::Json post;
    };

private:
    // The attachment's row of incoming_files with its chunk map, read once per transaction.
    using Partial = std::optional<IncomingFilePartial>;
    using Step = std::function<void(DatabaseTransaction &, const PostRow &, Partial &)>;
    QCoro::Task<> transact(const GroupAttachmentBinding &binding, const Current &current, Step step,
                           bool mutation = false);
    void authorize(const GroupAttachmentBinding &binding, const Current &current) const;

    DatabaseService &database_;
    LocalId localId_;
    MayReceive mayReceive_;
};

} // namespace wendloper
