/*
 * Builds the application's services and puts them in one registry, in dependency order.
 * buildAppServices registers what the bootstrap lent it, prepares the database platform and hands
 * over to initializeAppServices, which creates, readies and registers the rest; a throw from that
 * work resets the registry and goes on to the caller. Where a service needs something registered
 * later, it is given a function that looks it up on use, and callbacks that may outlast their
 * target hold weak pointers. An object used under several interfaces is registered once for each,
 * sharing one instance.
 */
#include "app/graph/service_graph.h"
#include "app/graph/contact_screen_hooks.h"

#include "service/core/app_services.h"
#include "app/graph/finding_entries.h"
#include "app/graph/finding_runtime_wiring.h"
#include "service/shell/app_ui.h"
#include "app/shell/application_runtime.h"
#include "app/graph/arrival_feature.h"
#include "app/graph/bitchat_feature.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "service/safety/arrival_runtime.h"
#include "service/safety/platform_arrival_alarm.h"
#include "app/graph/transport_view_ports.h"
#include "app/graph/baby_monitor_page_ports.h"
#include "app/graph/home_wiring.h"
#include "app/graph/settings_wiring.h"
#include "app/notifications/notification_actions.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "service/moments/contact_moments.h"
#include "app/graph/sociable_features.h"
#include "platform/haptics.h"
#include "platform/tap_feedback.h"
#include "service/social/social_profile_runtime.h"
#include "controller/controller_log.h"
#include "controller/dates_controller.h"
#include "controller/devices_controller.h"
#include "controller/transport_nearby_sessions.h"
#include "controller/messages_controller.h"
#include "view/widgets/common/hotspot_network_dialog.h"
#include "view/pages/chat/large_file_receive_action.h"
#include "platform/system_file_picker.h"
#include "platform/system_save_dialog.h"
#include "controller/loading_controller.h"
#include "controller/settings_controller.h"
#include "platform/application_state.h"
#include "platform/battery_plugin.h"
#include "platform/database_platform.h"
#include "platform/foreground_gate.h"
#include "platform/foreground_probe.h"
#include "platform/preference_store.h"
#include "platform/url_launcher.h"
#include "platform/clipboard.h"
#include "platform/file_opener.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "view/pages/safety/content_report.h"
#include "service/account/stored_contact_access.h"
#include "service/groups/group_attachment_binding.h"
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
#include "service/safety/safety_status_service.h"
#include "service/safety/sos_sender_service.h"
#include "view/pages/area/author_update_dialogs.h"
#include "service/core/logging_service.h"
#include "service/account/login_controller.h"
#include "service/messaging/message_repository.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/connection_registry.h"
#include "transport/local/payload_manager.h"
#include "transport/ports/transport_log.h"
#include "transport/ports/login_transport_profile.h"
#include "transport/hub/transport_service.h"
#include "transport/social/social_links.h"
#include "app/graph/transport_chat_port.h"
#include "app/graph/area_voice_feature.h"
#include "app/graph/group_media_feature.h"
#include "app/graph/monitor_recording_feature.h"
#include "service/groups/group_media_service.h"
#include "service/area/area_voice_service.h"
#include "app/graph/transport_platform_parts.h"
#include "platform/platform_channels.h"
#include "app/graph/finding_native_bridges.h"
#include "service/attachments/attachment_storage_preparation.h"
#include "service/attachments/audio_recording_service.h"
#include "platform/audio_recorder.h"
#include "platform/local_media_indicators.h"
#include "service/attachments/media_optimization_service.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/account/device_identity_service.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_service.h"
#include "service/notifications/transport_notices.h"
#include "service/relay/relay_mode_service.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/diagnostics/shared_battery_source.h"
#include "transport/ble/battery_mode_service.h"
#include "service/storage/feature_store.h"

#include "platform/in_memory_secure_store.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// The message bubbles reach the report dialog of the community screens through this port.
class ReportDialog final : public ContentReporting {
public:
    QCoro::Task<> showContentReport(QObject *context, ReportedContent content, QString kind, QString authorId,
                                    bool anonymousAuthor) override
    {
        // The qualified name is needed: inside this class the plain name finds this member
        // function, which would call itself without end.
        return wendloper::showContentReport(context, std::move(content), std::move(kind), std::move(authorId),
                                            anonymousAuthor);
    }
};

// The runtime's restart, as the screens that start over see it. The runtime stays a plain class:
// a graph built after its window closed registers it without reading it.
class RuntimeReplacement final : public ServiceReplacement {
public:
    explicit RuntimeReplacement(ApplicationRuntime &runtime) : runtime_(runtime) {}
    wendl::Future<void> replaceServices() override { return runtime_.replaceServices(); }

private:
    // Borrowed, so the runtime has to outlive the registry that holds this object.
    ApplicationRuntime &runtime_;
};

