// The ringing side over real grants on a SQLite file, the journal and the native bridge on the
// in-memory engine: refusals, a ring played and answered, stops, a newer contact's ring, a revoked
// grant, and a native close that failed.
#include "service/finding/finding_ring_receiver.h"

#include "finding_store_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/platform_channels.h"
#include "repository/database.h"
#include "testing/fake_finding_engine.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <map>

namespace wendloper {
namespace {

using host::ChannelMap;
using host::ChannelReply;
using host::ChannelValue;
using test::fingerprintOf;
using test::findingOwner;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::errorText;
using wendl::test::run;
using Grant = FindingPermissionRepository::Grant;

const QString alice = QStringLiteral("alice");
const QString bob = QStringLiteral("bob");

// Grants, journal and bridge are wired together here around one receiver. The inherited store
// fixture is constructed before the fields below, so their initialisers can already use its store,
// service, account and clock.
struct ReceiverLab : test::FindingStoreFixture, ::testing::Test {
    // One answer the receiver sent, with the peer whose port it went out on.
    struct Ack {
        QString peer;
        FindingControl control;
    };

    // The order matters: the engine has to be attached to the channels before the bridge is
    // initialised over them, and the grants are made ready last so that a test can change them at
    // once.
    ReceiverLab()
    {
        standing.insert(alice, fingerprintOf('1'));
        standing.insert(bob, fingerprintOf('2'));
        engine.setClockMs(10'000);
        platform::attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            findingOwner, [this](std::exception_ptr error) { reports.push_back(errorText(error)); },
            [] { return true; }, *channels, true, time);
        EXPECT_TRUE(run(bridge->initialize()));
        // Tests compare the engine's complete call list with exact values, so whatever
        // initialisation recorded is dropped first.
        engine.clearCalls();
        run(grants->ready());
    }
    // Pending work settles while receiver and bridge still exist. The receiver goes before the
    // bridge because its callbacks dereference the bridge, and the engine is detached once neither
    // is left to call it.
    ~ReceiverLab() override
    {
        wendl::test::settle();
        receiver.reset();
        bridge.reset();
        platform::detachHostMessenger(*channels, engine);
    }

