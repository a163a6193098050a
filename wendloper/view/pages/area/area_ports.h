#pragma once

// What the public area pages (the feed, its cards, the author's updates and the voice preview)
// need of the transport.

#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_feature_types.h"

#include "core/timestamp.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendloper {

class AreaTransport {
public:
    virtual ~AreaTransport() = default;

    virtual QBindable<QList<wendl::AreaPost>> bindableAreaPosts() = 0;
    virtual QBindable<std::int64_t> bindablePairingRevision() = 0;
    virtual QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() = 0;
    virtual QBindable<int> bindableBleLinkCount() = 0;
    virtual QBindable<int> bindableConnectedLanSessions() = 0;

    virtual wendl::Timestamp areaNow() const = 0;
    // Every post the transport holds, and those the user may see.
    virtual QList<wendl::AreaPost> areaPosts() const = 0;
    virtual QList<wendl::AreaPost> visibleAreaPosts() const = 0;
    virtual bool isOwnAreaPost(const wendl::AreaPost &post) const = 0;
    virtual bool isAreaFlagged(const wendl::AreaPost &post) const = 0;
    // Own post or update id → the number of nearby devices that took it over.
    virtual QMap<QString, int> areaRelayCounts() const = 0;
    virtual int estimatedAreaAudience(wendl::AreaReach reach) const = 0;
    // The user's contacts are restricted to people added in person.
    virtual bool restrictedContacts() const = 0;
    virtual QString areaAuthorId(const QString &alias) const = 0;

    virtual bool canReplyToAreaPost(const wendl::AreaPost &post) const = 0;
    virtual bool areaReplyPending(const wendl::AreaPost &post) const = 0;
    virtual std::optional<PeerConnectionRequest> areaReplyRequest(const wendl::AreaPost &post) const = 0;
    virtual std::optional<QString> areaConversationId(const wendl::AreaPost &post) const = 0;
    virtual QCoro::Task<bool> requestAreaReply(wendl::AreaPost post) = 0;
    virtual QCoro::Task<> blockAreaAuthor(QString alias) = 0;

    virtual bool areaVoicePermitted() const = 0;
    virtual bool mayUseAreaVoice(const wendl::AreaPost &post) const = 0;

    // StateError "Public posting unavailable".
    virtual QCoro::Task<wendl::AreaPost> publishArea(QString text, std::optional<int> express, wendl::AreaReach reach,
                                                     AreaPublishOptions options) = 0;
    // StateError "Public update unavailable".
    virtual QCoro::Task<wendl::AreaPost> publishAreaUpdate(QString postId, QString text,
                                                           wendl::AuthorUpdateStatus status,
                                                           std::optional<QString> id) = 0;
};

} // namespace wendloper
