/*
 * Builds the parts of group file transfer on the engine's own store and offers posting, showing,
 * stopping and reading of files on top. Starting loads the retirement windows, readies the source
 * and starts the transfer; a window holds back traffic for an erased message until that message
 * expires. The permission tests serve the transfer and the attachment store as callbacks and the
 * public calls as checks, repeated after waits because groups, erasures and the service itself can
 * change meanwhile. History erasures pass through a guard that retires transfers and drains file
 * operations before the deletion goes on.
 */
#include "service/groups/group_media_service.h"

#include "repository/database.h"
#include "service/attachments/attachment_store.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/group_attachment_source.h"
#include "service/groups/group_attachment_store.h"
#include "service/groups/group_database_store.h"
#include "service/groups/group_media_database_files.h"
#include "service/groups/group_media_database_journal.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/random.h"
#include "files/file_chunk_inventory.h"
#include "groups/group_attachment.h"
#include "groups/group_errors.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"

#include <algorithm>

namespace wendloper {

using wendl::Future;
using wendl::GroupAttachment;
using wendl::GroupMediaHeader;
using wendl::Json;
namespace json = wendl::json;

namespace {

[[noreturn]] void stateError(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

// Key of a retirement window, "g1|m1" for message m1 of group g1. _duringHistoryErasure splits it
// again at the first bar, so a group id must not contain one.
QString windowKey(const QString &groupId, const QString &messageId)
{
    return groupId + u'|' + messageId;
}

QString conversationOf(const QString &groupId)
{
    return QStringLiteral("group:") + groupId;
}

// The uniqueId of a group message row, "group:g1:m1" for message m1 of group g1.
// GroupMediaDatabaseFiles::affectedReference compares erasure scopes with the same form, so the
// two must change together.
QString uniqueIdOf(const QString &groupId, const QString &messageId)
{
    return conversationOf(groupId) + u':' + messageId;
}

// The media parts use the database and the local member id of the engine's store, so an engine
// over another kind of store is refused at construction.
GroupDatabaseStore &databaseStoreOf(wendl::PrivateGroupEngine &engine)
{
    auto *store = dynamic_cast<GroupDatabaseStore *>(&engine.store());
    if (!store) {
        wendl::raise<wendl::ArgumentError>("Group media needs the engine's group store");
    }
    return *store;
}

// The descriptor a message carries, or none.
std::optional<GroupAttachment> attachmentOf(const Json &message)
{
    const Json *attachment = json::field(message, "attachment");
    // An attachment field that is not an object counts as no attachment. An object goes to
    // fromJson, and an error from there passes on to the caller.
    if (!attachment || !attachment->is_object()) {
        return std::nullopt;
    }
    return GroupAttachment::fromJson(*attachment);
}

// The bytes of the blocks an inventory marks as held.
std::int64_t heldBytes(const wendl::FileChunkInventory &inventory, std::int64_t fileSize)
{
    const std::int64_t block = wendl::GroupAttachmentBlock::blockSize;
    std::int64_t held = 0;
    for (std::int64_t offset = 0; offset < fileSize; offset += block) {
        if (inventory.contains(offset)) {
            // The last block counts with its real length: for block size B, a file of 2B + 10
            // bytes whose first and last blocks are held gives B + 10.
            held += std::min(block, fileSize - offset);
        }
    }
    return held;
}

} // namespace

// The parts are built in the order of their dependence: store, inbox, source, files port, journal,
// transfer, each taking references or pointers to earlier ones. self_ is a shared cell with the
// plain `this` pointer; callbacks and coroutines keep weak copies of it to ask whether the service
// is still there. Locking one keeps the cell alive, not the service.
GroupMediaService::GroupMediaService(Inputs inputs)
    : enabled_(std::move(inputs.enabled)), engine_(inputs.engine), guards_(inputs.guards),
      warn_(std::move(inputs.warn)), store_(&databaseStoreOf(inputs.engine)), links_(std::move(inputs.links)),
      self_(std::make_shared<GroupMediaService *>(this))
{
    GroupDatabaseStore &store = *store_;
    attachments_ = std::make_unique<GroupAttachmentStore>(
        store.database(), [&store] { return store.localMemberId(); },
        [this](const GroupAttachmentBinding &binding) { return _mayReceive(binding); });
    inbox_ = std::make_unique<GroupAttachmentInbox>(inputs.storage, guards_, *attachments_);
    source_ = std::make_unique<GroupAttachmentSource>(guards_, *inbox_, inputs.media, store);
    files_ = std::make_unique<GroupMediaDatabaseFiles>(
        *source_, engine_, *inbox_,
        [this](const GroupAttachmentBinding &binding, const QString &path) { _received(binding, path); },
        std::move(inputs.readRange));
    journal_ = std::make_unique<GroupMediaDatabaseJournal>(store.database());

    wendl::GroupMediaTransferInputs transfer;
    transfer.engine = &engine_;
    transfer.files = files_.get();
    transfer.journal = journal_.get();
    // Without a links callback the transfer sees an empty list.
    transfer.links = [this] { return links_ ? links_() : std::vector<wendl::GroupMediaLink>(); };
    transfer.current = [this](const GroupMediaHeader &header) { return _current(header); };
    transfer.changed = [this] { bump(); };
    transfer.warn = [this](std::exception_ptr error) { warn(std::move(error)); };
    transfer.now = [this] { return engine_.protocolNow(); };
    network_ = std::make_shared<wendl::GroupMediaTransfer>(std::move(transfer));

    // The source's close runs this first: the transfer, then the files port under it.
    const std::shared_ptr<wendl::GroupMediaTransfer> network = network_;
    GroupMediaDatabaseFiles *files = files_.get();
    // The callback shares ownership of the transfer but only borrows the files port. With the
    // transfer closed first, it is not left running over a port that refuses its operations.
    detachSource_ = source_->attachTransport([network, files]() -> QCoro::Task<> {
        co_await network->close();
        const Future<void> closed = files->close();
        co_await closed;
    });
    const std::weak_ptr<GroupMediaService *> weak = self_;
    removeGuard_ = guards_.add(std::make_shared<const MessageHistoryGuard>(
        [weak](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            const std::shared_ptr<GroupMediaService *> held = weak.lock();
            // Without the service the erasure still has to go on, so the guard passes straight to
            // `next`.
            if (!held) {
                co_await next();
                co_return;
            }
            co_await (*held)->_duringHistoryErasure(std::move(scope), std::move(next));
        }));
    if (inputs.attach) {
        try {
            detachTransport_ = inputs.attach(network_, [weak](QString peerId) -> QCoro::Task<> {
                const std::shared_ptr<GroupMediaService *> held = weak.lock();
                if (held) {
                    co_await (*held)->revokePeer(std::move(peerId));
                }
            });
        } catch (...) {
            // A constructor that throws runs no destructor, so the guard and the source's hook
            // registered above are taken back by hand. The exchange empties each member before its
            // remover is called.
            std::exchange(removeGuard_, {})();
            std::exchange(detachSource_, {})();
            throw;
        }
    }
}

// Drops self_ before the hooks are removed. After a finished close the removers have already been
// exchanged for empty ones, and the tests here skip them.
GroupMediaService::~GroupMediaService()
{
    self_.reset();
    if (removeGuard_) {
        removeGuard_();
    }
    if (detachTransport_) {
        detachTransport_();
    }
}

QString GroupMediaService::localId() const
{
    return store_->localMemberId();
}

// Windows and message expiries are compared on the engine's protocol clock, the same one the
// transfer is given.
std::int64_t GroupMediaService::nowMs() const
{
    return engine_.protocolNow().millis();
}

// The transfer's change callback and the calls that post, stop, mark or revoke all end here, so
// one number tells that presentations may have changed.
void GroupMediaService::bump()
{
    revision_ = revision_.value() + 1;
}

void GroupMediaService::warn(std::exception_ptr error) const
{
    if (warn_) {
        warn_(std::move(error));
    }
}

// Both parts are shared pointers, so a result stays usable across waits even if the engine lets go
// of the group. An unknown group gives an empty result; a known group without the message gives
// the group and a null message, so callers must test the part they use.
GroupMediaService::Found GroupMediaService::find(const QString &groupId, const QString &messageId) const
{
    const auto &groups = engine_.groups();
    const auto group = groups.find(groupId);
    if (group == groups.end() || !group->second) {
        return {};
    }
    Found found{group->second, nullptr};
    for (const wendl::GroupMessage &message : group->second->messages) {
        if (message && json::textField(*message, "id") == messageId) {
            found.message = message;
            break;
        }
    }
    return found;
}

// Gives none for an unknown group or member; _received then falls back to an empty name.
std::optional<QString> GroupMediaService::memberName(const QString &groupId, const QString &memberId) const
{
    const auto &groups = engine_.groups();
    const auto group = groups.find(groupId);
    if (group == groups.end() || !group->second) {
        return std::nullopt;
    }
    const std::optional<wendl::PeerProfile> member = group->second->member(memberId);
    return member ? std::optional<QString>(member->name) : std::nullopt;
}

// Uses the same scope match as the files port, so both agree on which messages a running erasure
// covers.
bool GroupMediaService::erasing(const QString &groupId, const QString &messageId) const
{
    const QString local = localId();
    return guards_.erasingWhere([&](const MessageHistoryScope &scope) {
        return GroupMediaDatabaseFiles::affectedReference(scope, groupId, messageId, local);
    });
}

// ---- permission tests -------------------------------------------------------------------------

bool GroupMediaService::_canReadHistory(const QString &groupId, const QString &messageId) const
{
    // Asks neither membership nor expiry, in contrast to _mayReceive: this is the test for showing
    // what is already stored. A missing `enabled_` callback counts as switched off.
    return !disposed() && available() && enabled_ && enabled_() && !erasing(groupId, messageId);
}

// The transfer's test for a header. A peer under revocation fails it as sender and as target
// alike, and until _start has finished it fails for every header, because available_ is still
// false.
bool GroupMediaService::_current(const GroupMediaHeader &header) const
{
    if (disposed() || !available() || !enabled_ || !enabled_() || revoking_.contains(header.sender()) ||
        revoking_.contains(header.target())) {
        return false;
    }
    if (erasing(header.group(), header.reference())) {
        return false;
    }
    // A message without a window yields 0 and passes. With a window of 5000 a header is refused at
    // 4999 and admitted at 5000, the same instant at which storeWindows treats the window as
    // expired.
    return nowMs() >= retired_.value(windowKey(header.group(), header.reference()), 0);
}

// Judges a binding by the engine's present state, so the answer can change between two calls. It
// asks closed() and not available(), and can therefore agree while _start is still under way.
bool GroupMediaService::_mayReceive(const GroupAttachmentBinding &binding) const
{
    if (closed() || !enabled_ || !enabled_()) {
        return false;
    }
    const Found found = find(binding.group(), binding.reference());
    const wendl::PrivateGroup *group = found.group.get();
    if (!group || !group->accepted || group->declined || engine_.quarantinedGroups().contains(binding.group()) ||
        !engine_._permitted(*group) || !group->joined.contains(binding.author()) ||
        !group->joined.contains(binding.recipient()) || engine_._blocked(binding.author()) || !found.message ||
        json::textField(*found.message, "author") != binding.author()) {
        return false;
    }
    // A message without an expiry is refused. The expiry is an exclusive limit: with 5000, the
    // last admitted time is 4999.
    const std::optional<std::int64_t> expires = json::intField(*found.message, "expires");
    return expires && nowMs() < *expires;
}

// Announces a completed file to listeners, but only one flagged ptt from another member.
// Permission is asked again, since the group may have changed while the bytes were arriving.
void GroupMediaService::_received(const GroupAttachmentBinding &binding, const QString &path)
{
    if (disposed() || !binding.attachment().ptt() || binding.author() == localId() || !_mayReceive(binding)) {
        return;
    }
    const Found found = find(binding.group(), binding.reference());
    const std::optional<QString> author = memberName(binding.group(), binding.author());
    // Composed from the binding and the engine, without reading the messages table. The time is
    // that of completion, not of posting.
    Message clip(engine_.protocolNow(), binding.author(), author.value_or(QString()), false, binding.conversation(),
                 found.group ? found.group->name() : QString(), binding.id());
    clip.isDelivered = true;
    clip.status = MessageStatus::delivered;
    clip.messageType = MessageType::file;
    clip.fileName = binding.attachment().fileName();
    clip.fileSize = binding.attachment().fileSize();
    clip.fileHash = binding.attachment().fileHash();
    clip.filePath = path;
    clip.ptt = true;
    clip.normalize();
    Q_EMIT readyTalkies(clip);
}

// ---- start ------------------------------------------------------------------------------------

Future<void> GroupMediaService::ready()
{
    if (disposed()) {
        return Future<void>::failed(std::make_exception_ptr(wendl::StateError(QStringLiteral("Group media closed"))));
    }
    // A start that is running or has succeeded is shared by all callers. One that ended in an
    // error is replaced, so the next call tries again from the beginning.
    if (started_ && !(started_->isReady() && started_->hasError())) {
        return *started_;
    }
    started_ = wendl::share(runStart());
    return *started_;
}

void GroupMediaService::onInit()
{
    // The start-up awaits ready() itself; nothing starts here.
}

// Marks the service unavailable when the start fails, touching the member only if the weak handle
// still answers. The error goes on to whoever awaits ready().
QCoro::Task<> GroupMediaService::runStart()
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    try {
        co_await _start();
    } catch (...) {
        if (weak.lock()) {
            available_ = false;
        }
        throw;
    }
}

// The steps depend on their order: the windows are loaded before the transfer starts, because
// _current consults them, and available_ turns true last. After each wait the service may be
// closed or gone, so both are tested before members are used again.
QCoro::Task<> GroupMediaService::_start()
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    if (disposed()) {
        stateError("Group media closed");
    }
    FeatureStore records(store_->database());
    QCoro::Task<std::vector<FeatureRecord>> listing = records.list(kRetiredNamespace);
    const std::vector<FeatureRecord> rows = co_await std::move(listing);
    if (!weak.lock() || disposed()) {
        stateError("Group media closed");
    }
    QHash<QString, std::int64_t> windows;
    for (const FeatureRecord &row : rows) {
        std::optional<std::int64_t> expires;
        try {
            const Json data = json::parse(row.data);
            if (data.is_object() && json::intField(data, "v") == 1) {
                expires = json::intField(data, "expires");
            }
        } catch (const wendl::FormatError &) {
        }
        // Reached for text that does not parse, a version other than 1 or a missing expiry. The
        // start fails instead of skipping the record, since a lost window would let traffic for an
        // erased message pass again. retired_ is still untouched at this point.
        if (!expires) {
            stateError("Group media retirement record needs recovery");
        }
        windows.insert(row.id, *expires);
    }
    retired_ = std::move(windows);
    // With nothing to add, this call is a sweep: it removes the windows that expired while the
    // service was not running.
    co_await storeWindows({});
    if (!weak.lock() || disposed()) {
        stateError("Group media closed");
    }
    const Future<void> sourceReady = source_->ready();
    co_await sourceReady;
    if (!weak.lock() || disposed()) {
        stateError("Group media closed");
    }
    co_await network_->start();
    if (!weak.lock() || disposed()) {
        stateError("Group media closed");
    }
    available_ = true;
}

