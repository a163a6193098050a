#pragma once

// What the transport holds of sociable mode: the endpoint the sociable runtime attaches, the
// request scopes it captures for one pairing, and the photo channel of a wave. The runtime builds
// them; the transport only reads and retires them.

#include "core/async.h"
#include "features/sociable/wave_policy.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class SecureSession;
}

namespace wendloper {

class SociableEndpoint;

class SociableRequestScope {
public:
    virtual ~SociableRequestScope() = default;
    virtual const SociableEndpoint *endpoint() const = 0;
    virtual bool outgoing() const = 0;
    // False for good once retired, the endpoint closed or the validity test failed.
    virtual bool current() const = 0;
    // The scope's band while current, else none.
    virtual std::optional<wendl::WaveAgeBand> currentBand() const = 0;
    virtual void retire() = 0;
};

class SociableEndpoint {
public:
    virtual ~SociableEndpoint() = default;
    // Open, and its band callback yields a band.
    virtual bool canSend() const = 0;
    // StateError "A wave requires an explicit local gesture" / "Sociable request unavailable" /
    // "Sociable request retired during source capture".
    virtual std::shared_ptr<SociableRequestScope> capture(std::function<bool()> valid, bool outgoing,
                                                          bool requestedByUser) = 0;
};

class WavePhotoChannel {
public:
    virtual ~WavePhotoChannel() = default;
    virtual bool current() const = 0;
    virtual wendl::SecureSession *session() const = 0;
    // Idempotent.
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper
