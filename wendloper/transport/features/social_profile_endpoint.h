#pragma once

// What the transport service holds of the social profile feature: the endpoint its runtime
// attaches, the photo network that endpoint shares with sociable mode, and a photo the user
// offers. The feature implements them; tests use the doubles of testing/.

#include "core/async.h"
#include "core/errors.h"

namespace wendloper {

// The profile photo exchange of the social profile feature. The transport compares it by
// identity only: a sociable endpoint attaches over the very network of the profile endpoint.
class ProfilePhotoNetwork {
public:
    virtual ~ProfilePhotoNetwork() = default;
};

// A photo the user offers on one surface.
class ProfilePhotoSource {
public:
    virtual ~ProfilePhotoSource() = default;
    // Whether the photo may be offered now.
    virtual bool permitted() const = 0;
};

// The answer of a photo operation whose link or caller is no longer current.
class ProfilePhotoCancelled : public wendl::StateError {
public:
    ProfilePhotoCancelled() : StateError(QString()) {}
    const char *typeName() const noexcept override { return "ProfilePhotoCancelled"; }
};

// The social profile runtime's side of the transport.
class SocialProfileEndpoint {
public:
    virtual ~SocialProfileEndpoint() = default;
    virtual ProfilePhotoNetwork *photoNetwork() const = 0;
    // Marks the endpoint closed and waits for its running work; the same completion every call.
    virtual wendl::Future<void> close() = 0;
};

} // namespace wendloper
