#pragma once

#include "core/timestamp.h"

#include <optional>
#include <utility>

namespace wendl {

// Samples the remaining lifetime of a received mesh packet. Sessions only carry it with the frames
// they open, for the receivers of those frames.
class MeshReceivedLifetime {
public:
    virtual ~MeshReceivedLifetime() = default;

    // (time of this sample, remaining lifetime) while the packet is still valid for one of the
    // node's identities; nothing otherwise, and nothing for good after the first failure.
    virtual std::optional<std::pair<Timestamp, Micros>> sample() { return std::nullopt; }
};

} // namespace wendl
