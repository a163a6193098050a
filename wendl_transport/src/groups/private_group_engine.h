#pragma once

#include "core/async.h"
#include "core/async_mutex.h"
#include "core/json.h"
#include "core/liveness.h"
#include "core/ordered_map.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"
#include "groups/group_attachment.h"
#include "groups/group_media_parcel.h"
#include "groups/group_media_scope.h"
#include "groups/group_message_index.h"
#include "groups/group_send_index.h"
#include "groups/group_store.h"
#include "groups/journaled_map.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/area/author_update.h"
#include "safety/arrival_check_in.h"
#include "safety/shared_location.h"
#include "session/transmission_scheduler.h"
#include "talkie/talkie_floor.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {

// The body text of a group packet {"body", "signature"}, and the body object; FormatError
// "Invalid group packet" for any other shape.
QString groupPacketBodyText(const Json &packet);
Json groupPacketBody(const Json &packet);
// 1 to 256 characters without "|".
bool validGroupPacketId(const QString &id);

// What the engine is built over; every member is required.
struct PrivateGroupEngineInputs {
    using StillValid = std::function<bool()>;
    std::shared_ptr<const MeshIdentity> identity;
    GroupStore *store = nullptr;
    std::function<PeerProfile()> localProfile;
    std::function<QList<PeerProfile>()> reachablePeers;
    std::function<QList<PeerProfile>()> groupContacts;
    std::function<bool(const QString &peerId)> blocked;
    std::function<bool(const PrivateGroup &group)> groupPermitted;
    std::function<std::int64_t(const QString &peerId)> peerRevision;
    std::function<std::int64_t()> policyRevision;
    std::function<void(std::exception_ptr error)> reportError;
    std::function<void(const PrivateGroup &group, const Json &message)> onGroupMessage;
    std::function<QCoro::Task<>(QString peerId, QByteArray packet, TransmissionPriority priority)> sendPacket;
    std::function<QCoro::Task<bool>(QString peerId, QByteArray packet, TransmissionPriority priority,
                                    StillValid stillValid)>
        sendTextTunnel;
    std::function<QCoro::Task<>(QString peerId, QByteArray packet, StillValid stillValid)> sendTransient;
    std::function<void(const QString &groupId, const PeerProfile &author, const TalkieFloorSignal &signal)>
        onTalkieFloor;
    std::function<void()> onChanged;
    ProtocolNow now;
};

// What a post carries beside its group and text; every member is optional.
struct GroupPostRequest {
    std::optional<Timestamp> actionTime;
    std::optional<QString> actionToken;
    std::optional<GroupAttachment> attachment;
    // Asked before the post is made and again when its change commits.
    std::function<bool()> commitGuard;
    std::optional<std::int64_t> expectedEpoch;
    std::optional<ArrivalCheckIn> arrival;
    std::optional<QString> arrivalToken;
    std::optional<std::int64_t> express;
    std::optional<SharedLocation> location;
    bool meetingPoint = false;
    bool safetyStatus = false;
    std::optional<QString> safetyToken;
    bool sos = false;
    std::optional<QString> sosToken;
    std::optional<AuthorUpdate> sosUpdate;
    std::optional<QString> sosUpdateToken;
};

// Owns every private group of the local identity, its outgoing queue, receipts and seen table.
// Every mutation is one change in a single chain: all of it or nothing, and the store is written
// only for the records whose text changed.
class PrivateGroupEngine {
public:
    using Entry = std::shared_ptr<const Json>;
    using GroupRecord = std::shared_ptr<PrivateGroup>;
    using Groups = OrderedMap<QString, GroupRecord>;

    static constexpr int maxLiveGroups = 32;
    static constexpr int maxFinishedGroups = 32;
    static constexpr int maxQueue = 512;
    // Places of the queue that other authors' posts and receipts may hold, so that relaying never
    // starves the local user's own work.
    static constexpr int maxRelayed = 384;
    static constexpr int maxReceipts = 2048;
    static constexpr int maxSeen = 4096;
    static constexpr qsizetype maxPacketBytes = 16384;
    static constexpr qsizetype maxPacketIdLength = 256;
    static constexpr std::int64_t lifetimeMs = 86400000;
    static constexpr std::int64_t rateWindowMs = 60000;
    static constexpr int maxPacketsPerWindow = 120;
    // Packets handed to one peer within one rate window: a quarter below what its reception
    // admits, so that copies arriving bunched up are not refused.
    static constexpr int maxSendsPerWindow = maxPacketsPerWindow * 3 / 4;
    // The clock allowance a relayed packet's creation time is granted.
    static constexpr std::int64_t clockAllowanceMs = 600000;

