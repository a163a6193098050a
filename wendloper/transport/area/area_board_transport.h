#pragma once

// What the screens, the controllers and the features ask of the public area board: publishing a
// post, an update or an SOS, the posts shown, flagging and blocking an author; the area voice
// endpoint and its gates; and the public talk floor.

#include "transport/features/talkie_floor_port.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_feature_types.h"

#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_link.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"
#include "safety/shared_location.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QProperty>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ReactiveEffect;
struct AreaVoiceEndpoint;

class AreaBoardTransport {
public:
    virtual ~AreaBoardTransport() = default;

    // The area posts held, expired ones included until the next receive.
    virtual QBindable<QList<wendl::AreaPost>> bindablePosts() = 0;
    virtual bool isOwnPost(const wendl::AreaPost &post) const = 0;

    // StateError "Public posting unavailable".
    virtual QCoro::Task<wendl::AreaPost> publish(QString text, std::optional<int> express, wendl::AreaReach reach,
                                                 AreaPublishOptions options) = 0;
    // StateError "Public update unavailable".
    virtual QCoro::Task<wendl::AreaPost> publishUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                                       std::optional<QString> id) = 0;
    // StateError "Emergency posting unavailable". Neither the contact restriction nor
    // discoverability holds an SOS back.
    virtual QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt,
                                                    QString sosId, QString authorName,
                                                    std::optional<wendl::SharedLocation> location) = 0;

    // The unexpired posts of authors neither blocked nor muted; only alerts under the restriction.
    virtual QList<wendl::AreaPost> visiblePosts() const = 0;
    virtual bool isFlagged(const wendl::AreaPost &post) const = 0;
    virtual QCoro::Task<> flag(QString postId) = 0;
    virtual QCoro::Task<> blockAuthor(QString alias) = 0;
    // The devices a post of `reach` would reach now.
    virtual int estimatedAudience(wendl::AreaReach reach) const = 0;

    // A private reply to a post's author: a pairing request to the alias the post came from.
    virtual bool canReplyTo(const wendl::AreaPost &post) const = 0;
    virtual std::optional<PeerConnectionRequest> replyRequest(const wendl::AreaPost &post) const = 0;
    virtual bool replyPending(const wendl::AreaPost &post) const = 0;
    virtual QCoro::Task<bool> requestReply(wendl::AreaPost post) = 0;
    // The author's contact once the reply made one with conversation consent.
    virtual std::optional<QString> conversationId(const wendl::AreaPost &post) const = 0;

    // Area voice: open, communication allowed and contacts not restricted.
    virtual bool voicePermitted() const = 0;
    // Permitted, discoverable and the public notice acknowledged.
    virtual bool canPublishVoice() const = 0;
    // Makes `effect` follow what `voicePermitted`, `canPublishVoice` and the posts read (the login,
    // the contact restriction, the public notice and the retained posts).
    virtual void followVoiceGates(ReactiveEffect &effect) = 0;
    virtual bool mayUseVoice(const wendl::AreaPost &post) const = 0;
    // StateError "Public voice publication unavailable".
    virtual QCoro::Task<wendl::AreaPost>
    publishVoiceOnce(QString voiceId, QString text, wendl::AreaVoiceDescriptor descriptor,
                     std::function<QCoro::Task<>(QString postId, QString signedFrame)> retain,
                     std::function<bool()> purpose) = 0;
    // StateError "Public voice already attached". The mesh announces again whenever whether the
    // node takes area voice changes.
    virtual Detach attachVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint) = 0;
    // The fresh voice posts received with notice; closed at shutdown.
    virtual BroadcastStream<wendl::AreaPost> &newVoicePosts() = 0;
    virtual std::vector<wendl::AreaVoiceLink> voiceLinks() const = 0;

    // The public talk floor: its observations, signals sent over the mesh under the alias of
    // their hold, and the speakers it accepts.
    virtual TalkieFloorPort publicFloor() = 0;
};

} // namespace wendloper
