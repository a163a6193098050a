#include "service/groups/group_attachment_source.h"

#include "media/media_exceptions.h"
#include "media/video_metadata.h"
#include "repository/database.h"
#include "service/attachments/attachment_store.h"
#include "service/attachments/media_optimization_service.h"
#include "service/groups/group_attachment_inbox.h"
#include "service/groups/ignoring_failure.h"
#include "service/groups/group_database_store.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "service/storage/incoming_file_slots.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "files/disk_worker.h"
#include "groups/group_errors.h"
#include "groups/private_group.h"
#include "groups/private_group_engine.h"
#include "identity/mesh_identity.h"
#include "talkie/local_aac_clip.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <algorithm>

namespace wendloper {

using wendl::Future;
using wendl::Json;
namespace json = wendl::json;

namespace {

constexpr qsizetype kHeaderBytes = 64;
const QString kGroupRecords = QString::fromLatin1(GroupDatabaseStore::nameSpace);

[[noreturn]] void stateError(const char *message)
{
    wendl::raise<wendl::StateError>(message);
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(wendl::crypto::sha256(bytes).toHex());
}

// On a worker above the loop limit; the worker reads a shared copy that nobody writes.
QCoro::Task<QString> digestOf(QByteArray bytes)
{
    if (bytes.size() > GroupAttachmentSource::kLoopHashLimit) {
        QString digest = co_await wendl::onWorker([bytes] { return sha256Hex(bytes); });
        co_return digest;
    }
    co_return sha256Hex(bytes);
}

// The type known for the name and the first bytes; none when nothing more than "some bytes".
std::optional<QString> mimeTypeOf(const QString &name, const QByteArray &header)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFileNameAndData(name, header);
    if (!type.isValid() || type.isDefault()) {
        return std::nullopt;
    }
    return type.name();
}

bool sameFile(const AttachmentFilePtr &a, const AttachmentFilePtr &b)
{
    if (a == b) {
        return true;
    }
    const auto *pathA = dynamic_cast<const PathFile *>(a.get());
    const auto *pathB = dynamic_cast<const PathFile *>(b.get());
    return pathA && pathB && pathA->path() == pathB->path() && a->name() == b->name();
}

} // namespace

// ---- work and adoption --------------------------------------------------------------------------

struct GroupAttachmentSource::Work {
    wendl::PrivateGroupEngine *engine = nullptr;
    QString group;
    QString reference;
    QString author;
    QString text;
    QString snapshot;
    AttachmentFilePtr file;
    wendl::Timestamp startedAt;
    bool ptt = false;
    Allowed allowed;
    std::optional<Future<QString>> done;
    bool cancelled = false;
    QString token;
    bool meshOnly = false;

    QString conversation() const { return QStringLiteral("group:") + group; }
    QString id() const { return conversation() + u':' + reference; }
};

class GroupAttachmentSource::Adoption final : public GroupSourceAdmission {
public:
    Adoption(GroupAttachmentSource &source, WorkPtr work, GroupAttachmentWrite intent)
        : source_(source), work_(std::move(work)), intent_(std::move(intent))
    {
    }

    QString groupId() const override { return work_->group; }
    QString messageId() const override { return work_->reference; }
    bool spent() const override { return adopted_; }
    bool current() const override { return source_._current(work_); }
    bool canCommit() const override { return source_._current(work_); }
    void markSpent() override { adopted_ = true; }
    bool adopted() const { return adopted_; }