// Changes retired_ first and writes the same change in one commit afterwards. There is no wait
// before the commit, so _current already holds the messages back while the write is pending.
QCoro::Task<> GroupMediaService::storeWindows(QHash<QString, std::int64_t> windows)
{
    // Windows whose expiry passed hold nothing back any more: they leave memory and the table, so
    // both stay bounded by the attachment messages still alive.
    const std::int64_t now = nowMs();
    QStringList expired;
    for (auto it = retired_.begin(); it != retired_.end();) {
        // A key that `windows` names again is left alone, so one commit does not get the same key
        // both as a deletion and as a record. At a time of 5000, a window of 4000 goes and one of
        // 6000 stays.
        if (it.value() <= now && !windows.contains(it.key())) {
            expired.append(it.key());
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    FeatureStore::Records records;
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        // A message that has expired needs no window, as _current would let it through anyway.
        if (it.value() <= now) {
            continue;
        }
        retired_.insert(it.key(), it.value());
        Json data = Json::object();
        data["v"] = 1;
        data["expires"] = it.value();
        records.insert({it.key(), json::writeString(data)});
    }
    if (records.empty() && expired.isEmpty()) {
        co_return;
    }
    FeatureStore store(store_->database());
    QCoro::Task<> writing = store.commit(kRetiredNamespace, std::move(records), std::move(expired));
    co_await std::move(writing);
}

// ---- posting and showing ----------------------------------------------------------------------

QCoro::Task<QString> GroupMediaService::post(QString groupId, AttachmentFilePtr file,
                                             std::function<bool()> permission, bool ptt, std::optional<QString> text)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    co_await started;
    // Everything is asked after the wait, and the weak handle first: the later tests read members,
    // and the short circuit keeps them from running on a service that is gone.
    if (!weak.lock() || !enabled_ || !enabled_() || (permission && !permission()) || !available() || !file) {
        throw wendl::GroupAdmissionCancelled();
    }
    // 18 random bytes make exactly 24 Base64 characters, so there is no padding to leave out.
    const QString token = QString::fromLatin1(
        wendl::crypto::randomBytes(18).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Taken before `file` is moved into the source's post below. A text that is given but empty is
    // kept; only an absent one is replaced by the file's name.
    const QString body = text.value_or(file->name());
    bool fast = false;
    for (const wendl::GroupMediaLink &link : links_ ? links_() : std::vector<wendl::GroupMediaLink>()) {
        // One fast link that is still current is enough. The source receives the negation, so it
        // is told when there is none.
        fast = fast || (link.fast && link.isCurrent());
    }
    // The source gets a callable test in either case; an absent permission becomes one that
    // agrees.
    const std::function<bool()> allowed = permission ? permission : [] { return true; };
    const Future<QString> posted =
        source_->post(token, allowed, engine_, std::move(file), groupId, !fast, ptt, body);
    const QString reference = co_await posted;
    // The message has been posted by now, so the reference is returned even if the service has
    // gone meanwhile. The flush runs detached, and the caller does not wait for the network.
    if (weak.lock()) {
        bump();
        wendl::runDetached(flushLater(), QStringLiteral("Group media flush"));
    }
    co_return reference;
}

// No caller awaits this, so errors end in warn() as long as the service is there. The local shared
// pointer keeps the transfer alive during the flush.
QCoro::Task<> GroupMediaService::flushLater()
{
    const std::shared_ptr<wendl::GroupMediaTransfer> network = network_;
    const std::weak_ptr<GroupMediaService *> weak = self_;
    try {
        co_await network->flush();
    } catch (...) {
        if (weak.lock()) {
            warn(std::current_exception());
        }
    }
}

// NULL columns come back as empty optionals, which are unequal to any value of a descriptor, so
// presentation() treats a partly filled row as holding no file.
QCoro::Task<std::optional<GroupMediaService::Row>> GroupMediaService::readRow(QString groupId, QString messageId)
{
    std::shared_ptr<Database> database = co_await store_->database().database();
    co_return co_await database->run([&](SqliteConnection &connection) {
        return connection.first(
            QStringLiteral("SELECT filePath, fileHash, fileSize, messageType, sent FROM messages "
                           "WHERE conversationId = ? AND uniqueId = ? LIMIT 1"),
            {conversationOf(groupId), uniqueIdOf(groupId, messageId)}, [](const SqliteStatement &found) {
                const auto text = [&](int column) {
                    return found.isNull(column) ? std::nullopt : std::optional<QString>(found.text(column));
                };
                Row row;
                row.filePath = text(0);
                row.fileHash = text(1);
                row.fileSize = found.isNull(2) ? std::nullopt : std::optional<std::int64_t>(found.int64(2));
                row.messageType = text(3);
                row.sent = !found.isNull(4) && found.int64(4) == 1;
                return row;
            });
    });
}

// Chooses one of three sources: the row alone for an own post, the store's local state for a file
// still arriving, and the completed history for one that is held. None means there is nothing that
// may be shown.
QCoro::Task<std::optional<GroupMediaPresentation>> GroupMediaService::presentation(QString groupId,
                                                                                   QString messageId)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    co_await started;
    if (!weak.lock() || !_canReadHistory(groupId, messageId) || engine_.quarantinedGroups().contains(groupId)) {
        co_return std::nullopt;
    }
    const Found found = find(groupId, messageId);
    if (!found.group || !found.message) {
        co_return std::nullopt;
    }
    const std::optional<GroupAttachment> attachment = attachmentOf(*found.message);
    if (!attachment) {
        co_return std::nullopt;
    }
    // A copy, so that the fields used after the query belong to the same reading of the message as
    // the attachment above.
    const Json message = *found.message;
    const std::optional<Row> row = co_await readRow(groupId, messageId);
    if (!weak.lock() || !row || !_canReadHistory(groupId, messageId)) {
        co_return std::nullopt;
    }
    // The row must agree with the descriptor in hash and size and carry a path. A row that
    // describes another file counts as not held.
    const bool held = row->messageType == u"file" && row->fileHash == attachment->fileHash() &&
                      row->fileSize == attachment->fileSize() && row->filePath.has_value();
    if (row->sent) {
        GroupMediaPresentation own;
        // An own post is shown as whole or as missing: the byte count is the full size or 0, never
        // something in between.
        own.filePath = held ? row->filePath : std::nullopt;
        own.receivedBytes = held ? attachment->fileSize() : 0;
        own.stopped = json::isTrue(message, "attachmentStopRequested");
        co_return own;
    }
    const QString author = json::textField(message, "author").value_or(QString());
    const GroupAttachmentBinding binding(*attachment, author, groupId, localId(), messageId);
    if (!held) {
        const std::optional<std::int64_t> expires = json::intField(message, "expires");
        const wendl::PrivateGroup &group = *found.group;
        // A file that can no longer arrive (group left, message expired, author blocked) shows
        // stopped with nothing held.
        if (group.accepted && !group.declined && engine_._permitted(group) && expires && nowMs() < *expires &&
            _mayReceive(binding)) {
            const GroupAttachmentStore::Current current = [this, weak, groupId, messageId] {
                return weak.lock() && !erasing(groupId, messageId);
            };
            QCoro::Task<wendl::GroupMediaLocalState> reading = attachments_->localState(binding, current);
            const wendl::GroupMediaLocalState state = co_await std::move(reading);
            GroupMediaPresentation incoming;
            // Progress is counted from the blocks in the inventory, not from the row, which does
            // not hold the file yet.
            incoming.receivedBytes = heldBytes(state.inventory, attachment->fileSize());
            incoming.stopped = state.stopped;
            incoming.read = state.read;
            co_return incoming;
        }
        GroupMediaPresentation gone;
        gone.stopped = true;
        co_return gone;
    }
    const GroupAttachmentStore::Current readable = [this, weak, groupId, messageId] {
        return weak.lock() && _canReadHistory(groupId, messageId);
    };
    // Reads the history without marking it; markRead makes the same call with `true` added. The
    // path shown comes from the history, and without one nothing is presented although the row
    // looked complete.
    QCoro::Task<std::optional<GroupAttachmentHistory>> reading = attachments_->completedHistory(binding, readable);
    const std::optional<GroupAttachmentHistory> history = co_await std::move(reading);
    if (!history) {
        co_return std::nullopt;
    }
    GroupMediaPresentation complete;
    complete.filePath = history->filePath;
    complete.receivedBytes = attachment->fileSize();
    complete.stopped = history->stopped;
    complete.read = history->read;
    co_return complete;
}

