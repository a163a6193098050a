// The finding runtime of a whole node over its own engine: its initialisation, the coalesced
// refresh and what a pass does, the ring advice of incoming grants and the operations' refusals.

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "app/graph/finding_feedback_native.h"
#include "app/graph/finding_runtime_wiring.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_lost_session.h"
#include "service/finding/finding_presence_lease.h"
#include "service/finding/finding_point_acquisition.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/finding/finding_search_receiver.h"
#include "service/finding/finding_uwb_preference.h"
#include "service/messaging/message_repository.h"
#include "service/storage/feature_store.h"
#include "service/storage/storage_ownership.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_location_source.h"

#include "mesh/mesh_router.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using wendl::FindingControl;
using wendl::FindingMethod;

// Compared with the result of finish(), which is the error's message, or nullopt when the task
// succeeded.
const QString cancelled = QStringLiteral("Feature admission cancelled");

// The node's transport, with the finding sends through its contact ports and the controls its
// receiver hears counted and, while `failing`, the sends refused.
class CountingTransport final : public FindingTransport {
public:
    explicit CountingTransport(FindingTransport &inner) : inner_(inner) {}

    // The port handed to the receiver is wrapped too, so answers the receiver sends back through
    // it are counted in `sent` like those on ports asked for by peer.
    std::function<QCoro::Task<>()> attachFindingReceiver(Receiver receiver) override
    {
        // The wrapper is no coroutine: its captures live in the transport's copy, which a detach
        // may drop while a control is still being received.
        return inner_.attachFindingReceiver([this, receiver](FindingContactPort port, FindingControl control) {
            return hear(&heard, receiver, counted(std::move(port)), std::move(control));
        });
    }
    FindingContactPort findingContactPort(const QString &peer) const override
    {
        return counted(inner_.findingContactPort(peer));
    }
    FindingContactPort counted(FindingContactPort port) const
    {
        // The original send is copied out before it is replaced, and the wrapper forwards to that
        // copy.
        auto send = port.send;
        // No coroutine either: a port is copied and dropped freely.
        port.send = [this, send](FindingControl control, FindingContactPort::StillWanted wanted) {
            // Recorded before the outcome is known, so a refused send counts as an attempt. The
            // retry test depends on this, as its first sends are refused.
            sent.push_back(control);
            return forward(failing, send, std::move(control), std::move(wanted));
        };
        return port;
    }
    std::optional<QString> findingFingerprint(const QString &peer) const override
    {
        return inner_.findingFingerprint(peer);
    }
    std::optional<QString> findingStandingFingerprint(const QString &peer) const override
    {
        return inner_.findingStandingFingerprint(peer);
    }
    QList<wendl::PeerProfile> knownContacts() const override { return inner_.knownContacts(); }
    QSet<QString> knownContactIds() const override { return inner_.knownContactIds(); }
    QStringList authorizedContactIds() const override { return inner_.authorizedContactIds(); }
    bool hasVerifiedIdentity(const QString &peer) const override { return inner_.hasVerifiedIdentity(peer); }
    bool hasConversationConsent(const QString &peer) const override { return inner_.hasConversationConsent(peer); }
    bool findingForeground() const override { return inner_.findingForeground(); }
    std::shared_ptr<FindingPresenceLease> openFindingPresence(std::function<bool()> live) override
    {
        return inner_.openFindingPresence(std::move(live));
    }
    void refreshFindingPresence() override { inner_.refreshFindingPresence(); }
    std::shared_ptr<BleFindingRoleLease> openFindingRole(const FindingContactPort &port, bool seeker,
                                                         std::function<bool()> live) override
    {
        return inner_.openFindingRole(port, seeker, std::move(live));
    }
    std::shared_ptr<BleFindingScanLease> openFindingScan(std::function<bool()> live) override
    {
        return inner_.openFindingScan(std::move(live));
    }
    std::shared_ptr<BleFindingSignalLease> captureFindingSignal(const FindingContactPort &port,
                                                                std::function<bool()> authorized) override
    {
        return inner_.captureFindingSignal(port, std::move(authorized));
    }
    QObject *findingSignalChanges() const override { return inner_.findingSignalChanges(); }
    wendl::Timestamp protocolNow() const override { return inner_.protocolNow(); }

    // Mutable because ports are handed out by a const method, yet each send through them is
    // recorded here.
    mutable std::vector<FindingControl> sent;
    std::vector<FindingMethod> heard;
    bool failing = false;

