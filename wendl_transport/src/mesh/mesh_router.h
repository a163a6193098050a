#pragma once

// The one object per running transport that owns the mesh: the live links of every medium, the
// signed frames it floods, the persisted transit queue, peers and routes, and the state the
// receiving, public-area, area-voice and self-test steps work on. Everything runs on the event
// loop; reentrancy is guarded by state, never by locks.

#include "core/async.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "mesh/area/area_voice_link.h"
#include "mesh/area/public_area.h"
#include "talkie/talkie_floor.h"
#include "mesh/mesh_direct_egress.h"
#include "mesh/mesh_direct_ingress.h"
#include "mesh/mesh_received_lifetime.h"
#include "mesh/mesh_received_recipient.h"
#include "mesh/mesh_link.h"
#include "mesh/mesh_peer.h"
#include "mesh/mesh_public_tunnel.h"
#include "mesh/mesh_router_deps.h"
#include "mesh/mesh_self_test_policy.h"
#include "mesh/router_state.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace wendl {

class AreaUpdateJournal;
class MeshIdentity;
struct MeshLinkLapse;

struct MeshRouterDiagnostics {
    int fastLinks = 0;
    int slowLinks = 0;
    // Peers whose current hop count is exactly 1, and 2 or more.
    int neighbours = 0;
    int relayedPeers = 0;
    std::optional<std::int64_t> maximumRouteHops;
    int queued = 0;
};

struct MeshLinkOptions {
    LinkBandwidth bandwidth = LinkBandwidth::high;
    // None: the default write timeout.
    std::optional<Micros> sendTimeout;
    // Only for links that check a validity test per write; must not write once the test fails.
    MeshGuardedWrite writeGuardedPrioritized;
};

struct MeshDirectEgressOptions {
    std::optional<QString> linkId;
    bool requireGuardedWriter = false;
};

struct MeshDirectSendOptions {
    MeshCurrent current;
    TransmissionPriority priority = TransmissionPriority::message;
    // The time the caller still allows; read before every attempt.
    std::function<Micros()> remainingLifetime;
};

struct MeshSendOptions {
    bool bulk = false;
    // Completing it aborts the receipt wait; only with waitForReceipt.
    std::optional<Future<void>> cancelled;
    bool large = false;
    // None: 86,400 s.
    std::optional<Micros> lifetime;
    // A custody reference, 1 to 128 characters; never with bulk.
    std::optional<QString> localReference;
    std::optional<TransmissionPriority> priority;
    std::optional<PeerProfile> recipientProfile;
    bool waitForAllLinks = true;
    bool waitForReceipt = false;
};

struct MeshRetainOptions {
    // The frame as received, for custody; none: the frame itself.
    std::optional<Json> custodyIncoming;
    std::optional<QString> ingressLink;
    std::optional<MeshLinkGeneration> ingressGeneration;
    // The frame's body, parsed, when the caller has it (also `custodyIncoming`'s); none: parsed
    // from the frame.
    std::shared_ptr<const Json> body;
};

struct MeshFloodOptions {
    MeshCurrent current;
    std::optional<QString> except;
    std::optional<QString> only;
    bool waitForAllLinks = true;
    // The frame's body, parsed, when the caller has it; none: parsed from the frame.
    std::shared_ptr<const Json> body;
    // A copy with fewer hops than one of the same packet that may still wait on a link: there it
    // is written once that write has ended, where it would otherwise share it.
    bool afterPending = false;
    // Filled before the flood first waits: the links it found eligible and, of those, the ones a
    // data frame gave up on as saturated.
    struct Reach {
        int eligible = 0;
        int saturated = 0;
    };
    std::shared_ptr<Reach> reach;
};

// The wire bytes one flood built for its links, for each "highPath" value the links give the
// frame: links that take it with the same time left share them.
struct MeshFloodWire {
    // The body's "id", under which the packet's deadline is kept.
    QString packetId;
    struct Built {
        bool made = false;
        std::int64_t remainingMs = 0;
        std::optional<QByteArray> bytes;
    };
    std::array<Built, 2> byHighPath;
};

// How one flood ends: its link attempts report here, and `done` completes at the first that
// wrote (with `firstWrite`) or once every one has ended.
struct MeshFloodJoin {
    Completer<void> done;
    std::size_t remaining = 0;
    bool firstWrite = false;

    void attemptEnded(bool wrote)
    {
        --remaining;
        if (!done.isCompleted() && ((firstWrite && wrote) || remaining == 0)) {
            done.complete();
        }
    }
};

struct MeshDataFrameOptions {
    bool bulk = false;
    bool directOnly = false;
    bool large = false;
    bool publicFast = false;
    bool publicVoice = false;
    bool transient = false;
    bool wantCustody = false;
};

// Keeps a voice post's frame with its audio in place of the public store: (post id, stored text).
using MeshPersistVoice = std::function<QCoro::Task<>(QString id, QString text)>;