    explicit PrivateGroupEngine(PrivateGroupEngineInputs inputs);
    PrivateGroupEngine(const PrivateGroupEngine &) = delete;
    PrivateGroupEngine &operator=(const PrivateGroupEngine &) = delete;
    virtual ~PrivateGroupEngine();

    // Replaces the whole state with what the store holds, purges once, then calls onChanged.
    // StateError "Group engine closed" after close.
    QCoro::Task<> start();
    // Waits for the changes queued so far, then refuses every later one.
    QCoro::Task<> close();
    // Empties every message list, the queued posts and receipts and the receipts table.
    // StateError "Unavailable group history retained" while anything is quarantined.
    QCoro::Task<> clearHistory();
    bool hasQuarantinedData() const { return !quarantine_.empty(); }
    bool isClosed() const { return closed_; }

    const Groups &groups() const { return groups_; }
    const QSet<QString> &quarantinedGroups() const { return quarantinedGroups_; }
    const OrderedMap<QString, QString> &quarantine() const { return quarantine_; }
    // Why a quarantined group was set aside, as the error's text.
    QString quarantineReason(const QString &groupId) const { return quarantineReasons_.value(groupId); }
    const OrderedMap<QString, Entry> &queue() const { return queue_.map(); }
    const OrderedMap<QString, Entry> &receipts() const { return receipts_.map(); }
    const OrderedMap<QString, std::int64_t> &seen() const { return seen_.map(); }
    std::int64_t localQueueOrder() const { return localQueueOrder_; }
    // How many queued entries the pumps have looked at to choose what to send, since the start.
    std::uint64_t pumpVisits() const { return pumpVisits_; }
    GroupStore &store() const { return *inputs_.store; }
    // What the engine was built over: its identity, local profile, clock and policy callbacks.
    const PrivateGroupEngineInputs &inputs() const { return inputs_; }
    PeerProfile localProfile() const { return inputs_.localProfile(); }
    // The protocol clock the engine dates and expires its messages by.
    Timestamp protocolNow() const { return inputs_.now(); }

    // A new group of the local user with `invitees` invited, each sent its own invitation.
    // ArgumentError "Invalid group members"; StateError "Unsupported or unconsented member",
    // "Group limit reached", "Group contact authorization required".
    QCoro::Task<std::shared_ptr<const PrivateGroup>> create(QString name, QList<PeerProfile> invitees);
    // Answers a pending invitation. StateError "No pending invitation", "Group contact
    // authorization required".
    QCoro::Task<> decide(QString groupId, bool accept);
    // Leaves an active group; the owner's leave closes it. Nothing for any other group.
    QCoro::Task<> leave(QString groupId);
    // Posts to every other joined member; returns the message id (the first one for a repeated
    // request token).
    QCoro::Task<QString> post(QString groupId, QString text, GroupPostRequest request = {});
    // Marks received messages read (all unread ones without `messageIds`) and sends read receipts.
    QCoro::Task<> markRead(QString groupId, std::optional<QSet<QString>> messageIds = std::nullopt);
    // Posts an arrival check-in again to the members whose delivery failed. StateError "Arrival
    // recipients changed", "Original arrival unavailable", "Group queue full".
    QCoro::Task<> retryArrival(QString groupId, QString messageId, std::int64_t epoch);
    // Sends a talk floor signal to every other joined member while `stillCurrent` holds; sends
    // nothing for a group that is not usable, and never fails for one.
    QCoro::Task<> sendTalkieFloor(QString groupId, TalkieFloorSignal signal, std::function<bool()> stillCurrent);

    // One group packet from `sender` (the peer that delivered it), without its "GROUP:" prefix.
    // `tunnelAdmission`, when given, says whether the tunnel that brought it may still deliver.
    QCoro::Task<> receive(PeerProfile sender, QByteArray packet, std::function<bool()> tunnelAdmission = {});

