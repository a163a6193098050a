/*
 * Packets move on simulated time: transmit settles the fate of each one from the seeded generator,
 * logs it, and hands its deliver callback to schedule, which arms a one-shot timer on the shared
 * clock. Held packets wait in a map with one slot per direction. Range and signal strength are
 * lookups that nodes consult themselves; transmit does not check range, so a sender's callback has
 * to test that its link still exists on arrival.
 */
#include "testing/fake_ble_air.h"

#include "testing/fake_ble_plugin.h"

#include <algorithm>

namespace wendloper::platform {

namespace {
// A packet held back for reordering goes out alone when nothing follows it this long.
constexpr int heldPacketLatencies = 20;
} // namespace

FakeBleAir::FakeBleAir(wendl::ManualTimeSource &time, std::uint32_t seed)
    : time_(time), seed_(seed), random_(seed)
{
}

FakeBleAir::~FakeBleAir() = default;

FakeBleAir::Pair FakeBleAir::unordered(const QString &a, const QString &b)
{
    // Ordering the two addresses gives both directions one key, so range is symmetric. The strings
    // are compared as given, so a spelling other than the canonical one makes a separate key.
    return a < b ? Pair{a, b} : Pair{b, a};
}

void FakeBleAir::setInRange(const QString &a, const QString &b, bool inRange)
{
    outOfRange_[unordered(a, b)] = !inRange;
    if (inRange) {
        return;
    }
    // Each node can be central, peripheral or both towards the other, so both roles are cleared on
    // both sides. Calls that find no link do nothing.
    FakeBlePlugin *first = node(a);
    FakeBlePlugin *second = node(b);
    if (first && second) {
        first->dropLink(second->address());
        first->lostCentral(second->address());
        second->dropLink(first->address());
        second->lostCentral(first->address());
    }
}

bool FakeBleAir::inRange(const QString &a, const QString &b) const
{
    auto found = outOfRange_.find(unordered(a, b));
    return found == outOfRange_.end() || !found->second;
}

void FakeBleAir::setRssi(const QString &observer, const QString &device, int rssi)
{
    // Keyed by direction: setting what one node reads leaves the opposite reading at its own value
    // or the default.
    rssi_[{observer, device}] = rssi;
}

int FakeBleAir::rssi(const QString &observer, const QString &device) const
{
    auto found = rssi_.find({observer, device});
    return found == rssi_.end() ? defaultRssi : found->second;
}

void FakeBleAir::transmit(const QString &from, const QString &to, QByteArray value, std::function<void()> deliver)
{
    std::uniform_real_distribution<double> chance(0, 1);
    // A draw is made only when its chance is above zero, and a lost packet skips the reorder draw,
    // so changing either chance shifts the later random sequence.
    const bool lost = loss_ > 0 && chance(random_) < loss_;
    const bool hold = !lost && reorder_ > 0 && chance(random_) < reorder_;
    packets_.push_back(Packet{from, to, std::move(value), lost, false});
    if (lost) {
        return;
    }
    const Pair direction{from, to};
    auto held = held_.find(direction);
    if (held != held_.end()) {
        // This packet overtakes the one held back; both arrive after the usual latency.
        Held earlier = std::move(held->second);
        held_.erase(held);
        packets_[earlier.packet].swapped = true;
        schedule(latency_, [deliver = std::move(deliver), late = std::move(earlier.deliver)] {
            deliver();
            late();
        });
        return;
    }
    if (hold) {
        const std::size_t index = packets_.size() - 1;
        held_[direction] = Held{index, std::move(deliver)};
        // With a latency of 1 ms the packet goes out alone after 20 ms. The index check stops this
        // timer from releasing a later packet held on the same direction.
        schedule(latency_ * heldPacketLatencies, [this, direction, index] {
            auto still = held_.find(direction);
            if (still != held_.end() && still->second.packet == index) {
                std::function<void()> alone = std::move(still->second.deliver);
                held_.erase(still);
                alone();
            }
        });
        return;
    }
    schedule(latency_, std::move(deliver));
}

void FakeBleAir::schedule(wendl::Micros delay, std::function<void()> callback)
{
    // Fired timers are pruned on each call, so the list does not grow with the number of packets.
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const std::unique_ptr<wendl::Timer> &timer) { return !timer->isActive(); }),
                  timers_.end());
    timers_.push_back(time_.singleShot(delay, std::move(callback)));
}

FakeBlePlugin *FakeBleAir::node(const QString &address) const
{
    auto found = std::find_if(nodes_.begin(), nodes_.end(),
                              [&](FakeBlePlugin *candidate) { return candidate->address() == address; });
    return found == nodes_.end() ? nullptr : *found;
}

std::vector<FakeBlePlugin *> FakeBleAir::nodes() const
{
    return nodes_;
}

void FakeBleAir::attach(FakeBlePlugin *node)
{
    nodes_.push_back(node);
}

void FakeBleAir::detach(FakeBlePlugin *node)
{
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

} // namespace wendloper::platform
