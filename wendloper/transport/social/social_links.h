#pragma once

// Social profile links: the attached endpoint, the own profile's re-announcement, and the links
// profile controls and profile photos travel over, each bound to the route, identities and
// permissions that held when it was made and retired for good at the first check that fails.
// They serve the social owners, the waves included.

#include "service/social/social_transport.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "features/social/social_profile_control.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshDirectIngress;
struct MeshPeer;
} // namespace wendl

namespace wendloper {

class ContactStanding;
class FeaturePorts;
class LocalSessions;
class MeshNoiseSessions;
class ProfilePhotoLink;
class SocialProfileEndpoint;
class SocialProfileLink;
class WaveRequests;

// What the social links read and ask of the rest of the service.
class SocialLinksPort {
public:
    virtual ~SocialLinksPort() = default;

    // The service is being taken apart: nothing new is attached and no link stays current.
    virtual bool disposing() const = 0;
    // The id the area names an alias by: its contact's id when it is a contact's.
    virtual QString areaAuthorId(const QString &alias) const = 0;
    // Announces the own profile again; callers share one running announcement.
    virtual QCoro::Task<> announceProfile() = 0;
};

class SocialLinks final : public SocialTransport, public std::enable_shared_from_this<SocialLinks> {
public:
    SocialLinks(TransportContext context, SocialLinksPort &port, ContactStanding &contacts, LocalSessions &local,
                MeshNoiseSessions &noise, WaveRequests &waves, std::shared_ptr<FeaturePorts> features);
    ~SocialLinks() override;
    SocialLinks(const SocialLinks &) = delete;
    SocialLinks &operator=(const SocialLinks &) = delete;

    wendl::Timestamp protocolNow() const override;
    bool isClosed() const override;
    bool isAuthorizedContact(const QString &peerId) const override;
    bool hasVerifiedIdentity(const QString &peerId) const override;
    QString meshIdentityId() const override;

    // StateError "Profile endpoint unavailable".
    AsyncDetach attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint) override;
    // Counts the refresh, then announces the own profile while communication is allowed.
    QCoro::Task<> refreshSocialProfile() override;
    WavePhotoLookup wavePhotoLookup() const override;

    // The waves: forwards to the wave requests.
    AsyncDetach attachSociable(std::shared_ptr<SociableEndpoint> endpoint) override;
    void refreshSociableRequests() override;
    bool canRequestWave(const QString &peerId) const override;
    QCoro::Task<bool> requestWave(QString peerId, std::function<bool()> gestureCurrent) override;

    // Hands a received control to the attached endpoint; counted as unattached without one.
    void receive(std::shared_ptr<SocialProfileLink> link, std::optional<wendl::ReceivedSocialProfileControl> control,
                 wendl::ProfileAudience audience);
    // Every public link made so far retires.
    void retirePublicLinks() { ++publicLinkGeneration_; }
    // This node's private profile, as contacts see it, and the public profile strangers see: the
    // private one with only the contacts that are permitted and not blocked.
    wendl::PeerProfile profile() const;
    wendl::PeerProfile publicProfile() const;

    // How often the profile was refreshed, and the public links' generation.
    std::int64_t profileRevision() const { return profileRevision_; }
    std::int64_t publicLinkGeneration() const { return publicLinkGeneration_; }

    // The private link of a contact over its private mesh session or its local session.
    std::shared_ptr<SocialProfileLink> privateLink(const QString &contactId, SessionPtr expectedSession = {}) const;
    QCoro::Task<std::shared_ptr<SocialProfileLink>>
    preparePrivateLink(std::shared_ptr<SocialProfileEndpoint> endpoint, QString peerId, StillWanted stillWanted);
    // The public link of a stranger; `incoming`: the record of a received packet.
    std::shared_ptr<SocialProfileLink> publicLink(const wendl::PeerProfile &stranger,
                                                  const wendl::MeshPeer *incoming = nullptr) const;
    // The public link of an alias the router knows with social profile support.
    std::shared_ptr<SocialProfileLink> publicLinkOf(const QString &alias) const;
    // The contact photo link of a contact, or none.
    std::shared_ptr<ProfilePhotoLink> photoLink(const QString &peerId, SessionPtr expectedSession = {},
                                                std::shared_ptr<const wendl::MeshDirectIngress> incoming = {}) const;
    std::shared_ptr<ProfilePhotoLink> publicPhotoLink(const wendl::PeerProfile &stranger,
                                                      const wendl::MeshPeer *incoming = nullptr) const;
    std::shared_ptr<ProfilePhotoLink> publicPhotoLinkOf(const QString &alias) const;
    bool ownsPublicProfilePhotoLink(const std::shared_ptr<ProfilePhotoLink> &link) const;
    bool ownsPublicProfilePhotoLink(const ProfilePhotoLink &link) const override;

    // Sends `bytes` to `wire` from the discovery identity `identityId`: as a transient packet, or
    // over the one direct link `linkId` (photo data). SocialProfileRequestCancelled once that
    // identity aged out.
    QCoro::Task<> sendFromIdentity(QString identityId, wendl::PeerProfile wire, QByteArray bytes,
                                   std::function<bool()> both, std::optional<QString> linkId) const;

private:
    std::shared_ptr<SocialProfileEndpoint> endpoint() const;
    bool publicAllowed() const;
    // Communication allowed with conversation consent, a permitted contact, not blocked.
    bool floorContactAllowed(const QString &peerId) const;
    static QCoro::Task<std::shared_ptr<SocialProfileLink>>
    runPrivatePreparation(std::weak_ptr<SocialLinks> weak, QString peerId, std::function<bool()> check);
    // One scope object per binding, so that links built apart for the same binding compare equal.
    std::shared_ptr<const void> scopeFor(const QString &key) const;

    TransportContext context_;
    SocialLinksPort &port_;
    ContactStanding &contacts_;
    LocalSessions &local_;
    MeshNoiseSessions &noise_;
    WaveRequests &waves_;
    const std::shared_ptr<FeaturePorts> features_;

    std::int64_t publicLinkGeneration_ = 0;
    std::int64_t profileRevision_ = 0;
    mutable QHash<const void *, std::weak_ptr<const ProfilePhotoLink>> publicPhotoLinks_;
    // One scope object per social link binding, while a link holds it.
    mutable QHash<QString, std::weak_ptr<const void>> scopes_;
};

} // namespace wendloper
