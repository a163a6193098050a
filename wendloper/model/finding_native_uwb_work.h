#pragma once

// What the native finding bridge sees of a UWB ranging work besides any finding work: the engine's
// UWB option revision it was admitted under, its role and, for a target, its search's token.

#include "model/finding_native_work.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

class FindingNativeUwbWork : public FindingNativeWork {
public:
    virtual std::int64_t optionRevision() const = 0;
    // Whether this device is the ranged target; otherwise it is the seeker.
    virtual bool target() const = 0;
    // The token of the target-side search work; none for a seeker.
    virtual std::optional<QString> parentToken() const = 0;
    // Whether the work may range now (its offer and answer are exchanged).
    virtual bool canRange() { return current(); }
};

} // namespace wendloper