    long heardCount(FindingMethod method) const { return std::count(heard.begin(), heard.end(), method); }
    // Counts attempts, including those refused while `failing` was set, and not deliveries.
    long sentCount(FindingMethod method) const
    {
        return std::count_if(sent.begin(), sent.end(), [method](const FindingControl &c) { return c.method() == method; });
    }

private:
    // The parameters are taken by value so that they live in the coroutine's own frame across the
    // await, after the lambda or port that started it may be gone. `failing` is thereby fixed at
    // the moment of the send.
    static QCoro::Task<> forward(bool failing, decltype(FindingContactPort::send) send, FindingControl control,
                                 FindingContactPort::StillWanted wanted)
    {
        // Thrown inside the coroutine, so the refusal reaches the sender when it awaits the task
        // and not from the call to port.send.
        if (failing) {
            throw wendl::StateError(QStringLiteral("Finding route unavailable"));
        }
        co_await send(std::move(control), std::move(wanted));
    }
    static QCoro::Task<> hear(std::vector<FindingMethod> *heard, Receiver receiver, FindingContactPort port,
                              FindingControl control)
    {
        // Counted on arrival, before the receiver handles the control, so one whose handling fails
        // still counts as heard.
        heard->push_back(control.method());
        co_await receiver(std::move(port), std::move(control));
    }

    FindingTransport &inner_;
};