// The registered instance of T, or null.
template<typename T>
T *lookUp(const AppServices &services)
{
    // The pointer is borrowed from the registry. Callbacks below therefore keep the registry and
    // repeat this look-up on each use instead of keeping the result, which also lets them find a
    // service registered after they were made.
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

// The attachment store's preparation over the graph's folders, or the platform's.
std::function<std::unique_ptr<AttachmentStoragePreparation>(std::function<bool()>)>
attachmentPreparation(DatabaseService &database, const ServiceGraphBase &base)
{
    // An empty resolver takes the platform's directories; group write intents restore through
    // their own reading.
    return [&database, resolver = base.attachmentDirectories](std::function<bool()> isCurrent) {
        // The database is captured by reference and must outlive the store that uses this
        // function. The resolver is copied, because `base` is a parameter of the start-up
        // coroutine and ends with it. The CopyFile argument is left empty, and group write intents
        // are read with groupWriteIntentOf.
        return std::make_unique<AttachmentStoragePreparation>(database, std::move(isCurrent), resolver,
                                                              AttachmentStoragePreparation::CopyFile{},
                                                              groupWriteIntentOf);
    };
}

// The microphone service, then the local media indicators on the runner's channel (the
// bootstrap's, or channels of the graph's own that nothing answers).
void addMicrophone(AppServices &services, const ServiceGraphBase &base, const LoggingService &logging)
{
    // The bootstrap's factory and folder win where they are set; otherwise the system recorder and
    // audioRecordingDirectory are used. The recorder is made here and then owned by the service.
    std::unique_ptr<AudioRecorder> recorder = base.audioRecorder ? base.audioRecorder() : createSystemAudioRecorder();
    AudioRecordingService::DirectoryProvider directory = base.audioDirectory;
    if (!directory) {
        directory = audioRecordingDirectory;
    }
    services.add(std::make_shared<AudioRecordingService>(services, std::move(recorder), *base.time, std::move(directory),
                                                         logging.createLogger(QStringLiteral("AudioRecordingService"))));
    std::shared_ptr<platform::PlatformChannels> channels =
        base.channels ? base.channels : std::make_shared<platform::InProcessPlatformChannels>();
    // LocalMediaIndicators is built on `*channels`, and channels made just above have no other
    // owner. The deleter's capture holds them until the indicators have been deleted; with a plain
    // make_shared they would be gone when this function returns.
    std::shared_ptr<LocalMediaIndicators> indicators(new LocalMediaIndicators(*channels, true),
                                                     [channels](LocalMediaIndicators *owned) { delete owned; });
    indicators->initialize();
    services.add(indicators, AppServices::Dispose<LocalMediaIndicators>([](LocalMediaIndicators &owned) -> QCoro::Task<> {
                     wendl::Future<void> disposing = owned.dispose();
                     co_await disposing;
                 }));
}

// Relay mode over the registered discovery bridge, or an unsupported one of its own, and the
// bootstrap's channels, or channels of its own that nothing answers.
void addRelayMode(AppServices &services, const ServiceGraphBase &base, LoginController &login,
                  std::weak_ptr<TransportService> transport)
{
    std::shared_ptr<AndroidDiscoveryService> bridge = services.contains<AndroidDiscoveryService>()
                                                          ? services.readShared<AndroidDiscoveryService>()
                                                          : std::make_shared<AndroidDiscoveryService>();
    std::shared_ptr<platform::PlatformChannels> channels =
        base.channels ? base.channels : std::make_shared<platform::InProcessPlatformChannels>();
    std::unique_ptr<RelayModeService> relay = std::make_unique<RelayModeService>(
        *bridge, login.bindableCommunicationAllowed(),
        [transport]() -> QCoro::Task<> {
            // Relay mode can ask for Bluetooth at a time when the transport is already gone; the
            // request then ends without effect. While a start runs, the locked pointer keeps the
            // transport alive.
            if (const std::shared_ptr<TransportService> service = transport.lock()) {
                QCoro::Task<> starting = service->startBluetooth();
                co_await std::move(starting);
            }
        },
        *base.preferences,
        [transport](bool enabled) {
            if (const std::shared_ptr<TransportService> service = transport.lock()) {
                service->setRelayPerformance(enabled);
            }
        },
        *channels);
    // The service works on `*bridge` and `*channels`, which may both have been made here and be
    // registered nowhere. It is therefore handed to a shared pointer whose deleter captures both,
    // so they go only after it.
    services.add(std::shared_ptr<RelayModeService>(relay.release(), [bridge, channels](RelayModeService *service) {
        delete service;
    }));
}

// Battery mode over the transport's links and the relay state, reading the shared battery source.
void addBatteryMode(AppServices &services, const ServiceGraphBase &base, LoginController &login,
                    TransportService &transport)
{
    // A source the bootstrap left out counts as foreground. With no bridge and a resumed
    // application this is true; with a bridge whose interface is hidden it is false whatever the
    // application state says.
    const bool foreground = (!base.bridge || base.bridge->uiVisible())
                            && (!base.applicationState || base.applicationState->resumed());
    const std::weak_ptr<TransportService> weak = services.readShared<TransportService>();
    // Needs RelayModeService and BatterySource in the registry already, so it has to be called
    // after addRelayMode. The schedule callback holds the transport weakly, and a schedule that
    // arrives after the transport has gone is dropped.
    services.add(std::make_shared<BatteryModeService>(
        transport.bindableBleLinkCount(), login.bindableCommunicationAllowed(), foreground,
        [weak](const PowerSchedule &schedule) {
            if (const std::shared_ptr<TransportService> service = weak.lock()) {
                service->setPowerSchedule(schedule);
            }
        },
        services.read<RelayModeService>().bindableState(), services.read<BatterySource>(), *base.time,
        base.applicationState));
}

// Sociable mode over the social profile runtime; its readiness is logged, not awaited.
void addSociableFeatures(AppServices &services, const LoggingService &logging)
{
    const Logger log = logging.createLogger(QStringLiteral("SociableRuntime"));
    const SociableFeatures features = installSociableFeatures(services, [log](std::exception_ptr error) {
        log.warning(QStringLiteral("Sociable mode update failed: ") + wendl::describeException(error));
    });
    // The lambda captures nothing: parameters are copied into the coroutine frame, whereas
    // captures would live in the temporary closure, which is gone after this statement while the
    // coroutine may still be waiting.
    wendl::runDetached(
        [](std::weak_ptr<SociableFeatureRuntime> weak, std::weak_ptr<ContactMomentRuntime> moments,
           Logger log) -> QCoro::Task<> {
            try {
                if (const std::shared_ptr<SociableFeatureRuntime> runtime = weak.lock()) {
                    // SociableFeatures is put together again from the locked pointers, with its
                    // second member null, to call ready() on it; the locals keep the runtimes
                    // alive until that finishes.
                    SociableFeatures features{runtime, nullptr, moments.lock()};
                    QCoro::Task<> waiting = features.ready();
                    co_await std::move(waiting);
                }
            } catch (...) {
                log.warning(QStringLiteral("Sociable mode unavailable: ") +
                            wendl::describeException(std::current_exception()));
            }
        }(features.sociable, features.moments, log),
        QStringLiteral("Sociable mode start"));
}

// Bitchat on a device with a Bluetooth LE transport; a failure is logged and start-up goes on.
void installBitchat(AppServices &services, const LoggingService &logging)
{
    const Logger log = logging.createLogger(QStringLiteral("BitchatDiscoveryRuntime"));
    try {
        const std::shared_ptr<BitchatDiscoveryRuntime> runtime =
            installBitchatFeature(services, [log](std::exception_ptr error) {
                log.warning(QStringLiteral("Bitchat update failed: ") + wendl::describeException(error));
            });
        // A null runtime is a normal outcome, for a device without the Bluetooth LE transport, and
        // is logged at debug level; an exception is the unexpected case and gets a warning.
        if (runtime) {
            log.debug(QStringLiteral("Bitchat installed"));
        } else {
            log.debug(QStringLiteral("Bitchat not installed: no Bluetooth LE transport"));
        }
    } catch (...) {
        log.warning(QStringLiteral("Bitchat not installed: ") + wendl::describeException(std::current_exception()));
    }
}

// The devices controller over the services registered before it.
QCoro::Task<> addDevicesController(AppServices &services, wendl::TimeSource &time,
                                   std::shared_ptr<const DatabaseFactory> factory)
{
    CommunityPolicyService *policy = lookUp<CommunityPolicyService>(services);
    AppServices *registry = &services;
    // Two kinds of dependency are mixed here. References are resolved now, so their services must
    // be registered before this call, while the optional ones come through lookUp and can be null.
    // The transport, the payload manager and the notices are looked up on use: the last two are
    // registered later in start-up.
    DevicesController::Dependencies deps{
        services.read<TransportLogin>(),
        services.read<ConnectionService>(),
        services.read<BlacklistService>(),
        services.read<TrustedPeersService>(),
        services.read<MessageRepository>(),
        [registry]() -> TransportService * { return lookUp<TransportService>(*registry); },
        time,
        services.read<LoggingService>().createLogger(QStringLiteral("DevicesController"), lcController()),
        &services.read<ErrorHandlerService>(),
        policy};
    deps.database = &services.read<DatabaseService>();
    deps.openMappingFile = [factory](const QString &path, const DatabaseOpenSteps &steps) {
        if (!factory) {
            wendl::raise<wendl::StateError>("Database platform is not initialized");
        }
        return factory->open(path, steps);
    };
    deps.nearby = lookUp<NearbyConnectionService>(services);
    deps.registry = lookUp<ConnectionRegistry>(services);
    deps.payloads = [registry]() { return lookUp<PayloadManager>(*registry); };
    deps.onUserNearby = [registry](const Device &device) {
        if (TransportNotices *notices = lookUp<TransportNotices>(*registry)) {
            notices->showUserNearbyNotification(device);
        }
    };
    deps.health = lookUp<ConnectionHealthMonitor>(services);
    deps.discovery = lookUp<AndroidDiscoveryService>(services);
    deps.preferences = lookUp<PreferenceStore>(services);
    auto devices = std::make_shared<DevicesController>(std::move(deps));
    // Registered before ready() is awaited, so the controller can already be found through the
    // registry while it loads. The second registration is the one the blacklist service looks up.
    services.add(devices);
    services.add<DiscoveryRefresh>(devices);
    const wendl::Future<void> ready = devices->ready();
    co_await ready;
}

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
        // The gate is built on `*probe`, which nobody else owns after this block; capturing the
        // probe in the deleter makes it outlast the gate.
        services->add(std::shared_ptr<ForegroundGate>(
            new ForegroundGate(*probe, *base.applicationState, *base.time),
            [probe](ForegroundGate *gate) { delete gate; }));
        // The screens' timers run on the bootstrap's clock.
        services->add<wendl::TimeSource>(unowned(*base.time));
    }
    services->add<UrlLauncher>(std::shared_ptr<UrlLauncher>(createSystemUrlLauncher()));
    services->add<Clipboard>(std::shared_ptr<Clipboard>(createSystemClipboard()));
    services->add<FileOpener>(std::shared_ptr<FileOpener>(createSystemFileOpener()));
    services->add<ContentReporting>(std::make_shared<ReportDialog>());
    services->add<Haptics>(createSystemHaptics());
    services->add<TapFeedback>(createSystemTapFeedback());

    // C++ doesn't allow co_await inside a catch handler. The handler below therefore just stores
    // the exception, and the asynchronous reset happens after it, with the stored error thrown
    // again at the end.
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
        // Set just before the call that registers LoggingService. Together with the contains()
        // test it decides on the fatal log: an error from the contrast or the database platform
        // above is thrown on unlogged, and so is one from before the logger's registration.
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
        // The reset is awaited before the error is thrown again, so the caller doesn't see the
        // failure while the services built so far are still being taken down.
        wendl::Future<void> reset = services->reset();
        co_await reset;
        std::rethrow_exception(error);
    }
    co_return services;
}

