#pragma once

// What the transport service holds of the social profile feature: the endpoint its runtime
// attaches and the photo network that endpoint shares with sociable mode (compared by identity:
// a sociable endpoint attaches over the very network of the profile endpoint). The feature
// implements the endpoint; tests use the doubles of testing/.

#include "core/async.h"
#include "service/social/profile_photo_network.h"

namespace wendloper {

// The social profile runtime's side of the transport.
class SocialProfileEndpoint {
public:
    virtual ~SocialProfileEndpoint() = default;
    virtual ProfilePhotoNetwork *photoNetwork() const = 0;
    // Marks the endpoint closed and waits for its running work; the same completion every call.
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper
