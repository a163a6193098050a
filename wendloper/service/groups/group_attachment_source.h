#pragma once

#include "media/attachment_file.h"
#include "model/message_history_scope.h"
#include "service/groups/group_attachment_binding.h"

#include "core/async.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMetaObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {
class PrivateGroupEngine;
}

namespace wendloper {

class GroupAttachmentInbox;
class GroupDatabaseStore;
class MediaOptimizationService;
class MessageHistoryGuards;

// The sending side of group attachments: prepares a picked file, reads it whole (bounded by its
// announced length), hashes it, stores an owned copy under a durable write intent and has the
// group engine post the message so that the group store's commit of that post turns the row into
// a file message at the copy and deletes the intent in the same transaction. Whatever fails or
// stops before that commit leaves the intent, which leads to the copy being deleted. At most two
// posting gestures run at once; the same gesture posted twice shares one future. All on the
// event loop; the owner closes it (the inbox's close does) before destroying it.
class GroupAttachmentSource {
public:
    using Allowed = std::function<bool()>;
    using TransportClose = std::function<QCoro::Task<>()>;

    static constexpr int kMaxWorks = 2;
    static constexpr std::int64_t kMaxFileBytes = 33'554'432;
    // Above this many bytes hashing runs on a worker.
    static constexpr std::int64_t kLoopHashLimit = 262'144;
    static constexpr std::int64_t kLifetimeMillis = 86'400'000;

    // ArgumentError "Group source and inbox must share a database" unless `store` writes to the
    // database of the inbox's attachment store and `guards` are the inbox's.
    GroupAttachmentSource(MessageHistoryGuards &guards, GroupAttachmentInbox &inbox, MediaOptimizationService &media,
                          GroupDatabaseStore &store);
    ~GroupAttachmentSource();
    GroupAttachmentSource(const GroupAttachmentSource &) = delete;
    GroupAttachmentSource &operator=(const GroupAttachmentSource &) = delete;

    // The close step run first when the source closes; the callback removes it while it is still
    // the one. StateError "Group media transport already attached or closing".
    std::function<void()> attachTransport(TransportClose close);
    // Start-up recovery: the inbox ready and every intent an earlier run left cleaned. Made once;
    // forgotten when it fails. StateError "Group source closed" once closing began.
    wendl::Future<void> ready();
    // Posts `file` with `text` to `group` as the gesture `token`; the message reference.
    // StateError "Invalid group source admission", "Source gesture already has different
    // content", "Group attachment changed during preparation", "Group source write changed",
    // "Group source not adopted"; IncomingFileCapacityReached; ArgumentError "File too large";
    // GroupAdmissionCancelled once the gesture no longer holds; the preparation's own errors.
    wendl::Future<QString> post(QString token, Allowed allowed, wendl::PrivateGroupEngine &engine,
                                AttachmentFilePtr file, QString group, bool meshOnly, bool ptt, QString text);
    // Closes once; later calls share it, and after the close a completed future.
    wendl::Future<void> close();

    bool isClosed() const { return closed_; }
    GroupAttachmentInbox &inbox() const { return inbox_; }
    int runningWorks() const { return int(works_.size()); }

    // "group-source:" + lowercase hexadecimal SHA-256 of the binding id.
    static QString storageIdOf(const QString &bindingId);
    // Whether an erasure of `scope` touches the post `id` (of `group`, by `author`).
    static bool affected(const MessageHistoryScope &scope, const QString &group, const QString &id,
                         const QString &author);

private:
    struct Work;
    class Adoption;
    using WorkPtr = std::shared_ptr<Work>;

    QCoro::Task<QString> _run(WorkPtr work);
    QCoro::Task<QString> _post(WorkPtr work);
    // The bytes read, and their digest when it was taken while reading.
    struct ReadFile {
        QByteArray bytes;
        std::optional<QString> digest;
    };
    QCoro::Task<ReadFile> _read(WorkPtr work, AttachmentFilePtr prepared, qint64 length);
    QCoro::Task<QString> _publish(WorkPtr work, GroupAttachmentBinding binding, QByteArray bytes,
                                  GroupAttachmentWrite intent, QString path);
    QCoro::Task<> _recordIntent(WorkPtr work, GroupAttachmentWrite intent);

    bool _workCurrent(Work &work, bool foreground) const;
    bool _current(const WorkPtr &work, bool foreground = true) const;
    void _check(const WorkPtr &work, bool foreground = true) const;
    QString _snapshot(const Work &work) const;
    bool _erasing(const Work &work) const;
    void _requireOwned() const;

    wendl::Future<void> _cleanup(QString id);
    QCoro::Task<> _clean(QString id);
    QCoro::Task<> _cleanWhere(std::function<bool(const QString &)> accepts, bool stopAtError);
    QCoro::Task<std::map<QString, QString>> _intents();
    QCoro::Task<> _recover();
    QCoro::Task<> _duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next);
    void _historyChanged();
    QCoro::Task<> _drain(std::function<bool(const Work &)> accepts);
    QCoro::Task<> _close();

    MessageHistoryGuards &guards_;
    GroupAttachmentInbox &inbox_;
    MediaOptimizationService &media_;
    GroupDatabaseStore &store_;
    std::map<QString, WorkPtr> works_;
    QHash<QString, std::pair<std::uint64_t, wendl::Future<void>>> cleanups_;
    std::function<void()> removeGuard_;
    std::function<void()> detachSource_;
    QMetaObject::Connection historyChanges_;
    bool closing_ = false;
    bool closed_ = false;
    std::optional<wendl::Future<void>> readyFuture_;
    std::optional<wendl::Future<void>> closeFuture_;
    std::optional<std::pair<std::uint64_t, TransportClose>> closeTransport_;
    std::uint64_t serial_ = 0;
    // Callbacks posted for later hold this weakly.
    std::shared_ptr<GroupAttachmentSource *> self_;
};

} // namespace wendloper
