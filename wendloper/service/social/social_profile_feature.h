#pragma once

// The social profile runtime as the screens use it; the runtime registers itself under this type
// too, so screens below the application shell can reach it.

#include "service/social/profile_photo_network.h"
#include "service/social/social_profile_service.h"

#include "media/attachment_file.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class PublicProfilePhotoRuntime;
class SocialProfileEndpoint;

class SocialProfileFeature {
public:
    using Pick = std::function<QCoro::Task<AttachmentFilePtr>()>;

    virtual ~SocialProfileFeature() = default;

    // Still for the account it was built for and open; once false, false for good.
    virtual bool current() = 0;
    virtual QCoro::Task<> ready() = 0;
    virtual QCoro::Task<> retryRead() = 0;
    virtual void refresh() = 0;
    virtual std::optional<std::int64_t> profileAge() const = 0;
    virtual QCoro::Task<AttachmentFilePtr> choosePhoto(std::function<bool()> valid, Pick pick) = 0;
    virtual SocialProfileService &local() const = 0;
    virtual ProfilePhotoNetwork &photos() const = 0;
    // The endpoint the transport reaches the feature through; its requester asks peers.
    virtual const std::shared_ptr<SocialProfileEndpoint> &sharedEndpoint() const = 0;
    // The attached public photo runtime, if any.
    virtual std::shared_ptr<PublicProfilePhotoRuntime> publicPhotos() const = 0;
};

} // namespace wendloper