QCoro::Task<> GroupMediaService::stopFile(QString groupId, QString messageId)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    co_await started;
    if (!weak.lock() || !_canReadHistory(groupId, messageId)) {
        throw wendl::GroupAdmissionCancelled();
    }
    // The presentation decides whether there is anything to stop. It waits several times, so the
    // message is looked up again afterwards.
    const std::optional<GroupMediaPresentation> shown = co_await presentation(groupId, messageId);
    if (!weak.lock()) {
        co_return;
    }
    const Found found = find(groupId, messageId);
    if (!shown || !found.message || shown->stopped) {
        co_return;
    }
    const bool own = json::textField(*found.message, "author") == localId();
    // A received file with a path is complete and leaves nothing to stop. An own post goes on even
    // though its file is present, because others may still be fetching it.
    if (!own && shown->filePath) {
        co_return;
    }
    co_await network_->stopFile(groupId, messageId);
    if (weak.lock()) {
        bump();
    }
}

// Stores the mark locally first and tells the network second. Own posts, unknown messages and
// messages without an attachment are passed over silently.
QCoro::Task<> GroupMediaService::markRead(QString groupId, QString messageId)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    co_await started;
    if (!weak.lock()) {
        co_return;
    }
    const Found found = find(groupId, messageId);
    if (!found.message) {
        co_return;
    }
    const std::optional<GroupAttachment> attachment = attachmentOf(*found.message);
    const QString author = json::textField(*found.message, "author").value_or(QString());
    if (!attachment || author == localId()) {
        co_return;
    }
    const GroupAttachmentBinding binding(*attachment, author, groupId, localId(), messageId);
    const GroupAttachmentStore::Current readable = [this, weak, groupId, messageId] {
        return weak.lock() && _canReadHistory(groupId, messageId);
    };
    QCoro::Task<std::optional<GroupAttachmentHistory>> marking =
        attachments_->completedHistory(binding, readable, true);
    const std::optional<GroupAttachmentHistory> history = co_await std::move(marking);
    // Here the attachment exists but has no completed history to mark, and the caller gets an
    // error, unlike the silent returns above.
    if (!history) {
        stateError("Group file unavailable");
    }
    if (!weak.lock()) {
        co_return;
    }
    const std::shared_ptr<wendl::GroupMediaTransfer> network = network_;
    // The local mark is already stored, so a failure on the network side becomes a warning and
    // does not fail the call.
    try {
        co_await network->markRead(groupId, messageId);
    } catch (...) {
        if (!weak.lock()) {
            co_return;
        }
        warn(std::current_exception());
    }
    if (weak.lock()) {
        bump();
    }
}