struct MeshPublishOptions {
    // Only on an ordinary post without a point.
    std::optional<MutualAid> aid;
    // The quick-message code; dropped on alerts.
    std::optional<std::int64_t> express;
    // Only on alerts.
    std::optional<SharedLocation> point;
    AreaReach reach = AreaReach::surroundings;
    bool sos = false;
    // A durable SOS carries all four or none.
    std::optional<QString> sosAlias;
    std::optional<Timestamp> sosCreated;
    std::optional<QString> sosId;
    std::optional<QString> sosName;
};

struct MeshPublishDetails {
    std::optional<MutualAid> aid;
    // The tunnel egress captured at the call, or empty.
    MeshRouterDeps::PublicTunnelEgress bridge;
    std::optional<std::int64_t> express;
    std::optional<SharedLocation> point;
    std::optional<QString> sosAlias;
    std::optional<Timestamp> sosCreated;
    std::optional<QString> sosId;
    std::optional<QString> sosName;
    std::optional<QString> voiceId;
};

// One publication: the flood it started and the post as published.
struct MeshPublication {
    Future<void> dissemination;
    AreaPost post;
};

struct MeshPublicRetainOptions {
    // The tunnel guard of a post that came through the public tunnel, or empty.
    MeshCurrent ingress;
    MeshPersistVoice persistVoice;
    bool received = false;
};

struct MeshRelayStatistics {
    int capacity = 0;
    int neighbours = 0;
    int queued = 0;
    std::int64_t relayed = 0;
};