    // Verifies a manifest and its signature; a record with default local state (see
    // PrivateGroup::verifyManifest for the errors).
    static PrivateGroup _verifyManifest(const QString &manifest, const QString &signature)
    {
        return PrivateGroup::verifyManifest(manifest, signature);
    }

    // {"body", "signature"}: the body completed with "createdAt" and "lifetimeMs" and signed.
    Json _signed(Json body, std::optional<std::int64_t> remainingLifetimeMicros = std::nullopt) const;

    // Runs `body` as one change; see the class comment.
    using ChangeBody = std::function<QCoro::Task<>()>;
    QCoro::Task<> _change(ChangeBody body, std::function<bool()> canAdmit = {});

    // Inside a change: the group safe to mutate (a copy on the first edit), or null.
    PrivateGroup *_editGroup(const QString &groupId);
    // Inside a change: replaces `message` of `group` (as returned by _editGroup) by a copy.
    Json &_editMessage(PrivateGroup &group, const GroupMessage &message);

    // Queues a packet for delivery; a packet id already queued is ignored. FormatError "Invalid
    // packet ID", StateError "Group queue full".
    void _enqueue(const Json &packet, const QString &groupId, std::optional<TransmissionPriority> priority = {},
                  std::optional<QString> recipient = {}, std::optional<Json> recipientProfile = {});
    // Now plus 24 hours, in milliseconds.
    std::int64_t _expiry() const { return nowMs() + lifetimeMs; }
    // Drops expired or blocked state; run inside a change.
    void _purge();

    // Purges in a change, then pumps the queue to every reachable, unblocked peer. Does nothing
    // once closed; a failing purge reaches the caller.
    QCoro::Task<> flush();
    // Waits for the running pumps of `peerId`, then flushes again unless closed.
    QCoro::Task<> resumeAfterSessionLoss(QString peerId);
    // Starts a flush without waiting; its failure goes to reportError.
    void _kick();
    // The pump of (peer, membership flag, priority): the running one, or a new one that begins
    // after the caller's current step. Its future never fails.
    Future<void> _flushPeer(PeerProfile peer, bool membership,
                            TransmissionPriority priority = TransmissionPriority::message);
    // Whether `peer` may have the queued entry.
    bool _eligible(const Json &entry, const PeerProfile &peer) const;
    static TransmissionPriority _queuePriority(const Json &entry);
    // "post" or "receipt" when the entry may go through the text tunnel to `peerId`.
    std::optional<QString> _textTunnelKind(const Json &entry, const QString &peerId) const;
    // Whether the entry's packet is of a membership kind.
    static bool _isMembership(const Json &entry);

    // Inside a change, on the owner's device: signs a manifest of `members` at the next epoch and
    // sends it to everyone of the old and the new list.
    void _membership(PrivateGroup &record, const QList<PeerProfile> &members);
    void _receipt(PrivateGroup &group, const QString &parcel, const QString &messageId, const QString &postAuthor,
                  const QString &status);
    // Whether the sequence is new for the author; FormatError "Invalid group sequence".
    bool _recordSequence(PrivateGroup &group, const QString &author, std::int64_t sequence);
    // StateError "Group author rate exceeded"; a message's parcels count once.
    void _claimAuthorRate(const QString &author, const QString &groupId, const QString &messageId);
    void _applySosUpdates(PrivateGroup &group, const QString &sosId);
    // After a manifest change: pending posts sealed again for the members left.
    void _refreshParcels(PrivateGroup &group);
    void _retireAttachmentRecipients(PrivateGroup &group, bool all = false);
    QCoro::Task<> _sendTalkieNeighbours(std::shared_ptr<const PrivateGroup> group, QByteArray packet,
                                        PrivateGroupEngineInputs::StillValid valid,
                                        std::optional<QString> except = std::nullopt);

