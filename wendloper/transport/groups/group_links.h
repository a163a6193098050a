#pragma once

// Group links: what each contact's session announced of groups and group media, the group contacts
// those make, and the link group media takes to a contact (its fast lane, its committed channel or
// a sealed mesh packet), each checked again before every send.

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
} // namespace wendl

namespace wendloper {

class AuthenticatedFastLane;
class ContactStanding;
class EnvelopeRoutes;
class FastLanes;
class FileControl;
class LocalSessions;
class MeshNoiseSessions;

// What the group links read of the rest of the service.
class GroupLinksPort {
public:
    virtual ~GroupLinksPort() = default;

    // Groups are available (the engine started and communication is allowed).
    virtual bool groupsAvailable() const = 0;
};

class GroupLinks : public std::enable_shared_from_this<GroupLinks> {
public:
    GroupLinks(TransportContext context, GroupLinksPort &port, ContactStanding &contacts, FastLanes &lanes,
               LocalSessions &local, MeshNoiseSessions &noise, EnvelopeRoutes &routes, FileControl &files);
    ~GroupLinks();
    GroupLinks(const GroupLinks &) = delete;
    GroupLinks &operator=(const GroupLinks &) = delete;

    // What each contact's session announced, peer id to support.
    QBindable<QMap<QString, bool>> bindableCapabilities() { return &groupCapabilities; }
    QBindable<QMap<QString, bool>> bindableMediaCapabilities() { return &groupMediaCapabilities; }
    bool announcedGroups(const QString &peerId) const { return groupCapabilities.value().value(peerId, false); }
    bool announcedGroupMedia(const QString &peerId) const { return groupMediaCapabilities.value().value(peerId); }
    void setCapabilities(const QMap<QString, bool> &groups, const QMap<QString, bool> &media);
    // Records what one peer's session announced.
    void recordCapabilities(const QString &peerId, bool groups, bool media);

    // Contacts that announced groups, with conversation consent, not blocked.
    QList<wendl::PeerProfile> groupContacts() const;
    // Whether a contact may still have group media over a link built at access `revision`.
    bool mediaPermitted(const wendl::PeerProfile &contact, std::int64_t revision) const;

    // One link per group media contact: its lane, else its committed channel, else the mesh.
    QList<std::shared_ptr<GroupMediaLink>> mediaLinks() const;
    // The lane's link for a group contact; none for anyone else.
    std::shared_ptr<GroupMediaLink> fastLinkFor(const QString &peerId,
                                                const std::shared_ptr<AuthenticatedFastLane> &lane) const;
    // The direct link of a group contact's session, or none.
    std::shared_ptr<GroupMediaLink> directLinkFor(const QString &peerId, const QString &endpointId,
                                                  QPointer<wendl::SecureSession> session) const;
    // The mesh link of a group contact, or none.
    std::optional<GroupMediaLink> meshLink(const wendl::PeerProfile &contact) const;

private:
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

    QProperty<QMap<QString, bool>> groupCapabilities;
    QProperty<QMap<QString, bool>> groupMediaCapabilities;
};

} // namespace wendloper
