/*
 * Assembles a complete messaging node inside the test process and lets test code drive it and
 * watch it. Creating a node shares one database factory across the process; starting it fills a
 * service registry in dependency order, with the transport built early but started only after
 * messaging, contacts and watchers are in place. Many collaborators receive lookups instead of
 * pointers, because the objects they need appear later in the start and vanish again at the stop.
 * Failures and events are gathered in lists and handed to a callback, so a test can read them
 * afterwards. The stop shuts the transport down first, then the registry, then the database, and
 * clears the raw pointers the node kept.
 */
#include "testing/test_node.h"

#include "app/graph/bitchat_feature.h"
#include "model/application_envelope.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/pairing/pairing_broker.h"
#include "app/graph/arrival_feature.h"
#include "service/moments/contact_moments.h"
#include "app/graph/transport_view_ports.h"
#include "app/graph/sociable_features.h"
#include "app/graph/area_voice_feature.h"
#include "app/graph/group_media_feature.h"
#include "service/groups/group_attachment_binding.h"
#include "service/groups/group_media_service.h"
#include "groups/group_media_parcel.h"
#include "service/safety/platform_arrival_alarm.h"
#include "service/social/social_profile_runtime.h"
#include "service/area/area_voice_service.h"
#include "service/attachments/audio_recording_service.h"
#include "testing/fake_audio_recorder.h"
#include "testing/transport_service_test_access.h"
#include "service/account/age_gate_service.h"
#include "service/account/device_age_record_store.h"
#include "service/account/local_device_id.h"
#include "service/account/login_controller.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "platform/preference_store.h"

#include "service/diagnostics/field_diagnostics_service.h"
#include "transport/local/connection_health_monitor.h"
#include "transport/local/local_sessions.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/social/social_links.h"

#include "controller/controller_log.h"
#include "service/attachments/media_optimization_service.h"
#include "model/message.h"
#include "platform/database_platform.h"
#include "testing/memory_hotspot_native.h"
#include "service/attachments/attachment_storage_preparation.h"
#include "service/storage/feature_store.h"
#include "service/messaging/encryption_lifecycle_service.h"
#include "service/messaging/message_files.h"
#include "service/notifications/transport_notices.h"
#include "service/attachments/platform_attachment_store.h"
#include "transport/ports/peer_connection_request.h"
#include "transport/ports/transport_group_engine.h"

#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "lan/lan_transport.h"
#include "support/mesh_router_access.h"

#include <QDir>

