#pragma once

#include "mesh/area/area_voice_control.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>

namespace wendl {

// One route to a neighbour over which area voice controls may be sent: a direct link, or a
// fast route over high-bandwidth links. The route is checked again at every send.
struct AreaVoiceLink {
    // The peer's mesh public id.
    QString peerId;
    QString linkId;
    // Changes whenever the link with that id is replaced.
    std::uint64_t generation = 0;
    bool fast = false;
    // True while the route is still usable.
    std::function<bool()> current;
    // Completes once the control was written.
    std::function<QCoro::Task<>(AreaVoiceControl control)> send;
};

} // namespace wendl
