#pragma once

namespace wendl {

// Samples the remaining lifetime of a received mesh packet. Sessions only carry it with the frames
// they open, for the receivers of those frames.
class MeshReceivedLifetime {
public:
    virtual ~MeshReceivedLifetime() = default;
};

} // namespace wendl
