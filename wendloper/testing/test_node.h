#pragma once

// One whole node for multi-node tests and the headless test program: the real transport service,
// connection registry, message service, block and trust lists, community policy and devices
// controller over a SQLite file in the node's folder and the caller's preference store, and doubles
// around them (login, contact access, connection health). The stores that outlive
// a restart (folder, secure store, preferences) belong to the caller. Every event the outside
// cares about is recorded and, when `onEvent` is set, reported as a JSON object.

#include "controller/devices_controller.h"
#include "service/messaging/ack_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/contacts/trusted_peers_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/core/logging_service.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "service/safety/sos_sender_service.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_runtime.h"
#include "service/safety/arrival_sender_service.h"
#include "testing/fake_contact_access.h"
#include "testing/fake_history_participants.h"
#include "testing/fake_messaging_peers.h"
#include "testing/fake_transport_ports.h"
#include "testing/recording_area_voice.h"
#include "testing/transport_service_test_access.h"
#include "transport/local/connection_registry.h"
#include "transport/hub/transport_service.h"
#include "transport/local/local_sessions.h"

#include "core/json.h"
#include "core/liveness.h"
#include "core/time_source.h"
#include "platform/application_state.h"
#include "platform/in_memory_service_publisher.h"
#include "support/mesh_router_spy.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SecureStore;
class ServiceBrowsing;
class FastLaneBackend;
class HotspotNative;
class PrivateGroupEngine;
enum class FastLaneMedium;
} // namespace wendl

namespace wendloper {

class AudioRecorder;
class DatabaseFactory;
class HotspotNetworkDialog;
class UrlLauncher;
class FieldDiagnosticsService;
class PreferenceStore;

namespace platform {
class BlePlugin;
}

struct TestNodeSetup {
    // Holds the database; outlives the node.
    QString folder;
    QString name;
    // Twelve lower-case hex digits.
    QString deviceId;
    wendl::TimeSource *time = nullptr;
    wendl::SecureStore *secureStore = nullptr;
    PreferenceStore *preferences = nullptr;
    platform::BlePlugin *blePlugin = nullptr;
    // The DNS-SD network the host is announced on and browsed; none: no DNS-SD.
    wendl::InMemoryServiceBus *serviceBus = nullptr;
    // The LAN host listens on 127.0.0.1 only, on this port (0: a free one).
    quint16 lanPort = 0;
    // Addresses the LAN and invitation hosts bind beside loopback; none: loopback only.
    QStringList interfaceAddresses;
    // Where log entries go beside `logEntries`; none: nowhere else.
    std::function<void(const QString &entry)> log;
    // The field test recorder the transport and the receipts feed; none: no recorder.
    FieldDiagnosticsService *fieldDiagnostics = nullptr;
    // Whether the node builds the area voice service and attaches it to its transport.
    bool areaVoice = true;
    // Whether the node installs the Bitchat feature once its transport and login controller are
    // registered, as the start-up does.
    bool bitchat = false;
    // Whether the node builds the group media service and attaches its transfer to its transport.
    bool groupMedia = true;
    // Whether the node runs the real connection health manager (the heartbeats its devices
    // controller starts) in place of the recording `health`.
    bool connectionHealth = false;
    // The microphone's recorder; none: a fake one that records nothing.
    std::function<std::unique_ptr<AudioRecorder>()> audioRecorder;
    // The fast lanes' hotspot driver (none: one that can neither host nor join), dialog and URL
    // launcher (none: the transport's defaults).
    std::function<std::unique_ptr<wendl::HotspotNative>()> hotspotDriver;
    // The fast lanes' media in place of the hotspot one; none: the hotspot medium over the driver.
    std::function<std::map<wendl::FastLaneMedium, std::shared_ptr<wendl::FastLaneBackend>>()> fastLaneMedia;
    HotspotNetworkDialog *hotspotDialog = nullptr;
    UrlLauncher *urlLauncher = nullptr;
};

// Snack bars shown to the user.
class TestNodeNotices final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
    std::vector<SnackBar> shown;
};

