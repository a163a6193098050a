/*
 * Runs the file operations of a group media transfer through one tracked wrapper, which registers
 * each by header, waits for the attachment source and tests before and after the work whether the
 * operation is still wanted. The receiving side turns a scope into an attachment binding and goes
 * through the inbox and its store; the sending side reads a block only after the message row has
 * been matched against the offered descriptor. The map of running operations is the shared state:
 * closing and erasures collect its futures and wait for them. Inner steps are handed the combined
 * test, so they can ask again after their own waits.
 */
#include "service/groups/group_media_database_files.h"

#include "repository/database.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/group_attachment_source.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/ignoring_failure.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "groups/group_attachment.h"
#include "groups/group_errors.h"
#include "groups/private_group_engine.h"

#include <QLoggingCategory>

namespace wendloper {

using wendl::Future;
using wendl::GroupMediaHeader;
using wendl::GroupMediaLocalState;
using wendl::Json;
namespace json = wendl::json;

namespace {

Q_LOGGING_CATEGORY(lcGroupMedia, "wendl.groups")

[[noreturn]] void stateError(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

// Ends an operation whose scope is missing or that is no longer current, as distinct from the
// format and state errors for bad requests and changed files.
[[noreturn]] void cancelled()
{
    throw wendl::GroupAdmissionCancelled();
}

} // namespace

GroupMediaDatabaseFiles::GroupMediaDatabaseFiles(GroupAttachmentSource &source, wendl::PrivateGroupEngine &engine,
                                                 GroupAttachmentInbox &inbox, Received received, RangeReader reader)
    : source_(source), engine_(engine), inbox_(inbox), received_(std::move(received)), reader_(std::move(reader))
{
    // The inbox is compared by address, because _run waits on the source while the work goes
    // through the inbox. An empty reader is refused here as well, so _source can call it
    // unchecked. An empty `received` is allowed; _receive tests it.
    if (&source.inbox() != &inbox || !reader_) {
        wendl::raise<wendl::ArgumentError>("Group media must share source/inbox ownership");
    }
}

GroupMediaDatabaseFiles::~GroupMediaDatabaseFiles() = default;

// ---- erasure scopes ---------------------------------------------------------------------------

bool GroupMediaDatabaseFiles::affectedReference(const MessageHistoryScope &scope, const QString &group,
                                                const QString &reference, const QString &localId)
{
    // Tested before `everything`: a scope that leaves groups out covers no group message, however
    // wide it is otherwise.
    if (!scope.groups) {
        return false;
    }
    if (scope.everything) {
        return true;
    }
    const QString conversation = QStringLiteral("group:") + group;
    // A scope for one message is compared with the full id, "group:g1:m1" for message m1 of group
    // g1. Once a message id is set, the two conversation ids are not looked at.
    if (scope.messageId) {
        return *scope.messageId == conversation + u':' + reference;
    }
    // A conversation scope names its two sides in either order: it matches when one is "group:g1"
    // and the other the local member.
    const auto names = [&](const QString &id) { return scope.firstId == id || scope.secondId == id; };
    return names(conversation) && names(localId);
}

bool GroupMediaDatabaseFiles::affected(const MessageHistoryScope &scope, const GroupMediaHeader &header,
                                       const QString &localId)
{
    return affectedReference(scope, header.group(), header.reference(), localId);
}

// ---- tracked operations -----------------------------------------------------------------------

QString GroupMediaDatabaseFiles::localId() const
{
    return inbox_.store().localMemberId();
}

bool GroupMediaDatabaseFiles::_current(const GroupMediaHeader &header, const Current &caller) const
{
    // A missing caller test counts as a failed one, so an operation without a test is not
    // admitted.
    if (closed_ || !inbox_.storageCurrent() || !caller || !caller()) {
        return false;
    }
    const QString local = localId();
    // Evaluated anew at each call: an erasure that begins while an operation is suspended makes
    // that operation's next check fail.
    return !inbox_.guards().erasingWhere(
        [&](const MessageHistoryScope &scope) { return affected(scope, header, local); });
}

// Carries one operation from registration to its end. A result that was obtained while the
// operation lost its standing is dropped and the caller gets a cancellation instead.
template<typename T>
QCoro::Task<T> GroupMediaDatabaseFiles::_run(GroupMediaHeader header, Current caller,
                                             std::function<QCoro::Task<T>(Current)> work)
{
    if (closed_) {
        cancelled();
    }
    // Registered before the first wait, so close and drainWhere see it from the start.
    const std::uint64_t id = ++serial_;
    wendl::Completer<void> done;
    running_.emplace(id, Running{header, done.future()});
    const Current current = [this, header, caller] { return _current(header, caller); };
    // Held back until the bookkeeping below is done. An exception that left directly would leave
    // the entry in running_ with a future that nobody completes, and a drain would wait on it.
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        const Future<void> ready = source_.ready();
        co_await ready;
        if (!current()) {
            cancelled();
        }
        // `work` is a by-value parameter and lives in this coroutine's frame, so captures that the
        // returned task refers to stay valid until the await ends.
        QCoro::Task<T> task = work(current);
        result.emplace(co_await std::move(task));
        if (!current()) {
            cancelled();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The entry goes before the future completes, so whoever wakes from a drain no longer finds
    // the operation counted in running().
    running_.erase(id);
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

// For a received parcel the recipient is the header's target. cancelReceiving has a header that
// runs the other way and builds its binding itself.
GroupAttachmentBinding GroupMediaDatabaseFiles::bindingOf(const wendl::GroupMediaScope &scope)
{
    const GroupMediaHeader &header = scope.parcel.header();
    return GroupAttachmentBinding(scope.attachment, scope.author, header.group(), header.target(),
                                  header.reference());
}

// ---- receiving --------------------------------------------------------------------------------

QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::receive(Scope scope)
{
    if (!scope) {
        cancelled();
    }
    co_return co_await _run<GroupMediaLocalState>(scope->parcel.header(), scope->current,
                                                  [this, scope](Current current) { return _receive(scope, current); });
}

// Reads the stored state on both sides of the reception: the first reading spares a stopped file
// the inbox, the second gives the caller what the store holds afterwards.
QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::_receive(Scope scope, Current current)
{
    const GroupAttachmentBinding binding = bindingOf(*scope);
    GroupAttachmentStore &store = inbox_.store();
    GroupMediaLocalState before = co_await store.localState(binding, current);
    if (before.stopped) {
        co_return before;
    }
    const GroupAttachmentReception reception = co_await inbox_.receive(scope);
    GroupMediaLocalState after = co_await store.localState(binding, current);
    // Announced only if this reception completed the file and the second reading agrees. A stop or
    // an erasure that came in between keeps the listener from hearing of it.
    if (reception.completed && reception.path && after.complete && !after.stopped && current() && received_) {
        try {
            received_(binding, *reception.path);
        } catch (...) {
            // The file is complete by now, so a listener's exception is only logged; passing it on
            // would turn a finished reception into a failed one.
            qCDebug(lcGroupMedia) << "Group file announcement failed:" << wendl::exceptionMessage(std::current_exception());
        }
    }
    co_return after;
}

QCoro::Task<GroupMediaLocalState> GroupMediaDatabaseFiles::inventory(Scope scope)
{
    if (!scope) {
        cancelled();
    }
    co_return co_await _run<GroupMediaLocalState>(
        scope->parcel.header(), scope->current, [this, scope](Current current) {
            return inbox_.store().localState(bindingOf(*scope), std::move(current));
        });
}

QCoro::Task<> GroupMediaDatabaseFiles::markRead(Scope scope)
{
    if (!scope) {
        cancelled();
    }
    co_await _run<bool>(scope->parcel.header(), scope->current, [this, scope](Current current) {
        return _markRead(bindingOf(*scope), std::move(current));
    });
}

// The bool carries no news: _run keeps its result in an optional, which cannot hold void, and
// markRead drops the value.
QCoro::Task<bool> GroupMediaDatabaseFiles::_markRead(GroupAttachmentBinding binding, Current current)
{
    co_await inbox_.store().setLocalState(std::move(binding), std::move(current), true, false);
    co_return true;
}

QCoro::Task<> GroupMediaDatabaseFiles::stop(Scope scope)
{
    if (!scope) {
        cancelled();
    }
    co_await _run<bool>(scope->parcel.header(), scope->current, [this, scope](Current current) {
        return _stopReception(bindingOf(*scope), std::move(current));
    });
}

QCoro::Task<> GroupMediaDatabaseFiles::cancelReceiving(SendScope scope)
{
    if (!scope) {
        cancelled();
    }
    const GroupMediaHeader &header = scope->header;
    // Only a stop that the local member sends as the file's recipient passes. The check comes
    // before _run, so a refused request is never registered.
    if (header.kind() != u"stop" || !scope->fromRecipient || header.sender() != localId()) {
        wendl::raise<wendl::FormatError>("Invalid local group file stop");
    }
    // The local member sends this stop but receives the file, and therefore takes the recipient's
    // place in the binding.
    const GroupAttachmentBinding binding(scope->attachment, scope->author, header.group(), localId(),
                                         header.reference());
    const Current caller = [scope] { return scope->isCurrent(); };
    co_await _run<bool>(header, caller, [this, binding](Current current) {
        return _stopReception(binding, std::move(current));
    });
}

// The order matters: the engine's bytes for the message are retired, the stop is recorded, the
// inbox drains what is no longer valid, and only then is the slot released, so that it is not
// given up while the drain still runs.
QCoro::Task<bool> GroupMediaDatabaseFiles::_stopReception(GroupAttachmentBinding binding, Current current)
{
    engine_.retireMediaBytes(binding.group(), binding.reference());
    GroupAttachmentStore &store = inbox_.store();
    co_await store.setLocalState(binding, current, false, true);
    co_await inbox_.drainInvalid();
    co_await store.releaseStoppedSlot(binding, current);
    co_return true;
}

// ---- sending ----------------------------------------------------------------------------------

QCoro::Task<QByteArray> GroupMediaDatabaseFiles::source(SendScope scope, std::int64_t start, std::int64_t end)
{
    if (!scope) {
        cancelled();
    }
    const GroupMediaHeader &header = scope->header;
    const std::int64_t size = scope->attachment.fileSize();
    const std::int64_t block = wendl::GroupAttachmentBlock::blockSize;
    // A request names one block. With block size B and a file of 2B + 10 bytes the accepted ranges
    // are 0 to B, B to 2B and 2B to 2B + 10. An empty file has no valid range, since a start of 0
    // already fails `start >= size`.
    if (scope->fromRecipient || header.kind() != u"block" || header.sender() != localId() || start < 0 ||
        start >= size || start % block != 0 || end != std::min(start + block, size)) {
        wendl::raise<wendl::FormatError>("Invalid group source range");
    }
    const Current caller = [scope] { return scope->isCurrent(); };
    co_return co_await _run<QByteArray>(header, caller, [this, scope, start, end](Current current) {
        return _source(scope, start, end, std::move(current));
    });
}

// Compares the offered descriptor with the row's columns and then with the attachment inside the
// row's group data. A mismatch in either ends in a StateError before the reader is asked for
// bytes.
QCoro::Task<QByteArray> GroupMediaDatabaseFiles::_source(SendScope scope, std::int64_t start, std::int64_t end,
                                                         Current current)
{
    const GroupMediaHeader &header = scope->header;
    const QString conversation = QStringLiteral("group:") + header.group();
    const QString uniqueId = conversation + u':' + header.reference();
    // Nullable columns stay optional, because an empty optional is unequal to every size or hash;
    // a NULL column thus fails the comparison below.
    struct Row {
        bool sent = false;
        QString from;
        std::optional<QString> messageType;
        std::optional<QString> filePath;
        std::optional<std::int64_t> fileSize;
        std::optional<QString> fileHash;
        std::optional<QString> groupData;
    };
    const auto optionalText = [](const SqliteStatement &row, int column) {
        return row.isNull(column) ? std::nullopt : std::optional<QString>(row.text(column));
    };
    std::shared_ptr<Database> database = co_await inbox_.store().database().database();
    const std::optional<Row> row = co_await database->run([&](SqliteConnection &connection) {
        return connection.first(
            QStringLiteral("SELECT sent, fromDeviceId, messageType, filePath, fileSize, fileHash, groupData "
                           "FROM messages WHERE conversationId = ? AND uniqueId = ? LIMIT 1"),
            {conversation, uniqueId}, [&](const SqliteStatement &found) {
                Row read;
                read.sent = !found.isNull(0) && found.int64(0) == 1;
                read.from = found.text(1);
                read.messageType = optionalText(found, 2);
                read.filePath = optionalText(found, 3);
                read.fileSize = found.isNull(4) ? std::nullopt : std::optional<std::int64_t>(found.int64(4));
                read.fileHash = optionalText(found, 5);
                read.groupData = optionalText(found, 6);
                return read;
            });
    });
    // Asked before the row is judged: if an erasure removed the row during the query, the caller
    // gets a cancellation and not "Group source unavailable".
    if (!current()) {
        cancelled();
    }
    if (!row) {
        stateError("Group source unavailable");
    }
    const wendl::GroupAttachment &descriptor = scope->attachment;
    if (!row->sent || row->from != header.sender() || row->messageType != u"file" || !row->filePath ||
        row->filePath->isEmpty() || row->fileSize != descriptor.fileSize() || row->fileHash != descriptor.fileHash() ||
        !row->groupData) {
        stateError("Group source binding changed");
    }
    bool same = false;
    try {
        // The stored attachment is read and written again before the comparison, so both sides are
        // texts of the same writer and spacing in the stored text does not count.
        const Json post = json::parse(*row->groupData);
        const Json *attachment = post.is_object() ? json::field(post, "attachment") : nullptr;
        same = attachment && json::textField(post, "id") == header.reference() &&
               json::textField(post, "author") == header.sender() &&
               json::writeString(wendl::GroupAttachment::fromJson(*attachment).toJson()) ==
                   json::writeString(descriptor.toJson());
    } catch (const wendl::FormatError &) {
        // Group data that cannot be read counts as a changed descriptor, not as a malformed
        // request.
        same = false;
    }
    if (!same) {
        stateError("Group source descriptor changed");
    }
    QByteArray bytes = co_await reader_(*row->filePath, start, end);
    // A block is handed over whole or not at all: for the range 2B to 2B + 10 exactly 10 bytes
    // must come back.
    if (bytes.size() != end - start) {
        stateError("Group source bytes changed");
    }
    co_return bytes;
}

// ---- draining and closing ---------------------------------------------------------------------

Future<void> GroupMediaDatabaseFiles::drainWhere(HeaderTest accepts)
{
    // The futures are copied out first, because operations erase their own entries while the drain
    // waits. An operation registered after this loop is not waited for.
    std::vector<Future<void>> waits;
    for (const auto &[id, running] : running_) {
        // An empty test takes every running operation, which is what close() relies on.
        if (!accepts || accepts(running.header)) {
            waits.push_back(running.done);
        }
    }
    if (waits.empty()) {
        return Future<void>::ready();
    }
    return wendl::share(_drain(std::move(waits)));
}

// The list is a by-value parameter, so it lives on in this frame after drainWhere has returned.
// Waiting one by one is enough, since all of them must end.
QCoro::Task<> GroupMediaDatabaseFiles::_drain(std::vector<Future<void>> waits)
{
    for (const Future<void> &wait : waits) {
        co_await ignoringFailure(wait);
    }
}

Future<void> GroupMediaDatabaseFiles::close()
{
    if (!closeFuture_) {
        // Set before the drain is collected: _run refuses newcomers from here on, so no operation
        // can slip in behind the list. Those already running fail their next check and end as
        // cancelled.
        closed_ = true;
        closeFuture_ = drainWhere({});
    }
    return *closeFuture_;
}

} // namespace wendloper
