#include "app/service_graph.h"

#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "app/application_runtime.h"
#include "app/first_start_gates.h"
#include "controller/loading_controller.h"
#include "controller/settings_controller.h"
#include "platform/application_state.h"
#include "platform/database_platform.h"
#include "platform/foreground_gate.h"
#include "platform/foreground_probe.h"
#include "platform/preference_store.h"
#include "service/account/age_gate_service.h"
#include "service/relay/android_discovery_service.h"
#include "service/shell/appearance_service.h"
#include "service/account/community_policy_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/local_data_reset.h"
#include "service/safety/location_source.h"
#include "service/core/logging_service.h"
#include "service/account/login_controller.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/connection_registry.h"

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

} // namespace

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
    if (base.time) {
        std::shared_ptr<platform::ForegroundProbe> probe = platform::createSystemForegroundProbe();
        services->add(std::shared_ptr<ForegroundGate>(
            new ForegroundGate(*probe, *base.applicationState, *base.time),
            [probe](ForegroundGate *gate) { delete gate; }));
    }

    std::exception_ptr error;
    bool logged = false;
    try {
        services->add<PreferenceStore>(base.preferences);
        AppearanceService &appearance = services->add(
            std::make_shared<AppearanceService>(*base.preferences, base.contrastSource),
            AppServices::Dispose<AppearanceService>([](AppearanceService &service) { return service.close(); }));
        co_await appearance.initializeSystemContrast();
        services->add(unowned(*base.reset));
        services->add(unowned(*base.runtime));
        services->add<ServiceReplacement>(std::make_shared<RuntimeReplacement>(*base.runtime));
        std::shared_ptr<DatabaseFactory> factory = co_await initializeDatabasePlatform();
        logged = true;
        QCoro::Task<> initializing = initializeAppServices(*services, base, factory);
        co_await initializing;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (logged && services->contains<LoggingService>()) {
            services->read<LoggingService>().logger().fatal(QStringLiteral("Failed to initialize services: ") +
                                                             wendl::describeException(error));
        }
        wendl::Future<void> reset = services->reset();
        co_await reset;
        std::rethrow_exception(error);
    }
    co_return services;
}

QCoro::Task<> initializeAppServices(AppServices &services, ServiceGraphBase base,
                                    std::shared_ptr<DatabaseFactory> factory)
{
    LoadingController &loading = services.add(std::make_shared<LoadingController>(services));

    const LoggingService &logging = services.add(std::make_shared<LoggingService>());
    services.add<LocationSource>(std::make_shared<DeviceLocationSource>());
    std::shared_ptr<ErrorFeedbackPort> feedback;
    if (services.contains<AppUi>()) {
        feedback = errorFeedbackOf(services.read<AppUi>());
    }
    services.add(std::make_shared<ErrorHandlerService>(services, logging, *base.time, std::move(feedback)));

    auto database = std::make_shared<DatabaseService>(databaseConnection(factory, base.databaseDirectory),
                                                      *base.time);
    co_await database->database();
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
    services.add<AgeAccessGate>(ageGate);
    const wendl::Future<void> ageReady = ageGate->ready();
    co_await ageReady;

    // Until the contact access service exists, a first start's answer stands in for it.
    auto contacts = std::make_shared<FirstStartGates>();
    services.add<ContactAccessService>(contacts);
    services.add<ContactRestriction>(contacts);

    if (services.contains<PlatformDiscoveryBridge>()) {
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

    // The connection registry and, after it, the health manager that follows its events.
    services.add<ConnectionService>(std::make_shared<ConnectionRegistry>(services));
    services.add(std::make_shared<ConnectionHealthMonitor>(services));

    services.add(std::make_shared<SettingsController>(services));

    loading.setLoading(false);
}

} // namespace wendloper