namespace wendloper {

namespace {

using DataHandler = std::function<QCoro::Task<>(wendl::MeshPeer peer, QByteArray payload)>;

// Awaits a handler's task and records its failure. The packet itself stays with the handler, so
// this frame holds only the task.
QCoro::Task<> recordFailure(std::shared_ptr<std::vector<QString>> errors, QCoro::Task<> handled)
{
    // The exception is carried out of the catch block, noted as text, and then rethrown, so the
    // router still sees the same failure it would see without the recording.
    std::exception_ptr failure;
    try {
        co_await std::move(handled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        errors->push_back(wendl::exceptionMessage(failure));
        std::rethrow_exception(failure);
    }
}

// This is a plain function, not a coroutine: peer and payload are moved straight into the handler,
// and next is used only during the call. A handler can fail in two ways, by throwing before it
// returns a task or later inside the task. The catch here records the first, recordFailure() the
// second, so one failure gives one entry. The task takes its own share of the list and can finish
// after the node has gone.
QCoro::Task<> handleAndRecord(const std::shared_ptr<std::vector<QString>> &errors, const DataHandler &next,
                              wendl::MeshPeer peer, QByteArray payload)
{
    QCoro::Task<> handled;
    try {
        handled = next(std::move(peer), std::move(payload));
    } catch (...) {
        errors->push_back(wendl::exceptionMessage(std::current_exception()));
        throw;
    }
    return recordFailure(errors, std::move(handled));
}

// Gives a callback that is not itself a coroutine a task that is finished as soon as it is
// awaited.
QCoro::Task<> nothingToRevoke()
{
    co_return;
}

// Starting from an explicit object makes an empty map come out as an empty object and not as null.
wendl::Json textMap(const QMap<QString, QString> &map)
{
    wendl::Json out = wendl::Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        out[it.key().toStdString()] = it.value().toStdString();
    }
    return out;
}

// One watch serves all nodes in the process. It is returned by reference so that setLogWatch() can
// replace it, and it starts empty, so callers must test it before calling.
std::function<void(const QString &entry)> &logWatch()
{
    static std::function<void(const QString &entry)> watch;
    return watch;
}

// Keeps the order of the list, and gives an empty array for an empty list.
wendl::Json textList(const QStringList &list)
{
    wendl::Json out = wendl::Json::array();
    for (const QString &entry : list) {
        out.push_back(entry.toStdString());
    }
    return out;
}

} // namespace

// Runs the builder so that its code is exercised, but shows nothing. A page that was built is
// deleted by the event loop, not at once, so the builder's caller may still touch it in this turn.
// The future is already complete with an invalid QVariant, so code that waits for the page's
// answer goes straight on.
wendl::Future<QVariant> AnsweringNavigator::push(PageBuilder builder)
{
    ++pages;
    QObject *page = builder(&root_);
    if (page) {
        page->deleteLater();
    }
    wendl::Completer<QVariant> answer;
    answer.complete(QVariant());
    return answer.future();
}

// The login, trusted peers and blacklist are built from setup, the member, since the parameter has
// been moved from by then. The blacklist asks for devices_ at each use, because the controller
// exists only after buildContacts(). A log entry goes to the node's own list first, then to the
// setup's callback, then to the process-wide watch.
TestNode::TestNode(TestNodeSetup nodeSetup)
    : setup(std::move(nodeSetup)), login(setup.deviceId, setup.name), trustedPeers(*setup.preferences),
      blacklist(*setup.preferences, trustedPeers,
                [this]() -> DiscoveryRefresh * { return devices_; }),
      logging_(true, [this](LogLevel, const QString &entry) {
          logEntries.push_back(entry);
          if (setup.log) {
              setup.log(entry);
          }
          if (const auto &watch = logWatch()) {
              watch(entry);
          }
      })
{
}

// Replaces the watch for every node, running ones included. An empty function switches it off.
void TestNode::setLogWatch(std::function<void(const QString &entry)> watch)
{
    logWatch() = std::move(watch);
}

// The first call opens the database factory and later calls reuse it, so all nodes of the process
// share one. The node returned is only constructed; its services exist after start() has been
// awaited.
QCoro::Task<std::unique_ptr<TestNode>> TestNode::create(TestNodeSetup setup)
{
    static std::shared_ptr<const DatabaseFactory> factory;
    if (!factory) {
        QCoro::Task<std::shared_ptr<DatabaseFactory>> opening = initializeDatabasePlatform();
        factory = co_await opening;
    }
    std::unique_ptr<TestNode> node(new TestNode(std::move(setup)));
    node->factory_ = factory;
    co_return node;
}

// Also covers a node that was never stopped or whose start failed part-way. The notifiers go first
// because their callbacks read service_ through this node. The spy goes before the transport whose
// router it was built on. The pointers are cleared before the owners so that lookups made during
// teardown find null, and the database goes last because registered services were built over it.
TestNode::~TestNode()
{
    revisionWatch_ = {};
    requestsWatch_ = {};
    spy_.reset();
    devices_ = nullptr;
    heartbeats_ = nullptr;
    policy_ = nullptr;
    service_.reset();
    services_.reset();
    database_.reset();
}

// Each step relies on the ones before it: the registry needs the database, the transport needs the
// policy and connections, messaging needs the transport, and contacts need the message repository.
// The transport begins to run only once all of these are wired.
QCoro::Task<> TestNode::start()
{
    QDir().mkpath(setup.folder);
    application.setResumed(true);
    ui.attachNavigator(&navigator);
    ui.attachMessenger(&notices);
    const QString folder = setup.folder;
    database_ = std::make_unique<DatabaseService>(
        databaseConnection(factory_, [folder]() -> QCoro::Task<QString> { co_return folder; }), *setup.time);
    services_ = std::make_unique<AppServices>();
    AppServices &services = *services_;
    // The node keeps ownership of the database and the logging, and the registry merely refers to
    // them. The registry must therefore be destroyed before either of them.
    services.add(unowned(*database_));
    services.add(unowned(logging_));
    services.add<wendl::TimeSource>(unowned(*setup.time));
    const QString audio = audioFolder();
    // The registry owns the recorder service and the node keeps a plain pointer to it. Without a
    // factory in the setup, a FakeAudioRecorder is used, so no real microphone is needed.
    microphone_ = &services.add(std::make_shared<AudioRecordingService>(
        services, setup.audioRecorder ? setup.audioRecorder() : std::make_unique<FakeAudioRecorder>(), *setup.time,
        [audio]() -> QCoro::Task<QString> { co_return audio; },
        logging_.createLogger(QStringLiteral("AudioRecordingService"))));
    // The blacklist was constructed over the trusted peers, so those are initialized first.
    trustedPeers.init();
    blacklist.init();
    auto policy = std::make_shared<CommunityPolicyService>(*setup.preferences, FeatureStore(*database_));
    policy_ = &services.add(policy);
    // The policy has to be ready before the transport is given a pointer to it further down.
    const wendl::Future<void> policyReady = policy->ready();
    co_await policyReady;
    auto registry = std::make_shared<ConnectionRegistry>(services);
    connections_ = registry.get();
    services.add<ConnectionService>(registry);
    // Without this option heartbeats_ stays null and healthManager() answers with the node's plain
    // health member.
    if (setup.connectionHealth) {
        heartbeats_ = &services.add(std::make_shared<ConnectionHealthMonitor>(
            services, setup.time, [this](const QString &deviceId) {
                // The monitor is created before the transport and is destroyed separately from it,
                // so the transport may be absent when a route is reported lost.
                if (service_) {
                    service_->markRouteUnavailable(deviceId);
                }
            }));
    }

    const wendl::Future<void> keys = webCrypto.initialize();
    co_await keys;
    TransportDependencies dependencies;
    dependencies.blacklist = &blacklist;
    dependencies.communityPolicy = policy_;
    dependencies.onAreaAlert = [this](const wendl::AreaPost &post) { areaAlerts.push_back(post); };
    // Group notices reach the notification controller a test registers, as the graph wires them.
    dependencies.onGroupReceived = [this](const PrivateGroup &group, const QString &details) {
        // The registry is asked at each notice, so a test may register its controller after the
        // start. While none is registered, the notice is dropped.
        if (services_ && services_->contains<TransportNotices>()) {
            services_->read<TransportNotices>().showGroupReceivedNotification(group, details);
        }
    };
    // These collaborators are passed as lookups because devices_ and messages_ are still null
    // here. buildMessaging() and buildContacts() set them after the transport has been built, and
    // stop() clears them again.
    dependencies.connectionService = [this]() -> ConnectionService * { return connections_; };
    dependencies.connectionHealth = [this]() -> ConnectionHealthManager * { return &healthManager(); };
    dependencies.devices = [this]() -> TransportDeviceList * { return devices_; };
    dependencies.contactAccess = &contactAccess;
    dependencies.database = database_.get();
    dependencies.logging = &logging_;
    dependencies.messages = [this]() -> MessageService * { return messages_; };
    dependencies.login = &login;
    dependencies.preferences = setup.preferences;
    dependencies.trustedPeers = &trustedPeers;
    dependencies.webCrypto = &webCrypto;
    dependencies.appUi = &ui;
    dependencies.fieldDiagnostics = setup.fieldDiagnostics;
    TransportPlatform record;
    record.time = setup.time;
    record.secureStore = setup.secureStore;
    record.blePlugin = setup.blePlugin;
    // Announcing and browsing use the same bus when the setup gives one. Otherwise publisher_ is
    // still handed over, but without a bus from here, and browsing keeps its default.
    if (setup.serviceBus) {
        publisher_.bus = setup.serviceBus;
        record.serviceBrowsing = setup.serviceBus;
    }
    record.serviceDiscovery = &publisher_;
    record.dialogHost = &ui;
    record.defaultLanPort = setup.lanPort;
    // The transport always gets a hotspot driver, falling back to noHotspotNative when the setup
    // has none.
    record.hotspotDriver = setup.hotspotDriver ? setup.hotspotDriver : &noHotspotNative;
    record.fastLaneMedia = setup.fastLaneMedia;
    record.hotspotDialog = setup.hotspotDialog;
    record.urlLauncher = setup.urlLauncher;
    // Loopback and the given addresses only: no other address of the machine is bound.
    record.lanInterfaceAddresses = [addresses = setup.interfaceAddresses]() -> QCoro::Task<QStringList> {
        co_return addresses;
    };
    record.groupEngines = privateGroupEngines();
    // Both records are moved into the transport, so everything in them must be filled in before
    // this line.
    service_ = std::make_shared<TransportService>(std::move(dependencies), std::move(record));

    QCoro::Task<> initializing = service_->initialize();
    co_await initializing;
    // The profile must be complete before buildMessaging(), which passes its id to the profile
    // gate and hands the profile to the message service.
    profile_.id = login.id;
    profile_.name = setup.name;
    buildMessaging();
    // As the start-up does: group media after messaging, then area voice.
    if (setup.groupMedia) {
        QCoro::Task<> media = installGroupMedia();
        co_await std::move(media);
    }
    if (setup.areaVoice) {
        QCoro::Task<> voice = installAreaVoice();
        co_await std::move(voice);
    }
    spy_ = std::make_unique<wendl::MeshRouterSpy>(TransportServiceTestAccess::meshRouter(*service_));
    wendl::MeshRouterDeps &deps = wendl::MeshRouterTestAccess::deps(TransportServiceTestAccess::meshRouter(*service_));
    // The present handler is captured as next before the field is overwritten, so packets still
    // reach it and its failures are noted on the way. Feature installation comes earlier, so
    // whatever handler is in place after it is the one wrapped. The lambda holds a share of the
    // error list instead of the node.
    deps.onData = [errors = dataErrors_, next = deps.onData](wendl::MeshPeer peer, QByteArray payload) {
        return handleAndRecord(errors, next, std::move(peer), std::move(payload));
    };
    // The watchers are attached before the transport starts, so the first session or request is
    // not missed.
    watchSessions();
    // Registration runs onInit, as in the application's graph: the transport comes last.
    services.add<MessagingTransport>(std::shared_ptr<MessagingTransport>(service_, &service_->messagingTransport()));
    // These registrations share ownership of the whole transport while pointing at one part of it.
    // As long as the registry holds any of them, the transport stays alive.
    services.add<SocialTransport>(std::shared_ptr<SocialTransport>(service_, &service_->social()));
    services.add<SafetyTransport>(std::shared_ptr<SafetyTransport>(service_, &service_->safety()));
    services.add<MomentTransport>(std::shared_ptr<MomentTransport>(service_, &service_->moments()));
    // Screens find the transport and the UI state in the registry, as in the application.
    services.add(service_);
    addTransportViewPorts(services, service_);
    services.add(unowned(ui));
    // Contacts come after the transport is registered and before it starts, so that the devices
    // lookup already gives a controller when traffic begins.
    QCoro::Task<> contacts = buildContacts();
    co_await std::move(contacts);
    QCoro::Task<> starting = service_->start();
    co_await starting;
    service_->setUiForeground(true);
    QCoro::Task<> social = installSocialProfile();
    co_await std::move(social);
    // The Bitchat feature needs the login controller, which the node builds with the social profile.
    if (setup.bitchat) {
        bitchatRuntime_ = installBitchatFeature(services, [this](std::exception_ptr error) {
            bitchatErrors.push_back(wendl::describeException(error));
        });
        // The installation may yield no runtime. bitchatMode_ then stays empty and bitchatMode()
        // creates one on first use.
        if (bitchatRuntime_) {
            bitchatMode_ = services.readShared<BitchatModeRuntime>();
        }
    }
    QCoro::Task<> arrivals = installArrivals();
    co_await std::move(arrivals);
    // Set last on purpose of order: if an earlier step throws, stop() returns at once and the
    // destructor does the cleaning up.
    running_ = true;
}

namespace {

// The device id of the node's transport, as the login controller reads it at its start.
class NodeDeviceId final : public LocalDeviceId {
public:
    // Holds a copy of the id, so a later change to the login's id does not show here.
    explicit NodeDeviceId(QString id) : id_(std::move(id)) {}
    QString deviceId() const override { return id_; }

private:
    QString id_;
};

} // namespace

// The arrival feature as start-up installs it, over the node's nickname and communication gate;
// the alerts of received check-ins are recorded.
QCoro::Task<> TestNode::installArrivals()
{
    AppServices &services = *services_;
    services.add(unowned(blacklist));
    ArrivalAlarmCallbacks c;
    // The time and owner of a check-in come from the transport, so these callbacks need service_
    // to be set whenever they run.
    c.clock = [this] { return service_->protocolNow(); };
    c.owner = [this] { return service_->safety().meshPublicId(); };
    c.title = [] { return QStringLiteral("Arrival check-in"); };
    c.body = [] { return QStringLiteral("Someone has not confirmed arrival"); };
    c.channelName = c.title;
    c.channelDescription = c.body;
    // Nothing is displayed. The call is counted and answered with true, whatever data came with
    // it.
    c.notify = [this](std::optional<QVariantMap>) -> QCoro::Task<bool> {
        ++arrivalAlerts;
        co_return true;
    };
    ArrivalAccount account;
    account.authorName = [this] { return setup.name; };
    account.communicationAllowed = [this] { return login.communicationAllowed(); };
    // The flag is read at each question, so a test can change it while the node runs.
    account.canMaintainArrivalAlarms = [this] { return arrivalAlarmsAllowed; };
    QCoro::Task<ArrivalRuntime *> installing =
        installArrivalFeature(services, std::make_shared<PlatformArrivalAlarm>(std::move(c), *setup.time),
                              *setup.time, account);
    arrivalRuntime_ = co_await std::move(installing);
    // Both services are put into the registry by the installation, so they can be read only after
    // it has been awaited.
    arrivals_ = &services.read<ArrivalSenderService>();
    arrivalInbox_ = &services.read<ArrivalInboxService>();
}

// Order matters here: the age gate must be ready before the login controller is built, and the
// controller before the profile feature. makeBitchatMode() depends on the controller left behind
// by this step.
QCoro::Task<> TestNode::installSocialProfile()
{
    AppServices &services = *services_;
    // Another step may already have registered these two, so each is added only when absent.
    if (!services.contains<PreferenceStore>()) {
        services.add(unowned(*setup.preferences));
    }
    if (!services.contains<ContactAccessService>()) {
        services.add<ContactAccessService>(unowned(contactAccess));
    }
    auto gate = std::make_shared<AgeGateService>(DeviceAgeRecordStore(*setup.preferences), *setup.time);
    ageGate_ = &services.add(gate);
    // The registry owns the gate, while login and contactAccess are members of the node and
    // outlive the registry. That is why stop() sets both pointers back to null.
    login.gate = ageGate_;
    contactAccess.gate = ageGate_;
    const wendl::Future<void> gateReady = gate->ready();
    co_await gateReady;
    // Must be registered before the controller is created, because the controller looks it up in
    // the registry.
    services.add<LocalDeviceId>(std::make_shared<NodeDeviceId>(login.id));
    auto controller = std::make_shared<LoginController>(services);
    loginController_ = &services.add(controller);
    const wendl::Future<void> loginReady = controller->ready();
    co_await loginReady;
    // Only a plain pointer is kept, valid until the registry is reset. Errors the feature reports
    // later are added to socialErrors as text.
    socialProfile_ = installSocialProfileFeature(services, *setup.time, [this](std::exception_ptr error) {
                         socialErrors.push_back(wendl::describeException(error));
                     }).get();
    QCoro::Task<> ready = socialProfile_->ready();
    co_await std::move(ready);
}

// Builds a new runtime on each call and does not register it. It needs the login controller, so it
// can be used only after installSocialProfile().
std::shared_ptr<BitchatModeRuntime> TestNode::makeBitchatMode()
{
    return std::make_shared<BitchatModeRuntime>(
        services_->read<ContactAccessService>(), *loginController_,
        [this](std::exception_ptr error) { bitchatErrors.push_back(wendl::describeException(error)); }, *services_,
        FeatureStore(*database_), *service_);
}

// Returns the runtime installed by start() if there is one. Otherwise the first call builds and
// registers one, and later calls return that same object.
BitchatModeRuntime &TestNode::bitchatMode()
{
    if (!bitchatMode_) {
        bitchatMode_ = makeBitchatMode();
        services_->add(bitchatMode_);
    }
    return *bitchatMode_;
}

// Not part of start(): a test that wants these features calls it on a started node. Their errors
// land in the same list as those of the social profile.
void TestNode::installSociable()
{
    const SociableFeatures features = installSociableFeatures(*services_, [this](std::exception_ptr error) {
        socialErrors.push_back(wendl::describeException(error));
    });
    sociable_ = features.sociable;
    moments_ = features.moments;
}

// Runs after buildMessaging(), since it takes the history guards from the repository created
// there. A failure to become ready passes through to start(), unlike in installGroupMedia().
QCoro::Task<> TestNode::installAreaVoice()
{
    areaVoice_ = installAreaVoiceFeature(*services_, *service_, [this] { return login.deviceId(); },
                                         repository_->historyGuards(), *database_, *setup.time,
                                         [this](std::exception_ptr error) {
                                             areaVoiceErrors.push_back(wendl::describeException(error));
                                         })
                     .get();
    const wendl::Future<void> voiceReady = areaVoice_->ready();
    co_await voiceReady;
}

// Needs the attachment store, the media optimizer and the repository, all of which
// buildMessaging() creates. The links are wrapped so that a test can see which peer got which
// parcel and over which kind of link.
QCoro::Task<> TestNode::installGroupMedia()
{
    AppServices &services = *services_;
    TransportService *transport = service_.get();
    std::vector<GroupMediaSent> *sent = &groupMediaSent;
    // The transport's links, each noting the parcels handed to it.
    auto links = [transport, sent] {
        // The list is built anew at each call from the transport's links of that moment. Each
        // entry is a copy, so wrapping its send leaves the transport's own link unchanged.
        std::vector<wendl::GroupMediaLink> current;
        for (const std::shared_ptr<GroupMediaLink> &link : transport->groupLinks().mediaLinks()) {
            wendl::GroupMediaLink watched = *link;
            watched.send = [sent, peer = link->peer.id, fast = link->fast,
                            send = link->send](QByteArray parcel, wendl::TransmissionPriority priority) -> QCoro::Task<> {
                // The header is read before the parcel is moved into send. The note is made before
                // the sending is awaited, so a parcel whose sending fails is listed too.
                const wendl::GroupMediaHeader header = wendl::GroupMediaParcel::parse(parcel).header();
                sent->push_back({peer, fast, header.kind(), header.reference()});
                co_await send(std::move(parcel), priority);
            };
            current.push_back(std::move(watched));
        }
        return current;
    };
    groupMedia_ = installGroupMediaFeature(services, *service_,
                                           GroupMediaFeatureInputs{
                                               [this] { return login.communicationAllowed(); },
                                               services.read<AttachmentStore>(),
                                               repository_->historyGuards(),
                                               services.read<MediaOptimizationService>(),
                                               [this](std::exception_ptr error) {
                                                   groupMediaErrors.push_back(wendl::describeException(error));
                                               },
                                               links,
                                               false,
                                           })
                      .get();
    const wendl::Future<void> mediaReady = groupMedia_->ready();
    // Waits for the end without letting a failure escape, then records it. The node therefore
    // starts even if group media could not become ready, and a test has to look at
    // groupMediaErrors.
    co_await mediaReady.settled();
    if (mediaReady.hasError()) {
        groupMediaErrors.push_back(wendl::describeException(mediaReady.error()));
    }
}

// Only composes the path; the folder itself is not created here.
QString TestNode::audioFolder() const
{
    return QDir(setup.folder).filePath(QStringLiteral("WendloperAudio"));
}

// Registration order follows use: the gates, block list and attachment store come first, then the
// acknowledgements and repository, then the message service built over them. The transport must
// exist already, but must not have started, because its message lookup is null until this is done.
void TestNode::buildMessaging()
{
    AppServices &services = *services_;
    wendl::TimeSource &time = *setup.time;
    auto &errors = services.add(std::make_shared<ErrorHandlerService>(services, logging_, time));
    services.add<LocalProfile>(unowned(profile_));
    // The communication gate the SOS composer reads, as the start-up registers it.
    services.add<TransportLogin>(unowned(login));
    // Takes the id from the profile, so start() has to fill the profile beforehand.
    services.add<ProfileGate>(std::make_shared<FakeLoginController>(profile_.id));
    const BlockList &blocks = services.add<BlockList>(unowned(blacklist));
    services.add<ContactRestriction>(unowned(messagingContacts_));
    const QString files = QDir(setup.folder).filePath(QStringLiteral("WendloperFiles"));
    const QString legacy = QDir(setup.folder).filePath(QStringLiteral("legacy"));
    DatabaseService &database = *database_;
    // Both folders lie under the setup folder, which keeps a node's files apart from those of a
    // node with another folder. The paths are copied into the callbacks, while the database is
    // held by reference and must outlive the store.
    auto attachments = std::make_shared<PlatformAttachmentStore>(database, [&database, files, legacy](
                                                                               std::function<bool()> isCurrent) {
        auto resolver = [files, legacy]() -> QCoro::Task<AttachmentDirectories> {
            co_return AttachmentDirectories{files, legacy};
        };
        return std::make_unique<AttachmentStoragePreparation>(database, std::move(isCurrent), resolver,
                                                              AttachmentStoragePreparation::CopyFile{},
                                                              groupWriteIntentOf);
    });
    // The same object is registered twice, once under its interface and once under its own type,
    // so it can be found either way.
    services.add<AttachmentStore>(attachments);
    services.add(attachments);
    auto &media = services.add(std::make_shared<MediaOptimizationService>(services));
    // As on the desktop: no nearby-connections link.
    auto &lifecycle = services.add(std::make_shared<EncryptionLifecycleService>(EncryptionLifecycleService::Collaborators{
        webCrypto, *connections_, healthManager(), errors, service_->messagingTransport(), nullptr, time,
        logging_.createLogger(QStringLiteral("EncryptionLifecycleService"))}));
    if (setup.fieldDiagnostics) {
        // Comes before the acknowledgement service and the repository are built, so they can find
        // it in the registry.
        services.add<DeliveryMeasurements>(unowned<DeliveryMeasurements>(*setup.fieldDiagnostics));
    }
    auto &acks = services.add(std::make_shared<AckService>(services, time));
    auto &repository = services.add(std::make_shared<MessageRepository>(services));
    repository_ = &repository;
    // The values are matched by position, so their order must follow the fields of
    // MessageDependencies. The transport is given as a lookup that dereferences service_, and so
    // may be called only while the transport exists.
    MessageDependencies deps{acks,
                             healthManager(),
                             *connections_,
                             *database_,
                             errors,
                             profile_,
                             repository,
                             messagingContacts_,
                             [this]() -> MessagingTransport & { return service_->messagingTransport(); },
                             time,
                             lifecycle,
                             webCrypto};
    auto messages = std::make_shared<MessageService>(deps);
    // From here on the transport's message lookup returns this service.
    messages_ = &services.add(messages);
    messages_->attachFiles(MessageFileDependencies{*attachments, media, blocks});
    services.add<MessageFileHistory>(messages);
    // As start-up does: a peer that loses file access loses its incoming disk-size files here.
    service_->fileControl().setIncomingFileRevoker([this](QString peerId) -> QCoro::Task<> {
        // messages_ is null again after stop(), and files may not be attached. In either case an
        // empty task is returned, so a late revocation simply completes.
        MessageFiles *files = messages_ ? messages_->attachedFiles() : nullptr;
        return files ? files->revokeIncomingFiles(std::move(peerId)) : nothingToRevoke();
    });
    // As the start-up does: the SOS sender after messaging, over the transport's safety view.
    auto sos = std::make_shared<SosSenderService>(SosSenderCollaborators{
        [this] { return setup.name; }, [this] { return login.communicationAllowed(); }, messages_,
        std::make_shared<FeatureStore>(*database_), database_.get(), [] { return QStringList(); }, &service_->safety(),
        &time});
    // Registered under its own type and again as a history participant; both entries share one
    // object.
    sos_ = &services.add(sos);
    services.add<SosHistoryParticipant>(sos);
    QObject::connect(messages_, &MessageService::incomingMessages, [this](const Message &message) {
        const Received entry{message.fromDeviceId, QStringLiteral("chat"), message.uniqueId,
                              message.message.value_or(QString())};
        // The stored entry keeps the text, while the event reported below leaves it out.
        received.push_back(entry);
        report({{"event", "received"},
                {"from", entry.from.toStdString()},
                {"type", entry.type.toStdString()},
                {"uniqueId", entry.uniqueId.toStdString()}});
    });
    QObject::connect(&acks, &AckService::messageStatusUpdates, [this](const Message &message) {
        // Relayed messages and confirmed ones go to separate lists, and repeats are kept. A
        // message that goes through relayed, delivered and read appears once in custody and twice
        // in receipts. Other states are ignored.
        if (message.status == MessageStatus::relayed) {
            custody.push_back(message.uniqueId);
        } else if (message.status == MessageStatus::delivered || message.status == MessageStatus::read) {
            receipts.push_back(message.uniqueId);
        }
    });
}

// Needs the repository and the error handler from buildMessaging(), and the connections and policy
// from start().
QCoro::Task<> TestNode::buildContacts()
{
    AppServices &services = *services_;
    DevicesController::Dependencies deps{login,
                                         *connections_,
                                         blacklist,
                                         trustedPeers,
                                         *repository_,
                                         [this]() -> TransportService * { return service_.get(); },
                                         *setup.time,
                                         logging_.createLogger(QStringLiteral("DevicesController"), lcController()),
                                         &services.read<ErrorHandlerService>(),
                                         policy_};
    // This is the monitor alone, null when the setup does not ask for one. The fallback that
    // healthManager() offers is not used here.
    deps.health = heartbeats_;
    auto devices = std::make_shared<DevicesController>(std::move(deps));
    // Set before waiting for readiness, so the lookups of the blacklist and the transport already
    // find the controller while it loads.
    devices_ = &services.add(devices);
    services.add<DiscoveryRefresh>(devices);
    const wendl::Future<void> ready = devices->ready();
    co_await ready;
}

// The choice is settled early in start(), before the first caller keeps the reference, so all
// collaborators see the same manager.
ConnectionHealthManager &TestNode::healthManager()
{
    if (heartbeats_) {
        return *heartbeats_;
    }
    return health;
}

// Turns changes in the transport into events for report(). It needs both service_ and
// connections_.
void TestNode::watchSessions()
{
    // Runs again at each pairing change and looks through all sessions. watched_ remembers the
    // last session seen per endpoint: a second scan skips the same object, while a new session
    // that replaces it under the same endpoint gets its own handler.
    const auto scan = [this] {
        const QMap<QString, SessionPtr> &sessions = localSessions().sessions();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            wendl::SecureSession *session = it.value().data();
            if (!session || watched_[it.key()] == session) {
                continue;
            }
            watched_[it.key()] = session;
            // The session is its own context object, so the connection disappears with it and the
            // handler never sees a destroyed session.
            QObject::connect(session, &wendl::SecureSession::states, session,
                             [this, session, endpoint = it.key()](wendl::SessionState changed) {
                                 if (changed != wendl::SessionState::closed) {
                                     return;
                                 }
                                 // A session can close before the peer's profile is known. The
                                 // endpoint is then reported in place of the id.
                                 const QString peer = session->peerProfile().id;
                                 report({{"event", "closed"},
                                         {"peerId", (peer.isEmpty() ? endpoint : peer).toStdString()},
                                         {"reason", session->closeReason().value_or(QString()).toStdString()}});
                             });
        }
    };
    // The returned notifier must be kept, since dropping it ends the notifications. Adding it does
    // not run the scan; that happens at the next change.
    revisionWatch_ = service_->bindablePairingRevision().addNotifier(scan);
    requestsWatch_ = service_->bindableConnectionRequests().addNotifier([this] {
        for (const PeerConnectionRequest &request : service_->bindableConnectionRequests().value()) {
            const QString key = request.peerId() + QLatin1Char('/') + request.code();
            // The whole list is walked at each change, so requests already seen come round again.
            // The count for peer and code is 0 the first time, which reports the request, and 1
            // the next time, which skips it. The same peer with a new code counts as a new
            // request.
            if (shownRequests_[key]++ > 0) {
                continue;
            }
            report({{"event", "request"},
                    {"peerId", request.peerId().toStdString()},
                    {"name", request.name().toStdString()},
                    {"code", request.code().toStdString()},
                    {"requiresCodeComparison", request.requiresCodeComparison()},
                    {"inPerson", request.inPerson()},
                    {"outgoing", request.outgoing()}});
        }
    });
    QObject::connect(connections_, &ConnectionService::deviceReady, connections_, [this](const QString &deviceId) {
        // The endpoint may be unknown by now, in which case the event carries an empty string.
        const std::optional<QString> endpoint = connections_->getEndpointId(deviceId);
        report({{"event", "connected"},
                {"peerId", deviceId.toStdString()},
                {"endpoint", endpoint.value_or(QString()).toStdString()}});
    });
}

