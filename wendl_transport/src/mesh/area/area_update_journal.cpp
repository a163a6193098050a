/*
 * Keeps signed public updates to area posts in a store, with the envelopes also in frames_ and the
 * parsed posts in entries_. The operations that change them pass through queued() onto one chain_.
 * admit() checks an update and writes it either as associated, when its live original is known, or
 * as an orphan that waits for one; linkNow() later attaches the orphans of an original, and
 * pruneNow() drops what has run out. start() fills the maps from the store, and originalPost_ must
 * already know the originals by then, or associated updates past their relay deadline are removed.
 */
#include "mesh/area/area_update_journal.h"

#include "core/errors.h"
#include "mesh/area/area_log.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_store.h"
#include "mesh/mesh_wire.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace wendl {
namespace {

const AreaUpdateAdmission kRefused{};

std::optional<std::int64_t> updateOrderOf(const Json &frame)
{
    const std::optional<std::int64_t> order = json::intField(frame, "_localUpdateOrder");
    // An order outside 0 to maxUpdateOrder counts as missing, and the caller then picks one
    // itself.
    if (!order || *order < 0 || *order > AreaUpdateJournal::maxUpdateOrder) {
        return std::nullopt;
    }
    return order;
}

// The public post body of a restored envelope.
Json bodyOf(const Json &envelope)
{
    // The body travels as JSON text inside the envelope, so it is parsed a second time. Bad input
    // raises FormatError here, where admit() otherwise answers with a refusal.
    const std::optional<QString> text = json::textField(envelope, "body");
    if (!text) {
        raise<FormatError>("Invalid mesh body");
    }
    Json body = json::parse(*text, QStringLiteral("Invalid mesh body"));
    if (!body.is_object()) {
        raise<FormatError>("Invalid mesh body");
    }
    return body;
}

bool sameKey(const Json &left, const Json &right, const char *key)
{
    const Json *a = json::field(left, key);
    const Json *b = json::field(right, key);
    // A key missing on both sides does not count as equal.
    return a && b && *a == *b;
}

QString authorOf(const AreaPost &post)
{
    // This is the id the post claims; admit() ties it to the signing key before an update is kept.
    return post.profile().id;
}

} // namespace

AreaUpdateJournal::AreaUpdateJournal(FeatureBackedMeshStore &store, const TimeSource &time,
                                     OriginalPost originalPost)
    : store_(store), time_(time), originalPost_(std::move(originalPost))
{
}

AreaUpdateJournal::~AreaUpdateJournal() = default;

Timestamp AreaUpdateJournal::now() const
{
    return time_.now();
}

