/*
 * Keeps, for each peer asked about, sorted sets of the queue entries still pending for it, and a
 * list of receipt keys for each parcel. record condenses an entry, and add and remove file that
 * record in the views and in parcels_. edited keeps this current one key at a time; after reset
 * the index is stale and ignores edits until walk or receiptsFor has ensure read the whole queue
 * again.
 */
#include "groups/group_send_index.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace wendl {

GroupSendIndex::Record GroupSendIndex::record(const Json &entry) const
{
    Record made;
    made.facts = read_(entry);
    made.order = json::intField(entry, "_localQueueOrder").value_or(0);
    made.recipient = json::textField(entry, "recipient");
    if (const Json *sent = json::field(entry, "sent"); sent && sent->is_object()) {
        // Only the keys count: a peer listed under "sent" is taken as served whatever its value
        // is.
        for (const auto &[peer, value] : sent->items()) {
            made.sent.insert(QString::fromStdString(peer));
        }
    }
    return made;
}

bool GroupSendIndex::pendingFor(const Record &record, const QString &peerId)
{
    // With recipient a and nothing sent, the entry is pending for a alone. With no recipient and a
    // already sent, it is pending for every peer but a.
    return !record.sent.contains(peerId) && (!record.recipient || *record.recipient == peerId);
}

GroupSendIndex::Slot GroupSendIndex::slot(const Record &record, const QString &key, const QString &peerId)
{
    // false sorts before true, so for peer p an entry targeted at p with order 9 comes before one
    // for another target with order 2. An entry without a target counts as one for others. The key
    // keeps entries of equal order apart in the set.
    return Slot{record.facts.target != peerId, record.order, key};
}

void GroupSendIndex::place(View &view, const QString &peerId, const QString &key, const Record &record)
{
    if (!pendingFor(record, peerId)) {
        return;
    }
    Pumps &pumpsOf = direct(record) ? view.direct : view.byGroup[record.facts.group];
    // The pump indexes a fixed array unchecked, so read_ must return 0 to pumps - 1.
    pumpsOf[std::size_t(record.facts.pump)].insert(slot(record, key, peerId));
}

void GroupSendIndex::add(const QString &key, const Record &record)
{
    for (auto view = views_.begin(); view != views_.end(); ++view) {
        place(*view, view.key(), key, record);
    }
    if (record.facts.parcel) {
        parcels_[*record.facts.parcel].append(key);
    }
}

void GroupSendIndex::remove(const QString &key, const Record &record)
{
    const std::size_t pump = std::size_t(record.facts.pump);
    for (auto view = views_.begin(); view != views_.end(); ++view) {
        if (direct(record)) {
            // Erasing a slot that was never placed does nothing, so pendingFor need not be asked
            // again.
            view->direct[pump].erase(slot(record, key, view.key()));
            continue;
        }
        const auto held = view->byGroup.find(record.facts.group);
        if (held == view->byGroup.end()) {
            continue;
        }
        (*held)[pump].erase(slot(record, key, view.key()));
        // A group goes once all its pumps are empty, which keeps walk from passing over groups
        // with nothing left.
        if ((*held)[pump].empty() &&
            std::all_of(held->cbegin(), held->cend(), [](const Pending &one) { return one.empty(); })) {
            view->byGroup.erase(held);
        }
    }
    if (record.facts.parcel) {
        const auto held = parcels_.find(*record.facts.parcel);
        if (held != parcels_.end()) {
            held->removeOne(key);
            if (held->isEmpty()) {
                parcels_.erase(held);
            }
        }
    }
}

void GroupSendIndex::edited(const QString &key, const Entry *before, const Entry *now)
{
    if (stale_) {
        return;
    }
    if (before) {
        // The stored record is used rather than a fresh reading of the old value, so the slots
        // built for removal equal those that were placed.
        if (const auto held = records_.constFind(key); held != records_.cend()) {
            remove(key, *held);
            records_.erase(held);
        }
    }
    if (now) {
        Record made = record(**now);
        add(key, made);
        records_.insert(key, std::move(made));
    }
}

void GroupSendIndex::reset()
{
    stale_ = true;
    records_.clear();
    views_.clear();
    parcels_.clear();
}

void GroupSendIndex::ensure(const Queue &queue)
{
    if (!stale_) {
        return;
    }
    records_.clear();
    views_.clear();
    parcels_.clear();
    records_.reserve(qsizetype(queue.size()));
    for (const auto &[key, entry] : queue) {
        Record made = record(*entry);
        // No views exist at this point, so this fills parcels_ only; walk builds each view later
        // from records_.
        add(key, made);
        records_.insert(key, std::move(made));
    }
    stale_ = false;
}

void GroupSendIndex::walk(const Queue &queue, const QString &peerId, int pump, const InGroup &inGroup,
                          const Visit &visit)
{
    ensure(queue);
    auto view = views_.find(peerId);
    if (view == views_.end()) {
        view = views_.insert(peerId, View{});
        // The hash gives records in no set order; the sets in the view sort them.
        for (auto held = records_.cbegin(); held != records_.cend(); ++held) {
            place(*view, peerId, held.key(), *held);
        }
    }
    // The pump's order over the direct entries and those of the peer's groups, merged.
    using Cursor = std::pair<Pending::const_iterator, Pending::const_iterator>;
    std::vector<Cursor> cursors;
    if (const Pending &direct = view->direct[std::size_t(pump)]; !direct.empty()) {
        cursors.emplace_back(direct.begin(), direct.end());
    }
    for (auto group = view->byGroup.cbegin(); group != view->byGroup.cend(); ++group) {
        // Membership is asked on each walk and never stored, so a peer joining or leaving a group
        // needs no change to the index.
        if (const Pending &pending = (*group)[std::size_t(pump)]; !pending.empty() && inGroup(group.key())) {
            cursors.emplace_back(pending.begin(), pending.end());
        }
    }
    // Each cursor is a sorted run that is not yet used up, so the smallest of their heads is the
    // next entry overall. The cursors point into the view's sets: visit must not edit the queue
    // and then return true, since the edit could erase the slot a cursor stands on.
    while (!cursors.empty()) {
        auto first = cursors.begin();
        for (auto cursor = std::next(cursors.begin()); cursor != cursors.end(); ++cursor) {
            if (*cursor->first < *first->first) {
                first = cursor;
            }
        }
        if (!visit(*first->first)) {
            return;
        }
        if (++first->first == first->second) {
            cursors.erase(first);
        }
    }
}

QStringList GroupSendIndex::receiptsFor(const Queue &queue, const QString &parcel)
{
    ensure(queue);
    return parcels_.value(parcel);
}

void GroupSendIndex::keepPeers(const QSet<QString> &peerIds)
{
    for (auto view = views_.begin(); view != views_.end();) {
        // A dropped view costs nothing on later edits, and is built again from records_ if the
        // peer is walked once more.
        view = peerIds.contains(view.key()) ? std::next(view) : views_.erase(view);
    }
}

} // namespace wendl