// Keeps one port per pair of peer and session. Asking again returns the kept port without a second
// listener, so a signal is not recorded twice.
BabyMonitorPort &TestNode::monitorPort(const QString &peerId, const QString &sessionId)
{
    const std::pair<QString, QString> key{peerId, sessionId};
    if (const auto kept = monitorPorts_.find(key); kept != monitorPorts_.end()) {
        return kept->second;
    }
    BabyMonitorPort port = service_->babyMonitorPort(peerId, sessionId);
    // All ports listen under this one object, made on first use. stop() destroys it to end the
    // listening before it clears the ports.
    if (!monitorContext_) {
        monitorContext_ = std::make_unique<QObject>();
    }
    port.listen(monitorContext_.get(), [this, peerId](const wendl::BabyMonitorSignal &signal) {
        monitorSignals.push_back({peerId, signal});
        wendl::Json event{{"event", "monitorSignal"},
                          {"from", peerId.toStdString()},
                          {"session", signal.session().toStdString()},
                          {"method", int(signal.method())},
                          {"sequence", signal.sequence()}};
        // The key is left out when the signal has no state, so a reader can tell that from a state
        // that was sent.
        if (signal.state()) {
            event["state"] = *signal.state();
        }
        report(event);
    });
    // The port is moved into the map, and the reference returned stays valid until stop() clears
    // the map.
    return monitorPorts_.emplace(key, std::move(port)).first->second;
}

