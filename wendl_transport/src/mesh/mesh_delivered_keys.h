#pragma once

// The data packets delivered here and when each last got a receipt, keyed by sender id and packet
// id ("sender:packet"): another signer's packet under the same id is a different packet. Beyond
// its bound the oldest delivery goes first, taking its receipt time with it. Every operation takes
// constant time.

#include "core/recent_map.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <limits>

namespace wendl {

class MeshDeliveredKeys {
public:
    explicit MeshDeliveredKeys(std::size_t bound) : bound_(bound) {}

    bool contains(const QString &key) const { return delivered_.contains(key); }
    // Whether some sender's packet under `packetId` is delivered.
    bool containsPacket(const QString &packetId) const { return packetIds_.contains(packetId); }
    std::size_t size() const { return delivered_.size(); }
    std::size_t receiptCount() const { return receiptsSent_.size(); }

    // Marks `packetId` under `key` delivered; a key already delivered keeps its place.
    void add(const QString &key, const QString &packetId)
    {
        if (delivered_.contains(key)) {
            return;
        }
        delivered_.put(key, packetId);
        packetIds_[packetId] += 1;
        while (delivered_.size() > bound_) {
            const auto &[oldest, oldestId] = *delivered_.begin();
            receiptsSent_.remove(oldest);
            if (const auto count = packetIds_.find(oldestId); count != packetIds_.end() && --*count <= 0) {
                packetIds_.erase(count);
            }
            delivered_.remove(QString(oldest));
        }
    }

    // Whether a receipt for `key` is due at `time`, none having gone within `pause` before it; a
    // due one is recorded as sent at `time`, the newest of the receipt times.
    bool claimReceipt(const QString &key, Timestamp time, Micros pause)
    {
        if (const Timestamp *last = receiptsSent_.find(key); last && time.micros() - last->micros() < pause.count()) {
            return false;
        }
        receiptsSent_.remove(key);
        receiptsSent_.put(key, time);
        return true;
    }

    // Oldest first.
    const RecentMap<QString, QString> &deliveries() const { return delivered_; }
    const RecentMap<QString, Timestamp> &receipts() const { return receiptsSent_; }

private:
    std::size_t bound_;
    // Trimmed here, so that each key dropped leaves the receipt times with it.
    RecentMap<QString, QString> delivered_{std::numeric_limits<std::size_t>::max()};
    QHash<QString, int> packetIds_;
    // Only keys in delivered_ as the router claims them; bounded all the same.
    RecentMap<QString, Timestamp> receiptsSent_{bound_};
};

} // namespace wendl