template<typename T>
QCoro::Task<T> AreaUpdateJournal::queued(std::function<QCoro::Task<T>()> step)
{
    // closed_ is tested when the step's turn comes, not when it is queued. The steps are
    // coroutines that take their arguments by value, since a reference into the lambda could
    // outlive it.
    const Future<T> result = chain_.run<T>([this, step = std::move(step)]() -> QCoro::Task<T> {
        if (closed_) {
            raise<StateError>("Public update journal closed");
        }
        return step();
    });
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

QCoro::Task<> AreaUpdateJournal::start()
{
    return queued<void>([this] { return startNow(); });
}

QCoro::Task<AreaUpdateAdmission> AreaUpdateJournal::retain(Json frame, Timestamp deadline, Ingress ingress)
{
    // `ingress` is a condition of the caller's that must hold until the update is written; admit()
    // asks it again after each wait that could have changed it.
    return queued<AreaUpdateAdmission>([this, frame = std::move(frame), deadline, ingress = std::move(ingress)] {
        return admit(frame, deadline, ingress, false);
    });
}

QCoro::Task<AreaUpdateAdmission> AreaUpdateJournal::recover(Json frame, Timestamp deadline)
{
    // Without an ingress nothing can withdraw the update midway, and the restoring flag makes
    // admit() honour the stored receive time and association.
    return queued<AreaUpdateAdmission>(
        [this, frame = std::move(frame), deadline] { return admit(frame, deadline, {}, true); });
}

QCoro::Task<AreaPost> AreaUpdateJournal::link(AreaPost original)
{
    return queued<AreaPost>([this, original = std::move(original)] { return linkNow(original); });
}

QCoro::Task<> AreaUpdateJournal::prune()
{
    return queued<void>([this] { return pruneNow(); });
}

QCoro::Task<std::optional<Json>> AreaUpdateJournal::recordCustody(QString ackId, Json accepted)
{
    return queued<std::optional<Json>>([this, ackId = std::move(ackId), accepted = std::move(accepted)] {
        return recordCustodyNow(ackId, accepted);
    });
}

QCoro::Task<> AreaUpdateJournal::clear()
{
    return queued<void>([this] { return clearNow(); });
}

QCoro::Task<> AreaUpdateJournal::close()
{
    const Future<void> idle = chain_.idle();
    // Work already on the chain finishes first; setting closed_ earlier would make those steps
    // raise StateError.
    co_await idle.settled();
    closed_ = true;
}

QCoro::Task<AreaUpdateAdmission> AreaUpdateJournal::admit(Json frame, Timestamp deadline, Ingress ingress,
                                                          bool restoring)
{
    if (ingress && !ingress()) {
        co_return kRefused;
    }
    const Json restored = MeshWire::restore(json::writeString(frame));
    const Json body = bodyOf(restored);
    const Timestamp now = this->now();
    const std::string *kind = json::rawTextField(body, "kind");
    const std::optional<QString> id = json::textField(body, "id");
    const std::optional<std::int64_t> lifetime = json::intField(body, "lifetimeMs");
    // The remaining time, in whole milliseconds, may not exceed the lifetime the author signed:
    // with a lifetime of 60000, a deadline 61 s ahead is refused. A deadline already past gives a
    // negative number, passes here and is judged further down.
    if (json::intField(body, "version") != AreaPost::protocolVersion || !kind || *kind != "public" || !id
        || id->isEmpty() || id->size() > maxIdLength || !lifetime || *lifetime < 1 || *lifetime > maxLifetimeMs
        || (deadline.micros() - now.micros()) / 1000 > *lifetime) {
        co_return kRefused;
    }

    Timestamp receivedAt = now;
    // A restored update keeps its first receive time, so that a restart does not make it look new.
    if (restoring) {
        if (const std::optional<QString> stored = json::textField(restored, "_localReceivedAt")) {
            receivedAt = Timestamp::parseIsoOrThrow(*stored, QStringLiteral("Invalid public update record"));
        }
    }
    const AreaPost post = AreaPost::parse(body, receivedAt, deadline);

    const std::optional<Json> &keys = post.profile().identity;
    if (!post.update() || !keys) {
        co_return kRefused;
    }
    QString keyId;
    try {
        keyId = MeshIdentity::publicId(*keys);
    } catch (const FormatError &) {
        co_return kRefused; // a signing key that is not base64 names no author
    }
    // The author id must be the one derived from the post's own key. Without this, a post could
    // name another author and still verify, because the signature is checked with the key the post
    // brings along.
    if (keyId != authorOf(post)) {
        co_return kRefused;
    }
    const Json authorKeys = *keys;
    // Awaited tasks are kept in variables: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    QCoro::Task<bool> verifying = MeshWire::verify(restored, authorKeys);
    const bool verified = co_await std::move(verifying);
    // Verifying may suspend, so the ingress condition is asked again.
    if (!verified || (ingress && !ingress())) {
        co_return kRefused;
    }

    // An id already held is accepted if its canonical body is the same and refused if it differs.
    // Nothing is written either way, so a repeat cannot extend the deadline.
    if (const auto held = frames_.find(*id); held != frames_.end()) {
        co_return AreaUpdateAdmission{sameKey(held->second, restored, "_canonicalBody"), std::nullopt};
    }

    const QString ref = post.update()->ref;
    const std::optional<AreaPost> original = originalPost_(ref);
    // An original that is unknown makes the update an orphan; one that is known but expired, or
    // that does not match, leads to a refusal below.
    const bool matching = original && original->localDeadline() > now && matches(post, *original);
    // An associated update outlives its own relay deadline while its original lives.
    if (deadline <= now && !(restoring && matching && json::isTrue(restored, "_localAssociated"))) {
        co_return kRefused;
    }
    if (original && (!matching || !hasRoom(*original, post))) {
        co_return kRefused;
    }

    if (matching) {
        if (associatedCount() >= maxAssociated) {
            co_return kRefused;
        }
        // Relaying stops with the original at the latest: an update due at 12:30 whose original
        // ends at 12:10 gets 12:10.
        const Timestamp relayUntil = std::min(deadline, original->localDeadline());
        QCoro::Task<bool> writing = writeEntry(restored, post, relayUntil, true, ingress);
        const bool written = co_await std::move(writing);
        if (!written) {
            co_return kRefused;
        }
        // The original may have gone while the record was written.
        const std::optional<AreaPost> current = originalPost_(ref);
        if (current && current->localDeadline() > this->now() && matches(post, *current)) {
            co_return AreaUpdateAdmission{true, decorate(*current)};
        }
        // The record is already in the store and the maps, so a refusal at this point has to take
        // it out again.
        co_await removeId(*id);
        co_return kRefused;
    }

    int sameOriginal = 0;
    for (const auto &[heldId, entry] : entries_) {
        if (!entry.associated && authorOf(entry.post) == authorOf(post) && entry.post.update()->ref == ref) {
            ++sameOriginal;
        }
    }
    // Here the new update is refused instead of an older one being evicted, so one author cannot
    // fill the journal with updates to a single unknown original.
    if (sameOriginal >= maxOrphansPerAuthorOriginal) {
        co_return kRefused;
    }
    const QSet<QString> evictions = orphanEvictions(authorOf(post));
    // Without an ingress the evicted orphans are removed one by one before the write. With one,
    // they are handed to writeEntry(), which drops them only if the guarded write is committed.
    if (!ingress) {
        for (const QString &evicted : evictions) {
            co_await removeId(evicted);
        }
    }
    QCoro::Task<bool> writing = ingress ? writeEntry(restored, post, deadline, false, ingress, evictions)
                                        : writeEntry(restored, post, deadline, false);
    const bool written = co_await std::move(writing);
    co_return AreaUpdateAdmission{written, std::nullopt};
}

QCoro::Task<bool> AreaUpdateJournal::writeEntry(Json frame, AreaPost post, Timestamp deadline, bool associated,
                                                Ingress ingress, QSet<QString> evictions)
{
    const QString id = post.id();
    std::optional<std::int64_t> order;
    // A rewrite keeps the order the update was first admitted with. A restored frame brings its
    // own, and a new one takes nextOrder_.
    if (const auto held = frames_.find(id); held != frames_.end()) {
        order = json::intField(held->second, "_localUpdateOrder");
    }
    if (!order) {
        order = updateOrderOf(frame);
    }
    const std::int64_t admission = order.value_or(nextOrder_);

    // These local fields are what startNow() and admit() read after a restart: the relay deadline,
    // the receive time, the association and the order.
    frame["_localDeadline"] = json::fromString(deadline.toIsoUtc());
    frame["_localReceivedAt"] = json::fromString(post.localReceivedAt().toIsoUtc());
    frame["_localAssociated"] = associated;
    frame["_localUpdateOrder"] = admission;
    const QString text = json::writeString(frame);

    // The store comes first: if the write raises, the maps still hold what they held before.
    if (!ingress) {
        co_await store_.put(id, text);
    } else {
        if (!ingress()) {
            co_return false;
        }
        const bool committed = co_await store_.putGuarded(id, text, ingress, evictions);
        if (!committed) {
            co_return false;
        }
        // Forgotten only after the commit, since after a refused write these orphans are still
        // valid.
        for (const QString &evicted : evictions) {
            frames_.erase(evicted);
            entries_.erase(evicted);
        }
    }
    // Keeps nextOrder_ above every order written: at 5, a restored order 9 moves it to 10, while a
    // restored 3 leaves it at 5.
    nextOrder_ = std::max(nextOrder_, admission + 1);
    frames_.insert_or_assign(id, std::move(frame));
    entries_.insert_or_assign(id, UpdateEntry{std::move(post), deadline, associated});
    co_return true;
}

QCoro::Task<> AreaUpdateJournal::removeId(QString id)
{
    // If the store raises, the maps keep the entry. An id that was not admitted is fine too:
    // startNow() removes rejected records this way.
    co_await store_.remove(id);
    frames_.erase(id);
    entries_.erase(id);
}

QCoro::Task<> AreaUpdateJournal::startNow()
{
    struct Record {
        QString id;
        Json frame;
        std::int64_t order;
    };
    const QStringList texts = co_await store_.load();
    std::vector<Record> records;
    int skipped = 0;
    for (const QString &text : texts) {
        try {
            Json frame = MeshWire::restore(text);
            const std::optional<QString> id = json::textField(bodyOf(frame), "id");
            if (!id) {
                ++skipped;
                continue;
            }
            // A record without a valid order takes its position among those read so far, so the
            // third readable one gets 2.
            const std::int64_t order = updateOrderOf(frame).value_or(std::int64_t(records.size()));
            records.push_back(Record{*id, std::move(frame), order});
        } catch (const WendlError &) {
            ++skipped; // no id to remove it by: the record stays for a later version to read
        }
    }
    // Admission goes in the order of first arrival, because the limits in admit() and hasRoom()
    // depend on what is already held. An ending update restored too early would shut out the ones
    // before it. Equal orders keep the store's sequence.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record &a, const Record &b) { return a.order < b.order; });

    int removed = 0;
    for (const Record &record : records) {
        bool keep = false;
        try {
            // A record without a stored deadline cannot be judged and is removed.
            const std::optional<QString> stored = json::textField(record.frame, "_localDeadline");
            if (stored) {
                const Timestamp deadline =
                    Timestamp::parseIsoOrThrow(*stored, QStringLiteral("Invalid public update record"));
                // Restored records go through the full admission again, signature included. One
                // stored as associated whose original is now unknown comes back as an orphan if
                // its deadline is still ahead.
                QCoro::Task<AreaUpdateAdmission> admitting = admit(record.frame, deadline, {}, true);
                const AreaUpdateAdmission admission = co_await std::move(admitting);
                keep = admission.accepted;
            }
        } catch (const WendlError &error) {
            qCDebug(areaLog) << "Stored public update unreadable:" << error.typeName();
        }
        if (!keep) {
            ++removed;
            co_await removeId(record.id);
        }
    }
    if (skipped > 0 || removed > 0) {
        qCWarning(areaLog).nospace() << "Public update journal: " << skipped << " unreadable records kept, "
                                     << removed << " records removed";
    }
}

QCoro::Task<AreaPost> AreaUpdateJournal::linkNow(AreaPost original)
{
    // Works on a copy of the ids, because removeId() erases from entries_ and would invalidate an
    // iterator over it.
    const QStringList held = ids();
    for (const QString &id : held) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            continue;
        }
        const UpdateEntry entry = found->second;
        if (entry.associated || entry.post.update()->ref != original.id()) {
            continue;
        }
        // hasRoom() counts the updates attached earlier in this loop as well, so later orphans can
        // find the original full. Orphans that do not match, have expired or find no room are
        // removed.
        if (matches(entry.post, original) && entry.deadline > now() && hasRoom(original, entry.post)) {
            const Json frame = frames_.at(id);
            // No ingress is passed, so the write cannot be turned down and its result needs no
            // check.
            QCoro::Task<bool> writing =
                writeEntry(frame, entry.post, std::min(entry.deadline, original.localDeadline()), true);
            co_await std::move(writing);
        } else {
            co_await removeId(id);
        }
    }
    co_return decorate(original);
}

