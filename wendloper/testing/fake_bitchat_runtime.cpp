/*
 * Stands in for a runtime bound to a transport's port and carries private tunnel frames between
 * two such doubles by hand. bind() gives the transport callbacks that reach back here; its writers
 * seal a frame and queue it in `written`, and deliverTo() passes the queue to the far transport.
 * Routes come from announceTo(), which adds one on the far side only. Traffic from A to B
 * therefore needs B to have announced to A, so that A can write, and A to B, so that B knows the
 * sender.
 */
#include "testing/fake_bitchat_runtime.h"

#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/hub/transport_service.h"

#include "bitchat/bitchat_private_tunnel_packet.h"
#include "core/errors.h"

namespace wendloper {

FakeBitchatRuntime::FakeBitchatRuntime(TransportService &transport, QByteArray peerId, QByteArray key)
    : transport(transport), peerId(std::move(peerId)), key(std::move(key))
{
}

QCoro::Task<QByteArray> FakeBitchatRuntime::Packets::seal(const wendl::MeshIdentity &own,
                                                          BitchatTunnelSeal request) const
{
    QCoro::Task<QByteArray> sealing = real_.seal(own, std::move(request));
    QByteArray frame = co_await std::move(sealing);
    co_return frame;
}

QCoro::Task<std::optional<QByteArray>> FakeBitchatRuntime::Packets::open(QByteArray packet, std::function<bool()> live,
                                                                          const wendl::MeshIdentity &own,
                                                                          wendl::PeerProfile sender,
                                                                          QString ownProfileId) const
{
    QCoro::Task<std::optional<QByteArray>> opening =
        real_.open(std::move(packet), std::move(live), own, std::move(sender), std::move(ownProfileId));
    std::optional<QByteArray> opened = co_await std::move(opening);
    // Runs between a successful open and the caller getting the frame, so a test can change things
    // in that gap. A packet that does not open skips it.
    if (opened && runtime_.afterOpen) {
        runtime_.afterOpen();
    }
    co_return opened;
}

void FakeBitchatRuntime::bind()
{
    // The callbacks hold the runtime weakly, so they do not keep it alive themselves; once it is
    // gone they do nothing or answer empty.
    const std::weak_ptr<FakeBitchatRuntime> weak = weak_from_this();
    transport.bitchatRuntimePort().bind(
        shared_from_this(),
        [weak]() -> QCoro::Task<> {
            if (const std::shared_ptr<FakeBitchatRuntime> self = weak.lock()) {
                self->closedByTransport = true;
            }
            co_return;
        },
        [weak] {
            if (const std::shared_ptr<FakeBitchatRuntime> self = weak.lock()) {
                ++self->maintenanceRuns;
            }
        },
        [weak] {
            const std::shared_ptr<FakeBitchatRuntime> self = weak.lock();
            return self ? self->publicIngressLinks : QSet<QString>();
        },
        [weak](const QString &contactId) -> std::optional<BitchatTunnelWriter> {
            const std::shared_ptr<FakeBitchatRuntime> self = weak.lock();
            // Asks only whether the route exists. One that is no longer live still yields a
            // writer, whose write then throws.
            if (!self || !self->routes.contains(contactId)) {
                return std::nullopt;
            }
            return BitchatTunnelWriter(
                [weak, contactId](wendl::TransmissionPriority priority, std::function<bool()> live,
                                  BitchatTunnelSealer sealer) {
                    return write(weak.lock(), contactId, priority, std::move(live), std::move(sealer));
                });
        },
        {});
}

void FakeBitchatRuntime::release()
{
    transport.bitchatRuntimePort().release(shared_from_this());
}

std::optional<QString> FakeBitchatRuntime::announceTo(FakeBitchatRuntime &far)
{
    const std::optional<BitchatAnnouncementLoan> announcement =
        transport.bitchatRuntimePort().borrowAnnouncement(shared_from_this(), key, lastAnnounced);
    if (!announcement) {
        return std::nullopt;
    }
    // Kept even if the far side does not recognise the tag, so the next borrow passes this
    // contact.
    lastAnnounced = announcement->contactId;
    std::optional<BitchatTunnelContact> contact =
        far.transport.bitchatRuntimePort().recognizeTunnelContact(far.shared_from_this(), key,
                                                                  announcement->recognitionTag);
    if (!contact) {
        return std::nullopt;
    }
    // Copied before the contact is moved into the route. Inserting under a known id replaces the
    // old route, its counter included.
    const QString id = contact->profile.id;
    far.routes.insert(id, Route{std::move(*contact), peerId});
    return id;
}

QCoro::Task<std::vector<bool>> FakeBitchatRuntime::deliverTo(std::shared_ptr<FakeBitchatRuntime> far)
{
    // Taking the queue first leaves frames written during the awaits below for the next delivery.
    std::vector<Written> frames = std::move(written);
    written.clear();
    std::vector<bool> answers;
    for (const Written &item : frames) {
        const std::int64_t now = far->transport.areaNow().millis();
        // Frames that do not decode for the far peer, or have no live route there, add no answer.
        // Three frames with one skipped give two answers, so positions need not match the queue.
        if (!wendl::BitchatPrivateTunnelPacket::tryDecode(item.frame, far->peerId, now)) {
            continue;
        }
        const QByteArray sender = item.frame.mid(14, wendl::BitchatPrivateTunnelPacket::peerIdSize);
        std::optional<BitchatTunnelContact> contact;
        for (const Route &route : far->routes) {
            if (route.peerId == sender && route.live) {
                contact = route.contact;
            }
        }
        if (!contact) {
            continue;
        }
        const std::function<bool()> current = [] { return true; };
        const bool taken =
            co_await far->transport.bitchatRuntimePort().receivePrivateTunnel(far, item.frame, *contact, current);
        answers.push_back(taken);
    }
    co_return answers;
}

QCoro::Task<> FakeBitchatRuntime::write(std::shared_ptr<FakeBitchatRuntime> self, QString contactId,
                                        wendl::TransmissionPriority priority, std::function<bool()> live,
                                        BitchatTunnelSealer sealer)
{
    // Handles a runtime already gone, since the writer passes on whatever weak.lock() gave.
    // constFind looks without adding an entry, which operator[] would do.
    const auto routeLive = [&self, &contactId] {
        const auto route = self ? self->routes.constFind(contactId) : QHash<QString, Route>::const_iterator();
        return self && route != self->routes.cend() && route->live;
    };
    if (!routeLive()) {
        wendl::raise<wendl::StateError>("Private tunnel route retired");
    }
    Route &route = self->routes[contactId];
    BitchatTunnelSlot slot;
    // Taken before sealing, so a failed write still uses its number: from 4, this slot gets 4 and
    // the next write 5. The slot copies what it needs because `route` points into the hash, which
    // may change during beforeSeal or the await.
    slot.counter = route.counter++;
    slot.route = route.peerId;
    slot.senderId = self->peerId;
    slot.timeMs = self->transport.areaNow().millis();
    if (self->beforeSeal) {
        self->beforeSeal();
    }
    QByteArray frame = co_await sealer(slot);
    // Asked again because the route can retire while the sealer runs; the sealed frame is then
    // dropped, not queued. With the route gone and `live` false as well, the route's error is the
    // one thrown.
    if (!routeLive()) {
        wendl::raise<wendl::StateError>("Private tunnel route retired");
    }
    if (!live()) {
        wendl::raise<wendl::StateError>("Private tunnel superseded");
    }
    self->written.push_back(Written{contactId, priority, std::move(frame)});
}

} // namespace wendloper
