#pragma once

// The envelope routes: every private application envelope that leaves the node takes the first
// open route (fast lane, committed channel of a local session, Bitchat tunnel, sealed mesh
// packet), and every packet the mesh delivers, or a local session, fast lane or the tunnel hands
// on, is admitted here and dispatched by its type to the feature that owns it. Holds only the
// count of datagrams waiting for a pairing; the routes' tables belong to the parts they name.
// The routes are what private messaging reaches of the transport.

#include "model/application_envelope.h"
#include "service/messaging/messaging_transport.h"
#include "transport/local/direct_packet_receiver.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"
#include "transport/wire/group_frame.h"

#include "codec/binary_codec.h"
#include "core/async.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "features/social/profile_photo_control.h"
#include "features/social/social_profile_control.h"
#include "identity/peer_profile.h"
#include "mesh/area/area_voice.h"
#include "mesh/mesh_peer.h"
#include "mesh/mesh_router.h"
#include "session/secure_session.h"
#include "session/session_incoming.h"
#include "talkie/talkie_floor.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendl {
class MeshIdentity;
class PrivateTransferControl;
} // namespace wendl

namespace wendloper {

class AuthenticatedFastLane;
class BitchatTunnel;
class ContactMomentScope;
class ContactStanding;
class FastLanes;
class FeaturePorts;
class LocalSessions;
class MeshNoiseSessions;
class PairingBroker;
class ProfilePhotoLink;
class SocialProfileLink;
class WaveRequests;

// Where an application packet came from, for the receivers that care: the direct ingress of a
// mesh packet, the group media link a fast lane or local session offers, the session it arrived
// on, and the session packet as received with the moment scope captured on arrival.
struct ApplicationIngress {
    std::shared_ptr<const wendl::MeshDirectIngress> findingIngress;
    std::shared_ptr<GroupMediaLink> groupMediaLink;
    QPointer<wendl::SecureSession> socialSession;
    std::optional<wendl::ReceivedSessionPacket> originalMomentReceipt;
    std::shared_ptr<const ContactMomentScope> originalMomentScope;
};

// An envelope on its way out, read once for every step of one send: a group frame, or the JSON an
// application text holds. A text that is no JSON object is kept as it is; the first step that
// needs its map refuses it.
class OutgoingEnvelope {
public:
    static OutgoingEnvelope fromText(const QString &text);
    explicit OutgoingEnvelope(ApplicationEnvelope envelope);
    explicit OutgoingEnvelope(GroupFrame frame);

    const std::optional<GroupFrame> &group() const { return group_; }
    bool isGroup() const { return group_.has_value(); }
    // Whether the text held JSON at all; false for a group frame.
    bool isJson() const { return parsed_.has_value(); }
    // The application map, or none for a group frame or JSON that is no object.
    const wendl::Json *map() const { return parsed_ && parsed_->is_object() ? &*parsed_ : nullptr; }

    wendl::TransmissionPriority priority(bool bulk) const;
    bool isReceipt() const;
    bool isPost() const { return group_ && group_->isPost(); }
    std::optional<QString> custodyReference() const;
    bool carriesDiskSegment() const { return map() && application_map::carriesDiskSegment(*map()); }
    // The bytes that travel; a FormatError "Invalid JSON" for a text that is no JSON object.
    QByteArray encode() const;

private:
    OutgoingEnvelope() = default;

    std::optional<GroupFrame> group_;
    std::optional<wendl::Json> parsed_;
};

// What the routes read and ask of the rest of the service: the fast lanes, the rules the service
// adds to the contacts' standing, and the receivers the features attached.
class EnvelopeRoutesPort {
public:
    virtual ~EnvelopeRoutesPort() = default;

