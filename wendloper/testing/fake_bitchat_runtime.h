#pragma once

// A Bitchat runtime double that owns one transport's private tunnel: it binds itself, announces
// recognition tags to another runtime (which recognises the contact through its transport, as a
// real announcement would), lends scripted tunnel writers and carries the frames they write to
// the runtime they are addressed to. The frames are the real tunnel frames, sealed for the contact.

#include "transport/bitchat/bitchat_tunnel_owner.h"
#include "transport/ports/transport_feature_types.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class TransportService;

class FakeBitchatRuntime final : public BitchatTunnelOwner,
                                 public std::enable_shared_from_this<FakeBitchatRuntime> {
public:
    // `peerId` is the 8-byte Bitchat peer id, `key` the 32-byte Noise key it announces.
    FakeBitchatRuntime(TransportService &transport, QByteArray peerId, QByteArray key);

    const BitchatTunnelPackets &tunnelPackets() const override { return packets_; }

    // StateError "Original Bitchat owner unavailable" as the transport answers.
    void bind();
    void release();

    // Announces the next contact's tag to `far`, which keeps a route when its transport
    // recognises the contact. The recognised contact id, or none.
    std::optional<QString> announceTo(FakeBitchatRuntime &far);
    // Hands every written frame addressed to `far` to its transport; the answers, in order.
    QCoro::Task<std::vector<bool>> deliverTo(std::shared_ptr<FakeBitchatRuntime> far);

    struct Route {
        BitchatTunnelContact contact;
        QByteArray peerId;
        bool live = true;
        std::uint64_t counter = 0;
    };
    struct Written {
        QString contactId;
        wendl::TransmissionPriority priority;
        QByteArray frame;
    };

    TransportService &transport;
    const QByteArray peerId;
    const QByteArray key;
    // By contact id.
    QHash<QString, Route> routes;
    std::vector<Written> written;
    // Runs after the writer reserved its slot and before it asks the sealer.
    std::function<void()> beforeSeal;
    // Runs when a received frame opened, before the transport gets its plaintext.
    std::function<void()> afterOpen;
    std::optional<QString> lastAnnounced;
    bool closedByTransport = false;
    int maintenanceRuns = 0;
    // The link ids the transport counts public flags over for this runtime.
    QSet<QString> publicIngressLinks;

private:
    static QCoro::Task<> write(std::shared_ptr<FakeBitchatRuntime> self, QString contactId,
                               wendl::TransmissionPriority priority, std::function<bool()> live,
                               BitchatTunnelSealer sealer);

    // The real tunnel packets, with `afterOpen` run on every frame that opens.
    class Packets final : public BitchatTunnelPackets {
    public:
        explicit Packets(const FakeBitchatRuntime &runtime) : runtime_(runtime) {}
        QCoro::Task<QByteArray> seal(const wendl::MeshIdentity &own, BitchatTunnelSeal request) const override;
        QCoro::Task<std::optional<QByteArray>> open(QByteArray packet, std::function<bool()> live,
                                                    const wendl::MeshIdentity &own, wendl::PeerProfile sender,
                                                    QString ownProfileId) const override;

    private:
        const FakeBitchatRuntime &runtime_;
        BitchatPrivateTunnelPackets real_;
    };

    Packets packets_{*this};
};

} // namespace wendloper
