/*
 * Fills an AppServices registry with one complete set of services, each step adding what later
 * steps read. buildAppServices() first registers the objects that the base carries, then the
 * appearance service, and hands over to initializeAppServices() for storage, policy, login, lists,
 * connections and devices. Services find each other through the registry, so the order of the
 * add() calls is the dependency order. Optional services are tested with contains() before they
 * are read. An exception in the guarded part empties the registry again before it reaches the
 * caller.
 */
#include "app/service_graph.h"

#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "app/application_runtime.h"
#include "controller/controller_log.h"
#include "controller/devices_controller.h"
#include "controller/loading_controller.h"
#include "controller/settings_controller.h"
#include "platform/application_state.h"
#include "platform/database_platform.h"
#include "platform/foreground_gate.h"
#include "platform/foreground_probe.h"
#include "platform/preference_store.h"
#include "service/account/stored_contact_access.h"
#include "service/account/age_gate_service.h"
#include "service/relay/android_discovery_service.h"
#include "service/shell/appearance_service.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/local_data_reset.h"
#include "service/safety/location_source.h"
#include "service/core/logging_service.h"
#include "service/account/login_controller.h"
#include "service/messaging/message_repository.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/connection_registry.h"
#include "transport/ports/login_transport_profile.h"
#include "transport/hub/transport_service.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// The runtime's restart, as the screens that start over see it. The runtime stays a plain class:
// a graph built after its window closed registers it without reading it.
class RuntimeReplacement final : public ServiceReplacement {
public:
    explicit RuntimeReplacement(ApplicationRuntime &runtime) : runtime_(runtime) {}
    wendl::Future<void> replaceServices() override { return runtime_.replaceServices(); }

private:
    ApplicationRuntime &runtime_;
};

// The devices controller over the services registered before it; it needs the transport and the
// message repository, so a graph without them has no devices controller.
QCoro::Task<> addDevicesController(AppServices &services, wendl::TimeSource &time)
{
    if (!services.contains<TransportService>() || !services.contains<MessageRepository>()) {
        co_return;
    }
    // A TransportLogin that is already registered is kept. Otherwise one is made over the login
    // controller, so the read() for the dependencies below finds an entry either way.
    if (!services.contains<TransportLogin>()) {
        services.add<TransportLogin>(std::make_shared<LoginTransportProfile>(services.read<LoginController>()));
    }
    // The policy is optional: without one the controller receives a null pointer.
    CommunityPolicyService *policy =
        services.contains<CommunityPolicyService>() ? &services.read<CommunityPolicyService>() : nullptr;
    // The lambda below captures this pointer and looks the transport up at each call. It therefore
    // answers nullptr when the registry holds no transport at that moment, and the registry has to
    // outlive every call.
    AppServices *registry = &services;
    DevicesController::Dependencies deps{
        services.read<TransportLogin>(),
        services.read<ConnectionService>(),
        services.read<BlacklistService>(),
        services.read<TrustedPeersService>(),
        services.read<MessageRepository>(),
        [registry]() -> TransportService * {
            return registry->contains<TransportService>() ? &registry->read<TransportService>() : nullptr;
        },
        time,
        services.read<LoggingService>().createLogger(QStringLiteral("DevicesController"), lcController()),
        &services.read<ErrorHandlerService>(),
        policy};
    auto devices = std::make_shared<DevicesController>(std::move(deps));
    services.add(devices);
    // The same object under a second type. From here on the lookup that the blacklist service was
    // given in initializeAppServices() finds it; before this line that lookup returns nullptr.
    services.add<DiscoveryRefresh>(devices);
    // Awaited after registration, so a controller that fails to get ready is already in the
    // registry when buildAppServices() resets it.
    const wendl::Future<void> ready = devices->ready();
    co_await ready;
}

} // namespace

// The bridge, application state, preferences, reset and runtime pointers in the base are
// dereferenced unchecked and must be set; the contrast source may be null. The caller receives the
// registry only when every step has succeeded.
QCoro::Task<std::shared_ptr<AppServices>> buildAppServices(ServiceGraphBase base)
{
    auto services = std::make_shared<AppServices>();
    services->add<PlatformDiscoveryBridge>(unowned(*base.bridge));
    // The screens and services that read the bridge's own signals find it under its class.
    if (auto *discovery = dynamic_cast<AndroidDiscoveryService *>(base.bridge)) {
        services->add(unowned(*discovery));
    }
    services->add(std::make_shared<AppUi>(*base.applicationState));
    // Screens that act only while the user looks at the application ask these two.
    services->add(unowned(*base.applicationState));
    // The gate needs a clock, so a base without one gets no gate. The deleter's copy of the probe
    // keeps the probe alive until the gate's destructor has run.
    if (base.time) {
        std::shared_ptr<platform::ForegroundProbe> probe = platform::createSystemForegroundProbe();
        services->add(std::shared_ptr<ForegroundGate>(
            new ForegroundGate(*probe, *base.applicationState, *base.time),
            [probe](ForegroundGate *gate) { delete gate; }));
    }

    // The exception is stored and dealt with after the handler, because co_await is not allowed
    // inside a catch block and the reset has to be awaited.
    std::exception_ptr error;
    bool logged = false;
    try {
        services->add<PreferenceStore>(base.preferences);
        // Registered together with its own disposer, which calls close() on the service.
        AppearanceService &appearance = services->add(
            std::make_shared<AppearanceService>(*base.preferences, base.contrastSource),
            AppServices::Dispose<AppearanceService>([](AppearanceService &service) { return service.close(); }));
        co_await appearance.initializeSystemContrast();
        services->add(unowned(*base.reset));
        services->add(unowned(*base.runtime));
        services->add<ServiceReplacement>(std::make_shared<RuntimeReplacement>(*base.runtime));
        std::shared_ptr<DatabaseFactory> factory = co_await initializeDatabasePlatform();
        // Set just before the step that registers the logging service. A failure earlier than
        // this, for example in the database platform, is passed on without a log entry.
        logged = true;
        QCoro::Task<> initializing = initializeAppServices(*services, base, factory);
        co_await initializing;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The flag alone is not enough: initializeAppServices() creates the loading controller
        // before the logging service, and a failure there leaves no logger to read.
        if (logged && services->contains<LoggingService>()) {
            services->read<LoggingService>().logger().fatal(QStringLiteral("Failed to initialize services: ") +
                                                             wendl::describeException(error));
        }
        // Runs after the log entry, which needs the logger still registered, and is awaited before
        // the rethrow, so the caller sees the error once the cleanup is over.
        wendl::Future<void> reset = services->reset();
        co_await reset;
        std::rethrow_exception(error);
    }
    co_return services;
}