    void apply(DatabaseTransaction &transaction, const Json &record, GroupMessageRow &row) override
    {
        source_._check(work_);
        const GroupAttachmentBinding &binding = intent_.binding();
        const Json *attachment = json::field(record, "attachment");
        if (json::textField(record, "author") != work_->author || json::textField(record, "id") != work_->reference ||
            !row.sent || !attachment || json::writeString(*attachment) != binding.descriptorText()) {
            stateError("Unbound group attachment source");
        }
        requireAdmittedGroup(transaction);

        const int removed = transaction.connection().run(
            QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"),
            {GroupAttachmentWrite::kSourceNamespace, binding.id(), intent_.data()});
        if (removed != 1) {
            stateError("Group source intent changed");
        }
        const wendl::GroupAttachment &descriptor = binding.attachment();
        row.messageType = QStringLiteral("file");
        row.file = GroupMessageFile{intent_.path(), descriptor.fileName(), descriptor.fileSize(),
                                    descriptor.fileHash(), descriptor.ptt()};
        GroupDatabaseStore::projectGroupAttachmentStatus(record, row);
        source_._check(work_);
    }

private:
    // The committed group record must be the one in memory, accepted, with the author joined.
    void requireAdmittedGroup(DatabaseTransaction &transaction) const
    {
        const std::optional<QString> text =
            FeatureStore::read(transaction, kGroupRecords, QStringLiteral("group|") + work_->group);
        const auto &groups = work_->engine->groups();
        const auto held = groups.find(work_->group);
        if (!text || held == groups.end()) {
            throw wendl::GroupAdmissionCancelled();
        }
        std::optional<wendl::PrivateGroup> stored;
        try {
            Json parsed = json::parse(*text);
            if (parsed.is_object()) {
                parsed["messages"] = Json::array();
                stored = wendl::PrivateGroup::restore(parsed);
            }
        } catch (const wendl::FormatError &) {
        }
        if (!stored || stored->manifest != held->second->manifest || stored->signature != held->second->signature ||
            !stored->accepted || stored->declined || !stored->joined.contains(work_->author)) {
            throw wendl::GroupAdmissionCancelled();
        }
    }

    GroupAttachmentSource &source_;
    WorkPtr work_;
    GroupAttachmentWrite intent_;
    bool adopted_ = false;
};

// ---- construction -------------------------------------------------------------------------------

namespace {

QCoro::Task<> closeThrough(std::weak_ptr<GroupAttachmentSource *> weak)
{
    if (std::shared_ptr<GroupAttachmentSource *> source = weak.lock()) {
        const Future<void> closing = (*source)->close();
        co_await closing;
    }
}

} // namespace

GroupAttachmentSource::GroupAttachmentSource(MessageHistoryGuards &guards, GroupAttachmentInbox &inbox,
                                             MediaOptimizationService &media, GroupDatabaseStore &store)
    : guards_(guards), inbox_(inbox), media_(media), store_(store),
      self_(std::make_shared<GroupAttachmentSource *>(this))
{
    if (&store.database() != &inbox.store().database() || &guards != &inbox.guards()) {
        wendl::raise<wendl::ArgumentError>("Group source and inbox must share a database");
    }
    const std::weak_ptr<GroupAttachmentSource *> weak = self_;
    detachSource_ = inbox_.attachSource([weak] { return closeThrough(weak); });
    removeGuard_ = guards_.add(std::make_shared<const MessageHistoryGuard>(
        [weak](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            if (std::shared_ptr<GroupAttachmentSource *> source = weak.lock()) {
                co_await (*source)->_duringErasure(std::move(scope), std::move(next));
            } else {
                co_await next();
            }
        }));
    historyChanges_ = QObject::connect(&guards_, &MessageHistoryGuards::changes, [weak] {
        if (std::shared_ptr<GroupAttachmentSource *> source = weak.lock()) {
            (*source)->_historyChanged();
        }
    });
}

GroupAttachmentSource::~GroupAttachmentSource()
{
    QObject::disconnect(historyChanges_);
    if (removeGuard_) {
        std::exchange(removeGuard_, {})();
    }
    if (detachSource_) {
        std::exchange(detachSource_, {})();
    }
}

QString GroupAttachmentSource::storageIdOf(const QString &bindingId)
{
    return QStringLiteral("group-source:") + sha256Hex(bindingId.toUtf8());
}

bool GroupAttachmentSource::affected(const MessageHistoryScope &scope, const QString &group, const QString &id,
                                     const QString &author)
{
    if (!scope.groups) {
        return false;
    }
    if (scope.everything) {
        return true;
    }
    if (scope.messageId) {
        return *scope.messageId == id;
    }
    const QString conversation = QStringLiteral("group:") + group;
    return (scope.firstId == conversation && scope.secondId == author) ||
           (scope.firstId == author && scope.secondId == conversation);
}