// Events are not queued: those that occur while no onEvent is set are lost.
void TestNode::report(const wendl::Json &event)
{
    if (onEvent) {
        onEvent(event);
    }
}

// Does nothing unless start() ran to its end, so it may be called twice.
QCoro::Task<> TestNode::stop()
{
    if (!running_) {
        co_return;
    }
    // Cleared before the first wait, so a second call made during the shutdown returns at once and
    // does not wait for the first to finish.
    running_ = false;
    // Changes made by the shutdown no longer cause scans or request events. The handlers already
    // attached to sessions remain, so their closing can still be reported.
    revisionWatch_ = {};
    requestsWatch_ = {};
    monitorContext_.reset();
    monitorPorts_.clear();
    // A node destroyed while it stops (a test that failed part-way) is not touched again.
    const wendl::Liveness::Watch alive = alive_.watch();
    constexpr const char *gone = "Test node destroyed";
    QCoro::Task<> findingClosed = closeFinding();
    co_await findingClosed;
    // The coroutine may resume after the node has been destroyed, so this check follows each wait
    // before any member is used again.
    alive.ensure(gone);
    QCoro::Task<> shuttingDown = service_->shutdown();
    co_await shuttingDown;
    alive.ensure(gone);
    // Identity data is settled after the shutdown, which may still touch it, and before the
    // services and the database behind them are closed.
    QCoro::Task<> settling = service_->settleIdentityStorage();
    co_await settling;
    alive.ensure(gone);
    const wendl::Future<void> reset = services_->reset();
    co_await reset;
    alive.ensure(gone);
    const wendl::Future<void> closed = database_->close();
    co_await closed;
    alive.ensure(gone);
    spy_.reset();
    // These point at objects the registry owned or the node's services used. With null in place,
    // the lookups handed to the transport and the blacklist report an absent object during the
    // final teardown.
    messages_ = nullptr;
    groupMedia_ = nullptr;
    repository_ = nullptr;
    sos_ = nullptr;
    arrivals_ = nullptr;
    arrivalInbox_ = nullptr;
    arrivalRuntime_ = nullptr;
    connections_ = nullptr;
    devices_ = nullptr;
    heartbeats_ = nullptr;
    policy_ = nullptr;
    socialProfile_ = nullptr;
    sociable_ = nullptr;
    bitchatMode_ = nullptr;
    moments_ = nullptr;
    loginController_ = nullptr;
    ageGate_ = nullptr;
    login.gate = nullptr;
    contactAccess.gate = nullptr;
    // The registry lets go of its shares of the transport first, then the node gives up its own.
    // The database follows last, because services in the registry only refer to it.
    services_.reset();
    service_.reset();
    database_.reset();
}