// The statement order is the dependency order, and moving a step up can make it read a service
// that isn't registered or loaded yet. Start-up waits for the ready() steps that later code relies
// on, while the social and sociable loads and the orphan clean-up run detached. `base` is taken by
// value because a coroutine may outlive its caller's arguments; the clock stays a reference and
// has to live as long as the services.
QCoro::Task<> initializeAppServices(AppServices &services, ServiceGraphBase base,
                                    std::shared_ptr<DatabaseFactory> factory)
{
    AppServices *registry = &services;
    wendl::TimeSource &time = *base.time;

    // The loading flag is cleared by the last statement of this function, so a start-up that
    // throws on the way doesn't get there.
    LoadingController &loading = services.add(std::make_shared<LoadingController>(services));
    // From here on buildAppServices finds a logger for a fatal start-up error.
    const LoggingService &logging = services.add(std::make_shared<LoggingService>());
    // The field test recorder, then the one battery reader of the device (disposed with the registry).
    auto recorder = std::make_shared<FieldDiagnosticsService>(time);
    services.add(recorder);
    services.add<DeliveryMeasurements>(recorder);
    services.add<BatterySource>(
        std::make_shared<SharedBatterySource>(deviceBatterySource(
            lookUp<AndroidDiscoveryService>(services), time, base.batteryPlugin ? base.batteryPlugin() : nullptr)),
        AppServices::Dispose<BatterySource>([](BatterySource &battery) { return battery.dispose(); }));
    services.add<LocationSource>(std::make_shared<DeviceLocationSource>());
    std::shared_ptr<ErrorFeedbackPort> feedback;
    if (services.contains<AppUi>()) {
        feedback = errorFeedbackOf(services.read<AppUi>());
    }
    services.add(std::make_shared<ErrorHandlerService>(services, logging, time, std::move(feedback)));
    MediaOptimizationService &media = services.add(std::make_shared<MediaOptimizationService>(services));
    addMicrophone(services, base, logging);

    // The login controller copies the device id when it starts.
    auto identity = std::make_shared<DeviceIdentityService>(*base.preferences, time,
                                                            logging.createLogger(QStringLiteral("DeviceIdentityService")));
    // Awaited before registration, so whoever reads the identity from the registry finds the
    // device id already set up. The encryption service below follows the same order with its keys.
    QCoro::Task<> identifying = identity->initDeviceId();
    co_await std::move(identifying);
    services.add(identity);
    services.add<LocalDeviceId>(identity);
    auto encryption = std::make_shared<WebCryptoEncryptionService>();
    const wendl::Future<void> keys = encryption->initialize();
    co_await keys;
    services.add(encryption);

    // The database is open from here on.
    auto database = std::make_shared<DatabaseService>(databaseConnection(factory, base.databaseDirectory), time);
    // Opened before it is registered: if opening fails, the exception leaves with no database in
    // the registry to be closed. The stores built on `*database` below can rely on an open
    // connection.
    co_await database->database();
    services.add(database, AppServices::Dispose<DatabaseService>([](DatabaseService &service) -> QCoro::Task<> {
                     wendl::Future<void> closed = service.close();
                     co_await closed;
                 }));
    auto attachments = std::make_shared<PlatformAttachmentStore>(*database, attachmentPreparation(*database, base));
    services.add<AttachmentStore>(attachments);
    services.add(attachments);

    // Every later service and screen sees the loaded moderation state.
    CommunityPolicyService &policy = services.add(
        std::make_shared<CommunityPolicyService>(*base.preferences, FeatureStore(*database)));
    services.add<CommunityTermsGate>(services.readShared<CommunityPolicyService>());
    const wendl::Future<void> policyReady = policy.ready();
    // The moderation state, the age record and the contact policy are each loaded and awaited in
    // turn, because the eligibility told to the discovery bridge below is computed from all three.
    co_await policyReady;

    auto ageGate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*base.preferences), time);
    services.add(ageGate);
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
        // Discovery is eligible only when the age gate allows it, the terms are accepted and the
        // contacts are loaded. With the first and third true but the terms not accepted,
        // setEligibility(false) is sent. Placed before the three loads above, this would use
        // values not yet loaded.
        const bool eligible = ageGate->allowed() && policy.termsAccepted() && contacts->loaded();
        QCoro::Task<> telling = services.read<PlatformDiscoveryBridge>().setEligibility(eligible);
        co_await telling;
    }

    // One controller under several faces: its own class, the profile ports, and the login port the
    // transport reads through LoginTransportProfile. They are registered before ready() finishes,
    // but nothing below is built until it has.
    auto login = std::make_shared<LoginController>(services);
    services.add(login);
    services.add<ProfileGate>(login);
    services.add<LocalProfile>(login);
    services.add<TransportLogin>(std::make_shared<LoginTransportProfile>(*login));
    const wendl::Future<void> loginReady = login->ready();
    co_await loginReady;

    // Both lists are loaded before they are registered; the transport reads them.
    auto trusted = std::make_shared<TrustedPeersService>(*base.preferences);
    trusted->init();
    services.add(trusted);
    // DiscoveryRefresh is registered much further down, with the devices controller, so it is
    // looked up on use; until then the blacklist service gets null.
    auto blocks = std::make_shared<BlacklistService>(*base.preferences, *trusted, [registry]() -> DiscoveryRefresh * {
        return registry->contains<DiscoveryRefresh>() ? &registry->read<DiscoveryRefresh>() : nullptr;
    });
    blocks->init();
    services.add(blocks);
    services.add<BlockList>(blocks);

    // The whole protocol stack and the mesh identity exist once it is registered.
    std::shared_ptr<TransportPlatformParts> machine =
        base.transport ? base.transport : TransportPlatformParts::inMemory(std::make_shared<wendl::InMemorySecureStore>());
    AppUi *ui = services.contains<AppUi>() ? &services.read<AppUi>() : nullptr;
    // The machine's parts go only after the service over them.
    TransportPlatform platform = machine->record(time, ui);
    // The fast lanes ask the user through the hotspot network dialog over the mounted UI.
    const std::shared_ptr<HotspotNetworkDialogHost> hotspotDialog =
        ui ? std::make_shared<HotspotNetworkDialogHost>(*ui) : nullptr;
    // A plain pointer, null when there is no AppUi. The host object is kept alive by the capture
    // in the transport's deleter below, as are the machine's parts.
    platform.hotspotDialog = hotspotDialog.get();
    // Built with new and not make_shared, since the custom deleter has to carry those owners: its
    // captures last until the service is deleted, also when initialize() throws and this local
    // pointer is the last one.
    std::shared_ptr<TransportService> transport(new TransportService(transportDependencies(services), platform),
                                                [machine, hotspotDialog](TransportService *service) { delete service; });
    QCoro::Task<> initializing = transport->initialize();
    co_await std::move(initializing);
    services.add(transport);
    installBitchat(services, logging);
    services.add<ShellTransport>(transport);
    services.add<TransportHistory>(transport);
    // The aliasing constructor of shared_ptr: the entry points at a part of the transport but
    // counts as an owner of the whole, so the part stays valid while the entry is held and no
    // second object is made. The social, safety and moment ports follow the same pattern.
    services.add<MessagingTransport>(std::shared_ptr<MessagingTransport>(transport, &transport->messagingTransport()));
    // A feature port served by the part that owns it shares the transport's lifetime.
    services.add<SocialTransport>(std::shared_ptr<SocialTransport>(transport, &transport->social()));
    services.add<SafetyTransport>(std::shared_ptr<SafetyTransport>(transport, &transport->safety()));
    services.add<MomentTransport>(std::shared_ptr<MomentTransport>(transport, &transport->moments()));
    services.add<ChatTransport>(std::make_shared<TransportChatPort>(*transport));
    addTransportViewPorts(services, transport);
    addBabyMonitorPagePorts(services);
    addHomeServices(services, transport);
    addSettingsServices(services);
    addFindingSearchRoutes(services);
    addFindingLostRoutes(services);
    const std::weak_ptr<TransportService> weakTransport = transport;

    // The social profile feature attaches to the transport; its load is not awaited here.
    const Logger socialLog = logging.createLogger(QStringLiteral("SocialProfileRuntime"));
    const std::shared_ptr<SocialProfileRuntime> social =
        installSocialProfileFeature(services, time, [socialLog](std::exception_ptr error) {
            socialLog.warning(QStringLiteral("Social profile update failed: ") + wendl::describeException(error));
        });
    // Loads in the background with its values passed as parameters, as in addSociableFeatures. The
    // coroutine catches a failed load itself, so the failure ends as a warning and start-up isn't
    // stopped by it.
    wendl::runDetached(
        [](std::weak_ptr<SocialProfileRuntime> weak, Logger log) -> QCoro::Task<> {
            try {
                if (const std::shared_ptr<SocialProfileRuntime> runtime = weak.lock()) {
                    QCoro::Task<> loading = runtime->ready();
                    co_await std::move(loading);
                }
            } catch (...) {
                log.warning(QStringLiteral("Social profile unavailable: ") +
                            wendl::describeException(std::current_exception()));
            }
        }(social, socialLog),
        QStringLiteral("Social profile start"));

    // Nothing answers the relay channel until the desktop runner does.
    addRelayMode(services, base, *login, weakTransport);
    addBatteryMode(services, base, *login, *transport);

    // "I'm safe" to the chosen private groups; erasing all history abandons its pending send.
    auto safety = std::make_shared<SafetyStatusService>(*base.preferences, std::make_shared<FeatureStore>(*database),
                                                        transport->safety(), &time);
    services.add(safety);
    services.add<SafetyStatusErasure>(safety);
    const std::weak_ptr<SafetyStatusService> weakSafety = safety;

    auto connections = std::make_shared<ConnectionRegistry>(services);
    services.add<ConnectionService>(connections);
    services.add(connections);
    // The monitor reports lost routes to the transport by looking it up when a route fails, which
    // turns the report into a no-op when none is registered.
    auto health = std::make_shared<ConnectionHealthMonitor>(services, &time, [registry](const QString &deviceId) {
        if (TransportService *service = lookUp<TransportService>(*registry)) {
            service->markRouteUnavailable(deviceId);
        }
    });
    services.add(health);
    services.add<ConnectionHealthManager>(health);
    services.add<ConnectionPowerModes>(health);

    // Is built on the encryption service, the connection registry and the health monitor, so it
    // comes after all three. NearbyService is optional and may be null.
    services.add(std::make_shared<EncryptionLifecycleService>(EncryptionLifecycleService::Collaborators{
        *encryption, *connections, *health, services.read<ErrorHandlerService>(), transport->messagingTransport(),
        lookUp<NearbyService>(services), time, logging.createLogger(QStringLiteral("EncryptionLifecycleService"))}));

    // messageDependencies reads both of these, and the encryption lifecycle service above, from
    // the registry, so they have to be added before the message service is made.
    services.add(std::make_shared<AckService>(services, time));
    services.add(std::make_shared<MessageRepository>(services));
    addSociableFeatures(services, logging);
    // With no channels from the bootstrap, the recordings get a channels object of their own,
    // separate from those addMicrophone and addRelayMode make in the same case.
    addMonitorRecordingStorage(services,
                               base.channels ? base.channels : std::make_shared<platform::InProcessPlatformChannels>(),
                               base.recordingPermission, logging);

    auto messages = std::make_shared<MessageService>(messageDependencies(services, time));
    // The file part is attached before registration and before ready(), so the uses of
    // attachedFiles() below, in the revoker and the orphan clean-up, can find it.
    messages->attachFiles(MessageFileDependencies{*attachments, media, *blocks});
    services.add(messages);
    services.add<MessageFileHistory>(messages);
    const wendl::Future<void> messagesReady = messages->ready();
    co_await messagesReady;

    // A peer that loses file access loses its incoming disk-size files.
    const std::weak_ptr<MessageService> weakMessages = messages;
    // The transport keeps this callback, so it holds the message service weakly; otherwise the
    // transport would keep the service alive. Once locked, the service is held until the
    // revocation has finished. With the service gone or no file part attached, the call does
    // nothing.
    transport->fileControl().setIncomingFileRevoker([weakMessages](QString peerId) -> QCoro::Task<> {
        const std::shared_ptr<MessageService> service = weakMessages.lock();
        MessageFiles *files = service ? service->attachedFiles() : nullptr;
        if (files) {
            QCoro::Task<> revoking = files->revokeIncomingFiles(std::move(peerId));
            co_await std::move(revoking);
        }
    });

    const std::weak_ptr<LoginController> weakLogin = login;

    // Group files and voice clips, an optional feature: a failure of its start is logged and
    // start-up goes on without it.
    {
        const Logger groupMediaLog = logging.createLogger(QStringLiteral("GroupMediaService"));
        std::exception_ptr failed;
        // A throw from the installation and a failed ready() both end up in `failed` and give the
        // same single warning. They differ in what stays behind: a service that was installed but
        // whose ready() failed is still registered, as the registration happens inside
        // installGroupMediaFeature.
        try {
            const std::shared_ptr<GroupMediaService> groupMedia = installGroupMediaFeature(
                services, *transport,
                GroupMediaFeatureInputs{
                    [weakLogin] {
                        const std::shared_ptr<LoginController> controller = weakLogin.lock();
                        return controller && controller->communicationAllowed();
                    },
                    *attachments, services.read<MessageRepository>().historyGuards(), media,
                    [groupMediaLog](std::exception_ptr error) {
                        groupMediaLog.warning(QStringLiteral("Group media failed: ") + wendl::describeException(error));
                    }});
            const wendl::Future<void> groupMediaReady = groupMedia->ready();
            co_await groupMediaReady.settled();
            failed = groupMediaReady.error();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            groupMediaLog.warning(QStringLiteral("Group media unavailable: ") + wendl::describeException(failed));
        }
    }

    // Public voice notes, an optional feature: a failure of its start is logged and start-up goes
    // on without it.
    {
        const Logger voiceLog = logging.createLogger(QStringLiteral("AreaVoiceService"));
        std::exception_ptr failed;
        try {
            // Follows the group media block: the same two ways to fail, one `failed` variable and
            // one warning. The device id is fetched on use and is an empty string once the login
            // controller is gone.
            const std::shared_ptr<AreaVoiceService> voice = installAreaVoiceFeature(
                services, *transport,
                [weakLogin] {
                    const std::shared_ptr<LoginController> controller = weakLogin.lock();
                    return controller ? controller->deviceId() : QString();
                },
                services.read<MessageRepository>().historyGuards(), *database, time,
                [voiceLog](std::exception_ptr error) {
                    voiceLog.warning(QStringLiteral("Area voice failed: ") + wendl::describeException(error));
                });
            const wendl::Future<void> voiceReady = voice->ready();
            co_await voiceReady.settled();
            failed = voiceReady.error();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            voiceLog.warning(QStringLiteral("Area voice unavailable: ") + wendl::describeException(failed));
        }
    }

    // The SOS sender, after messaging; it preselects the safety groups.
    auto sos = std::make_shared<SosSenderService>(SosSenderCollaborators{
        [weakLogin] {
            // The callbacks answer with an empty name, no permission and no preselected groups
            // once their service is gone, so the sender doesn't reach a destroyed object through
            // them.
            const std::shared_ptr<LoginController> controller = weakLogin.lock();
            return controller ? controller->username() : QString();
        },
        [weakLogin] {
            const std::shared_ptr<LoginController> controller = weakLogin.lock();
            return controller && controller->communicationAllowed();
        },
        messages.get(), std::make_shared<FeatureStore>(*database), database.get(),
        [weakSafety] {
            const std::shared_ptr<SafetyStatusService> service = weakSafety.lock();
            return service ? service->selectedGroups() : QStringList();
        },
        &transport->safety(), &time});
    // The sender received the message service, the database, the transport's safety port and the
    // clock as plain pointers. It relies on the registry, which owns the first three, and on the
    // bootstrap's clock to last for as long as it is used.
    services.add(sos);
    services.add<SosHistoryParticipant>(sos);
    // The bubbles end an own SOS through it.
    services.add<SosEnding>(std::make_shared<SenderSosEnding>(services));

    // Started after messages->ready() has finished and not awaited, so start-up doesn't wait for
    // the clean-up. Without a file part there is nothing to run.
    if (MessageFiles *files = messages->attachedFiles()) {
        wendl::runDetached(files->runOrphanFileCleanup(), QStringLiteral("Orphan file clean-up"));
    }

    services.add(std::make_shared<DatesController>(
        time, services.read<LoggingService>().createLogger(QStringLiteral("DatesController"), lcController())));
    services.add(std::make_shared<SettingsController>(services));
    services.add<FilePicker>(std::make_shared<SystemFilePicker>());
    // A save dialog that the registry already holds is kept, so a caller can put in its own before
    // this function runs.
    if (!services.contains<SaveDialog>()) {
        services.add<SaveDialog>(std::make_shared<SystemSaveDialog>());
    }
    services.add(std::make_shared<MessagesController>(
        services, time, services.read<LoggingService>().createLogger(QStringLiteral("MessagesController"), lcController())));
    services.add<OriginalVideoConfirmation>(std::make_shared<OriginalVideoDialog>(services.read<AppUi>()));

    // Comes after the transport, the message repository, the connection services and the
    // preferences, as the controller's dependencies are gathered from the registry here. When this
    // has finished, the blacklist service's DiscoveryRefresh look-up no longer gives null.
    QCoro::Task<> devices = addDevicesController(services, time, factory);
    co_await std::move(devices);
    addContactScreenHooks(services);

    // Notices of the transport and the messages controller reach it from here on.
    auto notifications = std::make_shared<NotificationController>(NotificationController::Collaborators{
        registryNotificationEnvironment(services), ui, time,
        base.notificationFacility
            ? base.notificationFacility
            : [] { return std::shared_ptr<NotificationFacility>(createSystemNotificationFacility()); },
        logging.createLogger(QStringLiteral("NotificationController")), defaultNotificationPages()});
    // Before it is registered, so that its start attaches the Bitchat runtime already there.
    installBitchatNotifications(services, *notifications, registryNotificationEnvironment(services));
    services.add(notifications);
    // The transport and the devices controller look TransportNotices up for each event. Up to this
    // line the look-up gave null and their notices were dropped; from here the same callbacks
    // reach the controller without being set again.
    services.add<TransportNotices>(notifications);
    services.add<MessageNotifications>(notifications);
    services.add<NotificationReadiness>(notifications);
    services.add<NotificationPermissions>(notifications);
    // Arrivals: the alarm of received check-ins shows the watcher's alert through the controller.
    {
        const std::shared_ptr<NotificationEnvironment> env = registryNotificationEnvironment(services);
        AppUi *appUi = &services.read<AppUi>();
        // A function and not a stored text: the locale is read each time a title or body is asked
        // for, so a language change after start-up shows in later notifications.
        const auto texts = [appUi] { return systemLocalizations(appUi->locale()); };
        const std::weak_ptr<NotificationController> shown = notifications;
        ArrivalAlarmCallbacks c;
        c.title = [texts] { return texts()->arrivalNotificationTitle(); };
        c.body = [texts] { return texts()->arrivalNotificationBody(); };
        c.channelDescription = [texts] { return texts()->arrivalNotificationChannelDescription(); };
        c.channelName = [texts] { return texts()->arrivalTitle(); };
        c.clock = [env] { return env->protocolNow(); };
        c.owner = [env] { return env->ownPublicId(); };
        // Holds the controller weakly and answers false once it is gone; the withdraw callback
        // below does nothing in that case. A locked controller is kept until the reminder call has
        // finished.
        c.notify = [shown](std::optional<QVariantMap> presentation) -> QCoro::Task<bool> {
            const std::shared_ptr<NotificationController> controller = shown.lock();
            if (!controller) {
                co_return false;
            }
            co_return co_await controller->showArrivalReminder(std::move(presentation));
        };
        c.withdraw = [shown]() -> QCoro::Task<> {
            if (const std::shared_ptr<NotificationController> controller = shown.lock()) {
                co_await controller->withdrawArrivalAlert();
            }
        };
        // Awaited outside a try block: unlike with group media or area voice, an exception that
        // leaves this installation ends start-up and has buildAppServices reset the registry.
        QCoro::Task<ArrivalRuntime *> arrivals =
            installArrivalFeature(services, std::make_shared<PlatformArrivalAlarm>(std::move(c), time), time);
        co_await std::move(arrivals);
    }
    // Device finding: no runtime on the desktop, only the maker of the accounts' native bridges,
    // which claim no engine unless the program's host answers the finding channel.
    addFindingNativeBridges(services, base.channels, base.findingEngine, time);
    // The account's finding runtime, only where the host answers the finding channel.
    co_await installFindingRuntime(services, base, time);

    // Gestures on notifications, the own trip's reminder, and the erasure hook of history deletion.
    installNotificationActions(services, time);

    // What arrives on accepted nearby endpoints; no facility delivers any on the desktop.
    auto nearbySessions = std::make_shared<TransportNearbySessions>(
        [registry]() -> TransportService * { return lookUp<TransportService>(*registry); },
        services.read<TransportLogin>());
    PayloadManager::MessageEntries entries;
    entries.onReceiveMessage = [weakMessages](QString sender, QByteArray bytes) -> QCoro::Task<> {
        if (const std::shared_ptr<MessageService> service = weakMessages.lock()) {
            QCoro::Task<> receiving = service->onReceiveBytes(std::move(sender), std::move(bytes));
            co_await std::move(receiving);
        }
    };
    // The session source is registered nowhere, so the deleter's capture is what keeps it alive
    // for the manager built on it. The devices controller's payload look-up gives null until this
    // registration.
    services.add(std::shared_ptr<PayloadManager>(
        new PayloadManager(PayloadManager::Collaborators{*nearbySessions, *connections, std::move(entries),
                                                         logging.createLogger(QStringLiteral("PayloadManager"),
                                                                              lcTransport())}),
        [nearbySessions](PayloadManager *manager) { delete manager; }));

    // The last step, reached only when the required services have been built and the awaited ones
    // are ready.
    loading.setLoading(false);
}

