// Finding, as it answers while its endpoints cannot attach.

#include "transport/hub/transport_service.h"

#include "transport/hub/transport_service_state.h"
#include "transport/stack/transport_stack.h"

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
    return stack_->ble();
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

} // namespace wendloper
