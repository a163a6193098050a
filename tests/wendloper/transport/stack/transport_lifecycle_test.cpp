/*
 * Checks when a transport stack hosts, browses, uses Bluetooth and keeps sessions, and what it
 * gives up on a pause, a restriction, a block or a shutdown. The fixture tests put their doubles
 * into the platform first and then call registered(), which installs the observers. After that
 * they change the login, blacklist or contact access by plain assignment and call settle() to let
 * the reactions run. Time moves only when a test advances the manual clock, which makes timer
 * passes countable. The tests at the end use a trio of stacks instead, to watch announcements and
 * router changes.
 */
#include "platform/application_state.h"
#include "service/shell/app_ui.h"
#include "service/shell/permission_service.h"
#include "testing/mesh_stranger.h"
#include "testing/pairing_frames.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_bitchat_tunnel_owner.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "testing/fake_ble_plugin.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/stack/transport_stack.h"
#include "lan/lan_transport.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/social/social_links.h"
#include "testing/transport_trio.h"

#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/secure_session_harness.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace wendloper {
namespace {

using wendl::SessionState;
using wendl::test::run;
using wendl::test::settle;
using wendl::test::SessionPairHarness;

// What the browsers of one browsing facility were asked to do.
struct BrowserLog {
    QStringList serviceTypes;
    int initialized = 0;
    int subscribed = 0;
    int cancelled = 0;
    int started = 0;
    int stopped = 0;
    bool failInitialize = false;
};

// Writes to a log shared with the test, so the counts can still be read after the service has
// destroyed the browser.
class RecordingBrowser final : public wendl::ServiceBrowser {
public:
    explicit RecordingBrowser(std::shared_ptr<BrowserLog> log) : log_(std::move(log)) {}
    QCoro::Task<> initialize() override
    {
        // Counted before the possible failure, so an attempt that fails is counted as well.
        ++log_->initialized;
        if (log_->failInitialize) {
            wendl::raise<wendl::StateError>("No mDNS service");
        }
        co_return;
    }
    std::function<void()> subscribe(Listener) override
    {
        ++log_->subscribed;
        // The cancel function holds the log and not the browser, so it works after the browser has
        // gone. Each call counts, and a double cancel would show up as 2.
        return [log = log_] { ++log->cancelled; };
    }
    QCoro::Task<> start() override
    {
        ++log_->started;
        co_return;
    }
    void resolve(const wendl::BrowsedService &) override {}
    QCoro::Task<> stop() override
    {
        ++log_->stopped;
        co_return;
    }

private:
    std::shared_ptr<BrowserLog> log_;
};

class RecordingBrowsing final : public wendl::ServiceBrowsing {
public:
    std::unique_ptr<wendl::ServiceBrowser> browser(QString serviceType) override
    {
        log->serviceTypes.push_back(serviceType);
        // Each browser made here writes to the same log, so a second one would show in its counts.
        return std::make_unique<RecordingBrowser>(log);
    }
    std::shared_ptr<BrowserLog> log = std::make_shared<BrowserLog>();
};

class RefusingPermissions final : public PermissionService {
public:
    QCoro::Task<bool> requestBlePermissions() override
    {
        // Counts the requests, so that a test can tell a repeated question from a remembered
        // refusal.
        ++asked;
        co_return false;
    }

    int asked = 0;
};

// A navigator whose pushed pages stay open until the test closes them.
class HeldNavigator final : public AppNavigator {
public:
    // The cast is needed because this override is const while its callers expect a mutable object;
    // root itself is not const.
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return std::nullopt; }
    wendl::Future<QVariant> push(PageBuilder builder) override
    {
        // The page is built at once, so a test can read its properties while the push is still
        // pending. The closer at the same index is the one that ends it.
        pages.push_back(builder(&root));
        closers.emplace_back();
        return closers.back().future();
    }

    QObject root;
    std::vector<QObject *> pages;
    std::vector<wendl::Completer<QVariant>> closers;
};

bool logged(const TransportTestStack &stack, const QString &text)
{
    for (const QString &entry : stack.logEntries) {
        // Looks for a part of an entry, so tests can pass the fixed beginning of a message and
        // leave the reason after the colon open.
        if (entry.contains(text)) {
            return true;
        }
    }
    return false;
}

