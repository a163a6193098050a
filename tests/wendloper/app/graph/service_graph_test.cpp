// The program's service graph over a temporary folder and an in-memory machine: every built
// service in its order, the transport's late collaborators, a transport that cannot start, and a
// second graph over the same folder.
#include "service/area/area_voice_service.h"
#include "service/groups/group_media_service.h"
#include "controller/group_talkie_controller.h"
#include "view/pages/groups/group_media_screens.h"
#include "app/shell/application_runtime.h"
#include "app/notifications/notification_controller.h"
#include "service/social/public_profile_photos.h"
#include "app/graph/service_graph.h"
#include "app/graph/finding_native_bridges.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_resource.h"
#include "testing/fake_finding_engine.h"
#include "runner_messenger.h"
#include "support/expect_error.h"
#include "service/moments/contact_moments.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "view/widgets/social_profile_entry.h"
#include "app/graph/transport_platform_parts.h"
#include "transport/lanes/fast_lanes.h"
#include "controller/chat_ports.h"
#include "controller/dates_controller.h"
#include "controller/devices_controller.h"
#include "controller/messages_controller.h"
#include "platform/asset_bundle.h"
#include "platform/file_picker.h"
#include "platform/save_dialog.h"
#include "controller/loading_controller.h"
#include "controller/settings_controller.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/account/stored_contact_access.h"
#include "service/attachments/media_optimization_service.h"
#include "service/attachments/platform_attachment_store.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/account/device_identity_service.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "service/notifications/journey_reminder_service.h"
#include "service/notifications/notification_action_service.h"
#include "service/notifications/transport_notices.h"
#include "service/relay/android_discovery_service.h"
#include "service/relay/relay_mode_service.h"
#include "service/safety/safety_status_service.h"
#include "view/widgets/common/safety_routes.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_ingress_service.h"
#include "service/safety/arrival_runtime.h"
#include "service/safety/arrival_sender_service.h"
#include "service/safety/location_source.h"
#include "service/safety/sos_sender_service.h"
#include "view/pages/chat/chat_bubble_ports.h"
#include "service/shell/app_ui.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/local_data_reset.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "testing/fake_preference_store.h"
#include "testing/recording_notification_facility.h"
#include "testing/transport_service_test_access.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/connection_registry.h"
#include "transport/hub/transport_service.h"
#include "transport/files/file_control.h"
#include "transport/social/social_links.h"
#include "view/pages/app_invitation/app_invitation_ports.h"
#include "view/pages/area/area_ports.h"
#include "view/pages/bitchat/bitchat_ports.h"
#include "view/pages/contacts/contacts_ports.h"
#include "view/pages/diagnostics/diagnostics_ports.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/groups/groups_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/moments/moments_ports.h"
#include "view/pages/pairing/pairing_ports.h"
#include "view/pages/profile/profile_ports.h"
#include "view/pages/safety/safety_ports.h"
#include "view/pages/monitor/monitor_ports.h"
#include "view/pages/talkie/talkie_ports.h"
#include "view/widgets/common/sos_ports.h"
#include "view/pages/settings/settings_page_model.h"
#include "view/widgets/common/sos_banner.h"

#include "wendloper/app/graph/graph_test_support.h"
#include "wendloper/service/storage/database_test_support.h"

#include "identity/mesh_identity.h"
#include "platform/in_memory_secure_store.h"
#include "repository/sqlite_connection.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "view/pages/chat/chat_page_model.h"
#include "view/pages/contacts/device_card_model.h"

#include <QDir>

#include "service/finding/finding_runtime.h"

#include <gtest/gtest.h>

#include "platform/local_media_indicators.h"
#include "service/attachments/audio_recording_service.h"
#include "testing/fake_audio_recorder.h"
#include "transport/local/payload_manager.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/diagnostics/battery_source.h"
#include "transport/ble/battery_mode_service.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "testing/fake_local_media_runner.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "app/graph/monitor_recording_feature.h"
#include "service/monitor/monitor_recording_preview.h"
#include "service/monitor/monitor_recordings_controller.h"
#include "service/monitor/monitor_recording_store.h"
#include "service/storage/storage_ownership.h"
#include "service/storage/storage_ownership_errors.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <memory>
#include <typeindex>
#include <vector>

namespace wendloper {
namespace {

using namespace wendloper::test;
using wendl::test::run;

// The graph's registry over the test's folder, with the UI state the bootstrap registers first.
class ServiceGraphTest : public ::testing::Test {
protected:
    // The pointers are copied at the time of the call. A test that wants another machine must
    // replace `machine_` before it asks for a base. Two bases taken in one test share the folder,
    // the preferences and the clock, which is how a restart of the program is played.
    ServiceGraphBase base()
    {
        ServiceGraphBase base = GraphHost::base(dir_.path(), preferences_, time_);
        base.transport = machine_;
        return base;
    }

    std::unique_ptr<AppServices> registry() { return host_.registry(preferences_); }