// Finds the id under which a peer is kept as a contact. An id that is already known is returned as
// it is. Otherwise the router's profile for that id is shown to the pairing broker, which may
// recognize it under another id. No profile or no match gives an empty result.
std::optional<QString> TestNode::contactId(const QString &peerId) const
{
    if (service_->hasKnownIdentity(peerId)) {
        return peerId;
    }
    const std::optional<wendl::PeerProfile> profile = TransportServiceTestAccess::meshRouter(*service_).peerProfile(peerId);
    if (profile) {
        if (const std::optional<wendl::PeerProfile> contact = TransportServiceTestAccess::pairingBroker(*service_)._recognized(*profile)) {
            return contact->id;
        }
    }
    return std::nullopt;
}

// Asks the broker by the given id first, then searches the visible requests. The second step also
// accepts the contact id, since a request may be listed under that one instead of the id the test
// knows.
std::optional<PeerConnectionRequest> TestNode::request(const QString &peerId) const
{
    if (std::optional<PeerConnectionRequest> request = TransportServiceTestAccess::pairingBroker(*service_).requestOf(peerId)) {
        return request;
    }
    const std::optional<QString> contact = contactId(peerId);
    for (const PeerConnectionRequest &request : service_->bindableConnectionRequests().value()) {
        if (request.peerId() == peerId || (contact && request.peerId() == *contact)) {
            return request;
        }
    }
    return std::nullopt;
}