QCoro::Task<> AreaUpdateJournal::pruneNow()
{
    const QStringList held = ids();
    for (const QString &id : held) {
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            continue;
        }
        const UpdateEntry entry = found->second;
        // Read anew for each entry, as the removals in between take time.
        const Timestamp now = this->now();
        bool gone = false;
        if (!entry.associated) {
            // An orphan lives until its own deadline. An associated update is kept past it, as
            // long as its original is live and still matches.
            gone = now >= entry.deadline;
        } else {
            const std::optional<AreaPost> original = originalPost_(entry.post.update()->ref);
            gone = !original || original->localDeadline() <= now || !matches(entry.post, *original);
        }
        if (gone) {
            co_await removeId(id);
        }
    }
}

QCoro::Task<std::optional<Json>> AreaUpdateJournal::recordCustodyNow(QString ackId, Json accepted)
{
    const auto held = frames_.find(ackId);
    if (held == frames_.end()) {
        co_return std::nullopt;
    }
    // Changes a copy and stores it before the map, so a failed write leaves the held frame as it
    // was. The order and deadline fields stay, and an unknown id writes nothing.
    Json frame = held->second;
    frame["_accepted"] = std::move(accepted);
    const QString text = json::writeString(frame);
    co_await store_.put(ackId, text);
    frames_.insert_or_assign(ackId, frame);
    co_return frame;
}

