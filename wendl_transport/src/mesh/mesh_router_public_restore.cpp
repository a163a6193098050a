// Restoring the public area at start: retained posts, the author updates stored among them, and
// area flags. A record that fails its checks is removed from its store.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

namespace wendl {
namespace {

// Brings stored public posts, updates and flags back into the router's state, each record passing
// the same two gates. readStored splits the text into frame, body, id, deadline and profile, and
// soundStored then checks lifetime and signature. _restorePublicPosts puts plain posts into the
// state tables and returns the updates it met; _restoreUpdates takes that list, feeds it to the
// journal and then hands the public history to onAreaPost. Flags go through _retainFlag, and tick
// drops a flag whose post is not in _publicFrames, so the posts have to be back before the next
// tick looks at the flags.
struct StoredFrame {
    Json frame;
    Json body;
    QString id;
    Timestamp deadline;
    PeerProfile profile;
};

// The first steps of every restore. Sets `id` once it could be read; raises FormatError
// `message` for anything unreadable.
StoredFrame readStored(const QString &text, std::optional<QString> &id, const QString &message)
{
    StoredFrame out;
    try {
        out.frame = MeshWire::restore(text);
        out.body = MeshWire::body(out.frame);
    } catch (const WendlError &) {
        raise<FormatError>(message);
    }
    // The id goes out to the caller before the deadline and profile are read, so a record that
    // fails on those can still be removed by id. If the id itself is unreadable, nothing names the
    // record and it stays in the store.
    id = json::textField(out.body, "id");
    if (!id) {
        raise<FormatError>(message);
    }
    out.id = *id;
    const std::optional<QString> deadline = json::textField(out.frame, "_localDeadline");
    // This key belongs to the stored text alone. Taken out here, it does not follow the frame into
    // _publicFrames, custody or the flag path.
    out.frame.erase("_localDeadline");
    out.deadline = Timestamp::parseIsoOrThrow(deadline.value_or(QString()), message);
    const Json *profile = json::field(out.body, "profile");
    out.profile = PeerProfile::fromJson(profile ? *profile : Json());
    return out;
}

// The stored lifetime covers the time left to the deadline, and the signature holds.
bool soundStored(const StoredFrame &stored, Timestamp now)
{
    // The deadline lies beside the body in the frame, so it is held against the lifetime in the
    // body. With a lifetime of 60000 ms, a deadline 61000 ms ahead is refused and one 59000 ms
    // ahead passes. The division drops fractions of a millisecond.
    const std::int64_t left = (stored.deadline.micros() - now.micros()) / 1000;
    return stored.deadline >= now && MeshRouter::_lifetime(stored.body) >= left && stored.profile.identity &&
           MeshWire::verifyNow(stored.frame, *stored.profile.identity);
}

QCoro::Task<> removeStored(MeshStore *store, QString id)
{
    // A failed removal is logged and swallowed, so the restore loop goes on to its next record.
    try {
        co_await store->remove(std::move(id));
    } catch (const std::exception &) {
        qCWarning(meshLog) << "Mesh record removal failed:" << describeException(std::current_exception());
    }
}

} // namespace

QCoro::Task<std::vector<MeshRouter::StoredUpdate>> MeshRouter::_restorePublicPosts()
{
    // The router may be destroyed during any wait below. `s` refers into it, so after a wait
    // `self` is tested before `s` or `deps_` is used again.
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    std::vector<StoredUpdate> updates;
    const QStringList records = co_await deps_.publicStore->load();
    for (const QString &text : records) {
        if (!self) {
            co_return updates;
        }
        std::optional<QString> id;
        bool accepted = false;
        try {
            StoredFrame stored = readStored(text, id, QStringLiteral("Invalid saved public post"));
            const Timestamp time = now();
            // The last test ties the post to its author: the profile's id must be the one derived
            // from the identity that signed. It stands after soundStored, which has made sure that
            // an identity is present.
            accepted = json::textField(stored.body, "kind") == u"public" && soundStored(stored, time) &&
                       stored.profile.id == MeshIdentity::publicId(*stored.profile.identity);
            if (accepted) {
                const AreaPost post = AreaPost::parse(stored.body, time, stored.deadline);
                if (post.update()) {
                    // The record stays in the store for now; _restoreUpdates removes it once it
                    // has been tried.
                    updates.push_back({stored.id, std::move(stored.frame), stored.deadline});
                    continue;
                }
                s._publicFrames.insert_or_assign(stored.id, stored.frame);
                s._deadlines.insert_or_assign(stored.id, stored.deadline);
                s._publicDeadlines.insert_or_assign(stored.id, stored.deadline);
                // The seen window starts anew at the restore. While the id is seen, the deadline
                // pruning in tick keeps its deadline until that falls due.
                s._seen.insert_or_assign(stored.id, time);
                co_await _evictPublicOverflow();
                // The eviction may have dropped this very post, and then custody is not told of
                // it.
                if (self && s._publicFrames.contains(stored.id)) {
                    QString custodyId = stored.id;
                    co_await _notifyCustody(std::move(custodyId), std::move(stored.frame));
                }
                continue;
            }
        } catch (const WendlError &) {
            accepted = false;
        }
        // Accepted records have left through a `continue`, so this point is reached by refused
        // ones alone.
        if (id && self) {
            QString removed = *id;
            co_await removeStored(deps_.publicStore, std::move(removed));
        }
    }
    co_return updates;
}

QCoro::Task<> MeshRouter::_restoreUpdates(std::vector<StoredUpdate> updates)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    for (StoredUpdate &update : updates) {
        try {
            // The row is removed below whether the journal takes the update or refuses it with a
            // WendlError. Any other exception ends the restore and leaves this row and the later
            // ones stored.
            Json frame = update.frame;
            co_await _areaUpdates->recover(std::move(frame), update.deadline);
        } catch (const WendlError &) {
            qCDebug(meshLog) << "stored update refused:" << update.id;
        }
        if (!self) {
            co_return;
        }
        QString removed = update.id;
        co_await removeStored(deps_.publicStore, std::move(removed));
        if (!self) {
            co_return;
        }
    }
    const Timestamp time = now();
    for (const QString &id : _areaUpdates->ids()) {
        if (const std::optional<Timestamp> deadline = _areaUpdates->relayDeadline(id)) {
            s._deadlines.insert_or_assign(id, *deadline);
        }
        // Ids the journal holds enter the same tables as plain posts, even when it has no relay
        // deadline or frame for them.
        s._seen.insert_or_assign(id, time);
        const auto frame = _areaUpdates->frames().find(id);
        if (frame != _areaUpdates->frames().end()) {
            Json held = frame->second;
            QString custodyId = id;
            co_await _notifyCustody(std::move(custodyId), std::move(held));
            if (!self) {
                co_return;
            }
        }
    }
    // Runs after the recovery above, so the handler gets the history as it stands once the stored
    // updates have been tried. `self` is tested first in each round, because the handler is
    // awaited and the router may go meanwhile.
    for (const AreaPost &post : publicHistory()) {
        if (!self || !deps_.onAreaPost) {
            co_return;
        }
        co_await deps_.onAreaPost(post);
    }
}

