#pragma once

#include "core/json.h"
#include "core/ordered_map.h"
#include "groups/journaled_map.h"

#include <QHash>
#include <QSet>
#include <QString>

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
// leaves out what the peer was sent and what is meant for another recipient, and follows every
// edit of the queue, those a rollback undoes included, at the cost of the edit; a peer's view is
// made at its first use.
class GroupSendIndex : public JournaledMap<std::shared_ptr<const Json>>::Listener {
public:
    using Entry = std::shared_ptr<const Json>;
    using Queue = OrderedMap<QString, Entry>;
    static constexpr int pumps = 6;

    // An entry's pump (0 to pumps - 1) and the peer its packet is addressed to.
    struct Facts {
        int pump = 0;
        std::optional<QString> target;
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

    explicit GroupSendIndex(Read read) : read_(std::move(read)) {}

    // The entries of `pump` not yet sent to `peerId` that may be for it; `queue` is the map the
    // index follows, read again after a reset.
    const Pending &pending(const Queue &queue, const QString &peerId, int pump);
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
    using View = std::array<Pending, pumps>;

    Record record(const Json &entry) const;
    static bool pendingFor(const Record &record, const QString &peerId);
    static Slot slot(const Record &record, const QString &key, const QString &peerId);
    void add(const QString &key, const Record &record);
    void remove(const QString &key, const Record &record);
    void rebuild(const Queue &queue);

    Read read_;
    QHash<QString, Record> records_;
    QHash<QString, View> views_;
    bool stale_ = true;
};

} // namespace wendl