QCoro::Task<> AreaUpdateJournal::clearNow()
{
    co_await store_.clear();
    frames_.clear();
    entries_.clear();
    // Loads again to make sure the store is empty. Records that survive the clearing raise an
    // error, by which time the maps are already empty.
    const QStringList remaining = co_await store_.load();
    if (!remaining.isEmpty()) {
        raise<StateError>("Unreadable public update records remain");
    }
}

bool AreaUpdateJournal::matches(const AreaPost &update, const AreaPost &original) const
{
    const std::optional<Json> &updateKeys = update.profile().identity;
    const std::optional<Json> &originalKeys = original.profile().identity;
    // An update must come from the author of the original, with the same signing and recipient
    // keys, and repeat its reach, alert and sos values. It may not add a location or be express,
    // and an update cannot itself be an original.
    return !original.update() && update.id() != original.id() && update.update()
        && update.update()->ref == original.id() && authorOf(update) == authorOf(original) && updateKeys
        && originalKeys && sameKey(*updateKeys, *originalKeys, "signing")
        && sameKey(*updateKeys, *originalKeys, "recipient") && update.reach() == original.reach()
        && update.alert() == original.alert() && update.sos() == original.sos() && !update.location()
        && !update.express();
}

bool AreaUpdateJournal::hasRoom(const AreaPost &original, const AreaPost &update) const
{
    const QList<AreaPost> attached = updatesFor(original);
    int info = 0;
    for (const AreaPost &post : attached) {
        // An ending update closes the original: nothing can be attached after it.
        if (post.update()->ends()) {
            return false;
        }
        ++info;
    }
    if (attached.size() >= maxUpdatesPerOriginal) {
        return false;
    }
    // For alerts and aid posts the information limit does not apply to an ending update, so the
    // author can still end the post when that limit is reached.
    const bool limitsInfo = original.alert() || original.aid();
    return !(limitsInfo && !update.update()->ends() && info >= maxInfoUpdatesPerAlert);
}