// Two sessions on an in-memory link; `consent` takes them to connected, else they stay pairing.
std::unique_ptr<SessionPairHarness> sessionPair(bool consent)
{
    auto pair = std::make_unique<SessionPairHarness>();
    pair->make(0);
    pair->make(1);
    // Both starts are under way before anything is awaited, since each side needs the other to
    // answer.
    wendl::Future<void> startA = wendl::share(pair->sa->start());
    wendl::Future<void> startB = wendl::share(pair->sb->start());
    settle();
    if (consent) {
        // Consent is given on both sides; without it the pair is returned while still pairing.
        wendl::Future<void> consentA = wendl::share(pair->sa->consent());
        wendl::Future<void> consentB = wendl::share(pair->sb->consent());
        settle();
    }
    // The harness owns both sessions. Callers lend raw pointers from it to the service and must
    // keep it as long as these are in use.
    return pair;
}

class TransportLifecycleTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // finish() leaves no stack behind, so there may be nothing to shut down. A stack that has
        // already been shut down can be shut down again without harm.
        if (stack_) {
            run(stack_->service->shutdown());
        }
    }

    // A registered, initialised stack: the observers are installed.
    TransportTestStack &registered()
    {
        // The platform has to hold the doubles of the test by now, because the stack is created
        // from it.
        stack_ = run(TransportTestStack::create(platform));
        run(stack_->service->initialize());
        stack_->service->onInit();
        return *stack_;
    }

    TransportService &service() { return *stack_->service; }

    // Shuts the stack down while the facilities of the test body still live.
    void finish()
    {
        // TearDown() runs only after the locals of the test body are gone. A test whose radio,
        // navigator or screens are locals must therefore end the stack here first.
        run(stack_->service->shutdown());
        stack_.reset();
    }

    // Runs `task` to its end, moving the clock in small steps for the radio's timers.
    void drive(QCoro::Task<> task)
    {
        wendl::Future<void> result = wendl::share(std::move(task));
        // The limit is 60,000 steps of 1 ms, one minute on the manual clock. Settling after each
        // step lets a reaction set its next timer before time moves on.
        for (int step = 0; step < 60'000 && !result.isReady(); ++step) {
            platform.clock().advance(std::chrono::milliseconds(1));
            settle();
        }
        ASSERT_TRUE(result.isReady());
        // Rethrows a failure of the task, which would otherwise go unnoticed.
        result.result();
    }
    TransportStack &transportStack() { return TransportServiceTestAccess::stack(*stack_->service); }
    // The maintenance passes the stack's timer runs over `span`: each pass ends with the Bitchat
    // step of a bound owner.
    int passesOver(wendl::Micros span)
    {
        int passes = 0;
        const auto owner = std::make_shared<FakeBitchatTunnelOwner>();
        // The counting callback is the Bitchat step, so a pass that did not get that far is not
        // counted. The call moves the clock as a side effect.
        service().bitchatRuntimePort().bind(owner, {}, [&passes] { ++passes; }, {}, {}, {});
        platform.clock().advance(span);
        settle();
        // The callback refers to the local counter, so the binding has to end before this function
        // returns.
        service().bitchatRuntimePort().release(owner);
        return passes;
    }
    ContactStanding &contacts() { return TransportServiceTestAccess::contactStanding(*stack_->service); }
    LocalSessions &local() { return TransportServiceTestAccess::localSessions(*stack_->service); }

    // Sets the gate and lets the reaction run to its end.
    void setAllowed(bool allowed)
    {
        stack_->login.allowed = allowed;
        settle();
    }

    // Platform and browsing are declared before the stack, so they outlive it when the fixture is
    // destroyed.
    TransportTestPlatform platform;
    RecordingBrowsing browsing;
    std::unique_ptr<TransportTestStack> stack_;
};