    // The port permits everything and carries the fingerprint the fixture holds for the peer, so a
    // refusal in these tests comes from the grants and not from the port. Answers land in `acks`
    // in the order they were sent.
    FindingContactPort port(const QString &peer)
    {
        FindingContactPort contact;
        contact.peer = peer;
        contact.fingerprint = standing.value(peer);
        contact.allowed = [] { return true; };
        contact.send = [this, peer](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            acks.push_back({peer, control});
            co_return;
        };
        return contact;
    }
    // With `allowed` false this withdraws the peer's grant. The change is finished when the call
    // returns, so the next control is judged against it.
    Grant allow(const QString &peer, bool allowed = true)
    {
        return run(grants->_setAllowed(peer, allowed, [] { return true; }));
    }
    // Grant id and revision are copied from the grant, which must therefore be present. Two calls
    // without an id give the same id, so a second, independent ring needs one of its own. The
    // state is left unset, because these controls are requests and not answers.
    static FindingControl control(const Grant &grant, FindingMethod method, std::int64_t sequence,
                                  QString id = QStringLiteral("RZaz09-_AZaz09-_AZaz09-_"))
    {
        FindingControl::Options options;
        options.grant = grant->grant();
        options.sequence = sequence;
        return FindingControl(std::move(id), method, grant->revision(), options);
    }
    // Runs until the receiver's own task ends, and an error it throws comes out here, which the
    // expectError checks rely on. The answer may be sent later than that, hence waitForAcks.
    void receive(const QString &peer, const FindingControl &control)
    {
        run(receiver->receive(port(peer), control));
    }
    void waitForAcks(std::size_t count)
    {
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return acks.size() >= count; }, 10000)) << acks.size();
        // The wait ends as soon as `count` is reached; settling afterwards gives a surplus answer
        // the chance to show up too.
        wendl::test::settle();
    }
    // Picks one ring's native calls out of the shared list by their token, in call order; calls
    // without a token are skipped. When bob's ring replaces alice's, the engine's list mixes both,
    // while this still gives four calls for alice's token and two for bob's.
    std::vector<std::string> callsFor(const QString &token) const
    {
        std::vector<std::string> out;
        for (const auto &call : engine.calls()) {
            const ChannelValue *named = call.arguments.find("token");
            if (named && *named == ChannelValue(token.toStdString())) {
                out.push_back(call.method);
            }
        }
        return out;
    }

    // Field order counts from here on: the receiver, declared last, copies the journal and the
    // grants while it is being built, so both must exist by then.
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    // Null until the constructor body fills it. The receiver's callbacks capture `this` and look
    // the bridge up when called, so building them earlier does no harm.
    std::unique_ptr<platform::FindingNativeHost> bridge;
    std::shared_ptr<FindingPermissionRepository> grants =
        std::make_shared<FindingPermissionRepository>(findingOwner, store, checks());
    // The account is read through the callback at the time of use, so a test that changes the
    // fixture's `account` changes what the journal sees.
    std::shared_ptr<FindingRingJournal> journal =
        std::make_shared<FindingRingJournal>([this] { return account; }, *service, findingOwner);
    platform::FindingPresentation presentation{QStringLiteral("Ringing"), QStringLiteral("A contact rings you"),
                                               QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
    std::vector<QString> reports;
    std::vector<Ack> acks;
    // Ties the journal's work to the native side: for a ring that may play, the first callback
    // reserves it on the bridge and hands over the callback for its end. Errors with no caller to
    // take them arrive in `reports` as text.
    std::shared_ptr<FindingRingReceiver> receiver = std::make_shared<FindingRingReceiver>(
        [this](const FindingRingJournal::Work &work, FindingRingReceiver::EndCallback end) {
            return bridge->reserveRing(presentation, std::move(end), []() -> QCoro::Task<> { co_return; }, work);
        },
        journal, [this] { return bridge->available(); },
        [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, grants, [] { return true; });
};

// Three rings fail on one point each: an outdated revision, a peer without a grant, and a changed
// fingerprint. The refusal is an ordinary answer with state false and not an error, whereas a
// method that is no ring request at all throws.
TEST_F(ReceiverLab, RingsWithoutAMatchingGrantAreAnsweredFalseAndNothingRings)
{
    allow(alice);
    allow(alice, false);
    const Grant grant = allow(alice);
    FindingControl::Options options;
    options.grant = grant->grant();
    // Same grant id, but a revision one below the current one, as a contact would send it that has
    // not learned of the latest change.
    const FindingControl older(QStringLiteral("RZaz09-_AZaz09-_AZaz09-_"), FindingMethod::ring, grant->revision() - 1,
                               options);
    receive(alice, older);
    // bob has no grant.
    receive(bob, control(grant, FindingMethod::ring, 0));
    // alice's grant under another fingerprint.
    FindingContactPort other = port(alice);
    other.fingerprint = fingerprintOf('7');
    run(receiver->receive(other, control(grant, FindingMethod::ring, 0)));
    waitForAcks(3);
    for (const Ack &ack : acks) {
        EXPECT_EQ(ack.control.method(), FindingMethod::ringAck);
        // The state is optional, so this passes for a state that is present and false, and fails
        // for an answer without any state.
        EXPECT_EQ(ack.control.state(), false);
    }
    // The refusals come before the native side is touched: not even prepareRing was called.
    EXPECT_TRUE(engine.calls().empty());
    wendl::test::expectError<wendl::ArgumentError>([&] { receive(alice, control(grant, FindingMethod::stop, 0)); },
                                                   QStringLiteral("Not a finding ring request"));
}

TEST_F(ReceiverLab, ARingPlaysIsAnsweredAndItsStopEndsIt)
{
    const Grant grant = allow(alice);
    const FindingControl ring = control(grant, FindingMethod::ring, 0);
    receive(alice, ring);
    waitForAcks(1);
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing"}));
    EXPECT_EQ(acks[0].control.id(), ring.id());
    EXPECT_EQ(acks[0].control.state(), true);
    // The operation stays active after the answer, since the ring goes on playing until something
    // stops it.
    ASSERT_TRUE(receiver->activeOperation());
    // The same ring again once it sounded: answered from the journal, nothing new plays.
    receive(alice, ring);
    waitForAcks(2);
    EXPECT_EQ(acks[1].control.state(), true);
    EXPECT_EQ(receiver->operations().size(), 1u);

    // The stop carries the ring's id, which ties it to the playing operation, and the next
    // sequence. Its answer repeats that sequence, so sequence 0 answers the ring and 1 the stop.
    const FindingControl stop = control(grant, FindingMethod::ringStop, 1, ring.id());
    receive(alice, stop);
    waitForAcks(3);
    EXPECT_EQ(acks[2].control.sequence(), 1);
    EXPECT_EQ(acks[2].control.state(), true);
    // This is the full history, so it also shows that the repeated ring added no native call, and
    // that the fence comes before the close.
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    EXPECT_TRUE(receiver->operations().empty());
    EXPECT_TRUE(journal->activeWorks().isEmpty());
    // The message after `<<` is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
}

// The stop is made to arrive in the gap between the native sound and the journal's record of it.
// The ring has sounded by then, yet its answer must be false because it was stopped before its
// completion was written.
TEST_F(ReceiverLab, AStopBeforeTheRingsCompletionIsRecordedAnswersTheRingFalseAndTheStopTrue)
{
    const Grant grant = allow(alice);
    const FindingControl ring = control(grant, FindingMethod::ring, 0);
    // Once the ring sounds, the database is held: its completion waits while the stop arrives.
    const std::shared_ptr<Database> database = run(service->database());
    wendl::Completer<void> gate;
    // Empty until soundRing is called, so it also tells the test that the ring got that far.
    std::optional<wendl::Future<void>> holding;
    // The transaction is started before the native reply is returned, so it is ahead of the
    // journal's write of the completion, which then has to wait until the gate opens. The reply
    // itself is the usual confirmation, leaving the delay in the database as the one difference.
    engine.script("soundRing", [&](const ChannelValue &arguments) {
        holding = wendl::share(database->transaction(
            [future = gate.future()](DatabaseTransaction &) -> QCoro::Task<> { co_await future; }));
        return ChannelReply::success(engine.confirmation("soundRing", arguments));
    });
    receive(alice, ring);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return holding.has_value(); }, 10000));
    wendl::test::settle();
    // Still no answer although the sound succeeded: the receiver answers after the journal has
    // recorded the result, not before.
    EXPECT_TRUE(acks.empty());
    // Started without run(), which would wait for the stop to end while the gate that may hold it
    // up is opened further down.
    const wendl::Future<void> stopping =
        wendl::share(receiver->receive(port(alice), control(grant, FindingMethod::ringStop, 1, ring.id())));
    gate.complete();
    waitForAcks(2);
    EXPECT_FALSE(stopping.hasError());
    // Keyed by sequence, because the two answers may come in either order. A missing state counts
    // as true, so the ring's expected false cannot come from an answer that carries no state.
    std::map<std::int64_t, bool> answers;
    for (const Ack &ack : acks) {
        EXPECT_EQ(ack.control.id(), ring.id());
        answers[ack.control.sequence()] = ack.control.state().value_or(true);
    }
    EXPECT_EQ(answers, (std::map<std::int64_t, bool>{{0, false}, {1, true}}));
    EXPECT_EQ(engine.methods(), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    // The answers can go out before the operation is removed, so its removal is waited for
    // separately.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return receiver->operations().empty(); }, 10000));
    EXPECT_TRUE(journal->activeWorks().isEmpty());
    EXPECT_TRUE(reports.empty()) << reports.front().toStdString();
}

