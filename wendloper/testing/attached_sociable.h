#pragma once

// A fake sociable endpoint attached to a service as the app attaches one: over the photo network of
// a social profile endpoint attached first. Both are detached again when this goes.

#include "testing/fake_sociable_endpoint.h"
#include "testing/fake_social_profile_endpoint.h"
#include "transport/hub/transport_service.h"
#include "transport/social/social_links.h"

#include "support/async_test_support.h"

#include <memory>

namespace wendloper {

struct AttachedSociable {
    explicit AttachedSociable(TransportService &service,
                              std::shared_ptr<FakeSociableEndpoint> sociable = std::make_shared<FakeSociableEndpoint>())
        : endpoint(std::move(sociable))
    {
        detachSocial = service.social().attachSocialProfile(social);
        endpoint->network = social->photoNetwork();
        detachSociable = service.social().attachSociable(endpoint);
    }
    ~AttachedSociable()
    {
        wendl::test::run(detachSociable());
        wendl::test::run(detachSocial());
    }
    AttachedSociable(const AttachedSociable &) = delete;
    AttachedSociable &operator=(const AttachedSociable &) = delete;

    std::shared_ptr<FakeSocialProfileEndpoint> social = std::make_shared<FakeSocialProfileEndpoint>();
    std::shared_ptr<FakeSociableEndpoint> endpoint;
    AsyncDetach detachSocial;
    AsyncDetach detachSociable;
};

} // namespace wendloper