// Two paired nodes, A and B, where A's runtime is the one mostly under test and B's is opened on
// request with openB(). Each runtime has its own channels, engine, database and lock file, while
// the time source, the list of reports and the list of change triggers are shared. Tests take
// inputs(), alter what they need and pass the result to open().
class RuntimeLab : public MeshLab {
public:
    // The two nodes meet over the simulated radio instead of a LAN session.
    virtual bool overRadio() const { return false; }
    void SetUp() override
    {
        if (overRadio()) {
            // Switched off before the nodes are added, which leaves the radio as their way to
            // meet.
            lanDiscovery = false;
            add(true);
            add(true);
            const auto linked = [this](int at, int to) {
                return TransportServiceTestAccess::meshRouter(node(at).service()).hasRoute(node(to).alias());
            };
            // Pairing over the mesh waits until the route exists in both directions, as one side
            // may learn it before the other.
            ASSERT_TRUE(runUntil([&] { return linked(a, b) && linked(b, a); }, std::chrono::seconds(90)));
            ASSERT_TRUE(meshPair(a, b));
        } else {
            add();
            add();
            ASSERT_TRUE(lanPair(a, b));
        }
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        // The fingerprint each side already knows for the other is recorded as the verified one.
        // Grants are made and checked against that value, for instance in grantFromB() and in the
        // test that swaps it.
        for (const auto &[at, contact] : {std::pair{a, bId}, std::pair{b, aId}}) {
            ContactStanding &contacts = node(at).contacts();
            restoreVerifiedFingerprint(contacts, contact, contacts.knownFingerprint(contact));
        }
        engine.setClockMs(10'000);
        // A's engine has to be attached before a runtime opens over these channels. B's is
        // attached in openB().
        platform::attachHostMessenger(channels, engine);
        positions.allowed = true;
    }
    void TearDown() override
    {
        // The runtimes close while the engines are still attached, so the calls made on closing
        // find a receiver. A null pointer means that the runtime was never opened or that the test
        // has already closed and reset it.
        for (const auto &open : {runtime, runtimeB}) {
            if (open) {
                finish(open->onClose());
            }
        }
        runtime.reset();
        runtimeB.reset();
        platform::detachHostMessenger(*channels, engine);
        // Runs for tests that never opened B's runtime as well, so detaching has to cope with an
        // engine that was not attached.
        platform::detachHostMessenger(*channelsB, engineB);
    }

    // Builds a complete set of inputs for A. The callbacks capture the lab, so they reach its
    // current members whenever the runtime calls them. openB() starts from the same set and
    // replaces what belongs to the node, which is why B's errors also land in `reports`.
    FindingRuntimeInputs inputs()
    {
        TransportService &service = node(a).service();
        FindingRuntimeInputs in;
        in.database = &node(a).database();
        // Tests that count or refuse sends overwrite in.transport after this call; setting it
        // earlier would risk being undone here.
        bindFindingTransport(in, service);
        in.time = &time;
        in.channels = channels.get();
        in.supported = true;
        in.account = node(a).service().meshIdentityId();
        in.localId = aId;
        in.accountCheck = [] { return true; };
        in.ringPresentation = [](const FindingRingWork &) {
            return platform::FindingPresentation{QStringLiteral("Ring"), QStringLiteral("B rings"),
                                                 QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
        };
        in.searchPresentation = [](const FindingSearchWork &) {
            return platform::FindingPresentation{QStringLiteral("Search"), QStringLiteral("B searches"),
                                                 QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
        };
        in.preciseBody = [](const FindingSearchWork &) { return QStringLiteral("Nearby"); };
        in.lostPresentation = [](const FindingLostSession &) {
            return platform::FindingLostPresentation{QStringLiteral("Lost"), QStringLiteral("Help"),
                                                     QStringLiteral("Stop"), false};
        };
        in.reporter = [this](std::exception_ptr error) { reports.push_back(wendl::exceptionMessage(error)); };
        // Instead of connecting to the object, the callback is kept so that change() can fire it
        // by hand. The empty connection leaves nothing to disconnect. B's callbacks join the same
        // list, so change() reaches both runtimes when B's is open.
        in.changes.push_back([this](QObject *, std::function<void()> onChange) {
            triggers.push_back(std::move(onChange));
            return QMetaObject::Connection();
        });
        in.acquireOwnership = [this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            ++acquisitions;
            // The hook runs in the middle of initialisation, before the lock is awaited, which
            // lets a test alter the surroundings at exactly that point.
            if (onAcquire) {
                onAcquire();
            }
            std::unique_ptr<StorageOwnership> held = co_await acquireStorageOwnership(lockDir.filePath("finding.lock"));
            co_return std::shared_ptr<StorageOwnership>(std::move(held));
        };
        in.feedbackOutput = [](platform::FindingNativeHost &host) { return nativeFindingFeedback(host); };
        return in;
    }
    void open(FindingRuntimeInputs in)
    {
        // Only constructs the runtime. Initialisation starts with ready(), so a test can call that
        // itself and look at how it ends.
        runtime = std::make_shared<FindingRuntime>(std::move(in));
    }
    // A fatal assertion in here returns from this helper and not from the calling test, which then
    // carries on with the failure recorded.
    void openReady()
    {
        open(inputs());
        ASSERT_EQ(finish(wendl::toTask(runtime->ready())), std::nullopt);
        ASSERT_TRUE(runtime->available());
    }
    // B's own runtime over its own engine, closed at the end of the test.
    std::shared_ptr<FindingRuntime> openB(FindingTransport *transport = nullptr)
    {
        engineB.setClockMs(10'000);
        platform::attachHostMessenger(channelsB, engineB);
        // The transport is bound again for B's service, and the optional replacement is applied
        // after that so that it wins.
        FindingRuntimeInputs in = inputs();
        in.database = &node(b).database();
        bindFindingTransport(in, node(b).service());
        if (transport) {
            in.transport = transport;
        }
        in.channels = channelsB.get();
        in.account = node(b).service().meshIdentityId();
        in.localId = bId;
        in.acquireOwnership = [this]() -> QCoro::Task<std::shared_ptr<StorageOwnership>> {
            // A separate lock file, so that both runtimes can hold their storage ownership at the
            // same time. B's acquisition does not raise `acquisitions`, which therefore counts A's
            // alone.
            std::unique_ptr<StorageOwnership> held = co_await acquireStorageOwnership(lockDir.filePath("b.lock"));
            co_return std::shared_ptr<StorageOwnership>(std::move(held));
        };
        runtimeB = std::make_shared<FindingRuntime>(std::move(in));
        // A value here is an error message, so it means that initialisation failed. Callers get
        // null and must assert on it; `runtimeB` stays set, so TearDown still closes it.
        if (finish(wendl::toTask(runtimeB->ready()))) {
            return nullptr;
        }
        return runtimeB;
    }
    void change()
    {
        for (const auto &trigger : triggers) {
            trigger();
        }
    }
    // B's grant to A as B's grant store would announce it.
    FindingControl grantFromB(bool state, std::int64_t revision, const QString &grant)
    {
        return LocalFindingPermission(state, node(b).contacts().verifiedFingerprint(aId), node(b).service().meshIdentityId(), aId,
                                      revision, grant)
            .control();
    }
    // Hands the control straight to A's runtime with the port for B, bypassing the network. The
    // result is nullopt if it was accepted, otherwise the error's message.
    std::optional<QString> receiveFromB(const FindingControl &control)
    {
        return finish(runtime->_receive(node(a).service().finding().findingContactPort(bId), control));
    }

    QString aId;
    QString bId;
    QTemporaryDir lockDir;
    std::shared_ptr<platform::InProcessPlatformChannels> channels = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    FakeLocationSource positions;
    std::shared_ptr<FindingRuntime> runtime;
    std::shared_ptr<platform::InProcessPlatformChannels> channelsB = std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engineB;
    std::shared_ptr<FindingRuntime> runtimeB;
    std::vector<QString> reports;
    std::vector<std::function<void()>> triggers;
    int acquisitions = 0;
    std::function<void()> onAcquire;
};

const QString grantOne = QStringLiteral("fnd000000000000000000001");
const QString grantTwo = QStringLiteral("fnd000000000000000000002");

TEST_F(RuntimeLab, ReadyTwiceInitialisesOnceAndOwnsTheFindingReceiver)
{
    open(inputs());
    // Both calls are made before either is awaited, so the second meets an initialisation still
    // under way and has to share it; a second run would raise `acquisitions` to 2.
    wendl::Future<void> first = runtime->ready();
    wendl::Future<void> second = runtime->ready();
    ASSERT_EQ(finish(wendl::toTask(first)), std::nullopt);
    ASSERT_EQ(finish(wendl::toTask(second)), std::nullopt);
    EXPECT_EQ(acquisitions, 1);
    EXPECT_TRUE(runtime->initialised());
    EXPECT_TRUE(runtime->available());
    // The transport takes one finding receiver at a time. The refusal of a second shows that the
    // runtime's own is attached.
    EXPECT_THROW(node(a).service().finding().attachFindingReceiver(
                     [](FindingContactPort, FindingControl) -> QCoro::Task<> { co_return; }),
                 wendl::WendlError);

    finish(runtime->onClose());
    EXPECT_FALSE(runtime->available());
    // After the close, a control that would have been a valid grant is refused as cancelled.
    EXPECT_EQ(receiveFromB(grantFromB(true, 1, grantOne)), cancelled);
}

TEST_F(RuntimeLab, AnIdentitySwitchDuringInitialisationCancelsItAndAttachesNoReceiver)
{
    FindingRuntimeInputs in = inputs();
    bool switched = false;
    const std::function<QString()> identity = in.identityId;
    // Gives the real identity until the switch and a different 64-character one afterwards. The
    // switch is thrown by the acquisition hook, so initialisation starts under one identity and
    // would finish under another.
    in.identityId = [identity, &switched] { return switched ? QString(64, u'e') : identity(); };
    onAcquire = [&switched] { switched = true; };
    open(std::move(in));
    EXPECT_EQ(finish(wendl::toTask(runtime->ready())), cancelled);
    EXPECT_FALSE(runtime->initialised());
    // Attaching succeeds here, whereas it throws while a runtime holds the receiver. That shows
    // the cancelled initialisation left none behind.
    const auto detach = node(a).service().finding().attachFindingReceiver(
        [](FindingContactPort, FindingControl) -> QCoro::Task<> { co_return; });
    EXPECT_EQ(finish(detach()), std::nullopt);
}

TEST_F(RuntimeLab, TenChangesDuringAPassCostExactlyOneMorePass)
{
    openReady();
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // Completes a refresh before the count is taken, so that work caused by the new grant is not
    // mistaken for work caused by the ten changes.
    ASSERT_EQ(finish(wendl::toTask(runtime->refresh())), std::nullopt);
    // The pass asks the engine for its state because a grant is in force; ten changes arrive
    // while it waits for the answer.
    bool fired = false;
    engine.script("state", [this, &fired](const host::ChannelValue &arguments) {
        // Fires on the first state call alone. The follow-up pass asks for the state again, and
        // changes raised there would call for yet another pass.
        if (!fired) {
            fired = true;
            for (int i = 0; i < 10; ++i) {
                change();
            }
        }
        return host::ChannelReply::success(engine.confirmation("state", arguments));
    });
    const int before = runtime->passes();
    ASSERT_EQ(finish(wendl::toTask(runtime->refresh())), std::nullopt);
    EXPECT_TRUE(fired);
    // One pass for the refresh and one for the ten changes together. A difference of 1 would mean
    // that the changes were lost, and 11 that each had cost its own pass.
    EXPECT_EQ(runtime->passes() - before, 2);
}

TEST_F(RuntimeLab, APassWithoutGrantOrSingleResourceLeavesTheEngineAlone)
{
    openReady();
    engine.clearCalls();
    ASSERT_EQ(finish(wendl::toTask(runtime->refresh())), std::nullopt);
    // With no grant and nothing running, the pass makes no engine call at all, not even the state
    // query that the second half finds once a grant exists.
    EXPECT_TRUE(engine.methods().empty());

    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_EQ(finish(wendl::toTask(runtime->refresh())), std::nullopt);
    const std::vector<std::string> methods = engine.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), "state"), methods.end());
}

TEST_F(RuntimeLab, AGrantWhoseContactIsVerifiedUnderAnotherKeyIsWithdrawnAtTheNextPass)
{
    openReady();
    const auto granted = finish(runtime->setAllowed(bId, true, [] { return true; }));
    ASSERT_EQ(granted, std::nullopt);
    ASSERT_TRUE(runtime->grants()->allows(bId, node(a).contacts().verifiedFingerprint(bId)));

    // Replaces the verified fingerprint after the grant was made under the old one. The change
    // alone is not expected to alter the grant; the refresh that follows is what compares the two.
    restoreVerifiedFingerprint(node(a).contacts(), bId, QString(64, u'e'));
    ASSERT_EQ(finish(wendl::toTask(runtime->refresh())), std::nullopt);
    const auto records = runtime->grants()->records();
    const auto record = records.find(bId);
    ASSERT_NE(record, records.end());
    // Withdrawal keeps the record and turns its state to false, so the entry must still be found.
    EXPECT_FALSE(record->second->state());
}

TEST_F(RuntimeLab, AGrantIsAnnouncedToTheContactWhoseCacheThenHoldsIt)
{
    openReady();
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // Judged on A's side: a grant stays among the pending announcements until it is settled, so an
    // empty list is the sign of success.
    ASSERT_TRUE(runUntil([&] { return runtime->grants()->pendingAnnouncements().isEmpty(); }, std::chrono::seconds(30)))
        << "reports: " << reports.size();
}

TEST_F(RuntimeLab, AnUnreadableUwbPreferenceIsReportedAndFindingRunsWithoutIt)
{
    FeatureStore store(node(a).database());
    const QString account = node(a).service().meshIdentityId();
    // Stored under A's mesh identity, which is also the account in inputs(), and before the
    // runtime opens, so that initialisation meets the broken record.
    ASSERT_EQ(finish(store.put(FindingUwbPreference::namespaceFor(account), QStringLiteral("preference"),
                               QStringLiteral("not a record"))),
              std::nullopt);
    openReady();
    // The error goes to the reporter instead of failing ready(), and granting still works
    // afterwards.
    EXPECT_NE(std::find(reports.begin(), reports.end(), QStringLiteral("Invalid UWB preference record")), reports.end());
    EXPECT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
}

TEST_F(RuntimeLab, LostModeOpensForAGrantedContactAndOnlyOnce)
{
    openReady();
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runtime->canStartLost());
    const auto start = [this] {
        // B is named twice on purpose: the session must merge the duplicates into a single target.
        return runtime->startLost(QStringLiteral("SOS"), [] { return true; }, &node(a).repository().historyGuards(),
                                  &positions, QStringLiteral("Lost"), {bId, bId}, &node(a).sos());
    };
    const std::shared_ptr<FindingLostSession> session = start();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->targets().size(), 1);
    EXPECT_EQ(runtime->lostSession(), session);
    EXPECT_FALSE(runtime->canStartLost());
    // While the first session is open a second start is refused at once, by an exception from the
    // call itself.
    EXPECT_THROW(start(), FeatureAdmissionCancelled);

    finish(wendl::toTask(session->close()));
    // The runtime may let go of the session a little after its close has finished, so this waits
    // for the slot to empty before checking that a new start is possible.
    EXPECT_TRUE(runUntil([&] { return runtime->lostSession() == nullptr; }));
    EXPECT_TRUE(runtime->canStartLost());
}