// Every page is answered at once with an empty result (the default button).
class AnsweringNavigator final : public AppNavigator {
public:
    QObject *rootContext() const override { return const_cast<QObject *>(&root_); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return std::nullopt; }
    wendl::Future<QVariant> push(PageBuilder builder) override;
    int pages = 0;

private:
    QObject root_;
};

class AgeGateService;
class FakeFindingEngine;
class FindingRuntime;
class BitchatDiscoveryRuntime;
class BitchatModeRuntime;
class ConnectionHealthMonitor;
class SociableFeatureRuntime;
class AreaVoiceService;
class AudioRecordingService;
class GroupMediaService;
class ContactMomentRuntime;
class LoginController;
class SocialProfileRuntime;

class TestNode {
public:
    // A chat that reached this node's messaging.
    struct Received {
        QString from;
        QString type;
        QString uniqueId;
        QString text;
    };

    static QCoro::Task<std::unique_ptr<TestNode>> create(TestNodeSetup setup);
    // Sees the entries of every node's log as they are written, beside each node's own `log`: a
    // test program's watch over what the nodes' error handlers caught; none: no one.
    static void setLogWatch(std::function<void(const QString &entry)> watch);
    ~TestNode();
    TestNode(const TestNode &) = delete;
    TestNode &operator=(const TestNode &) = delete;

    // Builds the stack and starts communication, with the UI in the foreground.
    QCoro::Task<> start();
    // Shuts the transport down, lets the identity reach the secure store and closes the stores.
    QCoro::Task<> stop();
    bool running() const { return running_; }

    // A contact id for a contact id, a known alias or a routed peer's alias; none otherwise.
    std::optional<QString> contactId(const QString &peerId) const;
    // The pairing request keyed by or naming `peerId` (alias, contact id or endpoint id).
    std::optional<PeerConnectionRequest> request(const QString &peerId) const;
    // A chat of `uniqueId` to the contact, stored as sent first so that custody and receipts
    // reach it; with `waitForReceipt` completes once the peer answered.
    QCoro::Task<> send(QString peerId, QString uniqueId, QString text, bool waitForReceipt);

    QString alias() const;
    // The id peers know this node by (the login's device id), and the fingerprint of its keys.
    QString contactIdOfSelf() const;
    QString fingerprint() const;
    // Base64 of the private identity's Ed25519 public key.
    QString signingKey() const;
    quint16 lanPort() const;
    QString lanUrl() const;
    std::int64_t relayed() const;
    // The node as JSON: identities, sessions, links, routed aliases, relay counter, custody.
    wendl::Json state() const;