    // Declared first and so destroyed last, after the other members that may still refer to files
    // in the folder.
    wendl::test::TempDir dir_;
    wendl::ManualTimeSource time_;
    std::shared_ptr<FakePreferenceStore> preferences_ = std::make_shared<FakePreferenceStore>();
    // Kept outside the machine so that a test can build a second machine over the same secrets, as
    // the radio test does.
    std::shared_ptr<wendl::InMemorySecureStore> secrets_ = std::make_shared<wendl::InMemorySecureStore>();
    std::shared_ptr<TransportPlatformParts> machine_ = TransportPlatformParts::inMemory(secrets_);
    // Owns the application state that the registered AppUi is built on, so it has to outlive the
    // registries, which are locals of the tests.
    GraphHost host_;
};

// Pins down the full registration order. A service that is reachable through several types is
// listed once for each of them, so a new service or port in the graph needs its entry here at the
// right place. The radio's Bitchat runtimes and the finding runtime are absent because this base
// provides neither a radio nor a finding engine.
TEST_F(ServiceGraphTest, EveryBuiltServiceIsRegisteredAtItsStep)
{
    std::unique_ptr<AppServices> services = registry();
    // The host has already registered the preference store and the UI state. Remembering the size
    // lets the comparison skip them and begin with the graph's first own step.
    const int before = services->size();
    run(initializeAppServices(*services, base(), databaseFactory()));

    // Order counts here as much as presence. The encryption lifecycle, the message service and the
    // notification controller all stand after the transport, for example, so the transport cannot
    // be handed them when it is built.
    const std::vector<std::type_index> expected = {
        typeid(LoadingController),
        typeid(LoggingService),
        typeid(FieldDiagnosticsService),
        typeid(DeliveryMeasurements),
        typeid(BatterySource),
        typeid(LocationSource),
        typeid(ErrorHandlerService),
        typeid(MediaOptimizationService),
        typeid(AudioRecordingService),
        typeid(LocalMediaIndicators),
        typeid(DeviceIdentityService),
        typeid(LocalDeviceId),
        typeid(WebCryptoEncryptionService),
        typeid(DatabaseService),
        typeid(AttachmentStore),
        typeid(PlatformAttachmentStore),
        typeid(CommunityPolicyService),
        typeid(CommunityTermsGate),
        typeid(AgeGateService),
        typeid(AgeAccessGate),
        typeid(StoredContactAccess),
        typeid(ContactAccessService),
        typeid(ContactRestriction),
        typeid(LoginController),
        typeid(ProfileGate),
        typeid(LocalProfile),
        typeid(TransportLogin),
        typeid(TrustedPeersService),
        typeid(BlacklistService),
        typeid(BlockList),
        typeid(TransportService),
        typeid(ShellTransport),
        typeid(TransportHistory),
        typeid(MessagingTransport),
        typeid(SocialTransport),
        typeid(SafetyTransport),
        typeid(MomentTransport),
        typeid(ChatTransport),
        typeid(AppInvitationPorts),
        typeid(AreaTransport),
        typeid(BitchatPagesTransport),
        typeid(ContactsTransport),
        typeid(DiagnosticsTransport),
        typeid(GroupsTransport),
        typeid(HomeModeration),
        typeid(MomentsTransport),
        typeid(PairingTransport),
        typeid(ProfileTransport),
        typeid(SafetyPagesTransport),
        typeid(SosTransport),
        typeid(TalkieTransport),
        typeid(FindingPagesTransport),
        typeid(BabyMonitorPorts),
        typeid(HomeTransport),
        typeid(HomeRoutes),
        typeid(EmergencyRoutes),
        typeid(SafetyRoutes),
        typeid(AssetBundle),
        typeid(SettingsRoutes),
        typeid(FindingSearchRoutes),
        typeid(FindingLostRoutes),
        typeid(SocialProfileRuntime),
        typeid(SocialProfileFeature),
        typeid(RelayModeService),
        typeid(BatteryModeService),
        typeid(SafetyStatusService),
        typeid(SafetyStatusErasure),
        typeid(ConnectionService),
        typeid(ConnectionRegistry),
        typeid(ConnectionHealthMonitor),
        typeid(ConnectionHealthManager),
        typeid(ConnectionPowerModes),
        typeid(EncryptionLifecycleService),
        typeid(AckService),
        typeid(MessageRepository),
        typeid(SociableFeatureRuntime),
        typeid(SociableRuntime),
        typeid(PublicProfilePhotoFeatureRuntime),
        typeid(PublicProfilePhotoRuntime),
        typeid(ContactMomentRuntime),
        typeid(MonitorRecordingChannels),
        typeid(MonitorRecordingStore),
        typeid(MessageService),
        typeid(MessageFileHistory),
        typeid(GroupMediaService),
        typeid(GroupMediaScreens),
        typeid(GroupTalkieMedia),
        typeid(AreaVoiceService),
        typeid(SosSenderService),
        typeid(SosHistoryParticipant),
        typeid(SosEnding),
        typeid(DatesController),
        typeid(SettingsController),
        typeid(FilePicker),
        typeid(SaveDialog),
        typeid(MessagesController),
        typeid(OriginalVideoConfirmation),
        typeid(DevicesController),
        typeid(DiscoveryRefresh),
        typeid(ProfileReportOpener),
        typeid(SocialPeerProfileOpener),
        typeid(ChatPageHooks),
        typeid(NotificationController),
        typeid(TransportNotices),
        typeid(MessageNotifications),
        typeid(NotificationReadiness),
        typeid(NotificationPermissions),
        typeid(ArrivalInboxService),
        typeid(ArrivalIngressService),
        typeid(ArrivalSenderService),
        typeid(ArrivalSender),
        typeid(ArrivalRuntime),
        typeid(ArrivalHistoryParticipant),
        typeid(FindingNativeBridges),
        typeid(NotificationActionService),
        typeid(NotificationActionErasure),
        typeid(JourneyReminderService),
        typeid(PayloadManager),
    };
    const std::vector<std::type_index> all = services->registeredTypes();
    const std::vector<std::type_index> registered(all.begin() + before, all.end());
    // The types are turned into names before they are compared, so that a mismatch prints two
    // readable lists instead of opaque type indexes.
    QStringList expectedNames;
    QStringList registeredNames;
    for (const std::type_index &type : expected) {
        expectedNames << serviceTypeName(type);
    }
    for (const std::type_index &type : registered) {
        registeredNames << serviceTypeName(type);
    }
    EXPECT_EQ(registeredNames, expectedNames);

    // The transport under its own ports and each feature port served by the part that owns it,
    // with the stack built; the loading spinner is gone.
    TransportService &transport = services->read<TransportService>();
    // Addresses are compared, not contents: a port must be the very object the transport owns. The
    // casts bring both sides to the same interface type, since the address of a base part may
    // differ from that of the whole object.
    EXPECT_EQ(&transport.messagingTransport(), &services->read<MessagingTransport>());
    EXPECT_EQ(static_cast<SocialTransport *>(&transport.social()), &services->read<SocialTransport>());
    EXPECT_EQ(&transport.safety(), &services->read<SafetyTransport>());
    EXPECT_EQ(&transport.moments(), &services->read<MomentTransport>());
    EXPECT_EQ(static_cast<ShellTransport *>(&transport), &services->read<ShellTransport>());
    EXPECT_FALSE(transport.publicDiscoveryId().isEmpty());
    EXPECT_FALSE(services->read<LoadingController>().loading());
    EXPECT_TRUE(services->read<MessageService>().attachedFiles() != nullptr);
    // Group media started, its transfer attached to the transport.
    EXPECT_TRUE(services->read<GroupMediaService>().available());
    EXPECT_TRUE(services->read<GroupTalkieMedia>().available());
    // The transport installed the recorder's sampler: a test's first sample lands once the battery
    // read answers (the machine's battery, or none once its read limit passed on the test's clock).
    FieldDiagnosticsService &recorder = services->read<FieldDiagnosticsService>();
    recorder.start();
    // The clock in this test stands still unless it is moved, so the condition advances it by 100
    // ms each time it is asked. A read limit measured on that clock can then pass while the event
    // loop keeps running, and the wait ends as soon as the export holds a sample row.
    EXPECT_TRUE(wendl::test::waitInEventLoop(
        [&] {
            time_.advance(std::chrono::milliseconds(100));
            return recorder.exportCsv().contains(QStringLiteral(",sample,"));
        },
        60000));
    // The extra handle keeps the database service alive past the reset, so that its closed state
    // can still be asked.
    const std::shared_ptr<DatabaseService> database = services->readShared<DatabaseService>();
    run(services->reset());
    EXPECT_TRUE(database->isClosed());
}

TEST_F(ServiceGraphTest, AResetClosesTheMicrophoneAndReleasesTheMediaIndicator)
{
    std::unique_ptr<AppServices> services = registry();
    ServiceGraphBase graph = base();
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeLocalMediaRunner runner(*channels, time_);
    // A plain pointer into an object the service owns. It is filled when the graph calls the
    // factory and stays valid as long as `microphone` below holds the service.
    FakeAudioRecorder *recorder = nullptr;
    graph.channels = channels;
    // The factory gives ownership away but notes the address first, which is the one way the test
    // can later read the recorded calls.
    graph.audioRecorder = [&recorder]() -> std::unique_ptr<AudioRecorder> {
        auto fake = std::make_unique<FakeAudioRecorder>();
        recorder = fake.get();
        return fake;
    };
    const QString folder = dir_.file(QStringLiteral("cache/WendloperAudio"));
    // The folder is captured by value, because the coroutine is run later, from within the
    // construction of the graph.
    graph.audioDirectory = [folder]() -> QCoro::Task<QString> { co_return folder; };
    run(initializeAppServices(*services, graph, databaseFactory()));

    const std::shared_ptr<AudioRecordingService> microphone = services->readShared<AudioRecordingService>();
    // Also proves that the factory was called during the construction; without it the next lines
    // would follow a null pointer.
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(run(microphone->startRecording()));
    EXPECT_TRUE(recorder->calls.join(' ').contains(folder + QStringLiteral("/audio_")));
    const std::shared_ptr<LocalMediaIndicators> indicators = services->readShared<LocalMediaIndicators>();
    // Reserved as a listener and without a stop callback. The test leaves the indicator presented
    // on purpose, so that it is the reset that has to release it.
    const std::shared_ptr<LocalMediaIndicator> indicator =
        indicators->reserve(QStringLiteral("account"), false, {}, QStringLiteral("sessionToken0123456789AB"));
    ASSERT_TRUE(indicator);
    LocalMediaPresentation texts{QStringLiteral("Monitor"), QStringLiteral("Listening"), QStringLiteral("Stop"),
                                 QStringLiteral("Stopping")};
    run(indicator->present(texts, [] { return true; }));
    ASSERT_TRUE(runner.presentation());

    run(services->reset());
    EXPECT_TRUE(microphone->closed());
    // The service keeps its recorder while `microphone` holds it.
    EXPECT_TRUE(recorder->calls.contains(QStringLiteral("dispose")));
    EXPECT_FALSE(runner.presentation()) << "the indicator was released";
    EXPECT_TRUE(indicators->disposed());
    // Accepts a folder that was never created or was removed as well as one that is there but
    // empty. What it rules out is a file left over from the recording that was still running.
    EXPECT_FALSE(QDir(folder).exists() && !QDir(folder).isEmpty()) << "the running recording was cancelled";
}

TEST_F(ServiceGraphTest, TheFindingStepMakesBridgesThatFindNoEngineBehindTheDesktopRunner)
{
    // An engine in the process, but not behind the runner's messenger that the program's channels use.
    FakeFindingEngine engine;
    // This second set of channels leads to the engine. It serves as the counterpart in the first
    // half of the test and as the graph's own channels in the second half.
    auto elsewhere = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(elsewhere, engine);
    runner::RunnerMessenger messenger;
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    platform::attachHostMessenger(channels, messenger);

    std::unique_ptr<AppServices> services = registry();
    ServiceGraphBase graph = base();
    graph.channels = channels;
    // The graph is told whether an engine exists by the same question the program's messenger can
    // answer, so the flag and the channels always describe the same host.
    graph.findingEngine = platform::answersChannel(messenger, FakeFindingEngine::channel);
    run(initializeAppServices(*services, graph, databaseFactory()));

    // Without an engine the account's runtime is left out, but the maker of bridges is still
    // registered. Code that reads the maker needs no special case; it gets bridges that refuse.
    EXPECT_FALSE(services->contains<FindingRuntime>());
    const FindingNativeBridges &bridges = services->read<FindingNativeBridges>();
    EXPECT_FALSE(bridges.engine());
    std::unique_ptr<platform::FindingNativeHost> bridge =
        bridges.build(QString(64, QLatin1Char('a')), {}, [] { return true; });
    // Both calls end in false without an error, and the empty call list shows that the engine in
    // the other registry was not touched on the way.
    EXPECT_FALSE(run(bridge->initialize()));
    EXPECT_FALSE(run(bridge->refresh()));
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_FALSE(bridge->available());
    EXPECT_FALSE(bridge->canPrepareSearch());
    EXPECT_FALSE(bridge->canPrepareLost());
    EXPECT_FALSE(bridge->canFeedback());
    EXPECT_FALSE(bridge->canCapturePoint());
    EXPECT_FALSE(bridge->canRequestUwbPermission());
    EXPECT_FALSE(bridge->canUwb());
    // Each reservation is paired with the message it must raise. The table keeps the five refusals
    // distinct, so a reservation that borrowed the text of another would be noticed.
    const std::vector<std::pair<const char *, std::function<void()>>> refusals{
        {"Finding native reservation unavailable", [&] { bridge->reserveRing({}, {}, {}, nullptr); }},
        {"Finding search reservation unavailable", [&] { bridge->reserveSearch({}, {}, {}, nullptr); }},
        {"Finding feedback unavailable", [&] { bridge->reserveFeedback({}, nullptr); }},
        {"Local point capture unavailable", [&] { bridge->reservePointCapture({}, nullptr); }},
        {"Lost indication unavailable", [&] { bridge->reserveLost({}, nullptr); }},
    };
    for (const auto &[text, reserve] : refusals) {
        wendl::test::expectError<wendl::StateError>(reserve, text);
    }
    // The permission for UWB differs from the reservations above: the refusal is a null result and
    // not an exception, so a caller has to check the pointer.
    EXPECT_EQ(bridge->reserveUwbPermission([] { return true; }), nullptr);
    // The bridge came out of the graph's maker, so it is dropped before the graph is reset.
    bridge.reset();
    run(services->reset());

    // Where the program's host answers the channel, the same step's bridges claim its engine.
    std::unique_ptr<AppServices> engineServices = registry();
    // The second graph opens the same folder, which works because the first one has been reset by
    // now. It differs in its channels and in the flag that now comes from the engine.
    ServiceGraphBase withEngine = base();
    withEngine.channels = elsewhere;
    withEngine.findingEngine = platform::answersChannel(engine, FakeFindingEngine::channel);
    run(initializeAppServices(*engineServices, withEngine, databaseFactory()));
    // There the account's runtime is built, and its bridge from the same maker claims the engine.
    ASSERT_TRUE(engineServices->contains<FindingRuntime>());
    const FindingRuntime &runtime = engineServices->read<FindingRuntime>();
    EXPECT_TRUE(runtime.initialised());
    // An ASSERT, because the next line follows the pointer.
    ASSERT_NE(runtime.native(), nullptr);
    EXPECT_TRUE(runtime.native()->available());
    // Reading the front of an empty list would be undefined, so the test stops here if the engine
    // was never called.
    ASSERT_FALSE(engine.methods().empty());
    EXPECT_EQ(engine.methods().front(), "claim");
    run(engineServices->reset());
    // Both messengers are detached after the graphs were reset, so no service loses its channels
    // while it is still closing.
    platform::detachHostMessenger(*channels, messenger);
    platform::detachHostMessenger(*elsewhere, engine);
}

TEST_F(ServiceGraphTest, TheTransportsNoticesReachTheNotificationControllerLookedUpOnEveryCall)
{
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, base(), databaseFactory()));
    // Taken from the finished registry. The transport itself is registered before the message
    // service, the connection service and the devices controller, so its dependencies reach those
    // through functions that are called when needed. The registry has to live as long as these
    // functions are used.
    const TransportDependencies deps = transportDependencies(*services);
    Device device;
    device.id = QStringLiteral("a1b2c3d4e5f6");
    PrivateGroup group;
    group.id = QStringLiteral("g1");

