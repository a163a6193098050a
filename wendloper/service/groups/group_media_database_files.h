#pragma once

#include "model/message_history_scope.h"
#include "service/groups/group_attachment_binding.h"

#include "core/async.h"
#include "groups/group_media_files.h"
#include "groups/group_media_parcel.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace wendl {
class PrivateGroupEngine;
}

namespace wendloper {

class GroupAttachmentInbox;
class GroupAttachmentSource;

// The group media transfer's files over the attachment inbox, the attachment store and the
// attachment source. Every operation is tracked: refused once the port is closed, checked before
// and after its work (port open, attachment storage owned, the caller's own test, no history
// erasure of the message running), and registered with its header until it ends, so that closing
// and an erasure wait for exactly the operations that concern them. All on the event loop; the
// owner closes it (and waits) before destroying it.
class GroupMediaDatabaseFiles final : public wendl::GroupMediaFiles {
public:
    // A reception that completed a file: its binding and the owned path. Its failures are ignored.
    using Received = std::function<void(const GroupAttachmentBinding &binding, const QString &path)>;
    // Bytes `start` to `end` of a stored file.
    using RangeReader = std::function<QCoro::Task<QByteArray>(QString path, std::int64_t start, std::int64_t end)>;
    using HeaderTest = std::function<bool(const wendl::GroupMediaHeader &header)>;

    // ArgumentError "Group media must share source/inbox ownership" unless `inbox` is the
    // source's own.
    GroupMediaDatabaseFiles(GroupAttachmentSource &source, wendl::PrivateGroupEngine &engine,
                            GroupAttachmentInbox &inbox, Received received, RangeReader reader);
    ~GroupMediaDatabaseFiles() override;
    GroupMediaDatabaseFiles(const GroupMediaDatabaseFiles &) = delete;
    GroupMediaDatabaseFiles &operator=(const GroupMediaDatabaseFiles &) = delete;

    QCoro::Task<wendl::GroupMediaLocalState> receive(Scope scope) override;
    QCoro::Task<wendl::GroupMediaLocalState> inventory(Scope scope) override;
    QCoro::Task<> stop(Scope scope) override;
    QCoro::Task<> markRead(Scope scope) override;
    // FormatError "Invalid local group file stop".
    QCoro::Task<> cancelReceiving(SendScope scope) override;
    // FormatError "Invalid group source range"; StateError "Group source unavailable", "Group
    // source binding changed", "Group source descriptor changed", "Group source bytes changed".
    QCoro::Task<QByteArray> source(SendScope scope, std::int64_t start, std::int64_t end) override;

    // Completes once every running operation whose header `accepts` has ended, whatever its outcome.
    wendl::Future<void> drainWhere(HeaderTest accepts);
    // Refuses new operations, then waits for the running ones; later calls share it.
    wendl::Future<void> close();
    bool isClosed() const { return closed_; }
    int running() const { return int(running_.size()); }

    // Whether an erasure of `scope` covers the group message `reference` of `group` for the
    // local member `localId`.
    static bool affectedReference(const MessageHistoryScope &scope, const QString &group, const QString &reference,
                                  const QString &localId);
    static bool affected(const MessageHistoryScope &scope, const wendl::GroupMediaHeader &header,
                         const QString &localId);

private:
    using Current = std::function<bool()>;
    struct Running {
        wendl::GroupMediaHeader header;
        wendl::Future<void> done;
    };

    template<typename T>
    QCoro::Task<T> _run(wendl::GroupMediaHeader header, Current caller, std::function<QCoro::Task<T>(Current)> work);
    bool _current(const wendl::GroupMediaHeader &header, const Current &caller) const;
    QString localId() const;
    static GroupAttachmentBinding bindingOf(const wendl::GroupMediaScope &scope);

    QCoro::Task<wendl::GroupMediaLocalState> _receive(Scope scope, Current current);
    QCoro::Task<bool> _markRead(GroupAttachmentBinding binding, Current current);
    QCoro::Task<bool> _stopReception(GroupAttachmentBinding binding, Current current);
    QCoro::Task<QByteArray> _source(SendScope scope, std::int64_t start, std::int64_t end, Current current);
    QCoro::Task<> _drain(std::vector<wendl::Future<void>> waits);

    GroupAttachmentSource &source_;
    wendl::PrivateGroupEngine &engine_;
    GroupAttachmentInbox &inbox_;
    Received received_;
    RangeReader reader_;
    std::map<std::uint64_t, Running> running_;
    std::uint64_t serial_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closeFuture_;
};

} // namespace wendloper
