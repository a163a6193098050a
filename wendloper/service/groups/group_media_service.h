#pragma once

#include "media/attachment_file.h"
#include "model/message.h"
#include "model/message_history_scope.h"
#include "service/core/app_lifecycle.h"
#include "service/groups/group_attachment_binding.h"

#include "core/async.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_transfer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QProperty>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class PrivateGroup;
class PrivateGroupEngine;
} // namespace wendl

namespace wendloper {

class AttachmentStore;
class DatabaseService;
class GroupAttachmentInbox;
class GroupAttachmentSource;
class GroupAttachmentStore;
class GroupDatabaseStore;
class GroupMediaDatabaseFiles;
class GroupMediaDatabaseJournal;
class MediaOptimizationService;
class MessageHistoryGuards;

// What a group attachment's bubble shows.
struct GroupMediaPresentation {
    std::optional<QString> filePath;
    std::int64_t receivedBytes = 0;
    bool stopped = false;
    bool read = false;

    bool operator==(const GroupMediaPresentation &) const = default;
};

// Files and voice clips in private groups: builds the attachment store, inbox, source, files
// port, job journal and the hop-by-hop transfer, attaches the transfer to the transport, and
// decides for every group media operation whether it is still allowed (open and started,
// communication and groups available, no peer being revoked, no erasure of the message, no
// retirement window of an erased message). All on the event loop.
class GroupMediaService final : public AppLifecycle {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY availableChanged BINDABLE bindableAvailable)
    Q_PROPERTY(std::int64_t revision READ revision NOTIFY revisionChanged BINDABLE bindableRevision)

public:
    using Detach = std::function<void()>;
    using Revoke = std::function<QCoro::Task<>(QString peerId)>;
    using RangeReader = std::function<QCoro::Task<QByteArray>(QString path, std::int64_t start, std::int64_t end)>;

    static inline const QString kRetiredNamespace = QStringLiteral("group_media_retired");

    struct Inputs {
        // True while communication is allowed and the transport's groups are available.
        std::function<bool()> enabled;
        AttachmentStore &storage;
        wendl::PrivateGroupEngine &engine;
        MessageHistoryGuards &guards;
        // Attaches the transfer with its revocation callback; the detach callback.
        std::function<Detach(std::shared_ptr<wendl::GroupMediaTransfer>, Revoke)> attach;
        std::function<std::vector<wendl::GroupMediaLink>()> links;
        std::function<void(std::exception_ptr)> warn;
        MediaOptimizationService &media;
        RangeReader readRange;
    };

    // ArgumentError "Group media needs the engine's group store" unless the engine keeps its
    // records in a GroupDatabaseStore; then what the components and the attach raise.
    explicit GroupMediaService(Inputs inputs);
    ~GroupMediaService() override;

    // The start; made once, forgotten when it fails (the next call starts again). StateError
    // "Group media closed", "Group media retirement record needs recovery"; the source's and
    // the transfer's start errors.
    wendl::Future<void> ready();
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Posts `file` (a voice clip with `ptt`) to the group; the message reference.
    // GroupAdmissionCancelled when not allowed now; the source's errors.
    QCoro::Task<QString> post(QString groupId, AttachmentFilePtr file, std::function<bool()> permission,
                              bool ptt = false, std::optional<QString> text = std::nullopt);
    // None when nothing may be shown of the message.
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(QString groupId, QString messageId);
    // The author stops a file until it is stopped, a recipient an incomplete file only.
    // GroupAdmissionCancelled when history may not be read now.
    QCoro::Task<> stopFile(QString groupId, QString messageId);
    // StateError "Group file unavailable" for a received file that is not complete.
    QCoro::Task<> markRead(QString groupId, QString messageId);
    // The received voice clip of `uniqueId` as a message, or none.
    QCoro::Task<std::optional<Message>> readTalkie(QString groupId, QString uniqueId);
    // The transport's revocation callback: holds the peer's headers back until its media is retired.
    QCoro::Task<> revokePeer(QString peerId);

    bool available() const { return available_.value(); }
    QBindable<bool> bindableAvailable() { return &available_; }
    std::int64_t revision() const { return revision_.value(); }
    QBindable<std::int64_t> bindableRevision() { return &revision_; }

    // A group member's name, or none.
    std::optional<QString> memberName(const QString &groupId, const QString &memberId) const;
    // The retirement windows held: group id + "|" + message id to the former expiry.
    const QHash<QString, std::int64_t> &retiredWindows() const { return retired_; }
    wendl::GroupMediaTransfer &transfer() const { return *network_; }
    GroupMediaDatabaseFiles &files() const { return *files_; }
    GroupAttachmentSource &source() const { return *source_; }

    // The permission tests handed to the components.
    bool _canReadHistory(const QString &groupId, const QString &messageId) const;
    bool _current(const wendl::GroupMediaHeader &header) const;
    bool _mayReceive(const GroupAttachmentBinding &binding) const;
    void _received(const GroupAttachmentBinding &binding, const QString &path);

Q_SIGNALS:
    void availableChanged();
    void revisionChanged();
    // A received voice clip that became playable.
    void readyTalkies(const wendloper::Message &clip);

private:
    struct Found {
        std::shared_ptr<const wendl::PrivateGroup> group;
        std::shared_ptr<wendl::Json> message;
    };
    struct Row {
        std::optional<QString> filePath;
        std::optional<QString> fileHash;
        std::optional<std::int64_t> fileSize;
        std::optional<QString> messageType;
        bool sent = false;
    };

    bool disposed() const { return closing_ || closed(); }
    QString localId() const;
    std::int64_t nowMs() const;
    Found find(const QString &groupId, const QString &messageId) const;
    bool erasing(const QString &groupId, const QString &messageId) const;
    void bump();
    void warn(std::exception_ptr error) const;

    QCoro::Task<> _start();
    QCoro::Task<> runStart();
    QCoro::Task<std::optional<Row>> readRow(QString groupId, QString messageId);
    QCoro::Task<> flushLater();
    QCoro::Task<> _duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    // Drops the windows whose expiry passed, from memory and from the table, within `transaction`'s
    // writes of `windows`.
    QCoro::Task<> storeWindows(QHash<QString, std::int64_t> windows);
    QCoro::Task<> _close();

    std::function<bool()> enabled_;
    wendl::PrivateGroupEngine &engine_;
    MessageHistoryGuards &guards_;
    std::function<void(std::exception_ptr)> warn_;
    GroupDatabaseStore *store_ = nullptr;
    std::unique_ptr<GroupAttachmentStore> attachments_;
    std::unique_ptr<GroupAttachmentInbox> inbox_;
    std::unique_ptr<GroupAttachmentSource> source_;
    std::unique_ptr<GroupMediaDatabaseFiles> files_;
    std::unique_ptr<GroupMediaDatabaseJournal> journal_;
    std::shared_ptr<wendl::GroupMediaTransfer> network_;
    std::function<std::vector<wendl::GroupMediaLink>()> links_;
    Detach detachSource_;
    Detach removeGuard_;
    Detach detachTransport_;
    QHash<QString, std::int64_t> retired_;
    QSet<QString> revoking_;
    std::optional<wendl::Future<void>> started_;
    std::optional<wendl::Future<void>> closing_;
    Q_OBJECT_BINDABLE_PROPERTY(GroupMediaService, bool, available_, &GroupMediaService::availableChanged)
    Q_OBJECT_BINDABLE_PROPERTY(GroupMediaService, std::int64_t, revision_, &GroupMediaService::revisionChanged)
    // Callbacks posted for later hold this weakly.
    std::shared_ptr<GroupMediaService *> self_;
};

} // namespace wendloper
