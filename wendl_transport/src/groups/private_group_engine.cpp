/*
 * Keeps the state of all private groups, with their outgoing packets, receipts and seen keys, and
 * brings each change to the store as one unit. Work runs as a body inside _change, which holds the
 * lock, lets the body alter the state, works out which records differ from the committed ones,
 * commits those and rolls memory back if anything throws. Groups and messages are copied before an
 * edit, so an equal pointer means unchanged content, and the comparison, the rollback and the
 * purge marks all build on that. start() must load the records first; its first change compares
 * against the texts that were read, later ones against a copy of the last committed state.
 */
#include "groups/private_group_engine.h"

#include "core/errors.h"
#include "core/timestamp.h"
#include "groups/group_errors.h"

#include <algorithm>

namespace wendl {

namespace {

// Indexed by the integer value of TransmissionPriority in _enqueue, so the order must follow that
// enumeration. The names go into stored queue entries.
const char *const kPriorityNames[] = {"emergency", "control", "message", "publicPost", "media"};

QString recordKey(const char *prefix, const QString &id)
{
    return QLatin1String(prefix) + id;
}

QString messageKey(const QString &groupId, const Json &message)
{
    return QStringLiteral("message|") + groupId + u'|' + json::textField(message, "id").value_or(QString());
}

// The fields a purge reads of a message, found in one pass: every start purges each held message.
struct PurgeFields {
    // These point into the message and hold only while it is alive and unedited. Null means that
    // the field is absent.
    const Json *expires = nullptr;
    const Json *status = nullptr;
    const Json *attachmentStatus = nullptr;
};

PurgeFields purgeFields(const Json &message)
{
    PurgeFields fields;
    if (!message.is_object()) {
        return fields;
    }
    for (const auto &[name, value] : message.items()) {
        const std::string &key = name;
        if (key == "expires") {
            fields.expires = &value;
        } else if (key == "status") {
            fields.status = &value;
        } else if (key == "attachmentStatus") {
            fields.attachmentStatus = &value;
        }
    }
    return fields;
}

// How a group record's messages line up with an earlier record's: edits copy a message and keep
// its place, new ones come last and the oldest go first, so most are shared at one offset.
struct MessageAlignment {
    // The vectors are held by reference and must outlive this object. With before [m1, m2, m3] and
    // now [m2, x, m4], where x is an edited copy of m3, the shift is 1: now[0] is shared with
    // before[1], now[1] is not, and now[2] would be before[3], which is out of range. before[0]
    // has no place left and counts as gone.
    const std::vector<GroupMessage> &before;
    const std::vector<GroupMessage> &now;
    std::ptrdiff_t shift = -1;