    // The controller registered at its step is the one every notice port names.
    NotificationController &controller = services->read<NotificationController>();
    // Four port types must lead to one controller. If a port were registered with an object of its
    // own, notices sent through it would pass the controller by.
    EXPECT_EQ(&services->read<TransportNotices>(), static_cast<TransportNotices *>(&controller));
    EXPECT_EQ(&services->read<MessageNotifications>(), static_cast<MessageNotifications *>(&controller));
    EXPECT_EQ(&services->read<NotificationReadiness>(), static_cast<NotificationReadiness *>(&controller));
    EXPECT_EQ(&services->read<NotificationPermissions>(), static_cast<NotificationPermissions *>(&controller));
    // Notices reach it without failing, whatever the desktop's notification service answers.
    deps.onUserNearby(device);
    deps.onGroupReceived(group, QString());
    // Unlike the two notices before it, this one returns a task, so it is run to its end and an
    // error in it would fail the test.
    run(deps.onPeerRecognized(QStringLiteral("old"), QStringLiteral("new")));
    // The late collaborators are the ones registered after the transport.
    EXPECT_EQ(deps.messages(), &services->read<MessageService>());
    EXPECT_EQ(deps.connectionService(), &services->read<ConnectionService>());
    // The transport sees the devices controller as a device list; the cast brings the registered
    // object to that type so that the two addresses can be compared.
    EXPECT_EQ(deps.devices(), static_cast<TransportDeviceList *>(&services->read<DevicesController>()));
    run(services->reset());
}