    // The peer's authenticated fast lane while it is connected; reading it subscribes observers to
    // lane changes.
    virtual std::shared_ptr<AuthenticatedFastLane> connectedLane(const QString &peerId) const = 0;
    // The service is closing its features.
    virtual bool disposing() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    // The floor rule transient sends re-test while they wait.
    virtual bool floorContactAllowed(const QString &peerId) const = 0;
    // The contact recognised from an alias profile.
    virtual std::optional<wendl::PeerProfile> recognized(const wendl::PeerProfile &profile) const = 0;
    virtual QCoro::Task<> enqueuePairing(wendl::MeshPeer peer, wendl::Json frame,
                                         std::shared_ptr<wendl::MeshReceivedLifetime> lifetime) = 0;

    // The public area.
    virtual bool areaVoicePermitted() const = 0;
    virtual QString areaAuthorId(const QString &alias) const = 0;

    // Social profiles and photos.
    virtual std::shared_ptr<ProfilePhotoLink> publicProfilePhotoLink(const wendl::PeerProfile &stranger,
                                                                     const wendl::MeshPeer *incoming) const = 0;
    virtual std::shared_ptr<SocialProfileLink> publicSocialProfileLink(const wendl::PeerProfile &stranger,
                                                                       const wendl::MeshPeer *incoming) const = 0;
    virtual std::shared_ptr<SocialProfileLink> privateSocialProfileLink(const QString &contactId,
                                                                        QPointer<wendl::SecureSession> session) const = 0;
    virtual std::shared_ptr<ProfilePhotoLink>
    profilePhotoLink(const QString &peerId, QPointer<wendl::SecureSession> session,
                     std::shared_ptr<const wendl::MeshDirectIngress> incoming) const = 0;
    virtual void receiveSocialProfile(std::shared_ptr<SocialProfileLink> link,
                                      std::optional<wendl::ReceivedSocialProfileControl> control,
                                      wendl::ProfileAudience audience) = 0;

    // Contact moments.
    virtual std::shared_ptr<const ContactMomentScope> captureMomentIngress(const wendl::SecureSession *session) const = 0;
    virtual QCoro::Task<> receiveContactMoment(QString peerId, wendl::Json map, ApplicationIngress from) = 0;

    // Whether the contact may use the monitor.
    virtual bool monitorContactAllowed(const QString &peerId) const = 0;
    // Finding: the payload of a "finding" packet while a receiver is attached.
    virtual QCoro::Task<> receiveFinding(QString peerId, wendl::Json payload,
                                         std::shared_ptr<const wendl::MeshDirectIngress> ingress) = 0;

    // Talk floors: false once the observation stream closed.
    virtual bool talkieFloorOpen() const = 0;
    virtual void observeTalkieFloor(wendl::TalkieFloorObservation observation) = 0;

    // Groups and group media.
    virtual bool groupsAvailable() const = 0;
    virtual bool announcedGroups(const QString &peerId) const = 0;
    virtual bool announcedGroupMedia(const QString &peerId) const = 0;
    virtual QList<wendl::PeerProfile> groupContacts() const = 0;
    virtual std::optional<GroupMediaLink> meshGroupMediaLink(const wendl::PeerProfile &contact) const = 0;
    // The direct link of a local session for a group media packet that arrived on it.
    virtual std::shared_ptr<GroupMediaLink> sessionGroupMediaLink(const QString &peerId, const QString &endpointId,
                                                                  QPointer<wendl::SecureSession> session) const = 0;
    virtual QCoro::Task<> receiveGroupFrame(wendl::PeerProfile contact, QByteArray frame,
                                            std::function<bool()> admission) = 0;

    // The transfer control, created on first use, and who may use it: not closed, conversation
    // consent, a permitted contact, not blocked.
    virtual std::shared_ptr<wendl::PrivateTransferControl> transferControl() = 0;
    virtual bool filePeerPermitted(const QString &peerId) const = 0;
    // The file part's answers to what messaging asks of a file's peer.
    virtual QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) = 0;
    virtual QCoro::Task<bool> supportsLargeFileTransfers(QString peerId) = 0;
    virtual QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId) = 0;
    virtual QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId) = 0;
};