QSet<QString> AreaUpdateJournal::orphanEvictions(const QString &authorId) const
{
    QStringList orphans;
    QStringList authorOrphans;
    for (const auto &[id, entry] : entries_) {
        if (entry.associated) {
            continue;
        }
        orphans.append(id);
        if (authorOf(entry.post) == authorId) {
            authorOrphans.append(id);
        }
    }
    QSet<QString> evictions;
    // Makes room for one more from this author: with a limit of 4 and 4 held, 4 - 0 >= 4 evicts
    // one and 4 - 1 >= 4 stops.
    for (qsizetype i = 0; authorOrphans.size() - i >= maxOrphansPerAuthor; ++i) {
        evictions.insert(authorOrphans.at(i));
    }
    qsizetype remaining = orphans.size() - evictions.size();
    // Then the same for all orphans together, counting those already chosen: with a limit of 10
    // and 10 held, one chosen above leaves 9 and no more are taken. The choice follows the order
    // of entries_.
    for (qsizetype i = 0; i < orphans.size() && remaining >= maxOrphans; ++i) {
        if (!evictions.contains(orphans.at(i))) {
            evictions.insert(orphans.at(i));
            --remaining;
        }
    }
    return evictions;
}

int AreaUpdateJournal::associatedCount() const
{
    return int(std::count_if(entries_.begin(), entries_.end(), [](const auto &item) { return item.second.associated; }));
}

AreaPost AreaUpdateJournal::decorate(const AreaPost &original) const
{
    return original.withUpdates(updatesFor(original));
}

QList<AreaPost> AreaUpdateJournal::updatesFor(const AreaPost &original) const
{
    QList<AreaPost> updates;
    // An expired original shows no updates, even while their entries wait for pruneNow().
    if (original.localDeadline() <= now()) {
        return updates;
    }
    for (const auto &[id, entry] : entries_) {
        // Matched again, since the post passed in may differ from the one the update was attached
        // to. The relay deadline is not looked at, so an update stays visible after relaying has
        // stopped.
        if (entry.associated && matches(entry.post, original)) {
            updates.append(entry.post);
        }
    }
    return updates;
}

std::optional<Timestamp> AreaUpdateJournal::relayDeadline(const QString &id) const
{
    // Empty for an id that is not held. For an associated update the time returned may already be
    // past.
    const auto found = entries_.find(id);
    return found == entries_.end() ? std::nullopt : std::optional<Timestamp>(found->second.deadline);
}

QStringList AreaUpdateJournal::ids() const
{
    QStringList held;
    held.reserve(qsizetype(entries_.size()));
    for (const auto &[id, entry] : entries_) {
        held.append(id);
    }
    return held;
}

} // namespace wendl
