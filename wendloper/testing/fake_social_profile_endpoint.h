#pragma once

// A social profile endpoint that owns an idle photo network and records its close, and a photo
// whose permission the test sets.

#include "service/social/social_profile_endpoint.h"

#include "core/time_source.h"
#include "features/social/social_profile.h"

namespace wendloper {

// A small JPEG header (SOI and a 16 × 16 baseline frame): enough for a thumbnail, never decoded.
inline wendl::ProfileThumbnail fakeProfileThumbnail()
{
    static const char header[] = "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00\xFF\xD9";
    return wendl::ProfileThumbnail(QByteArrayView(header, sizeof(header) - 1));
}

// A photo network without sources on a clock of its own; nothing ever reaches it.
class FakeProfilePhotoNetwork {
public:
    FakeProfilePhotoNetwork()
        : network_(std::make_shared<ProfilePhotoNetwork>([this] { return clock_.now(); }, clock_,
                                                         ProfilePhotoNetwork::Sources{}))
    {
    }
    ProfilePhotoNetwork *get() const { return network_.get(); }
    const std::shared_ptr<ProfilePhotoNetwork> &shared() const { return network_; }
    wendl::ManualTimeSource &clock() { return clock_; }

private:
    wendl::ManualTimeSource clock_;
    std::shared_ptr<ProfilePhotoNetwork> network_;
};

class FakeProfilePhotoSource final : public ProfilePhotoSource {
public:
    FakeProfilePhotoSource() : ProfilePhotoSource(fakeProfileThumbnail(), [this] { return allowed; }) {}
    bool allowed = true;
};

// Never active: it announces and answers nothing.
class FakeSocialProfileEndpoint final : public SocialProfileEndpoint {
public:
    FakeSocialProfileEndpoint() : FakeSocialProfileEndpoint(std::make_unique<FakeProfilePhotoNetwork>()) {}

    ProfilePhotoNetwork *photoNetwork() const override { return network->get(); }
    wendl::Future<void> close() override
    {
        ++closes;
        return wendl::Future<void>::ready();
    }

    std::unique_ptr<FakeProfilePhotoNetwork> network;
    int closes = 0;

private:
    explicit FakeSocialProfileEndpoint(std::unique_ptr<FakeProfilePhotoNetwork> idle)
        : SocialProfileEndpoint(Parts{[] { return false; }, [clock = &idle->clock()] { return clock->now(); },
                                      &idle->clock(), nullptr, {}, {}, {}}),
          network(std::move(idle))
    {
    }
};

// Always active: publishes one fixed profile for every audience and surface, serves one photo to
// contacts and strangers, and shows strangers the public photo.
inline std::shared_ptr<SocialProfileEndpoint> makePublishingSocialProfileEndpoint(wendl::ProtocolNow now,
                                                                                 wendl::TimeSource &timers)
{
    const wendl::SocialProfile profile(
        {.avatar = wendl::ComposedProfileAvatar(wendl::ProfileAvatarColor::teal, QStringLiteral("F")),
         .about = QStringLiteral("Fixed"),
         .availability = wendl::ProfileAvailability::available,
         .aboutVisibility = wendl::ProfileVisibility::everyone,
         .availabilityVisibility = wendl::ProfileVisibility::everyone,
         .photoVisibility = wendl::ProfileVisibility::everyone});
    const auto photo = std::make_shared<ProfilePhotoSource>(fakeProfileThumbnail(), [] { return true; });
    const auto serve = [photo](const ProfilePhotoLink &) -> ProfilePhotoSourcePtr { return photo; };
    SocialProfileEndpoint::Parts parts;
    parts.active = [] { return true; };
    parts.now = now;
    parts.timers = &timers;
    parts.network = std::make_shared<ProfilePhotoNetwork>(now, timers, ProfilePhotoNetwork::Sources{serve, serve, serve});
    const auto scope = std::make_shared<int>(0);
    parts.publicViewer = [] { return true; };
    parts.publicScope = [scope] { return std::shared_ptr<const void>(scope); };
    parts.publication = [profile](wendl::ProfileAudience audience, wendl::ProfileSurface surface) {
        return std::optional<SocialProfileSource>(SocialProfileSource{
            profile.project(30, audience, true, true, false, false, surface, true), [] { return true; }, std::nullopt});
    };
    return std::make_shared<SocialProfileEndpoint>(std::move(parts));
}

} // namespace wendloper