// Has to be called after the login, the database and both peer lists are registered: their
// addresses are taken at once with read(). Services that start-up registers after the transport,
// such as the message service, the connection services and the devices controller, are passed as
// look-up functions, which give null until then. That breaks the circle in which those services
// need the transport and the transport needs them.
TransportDependencies transportDependencies(AppServices &services)
{
    AppServices *registry = &services;
    TransportDependencies deps;
    deps.androidDiscovery =
        services.contains<AndroidDiscoveryService>() ? &services.read<AndroidDiscoveryService>() : nullptr;
    deps.appUi = &services.read<AppUi>();
    deps.blacklist = &services.read<BlacklistService>();
    deps.communityPolicy = &services.read<CommunityPolicyService>();
    deps.connectionHealth = [registry]() -> ConnectionHealthManager * {
        return lookUp<ConnectionHealthManager>(*registry);
    };
    deps.connectionService = [registry]() -> ConnectionService * { return lookUp<ConnectionService>(*registry); };
    deps.contactAccess = &services.read<ContactAccessService>();
    deps.database = &services.read<DatabaseService>();
    deps.devices = [registry]() -> TransportDeviceList * { return lookUp<DevicesController>(*registry); };
    deps.logging = &services.read<LoggingService>();
    deps.login = &services.read<TransportLogin>();
    deps.messages = [registry]() -> MessageService * { return lookUp<MessageService>(*registry); };
    // This and the notice callbacks below do nothing while no TransportNotices is registered, so
    // an alert that arrives during start-up before the notification controller exists isn't shown,
    // and these callbacks don't keep it for later.
    deps.onAreaAlert = [registry](const wendl::AreaPost &post) {
        if (TransportNotices *notices = lookUp<TransportNotices>(*registry)) {
            notices->showAreaAlertNotification(post);
        }
    };
    deps.onGroupReceived = [registry](const PrivateGroup &group, const QString &details) {
        if (TransportNotices *notices = lookUp<TransportNotices>(*registry)) {
            notices->showGroupReceivedNotification(group, details);
        }
    };
    deps.onPeerRecognized = [registry](QString peerId, QString text) -> QCoro::Task<> {
        if (TransportNotices *notices = lookUp<TransportNotices>(*registry)) {
            QCoro::Task<> recognizing = notices->recognizePeer(std::move(peerId), std::move(text));
            co_await std::move(recognizing);
        }
    };
    deps.onUserNearby = [registry](const Device &device) {
        if (TransportNotices *notices = lookUp<TransportNotices>(*registry)) {
            notices->showUserNearbyNotification(device);
        }
    };
    deps.preferences = &services.read<PreferenceStore>();
    deps.trustedPeers = &services.read<TrustedPeersService>();
    deps.webCrypto = &services.read<WebCryptoEncryptionService>();
    // These three are looked up once, while the dependencies are put together, so a service
    // registered afterwards stays unknown to the transport. initializeAppServices registers the
    // battery source and the field recorder before it gets here.
    deps.nearby = lookUp<NearbyService>(services);
    deps.battery = lookUp<BatterySource>(services);
    deps.fieldDiagnostics = lookUp<FieldDiagnosticsService>(services);
    return deps;
}

MessageDependencies messageDependencies(AppServices &services, wendl::TimeSource &time)
{
    AppServices *registry = &services;
    // The services other than the transport are read at once, so the acknowledgement, repository,
    // health, connection and lifecycle services must be registered first. The transport goes in as
    // a function that reads the registry on each call and so returns the one registered at that
    // time.
    return MessageDependencies{services.read<AckService>(),
                               services.read<ConnectionHealthManager>(),
                               services.read<ConnectionService>(),
                               services.read<DatabaseService>(),
                               services.read<ErrorHandlerService>(),
                               services.read<LocalProfile>(),
                               services.read<MessageRepository>(),
                               services.read<ContactRestriction>(),
                               [registry]() -> MessagingTransport & { return registry->read<MessagingTransport>(); },
                               time,
                               services.read<EncryptionLifecycleService>(),
                               services.read<WebCryptoEncryptionService>()};
}

} // namespace wendloper