// Two ways a ring ends without a stop from its own contact. In both the native side must see fence
// and close for the right token, and the journal must not keep the ended work.
TEST_F(ReceiverLab, ANewerContactsRingStopsThePlayingOneAndARevokedGrantStopsItsRing)
{
    const Grant first = allow(alice);
    const Grant second = allow(bob);
    receive(alice, control(first, FindingMethod::ring, 0));
    waitForAcks(1);
    // Read now, since activeOperation() will name bob's ring after the next receive.
    const QString aliceToken = receiver->activeOperation()->work()->token();
    receive(bob, control(second, FindingMethod::ring, 0, QStringLiteral("SZaz09-_AZaz09-_AZaz09-_")));
    waitForAcks(2);
    EXPECT_EQ(acks[1].peer, bob);
    EXPECT_EQ(acks[1].control.state(), true);
    // By the time bob has his answer, alice's ring is already closed, so two rings are not left
    // open side by side.
    EXPECT_EQ(callsFor(aliceToken), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    ASSERT_EQ(receiver->operations().size(), 1u);
    const QString bobToken = receiver->activeOperation()->work()->token();
    EXPECT_EQ(callsFor(bobToken), (std::vector<std::string>{"prepareRing", "soundRing"}));
    EXPECT_EQ(journal->activeWorks().size(), 1);

    allow(bob, false);
    // The grant was withdrawn in the repository; this call makes the receiver compare its running
    // rings with the grants again. No control came from bob, so there is no answer to wait for and
    // the test watches the operations instead.
    receiver->retireInvalid();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return receiver->operations().empty(); }, 10000));
    EXPECT_EQ(callsFor(bobToken), (std::vector<std::string>{"prepareRing", "soundRing", "fenceRing", "closeRing"}));
    EXPECT_TRUE(journal->activeWorks().isEmpty());
}