    // Group media: the scopes a transfer asks for before each operation, and the outcomes it
    // applies to the messages (private_group_engine_media.cpp). A factory returns null for a
    // parcel that is not admissible now.
    std::shared_ptr<const GroupMediaScope> mediaScope(const GroupMediaParcel &parcel, const PeerProfile &linkPeer,
                                                      bool fast) const;
    std::shared_ptr<const GroupMediaSendScope> mediaSendScope(const GroupMediaHeader &header,
                                                              const PeerProfile &linkPeer, bool fast) const;
    std::shared_ptr<const GroupMediaRelayScope> mediaRelayScope(const GroupMediaParcel &parcel,
                                                                const PeerProfile &fromPeer,
                                                                const PeerProfile &nextHop, bool fromFast,
                                                                bool toFast) const;
    // The local member's stop towards a member of the group.
    std::shared_ptr<const GroupMediaSendScope> mediaStopScope(const GroupMediaHeader &header) const;
    // A stop carried on for two other members, without a next hop.
    std::shared_ptr<const GroupMediaRelayScope> mediaStopCarryScope(const GroupMediaParcel &parcel,
                                                                    const PeerProfile &fromPeer) const;
    // A recipient's stop: its pending status for the message fails. FormatError "Unbound group
    // media stop", "Invalid group media stop"; GroupAdmissionCancelled when a check lapses.
    QCoro::Task<> applyMediaStop(std::shared_ptr<const GroupMediaScope> scope, std::function<bool()> current);
    // A recipient's acknowledgement of `acknowledged`; true when the message changed. FormatError
    // "Unbound group byte receipt", "Invalid saved group media request"; GroupAdmissionCancelled.
    QCoro::Task<bool> applyMediaReceipt(std::shared_ptr<const GroupMediaScope> scope, std::function<bool()> current,
                                        GroupMediaParcel acknowledged);
    // The local author's stop for one recipient. FormatError "Invalid local group file stop";
    // GroupAdmissionCancelled.
    QCoro::Task<> cancelMediaRecipient(std::shared_ptr<const GroupMediaSendScope> scope);
    // Retires all media work involving a revoked peer; calls while a run is going share it.
    Future<void> retireMediaForPeer(const QString &peerId);
    // Makes every scope of a local reception of (group, reference) non-current.
    void retireMediaBytes(const QString &groupId, const QString &reference);
    std::int64_t mediaRetirements(const QString &peerId) const { return mediaRetirements_.value(peerId, 0); }
    std::int64_t referenceRetirements(const QString &groupId, const QString &reference) const
    {
        return referenceRetirements_.value(groupId + u'|' + reference, 0);
    }

    // What a media parcel was admitted with; the member entries are the committed record's.
    struct MediaState {
        GroupAttachment attachment;
        PeerProfile sender;
        QString author;
        PeerProfile target;
        bool fromRecipient = false;
    };
    std::optional<MediaState> _mediaState(const GroupMediaHeader &header, const PeerProfile &linkPeer,
                                          GroupMediaDirection direction, bool fast,
                                          const std::optional<PeerProfile> &nextHop) const;
    struct MediaSnapshot {
        std::function<bool()> current;
        MediaState state;
    };
    std::optional<MediaSnapshot> _mediaSnapshot(const GroupMediaHeader &header, const PeerProfile &linkPeer, bool fast,
                                                GroupMediaDirection direction = GroupMediaDirection::incoming,
                                                const std::optional<PeerProfile> &nextHop = std::nullopt) const;
    bool _permitted(const PrivateGroup &group) const;
    bool _blocked(const QString &id) const;
    static bool _knownAttachment(const Json *value);
    static bool _sameKeys(const PeerProfile &a, const PeerProfile &b);
    // A profile of only the id, name and keys.
    static PeerProfile _bareProfile(const PeerProfile &member);
    // The last committed copy of a group, or null.
    GroupRecord _committedGroup(const QString &groupId) const;

    void _restoreRecords(GroupStore::StoredRecords stored);

protected:
    // Each kind's own handling, inside the reception change; `record` may be null for "invite".
    virtual void receiveInvite(const PeerProfile &sender, const Json &packet, const Json &body, PrivateGroup *record);
    virtual void receiveDecision(const PeerProfile &sender, const Json &packet, const Json &body, PrivateGroup &record);
    virtual void receiveMembership(const PeerProfile &sender, const Json &packet, const Json &body,
                                   PrivateGroup &record);
    virtual void receiveClose(const PeerProfile &sender, const Json &packet, const Json &body, PrivateGroup &record);
    // Returns the message stored for the local user, if any.
    virtual GroupMessage receiveFrame(const PeerProfile &sender, const Json &packet, const Json &body,
                                      PrivateGroup &record, bool tunnelled);
    virtual QCoro::Task<> receiveTalkieFloor(PeerProfile sender, Json packet, Json body);

