#pragma once

#include <QString>

namespace wendloper {

// Session ids of pairings across the mesh.
class MeshPairing {
public:
    static constexpr qsizetype sessionIdBytes = 24;

    // 24 bytes of the secure random source as URL-safe base64: 32 characters.
    static QString newSessionId();

    MeshPairing() = delete;
};

} // namespace wendloper
