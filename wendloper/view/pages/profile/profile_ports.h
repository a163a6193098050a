#pragma once

// What the profile pages need of the transport: the links a peer's profile and photo are read
// over, and the peer's standing (known, consented, waved to, may be asked).

#include "transport/ports/transport_feature_types.h"

#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendloper {

class SocialProfileEndpoint;

class ProfileTransport {
public:
    virtual ~ProfileTransport() = default;

    virtual wendl::Timestamp protocolNow() const = 0;
    virtual bool hasKnownIdentity(const QString &peerId) const = 0;
    virtual bool hasConversationConsent(const QString &peerId) const = 0;
    virtual bool canRequestPeer(const QString &peerId) const = 0;
    virtual bool wavePending(const QString &peerId) const = 0;

    // A contact's profile link over a private session, ready once the session is.
    virtual QCoro::Task<std::shared_ptr<SocialProfileLink>>
    preparePrivateSocialProfileLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId,
                                    StillWanted stillWanted) = 0;
    virtual std::shared_ptr<SocialProfileLink> publicSocialProfileLink(const QString &alias) const = 0;
    // The contact photo link of a contact, or none; the public one of an alias.
    virtual std::shared_ptr<ProfilePhotoLink> profilePhotoLink(const QString &peerId) const = 0;
    virtual std::shared_ptr<ProfilePhotoLink> publicProfilePhotoLink(const QString &alias) const = 0;
};

} // namespace wendloper
