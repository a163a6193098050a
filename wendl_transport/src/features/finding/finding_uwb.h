#pragma once

// What UWB ranging passes between its coordinator, the native host and the native operation: the
// role, the local capability, a distance reading and the distance signal with its freshness rules.
// The family is FindingUwbFamily of the finding control.

#include "core/protocol_clock.h"
#include "core/timestamp.h"
#include "features/finding/finding_control.h"

#include <QString>

#include <functional>
#include <optional>

namespace wendl {

// "FindingUwbFamily.fira".
QString findingUwbFamilyText(FindingUwbFamily family);

enum class FindingUwbRole : std::uint8_t { seeker, target };

// "seeker" or "target", as the native engine is told.
QString findingUwbRoleName(FindingUwbRole role);
// "FindingUwbRole.seeker".
QString findingUwbRoleText(FindingUwbRole role);

struct FindingUwbCapability {
    FindingUwbFamily family = FindingUwbFamily::fira;
    bool available = false;
    bool enabled = false;

    friend bool operator==(const FindingUwbCapability &, const FindingUwbCapability &) = default;
};

struct FindingUwbReading {
    double meters = 0;

    friend bool operator==(const FindingUwbReading &, const FindingUwbReading &) = default;
};

// The distance to a peer from one native UWB operation: a sample counts while it is under 20 s old
// and the operation lives; any sample out of order or out of range retires the signal for good.
class FindingUwbSignal {
public:
    static constexpr std::int64_t freshMicros = 20'000'000;

    FindingUwbSignal(std::function<bool()> isLive, ProtocolNow now);

    // True when the sample was taken.
    bool observe(Timestamp time, double meters);
    std::optional<FindingUwbReading> reading();
    void retire();
    bool retired() const { return retired_; }
    std::optional<Timestamp> sampledAt() const { return sampledAt_; }

private:
    bool live();

    std::function<bool()> isLive_;
    ProtocolNow now_;
    Timestamp opened_;
    std::optional<Timestamp> sampledAt_;
    std::optional<double> meters_;
    bool retired_ = false;
};

} // namespace wendl
