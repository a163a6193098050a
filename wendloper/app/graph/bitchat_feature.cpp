#include "app/graph/bitchat_feature.h"

#include "app/notifications/notification_controller.h"
#include "service/account/login_controller.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/account/contact_access_service.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/hub/transport_service.h"

namespace wendloper {

std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices &services,
                                                               std::function<void(std::exception_ptr)> error)
{
    TransportService &transport = services.read<TransportService>();
    BitchatRuntimePort &port = transport.bitchatRuntimePort();
    // Every Bluetooth LE transport here runs on the universal backend.
    if (!port.ble()) {
        return nullptr;
    }
    LoginController &login = services.read<LoginController>();
    ContactAccessService &contacts = services.read<ContactAccessService>();
    DatabaseService &database = services.read<DatabaseService>();
    auto mode = std::make_shared<BitchatModeRuntime>(contacts, login, error, services, FeatureStore(database),
                                                     transport);
    services.add(mode);

    MediaOptimizationService *images =
        services.contains<MediaOptimizationService>() ? &services.read<MediaOptimizationService>() : nullptr;
    MediaOptimizationService *voices = images;
    AppServices *registry = &services;
    BitchatDiscoveryRuntime::NoticeCallback notice = [registry](BitchatPrivateNoticePtr raised) {
        if (registry->contains<NotificationController>()) {
            registry->read<NotificationController>().receiveBitchatPrivate(std::move(raised));
        }
    };
    std::function<void()> noticesChanged = [registry] {
        if (registry->contains<NotificationController>()) {
            registry->read<NotificationController>().refreshBitchatNotifications();
        }
    };
    auto runtime = std::make_shared<BitchatDiscoveryRuntime>(images, voices, *mode, error, std::move(notice),
                                                             std::move(noticesChanged), services, port, database);
    // Bound before it is registered, so that a refused binding leaves it out of the registry.
    runtime->onInit();
    services.add(runtime);
    return runtime;
}

} // namespace wendloper