class EnvelopeRoutes : public std::enable_shared_from_this<EnvelopeRoutes>,
                       public DirectPacketReceiver,
                       public MessagingTransport {
public:
    using EnvelopeOptions = MessagingTransport::EnvelopeOptions;

    // Datagrams waiting for a mesh pairing to finish, and how long each may wait.
    static constexpr int kMaxMeshDataInFlight = 24;
    static constexpr wendl::Micros kPairingRaceLimit = std::chrono::seconds(20);
    // Receipts expire on the mesh after this long, whatever the caller asked.
    static constexpr wendl::Micros kReceiptLifetime = std::chrono::seconds(60);

    EnvelopeRoutes(TransportContext context, EnvelopeRoutesPort &port, const LocalSessions &local,
                   MeshNoiseSessions &noise, BitchatTunnel &tunnel, const PairingBroker &pairing,
                   ContactStanding &contacts, FastLanes &lanes, const WaveRequests &waves,
                   std::shared_ptr<FeaturePorts> features);
    ~EnvelopeRoutes() override;
    EnvelopeRoutes(const EnvelopeRoutes &) = delete;
    EnvelopeRoutes &operator=(const EnvelopeRoutes &) = delete;

    // Send path. The text, typed and group forms of an envelope take one route choice.
    QCoro::Task<> sendEnvelope(QString peerId, ApplicationEnvelope envelope, EnvelopeOptions options) override;
    QCoro::Task<> sendEnvelope(QString peerId, GroupFrame frame, EnvelopeOptions options);
    // StateError "Fast peer revoked" / "Peer disconnected" / "Recipient has not consented to
    // conversation" / "Ordinary peer route unavailable" / "Direct fast link required for disk
    // segments" / "Unknown private recipient" / "Conversation revoked during send" / "Private send
    // queue full"; UnsupportedError "Nearby requires Android"; the route's own errors.
    QCoro::Task<> _sendEnvelope(QString peerId, OutgoingEnvelope envelope, EnvelopeOptions options,
                                bool allowFastLane = true);
    // StateError "Eligibility required" / "Unknown private recipient" / "Conversation revoked
    // during send"; UnsupportedError "Nearby requires Android"; the route's own errors.
    QCoro::Task<> sendBytes(QString endpointId, QByteArray bytes) override;
    // The text unchanged over a secure transport; else encrypted with the per-device key.
    QCoro::Task<QString> encodeEnvelope(QString peerId, QString envelope) override;
    // Sends nothing, and raises nothing, once `current` or the peer's standing fails.
    QCoro::Task<> _sendTransientApplication(QString peerId, QByteArray bytes, std::function<bool()> current);
    // The same packet, always a signed sealed packet, sealed and handed to the router before it
    // returns; the router's writes go on by themselves. Errors of sealing raise here.
    void _queueTransientApplication(const QString &peerId, const QByteArray &bytes, std::function<bool()> current);
    // A session datagram while the peer's private session is open, else a signed sealed packet.
    // StateError "Recipient has no conversation consent" / "Unknown private recipient".
    QCoro::Task<QByteArray> _sealMeshApplication(QString peerId, QByteArray bytes, const wendl::MeshIdentity *identity);
    // The signed sealed packet, at once; the same errors.
    QByteArray _sealPrivatePacketNow(const QString &peerId, const QByteArray &bytes,
                                     const wendl::MeshIdentity *identity) const;
    // StateError "Conversation revoked during send" when the transport closed, or the peer lost
    // consent, was blocked or changed its access revision since `revision` was captured.
    void _checkSendPermission(const QString &peerId, std::int64_t revision) const;

    // File members that ride the routes.
    // ArgumentError "Invalid disk segment"; StateError "Unapproved disk recipient" / "Direct fast
    // link required for disk segments"; the link's own errors.
    QCoro::Task<> sendFileSegment(QString peerId, QString uniqueId, qint64 offset, QByteArray bytes,
                                  bool waitForReceipt) override;
    // Sends a control envelope as a message envelope and, while a fast lane to the peer is
    // connected, on the lane as well; fails only when every copy failed, with the last failure.
    QCoro::Task<> _sendTransferControl(QString peerId, wendl::Json body);

    // Route predicates.
    bool canQueueSealed(const QString &peerId) const override;
    bool _canQueueNativeSealed(const QString &peerId) const;
    bool usesSecureTransport(const QString &peerId) const override;
    bool isSecureEndpoint(const std::optional<QString> &endpointId) const;
    bool usesMeshDelivery(const QString &peerId) const override;
    bool hasDirectFastRoute(const QString &peerId) const override;
    bool hasFastRoute(const QString &peerId) const override;
    // Closes the first local session of the peer with "Heartbeat timeout".
    void markRouteUnavailable(const QString &peerId);

    // What messaging reads of the transport beside the routes: the clock, the contacts' standing,
    // the peer's sessions, and the file part and fast lanes a file attempt uses.
    wendl::Timestamp protocolNow() const override;
    bool isClosed() const override;
    bool isSecureReady(const QString &peerId) const override;
    bool hasKnownIdentity(const QString &peerId) const override;
    bool hasVerifiedIdentity(const QString &peerId) const override;
    bool isAuthorizedContact(const QString &peerId) const override;
    bool hasConversationConsent(const QString &peerId) const override;
    std::optional<QString> nearbyEndpoint(const QString &peerId) const override;
    void recordLocalMessage(const QString &peerId, std::optional<wendl::Timestamp> activityAt) override;
    QCoro::Task<bool> supportsLargeFileTransfers(QString peerId) override;
    QCoro::Task<std::optional<wendl::FileChunkInventory>>
    requestFileInventory(QString peerId, QString uniqueId, qint64 fileSize, QString fileHash) override;
    QCoro::Task<> cancelFileTransfer(QString peerId, QString uniqueId) override;
    QCoro::Task<> notifyLargeFileReady(QString peerId, QString uniqueId) override;
    QCoro::Task<bool> canPrepareFileFastLane() override;
    void abortFileFastLane(const QString &peerId, const QString &uniqueId) override;
    bool fastLaneBusy() const override;
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(FileLaneRequest request) override;

    // Incoming mesh data and application dispatch. StateError "Eligibility required", "Private
    // receive queue full", "Sender blocked", "No matching Noise session", "Sender has no
    // conversation consent", and the receivers' errors.
    QCoro::Task<> _onMeshData(wendl::MeshPeer peer, QByteArray payload);
    // The steps of _onMeshData, which fail its task where they throw, by kind of frame; `frame`
    // views `payload`.
    QCoro::Task<> _sortMeshData(wendl::MeshPeer peer, QByteArray payload);
    QCoro::Task<> _onMeshApplicationFrame(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame);
    QCoro::Task<> _onMeshSenderFrame(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame);
    QCoro::Task<> _onMeshDataAfterPairing(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame,
                                          QString datagramToken, wendl::Future<void> waiter);
    QCoro::Task<> _onMeshDataFromSender(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame,
                                        bool datagram, std::optional<QString> datagramToken);
    QCoro::Task<> _onMeshPairingFrame(wendl::MeshPeer peer, QByteArray payload, wendl::BinaryFrame frame,
                                      QString senderId);
    QCoro::Task<> _onMeshSealedFrame(wendl::MeshPeer peer, QByteArray payload);
    // StateError "Conversation revoked"; FormatError "Invalid private mesh application data" /
    // "Invalid private mesh application format".
    QCoro::Task<> _receivePrivateMesh(wendl::PeerProfile contact, QByteArray payload,
                                      std::shared_ptr<const wendl::MeshDirectIngress> ingress,
                                      ApplicationIngress from = {});
    // Its step, which fails its task where it throws.
    QCoro::Task<> _sortPrivateMesh(wendl::PeerProfile contact, QByteArray payload,
                                   std::shared_ptr<const wendl::MeshDirectIngress> ingress, ApplicationIngress from);
    // StateError "Unapproved application peer" / "Group media unavailable on this link"; FormatError
    // "Invalid message envelope" / "Invalid message type" for a map with no type of the registry.
    QCoro::Task<> _receiveApplicationData(QString peerId, wendl::Json map, ApplicationIngress from = {});
    QCoro::Task<> _receiveApplicationData(QString peerId, ApplicationEnvelope envelope, ApplicationIngress from = {});
    // StateError "Unapproved application peer" unless the peer is a permitted, unblocked contact with
    // conversation consent. Each way in asks it once, before the packet is dispatched.
    void _admitApplicationPeer(const QString &peerId) const;
    // StateError "Unsupported or unconsented feature sender"; FormatError "Unknown private feature".
    QCoro::Task<> _receiveFeature(wendl::PeerProfile contact, QString text, std::function<bool()> tunnelAdmission = {});

    // A packet of a direct link (a local session or a fast lane) from an admitted peer. What its
    // receiver refuses, a malformed payload included, is logged and counted and the packet counts
    // as taken: a failed delivery would withhold the link's receipt, and the sender's wait for it
    // would close the whole session after its bound. StateError "Unapproved application peer".
    QCoro::Task<> takeDirectApplication(QString peerId, wendl::Json map, ApplicationIngress from = {});
    QCoro::Task<> takeDirectFeature(wendl::PeerProfile contact, QString text) override;
    // The same for a packet of a local session, which is the social session, and whose endpoint
    // gives a group media packet its direct link.
    QCoro::Task<> takeSessionApplication(QString peerId, wendl::Json map, SessionPtr session,
                                         QString endpointId) override;
    // Direct packets their receiver refused, by receiver: the wire name of the packet's type,
    // "group" for group frames, "unknown" for a type outside the registry.
    std::int64_t refusedDirectPackets(const QString &receiver) const { return refusedDirect_.value(receiver); }

    // Datagrams waiting now for a pairing to finish.
    int meshDataInFlight() const { return _meshDataInFlight; }

private:
    const Logger &log() const { return context_.log(); }
    // An admitted peer's packet to its receiver, messaging last.
    QCoro::Task<> _dispatchApplication(QString peerId, ApplicationEnvelope envelope, ApplicationIngress from);
    // Its two ways: moments, and every other type.
    QCoro::Task<> _dispatchMoment(QString peerId, ApplicationEnvelope envelope, ApplicationIngress from);
    QCoro::Task<> _dispatchOtherApplication(QString peerId, ApplicationEnvelope envelope, ApplicationIngress from);
    // A direct packet of an admitted peer: refusals are counted, as takeDirectApplication says.
    QCoro::Task<> _takeAdmittedApplication(QString peerId, wendl::Json map, ApplicationIngress from);
    std::optional<QString> endpointOf(const QString &peerId) const;
    std::optional<QString> peerOfEndpoint(const QString &endpointId) const;

    TransportContext context_;
    EnvelopeRoutesPort &port_;
    const LocalSessions &local_;
    MeshNoiseSessions &noise_;
    BitchatTunnel &tunnel_;
    const PairingBroker &pairing_;
    ContactStanding &contacts_;
    FastLanes &lanes_;
    const WaveRequests &waves_;
    const std::shared_ptr<FeaturePorts> features_;

    int _meshDataInFlight = 0;
    // Keyed by the receivers' names above, so bounded by the type registry.
    QHash<QString, std::int64_t> refusedDirect_;

    void countRefusal(const QString &receiver, const std::exception_ptr &error);
};

} // namespace wendloper
