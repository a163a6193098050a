/*
 * Adapts the transport service to the interface the app invitation page works with. Opening,
 * joining and the queries on an operation are passed to the service's hosting part, while
 * addresses and host validity come from the operation's own host. The adapter keeps no state
 * except a weak pointer to the service, so the page learns of changes through the notifiers from
 * observe() and then asks again.
 */
#include "app/graph/app_invitation_service_port.h"

#include "transport/features/app_invitation_operation.h"
#include "transport/hub/transport_service.h"

#include "lan/app_invitation.h"
#include "lan/lan_invitation_host.h"

#include <QPointer>

namespace wendloper {

namespace {

// Does not keep the service alive: QPointer turns null when the service is destroyed. The two
// request and contact queries then give an empty answer, while opening, joining and observing need
// a live service.
class ServiceInvitations final : public AppInvitationTransport {
public:
    explicit ServiceInvitations(TransportService &transport) : transport_(&transport) {}

    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    openAppInvitation(std::shared_ptr<AppSharingContent> content, OnOperation onOperation,
                      std::function<bool()> allowed) override
    {
        return transport_->hosting().openAppInvitation(std::move(content), std::nullopt, nullptr,
                                                       std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::shared_ptr<AppInvitationOperation>>
    joinAppInvitation(std::shared_ptr<wendl::AppInvitationQr> qr, OnOperation onOperation,
                      std::function<bool()> allowed) override
    {
        return transport_->hosting().joinAppInvitation(std::move(qr), std::move(onOperation), std::move(allowed));
    }
    QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>>
    addresses(std::shared_ptr<AppInvitationOperation> operation) override
    {
        // The operation is a by-value parameter and so lives in the coroutine frame until the
        // answer is there. A null operation, or one without a host, gives an empty list rather
        // than an error.
        const QPointer<wendl::LanInvitationHost> host(operation ? operation->host() : nullptr);
        if (!host) {
            co_return std::vector<std::shared_ptr<wendl::AppInvitationQr>>{};
        }
        QCoro::Task<std::vector<std::shared_ptr<wendl::AppInvitationQr>>> asking = host->addresses();
        co_return co_await std::move(asking);
    }
    bool hostCurrent(const AppInvitationOperation &operation) override
    {
        wendl::LanInvitationHost *host = operation.host();
        // An operation without a host counts as current; only an existing host can say otherwise.
        return !host || host->current();
    }
    QList<PeerConnectionRequest>
    appInvitationRequests(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        return transport_ ? transport_->hosting().appInvitationRequests(operation) : QList<PeerConnectionRequest>();
    }
    std::optional<wendl::PeerProfile>
    appInvitationContact(const std::shared_ptr<AppInvitationOperation> &operation) const override
    {
        return transport_ ? transport_->hosting().appInvitationContact(operation) : std::nullopt;
    }
    // Each notifier gets its own copy of the callback and unregisters when it is destroyed, so the
    // caller must keep the returned vector for as long as it wants the calls. addNotifier() does
    // not call back on registration, so the caller has to read the initial state itself.
    std::vector<QPropertyNotifier> observe(std::function<void()> changed) override
    {
        std::vector<QPropertyNotifier> notifiers;
        notifiers.push_back(transport_->bindableConnectionRequests().addNotifier(changed));
        notifiers.push_back(transport_->bindablePairingRevision().addNotifier(changed));
        notifiers.push_back(transport_->bindableKnownIdentities().addNotifier(changed));
        notifiers.push_back(transport_->bindableVerifiedIdentities().addNotifier(changed));
        notifiers.push_back(transport_->bindableConnectedLanSessions().addNotifier(changed));
        // The invitation's addition window closes when it ends (its 120 s, a claim).
        notifiers.push_back(transport_->hosting().bindableInPersonActive().addNotifier(changed));
        return notifiers;
    }

private:
    QPointer<TransportService> transport_;
};

} // namespace

std::unique_ptr<AppInvitationTransport> appInvitationTransport(TransportService &transport)
{
    return std::make_unique<ServiceInvitations>(transport);
}

} // namespace wendloper