// Sends a chat envelope straight through the transport, without going through the message service,
// so the caller decides the unique id and whether to wait for a receipt. The arguments are taken
// by value because the coroutine outlives the call.
QCoro::Task<> TestNode::send(QString peerId, QString uniqueId, QString text, bool waitForReceipt)
{
    const std::optional<QString> contact = contactId(peerId);
    if (!contact) {
        // An unresolved peer fails here, before anything is stored or sent.
        wendl::raise<wendl::StateError>("Unknown peer");
    }
    const QString to = *contact;
    Message message(setup.time->now(), profile_.id, setup.name, true, to, QString(), uniqueId);
    message.message = text;
    message.status = MessageStatus::sent;
    message.normalize();
    // The row is stored before the envelope leaves, so a status that comes back quickly has a
    // message to refer to.
    QCoro::Task<std::int64_t> storing = database_->messageRows().insertMessage(message, {}, std::nullopt);
    co_await storing;
    MessagingTransport::EnvelopeOptions options;
    options.waitForReceipt = waitForReceipt;
    QCoro::Task<> sending =
        service_->sendEnvelope(to, ApplicationEnvelope(ApplicationType::chat, message.toJson()), options);
    co_await sending;
}

// The cast is to a reference, so an engine of another type raises std::bad_cast and does not give
// a null pointer.
wendl::PrivateGroupEngine &TestNode::groupEngine()
{
    return dynamic_cast<TransportPrivateGroupEngine &>(service_->groupEngine()).engine();
}

