#pragma once

// What the screens, the notifications and the group media feature ask of the group links: the
// capabilities contacts announced, the group contacts, the group operations over the engine, and
// the group media attachment and its links.

#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_feature_types.h"
#include "transport/ports/transport_ports.h"

#include "identity/peer_profile.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class GroupLinksTransport {
public:
    virtual ~GroupLinksTransport() = default;

    // What each contact's session announced, peer id to support.
    virtual QBindable<QMap<QString, bool>> bindableCapabilities() = 0;
    virtual QBindable<QMap<QString, bool>> bindableMediaCapabilities() = 0;
    // Stored contacts that announced groups, with conversation consent, not blocked.
    virtual QList<wendl::PeerProfile> groupContacts() const = 0;

    // Each operation: StateError "Groups unavailable" unless communication is allowed and the
    // engine started; then the engine's own errors.
    virtual QCoro::Task<PrivateGroup> createGroup(QString name, QList<wendl::PeerProfile> members) = 0;
    virtual QCoro::Task<> decideGroup(QString groupId, bool accept) = 0;
    // Marks the listed messages read, or every message without a list.
    virtual QCoro::Task<> readGroup(QString groupId, std::optional<QSet<QString>> messageIds = std::nullopt) = 0;
    virtual QCoro::Task<> leaveGroup(QString groupId) = 0;
    // The message id. StateError "Meeting point unavailable with restricted contacts"; ArgumentError
    // for an option that does not read.
    virtual QCoro::Task<QString> postGroup(QString groupId, QString text, GroupPostOptions options) = 0;
    virtual QCoro::Task<> postGroup(QString groupId, QString text) = 0;
    virtual QCoro::Task<> recoverGroups() = 0;

    // StateError "Group media already attached or transport closed".
    virtual Detach attachGroupMedia(std::shared_ptr<GroupMediaTransfer> transfer,
                                    std::function<QCoro::Task<>(QString peerId)> revoke) = 0;
    // One link per group contact with group media: its fast lane, else its direct session, else
    // a mesh route.
    virtual QList<std::shared_ptr<GroupMediaLink>> mediaLinks() const = 0;
};

} // namespace wendloper
