#pragma once

// The receivers features attach to the transport, one slot per feature kind. Each kind's attach
// returns its detach; a packet that arrives for a kind with nothing attached is counted, and the
// first of each kind is logged at debug.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace wendl {
class BabyMonitorSignal;
class GroupMediaTransfer;
} // namespace wendl

namespace wendloper {

class Logger;
class ContactMomentBinding;
class FindingReceiverBinding;
class SocialProfileEndpoint;
struct AreaVoiceEndpoint;

// The features that receive packets through the transport. Append only.
enum class FeatureKind : std::uint8_t {
    contactMoments,
    socialProfile,
    areaVoice,
    groupMedia,
    babyMonitor,
    finding,
};

inline constexpr std::array kFeatureKinds{
    FeatureKind::contactMoments, FeatureKind::socialProfile, FeatureKind::areaVoice,
    FeatureKind::groupMedia,     FeatureKind::babyMonitor,   FeatureKind::finding,
};

// The name a kind is logged under, and the kind of a name.
QString featureKindName(FeatureKind kind);
std::optional<FeatureKind> featureKindFromName(QStringView name);

// The group media transfer with the callback that revokes one peer's group media work.
struct GroupMediaReceiver {
    std::shared_ptr<wendl::GroupMediaTransfer> transfer;
    std::function<QCoro::Task<>(QString peerId)> revoke;
};

// Where monitor signals of admitted contacts go: called with the sender's id and the signal.
// Attached while a monitor port lives.
struct BabyMonitorReceiver {
    std::function<void(const QString &peerId, const wendl::BabyMonitorSignal &signal)> receive;
};

// The receiver of each kind, in the order of the kinds.
using FeatureReceivers = std::tuple<ContactMomentBinding, SocialProfileEndpoint, AreaVoiceEndpoint, GroupMediaReceiver,
                                    BabyMonitorReceiver, FindingReceiverBinding>;
static_assert(std::tuple_size_v<FeatureReceivers> == kFeatureKinds.size());

template<FeatureKind K>
using FeatureReceiver = std::tuple_element_t<std::size_t(K), FeatureReceivers>;

class FeaturePorts : public std::enable_shared_from_this<FeaturePorts> {
public:
    // Clears the slot when it still holds the receiver it was made for; true when it did.
    using Detach = std::function<bool()>;
    using Dispose = std::function<void()>;

    static std::shared_ptr<FeaturePorts> create() { return std::shared_ptr<FeaturePorts>(new FeaturePorts()); }

    template<FeatureKind K>
    std::shared_ptr<FeatureReceiver<K>> get() const
    {
        return std::static_pointer_cast<FeatureReceiver<K>>(slot(K).receiver);
    }

    bool attached(FeatureKind kind) const { return slot(kind).receiver != nullptr; }
    // The transfer of the attached group media, none without one.
    std::shared_ptr<wendl::GroupMediaTransfer> groupMediaTransfer() const
    {
        const std::shared_ptr<GroupMediaReceiver> media = get<FeatureKind::groupMedia>();
        return media ? media->transfer : nullptr;
    }

    // Fills the slot of K; none when the slot is taken or the receiver is null. `onDetach` runs
    // once when the receiver leaves the slot, by its detach or by take.
    template<FeatureKind K>
    std::optional<Detach> attach(std::shared_ptr<FeatureReceiver<K>> receiver, Dispose onDetach = {})
    {
        return attachAny(K, std::static_pointer_cast<void>(std::move(receiver)), std::move(onDetach));
    }

    // Empties the slot of K and gives what it held (shutdown).
    template<FeatureKind K>
    std::shared_ptr<FeatureReceiver<K>> take()
    {
        return std::static_pointer_cast<FeatureReceiver<K>>(takeAny(K));
    }

    // A packet of `kind` arrived while nothing of that kind is attached: counted; the first one of
    // each kind is logged at debug.
    void dropUnattached(FeatureKind kind, const Logger &log);
    std::int64_t unattachedCount(FeatureKind kind) const { return slot(kind).unattached; }

private:
    struct Slot {
        std::shared_ptr<void> receiver;
        Dispose onDetach;
        std::int64_t unattached = 0;
    };

    FeaturePorts() = default;
    const Slot &slot(FeatureKind kind) const { return slots_[std::size_t(kind)]; }
    Slot &slot(FeatureKind kind) { return slots_[std::size_t(kind)]; }
    std::optional<Detach> attachAny(FeatureKind kind, std::shared_ptr<void> receiver, Dispose onDetach);
    std::shared_ptr<void> takeAny(FeatureKind kind);

    std::array<Slot, kFeatureKinds.size()> slots_;
};

} // namespace wendloper