    MessageAlignment(const std::vector<GroupMessage> &earlier, const std::vector<GroupMessage> &later)
        : before(earlier), now(later)
    {
        // Only the first eight places are tried, which bounds the cost. If the front message was
        // edited or more than seven were dropped, the shift stays -1 and nothing counts as shared;
        // callers then look at every message, which costs time but does not change what gets
        // stored.
        for (std::size_t k = 0; k < std::min<std::size_t>(before.size(), 8) && !now.empty(); ++k) {
            if (before[k] == now.front()) {
                shift = std::ptrdiff_t(k);
                break;
            }
        }
    }
    // Whether now[i] is the earlier record's message at its place.
    bool sharedNow(std::size_t i) const
    {
        // With a shift of -1 this sum wraps round, which does no harm because the test of the
        // shift comes first and ends the expression.
        const std::size_t j = i + std::size_t(shift);
        return shift >= 0 && j < before.size() && before[j] == now[i];
    }
    // Whether before[j] is held at its place.
    bool sharedBefore(std::size_t j) const
    {
        // The test j >= shift must come before the subtraction, which is unsigned and would wrap
        // for a message that was dropped from the front.
        return shift >= 0 && j >= std::size_t(shift) && j - std::size_t(shift) < now.size() &&
               now[j - std::size_t(shift)] == before[j];
    }
};

} // namespace

// Returns the body exactly as it travelled. The signature covers this text, so it must not be
// replaced by a parsed and rewritten form.
QString groupPacketBodyText(const Json &packet)
{
    const std::optional<QString> body = json::textField(packet, "body");
    if (!body) {
        raise<FormatError>("Invalid group packet");
    }
    return *body;
}

// The body is JSON text inside the packet's JSON, so it needs a parse of its own.
Json groupPacketBody(const Json &packet)
{
    Json body = json::parse(groupPacketBodyText(packet), QStringLiteral("Invalid group packet"));
    if (!body.is_object()) {
        raise<FormatError>("Invalid group packet");
    }
    return body;
}

// The id becomes part of a "queue|" key, where '|' is the separator.
bool validGroupPacketId(const QString &id)
{
    return !id.isEmpty() && id.size() <= PrivateGroupEngine::maxPacketIdLength && !id.contains(u'|');
}

// Membership packets rank 0 in the send index and the others 1 plus their priority, so the least
// rank of any other packet is 1. The parcel is passed on for receipts only. Both callbacks capture
// `this`, so the engine must stay at its address while the index and the queue are in use.
PrivateGroupEngine::PrivateGroupEngine(PrivateGroupEngineInputs inputs)
    : inputs_(std::move(inputs)), sendIndex_([this](const Json &entry) {
          const PacketFacts &packet = facts(entry);
          const bool receipt = packet.kind == u"receipt";
          return GroupSendIndex::Facts{isMembershipKind(packet.kind) ? 0 : 1 + int(_queuePriority(entry)),
                                       packet.target, json::textField(entry, "group").value_or(QString()),
                                       packet.kind == u"invite" || packet.kind == u"membership",
                                       receipt ? packet.parcel : std::nullopt};
      })
{
    queue_.listen(&sendIndex_);
    // Every flush asks which priorities the queued packets other than membership ones have.
    queue_.countBy(
        [this](const Entry &entry) {
            // The value -1 lies outside the counted range and marks membership packets, while the
            // others use 0 up to media, hence a size of media + 1.
            return isMembershipKind(facts(*entry).kind) ? -1 : int(_queuePriority(*entry));
        },
        int(TransmissionPriority::media) + 1);
}

PrivateGroupEngine::~PrivateGroupEngine() = default;

// start() and _change call this after they have the lock, so work that was waiting behind close()
// fails instead of running on a closed engine.
void PrivateGroupEngine::ensureOpen() const
{
    if (closed_) {
        raise<StateError>("Group engine closed");
    }
}

QCoro::Task<> PrivateGroupEngine::start()
{
    {
        // The inner scope gives the lock back before _change takes the same one. Without it
        // start() would wait for itself.
        AsyncMutex::Guard guard = co_await chain_.lock();
        ensureOpen();
        GroupStore::StoredRecords stored = co_await inputs_.store->load();
        _restoreRecords(std::move(stored));
    }
    co_await _change([this]() -> QCoro::Task<> {
        _purge();
        co_return;
    });
    // Called even if the purge wrote nothing, because the loaded records are themselves a change
    // for the listener.
    if (inputs_.onChanged) {
        inputs_.onChanged();
    }
}

QCoro::Task<> PrivateGroupEngine::close()
{
    // Taking the lock lets a running change finish its commit before the engine closes.
    AsyncMutex::Guard guard = co_await chain_.lock();
    closed_ = true;
}

QCoro::Task<> PrivateGroupEngine::clearHistory()
{
    co_await _change([this]() -> QCoro::Task<> {
        // Records in quarantine_ cannot be cleared as messages here, so the call refuses as a
        // whole before it touches anything.
        if (!quarantine_.empty()) {
            raise<StateError>("Unavailable group history retained");
        }
        // The ids are collected first, because _editGroup assigns into groups_ and must not do so
        // during a walk over it. They come from groups_ within the same change, so _editGroup
        // finds each of them.
        const QStringList ids = [this] {
            QStringList list;
            for (const auto &[id, group] : groups_) {
                if (!group->messages.empty()) {
                    list.append(id);
                }
            }
            return list;
        }();
        for (const QString &id : ids) {
            _editGroup(id)->messages.clear();
        }
        messageIndexes_.clear(); // they hold the messages
        OrderedMap<QString, Entry> kept;
        for (const auto &[id, entry] : queue_) {
            // Posts and receipts belong to the history and go; other kinds, such as invites and
            // membership packets, must still be delivered and stay. The keys in seen_ are left
            // alone as well.
            const QString kind = json::textField(groupPacketBody(entry->at("packet")), "kind").value_or(QString());
            if (kind != u"post" && kind != u"receipt") {
                kept.insert({id, entry});
            }
        }
        queue_.replace(std::move(kept));
        receipts_.clear();
        co_return;
    });
}

// Runs the body as a transaction. The lock is held from before the body until after the listener
// has been called, so changes run one at a time, and a body must not await another _change, which
// would wait for the lock that this one holds.
QCoro::Task<> PrivateGroupEngine::_change(ChangeBody body, std::function<bool()> canAdmit)
{
    AsyncMutex::Guard guard = co_await chain_.lock();
    ensureOpen();
    // Copies maps of pointers, not the records. Putting the old map back undoes every group edit,
    // provided that edits went through _editGroup and left the old records untouched.
    snapshot_ = Snapshot{groups_, purgeMarks_};
    editedGroups_.clear();
    // Each beginChange is matched below by either rollback or endChange, on every path.
    queue_.beginChange();
    receipts_.beginChange();
    seen_.beginChange();
    std::exception_ptr error;
    bool wrote = false;
    try {
        co_await body();
        GroupStore::Records upserts;
        QStringList deletions;
        // Read before markStateCommitted resets the flag, because the flag is needed again after
        // the commit.
        const bool sinceRead = compareWhole_;
        if (sinceRead) {
            // The first change after a start compares with what was read, which may hold records
            // the state no longer has.
            changedSinceRead(upserts, deletions);
        } else {
            changedRecords(upserts, deletions);
        }
        if (!upserts.empty() || !deletions.empty()) {
            co_await inputs_.store->commit(std::move(upserts), std::move(deletions), canAdmit);
            wrote = true;
        }
        // After a start the state is marked even when nothing differed, so that later changes can
        // use the cheaper comparison. Otherwise a change that wrote nothing leaves the committed
        // copy as it was.
        if (wrote || sinceRead) {
            markStateCommitted(); // the state reads back as the store holds it
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A throwing body and a failed commit end up here alike. Memory goes back to what it was
    // before the change, so it does not run ahead of the store.
    if (error) {
        groups_ = std::move(snapshot_->groups);
        purgeMarks_ = std::move(snapshot_->purgeMarks);
        queue_.rollback();
        receipts_.rollback();
        seen_.rollback();
    } else {
        queue_.endChange();
        receipts_.endChange();
        seen_.endChange();
    }
    snapshot_.reset();
    editedGroups_.clear();
    if (error) {
        std::rethrow_exception(error);
    }
    // The change is already stored at this point, so an exception from the listener is reported
    // and not thrown; a caller would otherwise take a completed change for a failed one.
    if (wrote && inputs_.onChanged) {
        try {
            inputs_.onChanged();
        } catch (...) {
            if (inputs_.reportError) {
                inputs_.reportError(std::current_exception());
            }
        }
    }
}

// Copies the record on its first edit in a change and returns that same copy on later calls.
// Pointers to the record taken before the first edit still show the old state. Gives null for an
// unknown group.
PrivateGroup *PrivateGroupEngine::_editGroup(const QString &groupId)
{
    const auto found = groups_.find(groupId);
    if (found == groups_.end()) {
        return nullptr;
    }
    // The set holds plain addresses. It is emptied at both ends of a change, so an address from an
    // earlier change cannot pass for a copy made in this one.
    if (editedGroups_.contains(found->second.get())) {
        return found->second.get();
    }
    GroupRecord copy = found->second->copy();
    editedGroups_.insert(copy.get());
    groups_[groupId] = copy;
    return copy.get();
}

// Swaps the held message for a copy and returns the copy for editing. The group must come from
// _editGroup in the same change. The pointer passed in is no longer held afterwards, so a second
// call with it raises StateError.
Json &PrivateGroupEngine::_editMessage(PrivateGroup &group, const GroupMessage &message)
{
    for (GroupMessage &held : group.messages) {
        if (held == message) {
            held = std::make_shared<Json>(*message);
            return *held;
        }
    }
    raise<StateError>("Group message not held");
}

// Walks every record that the state should have in the store. Those known to equal their committed
// text go to `reused`, the rest are serialised and go to `written`. Texts are produced by a
// callback, so a reused record costs no serialisation.
void PrivateGroupEngine::visitRecords(const ReusedRecord &reused, const WrittenRecord &written,
                                      const ReusedMessages &reusedMessages) const
{
    // Quarantined texts are passed on unchanged; left out, they would look like records that the
    // state has lost and be deleted.
    for (const auto &[key, text] : quarantine_) {
        written(key, text);
    }
    auto committedText = [this](const QString &key) -> const QByteArray * {
        const auto found = committedRecords_.find(key);
        return found == committedRecords_.end() ? nullptr : &found->second;
    };
    auto visit = [&](const QString &key, const QByteArray *known, const auto &text) {
        if (known) {
            reused(key, *known);
        } else {
            written(key, text());
        }
    };
    for (const auto &[id, group] : groups_) {
        const auto committed = committedGroups_.find(id);
        const PrivateGroup *committedGroup = committed == committedGroups_.end() ? nullptr : committed->second.get();
        const QString groupKey = recordKey("group|", id);
        visit(groupKey, committedGroup == group.get() ? committedText(groupKey) : nullptr,
             [&record = group] { return json::writeString(record->toJson(false)); });
        // The group is the very record that was read, so its messages are too. They are reported
        // as a block, without building a key for each one.
        if (reusedMessages && committedGroup == group.get() && compareWhole_) {
            reusedMessages(*group);
            continue;
        }
        // Filled only when the group was replaced. A message then counts as the same if the
        // committed record holds the identical object under its id; equal content in another
        // object is serialised again.
        QHash<QString, const Json *> committedMessages;
        if (committedGroup && committedGroup != group.get()) {
            for (const GroupMessage &message : committedGroup->messages) {
                committedMessages.insert(json::textField(*message, "id").value_or(QString()), message.get());
            }
        }
        for (const GroupMessage &message : group->messages) {
            const QString key = messageKey(id, *message);
            const bool same = committedGroup == group.get() ||
                committedMessages.value(json::textField(*message, "id").value_or(QString())) == message.get();
            visit(key, same ? committedText(key) : nullptr, [&] { return json::writeString(*message); });
        }
    }
    auto addEntries = [&](const char *prefix, const OrderedMap<QString, Entry> &entries,
                          const OrderedMap<QString, Entry> &committedEntries) {
        for (const auto &[id, entry] : entries) {
            const QString key = recordKey(prefix, id);
            const auto committed = committedEntries.find(id);
            // Entries are shared as const, so an equal pointer is enough to prove equal content.
            visit(key, committed != committedEntries.end() && committed->second == entry ? committedText(key) : nullptr,
                 [&held = entry] { return json::writeString(*held); });
        }
    };
    addEntries("queue|", queue_.map(), committedQueue_);
    addEntries("receipt|", receipts_.map(), committedReceipts_);
    for (const auto &[key, expires] : seen_) {
        written(recordKey("seen|", key), QString::number(expires));
    }
}

void PrivateGroupEngine::changedSinceRead(GroupStore::Records &upserts, QStringList &deletions) const
{
    // A reused text is the committed one, so only the others are compared; the records read
    // that the state still has are counted, and only a shortfall looks for the ones it lost.
    std::size_t held = 0;
    // Counts each visited record that is also among those read. If ten were read and nine are
    // still there, `held` is 9 and the second walk looks for the lost one; a new record is not
    // counted and cannot hide the shortfall.
    visitRecords([&](const QString &, const QByteArray &) { ++held; },
                 [&](const QString &key, QString text) {
                     const auto committed = committedRecords_.find(key);
                     if (committed == committedRecords_.end()) {
                         upserts.insert({key, std::move(text)});
                         return;
                     }
                     ++held;
                     if (committed->second != text.toUtf8()) {
                         upserts.insert({key, std::move(text)});
                     }
                 },
                 [&](const PrivateGroup &group) { held += group.messages.size(); });
    if (held == committedRecords_.size()) {
        return;
    }
    QSet<QString> keys;
    // No callback for message blocks is given here, so each message is visited singly and its key
    // gets into the set.
    visitRecords([&](const QString &key, const QByteArray &) { keys.insert(key); },
                 [&](const QString &key, QString) { keys.insert(key); });
    for (const auto &[key, text] : committedRecords_) {
        if (!keys.contains(key)) {
            deletions.append(key);
        }
    }
}

// Copies pointers only. Later edits replace records in groups_, so committedGroups_ keeps showing
// what the store holds. The texts that were read can go, since changedRecords does not use them.
void PrivateGroupEngine::markStateCommitted()
{
    // From here on changes are found by comparing the state with this copy of it.
    compareWhole_ = false;
    committedRecords_.clear();
    committedGroups_ = groups_;
    committedQueue_.clear();
    committedReceipts_.clear();
    queue_.markCommitted();
    receipts_.markCommitted();
    seen_.markCommitted();
}

QString PrivateGroupEngine::groupText(const GroupRecord &group) const
{
    // A record is not edited once a change has written it, so its text is kept with it.
    const auto known = groupTexts_.constFind(group->id());
    // The cache entry owns the record it describes, so its address cannot be reused by another
    // record while the entry exists, and comparing pointers is enough.
    if (known != groupTexts_.cend() && known->first == group) {
        return known->second;
    }
    QString text = json::writeString(group->toJson(false));
    groupTexts_.insert(group->id(), {group, text});
    return text;
}

// Finds the differences to the last commit without visiting all content: groups and messages by
// pointer first and by text only where the pointers differ, the other tables through their
// journals.
void PrivateGroupEngine::changedRecords(GroupStore::Records &upserts, QStringList &deletions) const
{
    for (const auto &[id, group] : groups_) {
        const auto committed = committedGroups_.find(id);
        const PrivateGroup *old = committed == committedGroups_.end() ? nullptr : committed->second.get();
        // The same object means that neither the group nor any of its messages was edited.
        if (old == group.get()) {
            continue;
        }
        const QString text = groupText(group);
        // A group may have been copied only because of its messages. Comparing the texts without
        // them avoids writing an unchanged group record.
        if (!old || groupText(committed->second) != text) {
            upserts.insert({recordKey("group|", id), text});
        }
        // Messages shared at their place are the committed ones; only the others are compared.
        static const std::vector<GroupMessage> none;
        const MessageAlignment aligned(old ? old->messages : none, group->messages);
        // Holds messages that are not at their expected place. One that merely moved is found here
        // by its pointer and is not taken for a replaced one.
        QSet<const Json *> kept;
        for (std::size_t i = 0; i < group->messages.size(); ++i) {
            if (!aligned.sharedNow(i)) {
                kept.insert(group->messages[i].get());
            }
        }
        // Messages of the committed record that are not held as they were: replaced or gone.
        QHash<QString, const Json *> replaced;
        QSet<const Json *> before;
        if (old) {
            for (std::size_t j = 0; j < old->messages.size(); ++j) {
                const GroupMessage &message = old->messages[j];
                if (aligned.sharedBefore(j)) {
                    continue;
                }
                before.insert(message.get());
                if (!kept.contains(message.get())) {
                    replaced.insert(json::textField(*message, "id").value_or(QString()), message.get());
                }
            }
        }
        for (std::size_t i = 0; i < group->messages.size(); ++i) {
            const GroupMessage &message = group->messages[i];
            if (aligned.sharedNow(i) || before.contains(message.get())) {
                continue;
            }
            const QString messageId = json::textField(*message, "id").value_or(QString());
            const QString messageText = json::writeString(*message);
            // Taking the id out leaves only messages without a successor. From old [m1, m2] to new
            // [m1, x], where x has the id of m2, x takes m2 and is written if the text differs;
            // had m2 simply been dropped, it would remain in `replaced` and its key be deleted
            // below.
            const Json *previous = replaced.take(messageId);
            if (!previous || json::writeString(*previous) != messageText) {
                upserts.insert({messageKey(id, *message), messageText});
            }
        }
        for (auto gone = replaced.cbegin(); gone != replaced.cend(); ++gone) {
            deletions.append(messageKey(id, *gone.value()));
        }
    }
    // Messages are stored under keys of their own, so deleting the group record alone would leave
    // them behind.
    for (const auto &[id, old] : committedGroups_) {
        if (groups_.contains(id)) {
            continue;
        }
        deletions.append(recordKey("group|", id));
        for (const GroupMessage &message : old->messages) {
            deletions.append(messageKey(id, *message));
        }
    }
    // Only the keys touched since the last commit can differ from it.
    auto gone = [&](const char *prefix) {
        return [&deletions, prefix](const QString &id) { deletions.append(recordKey(prefix, id)); };
    };
    auto entries = [&](const char *prefix, const JournaledMap<Entry> &now) {
        now.visitChanges(
            [&](const QString &id, const Entry &entry) {
                upserts.insert({recordKey(prefix, id), json::writeString(*entry)});
            },
            gone(prefix));
    };
    entries("queue|", queue_);
    entries("receipt|", receipts_);
    seen_.visitChanges(
        [&](const QString &key, std::int64_t expires) {
            upserts.insert({recordKey("seen|", key), QString::number(expires)});
        },
        gone("seen|"));
}

Json PrivateGroupEngine::_signed(Json body, std::optional<std::int64_t> remainingLifetimeMicros) const
{
    body["createdAt"] = json::fromString(inputs_.now().toIsoUtc());
    body["lifetimeMs"] = remainingLifetimeMicros ? *remainingLifetimeMicros / 1000 : lifetimeMs;
    // Serialised once, and the same text is both signed and sent. Writing the body a second time
    // could give other bytes than those signed. The lifetime above is cut to whole milliseconds,
    // so 1500999 microseconds become 1500.
    const QString text = json::writeString(body);
    Json packet = Json::object();
    packet["body"] = json::fromString(text);
    packet["signature"] = json::fromString(inputs_.identity->signNow(text.toUtf8()));
    return packet;
}

void PrivateGroupEngine::_enqueue(const Json &packet, const QString &groupId,
                                  std::optional<TransmissionPriority> priority, std::optional<QString> recipient,
                                  std::optional<Json> recipientProfile)
{
    const Json body = groupPacketBody(packet);
    const QString id = json::textField(body, "id").value_or(QString());
    if (!validGroupPacketId(id)) {
        raise<FormatError>("Invalid packet ID");
    }
    // Comes before the size check, so queueing a known packet again does nothing even when the
    // queue is full. The entry already there keeps its expiry and its sent marks.
    if (queue_.contains(id)) {
        return;
    }
    if (queue_.size() >= std::size_t(maxQueue)) {
        raise<StateError>("Group queue full");
    }
    const QString kind = json::textField(body, "kind").value_or(QString());
    const TransmissionPriority chosen =
        priority.value_or(kind == u"receipt" ? TransmissionPriority::control : TransmissionPriority::message);
    const std::int64_t lifetime = json::intField(body, "lifetimeMs").value_or(lifetimeMs);
    const std::int64_t now = nowMs();
    std::int64_t expires = now + lifetime;
    // Another author's packet keeps the lifetime it was created with (plus a clock allowance), so
    // relaying it again never extends it.
    if (json::textField(body, "author") != inputs_.localProfile().id) {
        const std::optional<QString> createdText = json::textField(body, "createdAt");
        // Say the lifetime is 1000 ms and the packet, created at 0, is relayed at 900. From now it
        // would last until 1900, but the creation time limits it to 1000 plus the allowance. If
        // the creation time is missing or unreadable, the expiry counted from now stays.
        const std::optional<Timestamp> created =
            createdText ? Timestamp::parseIso(*createdText) : std::optional<Timestamp>();
        if (created) {
            expires = std::min(expires, created->millis() + lifetime + clockAllowanceMs);
        }
    }
    Json entry = Json::object();
    // The counter is not part of the snapshot, so a rolled back change leaves a gap in the
    // numbers, but they still rise in queueing order.
    entry["_localQueueOrder"] = ++localQueueOrder_;
    entry["_localPriority"] = kPriorityNames[int(chosen)];
    entry["packet"] = packet;
    entry["group"] = json::fromString(groupId);
    entry["recipient"] = recipient ? json::fromString(*recipient) : Json(nullptr);
    if (kind == u"membership" && recipientProfile) {
        entry["recipientProfile"] = *recipientProfile;
    }
    entry["expires"] = expires;
    entry["sent"] = Json::object();
    queue_.set(id, std::make_shared<const Json>(std::move(entry)));
    // The marks must cover each queued entry, or _purge would skip the table while something in it
    // is due. Hence the expiry can only sink here and the set of peers only grow.
    purgeMarks_.queueExpiry = std::min(purgeMarks_.queueExpiry, expires);
    for (const char *peer : {"author", "target"}) {
        if (std::optional<QString> named = json::textField(body, peer)) {
            purgeMarks_.queuePeers.insert(std::move(*named));
        }
    }
}

// Keeps one receipt per parcel, as a second one for the same parcel replaces the first.
void PrivateGroupEngine::keepReceipt(const QString &parcel, const Json &packet)
{
    Json stored = Json::object();
    stored["packet"] = packet;
    const std::int64_t expires = _expiry();
    stored["expires"] = expires;
    receipts_.set(parcel, std::make_shared<const Json>(std::move(stored)));
    purgeMarks_.receiptExpiry = std::min(purgeMarks_.receiptExpiry, expires);
}

// Marking a key again sets a new expiry. The mark for the table may then be earlier than needed,
// which costs one extra walk at most.
void PrivateGroupEngine::markSeen(const QString &key)
{
    const std::int64_t expires = _expiry();
    seen_.set(key, expires);
    purgeMarks_.seenExpiry = std::min(purgeMarks_.seenExpiry, expires);
}

const PrivateGroupEngine::PacketFacts &PrivateGroupEngine::facts(const Json &entry) const
{
    return packetFacts(entry.at("packet"));
}

// The reference is valid only until the next call for another packet: an insertion may move the
// entries, the clearing below drops them, and unsigned packets share one slot per thread. Copy
// what has to last longer.
const PrivateGroupEngine::PacketFacts &PrivateGroupEngine::packetFacts(const Json &packet) const
{
    // A signature names one body: the facts read from it once stay true.
    const std::string *signature = json::rawTextField(packet, "signature");
    const QByteArray key = signature ? QByteArray::fromStdString(*signature) : QByteArray();
    if (const auto known = facts_.constFind(key); known != facts_.cend() && !key.isEmpty()) {
        return *known;
    }
    const Json body = groupPacketBody(packet);
    PacketFacts read;
    read.kind = json::textField(body, "kind").value_or(QString());
    read.author = json::textField(body, "author");
    read.target = json::textField(body, "target");
    read.group = json::textField(body, "group");
    if (read.kind == u"receipt") {
        read.parcel = json::textField(body, "parcel");
        read.status = json::textField(body, "status").value_or(QString());
    }
    // Without a signature there is no key to file the facts under, so they are read afresh on each
    // call.
    if (key.isEmpty()) {
        static thread_local PacketFacts unsigned_;
        unsigned_ = std::move(read);
        return unsigned_;
    }
    // The cache is emptied as a whole when it outgrows a multiple of what the queue and receipts
    // can hold. Nothing is lost by that, as the facts can be read from the packets again.
    if (facts_.size() > 4 * (maxQueue + maxReceipts)) {
        facts_.clear();
    }
    return *facts_.insert(key, std::move(read));
}

namespace {

// Adds one message's pending deliveries to `earliest` and `peers`.
void addPendingDeliveries(const Json &message, std::int64_t &earliest, QSet<QString> &peers)
{
    const PurgeFields fields = purgeFields(message);
    bool pending = false;
    for (const Json *statuses : {fields.status, fields.attachmentStatus}) {
        if (!statuses || !statuses->is_object()) {
            continue;
        }
        for (const auto &[member, status] : statuses->items()) {
            if (status.is_string() && status.get_ref<const std::string &>() == "pending") {
                pending = true;
                peers.insert(QString::fromStdString(member));
            }
        }
    }
    // Only messages with a pending delivery count, since no other can fail. A missing expiry is
    // taken as 0 and makes the group due at once, which matches how _purge judges such a message.
    if (pending) {
        earliest = std::min(earliest, (fields.expires ? json::integer(*fields.expires) : std::nullopt).value_or(0));
    }
}

} // namespace

// Tells _purge the earliest expiry among messages with pending deliveries and the members they
// wait for. The marks may be too wide but never too narrow, so a group that needs work is not
// skipped.
PrivateGroupEngine::MessageMarks PrivateGroupEngine::messageMarks(const QString &groupId, const GroupRecord &group)
{
    const auto found = messageMarks_.find(groupId);
    if (found != messageMarks_.end() && found->record == group) {
        return *found;
    }
    MessageMarks marks;
    marks.record = group;
    const std::vector<GroupMessage> &now = group->messages;
    if (found != messageMarks_.end()) {
        // Messages are copied on edit, so one the earlier record shares is counted in its marks.
        const MessageAlignment aligned(found->record->messages, now);
        // Starts from the earlier marks and adds only what is new. Messages that have since been
        // delivered or dropped still count, so at worst the group is walked once without need,
        // after which _purge discards the marks.
        marks.earliest = found->earliest;
        marks.peers = found->peers;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (!aligned.sharedNow(i)) {
                addPendingDeliveries(*now[i], marks.earliest, marks.peers);
            }
        }
    } else {
        for (const GroupMessage &message : now) {
            addPendingDeliveries(*message, marks.earliest, marks.peers);
        }
    }
    // A record edited in the running change may still change in place.
    if (!editedGroups_.contains(group.get())) {
        messageMarks_.insert(groupId, marks);
    }
    return marks;
}

// Must run inside a change, because it edits groups through _editGroup and erases from the
// journaled tables. Expired work goes first, then overdue deliveries fail, then the size limits
// apply, and finished groups are removed last.
void PrivateGroupEngine::_purge()
{
    const std::int64_t now = nowMs();
    auto blocked = [this](const std::optional<QString> &peer) {
        return peer && inputs_.blocked && inputs_.blocked(*peer);
    };
    auto anyBlocked = [this](const QSet<QString> &peers) {
        return inputs_.blocked &&
               std::any_of(peers.cbegin(), peers.cend(), [this](const QString &peer) { return inputs_.blocked(peer); });
    };
    // An entry is expired at the very moment of its expiry, and one without a readable expiry
    // counts as 0 and goes.
    auto expired = [now](const Json &entry) { return json::intField(entry, "expires").value_or(0) <= now; };
    auto expiryOf = [](const Json &entry) { return json::intField(entry, "expires").value_or(0); };

    // Each table is walked only when something in it may go: an expiry reached, a peer it names
    // blocked, a packet its target has had. The walk leaves its marks exact.
    PurgeMarks &marks = purgeMarks_;
    if (marks.queueExpiry <= now || marks.handedQueued || anyBlocked(marks.queuePeers)) {
        QStringList gone;
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
        QSet<QString> peers;
        for (const auto &[id, entry] : queue_) {
            const PacketFacts &packet = facts(*entry);
            const Json *sent = json::field(*entry, "sent");
            // A mark in "sent" for the target is necessary but not enough; handedToTarget has the
            // final word on whether the packet can go.
            const bool handed = packet.target && sent && sent->is_object() &&
                                sent->contains(packet.target->toStdString()) &&
                                handedToTarget(id, *entry, *packet.target);
            if (expired(*entry) || blocked(packet.author) || blocked(packet.target) || handed) {
                gone.append(id);
                continue;
            }
            earliest = std::min(earliest, expiryOf(*entry));
            for (const std::optional<QString> &peer : {packet.author, packet.target}) {
                if (peer) {
                    peers.insert(*peer);
                }
            }
        }
        // Erased only after the walk, so the loop does not remove entries from the map it is
        // walking.
        for (const QString &id : gone) {
            queue_.erase(id);
        }
        // With an empty queue this is the largest integer, so no expiry triggers a walk until
        // _enqueue lowers it again.
        marks.queueExpiry = earliest;
        marks.queuePeers = std::move(peers);
        marks.handedQueued = false;
    }
    if (marks.seenExpiry <= now) {
        QStringList stale;
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
        for (const auto &[key, expires] : seen_) {
            if (expires <= now) {
                stale.append(key);
            } else {
                earliest = std::min(earliest, expires);
            }
        }
        for (const QString &key : stale) {
            seen_.erase(key);
        }
        marks.seenExpiry = earliest;
    }
    if (marks.receiptExpiry <= now) {
        QStringList spent;
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
        for (const auto &[id, entry] : receipts_) {
            if (expired(*entry)) {
                spent.append(id);
            } else {
                earliest = std::min(earliest, expiryOf(*entry));
            }
        }
        for (const QString &id : spent) {
            receipts_.erase(id);
        }
        marks.receiptExpiry = earliest;
    }

    // Pending deliveries of expired messages, or to blocked members, fail.
    auto failing = [&](const Json *statuses, bool messageExpired) {
        if (!statuses || !statuses->is_object()) {
            return false;
        }
        for (const auto &[member, status] : statuses->items()) {
            if (status.is_string() && status.get_ref<const std::string &>() == "pending" &&
                (messageExpired || blocked(QString::fromStdString(member)))) {
                return true;
            }
        }
        return false;
    };
    // Collected first because the edits replace records in groups_. The pairs share ownership of
    // the messages, which therefore stay alive after the copies have taken their places.
    std::vector<std::pair<QString, GroupMessage>> failed;
    for (const auto &[id, group] : groups_) {
        const MessageMarks pending = messageMarks(id, group);
        if (pending.earliest > now && !anyBlocked(pending.peers)) {
            continue;
        }
        for (const GroupMessage &message : group->messages) {
            const PurgeFields fields = purgeFields(*message);
            const bool messageExpired =
                (fields.expires ? json::integer(*fields.expires) : std::nullopt).value_or(0) <= now;
            if (failing(fields.status, messageExpired) || failing(fields.attachmentStatus, messageExpired)) {
                failed.push_back({id, message});
            }
        }
        // Found again in full by the next purge.
        messageMarks_.remove(id);
    }
    // Each message occurs once in the list, so _editMessage still finds it. When a group has
    // several, the first edit copies the group and the others work on that copy, which still
    // shares the messages not yet edited.
    for (const auto &[id, message] : failed) {
        const bool messageExpired = json::intField(*message, "expires").value_or(0) <= now;
        Json &copy = _editMessage(*_editGroup(id), message);
        for (const char *key : {"status", "attachmentStatus"}) {
            Json *statuses = copy.contains(key) ? &copy[key] : nullptr;
            if (!statuses || !statuses->is_object()) {
                continue;
            }
            // Only the deliveries that are due change: all pending ones if the message has
            // expired, otherwise just those to blocked members. Other statuses stay.
            for (auto &[member, status] : statuses->items()) {
                if (status == "pending" && (messageExpired || blocked(QString::fromStdString(member)))) {
                    status = "failed";
                }
            }
        }
    }

    // Keeps the last maxSeen keys in the order of the map. With a limit of 3 and five keys, the
    // walk starts 5 - 3 = 2 places in and keeps the third to the fifth.
    if (seen_.size() > std::size_t(maxSeen)) {
        OrderedMap<QString, std::int64_t> kept;
        for (auto it = std::next(seen_.begin(), std::ptrdiff_t(seen_.size() - maxSeen)); it != seen_.end(); ++it) {
            kept.insert({it->first, it->second});
        }
        seen_.replace(std::move(kept));
    }
    // The same cut for receipts. The expiry mark may now belong to a dropped receipt and be too
    // early, which is allowed.
    if (receipts_.size() > std::size_t(maxReceipts)) {
        OrderedMap<QString, Entry> kept;
        for (auto it = std::next(receipts_.begin(), std::ptrdiff_t(receipts_.size() - maxReceipts));
             it != receipts_.end(); ++it) {
            kept.insert({it->first, it->second});
        }
        receipts_.replace(std::move(kept));
    }
    // Drops peers without a recent time, so the tables do not grow with every peer ever met. An
    // empty list counts as stale too, because all_of is true for it.
    for (QHash<QString, std::vector<std::int64_t>> *rates : {&receiveRates_, &sendTimes_}) {
        for (auto it = rates->begin(); it != rates->end();) {
            const bool stale = std::all_of(it.value().begin(), it.value().end(),
                                           [now](std::int64_t time) { return now - time > rateWindowMs; });
            it = stale ? rates->erase(it) : std::next(it);
        }
    }
    evictFinishedGroups();
}

void PrivateGroupEngine::evictFinishedGroups()
{
    // Finished groups keep their history; only those without messages beyond the limit go,
    // oldest first.
    QStringList empty;
    for (const auto &[id, group] : groups_) {
        if (group->declined && group->messages.empty()) {
            empty.append(id);
        }
    }
    while (empty.size() > maxFinishedGroups) {
        // The first in the order of groups_ goes first. Erasing it here is enough for the store as
        // well: the change finds the group missing and deletes its stored records.
        const QString id = empty.takeFirst();
        groups_.erase(id);
        removeGroupWork(id);
    }
}

// Removes everything that refers to the group outside groups_. The tables are rebuilt through
// replace, so the order of the remaining entries is kept and the journals take part in a rollback.
void PrivateGroupEngine::removeGroupWork(const QString &groupId)
{
    messageIndexes_.remove(groupId);
    auto ofGroup = [&](const Entry &entry) {
        return json::textField(groupPacketBody(entry->at("packet")), "group") == groupId;
    };
    OrderedMap<QString, Entry> queue;
    for (const auto &[id, entry] : queue_) {
        if (!ofGroup(entry)) {
            queue.insert({id, entry});
        }
    }
    queue_.replace(std::move(queue));
    OrderedMap<QString, Entry> receipts;
    for (const auto &[id, entry] : receipts_) {
        if (!ofGroup(entry)) {
            receipts.insert({id, entry});
        }
    }
    receipts_.replace(std::move(receipts));
    OrderedMap<QString, std::int64_t> seen;
    // The ':' belongs to the prefix, so that removing group "a" does not touch the keys of group
    // "ab". Group ids cannot contain ':', as verifyManifest refuses them.
    const QString prefix = groupId + u':';
    for (const auto &[key, expires] : seen_) {
        if (!key.startsWith(prefix)) {
            seen.insert({key, expires});
        }
    }
    seen_.replace(std::move(seen));
    messageMarks_.remove(groupId);
    groupTexts_.remove(groupId);
}

// A sliding window: times as old as the window or older no longer count. A refused packet is not
// recorded, so further attempts during a refusal do not prolong it.
void PrivateGroupEngine::checkRate(const QString &key)
{
    const std::int64_t now = nowMs();
    std::vector<std::int64_t> &times = receiveRates_[key];
    std::erase_if(times, [now](std::int64_t time) { return now - time >= rateWindowMs; });
    if (times.size() >= std::size_t(maxPacketsPerWindow)) {
        raise<StateError>("Member receive rate exceeded");
    }
    times.push_back(now);
}

// Uses the same window as checkRate but answers false instead of raising. A true answer has
// already recorded the send, so ask once for each send and not just to look.
bool PrivateGroupEngine::claimSend(const QString &peerId)
{
    const std::int64_t now = nowMs();
    std::vector<std::int64_t> &times = sendTimes_[peerId];
    std::erase_if(times, [now](std::int64_t time) { return now - time >= rateWindowMs; });
    if (times.size() >= std::size_t(maxSendsPerWindow)) {
        return false;
    }
    times.push_back(now);
    return true;
}

} // namespace wendl
