#pragma once

// Group links: what each contact's session announced of groups and group media, the group contacts
// those make, the group operations over the engine with their gate, and the link group media takes
// to a contact (its fast lane, its committed channel or a sealed mesh packet), each checked again
// before every send.

#include "transport/groups/group_links_transport.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "identity/peer_profile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace wendl {
class CommittedChannel;
struct GroupPostRequest;
class PrivateGroup;
template<typename T>
class Future;
} // namespace wendl

namespace wendloper {

class AuthenticatedFastLane;
class ContactStanding;
class EnvelopeRoutes;
class FastLanes;
class FeaturePorts;
class FileControl;
class LocalSessions;
class MeshNoiseSessions;
class TransportGroupEngine;
struct SafetyGroupPost;

// What the group links read of the rest of the service.
class GroupLinksPort {
public:
    virtual ~GroupLinksPort() = default;

    // Groups are available (the engine started and communication is allowed).
    virtual bool groupsAvailable() const = 0;
    // The group engine; none before initialize set it.
    virtual std::shared_ptr<TransportGroupEngine> groupEngine() const = 0;
    // The stack's recovery of the groups (single run).
    virtual wendl::Future<void> recoverGroups() = 0;
    // This node's private profile, the first of a permitted roster.
    virtual wendl::PeerProfile profile() const = 0;
};

class GroupLinks final : public GroupLinksTransport, public std::enable_shared_from_this<GroupLinks> {
public:
    GroupLinks(TransportContext context, GroupLinksPort &port, ContactStanding &contacts, FastLanes &lanes,
               LocalSessions &local, MeshNoiseSessions &noise, EnvelopeRoutes &routes, FileControl &files,
               std::shared_ptr<FeaturePorts> features);
    ~GroupLinks() override;
    GroupLinks(const GroupLinks &) = delete;
    GroupLinks &operator=(const GroupLinks &) = delete;

    // What each contact's session announced, peer id to support.
    QBindable<QMap<QString, bool>> bindableCapabilities() override { return &groupCapabilities; }
    QBindable<QMap<QString, bool>> bindableMediaCapabilities() override { return &groupMediaCapabilities; }
    bool announcedGroups(const QString &peerId) const { return groupCapabilities.value().value(peerId, false); }
    bool announcedGroupMedia(const QString &peerId) const { return groupMediaCapabilities.value().value(peerId); }
    void setCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media);
    // Records what one peer's session announced.
    void recordCapabilities(const QString &peerId, bool groups, bool media);

    QList<wendl::PeerProfile> groupContacts() const override;
    // Every group while contacts are not restricted; else one whose roster is ourselves and
    // contacts authorized in person.
    bool groupPermitted(const wendl::PrivateGroup &group) const;
    // False for a group the engine does not hold, and before initialize.
    bool groupPermitted(const QString &groupId) const;
    // Whether a contact may still have group media over a link built at access `revision`.
    bool mediaPermitted(const wendl::PeerProfile &contact, std::int64_t revision) const;

    QList<std::shared_ptr<GroupMediaLink>> mediaLinks() const override;
    // The lane's link for a group contact; none for anyone else.
    std::shared_ptr<GroupMediaLink> fastLinkFor(const QString &peerId,
                                                const std::shared_ptr<AuthenticatedFastLane> &lane) const;
    // The direct link of a group contact's session, or none.
    std::shared_ptr<GroupMediaLink> directLinkFor(const QString &peerId, const QString &endpointId,
                                                  QPointer<wendl::SecureSession> session) const;
    // The mesh link of a group contact, or none.
    std::optional<GroupMediaLink> meshLink(const wendl::PeerProfile &contact) const;

    QCoro::Task<PrivateGroup> createGroup(QString name, QList<wendl::PeerProfile> members) override;
    QCoro::Task<> decideGroup(QString groupId, bool accept) override;
    QCoro::Task<> readGroup(QString groupId, std::optional<QSet<QString>> messageIds = std::nullopt) override;
    QCoro::Task<> leaveGroup(QString groupId) override;
    QCoro::Task<QString> postGroup(QString groupId, QString text, GroupPostOptions options) override;
    QCoro::Task<> postGroup(QString groupId, QString text) override;
    // The safety services' post; the same gate and refusals.
    QCoro::Task<QString> postGroup(QString groupId, QString text, SafetyGroupPost post);
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch);
    QCoro::Task<> recoverGroups() override;
    Detach attachGroupMedia(std::shared_ptr<GroupMediaTransfer> transfer,
                            std::function<QCoro::Task<>(QString peerId)> revoke) override;

    // The gate and the contact restriction's refusal of meeting points, then the engine's post.
    QCoro::Task<QString> postRequest(QString groupId, QString text, wendl::GroupPostRequest request);

private:
    // StateError "Groups unavailable" unless communication is allowed and the engine started; the
    // engine then.
    std::shared_ptr<TransportGroupEngine> requireGroups() const;

    GroupMediaLink fastLink(const wendl::PeerProfile &contact, std::shared_ptr<AuthenticatedFastLane> lane) const;
    GroupMediaLink directLink(const wendl::PeerProfile &contact, const QString &endpointId,
                              QPointer<wendl::SecureSession> session,
                              std::shared_ptr<wendl::CommittedChannel> channel) const;

    TransportContext context_;
    GroupLinksPort &port_;
    ContactStanding &contacts_;
    FastLanes &lanes_;
    LocalSessions &local_;
    MeshNoiseSessions &noise_;
    EnvelopeRoutes &routes_;
    FileControl &files_;
    const std::shared_ptr<FeaturePorts> features_;

    QProperty<QMap<QString, bool>> groupCapabilities;
    QProperty<QMap<QString, bool>> groupMediaCapabilities;
};

} // namespace wendloper