std::function<void()> GroupAttachmentSource::attachTransport(TransportClose close)
{
    if (closing_ || closed_ || closeTransport_) {
        stateError("Group media transport already attached or closing");
    }
    const std::uint64_t serial = ++serial_;
    closeTransport_.emplace(serial, std::move(close));
    return [weak = std::weak_ptr<GroupAttachmentSource *>(self_), serial] {
        std::shared_ptr<GroupAttachmentSource *> source = weak.lock();
        if (source && (*source)->closeTransport_ && (*source)->closeTransport_->first == serial) {
            (*source)->closeTransport_.reset();
        }
    };
}

// ---- checks -------------------------------------------------------------------------------------

QString GroupAttachmentSource::_snapshot(const Work &work) const
{
    const wendl::PrivateGroupEngine &engine = *work.engine;
    const wendl::PrivateGroupEngineInputs &inputs = engine.inputs();
    const auto found = engine.groups().find(work.group);
    if (engine.isClosed() || found == engine.groups().end()) {
        throw wendl::GroupAdmissionCancelled();
    }
    const wendl::PrivateGroup &group = *found->second;
    const wendl::PeerProfile local = inputs.localProfile();
    if (!group.accepted || group.declined || !group.joined.contains(local.id) ||
        (inputs.groupPermitted && !inputs.groupPermitted(group))) {
        throw wendl::GroupAdmissionCancelled();
    }
    QStringList joined = group.joined;
    std::sort(joined.begin(), joined.end());
    Json joinedList = Json::array();
    for (const QString &member : joined) {
        joinedList.push_back(json::fromString(member));
    }
    Json snapshot = Json::array();
    snapshot.push_back(json::fromString(local.id));
    snapshot.push_back(local.identity.value_or(Json()));
    snapshot.push_back(inputs.identity->publicKeys());
    snapshot.push_back(json::fromString(group.manifest));
    snapshot.push_back(json::fromString(group.signature));
    snapshot.push_back(std::move(joinedList));
    snapshot.push_back(inputs.policyRevision ? inputs.policyRevision() : 0);
    for (const wendl::PeerProfile &member : group.members()) {
        Json entry = Json::array();
        entry.push_back(json::fromString(member.id));
        entry.push_back(inputs.blocked && inputs.blocked(member.id));
        entry.push_back(inputs.peerRevision ? inputs.peerRevision(member.id) : 0);
        snapshot.push_back(std::move(entry));
    }
    return json::writeString(snapshot);
}

bool GroupAttachmentSource::_workCurrent(Work &work, bool foreground) const
{
    if (work.cancelled) {
        return false;
    }
    try {
        if (foreground && work.allowed && !work.allowed()) {
            work.cancelled = true;
        } else if (_snapshot(work) != work.snapshot) {
            work.cancelled = true;
        } else {
            const std::int64_t elapsed = work.engine->inputs().now().micros() - work.startedAt.micros();
            if (elapsed < 0 || elapsed >= kLifetimeMillis * 1000) {
                work.cancelled = true;
            }
        }
    } catch (...) {
        work.cancelled = true;
    }
    return !work.cancelled;
}

bool GroupAttachmentSource::_erasing(const Work &work) const
{
    const QString id = work.id();
    return guards_.erasingWhere(
        [&](const MessageHistoryScope &scope) { return affected(scope, work.group, id, work.author); });
}

bool GroupAttachmentSource::_current(const WorkPtr &work, bool foreground) const
{
    return !closing_ && !closed_ && inbox_.storageCurrent() && _workCurrent(*work, foreground) && !_erasing(*work);
}

void GroupAttachmentSource::_check(const WorkPtr &work, bool foreground) const
{
    if (!_current(work, foreground)) {
        throw wendl::GroupAdmissionCancelled();
    }
}

void GroupAttachmentSource::_requireOwned() const
{
    if (!inbox_.storageOwned()) {
        stateError("Group source storage not owned");
    }
}

// ---- ready --------------------------------------------------------------------------------------

Future<void> GroupAttachmentSource::ready()
{
    if (closing_ || closed_) {
        return Future<void>::failed(std::make_exception_ptr(wendl::StateError(QStringLiteral("Group source closed"))));
    }
    if (readyFuture_ && !readyFuture_->hasError()) {
        return *readyFuture_;
    }
    // A failed recovery is forgotten: this call tries again.
    readyFuture_ = wendl::share(_recover());
    return *readyFuture_;
}