// A database whose mesh queue cannot be read: the router, and with it the transport, cannot
// start.
void breakMeshQueue(const QString &folder)
{
    // Has to run before a graph opens the folder, because it creates the database file under the
    // name the service will use. The connection is closed when the pointer goes out of scope,
    // ahead of the graph's own opening.
    std::unique_ptr<SqliteConnection> raw =
        SqliteConnection::open(QDir(folder).filePath(DatabaseService::fileName()));
    // The table gets a single column, `id`. The start of the transport then fails with an error
    // that mentions `frame`, which is the word the test for the failed start looks for.
    raw->execute(QStringLiteral("CREATE TABLE mesh_queue (id TEXT)"));
}

TEST_F(ServiceGraphTest, TheDevicesControllerRunsTheHeartbeatsAndHandsOnTheTransportsRadioArbiter)
{
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, base(), databaseFactory()));
    // Held beyond the reset, so that the last line can see that the heartbeats were stopped and
    // not just forgotten by the registry.
    const std::shared_ptr<ConnectionHealthMonitor> heartbeats = services->readShared<ConnectionHealthMonitor>();
    EXPECT_TRUE(heartbeats->running());
    DevicesController &devices = services->read<DevicesController>();
    ASSERT_NE(devices.deviceService(), nullptr);
    // Both sides must share one arbiter. With two of them, the devices and the transport's lanes
    // would each decide about the radio without knowing of the other.
    EXPECT_EQ(devices.deviceService()->radioArbiter(), services->read<TransportService>().fastLanes().radioArbiter());

    // A registered connection that never answers is dropped at the third check.
    ConnectionService &connections = services->read<ConnectionService>();
    // The endpoint exists in the registry alone; nothing stands behind it that could answer a
    // heartbeat.
    run(connections.registerConnection(QStringLiteral("lan:7"), QStringLiteral("a1b2c3d4e5f6"),
                                       QStringLiteral("Silent")));
    heartbeats->markDeviceReady(QStringLiteral("a1b2c3d4e5f6"));
    // Moves the clock by three check intervals in one step, so that three checks become due.
    // Settling afterwards lets the removal finish before the registry is asked for the endpoint.
    time_.advance(ConnectionHealthMonitor::kCheckInterval * 3);
    wendl::test::settle();
    EXPECT_FALSE(connections.getEndpointId(QStringLiteral("a1b2c3d4e5f6")).has_value());

    run(services->reset());
    EXPECT_FALSE(heartbeats->running());
}

