#pragma once

// The Bitchat private tunnel: the Bitchat runtime binds itself as owner of the tunnel hooks; small
// private messages to a contact reached only through the Bitchat mesh are sealed for that contact
// and written on its Bitchat route, and tunnel packets from a recognised contact are opened and
// dispatched here. Keeps no state of its own beyond the owner and its hooks: each send and delivery
// holds its captured borrow, session record, deadline and checks until it completes.

#include "transport/ble/power_schedule.h"
#include "transport/ports/transport_context.h"
#include "transport/ports/transport_feature_types.h"

#include "core/json.h"
#include "core/timestamp.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_router.h"
#include "session/secure_session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class BitchatTunnelOwner;
class MeshNoiseSessions;

// What the tunnel reads and asks of the rest of the service.
class BitchatTunnelPort {
public:
    virtual ~BitchatTunnelPort() = default;

    virtual bool identityPersisted() const = 0;
    // The service is closing its features, or its shutdown has begun.
    virtual bool disposing() const = 0;
    virtual bool shuttingDown() const = 0;
    virtual bool restrictedContacts() const = 0;
    virtual bool contactPermitted(const QString &peerId) const = 0;
    // The user's recognition choice for the contact (on while unset).
    virtual bool recognitionChosen(const QString &peerId) const = 0;
    virtual std::optional<QString> contactIdentityFingerprint(const QString &peerId) const = 0;
    virtual QList<wendl::PeerProfile> knownContacts() const = 0;
    virtual bool hasDirectFastRoute(const QString &peerId) const = 0;
    // The schedule last installed, or the one resolved for the foreground state and the links.
    virtual PowerSchedule powerSchedule() const = 0;
    virtual wendl::SessionDiscoveryProof discoveryProof() const = 0;
    virtual wendl::PeerProfile privateProfile() const = 0;
    // A feature text of a contact, admitted only while `admission` holds (group frames alone).
    virtual QCoro::Task<> receiveFeature(wendl::PeerProfile contact, QString text,
                                         std::function<bool()> admission) = 0;
};

class BitchatTunnel : public std::enable_shared_from_this<BitchatTunnel> {
public:
    static constexpr const char *kOwnerUnavailable = "Original Bitchat owner unavailable";
    // How long a reply to a tunnel delivery may still be written.
    static constexpr wendl::Micros kReplyLimit = std::chrono::seconds(60);

    BitchatTunnel(TransportContext context, BitchatTunnelPort &port, MeshNoiseSessions &noise);
    ~BitchatTunnel();
    BitchatTunnel(const BitchatTunnel &) = delete;
    BitchatTunnel &operator=(const BitchatTunnel &) = delete;

    // StateError "Original Bitchat owner unavailable" while closed, shutting down or owned.
    void bindBitchatOwner(std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<>()> close,
                          std::function<std::optional<BitchatTunnelWriter>(const QString &peerId)> tunnelContact,
                          std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> publicEgress,
                          std::function<void()> maintenance, std::function<QSet<QString>()> flagSource);
    // Only the bound runtime releases.
    void releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner> &runtime);

    bool _ownsBitchatPrivateTunnel(const std::shared_ptr<BitchatTunnelOwner> &runtime) const;
    bool recognitionEnabled(const QString &peerId) const;
    bool _allowsBitchatTunnelContact(const QString &peerId) const;
    // A liveness check of the contact's tunnel use; none when the runtime does not own the tunnel
    // or the contact may not use it. Once false it stays false.
    std::function<bool()> _borrowBitchatTunnelContact(const std::shared_ptr<BitchatTunnelOwner> &runtime,
                                                      const QString &peerId) const;
    std::optional<BitchatTunnelContact> recognizeBitchatTunnelContact(
        const std::shared_ptr<BitchatTunnelOwner> &runtime, const QByteArray &key, const QByteArray &tag);
    std::optional<BitchatTunnelAnnouncement> borrowBitchatTunnelAnnouncement(
        const std::shared_ptr<BitchatTunnelOwner> &runtime, const QByteArray &ownKey,
        const std::optional<QString> &lastContactId);
    wendl::Micros bitchatAnnouncementInterval() const;
    bool _hasNativeTunnelAlternative(const QString &peerId) const;
    // Chat-sized messages only: no file members, no push-to-talk.
    static bool _isPrivateTunnelMessage(const wendl::Json &map);
    // The bound owner's writer for the contact's current tunnel route; none without an owner or route.
    std::optional<BitchatTunnelWriter> _bitchatTunnelWriter(const QString &peerId) const;
    // StateError "Private tunnel retired" / "Private tunnel superseded" / the writer's errors.
    QCoro::Task<> _sendBitchatTunnel(QString peerId, QByteArray bytes, wendl::TransmissionPriority priority,
                                     BitchatTunnelWriter writer, std::optional<wendl::Micros> meshLifetime = {},
                                     std::function<bool()> original = {});
    // The writer's result; StateError "Private tunnel superseded" when `live` failed before sealing.
    QCoro::Task<> _writeBitchatTunnelEnvelope(wendl::PeerProfile contact, wendl::TransmissionPriority priority,
                                              BitchatTunnelWriter writer, std::function<bool()> live,
                                              std::function<QCoro::Task<QByteArray>()> payload);
    // True when the packet opened for this node, false when not taken.
    QCoro::Task<bool> receiveBitchatPrivateTunnel(std::shared_ptr<BitchatTunnelOwner> runtime, QByteArray packet,
                                                  BitchatTunnelContact route, std::function<bool()> current);

    // The owner and its hooks, for the stack's shutdown, maintenance, router and area flags.
    const std::shared_ptr<BitchatTunnelOwner> &owner() const { return _bitchatOwner; }
    // Counts owner bindings, so a maintenance step noted before a pass is known to be the same one.
    std::int64_t binding() const { return _bitchatBinding; }
    const std::function<QCoro::Task<>()> &ownerClose() const { return _bitchatOwnerClose; }
    const std::function<void()> &maintenance() const { return _bitchatMaintenance; }
    wendl::MeshRouterDeps::PublicTunnelEgress publicEgress() const;
    // The link ids of the bound runtime's active public-tunnel ingresses; none without an owner.
    QSet<QString> flagSources() const;

private:
    // An opened tunnel packet other than a datagram or a loss notice: chat-sized messages to
    // messaging, feature texts to the feature receiver.
    QCoro::Task<> _dispatchTunnelPacket(wendl::PeerProfile contact, QByteArray bytes, std::function<bool()> admitted);
    // An opened application map of the tunnel, as it was read.
    QCoro::Task<> _dispatchTunnelApplication(wendl::PeerProfile contact, wendl::Json map,
                                             std::function<bool()> admitted);
    // Never fails.
    QCoro::Task<> _replyToLostTunnelSession(wendl::PeerProfile contact, QString token, BitchatTunnelWriter writer,
                                            std::function<bool()> delivery);

    const Logger &log() const { return context_.log(); }

    TransportContext context_;
    BitchatTunnelPort &port_;
    MeshNoiseSessions &noise_;

    std::shared_ptr<BitchatTunnelOwner> _bitchatOwner;
    std::function<QCoro::Task<>()> _bitchatOwnerClose;
    std::function<std::optional<BitchatTunnelWriter>(const QString &peerId)> _bitchatTunnelContact;
    std::function<wendl::MeshRouterDeps::PublicTunnelEgress()> _bitchatPublicEgress;
    std::function<void()> _bitchatMaintenance;
    std::function<QSet<QString>()> _bitchatFlagSource;
    std::int64_t _bitchatBinding = 0;
};

} // namespace wendloper