QCoro::Task<> MeshRouter::_restoreFlags()
{
    QPointer<MeshRouter> self(this);
    const QStringList records = co_await deps_.flagStore->load();
    for (const QString &text : records) {
        if (!self) {
            co_return;
        }
        std::optional<QString> id;
        bool retained = false;
        try {
            StoredFrame stored = readStored(text, id, QStringLiteral("Invalid saved flag"));
            // Raising leads an unsound flag into the catch below, the same way out as an
            // unreadable one.
            if (!soundStored(stored, now())) {
                raise<FormatError>("Invalid saved flag");
            }
            QString source = AreaFlag::restoredSource;
            MeshCurrent none;
            // Frame, body and profile are moved away here; `id` and `deadline` stay usable in
            // `stored`.
            retained = co_await _retainFlag(std::move(stored.frame), std::move(stored.body), std::move(stored.profile),
                                            std::move(source),
                                            stored.deadline, std::move(none), false);
            if (retained && self) {
                state_._seen.insert_or_assign(stored.id, now());
            }
        } catch (const WendlError &) {
            qCDebug(meshLog) << "Invalid saved flag";
            retained = false;
        }
        // A flag that _retainFlag turned down without an exception loses its record here too.
        if (!retained && id && self) {
            QString removed = *id;
            co_await removeStored(deps_.flagStore, std::move(removed));
        }
    }
}

} // namespace wendl
