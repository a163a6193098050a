// Finding and contact moments, as they answer while their endpoints cannot attach.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"

namespace wendloper {

FindingContactPort TransportService::findingContactPort(const QString &peerId) const
{
    return FindingContactPort{peerId, [] { return true; }};
}

std::optional<QString> TransportService::findingFingerprint(const QString &) const
{
    return std::nullopt;
}

std::optional<QString> TransportService::findingStandingFingerprint(const QString &) const
{
    wendl::raise<wendl::StateError>("Finding verified directory unavailable");
}

AsyncDetach TransportService::attachFindingReceiver(std::function<QCoro::Task<>(FindingContactPort, wendl::Json)>)
{
    wendl::raise<wendl::StateError>("Finding receiver already owned or unavailable");
}

QObject *TransportService::findingSignalChanges() const
{
    return state_->_ble.get();
}

std::shared_ptr<BleFindingSignalLease> TransportService::captureFindingSignal(const FindingContactPort &,
                                                                              std::function<bool()>)
{
    return nullptr;
}

std::shared_ptr<BleFindingRoleLease> TransportService::openFindingRole(const FindingContactPort &, bool,
                                                                       std::function<bool()>)
{
    return nullptr;
}

bool TransportService::findingForeground() const
{
    return false;
}

std::shared_ptr<BleFindingScanLease> TransportService::openFindingScan(std::function<bool()>)
{
    return nullptr;
}

std::shared_ptr<FindingPresenceLease> TransportService::openFindingPresence(std::function<bool()>)
{
    wendl::raise<wendl::StateError>("Finding presence unavailable");
}

void TransportService::refreshFindingPresence()
{
}

AsyncDetach TransportService::attachContactMoments(std::shared_ptr<ContactMomentEndpoint>)
{
    wendl::raise<wendl::StateError>("Moment endpoint unavailable");
}

std::shared_ptr<ContactMomentPort>
TransportService::connectedContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &, const QString &) const
{
    return nullptr;
}

QCoro::Task<std::shared_ptr<ContactMomentPort>>
TransportService::prepareContactMomentPort(std::shared_ptr<ContactMomentEndpoint>, QString, StillWanted)
{
    co_return std::shared_ptr<ContactMomentPort>();
}

std::shared_ptr<ContactMomentAuthor>
TransportService::prepareContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &, const QString &,
                                             StillWanted)
{
    return nullptr;
}

bool TransportService::ownsContactMomentPort(const std::shared_ptr<ContactMomentEndpoint> &,
                                             const std::shared_ptr<ContactMomentPort> &) const
{
    return false;
}

bool TransportService::ownsContactMomentAuthor(const std::shared_ptr<ContactMomentEndpoint> &,
                                               const std::shared_ptr<ContactMomentAuthor> &) const
{
    return false;
}

bool TransportService::ownsContactMomentReceipt(const void *) const
{
    return false;
}

} // namespace wendloper
