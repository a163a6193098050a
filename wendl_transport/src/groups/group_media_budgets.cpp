/*
 * Keeps running totals over a table of media jobs by applying each job with a sign, so count, add
 * and remove share the rules in change. A job must be removed in the state it was added in,
 * because its size, mode, reply, origin and queued state choose the counters it touches. Map
 * entries are dropped at zero; operator== compares the maps, so a leftover empty entry would make
 * equal budgets differ.
 */
#include "groups/group_media_budgets.h"

namespace wendl {

GroupMediaBudgets GroupMediaBudgets::count(const OrderedMap<QString, GroupMediaWork> &jobs)
{
    GroupMediaBudgets budgets;
    for (const auto &[id, job] : jobs) {
        budgets.add(job);
    }
    return budgets;
}

std::int64_t GroupMediaBudgets::bytesOf(const GroupMediaWork &job)
{
    return job.packet.bytes().size() + (job.reply ? job.reply->bytes().size() : 0);
}

const QString &GroupMediaBudgets::budgetMember(const GroupMediaWork &job)
{
    const GroupMediaHeader &header = job.packet.header();
    const QString &kind = header.kind();
    // An inventory or ack counts against its target whatever the mode; a stop does so only for a
    // job in mode "send".
    const bool answer = kind == u"inventory" || kind == u"ack" || (kind == u"stop" && job.mode == u"send");
    return answer ? header.target() : header.sender();
}

GroupMediaBudgets::Member GroupMediaBudgets::memberOf(const GroupMediaWork &job)
{
    return {job.packet.header().group(), budgetMember(job)};
}

const QString &GroupMediaBudgets::neighbourOf(const GroupMediaWork &job)
{
    return job.via ? *job.via : job.packet.header().sender();
}

// The parts can't run together, since GroupMediaHeader refuses '|' in all four texts. The route
// revision is left out because it is the inner key of probes_.
QString GroupMediaBudgets::probeKey(const GroupMediaHeader &header)
{
    return header.group() + u'|' + QString::number(header.epoch()) + u'|' + header.sender() + u'|' +
           header.target() + u'|' + header.reference();
}

bool GroupMediaBudgets::isProbe(const GroupMediaWork &job)
{
    return job.packet.supported() && job.packet.header().kind() == u"query";
}

void GroupMediaBudgets::add(const GroupMediaWork &job)
{
    change(job, 1);
}

void GroupMediaBudgets::remove(const GroupMediaWork &job)
{
    change(job, -1);
}

void GroupMediaBudgets::change(const GroupMediaWork &job, int sign)
{
    const std::int64_t size = bytesOf(job);
    bytes_ += sign * size;
    {
        const Member member = memberOf(job);
        Usage &usage = members_[member];
        usage.records += sign;
        usage.bytes += sign * size;
        if (usage.records == 0 && usage.bytes == 0) {
            members_.remove(member);
        }
    }
    if (job.queued()) {
        const bool block = job.packet.header().kind() == u"block";
        queued_ += sign;
        queuedBlocks_ += block ? sign : 0;
        const QString &neighbour = neighbourOf(job);
        Queue &queue = neighbours_[neighbour];
        (block ? queue.blocks : queue.other) += sign;
        if (queue.blocks == 0 && queue.other == 0) {
            neighbours_.remove(neighbour);
        }
    } else {
        others_ += sign;
    }
    if (isProbe(job)) {
        const QString key = probeKey(job.packet.header());
        std::map<std::int64_t, int> &revisions = probes_[key];
        // Read before the lookup below, which inserts a zero entry for a new revision and would
        // change the size.
        const bool spread = revisions.size() > 1;
        int &held = revisions[job.packet.header().routeRevision()];
        held += sign;
        if (held == 0) {
            revisions.erase(job.packet.header().routeRevision());
        }
        // Moves only when the key crosses between one revision and two. With revision 3 held,
        // adding 5 gives +1, a second probe at 5 gives 0, and removing the one at 3 gives -1.
        spreadProbes_ += int(revisions.size() > 1) - int(spread);
        if (revisions.empty()) {
            probes_.remove(key);
        }
    }
}

bool GroupMediaBudgets::operator==(const GroupMediaBudgets &other) const
{
    return queued_ == other.queued_ && queuedBlocks_ == other.queuedBlocks_ && others_ == other.others_ &&
           bytes_ == other.bytes_ && neighbours_ == other.neighbours_ && members_ == other.members_ &&
           probes_ == other.probes_ && spreadProbes_ == other.spreadProbes_;
}

} // namespace wendl
