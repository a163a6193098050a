#pragma once

#include "core/ordered_map.h"
#include "groups/group_media_work.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <map>
#include <utility>

namespace wendl {

// The storage budgets of a job table as running counters: queued jobs and blocks in all and per
// neighbour, records and bytes per budget member, and the probe revisions a save's supersession
// check needs. A save adds and removes the jobs it changes; `count` walks a whole table, and the
// counters kept beside a table always equal its walk.
class GroupMediaBudgets {
public:
    struct Usage {
        std::int64_t records = 0;
        std::int64_t bytes = 0;
        bool operator==(const Usage &) const = default;
    };
    struct Queue {
        int blocks = 0;
        int other = 0;
        bool operator==(const Queue &) const = default;
    };
    // (group, member): whom a job's storage counts against before the member's key is looked up.
    using Member = std::pair<QString, QString>;

    static GroupMediaBudgets count(const OrderedMap<QString, GroupMediaWork> &jobs);

    void add(const GroupMediaWork &job);
    void remove(const GroupMediaWork &job);

    // The parcel's bytes plus the reply's.
    static std::int64_t bytesOf(const GroupMediaWork &job);
    // The parcel's sender, or its target for an answer this device sent.
    static const QString &budgetMember(const GroupMediaWork &job);
    static Member memberOf(const GroupMediaWork &job);
    // The neighbour a queued job counts against: where it came from, else its sender.
    static const QString &neighbourOf(const GroupMediaWork &job);
    // group|epoch|sender|target|reference: the probes that supersede one another.
    static QString probeKey(const GroupMediaHeader &header);
    // A supported probe.
    static bool isProbe(const GroupMediaWork &job);

    int queued() const { return queued_; }
    int queuedBlocks() const { return queuedBlocks_; }
    // Jobs not waiting to go out.
    int others() const { return others_; }
    std::int64_t bytes() const { return bytes_; }
    const QHash<QString, Queue> &neighbours() const { return neighbours_; }
    const QHash<Member, Usage> &members() const { return members_; }
    // Whether some probe is below the newest revision of its (group, epoch, sender, target,
    // reference): only then can a save retire superseded probes.
    bool olderProbes() const { return spreadProbes_ > 0; }

    bool operator==(const GroupMediaBudgets &other) const;

private:
    void change(const GroupMediaWork &job, int sign);

    int queued_ = 0;
    int queuedBlocks_ = 0;
    int others_ = 0;
    std::int64_t bytes_ = 0;
    QHash<QString, Queue> neighbours_;
    QHash<Member, Usage> members_;
    // Probe key → revision → probes; spreadProbes_ counts keys holding two revisions or more.
    QHash<QString, std::map<std::int64_t, int>> probes_;
    int spreadProbes_ = 0;
};

} // namespace wendl