// Runs strictly one step after another: whatever has to load is awaited before the next service
// that depends on it is made. The registry comes by reference and must outlive the coroutine;
// buildAppServices() holds it in its own frame while it waits. An exception skips all remaining
// steps, including the one that ends the loading state.
QCoro::Task<> initializeAppServices(AppServices &services, ServiceGraphBase base,
                                    std::shared_ptr<DatabaseFactory> factory)
{
    LoadingController &loading = services.add(std::make_shared<LoadingController>(services));

    const LoggingService &logging = services.add(std::make_shared<LoggingService>());
    services.add<LocationSource>(std::make_shared<DeviceLocationSource>());
    // Stays null in a graph without AppUi, and the error handler is then built with an empty
    // feedback port.
    std::shared_ptr<ErrorFeedbackPort> feedback;
    if (services.contains<AppUi>()) {
        feedback = errorFeedbackOf(services.read<AppUi>());
    }
    services.add(std::make_shared<ErrorHandlerService>(services, logging, *base.time, std::move(feedback)));

    auto database = std::make_shared<DatabaseService>(databaseConnection(factory, base.databaseDirectory),
                                                      *base.time);
    // Opened before it is registered: if opening throws, the registry holds no database and has
    // none to close.
    co_await database->database();
    // The disposer is a coroutine lambda without captures, so nothing in it depends on the lambda
    // object surviving the suspension.
    services.add(database, AppServices::Dispose<DatabaseService>([](DatabaseService &service) -> QCoro::Task<> {
                     wendl::Future<void> closed = service.close();
                     co_await closed;
                 }));

    // Every later service and screen sees the loaded moderation state.
    CommunityPolicyService &policy = services.add(
        std::make_shared<CommunityPolicyService>(*base.preferences, FeatureStore(*database)));
    services.add<CommunityTermsGate>(services.readShared<CommunityPolicyService>());
    const wendl::Future<void> policyReady = policy.ready();
    co_await policyReady;

    auto ageGate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*base.preferences), *base.time);
    services.add(ageGate);
    // A second key for the same object, so readers of the gate and of the service share one state.
    services.add<AgeAccessGate>(ageGate);
    const wendl::Future<void> ageReady = ageGate->ready();
    co_await ageReady;

    // The login controller is created only once the contact policy is known.
    auto contacts = std::make_shared<StoredContactAccess>(*base.preferences, *ageGate);
    services.add(contacts);
    services.add<ContactAccessService>(contacts);
    services.add<ContactRestriction>(contacts);
    const wendl::Future<void> contactsReady = contacts->ready();
    co_await contactsReady;

    if (services.contains<PlatformDiscoveryBridge>()) {
        // All three conditions must hold at this moment. With the age allowed and the terms
        // accepted but the contacts not loaded, the bridge is told false.
        const bool eligible = ageGate->allowed() && policy.termsAccepted() && contacts->loaded();
        QCoro::Task<> telling = services.read<PlatformDiscoveryBridge>().setEligibility(eligible);
        co_await telling;
    }

    auto login = std::make_shared<LoginController>(services);
    services.add(login);
    services.add<ProfileGate>(login);
    services.add<LocalProfile>(login);
    const wendl::Future<void> loginReady = login->ready();
    co_await loginReady;

    // Both lists are loaded before they are registered; the transport reads them.
    auto trusted = std::make_shared<TrustedPeersService>(*base.preferences);
    trusted->init();
    services.add(trusted);
    AppServices *registry = &services;
    // The blacklist service and the devices controller need each other: the controller takes the
    // list at construction, while the list asks for DiscoveryRefresh through this lookup.
    // Resolving it at call time breaks the circle, and until the controller is registered the
    // answer is nullptr.
    auto blocks = std::make_shared<BlacklistService>(*base.preferences, *trusted, [registry]() -> DiscoveryRefresh * {
        return registry->contains<DiscoveryRefresh>() ? &registry->read<DiscoveryRefresh>() : nullptr;
    });
    blocks->init();
    services.add(blocks);
    services.add<BlockList>(blocks);

    // The connection registry and, after it, the health manager that follows its events.
    services.add<ConnectionService>(std::make_shared<ConnectionRegistry>(services));
    services.add(std::make_shared<ConnectionHealthMonitor>(services));

    services.add(std::make_shared<SettingsController>(services));

    // Comes last because the controller reads the login, connection, blacklist, trusted peers,
    // logging and error services, all registered above.
    QCoro::Task<> devices = addDevicesController(services, *base.time);
    co_await std::move(devices);

    // Reached only when every step above has succeeded.
    loading.setLoading(false);
}

} // namespace wendloper
