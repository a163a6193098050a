#pragma once

// A social profile endpoint that owns its photo network and records its close, and a photo
// whose permission the test sets.

#include "transport/features/social_profile_endpoint.h"

namespace wendloper {

class FakeProfilePhotoNetwork final : public ProfilePhotoNetwork {};

class FakeProfilePhotoSource final : public ProfilePhotoSource {
public:
    bool permitted() const override { return allowed; }
    bool allowed = true;
};

class FakeSocialProfileEndpoint final : public SocialProfileEndpoint {
public:
    ProfilePhotoNetwork *photoNetwork() const override { return &network; }
    wendl::Future<void> close() override
    {
        ++closes;
        return wendl::Future<void>::ready();
    }

    mutable FakeProfilePhotoNetwork network;
    int closes = 0;
};

} // namespace wendloper
