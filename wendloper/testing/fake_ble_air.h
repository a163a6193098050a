#pragma once

// A simulated Bluetooth LE radio shared by several FakeBlePlugin nodes on one ManualTimeSource:
// which nodes hear each other and how loudly, how long a packet takes, and seeded loss and
// reordering of writes and notifications. Every packet it carries is logged, with its fate.

#include "core/time_source.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace wendloper::platform {

class FakeBlePlugin;

// Outlives every node on it.
class FakeBleAir {
public:
    static constexpr int defaultRssi = -60;

    // One write or notification on the air.
    struct Packet {
        QString from;
        QString to;
        QByteArray value;
        bool dropped = false;
        // Delivered after the packet that followed it.
        bool swapped = false;
    };

    explicit FakeBleAir(wendl::ManualTimeSource &time, std::uint32_t seed = 1);
    ~FakeBleAir();
    FakeBleAir(const FakeBleAir &) = delete;
    FakeBleAir &operator=(const FakeBleAir &) = delete;

    wendl::ManualTimeSource &time() { return time_; }
    std::uint32_t seed() const { return seed_; }

    // Every pair of nodes is in range until told otherwise; leaving range drops their links.
    void setInRange(const QString &a, const QString &b, bool inRange);
    bool inRange(const QString &a, const QString &b) const;
    // What `observer` reads of `device`'s advertisements.
    void setRssi(const QString &observer, const QString &device, int rssi);
    int rssi(const QString &observer, const QString &device) const;

    // Time of every radio step (connect, discovery, MTU, subscription) and of every packet.
    void setLatency(wendl::Micros latency) { latency_ = latency; }
    wendl::Micros latency() const { return latency_; }
    // How often a scanning node hears each advertiser.
    void setAdvertisingInterval(wendl::Micros interval) { advertisingInterval_ = interval; }
    wendl::Micros advertisingInterval() const { return advertisingInterval_; }
    // Chances per packet, drawn from the seeded generator in the order packets are sent.
    void setLoss(double chance) { loss_ = chance; }
    void setReorder(double chance) { reorder_ = chance; }

    const std::vector<Packet> &packets() const { return packets_; }

    // Sends one packet from `from` to `to`; `deliver` runs when it arrives, unless it was lost.
    void transmit(const QString &from, const QString &to, QByteArray value, std::function<void()> deliver);
    // Runs `callback` after `delay`; the air keeps the timer.
    void schedule(wendl::Micros delay, std::function<void()> callback);

    // The node with this canonical address, if attached.
    FakeBlePlugin *node(const QString &address) const;
    std::vector<FakeBlePlugin *> nodes() const;

private:
    friend class FakeBlePlugin;
    void attach(FakeBlePlugin *node);
    void detach(FakeBlePlugin *node);
    using Pair = std::pair<QString, QString>;
    static Pair unordered(const QString &a, const QString &b);

    struct Held {
        std::size_t packet = 0;
        std::function<void()> deliver;
    };

    wendl::ManualTimeSource &time_;
    std::uint32_t seed_;
    std::mt19937 random_;
    wendl::Micros latency_{std::chrono::milliseconds(1)};
    wendl::Micros advertisingInterval_{std::chrono::milliseconds(100)};
    double loss_ = 0;
    double reorder_ = 0;
    std::map<Pair, bool> outOfRange_;
    std::map<Pair, int> rssi_;
    std::vector<Packet> packets_;
    // A packet waiting for the next one on its direction, to arrive after it.
    std::map<Pair, Held> held_;
    std::vector<std::unique_ptr<wendl::Timer>> timers_;
    std::vector<FakeBlePlugin *> nodes_;
};

} // namespace wendloper::platform