TEST_F(ServiceGraphTest, ATransportThatCannotStartStaysUnregisteredAndTheServicesBeforeItAreClosed)
{
    // The file must be spoiled before the graph is built, since the database is opened during the
    // construction.
    breakMeshQueue(dir_.path());
    std::unique_ptr<AppServices> services = registry();
    QString failure;
    try {
        run(initializeAppServices(*services, base(), databaseFactory()));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    EXPECT_TRUE(failure.contains(QStringLiteral("frame"))) << failure.toStdString();
    // Shows where the construction stopped. The blacklist service is registered shortly before the
    // transport and is there, while the connection service belongs after it and is missing.
    EXPECT_FALSE(services->contains<TransportService>());
    EXPECT_TRUE(services->contains<BlacklistService>());
    EXPECT_FALSE(services->contains<ConnectionService>());
    // The failed construction leaves the services it had registered in place, so resetting the
    // registry remains the caller's duty. These handles are taken first, because after the reset
    // the registry can no longer be asked for them.
    std::vector<std::shared_ptr<AppLifecycle>> lifecycles = {
        services->readShared<LoadingController>(), services->readShared<LoggingService>(),
        services->readShared<CommunityPolicyService>(), services->readShared<LoginController>()};
    const std::shared_ptr<DatabaseService> database = services->readShared<DatabaseService>();
    run(services->reset());
    for (const std::shared_ptr<AppLifecycle> &lifecycle : lifecycles) {
        EXPECT_TRUE(lifecycle->closed());
    }
    EXPECT_TRUE(database->isClosed());
}

// Our warnings while one graph is built.
// The install lines are debug entries, its failures warnings.
QStringList loggedWhile(const std::function<void()> &build)
{
    // Qt takes a plain function pointer as message handler, so the lambda can capture nothing. A
    // static list is visible to it without a capture, but is shared by all calls and has to be
    // cleared at the start of each.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            // Messages of other kinds are dropped, and none is passed to the previous handler
            // while this one is installed.
            if (type == QtWarningMsg || type == QtDebugMsg) {
                logged << message;
            }
        });
    build();
    qInstallMessageHandler(previous);
    // Returns a copy, so a later call that clears the static list leaves the result of an earlier
    // one intact.
    return logged;
}

TEST_F(ServiceGraphTest, WithoutARadioNoBitchatServiceRegisters)
{
    std::unique_ptr<AppServices> services = registry();
    const QStringList logged = loggedWhile([&] { run(initializeAppServices(*services, base(), databaseFactory())); });
    // The machine of the fixture has no radio. That is a normal state and not a failure: the
    // construction goes on, and a single log line gives the reason.
    EXPECT_FALSE(services->contains<BitchatModeRuntime>());
    EXPECT_FALSE(services->contains<BitchatDiscoveryRuntime>());
    EXPECT_EQ(logged.filter(QStringLiteral("Bitchat not installed: no Bluetooth LE transport")).size(), 1)
        << logged.join(QLatin1Char('\n')).toStdString();
}

