#pragma once

namespace wendl {

// Names the direct link a frame arrived on, valid while that link is current. The router issues
// and checks these tokens; sessions only carry them to whoever asks whether the link is current.
class MeshDirectIngress {
public:
    virtual ~MeshDirectIngress() = default;
};

} // namespace wendl