TEST_F(TransportLifecycleTest, StartBringsUpHostBrowserAndTimerOnce)
{
    platform.serviceBrowsing = &browsing;
    TransportTestStack &stack = registered();
    run(service().start());
    EXPECT_TRUE(service().started());
    EXPECT_TRUE(service().bindableHosting().value());
    EXPECT_FALSE(service().bindableLocalAddresses().value().isEmpty());
    EXPECT_FALSE(service().bindableHostingUnavailable().value());
    // The list has a single entry, so the start asked for one browser only.
    EXPECT_EQ(browsing.log->serviceTypes, QStringList{QStringLiteral("_wendloper._tcp")});
    EXPECT_EQ(browsing.log->initialized, 1);
    EXPECT_EQ(browsing.log->subscribed, 1);
    EXPECT_EQ(browsing.log->started, 1);

    // Every tick is a maintenance pass, which takes the running host's addresses again.
    const QStringList hosted = service().bindableLocalAddresses().value();
    // The list is emptied by hand, so that only a maintenance pass can bring the addresses back.
    service().bindableLocalAddresses().setValue(QStringList());
    EXPECT_EQ(passesOver(TransportStack::kMaintenanceInterval), 1);
    EXPECT_EQ(service().bindableLocalAddresses().value(), hosted);

    run(service().start()); // already started: nothing more
    EXPECT_EQ(browsing.log->initialized, 1);
    EXPECT_FALSE(logged(stack, QStringLiteral("Local discovery unavailable: ")));
}

TEST_F(TransportLifecycleTest, StartWithoutBrowserOrWithAFailingOneWarnsAndGoesOn)
{
    for (const bool withBrowser : {false, true}) {
        SCOPED_TRACE(withBrowser);
        browsing.log->failInitialize = true;
        platform.serviceBrowsing = &browsing;
        // The first round has no browsing facility, the second has one whose browser fails to
        // initialise. Both must end in the same warning, with hosting and the timer running.
        platform.withoutBrowsing = !withBrowser;
        TransportTestStack &stack = registered();
        run(service().start());
        EXPECT_TRUE(logged(stack, QStringLiteral("Local discovery unavailable: ")));
        EXPECT_TRUE(service().bindableHosting().value());
        // In the second round the failed initialisation has to keep the browser from being
        // started.
        EXPECT_EQ(browsing.log->started, 0);
        EXPECT_EQ(passesOver(TransportStack::kMaintenanceInterval), 1);
        // The stack ends inside the loop, so the next round builds a new one from the changed
        // platform.
        finish();
    }
}

TEST_F(TransportLifecycleTest, StartDoesNothingWhileTheGateIsClosed)
{
    registered();
    stack_->login.allowed = false;
    settle();
    run(service().start());
    EXPECT_FALSE(service().started());
    EXPECT_FALSE(service().bindableHosting().value());
    // The refused start leaves no maintenance timer behind either.
    EXPECT_EQ(passesOver(TransportStack::kMaintenanceInterval), 0);
}

TEST_F(TransportLifecycleTest, GateClosingAndOpeningQuicklyPausesBeforeItStartsAgain)
{
    registered();
    run(service().start());
    std::vector<bool> hosting;
    // The notifier watches only as long as this object lives, so it is kept to the end of the
    // test.
    QPropertyNotifier watch =
        service().bindableHosting().addNotifier([&] { hosting.push_back(service().bindableHosting().value()); });

    // Both changes are made before anything can react. The pause must still run in full, and the
    // recorded values false and then true show that it was neither skipped nor overtaken by the
    // new start.
    stack_->login.allowed = false;
    stack_->login.allowed = true;
    settle();

    EXPECT_EQ(hosting, (std::vector<bool>{false, true}));
    EXPECT_TRUE(service().started());
    EXPECT_TRUE(service().bindableHosting().value());
    // A single pass over one interval shows that the timer of the first start did not survive
    // beside the new one.
    EXPECT_EQ(passesOver(TransportStack::kMaintenanceInterval), 1);
}

TEST_F(TransportLifecycleTest, GateOpeningWithATooShortNameStartsNothingUntilAPageStarts)
{
    registered();
    stack_->login.allowed = false;
    settle();
    // The name has to be in place before the gate opens, because the reaction to the opening is
    // what looks at it.
    stack_->login.name = QStringLiteral("Al");
    setAllowed(true);
    EXPECT_FALSE(service().started());
    EXPECT_FALSE(service().bindableHosting().value());

    // The name is still the short one: it holds back the automatic start after the gate opens, but
    // not this explicit call.
    run(service().start()); // the home page
    EXPECT_TRUE(service().started());
}

