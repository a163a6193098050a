#pragma once

#include "core/json.h"
#include "core/ordered_map.h"
#include "groups/journaled_map.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace wendl {

// What each peer has still to be offered of the outgoing queue, per pump, in the order a pump
// takes it: the packets addressed to the peer, then the others, each by their queue order. It
// leaves out what the peer was sent and what is meant for another recipient, and keeps the
// packets that may go to any member apart by group, so that a pump looks only at the groups its
// peer is in as they are when it looks. It follows every edit of the queue, those a rollback
// undoes included, at the cost of the edit; a peer's view is made at its first use.
class GroupSendIndex : public JournaledMap<std::shared_ptr<const Json>>::Listener {
public:
    using Entry = std::shared_ptr<const Json>;
    using Queue = OrderedMap<QString, Entry>;
    static constexpr int pumps = 6;

    // An entry's pump (0 to pumps - 1), the peer its packet is addressed to and its group. An
    // entry `outsideGroup` may go to a peer that is not a member (an invitation, a removal
    // notice); a receipt names the `parcel` it answers.
    struct Facts {
        int pump = 0;
        std::optional<QString> target;
        QString group;
        bool outsideGroup = false;
        std::optional<QString> parcel;
    };
    using Read = std::function<Facts(const Json &entry)>;

    struct Slot {
        bool forOthers = false;
        std::int64_t order = 0;
        QString key;
        bool operator<(const Slot &other) const
        {
            return std::tie(forOthers, order, key) < std::tie(other.forOthers, other.order, other.key);
        }
    };
    using Pending = std::set<Slot>;
    using InGroup = std::function<bool(const QString &groupId)>;
    using Visit = std::function<bool(const Slot &slot)>;

    explicit GroupSendIndex(Read read) : read_(std::move(read)) {}

    // Hands `visit` the entries of `pump` not yet sent to `peerId` that may be for it, in the
    // pump's order, until it returns false: those for the peer alone or for peers outside their
    // group, and those of the groups `inGroup` says the peer is in. `queue` is the map the index
    // follows, read again after a reset.
    void walk(const Queue &queue, const QString &peerId, int pump, const InGroup &inGroup, const Visit &visit);
    // The queued receipts that answer `parcel`.
    QStringList receiptsFor(const Queue &queue, const QString &parcel);
    // Drops the views of every other peer.
    void keepPeers(const QSet<QString> &peerIds);

    void edited(const QString &key, const Entry *before, const Entry *now) override;
    void reset() override;

private:
    struct Record {
        Facts facts;
        std::int64_t order = 0;
        std::optional<QString> recipient;
        QSet<QString> sent;
    };
    using Pumps = std::array<Pending, pumps>;
    struct View {
        Pumps direct;
        QHash<QString, Pumps> byGroup;
    };

    Record record(const Json &entry) const;
    static bool pendingFor(const Record &record, const QString &peerId);
    static bool direct(const Record &record) { return record.recipient || record.facts.outsideGroup; }
    static Slot slot(const Record &record, const QString &key, const QString &peerId);
    static void place(View &view, const QString &peerId, const QString &key, const Record &record);
    void add(const QString &key, const Record &record);
    void remove(const QString &key, const Record &record);
    void ensure(const Queue &queue);

    Read read_;
    QHash<QString, Record> records_;
    QHash<QString, View> views_;
    QHash<QString, QStringList> parcels_;
    bool stale_ = true;
};

} // namespace wendl
