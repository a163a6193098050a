/*
 * Runs the transport service on an in-memory platform and checks how it keeps its identity,
 * assembles its parts, answers while no peer is connected, and decides which contacts may talk.
 * The stacks of one test share one platform, so what one service leaves in the secure store is
 * there for the next. Tests either wait for a coroutine with run(), or keep it as a future and
 * move it on with settle() to look at it midway. Time is simulated, so a limit passes when a test
 * advances the clock. The contact tests set bindings, consent times and switches directly, then
 * ask the service for its verdict.
 */
#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "testing/transport_test_stack.h"
#include "transport/bitchat/bitchat_runtime_port.h"
#include "transport/bitchat/bitchat_tunnel.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/local/local_sessions.h"
#include "transport/peers/peer_directory.h"
#include "transport/stack/transport_stack.h"
#include "transport/social/social_links.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "identity/discovery_identity.h"
#include "identity/identity_persistence.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/secure_session_harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace wendloper {
namespace {

using wendl::test::expectError;
using wendl::test::run;
using wendl::test::runDue;
using wendl::test::settle;

// Tests plant an identity under this key before a start, or read back what a service has stored
// there.
const QString kStorageKey = QString::fromLatin1(wendl::IdentityPersistence::storageKey);

// The default factory is empty, which the service treats as a build without a group engine; the
// first row of the groups test relies on this.
std::unique_ptr<TransportTestStack> newStack(TransportTestPlatform &platform, GroupEngineFactory engines = {})
{
    return run(TransportTestStack::create(platform, std::move(engines)));
}

// Runs an operation of the service that may fail, and gives its error text (empty on success).
QString failureOf(QCoro::Task<> task)
{
    // Only a WendlError becomes text. Any other exception passes through and fails the test
    // instead of being compared with an expected message. Getters that throw at once, without a
    // task, are checked with expectError() instead.
    try {
        run(std::move(task));
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return QString();
}

// The exported secret is the form in which the secure store holds an identity, metadata included.
// Putting it under kStorageKey before initialize() makes the service start as that identity.
QString secretOf(const wendl::MeshIdentity &identity)
{
    return run(identity.exportSecret());
}

// The platform is declared before the stacks, so members go down in the right order: the stacks
// first, then what they run on.
class TransportServiceTest : public ::testing::Test {
public:
    void TearDown() override
    {
        // This also reaches stacks that a test has already shut down itself, so shutdown() must
        // bear being called a second time.
        for (auto &stack : stacks) {
            run(stack->service->shutdown());
        }
    }

    TransportService &initialized(GroupEngineFactory engines = {})
    {
        TransportTestStack &stack = add(std::move(engines));
        run(stack.service->initialize());
        return *stack.service;
    }

    TransportTestStack &add(GroupEngineFactory engines = {})
    {
        // The vector owns its stacks through pointers, so references to an earlier stack or
        // service stay valid when another stack is added.
        stacks.push_back(newStack(platform, std::move(engines)));
        return *stacks.back();
    }

    // The newest stack is the one meant, here and in contacts() and local(). At least one must
    // have been added, since back() on an empty vector is undefined.
    TransportTestStack &stack() { return *stacks.back(); }
    ContactStanding &contacts() { return TransportServiceTestAccess::contactStanding(*stack().service); }
    LocalSessions &local() { return TransportServiceTestAccess::localSessions(*stack().service); }

    TransportTestPlatform platform;
    std::vector<std::unique_ptr<TransportTestStack>> stacks;
};

// Identity persistence.

TEST_F(TransportServiceTest, EmptyStoreSavesANewIdentityThatTheNextStartRestores)
{
    TransportService &first = initialized();
    ASSERT_TRUE(platform.secureStore.entries.contains(kStorageKey));
    EXPECT_TRUE(first.identityPersisted());
    const wendl::MeshIdentity &identity = first.meshIdentity();
    // The id is the SHA-256 of the signing key in hex: 32 bytes, so 64 characters. Anyone holding
    // the public key can compute it, which ties the fingerprint to the key.
    EXPECT_EQ(identity.id(), QString::fromLatin1(wendl::crypto::sha256(identity.signingPublicKey()).toHex()));
    EXPECT_EQ(first.localIdentityFingerprint(), identity.id());
    const QString id = identity.id();
    // The first service is shut down and its storage work is awaited before the second starts on
    // the same platform, so the second start finds a finished write.
    run(first.shutdown());
    run(first.settleIdentityStorage());

    TransportService &second = initialized();
    EXPECT_EQ(second.meshIdentity().id(), id);
    EXPECT_TRUE(second.identityPersisted());
    EXPECT_NE(second.publicDiscoveryId(), id); // the alias is never the private identity
}

TEST_F(TransportServiceTest, FieldsSetByInitializeRefuseUseBeforeAndASecondInitialize)
{
    TransportService &service = *add().service;
    // These getters throw as soon as they are called; they return no task, so the error has to be
    // caught around the plain call.
    expectError<wendl::StateError>([&] { (void)service.localIdentityFingerprint(); },
                                   QString::fromLatin1(kTransportNotInitialized));
    expectError<wendl::StateError>([&] { (void)TransportServiceTestAccess::meshRouter(service); }, QString::fromLatin1(kTransportNotInitialized));
    // The flag is true before anything has been loaded, so on its own it doesn't show that an
    // identity exists. It is false after a start on which the store did not answer.
    EXPECT_TRUE(service.identityPersisted());
    EXPECT_FALSE(service.bindableHostingUnavailable().value());
    // No platform discovery bridge: the window counts as attached, so the hotspot sees a foreground.
    EXPECT_TRUE(TransportServiceTestAccess::fastLanes(service)._hotspotForeground());
    EXPECT_EQ(service.contactIdentityFingerprint(QStringLiteral("stranger")), std::nullopt);
    // Before the router started no SOS goes out.
    EXPECT_EQ(failureOf([](TransportService &service) -> QCoro::Task<> {
                  // The service comes in as a parameter and not as a capture. A coroutine's frame
                  // keeps its parameters, whereas captures stay in the lambda object, which is a
                  // temporary here.
                  co_await service.publishSos(QStringLiteral("help"), QStringLiteral("sos"), service.areaNow(),
                                              QStringLiteral("id"), QStringLiteral("Ada"), wendl::SharedLocation(0, 0));
              }(service)),
              QStringLiteral("Emergency posting unavailable"));

    run(service.initialize());
    const QString id = service.meshIdentity().id();
    const QString alias = service.publicDiscoveryId();
    // Counted after the first start, so that the refused second one can be held against it: the
    // id, the alias and the number of writes must all stay as they were.
    const int writes = platform.secureStore.writes;
    EXPECT_EQ(failureOf(service.initialize()), QString::fromLatin1(kTransportAlreadyInitialized));
    EXPECT_EQ(service.meshIdentity().id(), id);
    EXPECT_EQ(service.publicDiscoveryId(), alias);
    EXPECT_EQ(platform.secureStore.writes, writes);
}

class SilentStoreTest : public TransportServiceTest {
public:
    // A read still held answers before the stacks go, so nothing waits on it for ever.
    void TearDown() override
    {
        platform.secureStore.releaseReads();
        settle();
        TransportServiceTest::TearDown();
    }

protected:
    // Starts with a store that does not answer; initialize ends after the 10 s limit.
    TransportService &startSilent()
    {
        // Reads are held before the stack is added, so not even the first one gets an answer.
        platform.secureStore.holdReads = true;
        TransportService &service = *add().service;
        wendl::Future<void> initializing = wendl::share(service.initialize());
        // initialize() has to reach its wait on the store before the clock moves; only then does
        // advancing by the whole limit end that wait. The check in between shows that the start
        // was really waiting.
        settle();
        EXPECT_FALSE(initializing.isReady());
        platform.time.advance(TransportService::kIdentityStoreLimit);
        run(wendl::toTask(initializing));
        return service;
    }
};

TEST_F(SilentStoreTest, StartsWithAFreshIdentityAndWritesNothing)
{
    TransportService &service = startSilent();
    EXPECT_FALSE(service.identityPersisted());
    // The store has not answered, so it may hold an identity nobody has seen yet. The new identity
    // is therefore used in memory only, and not one write is made until recovery can look.
    EXPECT_EQ(platform.secureStore.writes, 0);
    EXPECT_EQ(service.meshIdentity().id().size(), 64);
}

TEST_F(SilentStoreTest, RecoveryNeverOverwritesADifferentStoredIdentity)
{
    TransportService &service = startSilent();
    // A second identity is planted while the reads are still held. Once they are released,
    // recovery finds a valid entry that isn't the identity in use, and must give way to it.
    const std::unique_ptr<wendl::MeshIdentity> other = run(wendl::MeshIdentity::create());
    const QString otherSecret = secretOf(*other);
    platform.secureStore.entries.insert(kStorageKey, otherSecret);
    platform.secureStore.releaseReads();

    run(wendl::toTask(service.recoverIdentityPersistence()));
    // Both checks are needed: the write count shows that nothing was written at all, and the entry
    // shows that the stored secret is untouched.
    EXPECT_EQ(platform.secureStore.writes, 0);
    EXPECT_EQ(platform.secureStore.entries.value(kStorageKey), otherSecret);
    // The conflict holds for good: not even an emptied store is written later.
    platform.secureStore.entries.clear();
    run(wendl::toTask(service.recoverIdentityPersistence()));
    EXPECT_EQ(platform.secureStore.writes, 0);
    EXPECT_FALSE(service.identityPersisted());
}

TEST_F(SilentStoreTest, RecoveryOverAnEmptyStoreWritesTheIdentityInUse)
{
    TransportService &service = startSilent();
    // The store was empty all along and merely silent. Once it answers, nothing is in the way, so
    // recovery may save the identity the service has been running with.
    platform.secureStore.releaseReads();
    run(wendl::toTask(service.recoverIdentityPersistence()));
    EXPECT_TRUE(service.identityPersisted());
    ASSERT_TRUE(platform.secureStore.entries.contains(kStorageKey));
    // Restoring the entry and comparing ids proves that the identity in use was written, not some
    // new one made during recovery.
    const std::unique_ptr<wendl::MeshIdentity> stored =
        run(wendl::MeshIdentity::restore(platform.secureStore.entries.value(kStorageKey)));
    EXPECT_EQ(stored->id(), service.meshIdentity().id());
}

// Stack assembly.

TEST_F(TransportServiceTest, RouterStartFailureFailsInitialize)
{
    TransportTestStack &stack = add();
    // With the database closed beforehand the start cannot complete. Only the fact that
    // initialize() reports an error is checked, not its wording, which belongs to the database.
    run(wendl::toTask(stack.database->close()));
    EXPECT_FALSE(failureOf(stack.service->initialize()).isEmpty());
}

TEST_F(TransportServiceTest, GroupsAreAvailableOnlyWhenTheEngineStarts)
{
    // The factory is what varies between the rows; everything else the service needs is the same,
    // so the start itself succeeds in all three.
    struct Case {
        const char *name;
        GroupEngineFactory engines;
        bool available;
        // The warning the start logs; none when the engine started.
        const char *warning;
    };
    const PrivateGroup group{QStringLiteral("g1"), QStringLiteral("Hikers"), 1, true, false, {}, {}};
    // The warning is a fixed prefix followed by the reason. Without an engine the reason is itself
    // "Groups unavailable", which is why the words appear twice in the first row.
    const std::vector<Case> cases = {
        {"no engine in the build", {}, false, "Groups unavailable: Groups unavailable"},
        {"engine throws at start",
         [](GroupEngineValues values) {
             // The factory succeeds here and the engine fails later, when it is started. The
             // service has to treat that like a missing engine and still finish its own start.
             auto engine = std::make_unique<FakeGroupEngine>(std::move(values));
             engine->startError = QStringLiteral("Group store unreadable");
             return engine;
         },
         false, "Groups unavailable: Group store unreadable"},
        {"engine starts",
         [group](GroupEngineValues values) {
             auto engine = std::make_unique<FakeGroupEngine>(std::move(values));
             // The engine's groups and its quarantine flag are set before it is handed over. Both
             // show up in the service's bindables only if the service takes them over at the
             // start.
             engine->groupsAtStart = {group};
             engine->quarantined = true;
             return engine;
         },
         true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row adds a stack to the same platform, and stack() then means the new one, so the
        // log entries read below belong to this row alone.
        TransportService &service = initialized(c.engines);
        EXPECT_EQ(service.groupsAvailable(), c.available);
        EXPECT_EQ(service.groupEngineStarted(), c.available);
        EXPECT_EQ(service.bindableGroups().value(), c.available ? QList<PrivateGroup>{group} : QList<PrivateGroup>{});
        EXPECT_EQ(service.bindableGroupsQuarantined().value(), c.available);
        const QStringList warned = stack().logEntries.filter(QStringLiteral("Groups unavailable"));
        // The first filter counts the warnings and the second checks the wording. A failed engine
        // must be reported exactly once, and a working one not at all.
        EXPECT_EQ(warned.size(), c.warning ? 1 : 0);
        if (c.warning) {
            EXPECT_EQ(warned.filter(QString::fromLatin1(c.warning)).size(), 1) << warned.join(u'\n').toStdString();
        }
        if (!c.available) {
            expectError<wendl::StateError>([&] { service.groupEngine(); },
                                           QString::fromLatin1(TransportService::kGroupsUnavailable));
        }
    }
}

TEST_F(TransportServiceTest, OnlyTheFirstEightRecentlyRetiredAliasesAreRetiredAtStart)
{
    // A stored identity whose discovery state rotated eight times; the start rotates once more.
    std::unique_ptr<wendl::MeshIdentity> identity = run(wendl::MeshIdentity::create());
    // The clock is built on the platform's simulated time, so the rotations are stamped in the
    // same time the service will later use.
    wendl::ProtocolClock clock(platform.time);
    {
        // The discovery object works on the identity it is given, and the rotations end up in that
        // identity. Its save callback can therefore do nothing: the secret is exported after this
        // block, once the object is gone and its pending work has settled.
        std::unique_ptr<wendl::DiscoveryIdentity> discovery = run(wendl::DiscoveryIdentity::create(
            *identity, clock.nowFunction(), []() -> QCoro::Task<void> { co_return; }));
        for (int i = 0; i < 8; ++i) {
            run(wendl::toTask(discovery->rotate(true)));
        }
        settle();
    }
    platform.secureStore.entries.insert(kStorageKey, secretOf(*identity));

    TransportService &service = initialized();
    const std::vector<const wendl::MeshIdentity *> retired = TransportServiceTestAccess::discovery(service).recentlyRetired();
    // Eight rotations above and one by the service's start make nine retired aliases. The size is
    // asserted, because the loop's verdict for the last index means nothing with fewer.
    ASSERT_EQ(retired.size(), 9u);
    for (std::size_t i = 0; i < retired.size(); ++i) {
        SCOPED_TRACE(i);
        // Indexes 0 to 7 must be known to the router as departed and index 8 must not, so the cut
        // after eight is checked from both sides.
        EXPECT_EQ(TransportServiceTestAccess::meshRouter(service).isDeparted(retired[i]->id()), i < 8);
    }
}

TEST_F(TransportServiceTest, GroupCapabilitiesComeFromTheIdentityMetadataBoolEntriesOnly)
{
    std::unique_ptr<wendl::MeshIdentity> identity = run(wendl::MeshIdentity::create());
    // The three entries cover the cases: true is kept, the string "yes" is dropped for not being a
    // bool, and false is kept as an entry of its own instead of being treated as absent.
    identity->metadata()["groupCapabilities"] = wendl::Json{{"peer-a", true}, {"peer-b", "yes"}, {"peer-c", false}};
    // An array where an object is expected. The service must read it as no capabilities at all and
    // still start.
    identity->metadata()["groupMediaCapabilities"] = wendl::Json::array({"peer-a"});
    platform.secureStore.entries.insert(kStorageKey, secretOf(*identity));

    TransportService &service = initialized();
    const QMap<QString, bool> expected{{QStringLiteral("peer-a"), true}, {QStringLiteral("peer-c"), false}};
    EXPECT_EQ(service.groupLinks().bindableCapabilities().value(), expected);
    EXPECT_TRUE(service.groupLinks().bindableMediaCapabilities().value().isEmpty());
}

TEST_F(TransportServiceTest, AfterInitializeNothingIsOpenAndEveryFeatureAnswersUnavailable)
{
    TransportService &service = initialized();
    // A completed start leaves the service idle: no link, no discovery, no hosting. All of that
    // waits for a later call, so the refusals below are given by a service that has never had a
    // connection.
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(service).hasLinks());
    EXPECT_TRUE(platform.serviceDiscovery.started.empty());
    EXPECT_FALSE(service.bindableHosting().value());
    EXPECT_FALSE(service.started());
    EXPECT_FALSE(service.isSecureReady(QStringLiteral("peer")));
    EXPECT_FALSE(service.canQueueSealed(QStringLiteral("peer")));
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(service).hasRoute(QStringLiteral("peer")));
    EXPECT_FALSE(service.social().canRequestWave(QStringLiteral("alias")));

    // The call is kept as a function that makes the task, so nothing starts until the loop reaches
    // its row and its trace name is set.
    struct Refusal {
        const char *name;
        std::function<QCoro::Task<>()> call;
        const char *message;
    };
    const std::vector<Refusal> refusals = {
        {"send",
         [&] {
             return service.sendEnvelope(QStringLiteral("peer"),
                                         ApplicationEnvelope(ApplicationType::chat, wendl::Json::object()), {});
         },
         "Peer disconnected"},
        {"tunnel",
         [&] {
             return TransportServiceTestAccess::bitchatTunnel(service)._sendBitchatTunnel(
                 QStringLiteral("peer"), QByteArray("x"), wendl::TransmissionPriority::message, BitchatTunnelWriter());
         },
         "Private tunnel retired"},
        {"group", [&] { return service.groupLinks().postGroup(QStringLiteral("g"), QStringLiteral("hi")); },
         TransportService::kGroupsUnavailable},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(failureOf(refusal.call()), QString::fromLatin1(refusal.message));
    }
    // Asked again after the refusals, since a refused send could still have opened a link on its
    // way to the error.
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(service).hasLinks());
}