// On a radio the mode runtime and then the discovery runtime register right after the transport.
TEST_F(ServiceGraphTest, OnARadioBothBitchatRuntimesRegisterRightAfterTheTransport)
{
    // Both the air and the fixture use the same manual clock. The plug-in below refers to the air,
    // so the air must outlive each holder of the machine.
    platform::FakeBleAir air{time_, 5};
    // Replaced before `base()` is called, since the base copies the pointer to the machine. The
    // secrets stay those of the fixture.
    machine_ = TransportPlatformParts::inMemory(
        secrets_, std::make_unique<platform::FakeBlePlugin>(air, QStringLiteral("AA:BB:CC:00:00:0A")));
    const auto facility = std::make_shared<RecordingNotificationFacility>();
    ServiceGraphBase graph = base();
    // The graph gets the same facility the test holds, so the test can read which toasts were
    // shown and cancelled.
    graph.notificationFacility = [facility] { return facility; };
    std::unique_ptr<AppServices> services = registry();
    const QStringList logged = loggedWhile([&] { run(initializeAppServices(*services, graph, databaseFactory())); });
    const std::vector<std::type_index> all = services->registeredTypes();
    const auto transport = std::find(all.begin(), all.end(), std::type_index(typeid(TransportService)));
    ASSERT_NE(transport, all.end());
    // The distance counts the transport itself, so 3 means at least two entries after it. The two
    // lookups below would otherwise run past the end.
    ASSERT_GE(std::distance(transport, all.end()), 3);
    EXPECT_EQ(*(transport + 1), std::type_index(typeid(BitchatModeRuntime)));
    EXPECT_EQ(*(transport + 2), std::type_index(typeid(BitchatDiscoveryRuntime)));
    EXPECT_EQ(logged.filter(QStringLiteral("Bitchat installed")).size(), 1)
        << logged.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logged.filter(QStringLiteral("Bitchat update failed")).isEmpty());

    // The notification controller, registered later, shows the runtime's private notice on its
    // own slot and takes it back when the runtime withdraws it.
    run(services->read<CommunityPolicyService>().agree());
    // Three gates stand before communication: the agreed terms, the age and the contact
    // restriction. A birth date in 1990 makes an adult. The restriction is lifted when it is in
    // force, and the result is asserted after settling, because the notice below depends on it.
    run(services->read<AgeGateService>().submit(QDate(1990, 1, 1)));
    if (services->read<ContactAccessService>().restricted()) {
        run(services->read<ContactAccessService>().setRestricted(false));
    }
    wendl::test::settle();
    ASSERT_TRUE(services->read<LoginController>().communicationAllowed());
    BitchatDiscoveryRuntime &runtime = services->read<BitchatDiscoveryRuntime>();
    auto notice = std::make_shared<BitchatPrivateNotice>();
    notice->account = QStringLiteral("account");
    notice->owner = QString(64, u'a');
    notice->persona = QString(16, u'c');
    notice->noise = QString(64, u'b');
    notice->messageId = QStringLiteral("m1");
    notice->sequence = 1;
    // The guard answers true throughout, so a notice disappears here because it was withdrawn or
    // hidden and not because its guard failed.
    notice->guard = [] { return true; };
    runtime.raisePrivateNotice(notice);
    const auto shownOn = [&](int id) {
        return std::any_of(facility->shown.begin(), facility->shown.end(),
                           [id](const NotificationToast &toast) { return toast.id == id; });
    };
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return shownOn(NotificationController::kBitchatId); }, 120'000));
    // Exactly one toast may exist at this point. The later wait for a size of 2 relies on that, as
    // it takes the second toast to be the next notice.
    ASSERT_EQ(facility->shown.size(), 1u);
    // The number is written out on purpose beside the constant used above: changing the constant
    // would pass the wait but fail here.
    EXPECT_EQ(facility->shown.front().id, 6);
    EXPECT_TRUE(facility->shown.front().payload.value_or(QString()).contains(QStringLiteral("OPEN_BITCHAT_ACTIVITY")));
    // Withdrawal goes by the `noise` value of the notice and not by its message, so the test
    // passes the value the notice was raised with.
    runtime.withdrawPrivateNotices(notice->noise);
    const auto cancelled = [&] {
        return std::find(facility->cancelled.begin(), facility->cancelled.end(), NotificationController::kBitchatId) !=
               facility->cancelled.end();
    };
    EXPECT_TRUE(wendl::test::waitInEventLoop(cancelled, 120'000));
    // Hiding the next one's message through the community policy takes it back too.
    auto next = std::make_shared<BitchatPrivateNotice>(*notice);
    next->messageId = QStringLiteral("m2");
    next->sequence = 2;
    // The copy takes over the state of the first notice, which has been withdrawn by now. The flag
    // is put back so that the second notice starts as a live one.
    next->retired = false;
    runtime.raisePrivateNotice(next);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return facility->shown.size() == 2u; }, 120'000));
    // The list already holds the slot from the first withdrawal, so looking for the id would
    // succeed at once. Waiting for the list to grow proves that a new cancellation came.
    const std::size_t taken = facility->cancelled.size();
    // The content id is worked out from the fields of the notice itself. The policy and the
    // runtime must arrive at the same id for the hidden message to be matched with its toast.
    run(services->read<CommunityPolicyService>().hideBitchat(
        CommunityPolicyService::bitchatContentId(next->messageId, next->noise, false, next->owner, next->persona),
        true));
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return facility->cancelled.size() > taken; }, 120'000));
    EXPECT_EQ(facility->cancelled.back(), NotificationController::kBitchatId);
    run(services->read<NotificationController>().onClose());

    // The radio goes before the air it is on.
    services.reset();
    // The machine is a member of the fixture and would otherwise outlive the local air. A copy
    // remains in `graph`, but that was declared after the air and so is destroyed before it.
    machine_.reset();
}