// Finds the stored message of a ptt attachment by its unique id. The group's message, the
// completed history and the database row must agree; where they do not, or where access is lost on
// the way, the result is none.
QCoro::Task<std::optional<Message>> GroupMediaService::readTalkie(QString groupId, QString uniqueId)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    co_await started;
    if (!weak.lock()) {
        co_return std::nullopt;
    }
    const auto &groups = engine_.groups();
    const auto group = groups.find(groupId);
    std::shared_ptr<Json> message;
    if (group != groups.end() && group->second) {
        for (const wendl::GroupMessage &held : group->second->messages) {
            // The id is composed for each message and compared whole. Splitting the given one
            // instead would need a rule about colons inside group and message ids.
            if (held && uniqueIdOf(groupId, json::textField(*held, "id").value_or(QString())) == uniqueId) {
                message = held;
                break;
            }
        }
    }
    if (!message) {
        co_return std::nullopt;
    }
    const std::optional<GroupAttachment> attachment = attachmentOf(*message);
    if (!attachment) {
        co_return std::nullopt;
    }
    const QString messageId = json::textField(*message, "id").value_or(QString());
    const QString author = json::textField(*message, "author").value_or(QString());
    const GroupAttachmentBinding binding(*attachment, author, groupId, localId(), messageId);
    // One test for every stage below: it is asked before the reading, handed to the store, and
    // repeated after each wait.
    const GroupAttachmentStore::Current allowed = [this, weak, binding] {
        return weak.lock() && !disposed() && _mayReceive(binding) && !erasing(binding.group(), binding.reference());
    };
    if (!attachment->ptt() || !allowed()) {
        co_return std::nullopt;
    }
    try {
        const std::optional<GroupAttachmentHistory> history =
            co_await attachments_->completedHistory(binding, allowed);
        if (!history || history->stopped || !allowed()) {
            co_return std::nullopt;
        }
        const std::optional<Message> row = co_await store_->database().getMessageByUniqueId(uniqueId);
        if (!allowed() || !row) {
            co_return std::nullopt;
        }
        // The row must carry the message's author, this group's conversation and the very path the
        // history names, so a row that has come to point at another file is not returned.
        if (!row->ptt || row->fromDeviceId != author || row->toDeviceId != conversationOf(groupId) ||
            row->filePath != history->filePath) {
            co_return std::nullopt;
        }
        co_return row;
    } catch (const wendl::StateError &) {
        // A StateError after access was lost is taken as a result of that loss and becomes none.
        // While access still holds, it is a failure of its own and goes on to the caller.
        if (allowed()) {
            throw;
        }
        co_return std::nullopt;
    }
}