TEST_F(RuntimeLab, AnUnacknowledgedGrantGoesAgainEvery30SecondsAndAChangeAtOnce)
{
    CountingTransport counting(node(a).service().finding());
    // Set before the runtime opens, so that the first announcement is refused too and stays
    // pending.
    counting.failing = true;
    FindingRuntimeInputs in = inputs();
    in.transport = &counting;
    open(std::move(in));
    ASSERT_EQ(finish(wendl::toTask(runtime->ready())), std::nullopt);
    const auto permissions = [&counting] {
        return std::count_if(counting.sent.begin(), counting.sent.end(), [](const FindingControl &control) {
            return control.method() == FindingMethod::permission;
        });
    };

    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return permissions() == 1; }));
    // 20 s lies within the 30 s interval, so the count has to stay at 1. The wait below adds up to
    // 15 s more, which reaches 35 s and so passes the point where the second send is due.
    pump(std::chrono::seconds(20));
    EXPECT_EQ(permissions(), 1) << "the same record within 30 s";
    // No other change: the announcement's own timer sends it again.
    ASSERT_TRUE(runUntil([&] { return permissions() == 2; }, std::chrono::seconds(15)));
    // The repeat sends the same pending record again and does not queue another.
    EXPECT_EQ(runtime->grants()->pendingAnnouncements().size(), 1);

    // The revocation replaces the pending record and goes without waiting out the interval.
    counting.failing = false;
    ASSERT_EQ(finish(runtime->setAllowed(bId, false, [] { return true; })), std::nullopt);
    // Five seconds is far less than the interval, so a third send in that time must come from the
    // change itself.
    ASSERT_TRUE(runUntil([&] { return permissions() == 3; }, std::chrono::seconds(5)));
    // The fallback of true makes a control that carries no state fail the check as well.
    EXPECT_FALSE(counting.sent.back().state().value_or(true));
    EXPECT_TRUE(runUntil([&] { return runtime->grants()->pendingAnnouncements().isEmpty(); }));
}

