// The Bitchat private tunnel and public bridge, as they answer while no Bitchat owner can bind.

#include "transport/transport_service.h"

#include "transport/transport_service_state.h"

namespace wendloper {

// Apart from recognitionEnabled and bitchatAnnouncementInterval, which read the shared state, the
// methods here ignore their arguments and give fixed answers: false, no value, a null lease, a
// task that simply ends, or a StateError. bindBitchatOwner raises before it keeps any of its
// callbacks, so releaseBitchatOwner has nothing to undo.
bool TransportService::_hasNativeTunnelAlternative(const QString &) const
{
    return false;
}

bool TransportService::recognitionEnabled(const QString &peerId) const
{
    // A peer with no entry counts as enabled; only a stored false turns recognition off for it.
    return state_->recognition.value().value(peerId, true);
}

bool TransportService::_isPrivateTunnelMessage(const wendl::Json &) const
{
    return false;
}

std::optional<BitchatTunnelWriter> TransportService::_bitchatTunnelWriter(const QString &) const
{
    return std::nullopt; // no owner can bind yet
}

QCoro::Task<> TransportService::_sendBitchatTunnel(QString, QByteArray, wendl::TransmissionPriority,
                                                   BitchatTunnelWriter, std::optional<wendl::Micros>,
                                                   std::function<bool()>)
{
    wendl::raise<wendl::StateError>("Private tunnel retired");
    // Never reached, but this keyword makes the function a coroutine, so the error above travels
    // in the task and surfaces when it is awaited. Without it the error would be thrown straight
    // out of the call.
    co_return;
}

void TransportService::bindBitchatOwner(std::shared_ptr<BitchatDiscoveryRuntime>, std::function<QCoro::Task<>()>,
                                        std::function<std::optional<BitchatTunnelWriter>(const QString &)>,
                                        std::function<wendl::MeshRouterDeps::PublicTunnelEgress()>,
                                        std::function<void()>,
                                        std::function<std::optional<QString>(const QString &)>)
{
    // This is a plain function, so the error leaves the call itself and a caller has to catch it
    // there.
    wendl::raise<wendl::StateError>(kBitchatOwnerUnavailable);
}

void TransportService::releaseBitchatOwner(const std::shared_ptr<BitchatDiscoveryRuntime> &)
{
}

std::optional<BitchatTunnelContact> TransportService::recognizeBitchatTunnelContact(
    const std::shared_ptr<BitchatDiscoveryRuntime> &, const QByteArray &, const QByteArray &)
{
    return std::nullopt;
}

std::optional<BitchatTunnelAnnouncement> TransportService::borrowBitchatTunnelAnnouncement(
    const std::shared_ptr<BitchatDiscoveryRuntime> &, const QByteArray &, const std::optional<QString> &)
{
    return std::nullopt;
}

wendl::Micros TransportService::bitchatAnnouncementInterval() const
{
    const TransportServiceState &s = *state_;
    // A stored schedule wins. Without one, a schedule is resolved on each call from the foreground
    // flag and whether any Bluetooth LE link exists (0 links gives false, 1 or more gives true),
    // so a change made by setUiForeground counts from the next call.
    const PowerSchedule schedule = s._powerSchedule
                                       ? *s._powerSchedule
                                       : PowerSchedule::resolve(s._uiForeground, s.bleLinkCount.value() > 0);
    return schedule.announcementInterval();
}

QCoro::Task<bool> TransportService::receiveBitchatPrivateTunnel(std::shared_ptr<BitchatDiscoveryRuntime>, QByteArray,
                                                                BitchatTunnelContact, std::function<bool()>)
{
    co_return false; // not taken
}

bool TransportService::claimBitchatPublicIngress(const QString &, bool, const QString &)
{
    return false;
}

QCoro::Task<> TransportService::receiveBitchatPublicTunnel(std::shared_ptr<BitchatDiscoveryRuntime>, QString,
                                                           QByteArray)
{
    co_return;
}

std::shared_ptr<BitchatSosCopyLease>
TransportService::borrowBitchatSosCopy(const std::shared_ptr<BitchatDiscoveryRuntime> &, const wendl::AreaPost &)
{
    // Null means no copy was lent, so the caller must test the pointer before using it.
    return nullptr;
}

} // namespace wendloper