// What one member call gave, as a word the table can compare: "false", "none", "empty", "done"
// for a completed call without a value, or the error text.
QString done()
{
    return QStringLiteral("done");
}
// The fallback for result types without an overload of their own; it says only that something came
// back. An int would end up here as well, so rows with a number use QString::number() to show it.
template<typename T>
QString said(const T &)
{
    return QStringLiteral("value");
}
// For a bool argument this plain function wins over the template above, which would otherwise
// answer "value" for both true and false.
QString said(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
// Text stands for itself, so a row can compare the returned string directly.
QString said(const QString &text)
{
    return text;
}
// Reports whether there is a result, not which one. The rows need no more than that to tell a
// refusal from an answer.
template<typename T>
QString said(const std::optional<T> &value)
{
    return value ? QStringLiteral("some") : QStringLiteral("none");
}
template<typename T>
QString said(const std::shared_ptr<T> &value)
{
    return value ? QStringLiteral("some") : QStringLiteral("none");
}
// An empty list is the refusal of members that return several things. The map overload below
// follows the same rule.
template<typename T>
QString said(const QList<T> &value)
{
    return value.isEmpty() ? QStringLiteral("empty") : QStringLiteral("items");
}
template<typename K, typename V>
QString said(const QMap<K, V> &value)
{
    return value.isEmpty() ? QStringLiteral("empty") : QStringLiteral("items");
}
// Runs the task and hands its result to the overload for that type; a void task has no result, so
// the other branch must not even be compiled for it. This has to stand after the overloads it
// uses, because for results such as bool or QString only those declared before it are found.
// Errors pass through to the caller.
template<typename T>
QString said(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        run(std::move(task));
        return done();
    } else {
        return said(run(std::move(task)));
    }
}