TEST_F(ReceiverLab, AFailedNativeCloseBlocksRingsUntilTheNextRetirementClosesItAgain)
{
    const Grant grant = allow(alice);
    const FindingControl ring = control(grant, FindingMethod::ring, 0);
    receive(alice, ring);
    waitForAcks(1);
    // The reply is a success that holds just a version and no confirmation of the close. The
    // receiver must not take the bare success for a released ring.
    engine.script("closeRing", [](const ChannelValue &) { return ChannelReply::success(ChannelMap{{"version", 1}}); });
    // The failed close does not come out of this call; it reaches the report callback, which is
    // why the test waits on `reports`.
    receive(alice, control(grant, FindingMethod::ringStop, 1, ring.id()));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !reports.empty(); }, 10000));
    EXPECT_EQ(reports.front(), QStringLiteral("StateError: Finding native ring release unconfirmed"));
    EXPECT_FALSE(receiver->available());
    const FindingControl next = control(grant, FindingMethod::ring, 2, QStringLiteral("SZaz09-_AZaz09-_AZaz09-_"));
    // While the old ring is unconfirmed a new one gets an exception and no false answer: the
    // receiver cannot tell whether the native side is still occupied.
    wendl::test::expectError<wendl::StateError>([&] { receive(alice, next); },
                                                QStringLiteral("Finding native preparation unavailable"));

    // Brings back the engine's own reply, so that the retry started by retireInvalid() can be
    // confirmed.
    engine.unscript("closeRing");
    receiver->retireInvalid();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return receiver->operations().empty(); }, 10000));
    // The last native call is the repeated close, and it carries attempt 1.
    EXPECT_EQ(*engine.calls().back().arguments.find("attempt"), ChannelValue(1));
    // The stop that could not be carried out holds no journal work either.
    EXPECT_TRUE(journal->activeWorks().isEmpty());
    EXPECT_TRUE(receiver->available());
    // Counted at this point, so the check below does not depend on whether the failed stop was
    // answered.
    const std::size_t answered = acks.size();
    // The very control that was refused above is accepted now, so its refusal left nothing behind
    // that would make it count as used.
    receive(alice, next);
    waitForAcks(answered + 1);
    EXPECT_EQ(acks.back().control.id(), next.id());
    EXPECT_EQ(acks.back().control.state(), true);
}

} // namespace
} // namespace wendloper