TEST_F(TransportLifecycleTest, PauseClosesEverySessionAndStopsHostBrowserAndTimer)
{
    platform.serviceBrowsing = &browsing;
    registered();
    run(service().start());
    std::unique_ptr<SessionPairHarness> mesh = sessionPair(true);
    std::unique_ptr<SessionPairHarness> direct = sessionPair(true);
    // The two connected pairs go to different owners, this one to the mesh sessions and the next
    // to the local ones, so the pause has to reach both.
    run(TransportServiceTestAccess::meshNoise(service())._adoptMeshNoise(QStringLiteral("contact"), mesh->sa.get(),
                                                                       QString(32, u'T'), nullptr));
    local()._attach(direct->sa.get(), QStringLiteral("lan:direct"));
    // A mesh pairing session begun on the invite of a device above this one's alias.
    PairingBroker &broker = TransportServiceTestAccess::pairingBroker(service());
    const test::MeshStranger inviting = test::MeshStranger::above(service().publicDiscoveryId());
    run(broker._receivePairing(inviting.peer(), test::pairingInvite(), nullptr));
    const SessionPtr pairing = broker.pairingSession(inviting.alias());
    ASSERT_TRUE(pairing);
    ASSERT_EQ(pairing->state(), SessionState::pairing);
    // Empty means that the session was not seen to close, while a close without a reason would
    // store an empty string.
    std::optional<QString> pairingClosed;
    QObject watcher;
    // The reason is read within the signal, while the session is sure to exist, because nothing
    // here keeps the broker's session alive after it closes. The watcher ends the connection when
    // it is destroyed.
    QObject::connect(pairing, &wendl::SecureSession::states, &watcher, [&pairingClosed, raw = pairing.data()](SessionState now) {
        if (now == SessionState::closed) {
            pairingClosed = raw->closeReason().value_or(QString());
        }
    });
    // A request placed by hand, with no session behind it, shows that the pause clears the list
    // itself and does not rely on closing sessions to empty it.
    service().bindableConnectionRequests().setValue(QList<PeerConnectionRequest>{PeerConnectionRequest{}});

    setAllowed(false);

    EXPECT_FALSE(service().started());
    // The harnesses own these two sessions, so their state can be read after the service has let
    // go of them.
    for (wendl::SecureSession *session : {mesh->sa.get(), direct->sa.get()}) {
        EXPECT_EQ(session->state(), SessionState::closed);
        EXPECT_EQ(session->closeReason(), QStringLiteral("Eligibility required"));
    }
    EXPECT_EQ(pairingClosed, QStringLiteral("Eligibility required"));
    EXPECT_EQ(service().meshNoiseSessions(), 0);
    EXPECT_TRUE(service().bindableConnectionRequests().value().isEmpty());
    EXPECT_FALSE(service().bindableHosting().value());
    EXPECT_TRUE(service().bindableLocalAddresses().value().isEmpty());
    EXPECT_FALSE(TransportServiceTestAccess::lanPort(service()));
    EXPECT_EQ(browsing.log->cancelled, 1);
    EXPECT_EQ(browsing.log->stopped, 1);
    EXPECT_FALSE(transportStack().lanBrowser());
    // Each subscription has been cancelled, so no listener is left behind.
    EXPECT_EQ(browsing.log->cancelled, browsing.log->subscribed);
    EXPECT_EQ(passesOver(TransportStack::kMaintenanceInterval), 0);
}

