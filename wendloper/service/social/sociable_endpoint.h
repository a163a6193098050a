#pragma once

// What the transport service calls of sociable mode: the endpoint the sociable runtime attaches
// and the scope of one wave on this device. Sociable mode implements them; tests use the doubles
// of testing/.

#include "features/sociable/wave_policy.h"

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class ProfilePhotoNetwork;
class ProfilePhotoSource;
class SociableEndpoint;

// One wave on this device: the endpoint's session key and band captured at the start, whether
// this side waves (outgoing) or answers (receptive), and a validity test. Once not current, never
// current again.
class SociableRequestScope {
public:
    virtual ~SociableRequestScope() = default;
    virtual const SociableEndpoint *endpoint() const = 0;
    virtual bool outgoing() const = 0;
    // The band captured at the start; none when the endpoint had none.
    virtual std::optional<wendl::WaveAgeBand> band() const = 0;
    // False for good once retired, the endpoint closed, its key or band changed, or the validity
    // test failed.
    virtual bool current() const = 0;
    // The captured band while current, else none.
    virtual std::optional<wendl::WaveAgeBand> currentBand() const = 0;
    // The photo this side offers with an outgoing wave while the scope is current, else none.
    virtual std::shared_ptr<ProfilePhotoSource> photo() const = 0;
    virtual bool retired() const = 0;
    virtual void retire() = 0;
};

// The sociable runtime's side of the transport.
class SociableEndpoint {
public:
    virtual ~SociableEndpoint() = default;
    // Open, with a band to wave in.
    virtual bool canSend() const = 0;
    // The photo network the endpoint shares with the social profile endpoint; compared by identity.
    virtual ProfilePhotoNetwork *photoNetwork() const = 0;
    // StateError "A wave requires an explicit local gesture" (outgoing and not requested by the
    // user), "Sociable request unavailable" (outgoing without a current band) or "Sociable request
    // retired during source capture".
    virtual std::shared_ptr<SociableRequestScope> capture(std::function<bool()> valid, bool outgoing,
                                                          bool requestedByUser) = 0;
    // Closes the endpoint: none of its scopes is current afterwards.
    virtual void retire() = 0;
};

} // namespace wendloper
