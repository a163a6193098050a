/*
 * Connects the home page to the rest of the application without letting it own the transport.
 * TransportForHome forwards through a weak pointer and answers with fallbacks once the transport
 * is gone. The route tables are filled with lambdas that run when the user acts, and those that
 * depend on the moments runtime or the notification controller look it up at that moment, because
 * start-up registers both after this call. These lambdas hold the registry as a plain pointer,
 * since the registry owns the tables.
 */
#include "app/graph/home_wiring.h"

#include "service/moments/contact_moments.h"
#include "view/pages/moments/moments.h"
#include "app/notifications/notification_controller.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "transport/hub/transport_service.h"
#include "view/pages/chat/chat_route.h"
#include "view/pages/diagnostics/relay_mode_route.h"
#include "view/pages/diagnostics/self_test_route.h"
#include "view/pages/diagnostics/diagnostics_route.h"
#include "view/pages/groups/group_actions.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/pairing/in_person_route.h"
#include "view/pages/pairing/pairing_dialog.h"
#include "view/widgets/common/safety_routes.h"
#include "view/widgets/common/sos_banner.h"

#include "core/async.h"

namespace wendloper {

namespace {

// Each method locks the weak pointer anew, so a page that keeps this object doesn't keep the
// transport alive. With no transport left, starts finish at once, lists are empty or the base
// class's defaults, and the identity counts as persisted.
class TransportForHome final : public HomeTransport {
public:
    explicit TransportForHome(std::weak_ptr<TransportService> transport) : transport_(std::move(transport)) {}

    QCoro::Task<> start() override
    {
        // The locked pointer lives in the coroutine frame, so the transport can't be destroyed
        // while its start is awaited.
        if (const std::shared_ptr<TransportService> transport = transport_.lock()) {
            QCoro::Task<> starting = transport->start();
            co_await std::move(starting);
        }
    }

    QCoro::Task<> pendingBluetoothStart() override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        // Joins the running start; none is begun here.
        if (transport && transport->bluetoothStartPending()) {
            QCoro::Task<> starting = transport->startBluetooth();
            co_await std::move(starting);
        }
    }

    QBindable<QList<PeerConnectionRequest>> bindableConnectionRequests() override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        // The fallback binds to a member of this object, so the returned bindable mustn't be used
        // after this object is gone.
        return transport ? transport->bindableConnectionRequests() : QBindable<QList<PeerConnectionRequest>>(&none_);
    }

    QBindable<bool> bindableIdentityPersisted() override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        return transport ? transport->bindableIdentityPersisted() : QBindable<bool>(&persisted_);
    }

    QBindable<QList<PrivateGroup>> bindableGroups() override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        return transport ? transport->bindableGroups() : HomeTransport::bindableGroups();
    }

    QBindable<bool> bindableGroupsQuarantined() override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        return transport ? transport->bindableGroupsQuarantined() : HomeTransport::bindableGroupsQuarantined();
    }

    QString localGroupMemberId() const override
    {
        const std::shared_ptr<TransportService> transport = transport_.lock();
        return transport ? transport->localGroupMemberId() : QString();
    }

private:
    std::weak_ptr<TransportService> transport_;
    QProperty<QList<PeerConnectionRequest>> none_;
    QProperty<bool> persisted_{true};
};

} // namespace

void addHomeServices(AppServices &services, const std::shared_ptr<TransportService> &transport)
{
    services.add<HomeTransport>(std::make_shared<TransportForHome>(transport));
    auto routes = std::make_shared<HomeRoutes>();
    routes->openChat = [](AppUi &ui, const Device &peer) { openChat(ui, peer); };
    routes->openInPersonAdd = [](AppUi &ui) { openInPersonAdd(ui); };
    routes->openDiagnostics = [](AppUi &ui) { openDiagnostics(ui); };
    routes->showPairingDialog = [](QQuickItem *screen, const PeerConnectionRequest &request) {
        // A null screen leaves nothing to show the dialog on, so the request isn't shown.
        if (screen) {
            wendl::runDetached(showPairingDialog(screen, request), QStringLiteral("Showing a pairing request"));
        }
    };
    routes->openSelfTest = [](AppUi &ui) { showSelfTest(ui); };
    routes->openRelayMode = [](AppUi &ui) { openRelayModePage(ui); };
    routes->momentsAvailable = [registry = &services] { return registry->contains<ContactMomentRuntime>(); };
    routes->openMoments = [registry = &services](QObject *context) {
        // Availability is tested again here, as openMoments can be called without asking
        // momentsAvailable first; readShared hands the coroutine its own reference to the runtime.
        if (registry->contains<ContactMomentRuntime>()) {
            wendl::runDetached(showMoments(context, registry->readShared<ContactMomentRuntime>()),
                               QStringLiteral("Show the moments"));
        }
    };
    routes->openGroup = [](AppUi &ui, const QString &groupId) { openGroupChat(ui, groupId); };
    routes->openGroups = [](AppUi &ui) { openGroups(ui); };
    routes->openGroupCreation = [weak = std::weak_ptr<TransportService>(transport)](AppUi &ui) {
        const std::shared_ptr<TransportService> held = weak.lock();
        // Creating a group needs a started group engine; with none, or with the transport gone,
        // the user lands on the groups page instead.
        if (held && held->groupEngineStarted()) {
            openCreateGroup(ui);
        } else {
            openGroups(ui);
        }
    };
    services.add(routes);

    // The SOS banner's View: the chat through the notification controller, the rest by AppUi.
    auto emergency = std::make_shared<EmergencyRoutes>();
    emergency->openPrivate = [registry = &services](const QString &senderName, const QString &peerId) {
        // The controller is registered near the end of start-up; until then opening a private chat
        // from the banner does nothing.
        if (registry->contains<NotificationController>()) {
            registry->read<NotificationController>().navigateToChat(senderName, peerId);
        }
    };
    emergency->openGroup = [](AppUi &ui, const QString &groupId) { ui.open(defaultNotificationPages().group(groupId)); };
    emergency->openPublic = [](AppUi &ui, const QString &postId) { ui.open(defaultNotificationPages().area(postId)); };
    services.add(emergency);

    auto safety = std::make_shared<SafetyRoutes>();
    safety->openGroups = [](AppUi &ui) { return openGroups(ui); };
    services.add(safety);
}

} // namespace wendloper
