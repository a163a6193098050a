#pragma once

// The public area board: the posts held and what each of the account's own posts reached, the
// flags the router reported, the gates of publishing a post, an update or an SOS, the posts the
// screens show, receiving a post, flagging, blocking an author and erasing the history; and the
// attached area voice endpoint, its gates and the fresh voice posts; and the talk floors, public,
// private and of a group.

#include "transport/area/area_board_transport.h"
#include "transport/features/talkie_floor_port.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_conventions.h"
#include "transport/ports/transport_feature_types.h"

#include "mesh/area/area_voice.h"
#include "mesh/area/area_voice_link.h"
#include "mesh/area/author_update.h"
#include "mesh/area/public_area.h"
#include "safety/area_flag.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QProperty>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class ContactStanding;
class EnvelopeRoutes;
class FeaturePorts;
class GroupLinks;
class PairingBroker;
class ReactiveEffect;
class TransportGroupEngine;
struct AreaVoiceEndpoint;

// What the board reads and asks of the rest of the service.
class AreaBoardPort {
public:
    virtual ~AreaBoardPort() = default;

    // The id the area names an alias by: its contact's id when it is a contact's.
    virtual QString areaAuthorId(const QString &alias) const = 0;
    // The alias resolves to a contact whose identity was verified.
    virtual bool verifiedContact(const QString &alias) const = 0;
    virtual bool meshStarted() const = 0;
    // Counts every change of the mesh; read so that bindings follow it.
    virtual std::int64_t meshRevision() const = 0;
    // The links flags arrive over through the tunnel.
    virtual QSet<QString> tunnelFlagSources() const = 0;
    virtual QCoro::Task<> resetPairing(QString peerId) = 0;
    // The profile the public floor's signals go out under.
    virtual wendl::PeerProfile publicProfile() const = 0;
    // Communication allowed with conversation consent, a permitted contact, not blocked: the
    // private floor's contact rule.
    virtual bool floorContactAllowed(const QString &peerId) const = 0;
    // The group engine the group floors go over; none before initialize set it.
    virtual bool groupsAvailable() const = 0;
    virtual std::shared_ptr<TransportGroupEngine> groupEngine() const = 0;
};

class AreaBoard final : public AreaBoardTransport, public std::enable_shared_from_this<AreaBoard> {
public:
    static constexpr qsizetype kMaxPosts = 128;

    AreaBoard(TransportContext context, AreaBoardPort &port, ContactStanding &contacts, PairingBroker &pairing,
              EnvelopeRoutes &routes, GroupLinks &groups, std::shared_ptr<FeaturePorts> features, int flagMinimum,
              double flagRatio);
    AreaBoard(const AreaBoard &) = delete;
    AreaBoard &operator=(const AreaBoard &) = delete;

    // The posts held, expired ones included until the next receive.
    QList<wendl::AreaPost> posts() const { return posts_.value(); }
    QBindable<QList<wendl::AreaPost>> bindablePosts() override { return &posts_; }
    // How many peers accepted each of the account's own posts and updates.
    QMap<QString, int> custody() const { return custody_.value(); }
    void setFlags(QList<wendl::AreaFlag> flags) { flags_ = std::move(flags); }

    bool isOwnPost(const wendl::AreaPost &post) const override;
    // The alias or its contact id is in the community's muted list.
    bool authorMuted(const QString &alias, const QString &author) const;

    QCoro::Task<wendl::AreaPost> publish(QString text, std::optional<int> express, wendl::AreaReach reach,
                                         AreaPublishOptions options) override;
    QCoro::Task<wendl::AreaPost> publishUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                               std::optional<QString> id) override;
    QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt, QString sosId,
                                            QString authorName,
                                            std::optional<wendl::SharedLocation> location) override;

    QList<wendl::AreaPost> visiblePosts() const override;
    QCoro::Task<> receive(wendl::AreaPost post, bool notify);
    bool isFlagged(const wendl::AreaPost &post) const override;
    QCoro::Task<> flag(QString postId) override;
    QCoro::Task<> blockAuthor(QString alias) override;
    int estimatedAudience(wendl::AreaReach reach) const override;
    bool canReplyTo(const wendl::AreaPost &post) const override;
    std::optional<PeerConnectionRequest> replyRequest(const wendl::AreaPost &post) const override;
    bool replyPending(const wendl::AreaPost &post) const override;
    QCoro::Task<bool> requestReply(wendl::AreaPost post) override;
    std::optional<QString> conversationId(const wendl::AreaPost &post) const override;
    // Runs under the area voice endpoint's guard when one is attached.
    QCoro::Task<> clearHistory();
    // A peer's acceptance of one of the posts held; a reference's count is not kept.
    void recordCustody(const QString &id, const std::optional<QString> &reference, int count);

    bool voicePermitted() const override;
    bool canPublishVoice() const override;
    void followVoiceGates(ReactiveEffect &effect) override;
    bool mayUseVoice(const wendl::AreaPost &post) const override;
    // Permitted with an enabled endpoint attached.
    bool voiceAvailable() const;
    QCoro::Task<wendl::AreaPost> publishVoiceOnce(QString voiceId, QString text,
                                                  wendl::AreaVoiceDescriptor descriptor,
                                                  std::function<QCoro::Task<>(QString, QString)> retain,
                                                  std::function<bool()> purpose) override;
    Detach attachVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint) override;
    BroadcastStream<wendl::AreaPost> &newVoicePosts() override { return newVoicePosts_; }
    std::vector<wendl::AreaVoiceLink> voiceLinks() const override;

    TalkieFloorPort publicFloor() override;
    // The floor of a contact: its signals go as transient packets over the contact's route.
    TalkieFloorPort privateFloor(const QString &peerId);
    // The floor of a private group: its signals go through the group engine to the joined members.
    TalkieFloorPort groupFloor(const QString &groupId);
    // A public floor signal the mesh received.
    void observePublicFloor(const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal);
    // The observations of every floor (public, private and group), each under its scope.
    TalkieFloorStream &floors() { return floors_; }
    // Observations are still published; false from shutdown on.
    bool floorsOpen() const { return floorsOpen_; }
    void closeFloors() { floorsOpen_ = false; }

private:
    bool contentHidden(const QString &contentId) const;
    // Whether a pairing key (an alias) names the post's author: the alias itself, or an alias that
    // resolves to the same contact.
    bool namesAuthor(const QString &key, const QString &alias, const QString &author) const;

    TransportContext context_;
    AreaBoardPort &port_;
    ContactStanding &contacts_;
    PairingBroker &pairing_;
    EnvelopeRoutes &routes_;
    GroupLinks &groups_;
    const std::shared_ptr<FeaturePorts> features_;
    TalkieFloorStream floors_;
    bool floorsOpen_ = true;

    QProperty<QList<wendl::AreaPost>> posts_;
    QProperty<QMap<QString, int>> custody_;
    QProperty<QList<wendl::AreaFlag>> flags_;
    wendl::AreaFlagPolicy flagPolicy_;
    BroadcastStream<wendl::AreaPost> newVoicePosts_;
};

} // namespace wendloper