TEST_F(TransportLifecycleTest, BluetoothPausesWithTheGateAndRefusedPermissionsMeanDenied)
{
    wendl::ManualTimeSource &time = platform.clock();
    platform::FakeBleAir air{time, 3};
    platform::FakeBlePlugin plugin{air, QStringLiteral("AA:BB:CC:00:00:01")};
    platform.blePlugin = &plugin;
    registered();
    // The explanation is marked as seen, since this test has no screens on which to show it.
    run(stack_->preferences.setBool(QStringLiteral("ble_permission_explained"), true));
    drive(service().startBluetooth());
    EXPECT_NE(transportStack().ble()->status(), BleStatus::denied);
    stack_->login.allowed = false;
    // The pause is driven directly, because settle() does not move the clock and the radio may
    // wait on timers while it stops.
    drive(transportStack()._pauseForEligibility());
    EXPECT_EQ(transportStack().ble()->status(), BleStatus::unavailable);
    finish();

    RefusingPermissions refusing;
    platform.permissions = &refusing;
    registered();
    run(stack_->preferences.setBool(QStringLiteral("ble_permission_explained"), true));
    drive(service().startBluetooth());
    EXPECT_EQ(service().bindableBleStatus().value(), BleStatus::denied);
    // The refused start ended: the next one asks again.
    drive(service().startBluetooth());
    // Two questions for two starts: a refusal is not remembered and does not block a later
    // attempt.
    EXPECT_EQ(refusing.asked, 2);
    finish();
}

TEST_F(TransportLifecycleTest, BluetoothExplanationIsShownOnceWithOneButton)
{
    wendl::ManualTimeSource &time = platform.clock();
    platform::FakeBleAir air{time, 4};
    platform::FakeBlePlugin plugin{air, QStringLiteral("AA:BB:CC:00:00:02")};
    ApplicationState application;
    AppUi ui{application};
    HeldNavigator navigator;
    ui.attachNavigator(&navigator);
    platform.blePlugin = &plugin;
    platform.dialogHost = &ui;
    registered();

    wendl::Future<void> first = wendl::share(service().startBluetooth());
    wendl::Future<void> second = wendl::share(service().startBluetooth()); // joins the running start
    settle();
    // Two starts were requested and only one page was pushed, so the second call waits for the
    // same notice.
    ASSERT_EQ(navigator.pages.size(), 1u);
    QObject *notice = navigator.pages.front();
    EXPECT_EQ(notice->property("title").toString(), QStringLiteral("Bluetooth"));
    EXPECT_TRUE(notice->property("text").toString().startsWith(
        QStringLiteral("Allow Bluetooth to discover nearby people and relay encrypted messages without Internet.")));
    EXPECT_EQ(notice->property("buttons").toStringList(), QStringList{QStringLiteral("Continue")});
    EXPECT_FALSE(notice->property("dismissible").toBool());
    // The start stays pending as long as the notice is open.
    EXPECT_FALSE(first.isReady());

    // An empty answer counts as acknowledged here, because the screens that show the notice are
    // still in place. The next test gives the same answer after they have gone, and there it does
    // not count.
    navigator.closers.front().complete(QVariant());
    drive(wendl::toTask(first));
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(stack_->preferences.getBool(QStringLiteral("ble_permission_explained")), true);

    drive(service().startBluetooth()); // explained already: no second notice
    EXPECT_EQ(navigator.pages.size(), 1u);
    finish();
}

// Screens taken down, or replaced by others before the notice's end is handled, close the notice
// without an answer: that is no acknowledgement, and the next start explains again.
TEST_F(TransportLifecycleTest, BluetoothExplanationClosedByTheScreensGoingIsShownAgain)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "taken down");
        wendl::ManualTimeSource &time = platform.clock();
        platform::FakeBleAir air{time, 4};
        platform::FakeBlePlugin plugin{air, QStringLiteral("AA:BB:CC:00:00:03")};
        ApplicationState application;
        AppUi ui{application};
        HeldNavigator navigator;
        HeldNavigator next;
        ui.attachNavigator(&navigator);
        platform.blePlugin = &plugin;
        platform.dialogHost = &ui;
        registered();

        wendl::Future<void> first = wendl::share(service().startBluetooth());
        settle();
        ASSERT_EQ(navigator.pages.size(), 1u);
        // The screens go before the page reports its end, so the service meets the answer when the
        // navigator that showed the notice is no longer attached.
        ui.detach();
        if (replaced) {
            // With other screens already in place, finding some navigator attached is not enough
            // to take the answer as given; it has to be the one that showed the notice.
            ui.attachNavigator(&next);
        }
        navigator.closers.front().complete(QVariant());
        drive(wendl::toTask(first));
        // The preference may never have been written, and a missing value counts as not explained.
        EXPECT_FALSE(stack_->preferences.getBool(QStringLiteral("ble_permission_explained")).value_or(false));

        ui.attachNavigator(&next);
        wendl::Future<void> second = wendl::share(service().startBluetooth());
        settle();
        ASSERT_EQ(next.pages.size(), 1u) << "the first start ended, so the next one explains again";
        // This time the screens stay attached until the answer has been handled, so the
        // explanation is recorded as given.
        next.closers.back().complete(QVariant(0));
        drive(wendl::toTask(second));
        EXPECT_EQ(stack_->preferences.getBool(QStringLiteral("ble_permission_explained")), true);
        finish();
    }
}

