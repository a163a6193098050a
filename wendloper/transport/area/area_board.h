#pragma once

// The public area board: the posts held and what each of the account's own posts reached, the
// flags the router reported, the gates of publishing a post, an update or an SOS, the posts the
// screens show, receiving a post, flagging, blocking an author and erasing the history; and the
// attached area voice endpoint, its gates and the fresh voice posts; and the public talk floor.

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
class FeaturePorts;
class ReactiveEffect;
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
};

class AreaBoard : public std::enable_shared_from_this<AreaBoard> {
public:
    static constexpr qsizetype kMaxPosts = 128;

    AreaBoard(TransportContext context, AreaBoardPort &port, ContactStanding &contacts,
              std::shared_ptr<FeaturePorts> features, int flagMinimum, double flagRatio);
    AreaBoard(const AreaBoard &) = delete;
    AreaBoard &operator=(const AreaBoard &) = delete;

    // The posts held, expired ones included until the next receive.
    QList<wendl::AreaPost> posts() const { return posts_.value(); }
    QBindable<QList<wendl::AreaPost>> bindablePosts() { return &posts_; }
    // How many peers accepted each of the account's own posts and updates.
    QMap<QString, int> custody() const { return custody_.value(); }
    void setFlags(QList<wendl::AreaFlag> flags) { flags_ = std::move(flags); }

    bool isOwnPost(const wendl::AreaPost &post) const;
    // The alias or its contact id is in the community's muted list.
    bool authorMuted(const QString &alias, const QString &author) const;

    // StateError "Public posting unavailable".
    QCoro::Task<wendl::AreaPost> publish(QString text, std::optional<int> express, wendl::AreaReach reach,
                                         AreaPublishOptions options);
    // StateError "Public update unavailable".
    QCoro::Task<wendl::AreaPost> publishUpdate(QString postId, QString text, wendl::AuthorUpdateStatus status,
                                               std::optional<QString> id);
    // Neither the contact restriction nor discoverability holds an SOS back.
    QCoro::Task<wendl::AreaPost> publishSos(QString text, QString sosAlias, wendl::Timestamp createdAt, QString sosId,
                                            QString authorName, std::optional<wendl::SharedLocation> location);

    // The unexpired posts of authors neither blocked nor muted; only alerts under the restriction.
    QList<wendl::AreaPost> visiblePosts() const;
    QCoro::Task<> receive(wendl::AreaPost post, bool notify);
    bool isFlagged(const wendl::AreaPost &post) const;
    QCoro::Task<> flag(QString postId);
    QCoro::Task<> blockAuthor(QString alias);
    // Runs under the area voice endpoint's guard when one is attached.
    QCoro::Task<> clearHistory();
    // A peer's acceptance of one of the posts held; a reference's count is not kept.
    void recordCustody(const QString &id, const std::optional<QString> &reference, int count);

    // Area voice: open, communication allowed and contacts not restricted.
    bool voicePermitted() const;
    // Permitted, discoverable and the public notice acknowledged.
    bool canPublishVoice() const;
    // Makes `effect` follow what the two gates above and the posts read.
    void followVoiceGates(ReactiveEffect &effect);
    bool mayUseVoice(const wendl::AreaPost &post) const;
    // Permitted with an enabled endpoint attached.
    bool voiceAvailable() const;
    // StateError "Public voice publication unavailable".
    QCoro::Task<wendl::AreaPost> publishVoiceOnce(QString voiceId, QString text,
                                                  wendl::AreaVoiceDescriptor descriptor,
                                                  std::function<QCoro::Task<>(QString, QString)> retain,
                                                  std::function<bool()> purpose);
    // StateError "Public voice already attached". The mesh announces again whenever whether the
    // node takes area voice changes.
    Detach attachVoice(std::shared_ptr<AreaVoiceEndpoint> endpoint);
    // The fresh voice posts received with notice; closed at shutdown.
    BroadcastStream<wendl::AreaPost> &newVoicePosts() { return newVoicePosts_; }
    std::vector<wendl::AreaVoiceLink> voiceLinks() const;

    // The public talk floor: its observations, signals sent over the mesh under the alias of
    // their hold, and the speakers it accepts.
    TalkieFloorPort publicFloor();
    // A public floor signal the mesh received.
    void observePublicFloor(const wendl::PeerProfile &profile, const wendl::TalkieFloorSignal &signal);
    // The observations of every floor (public, private and group), each under its scope.
    TalkieFloorStream &floors() { return floors_; }
    // Observations are still published; false from shutdown on.
    bool floorsOpen() const { return floorsOpen_; }
    void closeFloors() { floorsOpen_ = false; }

private:
    bool contentHidden(const QString &contentId) const;

    TransportContext context_;
    AreaBoardPort &port_;
    ContactStanding &contacts_;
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
