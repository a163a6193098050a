#include "groups/group_send_index.h"

namespace wendl {

GroupSendIndex::Record GroupSendIndex::record(const Json &entry) const
{
    Record made;
    made.facts = read_(entry);
    made.order = json::intField(entry, "_localQueueOrder").value_or(0);
    made.recipient = json::textField(entry, "recipient");
    if (const Json *sent = json::field(entry, "sent"); sent && sent->is_object()) {
        for (const auto &[peer, value] : sent->items()) {
            made.sent.insert(QString::fromStdString(peer));
        }
    }
    return made;
}

bool GroupSendIndex::pendingFor(const Record &record, const QString &peerId)
{
    return !record.sent.contains(peerId) && (!record.recipient || *record.recipient == peerId);
}

GroupSendIndex::Slot GroupSendIndex::slot(const Record &record, const QString &key, const QString &peerId)
{
    return Slot{record.facts.target != peerId, record.order, key};
}

void GroupSendIndex::add(const QString &key, const Record &record)
{
    for (auto view = views_.begin(); view != views_.end(); ++view) {
        if (pendingFor(record, view.key())) {
            (*view)[std::size_t(record.facts.pump)].insert(slot(record, key, view.key()));
        }
    }
}

void GroupSendIndex::remove(const QString &key, const Record &record)
{
    for (auto view = views_.begin(); view != views_.end(); ++view) {
        (*view)[std::size_t(record.facts.pump)].erase(slot(record, key, view.key()));
    }
}

void GroupSendIndex::edited(const QString &key, const Entry *before, const Entry *now)
{
    if (stale_) {
        return;
    }
    if (before) {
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
}

void GroupSendIndex::rebuild(const Queue &queue)
{
    records_.clear();
    views_.clear();
    records_.reserve(qsizetype(queue.size()));
    for (const auto &[key, entry] : queue) {
        records_.insert(key, record(*entry));
    }
    stale_ = false;
}

const GroupSendIndex::Pending &GroupSendIndex::pending(const Queue &queue, const QString &peerId, int pump)
{
    if (stale_) {
        rebuild(queue);
    }
    auto view = views_.find(peerId);
    if (view == views_.end()) {
        view = views_.insert(peerId, View{});
        for (auto held = records_.cbegin(); held != records_.cend(); ++held) {
            if (pendingFor(*held, peerId)) {
                (*view)[std::size_t(held->facts.pump)].insert(slot(*held, held.key(), peerId));
            }
        }
    }
    return (*view)[std::size_t(pump)];
}

void GroupSendIndex::keepPeers(const QSet<QString> &peerIds)
{
    for (auto view = views_.begin(); view != views_.end();) {
        view = peerIds.contains(view.key()) ? std::next(view) : views_.erase(view);
    }
}

} // namespace wendl
