#pragma once

// What the social owners use of the transport service: protocol time, its state, the contacts'
// standing, the own mesh identity, the profile and sociable endpoints' attachments, waves and the
// wave photo channels.

#include "service/social/profile_photo_network.h"

#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class SocialProfileEndpoint;
class SociableEndpoint;

class SocialTransport {
public:
    using AsyncRelease = std::function<QCoro::Task<>()>;
    // The photo a wave request link serves through its channel over `network`, or none.
    using WavePhotoLookup = ProfilePhotoSourcePtr (*)(const ProfilePhotoLink &link, const ProfilePhotoNetwork &network);

    virtual ~SocialTransport() = default;

    virtual wendl::Timestamp protocolNow() const = 0;
    virtual bool isClosed() const = 0;
    virtual bool isAuthorizedContact(const QString &peerId) const = 0;
    virtual bool hasVerifiedIdentity(const QString &peerId) const = 0;
    // The id of the own mesh identity.
    virtual QString meshIdentityId() const = 0;

    // StateError "Profile endpoint unavailable".
    virtual AsyncRelease attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint) = 0;
    // Announces the own profile again.
    virtual QCoro::Task<> refreshSocialProfile() = 0;
    virtual WavePhotoLookup wavePhotoLookup() const = 0;

    // StateError "Sociable endpoint unavailable".
    virtual AsyncRelease attachSociable(std::shared_ptr<SociableEndpoint> endpoint) = 0;
    // Tells the open wave requests that the sociable state changed.
    virtual void refreshSociableRequests() = 0;
    virtual bool canRequestWave(const QString &peerId) const = 0;
    // `gestureCurrent` says whether the user's gesture that asked for the wave still holds.
    virtual QCoro::Task<bool> requestWave(QString peerId, std::function<bool()> gestureCurrent) = 0;
    // Whether the link is one of the public profile photo links this transport serves.
    virtual bool ownsPublicProfilePhotoLink(const ProfilePhotoLink &link) const = 0;
};

} // namespace wendloper