// The public discovery id is one of three ids of a node. contactIdOfSelf() gives the login id and
// fingerprint() the id of the mesh identity, and they are not interchangeable.
QString TestNode::alias() const
{
    return service_->publicDiscoveryId();
}

QString TestNode::contactIdOfSelf() const
{
    return login.id;
}

QString TestNode::fingerprint() const
{
    return service_->meshIdentity().id();
}

// Base64 consists of ASCII characters only, so the conversion from Latin-1 loses nothing.
QString TestNode::signingKey() const
{
    return QString::fromLatin1(service_->meshIdentity().signingPublicKey().toBase64());
}

// Gives 0 when the transport reports no port, and lanUrl() then contains 0 as well. A test should
// read it on a started node.
quint16 TestNode::lanPort() const
{
    return TransportServiceTestAccess::lanPort(*service_).value_or(0);
}

// Uses loopback whatever interface addresses the setup lists, so it serves only nodes on the same
// machine.
QString TestNode::lanUrl() const
{
    return QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(lanPort());
}

std::int64_t TestNode::relayed() const
{
    return TransportServiceTestAccess::meshRouter(*service_).relayStatistics().relayed;
}

// Takes a snapshot in JSON form for tests to compare or print. It reads the live transport, so the
// node must be started and not yet stopped.
wendl::Json TestNode::state() const
{
    wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(*service_);
    QStringList links = router.activeLinkIds().values();
    // Sorted so that two snapshots with the same links are equal, whatever order the router
    // returns them in.
    links.sort();
    QStringList routed;
    for (const wendl::MeshPeer &peer : router.peers()) {
        // The router can list a peer it has no route to at the moment; such a peer is left out.
        if (router.hasRoute(peer.profile.id)) {
            routed.push_back(peer.profile.id);
        }
    }
    const QStringList sessions = TransportServiceTestAccess::localSessions(*service_).sessions().keys();
    const QStringList noisePeers = TransportServiceTestAccess::meshNoise(*service_).contacts();
    // Copied in order of arrival with repeats kept, so a message relayed twice is listed twice.
    QStringList custodyIds;
    for (const QString &id : custody) {
        custodyIds.push_back(id);
    }
    return wendl::Json{{"knownIdentities", textMap(service_->bindableKnownIdentities().value())},
                       {"verifiedIdentities", textMap(service_->bindableVerifiedIdentities().value())},
                       {"meshNoiseSessions", service_->meshNoiseSessions()},
                       {"meshNoisePeers", textList(noisePeers)},
                       {"sessions", textList(sessions)},
                       {"links", textList(links)},
                       {"routed", textList(routed)},
                       {"relayed", relayed()},
                       {"custody", textList(custodyIds)}};
}

} // namespace wendloper
