#pragma once

// Where an area-voice data frame came in: the link and the registration it arrived on, so an
// answer goes back only over that same registration.

#include "mesh/mesh_link.h"

#include <QString>

namespace wendl {

struct AreaVoiceIngress {
    QString linkId;
    MeshLinkGeneration generation = 0;
};

} // namespace wendl