    std::int64_t nowMs() const { return inputs_.now().millis(); }

private:
    // What a purge knows without walking the queue, receipts and seen table: the lowest expiry
    // each may hold (exact after a walk, lower as entries come), the peers whose block would drop
    // a queued packet, and whether a queued packet may be one its target has had.
    struct PurgeMarks {
        static constexpr std::int64_t unknown = std::numeric_limits<std::int64_t>::min();
        std::int64_t queueExpiry = unknown;
        std::int64_t receiptExpiry = unknown;
        std::int64_t seenExpiry = unknown;
        QSet<QString> queuePeers;
        bool handedQueued = true;
    };
    // The pending deliveries of one group record's messages: the lowest expiry among them and
    // the members they wait for. A record held unchanged keeps them; a new copy adds only the
    // messages it does not share with the record they were found for.
    struct MessageMarks {
        GroupRecord record;
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
        QSet<QString> peers;
    };

    // The groups and purge marks as a change found them; the queue, receipts and seen table undo
    // their own steps.
    struct Snapshot {
        Groups groups;
        PurgeMarks purgeMarks;
    };

    struct Pump {
        QString peerId;
        std::uint64_t run = 0;
        Future<void> done = Future<void>::ready();
    };

    struct PacketFacts {
        QString kind;
        std::optional<QString> author;
        std::optional<QString> target;
        std::optional<QString> group;
        // A receipt's parcel and status.
        std::optional<QString> parcel;
        QString status;
    };
    // What a queued or stored entry's packet body says, read once per packet.
    const PacketFacts &facts(const Json &entry) const;
    const PacketFacts &packetFacts(const Json &packet) const;
    static bool isMembershipKind(const QString &kind);

    void ensureOpen() const;
    void markStateCommitted();
    // The records the state changed since it was last committed, found by comparing shared values.
    void changedRecords(GroupStore::Records &upserts, QStringList &deletions) const;
    // The stored text of a group record, kept for the record it was made of.
    QString groupText(const GroupRecord &group) const;
    // The first change after a start: the state against every record that was read.
    void changedSinceRead(GroupStore::Records &upserts, QStringList &deletions) const;
    // Walks the state's records: `reused` gets those whose text is known to be the committed
    // one, `written` every other with its text. With `reusedMessages`, a group held as it was
    // read hands over its messages in one call (each is the committed record of its key).
    using ReusedRecord = std::function<void(const QString &key, const QByteArray &committedText)>;
    using WrittenRecord = std::function<void(const QString &key, QString text)>;
    using ReusedMessages = std::function<void(const PrivateGroup &group)>;
    void visitRecords(const ReusedRecord &reused, const WrittenRecord &written,
                      const ReusedMessages &reusedMessages = {}) const;
    int liveGroupCount() const;
    QString localPublicId() const;
    GroupMessage findMessage(const PrivateGroup &group, const QString &messageId) const;
    Json sealedPost(const PrivateGroup &group, const Json &message, const PeerProfile &recipient,
                    std::int64_t sequence, std::int64_t remainingMs) const;
    static void dropOldestMessages(PrivateGroup &group);
    void receiveReceipt(const Json &packet, const Json &body, PrivateGroup &record, const QString &from);
    // Removes the queued packets of a group, or those of them whose body `which` selects.
    void removeQueuedPackets(const QString &groupId, const std::function<bool(const Json &body)> &which = {});
    void finishGroup(PrivateGroup &record);
    // Another author's post or receipt, queued only while relays hold fewer than maxRelayed places
    // (else relayRefused_ is set); `from`, the peer it came from, counts as having had it.
    bool enqueueRelayed(const Json &packet, const QString &groupId, const QString &from = QString());
    // A receipt of the local user; a full queue gives up its oldest relayed entry, or else the
    // receipt stays in the receipts table alone.
    void enqueueOwnReceipt(const Json &packet, const QString &groupId);
    bool isRelayedEntry(const QString &id, const Json &entry) const;
    // Before a receipt is queued: drops the queued receipts of its parcel that it says as much as,
    // and is false when one of them already says more (a read receipt before a late delivered one).
    bool supersedeReceipts(const QString &id, const Json &packet);
    // A receipt that every member it may still go to has had: it is sent no more.
    bool receiptDone(const Json &entry) const;
    // The queued posts and receipts of other authors: how many, and the oldest of them.
    struct RelayedPlaces {
        std::uint64_t revision = std::numeric_limits<std::uint64_t>::max();
        int count = 0;
        std::optional<QString> oldest;
    };
    const RelayedPlaces &relayedPlaces() const;
    // Another author's post or receipt that `peerId`, its target, has had.
    bool handedToTarget(const QString &id, const Json &entry, const QString &peerId) const;
    bool floorGroupUsable(const QString &groupId, const QString &manifest) const;
    QCoro::Task<> _pumpPeer(PeerProfile peer, bool membership, TransmissionPriority priority);
    // The reachable peer with the id and keys of `peer`, if it still is one.
    bool stillReachable(const PeerProfile &peer) const;
    MessageMarks messageMarks(const QString &groupId, const GroupRecord &group);
    // Keeps a receipt for 24 hours, and marks a packet seen for as long.
    void keepReceipt(const QString &parcel, const Json &packet);
    void markSeen(const QString &key);
    void checkRate(const QString &key);
    // Claims one send to `peerId` within maxSendsPerWindow; false when the window is spent.
    bool claimSend(const QString &peerId);
    void evictFinishedGroups();
    void removeGroupWork(const QString &groupId);
    void restoreGroup(const QString &groupId, const std::vector<std::pair<QString, QByteArray>> &records,
                      int &liveGroups);

