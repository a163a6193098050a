/*
 * Answers whether a photo may still be read by asking both callbacks anew each time, until the
 * first refusal closes the permit.
 */
#include "features/sociable/wave_photo_read_permit.h"

namespace wendl {

WavePhotoReadPermit::WavePhotoReadPermit(const void *session, SessionCheck sessionCheck,
                                         std::function<bool()> validity)
    : session_(session), sessionCheck_(std::move(sessionCheck)), validity_(std::move(validity))
{
}

bool WavePhotoReadPermit::current()
{
    if (closed_) {
        return false;
    }
    bool allowed = false;
    try {
        // An empty callback refuses like a false one, and validity_ is asked only after the
        // session has agreed.
        allowed = sessionCheck_ && sessionCheck_(*this) && validity_ && validity_();
    } catch (...) {
        allowed = false;
    }
    if (!allowed) {
        close();
    }
    return allowed;
}

void WavePhotoReadPermit::close()
{
    closed_ = true;
    token_.reset();
}

} // namespace wendl
