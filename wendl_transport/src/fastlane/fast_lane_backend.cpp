/*
 * Relays parameter maps as signals until close(), which emits finished() once and silences later
 * publishes.
 */
#include "fastlane/fast_lane_backend.h"

namespace wendl {

void FastLaneParameterUpdates::publish(const Json &parameters)
{
    if (!closed_) {
        Q_EMIT updated(parameters);
    }
}

void FastLaneParameterUpdates::close()
{
    if (!closed_) {
        // Set before the signal, so a slot that calls close() or publish() again finds the object
        // already closed.
        closed_ = true;
        Q_EMIT finished();
    }
}

} // namespace wendl