// The whole construction, as the runtime calls it, with the fatal log entry of its failure.
TEST_F(ServiceGraphTest, AFailedConstructionIsLoggedAsFatalAndPassedOn)
{
    // Static for the same reason as in `loggedWhile`: the handler is a plain function pointer.
    // This test keeps its own list because it looks at critical messages, which that helper drops.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type == QtCriticalMsg) {
                logged << message;
            }
        });
    breakMeshQueue(dir_.path());
    AndroidDiscoveryService bridge;
    // The reset needs its steps to be constructed, yet this test never performs one, so a
    // coroutine that ends at once fills all four places.
    const LocalDataReset::Step nothing = []() -> QCoro::Task<> { co_return; };
    LocalDataReset reset(*preferences_, nothing, nothing, nothing, nothing);
    ApplicationRuntime runtime(bridge, RuntimeCallbacks{}, time_);
    ServiceGraphBase graph = base();
    // The whole construction takes these parts by pointer and makes the registry itself, where the
    // other tests hand one in. The objects are locals declared before the base, so they outlive
    // it.
    graph.bridge = &bridge;
    graph.applicationState = &host_.application;
    graph.reset = &reset;
    graph.runtime = &runtime;
    QString failure;
    try {
        // Two things must happen with the failure: it is logged once, and it still reaches the
        // caller. Had it been swallowed, `failure` would stay empty.
        run(buildAppServices(graph));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // The previous handler is put back before the checks, so that later messages go their usual
    // way again.
    qInstallMessageHandler(previous);
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_EQ(logged.filter(QStringLiteral("Failed to initialize services: ")).size(), 1)
        << logged.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ServiceGraphTest, ASecondGraphOverTheSameFolderKeepsTheIdentityAndTheDeviceId)
{
    // Kept outside the inner block, because the first registry has to be gone entirely before the
    // second graph opens the same folder.
    QString firstId;
    QString firstDevice;
    {
        std::unique_ptr<AppServices> services = registry();
        run(initializeAppServices(*services, base(), databaseFactory()));
        firstId = services->read<TransportService>().localIdentityFingerprint();
        firstDevice = services->read<LocalDeviceId>().deviceId();
        // Closes the database and the other services in an orderly way, as the end of a program
        // run would.
        run(services->reset());
    }
    EXPECT_EQ(firstDevice.size(), 12);
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, base(), databaseFactory()));
    // The second graph shares the folder, the preferences and the secret store with the first. An
    // identity made anew at each start would show up as a different fingerprint here.
    EXPECT_EQ(services->read<TransportService>().localIdentityFingerprint(), firstId);
    EXPECT_EQ(services->read<LocalDeviceId>().deviceId(), firstDevice);
    // The login reports the same id as the device service, so the two have not each made one of
    // their own.
    EXPECT_EQ(services->read<LoginController>().deviceId(), firstDevice);
    run(services->reset());
}


TEST_F(ServiceGraphTest, AResetClosesTheRecordingStoreWithItsLockReleased)
{
    // The environment belongs to the whole process, so the old value is remembered and written
    // back at the end for the tests that follow.
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // Set before the graph is built, so that the application data location that Qt works out on
    // Linux lies within the test's folder and the recordings stay out of the user's own data.
    qputenv("XDG_DATA_HOME", dir_.file(QStringLiteral("data")).toLocal8Bit());
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    ServiceGraphBase graph = base();
    graph.channels = channels;
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, graph, databaseFactory()));

    const std::shared_ptr<MonitorRecordingStore> store = services->readShared<MonitorRecordingStore>();
    // The store works for the account of this device, and the name of its lock file is derived
    // from that account.
    EXPECT_EQ(store->account(), services->read<LoginController>().deviceId());
    // A preparation takes the account's lock.
    const MonitorRecordingStore::LeasePtr lease =
        run(store->prepare(MonitorRecordingKind::audio, QStringLiteral("baby"), [] { return true; }));
    // Rebuilds the path of the lock: the real path of the data folder, a fixed prefix, the hash of
    // the account and the ending. `canonicalFilePath` gives an empty string for a folder that does
    // not exist, so this comes after the preparation. The files object is made just to get the
    // hash.
    const QString lock = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).canonicalFilePath()
        + QStringLiteral("/.WendloperRecordings_")
        + NativeMonitorRecordingFiles(store->account(), [] { return true; }, {}).accountHash() + QStringLiteral(".lock");
    // The lock cannot be taken a second time while the store holds it, not even from the same
    // process. This also confirms that the path above names the right file; with a wrong one the
    // last check of the test would prove nothing.
    EXPECT_THROW(run(acquireStorageOwnership(lock)), StorageAlreadyOwned);
    run(store->discard(lease));

    // The graph answers the media plug-in in process while it runs, and no longer after.
    const auto inspectorVersion = [&channels] {
        return run(channels->invokeMethod(QString::fromLatin1(platform::MediaPluginChannel::kChannel),
                                          platform::MediaPluginChannel::method(QStringLiteral("InspectCapabilities")),
                                          {}));
    };
    // The answer is compared with the native side's own version, so the call has gone through the
    // channel to the plug-in and back.
    EXPECT_EQ(inspectorVersion(), QVariant(platform::LinuxMediaPluginNative::kInspectionVersion));

    run(services->reset());
    // A missing handler is reported by its own error type. Seeing it after the reset shows that
    // the graph has removed its handler from the channels, which live on in this test.
    EXPECT_THROW(inspectorVersion(), platform::MissingChannelHandlerError);
    EXPECT_TRUE(store->closed());
    // The store object is still held here, so the lock must have been let go by closing the store
    // and not by destroying it.
    std::unique_ptr<StorageOwnership> owned = run(acquireStorageOwnership(lock));
    EXPECT_TRUE(owned->isHeld());
    run(owned->release());
    qputenv("XDG_DATA_HOME", dataHome);
}

