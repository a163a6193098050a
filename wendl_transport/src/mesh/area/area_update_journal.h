#pragma once

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/time_source.h"
#include "core/timestamp.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace wendl {

class FeatureBackedMeshStore;

// The outcome of admitting one author update: whether it is held, and the original it was
// attached to, decorated with its current updates, when this admission attached it.
struct AreaUpdateAdmission {
    bool accepted = false;
    std::optional<AreaPost> post;
};

// The author updates one device holds. An update attached to its live original (associated)
// stays while the original lives; one whose original is unknown here (an orphan) waits until its
// own relay deadline. Every held update is one record of the store, keyed by the update's id,
// whose text is the stored envelope with the local fields "_localDeadline", "_localReceivedAt",
// "_localAssociated", "_localUpdateOrder" and, after custody, "_accepted".
//
// Operations that touch the store run one at a time in call order; once the journal is closed,
// each fails with StateError "Public update journal closed" when its turn comes. The reads
// (decorate, updatesFor, relayDeadline, ids, frames) answer at once.
class AreaUpdateJournal {
public:
    // The router's rebuilt, unexpired original post of an id, or none.
    using OriginalPost = std::function<std::optional<AreaPost>(const QString &id)>;
    using Ingress = std::function<bool()>;

    static constexpr qsizetype maxIdLength = 128;
    static constexpr std::int64_t maxLifetimeMs = 21'600'000;
    static constexpr int maxUpdatesPerOriginal = 3;
    static constexpr int maxInfoUpdatesPerAlert = 2;
    static constexpr int maxAssociated = 384;
    static constexpr int maxOrphansPerAuthorOriginal = 3;
    static constexpr int maxOrphansPerAuthor = 5;
    static constexpr int maxOrphans = 100;
    // Admission numbers stay exact in every JSON reader.
    static constexpr std::int64_t maxUpdateOrder = (std::int64_t(1) << 53) - 2;

    // Nothing is read until start. The store and the time source must outlive the journal.
    AreaUpdateJournal(FeatureBackedMeshStore &store, const TimeSource &time, OriginalPost originalPost);
    ~AreaUpdateJournal();

    AreaUpdateJournal(const AreaUpdateJournal &) = delete;
    AreaUpdateJournal &operator=(const AreaUpdateJournal &) = delete;

    // Reloads the stored updates in their old order; unreadable and refused records are removed.
    QCoro::Task<> start();
    // Admits one update frame whose relay deadline here is `deadline`. `ingress`, when given,
    // tells whether the channel it came through is still current. Raises the envelope and post
    // errors of a frame that is no envelope or whose body is no public post.
    QCoro::Task<AreaUpdateAdmission> retain(Json frame, Timestamp deadline, Ingress ingress = {});
    // Admits a stored update frame as start does.
    QCoro::Task<AreaUpdateAdmission> recover(Json frame, Timestamp deadline);
    // Attaches the waiting updates of `original` that fit, oldest first, removes the others, and
    // answers the original decorated.
    QCoro::Task<AreaPost> link(AreaPost original);
    // Removes expired orphans and the updates of originals that are gone.
    QCoro::Task<> prune();
    // Records the custody acceptance on the held frame of `ackId`; none when it is not held.
    QCoro::Task<std::optional<Json>> recordCustody(QString ackId, Json accepted);
    // Forgets every update. StateError "Unreadable public update records remain" when the store
    // still lists records afterwards.
    QCoro::Task<> clear();
    // Waits for the operations queued so far, then refuses every later one.
    QCoro::Task<> close();

    AreaPost decorate(const AreaPost &original) const;
    // The associated updates of a live original, in admission order.
    QList<AreaPost> updatesFor(const AreaPost &original) const;
    std::optional<Timestamp> relayDeadline(const QString &id) const;
    // The held update ids, in admission order.
    QStringList ids() const;
    // The stored frame of every held update, by id.
    const OrderedMap<QString, Json> &frames() const { return frames_; }

private:
    struct UpdateEntry {
        AreaPost post;
        Timestamp deadline;
        bool associated = false;
    };

    template<typename T>
    QCoro::Task<T> queued(std::function<QCoro::Task<T>()> step);
    QCoro::Task<AreaUpdateAdmission> admit(Json frame, Timestamp deadline, Ingress ingress, bool restoring);
    QCoro::Task<bool> writeEntry(Json frame, AreaPost post, Timestamp deadline, bool associated,
                                 Ingress ingress = {}, QSet<QString> evictions = {});
    QCoro::Task<> removeId(QString id);
    QCoro::Task<> startNow();
    QCoro::Task<AreaPost> linkNow(AreaPost original);
    QCoro::Task<> pruneNow();
    QCoro::Task<std::optional<Json>> recordCustodyNow(QString ackId, Json accepted);
    QCoro::Task<> clearNow();

    bool matches(const AreaPost &update, const AreaPost &original) const;
    bool hasRoom(const AreaPost &original, const AreaPost &update) const;
    QSet<QString> orphanEvictions(const QString &authorId) const;
    int associatedCount() const;
    Timestamp now() const;

    FeatureBackedMeshStore &store_;
    const TimeSource &time_;
    OriginalPost originalPost_;
    OrderedMap<QString, Json> frames_;
    OrderedMap<QString, UpdateEntry> entries_;
    SerialChain chain_;
    bool closed_ = false;
    std::int64_t nextOrder_ = 0;
};

} // namespace wendl