TEST_F(TransportServiceTest, EveryFeatureMemberAnswersItsRefusalWithoutSendingOrOpening)
{
    TransportService &service = initialized();
    const QString peer = QStringLiteral("peer");
    // A predicate that always holds, so no row that uses it is refused because its caller has
    // withdrawn. The row about a withdrawn caller passes its own, which answers false.
    const auto live = [] { return true; };
    // A null owner. The runtime port must refuse it each time in the way that fits the call: bind
    // throws, others answer empty or false, and release lets it pass.
    const auto runtime = std::shared_ptr<BitchatTunnelOwner>();
    // Several rows depend on this post: it is the service's own, it makes the list of visible
    // posts non-empty, and it uses up what the later publish would need, which is then refused by
    // the rate limit.
    const wendl::AreaPost post = run(TransportServiceTestAccess::meshRouter(service).publish(QStringLiteral("local"), false));
    // The ports and floors are taken from the service before the table runs. Handing them out is
    // not refused; the refusal comes when a row uses them.
    const FindingContactPort finding = service.finding().findingContactPort(peer);
    MessagingTransport &messaging = service.messagingTransport();
    InPersonHostingTransport &hosting = service.hosting();
    TalkieFloorPort floor = service.privateTalkieFloor(peer);
    const QString monitorSession = QString(24, u'M');
    const BabyMonitorPort monitor = service.babyMonitorPort(peer, monitorSession);
    // Taken after the post above, so that whatever the post queued is not counted against the
    // rows.
    const int queuedBefore = service.diagnostics().queued;
    // Publishing voice needs a descriptor that parses. With a malformed one the row below would
    // say something about the input and not about the service.
    const std::optional<wendl::AreaVoiceDescriptor> voice = wendl::AreaVoiceDescriptor::tryParse(
        {{"version", 1}, {"fileSize", 1}, {"fileHash", std::string(64, 'a')},
         {"voiceBlocks", QByteArray(32, '\0').toBase64().toStdString()}});
    ASSERT_TRUE(voice);

    // Each row pairs a call with the word said() makes of its result, or with the text of the
    // error it throws. A row shows its expected outcome either way, so refusals by value and by
    // exception stand in one table.
    struct Row {
        const char *name;
        std::function<QString()> answer;
        const char *expected;
    };
    // The rows run from top to bottom on one service, and some leave state behind: the power
    // schedule set near the start is the one a later row compares with. Keep that order when
    // adding rows.
    const std::vector<Row> rows = {
        // Start, maintenance, power and self test.
        {"startBluetooth", [&] { return said(service.startBluetooth()); }, "done"},
        {"stopHosting", [&] { return said(service.stopHosting()); }, "done"},
        {"maintainConnections", [&] { return said(service.maintainConnections()); }, "done"},
        {"setPowerSchedule",
         [&] { service.setPowerSchedule(PowerSchedule::resolve(false, false)); return done(); }, "done"},
        {"setRelayPerformance", [&] { service.setRelayPerformance(true); return done(); }, "done"},
        {"relayStatistics", [&] { return QString::number(service.relayStatistics().relayed); }, "0"},
        {"bitchatRelayAllowed", [&] { return said(service.bitchatRelayAllowed()); }, "false"},
        {"pairingInProgress", [&] { return said(service.pairingInProgress()); }, "false"},
        {"selfTestLanVisible", [&] { return said(service.selfTestLanVisible()); }, "false"},
        {"selfTestBluetoothCheck", [&] { return said(run(service.selfTestBluetoothCheck()).availability); }, "none"},
        // Send path.
        {"usesSecureTransport", [&] { return said(service.usesSecureTransport(peer)); }, "false"},
        {"isSecureEndpoint", [&] { return said(service.isSecureEndpoint(std::nullopt)); },
         "false"},
        {"usesMeshDelivery", [&] { return said(service.usesMeshDelivery(peer)); }, "false"},
        {"hasDirectFastRoute", [&] { return said(service.hasDirectFastRoute(peer)); }, "false"},
        {"hasFastRoute", [&] { return said(service.hasFastRoute(peer)); }, "false"},
        {"markRouteUnavailable", [&] { service.markRouteUnavailable(peer); return done(); }, "done"},
        {"encodeEnvelope", [&] { return said(service.encodeEnvelope(peer, QStringLiteral("{}"))); },
         "No shared key found for device: peer"},
        {"sendBytes insecure endpoint",
         [&] { return said(service.sendBytes(QStringLiteral("nearby:1"), QByteArray("{}"))); },
         "Nearby requires Android"},
        {"sendBytes secure endpoint",
         [&] { return said(service.sendBytes(QStringLiteral("mesh:alias"), QByteArray("{}"))); },
         "Unknown private recipient"},
        // Bitchat.
        {"runtime port bind", [&] { service.bitchatRuntimePort().bind(runtime, {}, {}, {}, {}, {}); return done(); },
         BitchatTunnel::kOwnerUnavailable},
        {"runtime port release", [&] { service.bitchatRuntimePort().release(runtime); return done(); }, "done"},
        {"runtime port announcementInterval of the installed schedule",
         [&] {
             // Resolved from the same arguments as in the setPowerSchedule row further up, so the
             // two intervals agree only if the port reports the schedule that was installed there.
             const wendl::Micros installed = PowerSchedule::resolve(false, false).announcementInterval();
             return said(service.bitchatRuntimePort().announcementInterval() == installed);
         },
         "true"},
        {"runtime port recognizeTunnelContact",
         [&] {
             // The same null owner makes bind throw, but here it yields an empty answer: not
             // recognizing a contact is an ordinary result for the caller.
             return said(
                 service.bitchatRuntimePort().recognizeTunnelContact(runtime, QByteArray(32, 'k'), QByteArray(8, 't')));
         },
         "none"},
        {"runtime port borrowAnnouncement",
         [&] { return said(service.bitchatRuntimePort().borrowAnnouncement(runtime, QByteArray(32, 'k'), std::nullopt)); },
         "none"},
        {"runtime port receivePrivateTunnel",
         [&] { return said(service.bitchatRuntimePort().receivePrivateTunnel(runtime, QByteArray("x"), {}, live)); },
         "false"},
        // The public bridge is the router's from initialize on.
        {"claimBitchatPublicIngress",
         [&] {
             // This call goes through room() and names no owner, so it can succeed although
             // nothing has been bound to the port.
             return said(service.bitchatRuntimePort().room().claimBitchatPublicIngress(QStringLiteral("s"), true,
                                                                                       QStringLiteral("l")));
         },
         "true"},
        {"publishBitchatPublic",
         [&] {
             // The publication does nothing but answer true, and that answer is what the row
             // expects to come back through the service.
             std::function<QCoro::Task<bool>()> publication = []() -> QCoro::Task<bool> { co_return true; };
             return said(service.publishBitchatPublic<bool>(live, publication));
         },
         "true"},
        {"runtime port borrowSosCopy", [&] { return said(service.bitchatRuntimePort().borrowSosCopy(runtime, post)); },
         "none"},
        // Peers, LAN discovery, nearby.
        {"nearbyEndpoint", [&] { return said(service.nearbyEndpoint(peer)); }, "none"},
        {"resolveDiscovery", [&] { return said(service.resolveDiscovery(QStringLiteral("alias"))); },
         "none"},
        {"onLanDiscoveryEvent",
         [&] { service.onLanDiscoveryEvent({LanBrowserEvent::Kind::resolved, {}}); return done(); }, "done"},
        // Nearby endpoints that were never prepared (the nearby tests cover the prepared ones).
        {"startNearbySession", [&] { return said(service.startNearbySession(QStringLiteral("e"), true)); }, "done"},
        {"receiveNearbySession",
         [&] { service.receiveNearbySession(QStringLiteral("e"), QByteArray("x")); return done(); }, "done"},
        // Pairing, requests, verification, waves.
        {"requestMeshPeer", [&] { return said(service.requestMeshPeer(QStringLiteral("alias"), MeshPeerRequest{})); },
         "false"},
        {"canRequestPeer", [&] { return said(service.canRequestPeer(peer)); }, "false"},
        {"requestPeer", [&] { return said(service.requestPeer(peer)); }, "done"},
        {"allowRequestedPeer", [&] { service.allowRequestedPeer(peer); return done(); }, "done"},
        {"disconnect", [&] { return said(service.disconnect(QStringLiteral("lan:e"))); }, "done"},
        {"clearVerification", [&] { return said(service.clearVerification(peer)); }, "done"},
        {"refreshSociableRequests", [&] { service.social().refreshSociableRequests(); return done(); }, "done"},
        {"requestInPersonPeer", [&] { return said(service.requestInPersonPeer(QStringLiteral("alias"))); }, "false"},
        // Without conversation consent there is nothing to verify.
        {"requestVerification", [&] { return said(service.requestVerification(peer)); }, "done"},
        {"attachSociable", [&] { service.social().attachSociable(nullptr); return done(); },
         kSociableUnavailable},
        {"requestWave", [&] { return said(service.social().requestWave(peer, live)); }, "false"},
        {"canRequestWave", [&] { return said(service.social().canRequestWave(peer)); }, "false"},
        {"wavePending", [&] { return said(service.wavePending(peer)); }, "false"},
        // Public area.
        {"isOwnAreaPost", [&] { return said(service.area().isOwnPost(post)); }, "true"},
        {"publicSosAlias",
         [&] { return said(service.publicSosAlias() == TransportServiceTestAccess::meshRouter(service).identity().id()); }, "true"},
        {"publishSos",
         [&] {
             // Before initialize() the same call fails with "Emergency posting unavailable". The
             // different text here shows that it now gets further and is stopped at a later check.
             return said(service.publishSos(QStringLiteral("help"), QStringLiteral("sos"), service.areaNow(),
                                            QStringLiteral("id"), QStringLiteral("Ada"), wendl::SharedLocation(0, 0)));
         },
         "Invalid durable public SOS"}, // the gates pass; the router's own check refuses the alias
        {"isAreaFlagged", [&] { return said(service.area().isFlagged(post)); }, "false"},
        // Mining the flag's proof yields to the clock every 1,024 tries, so it runs on the clock.
        {"flagArea", [&] { runDue(service.area().flag(post.id()), platform.time); return done(); }, "done"},
        {"estimatedAreaAudience",
         [&] { return QString::number(service.area().estimatedAudience(wendl::AreaReach::zone)); }, "0"},
        {"areaReplyPending", [&] { return said(service.area().replyPending(post)); }, "false"},
        {"blockAreaAuthor", [&] { return said(service.area().blockAuthor(QStringLiteral("alias"))); }, "done"},
        {"publishAreaVoiceOnce",
         [&] {
             // The descriptor has parsed and the predicate holds, so neither of them is the reason
             // for this refusal.
             return said(service.area().publishVoiceOnce(
                 QStringLiteral("v"), QStringLiteral("hi"), *voice,
                 [](QString, QString) -> QCoro::Task<> { co_return; }, live));
         },
         "Public voice publication unavailable"},
        {"newAreaVoicePosts open", [&] { return said(service.area().newVoicePosts().isOpen()); }, "true"},
        {"publishArea",
         [&] { return said(service.area().publish(QStringLiteral("hi"), std::nullopt, wendl::AreaReach::close, {})); },
         "Public rate limit"}, // the gates pass; the router's limit holds after the post above
        {"publishAreaUpdate",
         [&] {
             // "value" comes from the fallback of said(), so this row shows only that the update
             // was accepted without an error; it says nothing about the content of the result.
             return said(service.publishAreaUpdate(post.id(), QStringLiteral("fixed"),
                                                   wendl::AuthorUpdateStatus::resolved, std::nullopt));
         },
         "value"}, // an own post, communication allowed
        {"visibleAreaPosts", [&] { return said(service.area().visiblePosts()); }, "items"},
        {"canReplyToAreaPost", [&] { return said(service.area().canReplyTo(post)); }, "false"},
        {"areaReplyRequest", [&] { return said(service.area().replyRequest(post)); }, "none"},
        {"requestAreaReply", [&] { return said(service.area().requestReply(post)); }, "false"},
        {"areaConversationId", [&] { return said(service.area().conversationId(post)); }, "none"},
        {"canPublishAreaVoice", [&] { return said(service.area().canPublishVoice()); }, "false"},
        {"mayUseAreaVoice", [&] { return said(service.area().mayUseVoice(post)); }, "true"},
        {"attachAreaVoice", [&] { service.area().attachVoice(nullptr); return done(); },
         "Public voice already attached"},
        {"areaVoiceLinks", [&] { return said(service.area().voiceLinks().empty()); }, "true"},
        // Groups, floors, monitor.
        {"groupPermitted", [&] { return said(service.groupPermitted(QStringLiteral("g"))); },
         "false"},
        {"localGroupMemberId", [&] { return service.localGroupMemberId(); }, "device-local"},
        {"contactRestrictionSelected", [&] { return said(service.contactRestrictionSelected()); }, "false"},
        {"recoverGroups", [&] { return said(service.groupLinks().recoverGroups()); }, "Groups unavailable"},
        {"group floor admits",
         [&] { return said(service.groupTalkieFloor(QStringLiteral("g")).accepts(peer)); }, "false"},
        {"public floor admits", [&] { return said(service.area().publicFloor().accepts(peer)); }, "true"},
        {"decideGroup", [&] { return said(service.groupLinks().decideGroup(QStringLiteral("g"), true)); },
         TransportService::kGroupsUnavailable},
        {"readGroup", [&] { return said(service.groupLinks().readGroup(QStringLiteral("g"))); },
         TransportService::kGroupsUnavailable},
        {"leaveGroup", [&] { return said(service.groupLinks().leaveGroup(QStringLiteral("g"))); },
         TransportService::kGroupsUnavailable},
        {"postGroup with options",
         [&] { return said(service.groupLinks().postGroup(QStringLiteral("g"), QStringLiteral("hi"), GroupPostOptions{})); },
         TransportService::kGroupsUnavailable},
        {"attachGroupMedia", [&] { service.groupLinks().attachGroupMedia(nullptr, {}); return done(); },
         "Group media already attached or transport closed"},
        {"groupMediaLinks", [&] { return said(service.groupLinks().mediaLinks()); }, "empty"},
        {"private floor admits", [&] { return said(floor.accepts(peer)); }, "false"},
        {"private floor sends",
         [&] { return said(floor.send(wendl::TalkieFloorSignal(QString(24, u'T'), true), live)); }, "done"},
        {"monitor allowed", [&] { return said(monitor.allowed()); }, "false"},
        {"monitor sends",
         [&] { return said(monitor.send(wendl::BabyMonitorSignal(wendl::BabyMonitorMethod::join, 0, monitorSession), live)); },
         "Monitor contact unavailable"},
        {"monitor local route", [&] { return said(monitor.localRoute()); }, "false"},
        // Finding.
        {"findingFingerprint", [&] { return said(service.finding().findingFingerprint(peer)); }, "none"},
        // A stranger has no pin; the directory is loaded once the identities are.
        {"findingStandingFingerprint", [&] { return said(service.finding().findingStandingFingerprint(peer)); }, "none"},
        {"attachFindingReceiver", [&] { service.finding().attachFindingReceiver({}); return done(); },
         "Finding receiver already owned or unavailable"},
        {"captureFindingSignal", [&] { return said(service.finding().captureFindingSignal(finding, live)); },
         "none"},
        {"openFindingRole", [&] { return said(service.finding().openFindingRole(finding, true, live)); },
         "none"},
        // In the foreground with no interface bridge to lose.
        {"findingForeground", [&] { return said(service.finding().findingForeground()); }, "true"},
        {"refreshFindingPresence", [&] { service.finding().refreshFindingPresence(); return done(); }, "done"},
        {"findingSignalChanges is the radio",
         [&] { return said(service.finding().findingSignalChanges() == TransportServiceTestAccess::stack(service).ble()); }, "true"},
        {"openFindingScan", [&] { return said(service.finding().openFindingScan(live)); }, "none"},
        // A presence lease sends nothing: it only sets the announcement interval.
        {"openFindingPresence", [&] { return said(service.finding().openFindingPresence(std::function<bool()>(live))); },
         "some"},
        {"openFindingPresence refused at once",
         [&] { return said(service.finding().openFindingPresence([] { return false; })); }, "Finding presence unavailable"},
        // Moments and the social profile.
        {"attachContactMoments", [&] { service.moments().attachContactMoments(nullptr); return done(); },
         "Moment endpoint unavailable"},
        {"connectedContactMomentPort", [&] { return said(service.moments().connectedContactMomentPort(nullptr, peer)); }, "none"},
        {"prepareContactMomentPort",
         [&] { return said(service.moments().prepareContactMomentPort(nullptr, peer, live)); }, "none"},
        {"prepareContactMomentAuthor",
         [&] { return said(service.moments().prepareContactMomentAuthor(nullptr, peer, live)); }, "none"},
        {"ownsContactMomentReceipt", [&] { return said(service.moments().ownsContactMomentReceipt(nullptr)); }, "false"},
        {"attachSocialProfile", [&] { service.social().attachSocialProfile(nullptr); return done(); },
         "Profile endpoint unavailable"},
        {"refreshSocialProfile", [&] { return said(service.social().refreshSocialProfile()); }, "done"},
        {"ownsPublicProfilePhotoLink", [&] { return said(service.social().ownsPublicProfilePhotoLink(nullptr)); }, "false"},
        {"ownsContactMomentPort", [&] { return said(service.moments().ownsContactMomentPort(nullptr, nullptr)); }, "false"},
        {"ownsContactMomentAuthor",
         [&] { return said(service.moments().ownsContactMomentAuthor(nullptr, nullptr)); }, "false"},
        {"preparePrivateSocialProfileLink",
         [&] { return said(service.social().preparePrivateLink(nullptr, peer, live)); },
         "none"},
        {"publicSocialProfileLink",
         [&] { return said(service.social().publicLinkOf(QStringLiteral("alias"))); }, "none"},
        {"profilePhotoLink", [&] { return said(service.social().photoLink(peer)); }, "none"},
        {"publicProfilePhotoLink",
         [&] { return said(service.social().publicPhotoLinkOf(QStringLiteral("alias"))); }, "none"},
        // Fast lanes, files, in-person addition, invitations.
        {"fastLaneBusy", [&] { return said(messaging.fastLaneBusy()); }, "false"},
        // A reservation only claims the LAN transport once it is paused.
        {"createHotspotLanReservation", [&] { return said(service.fastLanes().createHotspotLanReservation()); }, "some"},
        {"requestFileInventory",
         [&] { return said(messaging.requestFileInventory(peer, QStringLiteral("u"), 10, QStringLiteral("h"))); },
         "none"},
        {"supportsLargeFileTransfers", [&] { return said(messaging.supportsLargeFileTransfers(peer)); }, "false"},
        {"notifyLargeFileReady", [&] { return said(messaging.notifyLargeFileReady(peer, QStringLiteral("u"))); },
         "Private transfer control unavailable"},
        {"sendFileSegment misaligned",
         [&] { return said(messaging.sendFileSegment(peer, QStringLiteral("u"), 1, QByteArray("x"), false)); },
         "Invalid disk segment"},
        {"sendFileSegment without consent",
         [&] { return said(messaging.sendFileSegment(peer, QStringLiteral("u"), 16'384, QByteArray("x"), false)); },
         "Unapproved disk recipient"},
        {"openFileFastLane",
         [&] {
             // Only the peer and the file's id are filled in. With no route to the peer the answer
             // is an empty result and not an error, so a caller must check it before using the
             // lane.
             FileLaneRequest request;
             request.peerId = peer;
             request.uniqueId = QStringLiteral("u");
             return said(messaging.openFileFastLane(request));
         },
         "none"},
        {"canPrepareFileFastLane", [&] { return said(messaging.canPrepareFileFastLane()); },
         "false"},
        {"cancelFileTransfer", [&] { return said(messaging.cancelFileTransfer(peer, QStringLiteral("u"))); }, "done"},
        {"abortFileFastLane", [&] { messaging.abortFileFastLane(peer, QStringLiteral("u")); return done(); }, "done"},
        {"endInPersonAddition", [&] { hosting.endInPersonAddition(std::nullopt); return done(); }, "done"},
        // Without content or a QR there is nothing to open.
        {"openAppInvitation", [&] { return said(hosting.openAppInvitation(nullptr, std::nullopt, nullptr, {}, live)); },
         "Invitation content required"},
        {"joinAppInvitation", [&] { return said(hosting.joinAppInvitation(nullptr, {}, live)); },
         "Invitation required"},
        {"appInvitationContact", [&] { return said(hosting.appInvitationContact(nullptr)); },
         "none"},
        {"appInvitationRequests", [&] { return said(hosting.appInvitationRequests(nullptr)); },
         "empty"},
        {"openAppSharingNetwork", [&] { return said(hosting.openAppSharingNetwork({}, {}, {}, live)); },
         "Local invitation unavailable"},
    };
    // The trace names the row in any failure below, which matters because all rows share the same
    // comparison.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString answer;
        // A member may throw at once or fail inside the task that said() runs; both arrive here as
        // the same exception, so the table need not tell them apart. Anything that isn't a
        // WendlError ends the test.
        try {
            answer = row.answer();
        } catch (const wendl::WendlError &error) {
            answer = error.message();
        }
        EXPECT_EQ(answer, QString::fromLatin1(row.expected));
    }
    // Checked once, after all the rows: each may have given the right answer and still have left a
    // link, a queued message or a running discovery behind. The calls that answered "done" are
    // covered by this as well.
    EXPECT_FALSE(TransportServiceTestAccess::meshRouter(service).hasLinks());
    EXPECT_EQ(service.diagnostics().queued, queuedBefore);
    EXPECT_TRUE(platform.serviceDiscovery.started.empty());
    EXPECT_FALSE(service.bindableHosting().value());
    EXPECT_FALSE(service.started());
    EXPECT_FALSE(service.inPersonAdditionActive());
}

// Contact permission and consent.

// Two sessions over one in-memory link, through the handshake and both consents.
void connectPair(wendl::test::SessionPairHarness &pair)
{
    // Both ends must exist before either starts, since each handshake needs the other side to
    // answer.
    pair.make(0);
    pair.make(1);
    wendl::Future<void> a = wendl::share(pair.sa->start());
    wendl::Future<void> b = wendl::share(pair.sb->start());
    // The handshake has to finish first; consent is the step after it, and both sides must give it
    // before the sessions count as connected.
    settle();
    wendl::Future<void> ca = wendl::share(pair.sa->consent());
    wendl::Future<void> cb = wendl::share(pair.sb->consent());
    settle();
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_EQ(pair.sa->state(), wendl::SessionState::connected);
}

// A contact has two separate identities: the lasting one, whose id names it in all the maps, and
// the alias under which discovery knows it. Every object makes its own pair, so table rows don't
// inherit each other's standing.
struct Contact {
    std::shared_ptr<wendl::MeshIdentity> identity = wendl::test::newIdentity();
    std::shared_ptr<wendl::MeshIdentity> alias = wendl::test::newIdentity();
    QString id() const { return identity->id(); }
};

// Rows of a table reach into the fixture, so its helpers are public.
class ContactTest : public TransportServiceTest {
public:
    // The pointer refers to a stack the base fixture owns and stays valid until the test's members
    // are destroyed.
    void SetUp() override { service = &initialized(); }

    wendl::DiscoveryIdentity::Binding bindingOf(const Contact &contact, bool verified, bool inPerson)
    {
        // The alias profile is made from the alias identity and the contact profile from the
        // lasting one; swapping them would bind the wrong id. verified and inPerson are
        // independent flags, so a contact can be pinned without having been met.
        wendl::DiscoveryIdentity::Binding binding;
        binding.alias = wendl::test::profileOf(*contact.alias, QStringLiteral("alias"));
        binding.contact = wendl::test::profileOf(*contact.identity, QStringLiteral("Bo"));
        binding.secret = wendl::crypto::randomBytes(32);
        binding.verified = verified;
        binding.inPerson = inPerson;
        return binding;
    }

    // The discovery identity knows the contact (pinned when verified); the transport maps follow.
    void bind(const Contact &contact, bool verified, bool inPerson = false)
    {
        // Discovery is written first and the contact maps afterwards. The contact's own id doubles
        // as its fingerprint, and the verified map is touched only for a pinned contact. Tests
        // about _rememberContact() bind in discovery alone, so that the call has to fill the maps
        // itself.
        run(wendl::toTask(TransportServiceTestAccess::discovery(*service).bind(bindingOf(contact, verified, inPerson))));
        restoreKnownFingerprint(contacts(), contact.id(), contact.id());
        if (verified) {
            restoreVerifiedFingerprint(contacts(), contact.id(), contact.id());
        }
    }

    // Taken from the service, so consent times are set and judged by the same clock. It moves only
    // when a test advances it, and that is what makes an offset of one microsecond meaningful.
    wendl::Timestamp now() { return service->areaNow(); }

    TransportService *service = nullptr;
};

TEST_F(ContactTest, ConsentPermissionAndAuthorization)
{
    // The three answers are independent. consent asks whether a conversation may go on now,
    // permitted only whether the contact restriction lets the contact in, and authorized, in these
    // rows, needs a contact met in person and not blocked.
    struct Row {
        const char *name;
        std::function<void(ContactTest &, const Contact &)> setup;
        bool consent;
        bool permitted;
        bool authorized;
    };
    // Sets the consent time relative to now for a contact that is known but not pinned. The time
    // must lie strictly ahead: with 0 it has already lapsed, with 1 it still holds, and with -1 it
    // is over.
    const auto consentIn = [](std::int64_t micros) {
        return [micros](ContactTest &t, const Contact &c) {
            t.bind(c, false);
            t.contacts().setConsentUntil(c.id(), t.now().plusMicros(micros));
        };
    };
    const std::vector<Row> rows = {
        {"gate closed whatever the times",
         [](ContactTest &t, const Contact &c) {
             // Everything speaks for this contact: pinned, met in person, and an hour of consent
             // ahead (3,600,000,000 microseconds). The closed login gate still takes consent away,
             // but leaves permission and authorization as they are.
             t.bind(c, true, true);
             t.contacts().setConsentUntil(c.id(), t.now().plusMicros(3'600'000'000));
             t.stack().login.allowed = false;
         },
         false, true, true},
        {"consent time equal to now", consentIn(0), false, true, false},
        {"consent time a microsecond ahead", consentIn(1), true, true, false},
        {"consent time in the past", consentIn(-1), false, true, false},
        {"verified with recognition allowed needs no time",
         [](ContactTest &t, const Contact &c) { t.bind(c, true); }, true, true, false},
        {"verified with recognition off has only its time",
         [](ContactTest &t, const Contact &c) {
             // A pinned contact normally needs no consent time. With recognition off that
             // privilege is gone and only the time counts; it equals now, so it has lapsed.
             t.bind(c, true);
             run(wendl::toTask(TransportServiceTestAccess::discovery(*t.service).setRecognition(c.id(), false)));
             t.contacts().setConsentUntil(c.id(), t.now());
         },
         false, true, false},
        {"restricted without in-person authorization",
         [](ContactTest &t, const Contact &c) {
             // An hour of consent and a pinned key don't help once contacts are restricted:
             // without in-person authorization both consent and permission are refused.
             t.bind(c, true);
             t.contacts().setConsentUntil(c.id(), t.now().plusMicros(3'600'000'000));
             run(t.stack().contactAccess.setRestricted(true));
         },
         false, false, false},
        {"restricted with in-person authorization",
         [](ContactTest &t, const Contact &c) {
             // No consent time is set here. Being pinned is enough for consent, and having been
             // met in person is what gets the contact past the restriction.
             t.bind(c, true, true);
             run(t.stack().contactAccess.setRestricted(true));
         },
         true, true, true},
        {"blocked, verified and met in person",
         [](ContactTest &t, const Contact &c) {
             // Blocking removes the authorization alone. Consent and permission stay true, so a
             // caller that cares about blocked contacts can't rely on those two.
             t.bind(c, true, true);
             t.stack().blacklist.blocked = QStringList{c.id()};
         },
         true, true, false},
        {"not known at all", [](ContactTest &, const Contact &) {}, false, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows change the login gate, the blocked list and the restriction on the shared
        // stack. All three are put back before the next setup, so a row is judged by its own
        // changes only.
        stack().login.allowed = true;
        stack().blacklist.blocked = QStringList();
        run(stack().contactAccess.setRestricted(false));
        const Contact contact;
        row.setup(*this, contact);
        EXPECT_EQ(service->hasConversationConsent(contact.id()), row.consent);
        EXPECT_EQ(contacts()._contactPermitted(contact.id()), row.permitted);
        EXPECT_EQ(service->isAuthorizedContact(contact.id()), row.authorized);
        // The list of authorized ids must agree with the single question for every row, in both
        // directions.
        EXPECT_EQ(service->authorizedContactIds().contains(contact.id()), row.authorized);
    }
}

TEST_F(ContactTest, RememberContactRefusesAnotherFingerprintAndARevokedPairing)
{
    const Contact contact;
    // The last argument is the access revision the caller saw when its pairing began. It starts at
    // 0 for a contact that has never been reset.
    run(contacts()._rememberContact(contact.id(), QStringLiteral("f1"), 0));
    const QMap<QString, QString> known = service->bindableKnownIdentities().value();
    const std::optional<wendl::Timestamp> consent = contacts().consentUntil(contact.id());
    ASSERT_TRUE(consent.has_value());

    // A known contact that shows up with another fingerprint is refused, and the refusal must
    // leave no trace: neither the known identities nor the consent time may move.
    EXPECT_EQ(failureOf(contacts()._rememberContact(contact.id(), QStringLiteral("f2"), 0)),
              QString::fromLatin1(kPeerIdentityChanged));
    EXPECT_EQ(service->bindableKnownIdentities().value(), known);
    EXPECT_EQ(contacts().consentUntil(contact.id()), consent);

    // The bump raises the revision from 0 to 1. A pairing that began at 0 is now out of date and
    // refused, even with the right fingerprint; one that carries 1 goes through.
    contacts().bumpAccessRevision(contact.id());
    EXPECT_EQ(failureOf(contacts()._rememberContact(contact.id(), QStringLiteral("f1"), 0)),
              QString::fromLatin1(kPairingRevoked));
    EXPECT_TRUE(failureOf(contacts()._rememberContact(contact.id(), QStringLiteral("f1"), 1)).isEmpty());
}

TEST_F(ContactTest, RememberContactConsentLastsUntilTheRecognitionDeadlineElseADay)
{
    const Contact fresh;
    run(contacts()._rememberContact(fresh.id(), fresh.id(), 0));
    EXPECT_TRUE(service->hasKnownIdentity(fresh.id()));
    EXPECT_FALSE(service->hasVerifiedIdentity(fresh.id()));
    // Discovery has no binding for this contact, so there is no recognition deadline to follow and
    // the fallback applies: 86,400,000,000 microseconds are 24 hours.
    EXPECT_EQ(contacts().consentUntil(fresh.id()), now().plusMicros(86'400'000'000));
    EXPECT_TRUE(service->hasConversationConsent(fresh.id()));

    const Contact recent;
    run(wendl::toTask(TransportServiceTestAccess::discovery(*service).bind(bindingOf(recent, false, false))));
    // A message sent an hour ago gives the bound contact a recognition deadline. It must still lie
    // ahead, or the consent compared below would not show which of the two rules was used.
    run(wendl::toTask(TransportServiceTestAccess::discovery(*service).recordOutbound(recent.id(), now().plusMicros(-3'600'000'000))));
    const std::optional<wendl::Timestamp> deadline = TransportServiceTestAccess::discovery(*service).recognitionDeadline(recent.id());
    ASSERT_TRUE(deadline && *deadline > now());
    run(contacts()._rememberContact(recent.id(), recent.id(), 0));
    EXPECT_EQ(contacts().consentUntil(recent.id()), *deadline);
    EXPECT_TRUE(stack().trustedPeers.trusted.empty()); // nothing pinned: nobody trusted
}

TEST_F(ContactTest, RememberContactTrustsOnlyAPinnedPeerThatIsNotBlocked)
{
    const Contact blocked;
    // Pinned in discovery only, without bind(), so the verified identity seen below was put there
    // by _rememberContact() itself.
    run(wendl::toTask(TransportServiceTestAccess::discovery(*service).bind(bindingOf(blocked, true, false))));
    stack().blacklist.blocked = QStringList{blocked.id()};
    run(contacts()._rememberContact(blocked.id(), blocked.id(), 0));
    // Verification and trust are separate: the blocked contact is still recorded as verified,
    // because its key is known to be right, but it is not added to the trusted peers.
    EXPECT_TRUE(service->hasVerifiedIdentity(blocked.id()));
    EXPECT_TRUE(stack().trustedPeers.trusted.empty());

    const Contact pinned;
    run(wendl::toTask(TransportServiceTestAccess::discovery(*service).bind(bindingOf(pinned, true, false))));
    run(contacts()._rememberContact(pinned.id(), pinned.id(), 0));
    EXPECT_TRUE(service->hasVerifiedIdentity(pinned.id()));
    // The whole set is compared, so this also shows that remembering the second contact did not
    // bring in the blocked one.
    EXPECT_EQ(stack().trustedPeers.trusted, std::set<QString>{pinned.id()});
}

TEST_F(ContactTest, AResetDuringTheTrustWriteLeavesNoTrust)
{
    const Contact contact;
    run(wendl::toTask(TransportServiceTestAccess::discovery(*service).bind(bindingOf(contact, true, false))));
    // The hook runs while the trust is being written, after the revision was first checked.
    // Raising the revision at that point imitates a reset that arrives in the middle of the
    // operation.
    stack().trustedPeers.onAdd = [this](const QString &peer) { contacts().bumpAccessRevision(peer); };
    EXPECT_EQ(failureOf(contacts()._rememberContact(contact.id(), contact.id(), 0)),
              QString::fromLatin1(kPairingRevoked));
    EXPECT_TRUE(stack().trustedPeers.trusted.empty());
    // An empty set alone would also result if nothing had ever been written. The recorded calls
    // show the real path: the peer was added, the revision was found changed, and the entry was
    // taken out again.
    EXPECT_EQ(stack().trustedPeers.calls,
              (std::vector<QString>{QStringLiteral("add ") + contact.id(), QStringLiteral("remove ") + contact.id()}));
}

// A session that connects through the local sessions binds its peer, whose announced features
// are remembered in the identity and in what the store keeps of it.
TEST_F(ContactTest, RememberFeaturesStoresTheCapabilitiesInTheIdentity)
{
    wendl::test::SessionPairHarness pair;
    pair.make(0);
    pair.make(1);
    // Attached before it starts, so the local sessions see it become connected and run the binding
    // that records the peer.
    local()._attach(pair.sa.get(), QStringLiteral("lan:1"));
    const wendl::Future<void> startA = wendl::share(pair.sa->start());
    const wendl::Future<void> startB = wendl::share(pair.sb->start());
    settle();
    const wendl::Future<void> consentA = wendl::share(pair.sa->consent());
    const wendl::Future<void> consentB = wendl::share(pair.sb->consent());
    settle();
    ASSERT_EQ(pair.sa->state(), wendl::SessionState::connected);
    // The binding is a task of its own and can outlast the connected state. The checks below make
    // sense only once it has ended.
    ASSERT_FALSE(local().directBindingRunning(pair.sa.get()));
    const QString peer = pair.sa->peerProfile().id;
    ASSERT_TRUE(contacts().hasKnownIdentity(peer));
    // value() also gives false for a peer without an entry, so this line alone can't prove that
    // one was made. The metadata checks below do.
    EXPECT_EQ(service->groupLinks().bindableCapabilities().value().value(peer), pair.sa->peerSupportsGroups());
    EXPECT_TRUE(service->groupLinks().bindableMediaCapabilities().value().contains(peer));
    EXPECT_TRUE(service->meshIdentity().metadata()["groupCapabilities"].contains(peer.toStdString()));
    // The identity is rebuilt from the secure store, which shows that the features were saved and
    // will survive a restart, not just changed in memory.
    const std::unique_ptr<wendl::MeshIdentity> stored =
        run(wendl::MeshIdentity::restore(platform.secureStore.entries.value(kStorageKey)));
    EXPECT_TRUE(stored->metadata()["groupCapabilities"].contains(peer.toStdString()));
    EXPECT_TRUE(stored->metadata()["groupMediaCapabilities"].contains(peer.toStdString()));
}

// The sweep over two connected session pairs: one admitted and lapsed, one still in admission.
TEST_F(ContactTest, SweepClosesLapsedConversationsAndKeepsSessionsInAdmission)
{
    wendl::test::SessionPairHarness lapsed;
    wendl::test::SessionPairHarness admitting;
    wendl::test::SessionPairHarness meshNoise;
    // These two pairs are connected on their own, before the service hears of them, so no binding
    // runs for them on the way.
    ASSERT_NO_FATAL_FAILURE(connectPair(lapsed));
    ASSERT_NO_FATAL_FAILURE(connectPair(meshNoise));

    wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(*service);
    // The link's writers discard what they are given; the router only has to have the link, so
    // that its removal can be seen. settle() lets the addition finish before the id is used.
    const auto addLink = [&](const QString &id) {
        wendl::Future<void> added = wendl::share(router.addLink(
            id, [](QByteArray) -> QCoro::Task<> { co_return; }, wendl::MeshLinkMedium::localNetwork,
            [](QByteArray, wendl::TransmissionPriority) -> QCoro::Task<> { co_return; }));
        settle();
    };
    // The link carries the same id as the session attached next, which is how closing that session
    // can take the link away. Nothing in this test gives its peer consent, so the sweep sees a
    // lapsed conversation.
    addLink(QStringLiteral("lan:1"));
    local()._attach(lapsed.sa.get(), QStringLiteral("lan:1"));
    const QString noisePeer = meshNoise.sa->peerProfile().id;
    // The third session isn't attached as a local one but adopted for its peer by the mesh
    // sessions. It shows that the sweep reaches both places where conversations are kept.
    run(TransportServiceTestAccess::meshNoise(*service)._adoptMeshNoise(noisePeer, meshNoise.sa.get(),
                                                                      QString(32, QLatin1Char('t')), nullptr));
    // The admitting session connects once attached; its binding is held where it stores the
    // peer's identity, after its mesh link was added and before any consent.
    admitting.make(0);
    admitting.make(1);
    local()._attach(admitting.sa.get(), QStringLiteral("lan:2"));
    // Writes are held before the session starts, so the binding can't pass its store write
    // unnoticed.
    platform.secureStore.holdWrites = true;
    const wendl::Future<void> startA = wendl::share(admitting.sa->start());
    const wendl::Future<void> startB = wendl::share(admitting.sb->start());
    settle();
    const wendl::Future<void> consentA = wendl::share(admitting.sa->consent());
    const wendl::Future<void> consentB = wendl::share(admitting.sb->consent());
    settle();
    ASSERT_EQ(admitting.sa->state(), wendl::SessionState::connected);
    // Together these conditions make the delicate case: connected, with a link, and without
    // consent. Judged by consent alone, the sweep would close this session too; the binding still
    // under way is what tells it apart from a lapsed one.
    ASSERT_TRUE(local().directBindingRunning(admitting.sa.get()));
    ASSERT_TRUE(router.hasLink(QStringLiteral("lan:2")));
    ASSERT_FALSE(service->hasConversationConsent(admitting.sa->peerProfile().id));

    // A refresh of the LAN peers sweeps the lapsed consents first.
    TransportServiceTestAccess::peerDirectory(*service)._refreshLanPeers();
    settle();
    EXPECT_EQ(lapsed.sa->state(), wendl::SessionState::closed);
    // The reason is compared as well, since a session could also have closed through some fault in
    // the handshake or the link.
    EXPECT_EQ(lapsed.sa->closeReason(), QString::fromLatin1(TransportService::kConsentExpired));
    EXPECT_FALSE(router.hasLink(QStringLiteral("lan:1")));
    EXPECT_EQ(admitting.sa->state(), wendl::SessionState::connected);
    EXPECT_TRUE(router.hasLink(QStringLiteral("lan:2")));
    EXPECT_EQ(meshNoise.sa->closeReason(), QString::fromLatin1(TransportService::kConsentExpired));
    EXPECT_FALSE(TransportServiceTestAccess::meshNoise(*service).holds(noisePeer));
    // The held binding may now run to its end while the session objects, which are locals of this
    // test, still exist.
    platform.secureStore.releaseWrites();
    settle();
}

TEST_F(ContactTest, OwnProfileSharesOnlyWhatTheUserChose)
{
    struct Row {
        const char *name;
        bool shareGender;
        QString code;
        bool restricted;
        QString gender;
        bool visible;
    };
    // Each row turns one thing. The first has a code but doesn't share it, and the third shares a
    // code that has no word; both give "unspecified". In the last the restriction hides the
    // profile but leaves the shared gender in it.
    const std::vector<Row> rows = {
        {"nothing shared", false, QStringLiteral("F"), false, QStringLiteral("unspecified"), true},
        {"gender shared", true, QStringLiteral("F"), false, QStringLiteral("female"), true},
        {"unknown code shared", true, QStringLiteral("X"), false, QStringLiteral("unspecified"), true},
        {"restricted while discoverable", true, QStringLiteral("M"), true, QStringLiteral("male"), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The settings change under a service that is already running, so profile() has to read
        // them at each call and must not keep an earlier answer.
        stack().login.sharesGender = row.shareGender;
        stack().login.genderCode = row.code;
        run(stack().contactAccess.setRestricted(row.restricted));
        const wendl::PeerProfile profile = service->social().profile();
        EXPECT_EQ(profile.id, stack().login.id);
        EXPECT_EQ(profile.name, stack().login.name);
        // No row shares an age: the flag is false and the number stays 0, so the profile carries
        // nothing that could be read as one.
        EXPECT_FALSE(profile.hasAge);
        EXPECT_EQ(profile.age, 0);
        EXPECT_EQ(profile.gender, row.gender);
        EXPECT_EQ(profile.visible, row.visible);
        EXPECT_EQ(profile.identity, service->meshIdentity().publicKeys());
        EXPECT_TRUE(profile.recognition.isEmpty());
    }
}

TEST_F(ContactTest, AccessRevisionChangesWithThePeersStanding)
{
    const QString peer = QStringLiteral("peer");
    // The revision is a value to keep and compare: a caller takes one now, takes another later,
    // and learns from a difference that the peer's standing has changed in between.
    const AccessRevision before = service->findingAccessRevision(peer);
    EXPECT_EQ(before.identityId, service->meshIdentity().id());
    // Asking twice without a change must give equal values; otherwise every comparison would look
    // like a reset.
    EXPECT_EQ(before, service->findingAccessRevision(peer));
    // Raising the peer's verification revision is enough to make an earlier value out of date,
    // although no key and no consent time has changed.
    contacts().bumpVerificationRevision(peer);
    EXPECT_NE(before, service->findingAccessRevision(peer));
    EXPECT_EQ(service->findingAccessRevision(QStringLiteral("other")), service->findingAccessRevision(QStringLiteral("other")));
}

} // namespace
} // namespace wendloper