TEST_F(ServiceGraphTest, TheRecordingScreensControllersAreInstalledOverTheGraphsStore)
{
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir_.file(QStringLiteral("data")).toLocal8Bit());
    auto channels = std::make_shared<platform::InProcessPlatformChannels>();
    ServiceGraphBase graph = base();
    graph.channels = channels;
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, graph, databaseFactory()));
    // The graph's native side plays recordings too.
    EXPECT_EQ(run(channels->invokeMethod(QString::fromLatin1(platform::MediaPluginChannel::kChannel),
                                         platform::MediaPluginChannel::method(QStringLiteral("PreviewCapabilities")),
                                         {})),
              QVariant(platform::GstRecordingPreview::kCapabilities));

    // Neither without the permission nor for a screen that is not shown.
    const auto refused = [&](std::function<bool()> visible) {
        // The screen's visibility is asked through a function, and the refusal has the same text
        // whether the permission or the visible screen is missing.
        wendl::test::expectError<wendl::StateError>(
            [&] { run(installRecordingPreview(*services, *graph.time, visible)); },
            QStringLiteral("Visible preview unavailable"));
    };
    // The screen counts as visible, so it is the missing permission that refuses. The second use
    // of the helper reverses the case: the permission is there and the screen is not.
    refused([] { return true; });
    const std::shared_ptr<MonitorRecordingStore> store = services->readShared<MonitorRecordingStore>();
    // The list of recordings depends on the same permission, but refuses with a text of its own.
    wendl::test::expectError<wendl::StateError>([&] { run(installMonitorRecordings(*services, store)); },
                                                QStringLiteral("Recording archive unavailable"));
    run(services->read<CommunityPolicyService>().agree());
    run(services->read<AgeGateService>().submit(QDate(1990, 1, 1)));
    if (services->read<ContactAccessService>().restricted()) {
        run(services->read<ContactAccessService>().setRestricted(false));
    }
    wendl::test::settle();
    // From here on the permission is given, so the refusal that follows can have no other cause
    // than the hidden screen.
    ASSERT_TRUE(services->read<LoginController>().communicationAllowed());
    refused([] { return false; });
    // The list of the graph's empty store.
    const std::shared_ptr<MonitorRecordingsController> list = run(installMonitorRecordings(*services, store));
    run(list->refresh());
    // An empty store must give a finished, empty list: no entries, nothing more to load and no
    // error.
    EXPECT_TRUE(list->entries().empty());
    EXPECT_FALSE(list->moreAvailable());
    EXPECT_FALSE(list->error());
    const std::shared_ptr<MonitorRecordingPreview> first = run(installRecordingPreview(*services, *graph.time, [] { return true; }));
    EXPECT_EQ(services->readShared<MonitorRecordingPreview>(), first);
    // Installing again while a preview is registered replaces it. The old one is closed, and the
    // registry then names the new one, so there is one open preview at a time.
    const std::shared_ptr<MonitorRecordingPreview> second = run(installRecordingPreview(*services, *graph.time, [] { return true; }));
    EXPECT_TRUE(first->closed());
    EXPECT_EQ(services->readShared<MonitorRecordingPreview>(), second);
    // Taking the preview out of the registry closes it as well; `second` keeps the object alive so
    // that this can be seen.
    run(services->remove<MonitorRecordingPreview>());
    EXPECT_TRUE(second->closed());
    run(services->reset());
    qputenv("XDG_DATA_HOME", dataHome);
}

TEST_F(ServiceGraphTest, GroupMediaThatCannotStartIsLoggedAndTheRestStarts)
{
    {
        // The first graph serves to create the database with its tables, so that the row below can
        // be written through the ordinary store.
        std::unique_ptr<AppServices> services = registry();
        run(initializeAppServices(*services, base(), databaseFactory()));
        // A single row in the retired namespace is enough to keep group media from starting in the
        // next graph. It is written before the reset, while the database is still open.
        run(FeatureStore(services->read<DatabaseService>()).put(GroupMediaService::kRetiredNamespace,
                                                                 QStringLiteral("g|m"), QStringLiteral("{\"v\":1}")));
        run(services->reset());
    }
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, base(), databaseFactory()));
    // The service is registered in spite of its failed start, so readers find it and have to ask
    // whether it is available. The talkie port gives the same answer.
    ASSERT_TRUE(services->contains<GroupMediaService>());
    EXPECT_FALSE(services->read<GroupMediaService>().available());
    EXPECT_FALSE(services->read<GroupTalkieMedia>().available());
    EXPECT_TRUE(services->contains<AreaVoiceService>());
    // The payload manager is the last entry of the graph's order, so finding it means that the
    // construction ran to its end.
    EXPECT_TRUE(services->contains<PayloadManager>());
    run(services->reset());
}

TEST_F(ServiceGraphTest, DeletingAConversationOrRevokingAPeerStalesTheNotificationsStampedBefore)
{
    std::unique_ptr<AppServices> services = registry();
    run(initializeAppServices(*services, base(), databaseFactory()));
    NotificationActionService &actions = services->read<NotificationActionService>();
    // The erasure port leads to the same object, so a deletion announced through it affects the
    // stamps taken from `actions`.
    EXPECT_EQ(&services->read<NotificationActionErasure>(), static_cast<NotificationActionErasure *>(&actions));
    const QString own = services->read<LoginController>().deviceId();
    const QString peer = QStringLiteral("a1b2c3d4e5f6");
    const QString other = QStringLiteral("f6e5d4c3b2a1");
    // A stamp holds the state of its scope at the time of the capture. One is taken for the
    // conversation that will be deleted and one for another peer, to see that a deletion reaches
    // no further than its own conversation.
    const NotificationStamp before = actions.capture(NotificationScope::contact, peer, QStringLiteral("m1"));
    const NotificationStamp untouched = actions.capture(NotificationScope::contact, other, QStringLiteral("m2"));
    // Makes sure the stamp is good to begin with; otherwise the refusal after the deletion would
    // say nothing.
    ASSERT_TRUE(actions.mayPublish(before));

    run(services->read<MessageRepository>().deleteConversation(own, peer));
    EXPECT_FALSE(actions.mayPublish(before));
    EXPECT_TRUE(actions.mayPublish(untouched));

    // Taken after the deletion and for the other peer, so the revocation below is the one event
    // that can make it stale.
    const NotificationStamp revoked = actions.capture(NotificationScope::contact, other, QStringLiteral("m3"));
    // Reached through the test access to the transport's file control, so the effect travels from
    // the transport to the notification service without the test connecting the two.
    run(TransportServiceTestAccess::fileControl(services->read<TransportService>()).revokeFileAccess(other));
    EXPECT_FALSE(actions.mayPublish(revoked));
    // A fresh stamp for the same peer is valid again: the revocation outdates what was stamped
    // before it and does not silence the peer for good.
    EXPECT_TRUE(actions.mayPublish(actions.capture(NotificationScope::contact, other, QStringLiteral("m4"))));
    run(services->reset());
}

} // namespace
} // namespace wendloper