TEST_F(TransportLifecycleTest, TakenDefaultPortFallsBackToAFreePortWithAWarning)
{
    QTcpServer holder;
    // Port 0 lets the system pick a free port, which this socket then holds. The stack is given
    // that number as its default and finds it taken.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    platform.defaultLanPort = holder.serverPort();
    TransportTestStack &stack = registered();
    run(service().start());
    EXPECT_TRUE(logged(stack, QStringLiteral("Default local port unavailable, choosing another port: ")));
    EXPECT_TRUE(service().bindableHosting().value());
    ASSERT_TRUE(TransportServiceTestAccess::lanPort(service()));
    EXPECT_NE(*TransportServiceTestAccess::lanPort(service()), holder.serverPort());
}

TEST_F(TransportLifecycleTest, NothingIsHostedDuringAPauseForATemporaryNetwork)
{
    registered();
    // The handle of the pause is kept in a local, so that it lasts through the checks below.
    std::shared_ptr<wendl::LanHostingPause> pause = run(TransportServiceTestAccess::lanTransport(service()).pauseForTemporaryNetwork());
    run(service().startHosting());
    EXPECT_FALSE(service().bindableHosting().value());
    // A pause is no failure: hosting is off, but it is not reported as unavailable, and the busy
    // flag has been lowered again.
    EXPECT_FALSE(service().bindableHostingUnavailable().value());
    EXPECT_FALSE(TransportServiceTestAccess::lanPort(service()));
    EXPECT_FALSE(service().bindableConnectionBusy().value());
}

TEST_F(TransportLifecycleTest, RestrictionClosesUnauthorizedAndPairingDirectSessionsAndDropsConsents)
{
    registered();
    std::unique_ptr<SessionPairHarness> contact = sessionPair(true);
    std::unique_ptr<SessionPairHarness> stillPairing = sessionPair(false);
    const QString peerId = contact->sa->peerProfile().id;
    ASSERT_FALSE(peerId.isEmpty());
    restoreKnownFingerprint(contacts(), peerId, QStringLiteral("fingerprint"));
    // The consent would last another 60,000,000 microseconds, one minute. Its absence below is
    // therefore the work of the restriction and not of time running out.
    contacts().setConsentUntil(peerId, service().areaNow().plusMicros(60'000'000));
    local()._attach(contact->sa.get(), QStringLiteral("lan:contact"));
    local()._attach(stillPairing->sa.get(), QStringLiteral("lan:pairing"));
    // Of these two devices only the second has a known fingerprint, and only that one may stay in
    // the list.
    Device stranger;
    stranger.id = QStringLiteral("stranger");
    Device known;
    known.id = peerId;
    stack_->devices.setDevices({stranger, known});
    // Read after the preparations, so that the step of 1 measures the restriction alone.
    const std::int64_t generation = contacts().accessGeneration();

    run(stack_->contactAccess.setRestricted(true));
    settle();

    EXPECT_EQ(contacts().accessGeneration(), generation + 1);
    // One session is connected and the other still pairing, and both must close for the same
    // reason.
    for (wendl::SecureSession *session : {contact->sa.get(), stillPairing->sa.get()}) {
        EXPECT_EQ(session->closeReason(), QStringLiteral("Contact permission required"));
    }
    EXPECT_FALSE(contacts().consentUntil(peerId).has_value());
    EXPECT_EQ(contacts().accessRevision(peerId), 1);
    ASSERT_EQ(stack_->devices.devices().size(), 1);
    EXPECT_EQ(stack_->devices.devices().front().id, peerId);
}