    TransportService &service() { return *service_; }
    // The node's registry, while it runs.
    AppServices &services() { return *services_; }
    // The engine behind the transport's group port; StateError "Groups unavailable" until groups started.
    wendl::PrivateGroupEngine &groupEngine();
    ContactStanding &contacts() { return TransportServiceTestAccess::contactStanding(*service_); }
    LocalSessions &localSessions() { return TransportServiceTestAccess::localSessions(*service_); }
    wendl::MeshRouterSpy &spy() { return *spy_; }
    // The errors of mesh data this node could not take, in order.
    const std::vector<QString> &dataErrors() const { return *dataErrors_; }
    ConnectionRegistry &connections() { return *connections_; }
    DatabaseService &database() { return *database_; }
    MessageService &messages() { return *messages_; }
    MessageRepository &repository() { return *repository_; }
    // The real SOS sender over this node's transport and messaging, while the node runs.
    SosSenderService &sos() { return *sos_; }
    // The real arrival sender over this node's transport and messaging, while the node runs.
    ArrivalSenderService &arrivals() { return *arrivals_; }
    // The received check-ins and the arrival runtime of the installed feature, while the node runs.
    ArrivalInboxService &arrivalInbox() { return *arrivalInbox_; }
    ArrivalRuntime &arrivalRuntime() { return *arrivalRuntime_; }
    // Alerts of received check-ins raised; whether the user may keep arrival alarms.
    int arrivalAlerts = 0;
    bool arrivalAlarmsAllowed = true;
    // Exist while the node runs.
    DevicesController &devices() { return *devices_; }
    CommunityPolicyService &policy() { return *policy_; }
    // The social profile feature over a real login controller and age gate on the node's
    // preferences, with the device id the transport uses; exist while the node runs.
    SocialProfileRuntime &socialProfile() { return *socialProfile_; }
    LoginController &loginController() { return *loginController_; }
    AgeGateService &ageGate() { return *ageGate_; }
    // Installs sociable mode over the social profile runtime, as start-up does; a node without it
    // takes no waves.
    void installSociable();
    SociableFeatureRuntime &sociable() { return *sociable_; }
    // The contact moment runtime installSociable put in place; none when it could not start.
    ContactMomentRuntime *moments() { return moments_.get(); }
    // The errors the social profile runtime reported, in order.
    std::vector<QString> socialErrors;
    // A Bitchat mode runtime over the node's login controller, contact access, transport and
    // database, not registered; the failures of its own closes go to `bitchatErrors`.
    std::shared_ptr<BitchatModeRuntime> makeBitchatMode();
    // One built and registered (which runs onInit) on first use, while the node runs.
    BitchatModeRuntime &bitchatMode();
    std::vector<QString> bitchatErrors;
    // The installed discovery runtime of a node with `bitchat`; none without a radio.
    BitchatDiscoveryRuntime *bitchatRuntime() { return bitchatRuntime_.get(); }
    // The microphone service, recording into "WendloperAudio" in the node's folder, and the area
    // voice service over the transport, as the start-up builds them; exist while the node runs.
    AudioRecordingService &microphone() { return *microphone_; }
    // Exists while the node runs with `areaVoice` set.
    AreaVoiceService &areaVoice() { return *areaVoice_; }
    QString audioFolder() const;
    // The errors the area voice service reported, in order.
    std::vector<QString> areaVoiceErrors;
    // The group media service as the start-up builds it (its transfer attached to the transport,
    // over the node's engine, attachment store and history guards); exists while the node runs
    // with `groupMedia` set. Its warnings, and every parcel its transfer handed to a link.
    GroupMediaService &groupMedia() { return *groupMedia_; }
    struct GroupMediaSent {
        QString peer;
        bool fast = false;
        QString kind;
        QString reference;
    };
    std::vector<QString> groupMediaErrors;
    std::vector<GroupMediaSent> groupMediaSent;
    ErrorHandlerService &errors() { return services_->read<ErrorHandlerService>(); }
    // The real connection health manager, while a node with `connectionHealth` runs; none otherwise.
    ConnectionHealthMonitor *heartbeats() { return heartbeats_; }

    // Device finding: a runtime over the node's transport and database and its own engine, built
    // and registered (not readied) on the first call while the node runs; with `supported` false
    // the node's host does not answer the finding channel. Closed as the node stops; its reports
    // land in `findingReports`.
    FindingRuntime &openFinding(bool supported = true);
    // None until openFinding.
    FindingRuntime *findingRuntime();
    FakeFindingEngine &findingEngine();
    std::vector<QString> findingReports;

    const TestNodeSetup setup;
    FakeTransportLogin login;
    // Over the caller's preference store, loaded as the node starts.
    TrustedPeersService trustedPeers;
    BlacklistService blacklist;
    FakeContactAccess contactAccess;
    WebCryptoEncryptionService webCrypto;
    FakeConnectionHealthManager health;
    ApplicationState application;
    AppUi ui{application};
    TestNodeNotices notices;
    AnsweringNavigator navigator;