    PrivateGroupEngineInputs inputs_;
    Groups groups_;
    QSet<QString> quarantinedGroups_;
    QHash<QString, QString> quarantineReasons_;
    OrderedMap<QString, QString> quarantine_;
    JournaledMap<Entry> queue_;
    // What each pump still has to offer its peer; follows queue_.
    GroupSendIndex sendIndex_;
    std::uint64_t pumpVisits_ = 0;
    JournaledMap<Entry> receipts_;
    JournaledMap<std::int64_t> seen_;
    QHash<QString, std::vector<std::int64_t>> receiveRates_;
    // The times of the sends to each peer within the last rate window.
    QHash<QString, std::vector<std::int64_t>> sendTimes_;
    // Author rate claims (group, author, message) by the time they were made.
    OrderedMap<QString, std::int64_t> authorClaims_;
    // Talk floor packet ids until they may be forgotten, and the floor frame times per peer.
    OrderedMap<QString, std::int64_t> floorSeen_;
    QHash<QString, std::vector<std::int64_t>> floorRates_;
    mutable QHash<QString, bool> relayedMemo_;
    // Receipts dropped from the queue once every member had them, since the start.
    QSet<QString> doneReceipts_;
    // Set when enqueueRelayed found no place for a packet of the reception in progress.
    bool relayRefused_ = false;
    // Read again only after the queue changed.
    mutable RelayedPlaces relayedPlaces_;
    mutable QHash<QString, std::pair<GroupRecord, QString>> groupTexts_;
    // Per group id, over the list of the record last asked about.
    mutable QHash<QString, GroupMessageIndex> messageIndexes_;
    mutable QHash<QByteArray, PacketFacts> facts_;
    std::int64_t localQueueOrder_ = 0;

    // What the store held when it was read; only the first change after a start compares with it.
    GroupStore::StoredRecords committedRecords_;
    bool compareWhole_ = true;
    Groups committedGroups_;
    // The queue and receipts as read, until the first change after a start has compared with them.
    OrderedMap<QString, Entry> committedQueue_;
    OrderedMap<QString, Entry> committedReceipts_;

    // Media retirements per peer and per "group|reference", the peers being retired and their runs.
    QHash<QString, std::int64_t> mediaRetirements_;
    QHash<QString, std::int64_t> referenceRetirements_;
    QSet<QString> retiringPeers_;
    QHash<QString, Future<void>> mediaRetirementRuns_;

    PurgeMarks purgeMarks_;
    QHash<QString, MessageMarks> messageMarks_;

    std::optional<Snapshot> snapshot_;
    // Groups already copied in the running change.
    QSet<const PrivateGroup *> editedGroups_;
    QHash<QString, Pump> pumps_;
    std::uint64_t pumpRuns_ = 0;
    // Pumps waiting for the change chain or holding it for their turn.
    std::size_t pumpsInChain_ = 0;
    AsyncMutex chain_;
    bool closed_ = false;
    // Last member: pumps and kicks check it after each wait.
    Liveness liveness_;
};

} // namespace wendl