QCoro::Task<> GroupAttachmentSource::_recover()
{
    const Future<void> inboxReady = inbox_.ready();
    co_await inboxReady;
    const std::map<QString, QString> intents = co_await _intents();
    for (const auto &[id, text] : intents) {
        try {
            co_await _cleanup(id);
        } catch (...) {
            // Stays for the next start, close or matching erasure.
        }
    }
}

// ---- post ---------------------------------------------------------------------------------------

Future<QString> GroupAttachmentSource::post(QString token, Allowed allowed, wendl::PrivateGroupEngine &engine,
                                            AttachmentFilePtr file, QString group, bool meshOnly, bool ptt,
                                            QString text)
{
    try {
        static const QRegularExpression tokenRule(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
        if (closing_ || closed_ || &engine.store() != static_cast<wendl::GroupStore *>(&store_) || !file ||
            !tokenRule.match(token).hasMatch()) {
            stateError("Invalid group source admission");
        }
        auto work = std::make_shared<Work>();
        work->engine = &engine;
        work->group = std::move(group);
        work->reference = wendl::MeshIdentity::publicId(engine.inputs().identity->publicKeys()) + u':' + token;
        work->text = std::move(text);
        work->file = std::move(file);
        work->ptt = ptt;
        work->allowed = std::move(allowed);
        work->token = std::move(token);
        work->meshOnly = meshOnly;
        const QString id = work->id();
        if (auto running = works_.find(id); running != works_.end()) {
            const Work &other = *running->second;
            if (sameFile(other.file, work->file) && other.text == work->text && other.ptt == work->ptt &&
                other.done) {
                return *other.done;
            }
            stateError("Source gesture already has different content");
        }
        if (works_.size() >= std::size_t(kMaxWorks)) {
            throw IncomingFileCapacityReached();
        }
        work->author = engine.inputs().localProfile().id;
        work->startedAt = engine.inputs().now();
        work->snapshot = _snapshot(*work);
        works_.emplace(id, work);
        Future<QString> done = wendl::share(_run(work));
        work->done = done;
        return done;
    } catch (...) {
        return Future<QString>::failed(std::current_exception());
    }
}

QCoro::Task<QString> GroupAttachmentSource::_run(WorkPtr work)
{
    // The work is registered, with its future, before anything of it runs.
    co_await wendl::afterCurrentStep();
    std::exception_ptr failure;
    QString reference;
    try {
        reference = co_await _post(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto found = works_.find(work->id()); found != works_.end() && found->second == work) {
        works_.erase(found);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return reference;
}

QCoro::Task<QString> GroupAttachmentSource::_post(WorkPtr work)
{
    const Future<void> recovered = ready();
    co_await recovered;
    _check(work, false);

    // A gesture posted before: its file message is there already.
    struct Existing {
        bool sent = false;
        QString from;
        std::optional<QString> messageType;
        bool hasPath = false;
        std::optional<QString> groupData;
    };
    std::shared_ptr<Database> database = co_await store_.database().database();
    const std::optional<Existing> existing = co_await database->run([&](SqliteConnection &connection) {
        return connection.first(
            QStringLiteral("SELECT sent, fromDeviceId, messageType, filePath, groupData FROM messages "
                           "WHERE conversationId = ? AND uniqueId = ? LIMIT 1"),
            {work->conversation(), work->id()}, [](const SqliteStatement &row) {
                Existing found;
                found.sent = !row.isNull(0) && row.int64(0) == 1;
                found.from = row.text(1);
                found.messageType = row.isNull(2) ? std::nullopt : std::optional<QString>(row.text(2));
                found.hasPath = !row.isNull(3);
                found.groupData = row.isNull(4) ? std::nullopt : std::optional<QString>(row.text(4));
                return found;
            });
    });
    if (existing) {
        Json post;
        try {
            post = json::parse(existing->groupData.value_or(QString()));
        } catch (const wendl::FormatError &) {
            post = nullptr;
        }
        const Json *attachment = post.is_object() ? json::field(post, "attachment") : nullptr;
        const bool pttMatches = attachment && attachment->is_object() &&
                                (work->ptt ? json::isTrue(*attachment, "ptt") : !attachment->contains("ptt"));
        if (!existing->sent || existing->from != work->author || existing->messageType != u"file" ||
            !existing->hasPath || !post.is_object() || json::textField(post, "text") != work->text.trimmed() ||
            !pttMatches) {
            stateError("Source gesture already has different content");
        }
        co_await work->engine->start();
        _check(work, false);
        co_return QString(work->reference); // a copy: the work keeps its reference
    }

    _check(work);
    AttachmentFilePtr prepared = co_await media_.prepareAttachment(work->file, work->meshOnly, false);
    _check(work);
    const qint64 length = prepared->length();
    if (length < 0 || length > kMaxFileBytes) {
        wendl::raise<wendl::ArgumentError>("File too large");
    }
    ReadFile read = co_await _read(work, prepared, length);
    QByteArray bytes = std::move(read.bytes);
    const QByteArray header = bytes.first(std::min<qsizetype>(kHeaderBytes, bytes.size()));
    if (isVideoAttachment(prepared->name(), header)) {
        const bool stripped = co_await removeVideoLocationFromBytes(bytes);
        if (!stripped) {
            throw VideoPreparationException();
        }
        read.digest.reset(); // the bytes may have changed
        _check(work);
    }
    if (work->ptt) {
        wendl::LocalAacClip::inspect(bytes);
    }
    const QString digest = read.digest ? *read.digest : co_await digestOf(bytes);
    _check(work);

    const std::optional<QString> mimeType =
        work->ptt ? std::optional<QString>(QStringLiteral("audio/mp4")) : mimeTypeOf(prepared->name(), header);
    const wendl::GroupAttachment descriptor =
        wendl::GroupAttachment::make(prepared->name(), length, digest, mimeType, work->ptt);
    GroupAttachmentBinding binding(descriptor, work->author, work->group, work->author, work->reference);

    OwnedAttachmentTarget target = co_await inbox_.storage().prepare(storageIdOf(binding.id()), descriptor.fileName(),
                                                                     AttachmentStorageDomain::group);
    _check(work);
    const GroupAttachmentWrite intent =
        GroupAttachmentWrite::restore(binding.id(), GroupAttachmentWrite::encode(binding, target.path()));
    co_await _recordIntent(work, intent);

    std::exception_ptr failure;
    QString reference;
    try {
        co_await target.write(bytes);
        _check(work);
        reference = co_await _publish(work, std::move(binding), std::move(bytes), intent, target.path());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await _cleanup(intent.binding().id());
        } catch (...) {
            // Both stay until the next start, close or matching erasure; the post's error goes on.
        }
        std::rethrow_exception(failure);
    }
    try {
        co_await _cleanup(intent.binding().id());
    } catch (...) {
        // The post committed; whatever is left goes at the next start.
    }
    co_return reference;
}

QCoro::Task<GroupAttachmentSource::ReadFile> GroupAttachmentSource::_read(WorkPtr work, AttachmentFilePtr prepared,
                                                                        qint64 length)
{
    ReadFile read;
    read.bytes.reserve(length);
    // Above the loop limit each piece is hashed on a worker while the next one is read; one piece
    // at a time, in order.
    const bool onWorker = length > kLoopHashLimit;
    auto hasher = std::make_shared<wendl::crypto::Sha256>();
    std::optional<QCoro::Task<>> hashing;
    std::exception_ptr failure;
    try {
        QCoro::AsyncGenerator<QByteArray> stream = prepared->stream();
        if (!_current(work)) {
            throw wendl::GroupAdmissionCancelled();
        }
        auto piece = co_await stream.begin();
        while (piece != stream.end()) {
            if (read.bytes.size() + (*piece).size() > length) {
                stateError("Group attachment changed during preparation");
            }
            read.bytes.append(*piece);
            if (onWorker) {
                if (hashing) {
                    co_await std::move(*hashing);
                }
                hashing.emplace(wendl::onWorker([hasher, part = *piece] { hasher->update(part); }));
            }
            if (!_current(work)) {
                throw wendl::GroupAdmissionCancelled();
            }
            co_await ++piece;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (hashing) {
        co_await std::move(*hashing); // the worker touches the hasher until it is done
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    _check(work);
    if (read.bytes.size() != length) {
        stateError("Group attachment changed during preparation");
    }
    if (onWorker) {
        read.digest = QString::fromLatin1(hasher->finish().toHex());
    }
    co_return read;
}

QCoro::Task<> GroupAttachmentSource::_recordIntent(WorkPtr work, GroupAttachmentWrite intent)
{
    const std::int64_t updated = work->startedAt.millis();
    std::shared_ptr<Database> database = co_await store_.database().database();
    co_await database->transaction([&](DatabaseTransaction &transaction) -> QCoro::Task<> {
        _check(work);
        if (FeatureStore::count(transaction, GroupAttachmentWrite::kSourceNamespace) >=
            GroupAttachmentWrite::kMaxIntents) {
            throw IncomingFileCapacityReached();
        }
        FeatureStore::write(transaction, GroupAttachmentWrite::kSourceNamespace,
                            {{intent.binding().id(), intent.data()}}, {}, updated);
        _check(work);
        co_return;
    });
}

QCoro::Task<QString> GroupAttachmentSource::_publish(WorkPtr work, GroupAttachmentBinding binding, QByteArray bytes,
                                                     GroupAttachmentWrite intent, QString path)
{
    const std::int64_t length = binding.attachment().fileSize();
    const QString digest = binding.attachment().fileHash();
    bytes = QByteArray(); // the copy read back is what is checked now
    QByteArray stored = co_await inbox_.storage().read(path);
    const bool sameLength = stored.size() == length;
    const QString storedDigest = co_await digestOf(std::move(stored));
    if (!sameLength || storedDigest != digest) {
        stateError("Group source write changed");
    }
    _check(work);

    Adoption adoption(*this, work, std::move(intent));
    const auto &groups = work->engine->groups();
    const auto group = groups.find(work->group);
    if (group == groups.end()) {
        throw wendl::GroupAdmissionCancelled();
    }
    wendl::GroupPostRequest request;
    request.actionTime = work->startedAt;
    request.actionToken = work->token;
    request.attachment = binding.attachment();
    request.commitGuard = [this, work] { return _current(work); };
    request.expectedEpoch = group->second->epoch();
    QString reference;
    co_await store_.withSourceAdmission(adoption, [&]() -> QCoro::Task<> {
        reference = co_await work->engine->post(work->group, work->text, request);
    });
    if (!adoption.adopted()) {
        stateError("Group source not adopted");
    }
    co_return reference;
}

// ---- cleanups -----------------------------------------------------------------------------------

QCoro::Task<std::map<QString, QString>> GroupAttachmentSource::_intents()
{
    std::map<QString, QString> intents;
    const std::vector<FeatureRecord> rows =
        co_await FeatureStore(store_.database()).list(GroupAttachmentWrite::kSourceNamespace);
    for (const FeatureRecord &row : rows) {
        intents.emplace(row.id, row.data);
    }
    co_return intents;
}

Future<void> GroupAttachmentSource::_cleanup(QString id)
{
    if (auto found = cleanups_.constFind(id); found != cleanups_.constEnd()) {
        return found->second;
    }
    const std::uint64_t serial = ++serial_;
    Future<void> running = wendl::share(_clean(id));
    cleanups_.insert(id, {serial, running});
    running.whenSettled([weak = std::weak_ptr<GroupAttachmentSource *>(self_), id, serial](const Future<void> &) {
        std::shared_ptr<GroupAttachmentSource *> source = weak.lock();
        if (!source) {
            return;
        }
        if (auto found = (*source)->cleanups_.find(id); found != (*source)->cleanups_.end() && found->first == serial) {
            (*source)->cleanups_.erase(found);
        }
    });
    return running;
}

QCoro::Task<> GroupAttachmentSource::_clean(QString id)
{
    // Registered before it runs, so that a second caller joins it.
    co_await wendl::afterCurrentStep();
    _requireOwned();
    const std::map<QString, QString> intents = co_await _intents();
    _requireOwned();
    const auto found = intents.find(id);
    if (found == intents.end()) {
        co_return;
    }
    const GroupAttachmentWrite intent = GroupAttachmentWrite::restore(id, found->second);
    const GroupAttachmentBinding &binding = intent.binding();
    if (binding.author() != binding.recipient()) {
        stateError("Unbound source intent");
    }
    const OwnedAttachmentTarget target = co_await inbox_.storage().prepare(
        storageIdOf(id), binding.attachment().fileName(), AttachmentStorageDomain::group);
    _requireOwned();
    if (target.path() != intent.path()) {
        stateError("Foreign group source path");
    }
    const bool retain = co_await inbox_.store().retainsPath(intent.path());
    _requireOwned();
    co_await inbox_.storage().discardPrepared(intent.path(), retain);
    _requireOwned();
    std::shared_ptr<Database> database = co_await store_.database().database();
    const int removed = co_await database->run([&](SqliteConnection &connection) {
        return connection.run(QStringLiteral("DELETE FROM feature_records WHERE namespace = ? AND id = ? AND data = ?"),
                              {GroupAttachmentWrite::kSourceNamespace, id, intent.data()});
    });
    if (removed != 1) {
        stateError("Source cleanup ownership changed");
    }
}

QCoro::Task<> GroupAttachmentSource::_cleanWhere(std::function<bool(const QString &)> accepts, bool stopAtError)
{
    const std::map<QString, QString> intents = co_await _intents();
    std::exception_ptr first;
    for (const auto &[id, text] : intents) {
        if (!accepts(id)) {
            continue;
        }
        try {
            co_await _cleanup(id);
        } catch (...) {
            if (stopAtError) {
                throw;
            }
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

// ---- erasure, drain and close -------------------------------------------------------------------

QCoro::Task<> GroupAttachmentSource::_duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    if (scope.groups && !closed_) {
        if (!closing_) {
            try {
                const Future<void> recovered = ready();
                co_await recovered;
            } catch (...) {
                // Without the storage lock there is no owned copy to clean; the works still stop.
            }
        }
        co_await _drain([scope](const Work &work) { return affected(scope, work.group, work.id(), work.author); });
        if (inbox_.storageOwned()) {
            co_await _cleanWhere(
                [scope](const QString &id) {
                    if (scope.everything) {
                        return true;
                    }
                    if (scope.messageId) {
                        return id == *scope.messageId;
                    }
                    for (const std::optional<QString> &participant : {scope.firstId, scope.secondId}) {
                        if (participant && participant->startsWith(u"group:") &&
                            id.startsWith(*participant + u':')) {
                            return true;
                        }
                    }
                    return false;
                },
                false);
        }
    }
    co_await next();
}

void GroupAttachmentSource::_historyChanged()
{
    for (const auto &[id, work] : works_) {
        if (_erasing(*work)) {
            work->cancelled = true;
        }
    }
}

QCoro::Task<> GroupAttachmentSource::_drain(std::function<bool(const Work &)> accepts)
{
    std::vector<WorkPtr> selected;
    for (const auto &[id, work] : works_) {
        if (accepts(*work)) {
            selected.push_back(work);
        }
    }
    for (const WorkPtr &work : selected) {
        work->cancelled = true;
    }
    for (const WorkPtr &work : selected) {
        if (work->done) {
            co_await ignoringFailure(*work->done);
        }
    }
}

Future<void> GroupAttachmentSource::close()
{
    if (closed_) {
        return Future<void>::ready();
    }
    closing_ = true;
    if (!closeFuture_) {
        Future<void> running = wendl::share(_close());
        closeFuture_ = running;
        running.whenSettled([weak = std::weak_ptr<GroupAttachmentSource *>(self_)](const Future<void> &) {
            if (std::shared_ptr<GroupAttachmentSource *> source = weak.lock()) {
                (*source)->closeFuture_.reset();
            }
        });
        return running;
    }
    return *closeFuture_;
}

QCoro::Task<> GroupAttachmentSource::_close()
{
    co_await wendl::afterCurrentStep();
    if (closeTransport_) {
        TransportClose closeTransport = std::move(closeTransport_->second);
        closeTransport_.reset();
        co_await closeTransport();
    }
    if (readyFuture_) {
        co_await ignoringFailure(*readyFuture_);
    }
    co_await _drain([](const Work &) { return true; });
    if (inbox_.storageOwned()) {
        co_await _cleanWhere([](const QString &) { return true; }, true);
    }
    QObject::disconnect(historyChanges_);
    if (removeGuard_) {
        std::exchange(removeGuard_, {})();
    }
    if (detachSource_) {
        std::exchange(detachSource_, {})();
    }
    closed_ = true;
}

} // namespace wendloper
