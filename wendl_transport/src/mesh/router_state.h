#pragma once

// Every table the router keeps, under the names the rest of the mesh code uses. Maps keep
// insertion order, which the pruning rules rely on: where a bound is reached, the oldest entry
// (the first inserted) goes first.

#include "core/async.h"
#include "core/json.h"
#include "core/ordered_map.h"
#include "core/recent_map.h"
#include "core/timestamp.h"
#include "safety/area_flag.h"
#include "mesh/mesh_delivered_keys.h"
#include "mesh/mesh_link.h"
#include "mesh/mesh_peer.h"

#include <tsl/ordered_set.h>

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wendl {

// One in-flight write on a link: compared by value on link and packet, by identity on the writer.
struct MeshLinkWriteKey {
    QString link;
    const MeshLinkWrite *writer = nullptr;
    QString packet;

    bool operator==(const MeshLinkWriteKey &) const = default;
};

// The link id is left out of the hash: a writer is registered under one link id, so the writer
// already spreads the keys, and equality still compares the id.
struct MeshLinkWriteKeyHash {
    std::size_t operator()(const MeshLinkWriteKey &key) const noexcept
    {
        return qHashMulti(0, quintptr(key.writer), key.packet);
    }
};

struct MeshLinkWriteEntry {
    Future<void> write;
    std::uint64_t serial = 0;
};

// The writes in flight, with how many of them each link and writer holds, so that a link's
// saturation is read without a walk over every write of every link.
class MeshLinkWrites {
public:
    using Map = std::unordered_map<MeshLinkWriteKey, MeshLinkWriteEntry, MeshLinkWriteKeyHash>;

    Map::iterator find(const MeshLinkWriteKey &key) { return writes_.find(key); }
    Map::const_iterator find(const MeshLinkWriteKey &key) const { return writes_.find(key); }
    Map::iterator end() { return writes_.end(); }
    Map::const_iterator begin() const { return writes_.begin(); }
    Map::const_iterator end() const { return writes_.end(); }
    std::size_t size() const { return writes_.size(); }

    void insert_or_assign(const MeshLinkWriteKey &key, MeshLinkWriteEntry entry)
    {
        if (writes_.insert_or_assign(key, std::move(entry)).second) {
            ++counts_[key.writer];
        }
    }
    void erase(Map::const_iterator entry)
    {
        const auto count = counts_.find(entry->first.writer);
        if (count != counts_.end() && --count->second <= 0) {
            counts_.erase(count);
        }
        writes_.erase(entry);
    }
    // The writes in flight on `link` by `writer`.
    int count(const QString &link, const MeshLinkWrite *writer) const
    {
        Q_UNUSED(link);
        const auto found = counts_.find(writer);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    Map writes_;
    // By writer alone: a writer is registered under one link id, and one with writes here is
    // kept alive by them, so its address names no other link meanwhile.
    std::unordered_map<const MeshLinkWrite *, int> counts_;
};

template<typename V>
using TextMap = OrderedMap<QString, V>;
using TextSet = tsl::ordered_set<QString>;

// The floods waiting for a write place on one link and writer. A write that settles there wakes
// the first waiter (most urgent priority first, the oldest first within one) whose bound the link
// is now under; a waiter that wakes and leaves without taking the place hands it on. Closing
// (the link gone, the router closed) wakes them all. Writes hold it, never the router.
struct MeshLinkWaiting {
    const MeshLinkWrite *writer = nullptr;
    int inFlight = 0;
    // Woken and not yet run: each holds a place until it runs.
    int woken = 0;
    bool closed = false;
    std::array<std::deque<Completer<void>>, 5> waiters;

    // Waits in turn at `priority`; `again` keeps the place at the head of its turn.
    Future<void> wait(TransmissionPriority priority, bool again);
    // Wakes waiters while places are free for them.
    void wake();
    void close();
};

// Each packet id's deadline, with the order in which they fall due, so that upkeep looks only
// at the ids that fell due, were set since the last pass or were marked for a look, not at every
// id held. Unordered: ids leave from anywhere in it.
class MeshDeadlines {
public:
    using Map = std::unordered_map<QString, Timestamp>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    // What a pass decides for one id.
    enum class Verdict {
        drop,
        // Kept; looked at again only once it falls due, is set again or is marked (an id due
        // already is looked at in every pass).
        untilDue,
        // Kept; looked at again at every pass.
        everyPass,
    };

    iterator find(const QString &id) { return map_.find(id); }
    const_iterator find(const QString &id) const { return map_.find(id); }
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    bool contains(const QString &id) const { return map_.contains(id); }
    const Timestamp &at(const QString &id) const { return map_.at(id); }
    std::size_t size() const { return map_.size(); }

    std::pair<iterator, bool> insert_or_assign(const QString &id, Timestamp deadline)
    {
        auto result = map_.insert_or_assign(id, deadline);
        due_.push_back({deadline, id});
        std::push_heap(due_.begin(), due_.end(), later);
        marked_.insert(id);
        return result;
    }
    std::size_t erase(const QString &id) { return map_.erase(id); }
    void clear()
    {
        map_.clear();
        due_.clear();
        marked_.clear();
        markedAll_ = false;
    }

    // The id is looked at in the next pass.
    void mark(const QString &id)
    {
        if (map_.contains(id)) {
            marked_.insert(id);
        }
    }
    // Every id is looked at in the next pass.
    void markAll() { markedAll_ = true; }

    // Asks `decide(id, deadline)` about every id due by `time`, set or marked since the last
    // pass, or kept for every pass, and drops those it turns down.
    template<typename Decide>
    void prune(Timestamp time, Decide decide)
    {
        std::unordered_set<QString> looked;
        looked.swap(marked_);
        if (markedAll_) {
            markedAll_ = false;
            looked.clear();
            for (const auto &[id, deadline] : map_) {
                looked.insert(id);
            }
        }
        while (!due_.empty() && due_.front().first <= time) {
            std::pop_heap(due_.begin(), due_.end(), later);
            const auto found = map_.find(due_.back().second);
            if (found != map_.end() && found->second == due_.back().first) {
                looked.insert(found->first);
            }
            due_.pop_back();
        }
        for (const QString &id : looked) {
            const auto found = map_.find(id);
            if (found == map_.end()) {
                continue;
            }
            switch (decide(found->first, found->second)) {
            case Verdict::drop:
                map_.erase(found);
                break;
            case Verdict::untilDue:
                if (found->second > time) {
                    break;
                }
                [[fallthrough]]; // due already: no later entry would bring it back
            case Verdict::everyPass:
                marked_.insert(id);
                break;
            }
        }
        // Entries left behind by ids set again or dropped: the order is rebuilt from the table
        // once they outnumber it.
        if (due_.size() > 2 * map_.size() + 1024) {
            due_.clear();
            for (const auto &[id, deadline] : map_) {
                due_.push_back({deadline, id});
            }
            std::make_heap(due_.begin(), due_.end(), later);
        }
    }

    bool operator==(const MeshDeadlines &other) const { return map_ == other.map_; }

private:
    using Due = std::pair<Timestamp, QString>;
    static bool later(const Due &a, const Due &b) { return b.first < a.first; }

    Map map_;
    // A heap, the soonest first; an entry whose id now has another deadline (or none) is stale.
    std::vector<Due> due_;
    std::unordered_set<QString> marked_;
    bool markedAll_ = false;
};

// Ids with the time each falls due, the soonest first, so that expiry looks at the ids due and
// not at every entry of the table they stand for. An entry is a hint: the table tells whether
// the id is still there and still due (one set again later has an entry of its own).
class MeshDueIds {
public:
    void push(Timestamp at, const QString &id)
    {
        heap_.push_back({at, id});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    // Takes out every entry due by `time`, the soonest first, and hands its id to `each`.
    template<typename Each>
    void popDue(Timestamp time, Each each)
    {
        while (!heap_.empty() && heap_.front().first <= time) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            const QString id = std::move(heap_.back().second);
            heap_.pop_back();
            each(id);
        }
    }
    // Entries left behind by ids gone from the table: once they outnumber it, the entries are
    // rebuilt from `entries` (pairs of id and due time).
    template<typename Entries, typename DueOf>
    void compact(const Entries &entries, DueOf dueOf)
    {
        if (heap_.size() <= 2 * entries.size() + 1024) {
            return;
        }
        heap_.clear();
        for (const auto &entry : entries) {
            heap_.push_back({dueOf(entry), entry.first});
        }
        std::make_heap(heap_.begin(), heap_.end(), later);
    }
    std::size_t size() const { return heap_.size(); }
    void clear() { heap_.clear(); }

private:
    using Due = std::pair<Timestamp, QString>;
    static bool later(const Due &a, const Due &b) { return b.first < a.first; }

    std::vector<Due> heap_;
};

struct MeshQueueOrigin {
    MeshLinkGeneration generation = 0;
    QString link;
};

// A peer's last presence as it came, and the hop count it goes on with.
struct MeshKeptPresence {
    QByteArray frame;
    std::int64_t hops = 0;
};

struct MeshPeerAreaVoice {
    Timestamp at;
    bool enabled = false;
    bool fast = false;
};

struct MeshForwardedReceipt {
    Json frame;
    QString origin;
    QString recipient;
    Timestamp until;
};

struct MeshRelayDeposit {
    bool contact = false;
    QString sender;
};

struct MeshTransientIngress {
    Timestamp at;
    qsizetype bytes = 0;
};

struct RouterState {
    // Links.
    TextMap<MeshLinkWriter> _writers;
    TextMap<std::shared_ptr<const MeshPrioritizedWrite>> _prioritizedWriters;
    TextMap<std::shared_ptr<const MeshGuardedWrite>> _guardedWriters;
    TextMap<MeshLinkGeneration> _linkGenerations;
    TextMap<LinkBandwidth> _bandwidth;
    TextMap<MeshLinkMedium> _media;
    TextMap<Micros> _sendTimeouts;
    // Unordered: a write leaves from anywhere in it, which an ordered map pays for with every later entry.
    MeshLinkWrites _linkWrites;
    // Writes that timed out while their writer still holds them, per link id (any registration):
    // the id gets no new write until they settle.
    TextMap<int> _stalledWrites;
    TextMap<std::shared_ptr<MeshLinkWaiting>> _linkWaiting;
    TextSet _greetedLinks;
    TextSet _packedInventoryLinks;
    TextMap<TextSet> _areaVoicePeersByLink;
    TextMap<Timestamp> _fastVoiceLinks;
    TextMap<std::vector<MeshTransientIngress>> _transientIngressByLink;

    // Peers and routes.
    TextMap<MeshPeer> _peers;
    TextMap<TextMap<Timestamp>> _routes;
    TextMap<TextMap<std::int64_t>> _routeHops;
    TextMap<TextMap<Timestamp>> _directLinks;
    TextMap<TextMap<Timestamp>> _highBandwidthPaths;
    // Each peer's last presence, for a new link's replay.
    TextMap<MeshKeptPresence> _presenceFrames;
    // When each peer was last seen, the oldest first, so that upkeep looks only at peers due to
    // expire (an entry is a hint checked against _peers).
    MeshDueIds _peersSeen;
    // Ids given a row in the route, path, voice or presence tables while not in _peers; upkeep
    // drops those rows unless the id became a peer.
    TextSet _peerRowsPending;
    TextMap<MeshPeerAreaVoice> _peerAreaVoice;
    TextMap<Timestamp> _departures;
    TextMap<Json> _leaveFrames;

    // Packets and the queue.
    TextMap<Timestamp> _seen;
    // When the oldest seen id ages out, as of the last cut; and whether an id was taken out of
    // _seen since (its hop counts wait for the next cut).
    std::optional<Timestamp> _seenExpiry;
    bool _seenErased = false;
    MeshDeadlines _deadlines;
    TextMap<Json> _queue;
    // The parsed body of each queued frame, for its retries; only ids in _queue.
    std::unordered_map<QString, std::shared_ptr<const Json>> _queueBodies;
    TextMap<MeshQueueOrigin> _queueOrigins;
    TextMap<Timestamp> _nextRetry;
    TextMap<int> _retryAttempts;
    TextMap<Completer<void>> _receiptWaiters;
    TextSet _bulkIds;
    TextSet _retaining;
    std::int64_t _queueOrder = 0;
    std::int64_t _relayed = 0;
    // With when each delivered packet last got a receipt.
    static constexpr std::size_t maxDelivered = 8192;
    MeshDeliveredKeys _delivered{maxDelivered};
    TextSet _ingressInFlight;
    TextSet _highPathSeen;
    // The fewest hops with which a presence arrived here (as the next hop count), so that a later
    // copy that came a shorter way can carry it on; only ids in _seen.
    TextMap<std::int64_t> _presenceHops;
    // Likewise for data relayed (or, with its hops used up, held back) here; only ids in _seen.
    TextMap<std::int64_t> _relayHops;
    // Receipts this relay passed on, kept for replay, the oldest dropped beyond the bound.
    static constexpr std::size_t maxForwardedReceipts = 512;
    RecentMap<QString, MeshForwardedReceipt> _forwardedReceipts{maxForwardedReceipts};
    // When each forwarded receipt's replay ends.
    MeshDueIds _forwardedReceiptsDue;
    // Digests of the copies whose signature checked out here (canonical body, body text and
    // signature), the oldest dropped beyond the bound: a copy of the same bytes over another link
    // checks out the same way without a second Ed25519 verification.
    static constexpr std::size_t maxVerifiedCopies = 1024;
    RecentMap<QByteArray, bool> _verifiedCopies{maxVerifiedCopies};
    TextMap<Timestamp> _replayedReceipts;
    TextMap<MeshRelayDeposit> _relayDeposits;
    TextMap<Future<void>> _custodyWork;
    TextMap<Timestamp> _custodySent;
    TextMap<Timestamp> _transientAdmissions;
    TextMap<Timestamp> _voiceTransientAdmissions;
    TextMap<std::vector<Timestamp>> _floorRates;

    // Public area.
    std::optional<Future<void>> _publicSerial;
    TextMap<Json> _publicFrames;
    TextMap<Timestamp> _publicDeadlines;
    TextSet _publicRetaining;
    TextMap<AreaFlag> _areaFlags;
    TextMap<Json> _flagFrames;
    TextSet _flagClaims;
    TextMap<TextSet> _publicInventories;
    TextMap<TextMap<QString>> _knownFlagsByLink;
    TextMap<std::vector<Timestamp>> _publicRates;
    std::optional<Timestamp> _lastOwnPost;
    std::optional<Timestamp> _lastOwnAlert;
    Micros _externalBudget{300'000'000};
    std::optional<Timestamp> _externalRefilled;
    TextSet _sosCopyClaims;
    TextMap<std::vector<Timestamp>> _authorRates;
    TextMap<std::vector<Timestamp>> _sosCopyRates;
    std::vector<Future<void>> _tunnelWork;
    std::uint64_t _tunnelGeneration = 0;
    int _tunnelBusy = 0;

    // Self test.
    TextMap<Timestamp> _selfTests;
    TextMap<std::vector<Timestamp>> _selfTestRates;

    // Lifecycle.
    std::unique_ptr<Timer> _tickTimer;
    std::optional<Timestamp> _lastAnnouncement;
    Micros _announcementInterval{30'000'000};
    bool _disposed = false;
    bool _retrying = false;
    // Set when housekeeping dropped something the change listeners read (flags, departures,
    // public posts, peers and their routes, queued frames); the next tick's end raises the change.
    bool _housekeepingChanged = false;
};

} // namespace wendl