TEST_F(RuntimeLab, RevokingWhileTheContactsRingPlaysEndsTheNativeRing)
{
    openReady();
    const std::shared_ptr<FindingRuntime> atB = openB();
    ASSERT_TRUE(atB);
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // B can ring only once it holds A's grant, so the test waits for the announcement to reach B's
    // cache.
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->forPeer(aId) != nullptr; }, std::chrono::seconds(30)));
    ASSERT_EQ(finish(atB->ring(aId, [] { return true; })), std::nullopt);
    // The ring B asked for plays at A, so both the count and the calls checked below are those of
    // A's runtime and engine.
    ASSERT_TRUE(runUntil([&] { return runtime->native()->ringCount() == 1; }, std::chrono::seconds(30)));

    ASSERT_EQ(finish(runtime->setAllowed(bId, false, [] { return true; })), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return runtime->native()->ringCount() == 0; }, std::chrono::seconds(30)));
    const std::vector<std::string> methods = engine.methods();
    // The count alone could fall inside the runtime; the recorded call shows that the engine was
    // told to end the ring.
    EXPECT_NE(std::find(methods.begin(), methods.end(), "closeRing"), methods.end());

}

TEST_F(RuntimeLab, ARingBehindANegativeAnswerIsRefusedAndAGrantedQueryAnswers)
{
    openReady();
    ASSERT_TRUE(openB());
    // A never granted B: B's question gets a negative status, behind which B may not ring.
    const auto question = runtimeB->query(aId, [] { return true; });
    ASSERT_TRUE(runUntil([&] { return question->answer().has_value(); }, std::chrono::seconds(30)));
    // A missing state would read as true here and fail, so the answer has to be an explicit no.
    EXPECT_FALSE(question->answer()->state().value_or(true));
    EXPECT_EQ(finish(runtimeB->ring(aId, [] { return true; }, question)), cancelled);
    // Ringing reports its refusal through the awaited task, while starting a search throws from
    // the call, hence the two kinds of check.
    EXPECT_THROW(runtimeB->startSearch(question, [] { return true; }), FeatureAdmissionCancelled);

    // Once granted, the answer carries the grant and a ticket.
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // A fresh query is needed because the earlier question keeps its negative answer even after
    // the grant.
    const auto again = runtimeB->query(aId, [] { return true; });
    ASSERT_TRUE(runUntil([&] { return again->answer().has_value(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(again->answer()->state().value_or(false));
    EXPECT_TRUE(again->answer()->challenge().has_value());
    // The same call that was refused above now succeeds, with the positive answer behind it.
    EXPECT_EQ(finish(runtimeB->ring(aId, [] { return true; }, again)), std::nullopt);
}

// A's queued ring to B, backed by B's grant (grantOne at revision 5), meets B's next
// announcement.
struct AdviceCase {
    const char *name;
    bool state;
    std::int64_t revision;
    QString grant;
    bool keeps;
};

class RingAdvice : public RuntimeLab, public ::testing::WithParamInterface<AdviceCase> {};

TEST_P(RingAdvice, AnAnnouncementKeepsOrDropsTheQueuedRings)
{
    const AdviceCase &c = GetParam();
    openReady();
    // The ring needs this cached grant to be admitted. It is fed in directly, and B's runtime is
    // not opened in this test, so the ring is still in the outbox when the next announcement
    // arrives.
    ASSERT_EQ(receiveFromB(grantFromB(true, 5, grantOne)), std::nullopt);
    ASSERT_TRUE(runtime->remoteGrants()->forPeer(bId));
    ASSERT_EQ(finish(runtime->ring(bId, [] { return true; })), std::nullopt);
    ASSERT_EQ(runtime->outbox()->pending().size(), 1);

    // The result is deliberately left unchecked: an outdated announcement may be turned away or
    // quietly ignored, and what matters is the queue.
    receiveFromB(grantFromB(c.state, c.revision, c.grant));
    EXPECT_EQ(runtime->outbox()->pending().size(), c.keeps ? 1 : 0);
}

// Revision 5 is the dividing line. At 4 even a revocation is outdated and the ring stays. At 5 a
// revocation drops it, while a repeat of the very same grant changes nothing. At 6 the ring goes
// whatever the announcement says, even if the grant id is unchanged, because the ring was made
// under a revision that has been replaced.
INSTANTIATE_TEST_SUITE_P(
    Announcements, RingAdvice,
    ::testing::Values(AdviceCase{"RevocationAtTheRingsRevision", false, 5, grantOne, false},
                      AdviceCase{"RevocationAbove", false, 6, grantOne, false},
                      AdviceCase{"SameGrantHigherRevision", true, 6, grantOne, false},
                      AdviceCase{"AnotherGrant", true, 6, grantTwo, false},
                      AdviceCase{"LowerRevision", false, 4, grantOne, true},
                      AdviceCase{"TheSameGrant", true, 5, grantOne, true}),
    [](const ::testing::TestParamInfo<AdviceCase> &info) { return std::string(info.param.name); });

TEST_F(RuntimeLab, OperationsRefuseWithoutWhatTheyNeed)
{
    openReady();
    // No query and no grant from B.
    EXPECT_EQ(finish(runtime->ring(bId, [] { return true; })), cancelled);

    // Turns the outcome into text that can be compared: the error's message on refusal, or an
    // empty string if lost mode did start, which would fail each check below.
    const auto startLost = [this](QStringList recipients) -> QString {
        try {
            runtime->startLost(QStringLiteral("SOS"), [] { return true; }, &node(a).repository().historyGuards(),
                               &positions, QStringLiteral("Lost"), std::move(recipients), &node(a).sos());
            return {};
        } catch (...) {
            return wendl::exceptionMessage(std::current_exception());
        }
    };
    QStringList many;
    for (int i = 0; i < 1001; ++i) {
        // Pads the number to 64 hexadecimal digits, so 1000 becomes 61 zeros followed by 3e8. The
        // entries have to differ, since repeated recipients are merged into one.
        many.push_back(QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')));
    }
    EXPECT_EQ(startLost(many), cancelled);
    EXPECT_EQ(startLost({}), cancelled);
    EXPECT_EQ(startLost({bId}), cancelled) << "B was never granted";

    const auto first = runtime->acquireOwnPoint([] { return true; }, &positions);
    ASSERT_TRUE(first);
    // One acquisition of the own position may be open at a time; the second call throws while the
    // first is held.
    EXPECT_THROW(runtime->acquireOwnPoint([] { return true; }, &positions), FeatureAdmissionCancelled);
    finish(wendl::toTask(first->close()));
    // The place may become free a little after the close has finished. A refusal therefore counts
    // as not yet, and the acquisition is tried again until it succeeds or the wait runs out.
    EXPECT_TRUE(runUntil([&] {
        try {
            return runtime->acquireOwnPoint([] { return true; }, &positions) != nullptr;
        } catch (...) {
            return false;
        }
    }));
}


class RadioRuntimeLab : public RuntimeLab {
public:
    // SetUp() asks for this after the object is fully constructed, so the override decides how the
    // nodes are joined.
    bool overRadio() const override { return true; }
    // Signal strength is set per observer and device, so the loops cover both directions of each
    // pair and skip a node observing itself.
    void setRssi(int rssi)
    {
        for (platform::FakeBlePlugin *observer : air.nodes()) {
            for (platform::FakeBlePlugin *device : air.nodes()) {
                if (observer != device) {
                    air.setRssi(observer->address(), device->address(), rssi);
                }
            }
        }
    }
};

TEST_F(RadioRuntimeLab, BsSearchForAProbesOverTheAirAndItsReadingFollowsAsSignal)
{
    // One counter at each end, so that what one side sent can be compared with what the other
    // heard.
    CountingTransport atA(node(a).service().finding());
    CountingTransport atB(node(b).service().finding());
    FindingRuntimeInputs in = inputs();
    in.transport = &atA;
    open(std::move(in));
    ASSERT_EQ(finish(wendl::toTask(runtime->ready())), std::nullopt);
    ASSERT_TRUE(openB(&atB));
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // The weak signal is set before the search begins, so the first reading already belongs to the
    // lowest band of the climb below.
    setRssi(-80);
    const auto question = runtimeB->query(aId, [] { return true; });
    ASSERT_TRUE(runUntil([&] { return question->answer().has_value(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(question->answer()->state().value_or(false));
    // Clears the calls made for the grant and the query, so that the first one recorded afterwards
    // shows how the search starts at A's engine.
    engine.clearCalls();
    const FindingSearchClient::SessionPtr session = runtimeB->startSearch(question, [] { return true; });
    ASSERT_NE(session, nullptr);
    // A's acknowledgement, its engine's indication, then the probe's reply gives B a reading.
    ASSERT_TRUE(runUntil([&] { return session->acknowledged() >= 0; }, std::chrono::seconds(60)));
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.calls().front().method, "prepareSearch");
    ASSERT_TRUE(runUntil([&] { return session->reading().has_value(); }, std::chrono::seconds(60)));

    std::vector<wendl::FindingSignalBand> bands;
    // Seven levels from -80 to -50 in steps of 5, each held for five seconds. The search has to
    // stay current and keep a reading at every one of these 35 checks.
    for (int rssi = -80; rssi <= -50; rssi += 5) {
        setRssi(rssi);
        for (int step = 0; step < 5; ++step) {
            pump(std::chrono::seconds(1));
            ASSERT_TRUE(session->current()) << rssi;
            const std::optional<wendl::FindingSignalReading> reading = session->reading();
            ASSERT_TRUE(reading) << rssi;
            // A band is added when it differs from the last one, so a steady band appears once. A
            // reading that fell back would add another entry, so the expected list also proves
            // that the bands never went backwards during the climb.
            if (bands.empty() || bands.back() != reading->band) {
                bands.push_back(reading->band);
            }
        }
    }
    EXPECT_EQ(bands, (std::vector{wendl::FindingSignalBand::cold, wendl::FindingSignalBand::warm,
                                  wendl::FindingSignalBand::hot}));
    // B's probes over the air reach A, whose replies reach B (one may still be on its way).
    EXPECT_GE(atB.sentCount(FindingMethod::probe), 1);
    EXPECT_GE(atA.heardCount(FindingMethod::probe), 1);
    EXPECT_LE(atA.heardCount(FindingMethod::probe), atB.sentCount(FindingMethod::probe));
    EXPECT_GE(atB.heardCount(FindingMethod::probeReply), 1);
    EXPECT_LE(atB.heardCount(FindingMethod::probeReply), atA.sentCount(FindingMethod::probeReply));
    // A single query and a single status show that the search runs on the question already
    // answered and does not ask again.
    EXPECT_EQ(atA.heardCount(FindingMethod::query), 1);
    EXPECT_EQ(atB.heardCount(FindingMethod::status), 1);
    EXPECT_GE(atB.heardCount(FindingMethod::searchAck), 1);

    // B stops: A's indication ends.
    runtimeB->searchClient()->stop(session);
    // The stop is made at B, and A learns of it over the radio, so A's side is polled until no
    // search is left there.
    ASSERT_TRUE(runUntil([&] { return runtime->searchReceiver()->operations() == 0; }, std::chrono::seconds(60)));
    bool closed = false;
    for (const auto &call : engine.calls()) {
        closed = closed || call.method == "closeSearch";
    }
    EXPECT_TRUE(closed);
    // Covers both runtimes, as they share the reporter. The message after the check is built only
    // on failure, when the list has a first entry to read.
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
    // The counting transports go with this test: the runtimes close first.
    for (std::shared_ptr<FindingRuntime> *open : {&runtime, &runtimeB}) {
        EXPECT_EQ(finish((*open)->onClose()), std::nullopt);
        open->reset();
    }
}

} // namespace
} // namespace wendloper::test