class MeshRouter : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t defaultHopLimit = 7;
    static constexpr Micros defaultSendTimeout = std::chrono::seconds(5);
    static constexpr std::size_t queueCapacity = 512;
    static constexpr std::size_t bulkQueueCapacity = 448;
    static constexpr Micros seenWindow = std::chrono::seconds(86'400);
    static constexpr Micros routeLifetime = std::chrono::seconds(90);
    static constexpr Micros minAnnouncementInterval = std::chrono::seconds(30);
    static constexpr Micros maxAnnouncementInterval = std::chrono::seconds(60);
    static constexpr qsizetype maxFrameBytes = 23'552;
    static constexpr qsizetype maxStoredQueueFrameBytes = 70'656;
    static constexpr qsizetype maxPayloadBytes = 16'384;
    static constexpr qsizetype maxPacketIdLength = 128;
    // Writes in flight per link and writer: this many minus the priority's index.
    static constexpr int maxLinkWrites = 16;
    static constexpr std::int64_t maxLifetimeMs = 86'400'000;
    static constexpr Micros maxPacketLifetime = std::chrono::seconds(86'400);
    static constexpr std::size_t maxCustodians = 512;
    static constexpr int strangerDeposits = 2;
    static constexpr int contactDeposits = 5;
    static constexpr std::size_t maxStrangerDeposits = 256;
    static constexpr std::int64_t depositFreeLifetimeMs = 60'000;
    static constexpr std::size_t maxSeen = 8192;
    static constexpr std::size_t maxDelivered = RouterState::maxDelivered;
    static constexpr std::size_t maxRateKeys = 1024;
    static constexpr int retryBudget = 32;
    static constexpr Micros receiptWait = std::chrono::seconds(90);
    static constexpr Micros bulkReceiptWait = std::chrono::seconds(60);
    static constexpr Micros directIngressLifetime = std::chrono::seconds(90);
    static constexpr std::size_t maxPublicPosts = 128;
    static constexpr std::size_t maxAreaFlags = 512;
    static constexpr Micros postPause = std::chrono::seconds(15);
    static constexpr Micros alertPause = std::chrono::seconds(120);
    static constexpr Micros externalBudget = std::chrono::seconds(300);
    static constexpr Micros externalCost = std::chrono::seconds(60);
    static constexpr int maxInventoryPosts = 24;
    static constexpr int maxInventoryEntries = 8;
    static constexpr qsizetype maxInventoryIdLength = 128;
    static constexpr std::int64_t controlLifetimeMs = 60'000;

    explicit MeshRouter(MeshRouterDeps deps, QObject *parent = nullptr);
    ~MeshRouter() override;

    // Restores the persisted records, then starts the one-second timer. Bad records are removed
    // from their store; start itself does not fail on them.
    QCoro::Task<> start();
    // Stops the router for good; pending receipt waits fail with "Router disposed".
    QCoro::Task<> dispose();
    bool isDisposed() const { return state_._disposed; }

    const MeshIdentity &identity() const { return *identity_; }
    // Frames signed before the change keep their signer.
    void setIdentity(const MeshIdentity &identity) { identity_ = &identity; }

    MeshRouterDiagnostics diagnostics() const;

    // Links. addLink replaces an earlier registration under the same id and completes once the
    // link was greeted and a forced retry pass ran.
    QCoro::Task<> addLink(QString linkId, MeshLinkWrite write, MeshLinkMedium medium,
                          MeshPrioritizedWrite writePrioritized, MeshLinkOptions options = {});
    void removeLink(const QString &linkId);
    bool hasLink(const QString &linkId) const { return state_._writers.contains(linkId); }
    bool hasLinks() const { return !state_._writers.empty(); }
    QSet<QString> activeLinkIds() const;
    // Every frame a link receives goes here; frames the router may not admit are dropped
    // silently, decoding errors ("Invalid mesh envelope", ...) reach the caller.
    QCoro::Task<> _receive(QString linkId, QByteArray bytes)
    {
        return _receive(std::move(linkId), std::move(bytes), MeshCurrent{}, std::nullopt);
    }

    // Routes.
    bool hasRoute(const QString &peerId) const;
    std::optional<std::int64_t> routeHops(const QString &peerId) const;
    bool hasHighBandwidthRoute(const QString &peerId) const;
    // The profile of the peer table's entry for `aliasId`, or none.
    std::optional<PeerProfile> peerProfile(const QString &aliasId) const;
    // A copy of the peer table, in table order.
    QList<MeshPeer> peers() const;

    // ArgumentError "Outside presence budget" outside 30 s to 60 s; a disposed router keeps its
    // interval.
    void setAnnouncementInterval(Micros interval);
    Micros announcementInterval() const { return state_._announcementInterval; }

    // `decodedBody`: the frame's body, parsed, when the caller has it.
    static TransmissionPriority framePriority(const Json &frame, const Json *decodedBody = nullptr);

    // Direct routes.
    QSet<QString> directLinkIds(const QString &peerId) const;
    std::optional<MeshDirectEgress> directEgress(const QString &peerId,
                                                 MeshDirectEgressOptions options = {}) const;
    bool ownsDirectEgress(const MeshDirectEgress &egress) const;
    // Seals `payload` for the recipient and writes it over one direct link only; completes when a
    // link accepted it. MeshDirectRouteUnavailable "No direct route", ArgumentError "Invalid packet
    // lifetime" / "Mesh frame too large" / "Mesh packet too large", StateError "Unknown recipient" /
    // "Direct delivery unavailable" / "Direct lifetime clock moved backwards".
    QCoro::Task<> sendDirect(QString recipientId, QByteArray payload,
                             std::function<bool(const QString &linkId)> linkFilter,
                             const MeshIdentity *sender, Micros lifetime,
                             std::optional<PeerProfile> recipientProfile,
                             MeshDirectSendOptions options = {});

    // Sending and housekeeping. send signs, seals, queues and floods a packet for `recipientId`;
    // completes when the flood is done or, with waitForReceipt, when the receipt arrives.
    // ArgumentError "Cancellation requires a receipt wait" / "Invalid local custody reference" /
    // "Invalid packet lifetime" / "Mesh frame too large", StateError "Unknown recipient" / "No high
    // bandwidth route" / "Transit queue full" / "Delivery session closed before receipt" / "Router
    // disposed", TimeoutError "Mesh receipt timed out" / "Mesh packet expired".
    QCoro::Task<> send(QString recipientId, QByteArray payload, const MeshIdentity *sender = nullptr,
                       MeshSendOptions options = {});
    QCoro::Task<> announce();

    // Departures. isDeparted holds while a departure for the peer lies ahead; retireAlias floods
    // one leave signed by `alias` and forgets the alias at once.
    bool isDeparted(const QString &peerId) const;
    QCoro::Task<> retireAlias(const MeshIdentity &alias);

    // Seals `payload` as a transient packet (20 s, no queue, no receipt) and floods it while
    // `current` holds. ArgumentError "Unbound transient recipient".
    QCoro::Task<> sendTransient(QString recipientId, QByteArray payload, MeshCurrent current,
                                const MeshIdentity *sender, PeerProfile recipientProfile);
    // The same packet built and handed to the links before it returns; the flood goes on by
    // itself. Errors of building it raise here.
    void queueTransient(const QString &recipientId, const QByteArray &payload, MeshCurrent current,
                        const MeshIdentity *sender, PeerProfile recipientProfile);

    // Self test. sendSelfTest answers whether a packet was flooded; ArgumentError "Invalid
    // self-test probe" / "Invalid self-test response".
    QCoro::Task<bool> sendSelfTest(int capabilities, SelfTestMedium medium, bool twoHop, std::int64_t sequence,
                                   QString token, std::optional<MeshSelfTestEvent> responseTo = std::nullopt);
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent event, int capabilities);
    QCoro::Task<> retryPending(bool force = false);
    QCoro::Task<> tick();

    // The lifetime of a decoded body in milliseconds. FormatError "Invalid mesh lifetime/version",
    // "Invalid control lifetime", "Invalid self-test lifetime".
    static std::int64_t _lifetime(const Json &body);

    // The retained public post of `id` rebuilt from its frame while it has not expired, or none.
    // Also the author-update journal's lookup of original posts.
    std::optional<AreaPost> _originalPublicPost(const QString &id) const;

    // Public area. publish runs in the publication chain and returns the post once its flood
    // started. ArgumentError "Aid requires an ordinary post without location" / "Invalid durable
    // public SOS", StateError "SOS signing identity unavailable" / "SOS identifier has different
    // content" / "SOS no longer retained" / "Public rate limit" / "Public SOS expired" / "Public
    // area full", or the post's format error.
    QCoro::Task<AreaPost> publish(QString text, bool alert, MeshPublishOptions options = {});
    // The retained unexpired posts in retention order, each with its updates attached.
    QList<AreaPost> publicHistory() const;
    // Forgets every retained post, flag, update and inventory; the ids stay seen.
    QCoro::Task<> clearPublicHistory();
    // Runs one outside publication in the chain within its budget. StateError "External public
    // publication retired" / "Public rate limit", or the publication's own failure.
    QCoro::Task<> publishExternalPublic(std::function<bool()> allowed, std::function<QCoro::Task<>()> publication);
    // How many peers accepted the retained public post or update of `id`, from its frame's local
    // "_accepted" map; 0 when nothing is retained under that id.
    int publicAcceptedCount(const QString &id) const;
    // Routed visible peers at most `reach` hops away (unknown counts as 7).
    int estimatedAudience(AreaReach reach) const;
    MeshRelayStatistics relayStatistics() const;

    // Flags. flagPublic raises the device's flag on a retained post once; StateError "Flag rate
    // limit" / "Flag proof unavailable".
    QCoro::Task<> flagPublic(QString postId);
    // The retained flags in retention order.
    std::vector<AreaFlag> areaFlags() const;

    // Author updates. StateError "Original public message unavailable" / "Public update id has
    // different content" / "Public update unavailable" / "Original signing identity unavailable" /
    // "Public rate limit", ArgumentError "Invalid public update id".
    QCoro::Task<AreaPost> publishUpdate(QString originalId, QString text, std::optional<QString> updateId,
                                        AuthorUpdateStatus status);

    // The public tunnel. receivePublicTunnel feeds a frame that came through the tunnel from
    // `sourceId` into the receive pipeline while the packet stays current; claimExternalPublicIngress
    // rations the outside public frames the far side admits.
    QCoro::Task<> receivePublicTunnel(QString sourceId, std::shared_ptr<const MeshPublicTunnelPacket> packet);
    bool claimExternalPublicIngress(const QString &source, bool authored, const QString &linkKey);

    // Area voice and the talk floor. Every route is empty or refused while area voice is
    // unavailable or the router is disposed.
    std::vector<AreaVoiceLink> areaVoiceLinks() const;
    QSet<QString> areaVoiceLinkIds(const QString &peerId) const;
    std::optional<AreaVoiceLink> areaVoiceIngress(const MeshPeer &peer) const;
    // StateError "Public voice direct link unavailable", or the direct send's failures.
    QCoro::Task<> sendAreaVoice(QString peerId, AreaVoiceControl control, QString linkId);
    QCoro::Task<> sendTalkieFloor(TalkieFloorSignal signal, std::function<bool()> valid, PeerProfile profile,
                                  const MeshIdentity &identity);
    // Publishes a recorded clip's post once under `id`, or returns the retained one. FormatError
    // "Invalid inventory ID", StateError "Public voice admission retired" / "Public voice no longer
    // retained" / "Public voice original unavailable" / "Public voice identifier has different
    // content", or the publication's failure.
    QCoro::Task<AreaPost> publishVoiceOnce(QString id, QString text, std::function<bool()> admission,
                                           MeshPersistVoice store, AreaVoiceDescriptor descriptor);

    // Delivery tokens. The tests never raise; a false answer for a lasting reason stays false.
    bool ownsDirectIngress(const MeshDirectIngress &ingress) const;
    std::function<bool(const std::shared_ptr<const MeshDirectIngress> &ingress)> directIngressOwnership() const;
    std::shared_ptr<MeshReceivedLifetime> receivedLifetime(const MeshPeer &peer);
    bool ownsReceivedRecipient(const MeshPeer &peer) const;
    bool receivedForCurrentIdentity(const MeshPeer &peer) const;

Q_SIGNALS:
    // Peers, routes, links, flags or the queue may have changed.
    void changes();
    // One accepted self-test packet.
    void selfTestEvent(const wendl::MeshSelfTestEvent &event);

private:
    friend class MeshRouterTestAccess;
    friend class MeshRouterReceivedLifetime;
    friend class MeshSelfTestSession;

    struct LinkEntry {
        QString id;
        MeshLinkWriter writer;
    };

    Timestamp now() const { return deps_.now(); }
    void emitChanges();
    bool isOwnIdentity(const QString &id) const;
    Micros linkTimeout(const QString &linkId) const;
    bool isCurrentRoute(const QString &linkId, Timestamp time) const;
    // Whether `linkId` is among directLinkIds(peerId), without building the set.
    bool hasDirectLink(const QString &peerId, const QString &linkId) const;
    // directLinkIds(peerId) in order.
    QStringList _sortedDirectLinks(const QString &peerId) const;
    std::optional<std::int64_t> _currentHopCount(const QString &peerId) const;
    void dropUnresponsive(const QString &linkId, const MeshLinkWriter &writer);
    // A write on `linkId` that timed out is still held by its writer.
    bool _linkStalled(const QString &linkId) const { return state_._stalledWrites.contains(linkId); }
    // Records a timed-out write still pending until it settles.
    void _noteStalled(const QString &linkId, const Future<void> &invoke);

    // Restore. Stored update frames found among the posts are handed on as (id, frame, deadline).
    struct StoredUpdate {
        QString id;
        Json frame;
        Timestamp deadline;
    };
    QCoro::Task<std::vector<StoredUpdate>> _restorePublicPosts();
    QCoro::Task<> _restoreUpdates(std::vector<StoredUpdate> updates);
    QCoro::Task<> _restoreFlags();
    QCoro::Task<> _restoreQueue();

    // Presence and departures.
    // `frame` is the envelope as it came, kept for replay.
    QCoro::Task<> _receivePresence(QString linkId, Json envelope, Json body, QString packetId, QString senderId,
                                   std::int64_t hops, std::int64_t lifetimeMs, QByteArray frame);
    QCoro::Task<> _receiveLeave(QString linkId, Json envelope, QString packetId, QString senderId,
                                std::int64_t nextHops);
    void _rememberDeparture(const QString &aliasId, Json leave);
    // Drops a peer's rows from the route, path, voice and presence tables (not from _peers).
    void _dropPeerRows(const QString &peerId);
    // Drops the peers not seen within the route lifetime, with their rows, and the rows of ids
    // that never became peers; true when it dropped any.
    bool _expirePeers(Timestamp time);

    // Links and writing.
    QCoro::Task<> _sendDepartures(QString linkId);
    QCoro::Task<> _replayPresences(QString linkId);
    // Writes `frames` one by one on a link just added; a failed write drops the link.
    QCoro::Task<> _writeGreeting(QString linkId, std::vector<Json> frames);
    Json _forLink(const Json &frame, const QString &linkId) const;
    // The packet's time left by its deadline, in milliseconds; 0 without a deadline.
    std::int64_t _remainingMs(const Json &body) const;
    std::int64_t _remainingMs(const QString &packetId) const;
    // `body`: the frame's body, parsed, when the caller has it.
    std::optional<QByteArray> _wireFrame(Json frame, const MeshCurrent &localCurrent = {},
                                         const Json *body = nullptr) const;
    // `wire`: the bytes the same flood built for its other links, shared where they match.
    std::optional<QByteArray> _wireForLink(const Json &frame, const QString &linkId,
                                           const MeshCurrent &localCurrent = {},
                                           const Json *body = nullptr, MeshFloodWire *wire = nullptr) const;
    // Whether `priority` finds no free write slot on the link and writer.
    bool _linkSaturated(const LinkEntry &link, TransmissionPriority priority) const;
    // The waiting list of the link's registered writer, made when missing.
    std::shared_ptr<MeshLinkWaiting> _linkWaitingFor(const LinkEntry &link);
    // Wakes the floods waiting on the link (or on every link) and forgets their list.
    void _closeLinkWaiting(const QString &linkId);
    void _closeAllLinkWaiting();
    std::optional<Future<void>> _writeLink(const LinkEntry &link, const QString &packetId,
                                           QByteArray bytes, MeshCurrent current,
                                           TransmissionPriority priority);
    // One write entered in _linkWrites under `key`: the writer's task bounded by the link's
    // timeout, `done` settled with its outcome, then its place freed.
    QCoro::Task<> _performLinkWrite(LinkEntry link, MeshLinkWriteKey key, std::uint64_t serial, QByteArray bytes,
                                    MeshCurrent current, TransmissionPriority priority, Completer<void> done,
                                    std::shared_ptr<MeshLinkWaiting> waiting);
    // A write whose timeout passed while its writer still held it.
    static void _lapseLinkWrite(const std::shared_ptr<MeshLinkLapse> &lapse);
    // Takes a settled write out of _linkWrites (unless a newer one holds its key) and frees its place.
    static void _endLinkWrite(const QPointer<MeshRouter> &router, const MeshLinkWriteKey &key, std::uint64_t serial,
                              MeshLinkWaiting &waiting);
    void _releaseStalled(const QString &linkId);
    QCoro::Task<> _invokeLink(QString linkId, MeshLinkWriter expected, QByteArray bytes,
                              TransmissionPriority priority, MeshCurrent current = {});
    // The task of the link's writer (its guarded form with `current`, else its prioritized form
    // where it has one) for `bytes`, started; `keep` holds that writer while the task runs.
    // StateError when `expected` no longer holds the link or the link stalled.
    QCoro::Task<> _startLinkWrite(const QString &linkId, const MeshLinkWriter &expected, QByteArray bytes,
                                  TransmissionPriority priority, const MeshCurrent &current,
                                  std::shared_ptr<const void> &keep);
    // After a guarded write: MeshDirectRouteUnavailable once the router, the registration or the
    // route is gone.
    static void _checkGuardedWrite(const QPointer<MeshRouter> &router, const QString &linkId,
                                   const MeshLinkWriter &expected, const MeshCurrent &current);
    static TransmissionPriority _dataPriority(const Json &frame, bool bulk);
    static const char *_priorityName(TransmissionPriority priority);
    bool _freshFastLink(const QString &linkId) const;

    // Direct sending.
    // One link's write of a direct or fast send, within the link's timeout; a link that stalls is
    // noted and, while its generation holds, dropped as unresponsive. TimeoutError `timedOut`
    // when it stalled.
    QCoro::Task<> _writeWithin(QString link, MeshLinkWriter writer, QByteArray bytes, TransmissionPriority priority,
                               MeshCurrent writeCurrent, MeshLinkGeneration generation, QString timedOut);
    // The sealed, signed data frame of a direct send, before its hop limit and remaining time.
    // StateError "Unknown recipient" without the recipient's keys.
    Json _directDataFrame(const QString &recipientId, std::optional<PeerProfile> recipientProfile,
                          const QByteArray &payload, const MeshIdentity *sender, Micros lifetime,
                          TransmissionPriority priority, bool publicVoice);
    QCoro::Task<> _sendDirect(QString recipientId, QByteArray payload,
                              std::function<bool(const QString &linkId)> linkFilter,
                              const MeshIdentity *sender, Micros lifetime,
                              std::optional<PeerProfile> recipientProfile,
                              MeshDirectSendOptions options, bool publicVoice);

    // Sealing.
    QCoro::Task<std::pair<QString, Json>> _encryptedDataFrame(QString recipientId,
                                                              PeerProfile recipientProfile,
                                                              QByteArray payload,
                                                              const MeshIdentity *sender,
                                                              PeerProfile ownProfile,
                                                              Micros lifetime,
                                                              MeshDataFrameOptions options);
    std::pair<QString, Json> _encryptedDataFrameNow(const QString &recipientId, const PeerProfile &recipientProfile,
                                                    const QByteArray &payload, const MeshIdentity *sender,
                                                    const PeerProfile &ownProfile, Micros lifetime,
                                                    MeshDataFrameOptions options);
    static QCoro::Task<crypto::SecretBytes> _recipientSecret(const crypto::X25519KeyPair *keys,
                                                             QByteArray otherKey, QString packetId);
    static crypto::SecretBytes _recipientSecretNow(const crypto::X25519KeyPair *keys, const QByteArray &otherKey,
                                                   const QString &packetId);
    // The frame of a transient packet, admitted and given its deadline; none when `current` no
    // longer holds or the packet is not admitted.
    std::optional<Json> _transientFrame(const QString &recipientId, const QByteArray &payload,
                                        const MeshCurrent &current, const MeshIdentity *sender,
                                        PeerProfile recipientProfile);
    PeerProfile _profile() const;

    // Custody and deposits.
    bool _admitRelayDeposit(const QString &packetId, const Json &body);
    QCoro::Task<> _notifyCustody(QString packetId, Json frame);
    // The frame to keep, with "_custody" when the author asked for it.
    // `incoming` none: the frame itself; `body`: the frame's parsed body, when the caller has it.
    QCoro::Task<Json> _prepareCustody(QString packetId, Json frame, std::optional<Json> incoming,
                                      std::shared_ptr<const Json> body = {});
    QCoro::Task<> _sendCustody(QString linkId, QString packetId, Json incoming);
    QCoro::Task<> _sendReceipt(const MeshIdentity *recipient, QString packetId, QString senderId);
    QCoro::Task<> _replayForwardedReceipt(QString linkId, QString packetId, QString senderId, QString to);
    QCoro::Task<> _receiveReceipt(QString linkId, Json envelope, Json body, QString packetId, QString senderId,
                                  std::int64_t nextHops);
    QCoro::Task<> _receiveCustody(QString linkId, Json body, QString senderId);
    QCoro::Task<> _acceptCustody(QString linkId, Json body, QString senderId);

    // Public posts.
    // The tunnel egress for the frames of one call; empty while no tunnel carries public frames.
    MeshRouterDeps::PublicTunnelEgress _capturePublicTunnelEgress();
    QCoro::Task<MeshPublication> _publish(QString text, bool alert, MeshPersistVoice persistVoice, AreaReach reach,
                                          bool sos, std::optional<AreaVoiceDescriptor> voice,
                                          MeshPublishDetails details = {});
    // Runs `action` once every earlier public publication has settled; its failure reaches the
    // caller only.
    QCoro::Task<> _serializePublic(std::function<QCoro::Task<>()> action);
    static AreaPost _finishPublication(const MeshPublication &record) { return record.post; }
    MeshPublication _disseminate(AreaPost post, Json frame);
    // False when the guard refused the write or the post's own eviction removed it.
    QCoro::Task<bool> _retainPublic(QString id, Json frame, MeshPublicRetainOptions options = {});
    QCoro::Task<bool> _putPublicFrame(FeatureBackedMeshStore *store, QString id, QString text, MeshCurrent guard,
                                      QSet<QString> evictions = {});
    QCoro::Task<> _evictPublicOverflow();
    std::optional<Json> _cachedFrame(const QString &id) const;
    QCoro::Task<> _clearPublicHistory();
    bool _reserveExternalPublic(Timestamp now);
    bool _publicLinkAllowed(const Json &frame, const Json &body, const QString &linkId, bool incoming = false) const;
    PeerProfile _publicAuthor() const;
    // The body's "profile": exactly "id", "name" and "identity".
    static Json _minimalProfile(const PeerProfile &profile);

    // The public tunnel.
    static bool _publicTunnelKind(const Json &body);
    void _offerPublicTunnel(const MeshRouterDeps::PublicTunnelEgress &egress, const Json &frame, const Json &body,
                            bool sosOnly = false);
    void _offerLinkedSosCopies(const MeshRouterDeps::PublicTunnelEgress &egress, const AreaPost &post);
    // The smallest of the body's reach, the frame's hop limit and the limit for the links held.
    std::int64_t _tunnelHopLimit(const Json &frame, const Json &body) const;
    std::optional<AreaPost> _offeredSos(const QString &offerId, const Json &body) const;
    bool _claimSosCopy(const QString &offerId, const Json &body);

    // Public ingress: the "public" and "areaFlag" rows of the receive pipeline.
    QCoro::Task<> _receivePublic(QString linkId, Json envelope, Json body, QString packetId, QString senderId,
                                 std::int64_t nextHops, MeshCurrent tunnelCurrent,
                                 MeshRouterDeps::PublicTunnelEgress egress);
    QCoro::Task<> _receiveAreaFlag(QString linkId, Json envelope, Json body, QString packetId, PeerProfile sender,
                                   QString senderId, std::int64_t nextHops, MeshCurrent tunnelCurrent,
                                   MeshRouterDeps::PublicTunnelEgress egress);

    // Area voice routes.
    bool _areaVoiceOn() const;
    std::vector<QString> _voiceFastRoutes(const QString &peerId) const;
    AreaVoiceLink _areaVoiceLink(const QString &peerId, const QString &linkId) const;
    AreaVoiceLink _fastVoiceLink(const QString &peerId, const QString &linkId) const;
    QCoro::Task<> _sendFastVoice(QString peerId, QString linkId, MeshLinkGeneration generation,
                                 AreaVoiceControl control);
    std::optional<Json> _retainedVoiceFrame(const QString &id) const;
    QCoro::Task<AreaPost> _resumeVoicePost(QString id, Json frame, QString text, AreaVoiceDescriptor descriptor,
                                           std::function<bool()> admission);

    // Inventories.
    QCoro::Task<> _sendPublicInventory(QString linkId);
    QCoro::Task<> _sendUpdateInventory(QString linkId, QStringList offered);
    // `offers`: "flagPosts" or "updatePosts" (by `offerKey`) when not empty.
    QCoro::Task<> _sendPublicControl(QString linkId, QString kind, QStringList ids, QString offerKey,
                                     TextMap<QString> offers);
    QCoro::Task<> _receivePublicControl(QString linkId, Json body, std::int64_t hops);
    QCoro::Task<> _servePublicRequest(QString linkId, QStringList ids);
    // Writes one frame within the link's send timeout; a failed write drops the link and answers false.
    QCoro::Task<bool> _writePublicBounded(QString linkId, MeshLinkWriter writer, QByteArray bytes,
                                          TransmissionPriority priority);
    QCoro::Task<> _requestKnownFlags(QString linkId);
    bool _claimPublicRate(const QString &key, bool alert, std::optional<int> maximum = std::nullopt)
    {
        return _claimRate(state_._publicRates, key, alert, maximum);
    }

    // Flags.
    QCoro::Task<bool> _retainFlag(Json frame, Json body, PeerProfile flagger, QString source, Timestamp deadline,
                                  MeshCurrent current = {}, bool persist = true);
    void _dropFlag(const QString &id);

    // Transient frames and ingress budgets.
    bool _admitEphemeral(TextMap<Timestamp> &table, const QString &packetId, Timestamp deadline);
    bool _admitTransient(const QString &packetId, Timestamp deadline);
    bool _admitVoiceTransient(const QString &packetId, Timestamp deadline);
    bool _claimTransientIngress(const QString &linkId, qsizetype bytes);
    bool _floorLinkAllowed(const Json &envelope, const Json &body, const QString &linkId, bool incoming) const;
    QCoro::Task<> _receiveTalkieFloor(QString linkId, Json envelope, Json body, QString packetId, PeerProfile sender,
                                      QString senderId, std::int64_t nextHops, std::int64_t lifetimeMs);
    QCoro::Task<> _receiveTransient(QString linkId, Json envelope, Json body, QString packetId, QString kind,
                                    PeerProfile sender, QString senderId,
                                    std::optional<MeshLinkGeneration> generation, std::int64_t nextHops,
                                    std::int64_t lifetimeMs);
    QCoro::Task<> _deliverTransient(QString linkId, Json body, PeerProfile sender, QString senderId,
                                    QString packetId, QString kind, std::optional<MeshLinkGeneration> generation,
                                    std::int64_t lifetimeMs);
    QCoro::Task<> _forwardFastVoice(Json envelope, QString recipientId, QString linkId);

    // Self test.
    QCoro::Task<> _receiveSelfTest(QString linkId, Json envelope, Json body, QString senderId, std::int64_t hops,
                                   std::int64_t hopLimit);

    // The queue.
    QCoro::Task<> _retain(QString packetId, Json frame, bool bulk, MeshRetainOptions options = {});
    QCoro::Task<> _flood(Json frame, MeshFloodOptions options = {});
    // `frame`, `wire` and `join` are shared by the flood's links; the attempt's end is reported to `join`.
    QCoro::Task<> _floodLink(LinkEntry link, std::shared_ptr<const Json> frame, QString packetId,
                             TransmissionPriority priority, MeshCurrent current, bool dataKind,
                             std::shared_ptr<const Json> body, std::shared_ptr<MeshFloodWire> wire,
                             std::shared_ptr<MeshFloodJoin> join, bool afterPending = false,
                             std::shared_ptr<MeshFloodOptions::Reach> reach = nullptr);
    void _scheduleRetry(const QString &packetId);
    // The stored row of a queued frame: the frame with its deadline.
    QString _queueRowText(const QString &packetId, Json frame) const;
    // Gives a queued frame fewer hops, in memory and in its stored row.
    QCoro::Task<> _lowerQueuedHops(QString packetId, std::int64_t hops);
    QCoro::Task<> _retryPass(bool force);
    void _dropQueued(const QString &packetId);
    // The queued frame's parsed body, parsed once and kept while the frame is queued.
    std::shared_ptr<const Json> _queuedBody(const QString &packetId, const Json &frame);
    QCoro::Task<> _removeQueueRow(QString packetId);
    void _pruneSeen();
    // Drops seen ids past the window or over the bound and the hop counts kept for them.
    void _cutSeen(Timestamp time);

    // Receiving.
    // The public tunnel's entry: `tunnelCurrent` stands in for the registered link.
    QCoro::Task<> _receive(QString linkId, QByteArray bytes, MeshCurrent tunnelCurrent,
                           std::optional<Timestamp> tunnelDeadline = std::nullopt);
    QCoro::Task<> _admitted(QString linkId, Json envelope, Json body, QString packetId, QString kind,
                            std::optional<MeshLinkGeneration> generation, MeshCurrent tunnelCurrent,
                            std::optional<Timestamp> tunnelDeadline, std::int64_t lifetimeMs,
                            MeshRouterDeps::PublicTunnelEgress egress, QByteArray frame);
    QCoro::Task<> _answerDuplicateData(QString linkId, QString packetId, Json envelope, QString senderId, QString to,
                                       std::optional<std::int64_t> loweredHops);
    QCoro::Task<> _relay(QString linkId, Json envelope, Json body, QString packetId,
                         std::optional<MeshLinkGeneration> generation, std::int64_t nextHops);
    QCoro::Task<> _deliverData(QString linkId, Json body, PeerProfile sender, QString senderId, QString packetId,
                               std::optional<MeshLinkGeneration> generation, std::optional<Timestamp> directHeard,
                               std::int64_t lifetimeMs);
    // After the node took a delivered packet: it counts as delivered, and a routed one is receipted.
    QCoro::Task<> _afterDataHandOver(QCoro::Task<> handed, const MeshIdentity *recipient, QString key,
                                     QString packetId, QString senderId, bool directOnly);
    // Ties `peer`, a delivery's sender, to the own identity the packet was addressed to.
    void _bindReceived(MeshPeer &peer, const MeshIdentity &recipient, PeerProfile sender, const QString &senderId,
                       Timestamp deadline, std::int64_t lifetimeMs);
    // The plaintext of a sealed body for `recipient`; none when "data" is too short to hold a
    // seal. FormatError "Invalid mesh data authentication".
    QCoro::Task<std::optional<QByteArray>> _openSealed(Json body, const MeshIdentity *recipient, QString packetId,
                                                       QString senderId);
    std::optional<QByteArray> _openSealedNow(const Json &body, const MeshIdentity *recipient, const QString &packetId,
                                             const QString &senderId);
    bool _claimRate(TextMap<std::vector<Timestamp>> &table, const QString &key, bool alert,
                    std::optional<int> maximum = std::nullopt);
    const MeshIdentity *_recipientIdentity(const QString &id) const;
    std::optional<Micros> _remainingReceived(const MeshPeer &peer);
    bool _ownsReceivedProofAt(const MeshReceivedRecipient &binding, Timestamp time) const;

    MeshRouterDeps deps_;
    const MeshIdentity *identity_;
    RouterState state_;
    // The protocol clock with the timers of deps_.time, as the journal reads time.
    std::unique_ptr<TimeSource> protocolTime_;
    std::unique_ptr<AreaUpdateJournal> _areaUpdates;
    MeshLinkGeneration nextGeneration_ = 0;
    std::uint64_t nextWriteSerial_ = 0;
    bool changesClosed_ = false;
};

} // namespace wendl