    // The monitor port of a contact and session, built at the first call and kept until the
    // node stops; from then on every signal it hears is kept in `monitorSignals` and reported as
    // a "monitorSignal" event. The session id's errors ("Invalid inventory ID").
    BabyMonitorPort &monitorPort(const QString &peerId, const QString &sessionId);
    struct MonitorHeard {
        QString from;
        wendl::BabyMonitorSignal signal;
    };
    std::vector<MonitorHeard> monitorSignals;

    // Recorders, in arrival order.
    std::vector<Received> received;
    std::vector<QString> custody;
    std::vector<QString> receipts;
    // The area alerts handed to the notification controller.
    std::vector<wendl::AreaPost> areaAlerts;
    // An area voice endpoint for `service().area().attachVoice(areaVoiceRecorder.endpoint())`; nothing
    // attaches it by itself.
    RecordingAreaVoice areaVoiceRecorder;
    QStringList logEntries;
    std::function<void(const wendl::Json &event)> onEvent;

private:
    explicit TestNode(TestNodeSetup setup);
    void buildMessaging();
    QCoro::Task<> buildContacts();
    QCoro::Task<> installSocialProfile();
    QCoro::Task<> installAreaVoice();
    QCoro::Task<> installGroupMedia();
    QCoro::Task<> installArrivals();
    void watchSessions();
    void report(const wendl::Json &event);
    ConnectionHealthManager &healthManager();
    QCoro::Task<> closeFinding();

    std::shared_ptr<const DatabaseFactory> factory_;
    wendl::InMemoryServicePublisher publisher_;
    LoggingService logging_;
    FakeContactRestriction messagingContacts_;
    FakeLocalProfile profile_{QString()};
    std::unique_ptr<DatabaseService> database_;
    std::unique_ptr<AppServices> services_;
    ConnectionRegistry *connections_ = nullptr;
    MessageService *messages_ = nullptr;
    MessageRepository *repository_ = nullptr;
    SosSenderService *sos_ = nullptr;
    ArrivalSenderService *arrivals_ = nullptr;
    ArrivalInboxService *arrivalInbox_ = nullptr;
    ArrivalRuntime *arrivalRuntime_ = nullptr;
    DevicesController *devices_ = nullptr;
    ConnectionHealthMonitor *heartbeats_ = nullptr;
    CommunityPolicyService *policy_ = nullptr;
    SocialProfileRuntime *socialProfile_ = nullptr;
    LoginController *loginController_ = nullptr;
    AgeGateService *ageGate_ = nullptr;
    std::shared_ptr<SociableFeatureRuntime> sociable_;
    std::shared_ptr<BitchatModeRuntime> bitchatMode_;
    std::shared_ptr<BitchatDiscoveryRuntime> bitchatRuntime_;
    AudioRecordingService *microphone_ = nullptr;
    AreaVoiceService *areaVoice_ = nullptr;
    GroupMediaService *groupMedia_ = nullptr;
    std::shared_ptr<ContactMomentRuntime> moments_;
    // Shared with the registry as the program's graph shares it, so that weak references to the
    // transport hold while the node runs.
    std::shared_ptr<TransportService> service_;
    std::unique_ptr<wendl::MeshRouterSpy> spy_;
    std::shared_ptr<std::vector<QString>> dataErrors_ = std::make_shared<std::vector<QString>>();
    std::map<QString, QPointer<wendl::SecureSession>> watched_;
    std::map<QString, int> shownRequests_;
    // The kept monitor ports by contact and session, and the context of their listeners.
    std::map<std::pair<QString, QString>, BabyMonitorPort> monitorPorts_;
    std::unique_ptr<QObject> monitorContext_;
    QPropertyNotifier revisionWatch_;
    QPropertyNotifier requestsWatch_;
    bool running_ = false;
    wendl::Liveness alive_;
    struct FindingParts;
    std::shared_ptr<FindingParts> finding_;
};

} // namespace wendloper