// ---- revocation and erasure -------------------------------------------------------------------

QCoro::Task<> GroupMediaService::revokePeer(QString peerId)
{
    const std::weak_ptr<GroupMediaService *> weak = self_;
    // Marked before the first wait, so that _current refuses the peer's headers while the engine,
    // the transfer and the inbox let go of them one after the other. The mark is lifted at the
    // end.
    revoking_.insert(peerId);
    const Future<void> retiring = engine_.retireMediaForPeer(peerId);
    co_await retiring;
    if (!weak.lock()) {
        co_return;
    }
    const std::shared_ptr<wendl::GroupMediaTransfer> network = network_;
    const wendl::GroupMediaTransfer::HeaderTest names = [peerId](const GroupMediaHeader &header) {
        // Matches both directions, what the peer sends and what is sent to it.
        return header.sender() == peerId || header.target() == peerId;
    };
    co_await network->retireWhere(names);
    if (!weak.lock()) {
        co_return;
    }
    co_await inbox_->drainInvalid();
    if (!weak.lock()) {
        co_return;
    }
    revoking_.remove(peerId);
    bump();
}

// Runs around an erasure, with `next` as the erasure's continuation. Each early return calls
// `next` first, because group media must not hold up a deletion in which it has no part.
QCoro::Task<> GroupMediaService::_duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    if (!scope.groups) {
        co_await next();
        co_return;
    }
    const std::weak_ptr<GroupMediaService *> weak = self_;
    const Future<void> started = ready();
    // Waits for the start to end without throwing its error here; the outcome is read from the
    // future below.
    co_await started.settled();
    // Group media that never started moves nothing that the erasure must hold back.
    if (!weak.lock() || started.hasError()) {
        co_await next();
        co_return;
    }
    const QString local = localId();
    QHash<QString, std::int64_t> windows;
    for (const auto &[groupId, group] : engine_.groups()) {
        if (!group) {
            continue;
        }
        const QString id = group->id();
        for (const wendl::GroupMessage &message : group->messages) {
            const std::optional<std::int64_t> expires = message ? json::intField(*message, "expires") : std::nullopt;
            const Json *attachment = message ? json::field(*message, "attachment") : nullptr;
            const std::optional<QString> messageId = message ? json::textField(*message, "id") : std::nullopt;
            if (expires && attachment && attachment->is_object() && messageId &&
                GroupMediaDatabaseFiles::affectedReference(scope, id, *messageId, local)) {
                // The window lasts as long as the message would have: one that expires at 5000 is
                // held back until 5000. The expiry must be collected now, while the engine still
                // holds the message.
                windows.insert(windowKey(id, *messageId), *expires);
            }
        }
    }
    // Stored before anything is retired. From here _current refuses the messages, and the records
    // let a restarted service do the same.
    co_await storeWindows(windows);
    if (!weak.lock()) {
        co_await next();
        co_return;
    }
    const wendl::GroupMediaTransfer::HeaderTest affects = [scope, local](const GroupMediaHeader &header) {
        return GroupMediaDatabaseFiles::affected(scope, header, local);
    };
    const std::shared_ptr<wendl::GroupMediaTransfer> network = network_;
    // The jobs are retired first and the file operations drained second, so that work the jobs had
    // begun is over before the records below are deleted.
    co_await network->retireWhere(affects);
    if (!weak.lock()) {
        co_await next();
        co_return;
    }
    const Future<void> drained = files_->drainWhere(affects);
    co_await drained;
    if (!weak.lock()) {
        co_await next();
        co_return;
    }
    QStringList states;
    for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
        // "g1|m1" has its bar at index 2: left(2) gives g1 and mid(3) gives m1, which together
        // make the record id "group:g1:m1".
        const qsizetype bar = it.key().indexOf(u'|');
        states.append(uniqueIdOf(it.key().left(bar), it.key().mid(bar + 1)));
    }
    if (!states.isEmpty()) {
        FeatureStore store(store_->database());
        QCoro::Task<> deleting = store.commit(GroupAttachmentStore::kLocalStateNamespace, {}, states);
        co_await std::move(deleting);
    }
    // The continuation comes last, when the covered jobs and file operations have ended and the
    // local state records are deleted.
    co_await next();
}

// ---- close ------------------------------------------------------------------------------------

QCoro::Task<> GroupMediaService::onClose()
{
    // The close runs once and its future is kept, so repeated calls wait for the same run.
    if (!closing_) {
        closing_ = wendl::share(_close());
    }
    const Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> GroupMediaService::_close()
{
    // Falls first, so that _current and the public calls that test it refuse while the rest is
    // taken down.
    available_ = false;
    const Future<void> inboxClosed = inbox_->close();
    // settled() lets the close go on after a failed inbox close; otherwise the hooks below would
    // stay registered.
    co_await inboxClosed.settled();
    if (detachTransport_) {
        // The exchange leaves the member empty, so the destructor does not call the remover a
        // second time.
        std::exchange(detachTransport_, {})();
    }
    if (detachSource_) {
        std::exchange(detachSource_, {})();
    }
    if (removeGuard_) {
        std::exchange(removeGuard_, {})();
    }
    // Nobody hears of clips any more.
    QObject::disconnect(this, &GroupMediaService::readyTalkies, nullptr, nullptr);
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