TEST_F(TransportLifecycleTest, BlockingAConnectedPeerClosesItsSessionOnly)
{
    registered();
    std::unique_ptr<SessionPairHarness> blocked = sessionPair(true);
    std::unique_ptr<SessionPairHarness> other = sessionPair(true);
    local()._attach(blocked->sa.get(), QStringLiteral("lan:blocked"));
    // The other end of the second pair is used, so that this session faces a different peer from
    // the blocked one.
    local()._attach(other->sb.get(), QStringLiteral("lan:other"));
    const std::int64_t generation = service().social().publicLinkGeneration();

    stack_->blacklist.blocked = QStringList{blocked->sa->peerProfile().id};
    settle();

    EXPECT_EQ(blocked->sa->closeReason(), QStringLiteral("Blocked"));
    EXPECT_EQ(other->sb->state(), SessionState::connected);
    // Blocking also raises the public link generation, by exactly one for the whole change.
    EXPECT_EQ(service().social().publicLinkGeneration(), generation + 1);
}

TEST_F(TransportLifecycleTest, SettlingIdentityStorageNeedsAShutdownFirst)
{
    registered();
    // The same call is refused before the shutdown and must run through after it, where an
    // exception would fail the test.
    wendl::test::expectError<wendl::StateError>([&] { run(service().settleIdentityStorage()); },
                                                QStringLiteral("Transport must be shut down"));
    run(service().shutdown());
    run(service().settleIdentityStorage());
}

TEST_F(TransportLifecycleTest, ShutdownRunsOnceAndLeavesNoTimerOrMeshSession)
{
    platform.serviceBrowsing = &browsing;
    registered();
    run(service().start());
    std::unique_ptr<SessionPairHarness> mesh = sessionPair(true);
    run(TransportServiceTestAccess::meshNoise(service())._adoptMeshNoise(QStringLiteral("contact"), mesh->sa.get(),
                                                                       QString(32, u'T'), nullptr));
    // The change sets a timer for a delayed announcement, which the shutdown has to cancel as
    // well.
    stack_->login.name = QStringLiteral("Adele"); // a pending announcement

    QCoro::Task<> first = service().shutdown();
    // The run is already recorded when shutdown() returns its task, before anything is awaited.
    // That is how a second caller can find it and join.
    ASSERT_TRUE(transportStack().shutdownRun());
    const wendl::Future<void> running = *transportStack().shutdownRun();
    QCoro::Task<> second = service().shutdown();
    run(std::move(first));
    run(std::move(second));
    EXPECT_TRUE(service().closed());
    EXPECT_TRUE(transportStack().shutdownRun()->isReady());
    run(service().shutdown());
    // Three calls have been made by now, two of them overlapping, and the browser was stopped
    // once.
    EXPECT_EQ(browsing.log->stopped, 1);

    EXPECT_EQ(mesh->sa->closeReason(), QStringLiteral("Transport shutdown"));
    EXPECT_EQ(service().meshNoiseSessions(), 0);
    // Nothing is left to fire on the manual clock, and a late change reaches no observer: none
    // schedules an announcement or raises the access or the public link generation.
    EXPECT_EQ(platform.clock().pendingTimers(), 0);
    // Both generations are read after the shutdown, so any later rise would come from an observer
    // that is still installed.
    const std::int64_t generation = contacts().accessGeneration();
    const std::int64_t linkGeneration = service().social().publicLinkGeneration();
    stack_->blacklist.blocked = QStringList{QStringLiteral("contact")};
    stack_->login.allowed = false;
    stack_->login.name = QStringLiteral("Adelaide");
    stack_->login.genderCode = QStringLiteral("f");
    stack_->login.sharesGender = true;
    stack_->login.visible = false;
    run(stack_->contactAccess.setRestricted(true));
    settle();
    EXPECT_EQ(platform.clock().pendingTimers(), 0);
    EXPECT_EQ(contacts().accessGeneration(), generation);
    EXPECT_EQ(service().social().publicLinkGeneration(), linkGeneration);
    // Thirty seconds pass, well beyond the announcement delay, to let anything left behind come to
    // light.
    platform.clock().advance(std::chrono::seconds(30));
    settle();
    EXPECT_TRUE(running.isReady());
}

// Profile changes re-announce once, 500 ms after the last of them.
TEST(TransportLifecycleAnnounce, ProfileChangesAnnounceOnceAfterTheLastChange)
{
    test::TransportTrio trio;
    TransportService &a = trio.service(test::TransportTrio::a);
    const wendl::MeshRouter *router = &trio.router(test::TransportTrio::a);
    a.onInit();
    const auto presences = [&] {
        int count = 0;
        for (const wendl::MeshLinkHub::Written &written : trio.hub().written()) {
            // The log also holds frames of other shapes, so the form is checked before the body is
            // read. The body is JSON text inside the JSON frame and needs parsing of its own to
            // reach its kind.
            if (written.from == router && written.frame.is_object() && written.frame.contains("body") &&
                wendl::json::textField(wendl::json::parse(wendl::json::toQString(written.frame.at("body"))), "kind") ==
                    QStringLiteral("presence")) {
                ++count;
            }
        }
        return count;
    };
    const int before = presences();
    TransportTestStack &stack = trio.stack(test::TransportTrio::a);

    stack.login.name = QStringLiteral("Adele");
    trio.time.advance(std::chrono::milliseconds(300));
    // Three more changes come 300 ms after the first, and each puts the announcement off again.
    stack.login.genderCode = QStringLiteral("F");
    stack.login.sharesGender = true;
    stack.login.visible = false;
    trio.time.advance(std::chrono::milliseconds(450));
    settle();
    // Now 750 ms have passed since the first change but only 450 ms since the last. A delay
    // counted from the first would already have fired.
    EXPECT_EQ(presences(), before);
    trio.time.advance(std::chrono::milliseconds(60));
    settle();
    // The last change is 510 ms ago, and all four changes together gave one announcement.
    EXPECT_EQ(presences(), before + 1);
    trio.time.advance(std::chrono::seconds(1));
    settle();
    // A further second brings no late announcement for the earlier changes.
    EXPECT_EQ(presences(), before + 1);
}

// Router changes after registration reach the peer refresh, one at a time.
TEST(TransportLifecycleMesh, RouterChangesRaiseTheMeshRevision)
{
    test::TransportTrio trio;
    TransportService &a = trio.service(test::TransportTrio::a);
    a.onInit();
    const std::int64_t before = TransportServiceTestAccess::stack(a).meshRevision();
    trio.announceAll();
    settle();
    // Only a rise is required, as the number of reactions depends on how the router's changes fall
    // together.
    EXPECT_GT(TransportServiceTestAccess::stack(a).meshRevision(), before);
}

// A burst of router changes in one turn costs the reaction running and one more, not one each.
TEST(TransportLifecycleMesh, ABurstOfRouterChangesIsServedByOneWaitingReaction)
{
    test::TransportTrio trio;
    TransportService &a = trio.service(test::TransportTrio::a);
    a.onInit();
    // Reactions left over from the start are served first, so that they do not count towards the
    // burst.
    settle();
    wendl::MeshRouter *router = &TransportServiceTestAccess::meshRouter(a);
    const std::int64_t before = TransportServiceTestAccess::stack(a).meshRevision();
    for (int i = 0; i < 50; ++i) {
        // Nothing settles between the 50 signals, so they all arrive before their reactions can
        // finish.
        Q_EMIT router->changes();
    }
    settle();
    const std::int64_t after = TransportServiceTestAccess::stack(a).meshRevision();
    EXPECT_GE(after - before, 1);
    // If the revision was 7, it may end at 8 or 9: one reaction may be running when the rest
    // arrive, and these share a single one that waits.
    EXPECT_LE(after - before, 2);

    // A change after the burst was served still gets its own reaction.
    Q_EMIT router->changes();
    settle();
    // Exactly one more. The waiting place must have been freed after the burst, or this change
    // would be lost.
    EXPECT_EQ(TransportServiceTestAccess::stack(a).meshRevision(), after + 1);
}

} // namespace
} // namespace wendloper
