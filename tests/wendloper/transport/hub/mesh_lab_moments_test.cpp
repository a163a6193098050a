// Contact moments on whole nodes: the real sociable and moment runtimes over SQLite files, login
// controllers and age gates, contacts paired over the mesh on hub links. Publishing, withdrawing,
// synchronising on a new session, asking for a session when a contact comes into reach, reading
// one contact's moments, and choosing an audience.
#include "mesh_lab.h"
#include "testing/transport_service_test_access.h"

#include "service/moments/contact_moment_reading.h"
#include "service/moments/contact_moments.h"
#include "service/moments/moment_audience.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "transport/features/feature_ports.h"
#include "transport/noise/mesh_noise_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "transport/features/contact_moment_port.h"
#include "service/social/sociable_mode_endpoint.h"

#include "features/social/social_profile_control.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;
using test::c;
// Takes moments through whole nodes, from choosing an audience to reading the stored rows on both
// sides. build() links, starts and pairs the nodes; planFor() turns contacts into a plan,
// publish() and withdraw() run it through a node's runtime, and rows() and receivedFrom() read the
// stores back. Delivery is asynchronous, so tests wait with runUntil() for a row to appear and use
// pump() where they must show that nothing comes. Some tests go beneath this to ports, lifetimes
// and the envelope route, others above it to the audience selection and the reading of one
// contact. The order of starting and pairing matters, because a session made before sociable mode
// exists does not carry moments.
constexpr int d = 3;

// The check to pass wherever a test wants no cancellation; tests of stale checks supply their own
// lambda.
const auto always = [] { return true; };

// Makes a new action whose check holds for good. Tests call it once per operation and do not reuse
// an action.
SocialProfileActionPtr gesture()
{
    return std::make_shared<SocialProfileAction>(always);
}

class MomentLab : public test::MeshLab {
protected:
    // Adults with the terms accepted and sociable mode on, every node after the first joined to
    // the first on the hub; the first is paired with each over the mesh.
    void build(int count, bool pair = true)
    {
        for (int i = 0; i < count; ++i) {
            add();
        }
        // The links form a star: the other nodes reach the first one directly but have no link
        // among themselves.
        for (int i = 1; i < count; ++i) {
            bleLink(a, i);
        }
        // Has to come before pairing. A session announces sociable support when it is made, so
        // pairing first would leave the contacts without moment ports, as the test on contacts
        // without sociable support shows.
        for (int i = 0; i < count; ++i) {
            start(i);
        }
        if (pair) {
            for (int i = 1; i < count; ++i) {
                ASSERT_TRUE(meshPair(a, i));
            }
        }
    }

    // Serves the first start and the start after restart() alike. The order is fixed: terms and
    // age are settled, then the runtimes are installed, then the moment store is awaited, and only
    // then does the mode go on.
    void start(int at)
    {
        // After a restart the terms and the age stay decided.
        if (!node(at).policy().termsAccepted()) {
            ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
        }
        if (!node(at).ageGate().decisionSettled()) {
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        }
        node(at).installSociable();
        // The runtime pointer is checked before its first use below; the number of collected
        // errors is printed to help when installing failed.
        ASSERT_TRUE(node(at).moments()) << node(at).socialErrors.size();
        ASSERT_EQ(finish(node(at).moments()->ready()), std::nullopt);
        ASSERT_EQ(setSociableMode(at, true), std::nullopt);
    }

    std::shared_ptr<SociableFeatureRuntime> sociableOf(int at)
    {
        return node(at).services().readShared<SociableFeatureRuntime>();
    }

    ContactMomentRuntime &moments(int at) { return *node(at).moments(); }
    QString id(int at) { return node(at).contactIdOfSelf(); }

    // A plan over the given contacts of `at`, chosen in that order.
    std::shared_ptr<MomentAudiencePlan> planFor(int at, const std::vector<int> &to)
    {
        // The outer loop runs over `to`, so the choices are toggled in the caller's order and not
        // in that of the candidates: {d, b, c} puts d first. A peer that is not offered is passed
        // over silently, and one listed twice would be toggled off again. With nothing chosen the
        // result is null.
        MomentAudienceSelection selection(sociableOf(at));
        for (const int peer : to) {
            for (const MomentAudienceChoicePtr &choice : selection.candidates()) {
                if (choice->audience().id() == id(peer)) {
                    selection.toggle(choice);
                }
            }
        }
        return selection.confirm();
    }

    // Publishes and answers the runtime's answer, or none with the error's text in `failure`.
    std::optional<bool> publish(int at, const std::shared_ptr<MomentAudiencePlan> &plan, QString text,
                                QString *failure = nullptr)
    {
        // Three outcomes: the runtime's own answer, none with a text for an error, and none with
        // `failure` untouched when 30 seconds pass. Comparing with true therefore fails on a
        // timeout, an error and a refusal alike, while false stands only for a refusal without an
        // error.
        wendl::Future<bool> done = wendl::share(moments(at).publish(gesture(), plan, std::move(text)));
        if (!runUntil([&] { return done.isReady(); }, 30s)) {
            return std::nullopt;
        }
        if (done.hasError()) {
            if (failure) {
                *failure = wendl::exceptionMessage(done.error());
            }
            return std::nullopt;
        }
        return done.result();
    }

    std::optional<bool> withdraw(int at, const StoredMoment &moment, QString *failure = nullptr)
    {
        // Same outcomes as publish(), except that the error text comes from describeException(),
        // so the two texts need not have the same form.
        wendl::Future<bool> done = wendl::share(moments(at).withdraw(moment, gesture()));
        if (!runUntil([&] { return done.isReady(); }, 30s)) {
            return std::nullopt;
        }
        if (done.hasError()) {
            if (failure) {
                *failure = wendl::describeException(done.error());
            }
            return std::nullopt;
        }
        return done.result();
    }

    // The rows of a store page: active ones, or with `outgoing` the own rows that hold a packet.
    std::vector<StoredMoment> rows(int at, bool outgoing = false)
    {
        std::vector<StoredMoment> found;
        std::optional<QString> cursor;
        // The first page is asked for without a cursor, and each page names the next until one
        // names none. If a page fails, the test is marked failed and the rows gathered so far are
        // returned.
        do {
            wendl::Future<MomentPage> page = wendl::share(moments(at).store().page(cursor, true, outgoing));
            // receivedFrom() serves as a runUntil() condition in many tests, so this wait often
            // runs inside another one.
            if (!runUntil([&] { return page.isReady(); }) || page.hasError()) {
                ADD_FAILURE() << "the page did not load";
                return found;
            }
            for (const StoredMoment &moment : page.result().items) {
                found.push_back(moment);
            }
            cursor = page.result().next;
        } while (cursor);
        return found;
    }

    // Received rows of `at` from `from`.
    std::vector<StoredMoment> receivedFrom(int at, int from)
    {
        // Reads active rows only, so a moment that its author has withdrawn no longer counts.
        // Tests use an empty result as the sign that a withdrawal arrived.
        std::vector<StoredMoment> found;
        for (const StoredMoment &moment : rows(at)) {
            if (moment.content.author == id(from)) {
                found.push_back(moment);
            }
        }
        return found;
    }

    // Counts every secure datagram the spy has recorded, whatever it carries. Zero thus proves
    // that no moment came, while a count of three is only a lower bound. Tests clear the spy first
    // so that earlier traffic stays out.
    int momentFrames(int at)
    {
        int frames = 0;
        for (const wendl::MeshRouterSpy::Delivery &delivery : node(at).spy().deliveries()) {
            if (delivery.frameType() == wendl::BinaryFrameType::secureDatagram) {
                ++frames;
            }
        }
        return frames;
    }
};

TEST_F(MomentLab, PublishingToThreeContactsStoresThreeRowsAndEachContactGetsItsOwnPacket)
{
    build(4);
    const std::shared_ptr<MomentAudiencePlan> plan = planFor(a, {d, b, c});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->choices().size(), 3u);
    EXPECT_EQ(plan->choices().front()->audience().id(), id(d)) << "the order of choosing is kept";
    // Read before publishing, from the database's clock. The deadlines below must lie exactly
    // 86'400'000'000 microseconds, one day, after it, so the comparison holds only if that clock
    // stands still until the deadline is fixed.
    const wendl::Timestamp before = node(a).database().incomingFileNow();
    ASSERT_EQ(publish(a, plan, QStringLiteral("At the lake")), true);

    const std::vector<StoredMoment> own = rows(a, true);
    ASSERT_EQ(own.size(), 3u);
    // A set folds equal references together, so three rows that share one leave a single entry.
    std::set<QString> references;
    for (const StoredMoment &moment : own) {
        references.insert(moment.content.reference);
        EXPECT_EQ(moment.deadline.micros() - before.micros(), 86'400'000'000);
    }
    EXPECT_EQ(references.size(), 1u) << "one reference for the whole publication";

    for (const int contact : {b, c, d}) {
        ASSERT_TRUE(runUntil([&] { return receivedFrom(contact, a).size() == 1; }, 30s))
            << contact;
        const StoredMoment received = receivedFrom(contact, a).front();
        // Each contact sees only itself as the audience and learns nothing from its packet about
        // the other two.
        EXPECT_EQ(received.content.audience, wendl::MomentAudience::contact(id(contact)));
        EXPECT_EQ(received.content.text, QStringLiteral("At the lake"));
        EXPECT_EQ(received.content.reference, *references.begin());
    }
    EXPECT_TRUE(node(a).socialErrors.empty());
}

TEST_F(MomentLab, AWithdrawalKeepsTheDeadlineReachesTheContactAndASecondOneSignsNothing)
{
    build(2);
    ASSERT_EQ(publish(a, planFor(a, {b}), QStringLiteral("Soon gone")), true);
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    // Kept from before the withdrawal, since both withdrawals are asked for with this row and its
    // deadline is compared later.
    const StoredMoment published = rows(a, true).front();

    ASSERT_EQ(withdraw(a, published), true);
    // The receiver's row leaves the active rows once the withdrawal arrives.
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).empty(); }, 30s));
    const std::vector<StoredMoment> outgoing = rows(a, true);
    // The withdrawal takes the publication's place in the store: still one outgoing row, now with
    // the other operation and the old deadline. Withdrawing does not prolong a moment.
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing.front().content.operation, wendl::MomentOperation::withdrawal);
    EXPECT_EQ(outgoing.front().deadline, published.deadline);

    // Lets the traffic of the first withdrawal run out before the spy is cleared, or its frames
    // would be counted against the second.
    pump(5s);
    node(b).spy().clear();
    // The repeated call still answers true, so the answer alone does not tell whether anything was
    // sent; the frame count does.
    ASSERT_EQ(withdraw(a, published), true);
    pump(5s);
    EXPECT_EQ(momentFrames(b), 0) << "nothing signed or sent again";
}

// After B restarts, A's session from before is stale and B tells A so; A asks for a mesh session
// beside the LAN session the two nodes also hold, since moments ride the mesh session alone.
TEST_F(MomentLab, ASessionComingUpOffersEveryMomentAgainAndTheStoreKeepsOneRowEach)
{
    build(2);
    for (const QString &text : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
        ASSERT_EQ(publish(a, planFor(a, {b}), text), true);
    }
    // All three must be in B's store before the restart; otherwise a late first delivery could
    // pass for the second offer.
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 3; }, 30s));

    // B restarts: A asks for a session with B, whose store already holds each moment once, and
    // offers each moment once more in one synchronisation.
    hub->disconnect(bleLinkId(a, b));
    restart(b);
    start(b);
    // Cleared after B has started and before the link returns, so the count holds only what comes
    // over the new link.
    node(b).spy().clear();
    bleLink(a, b);
    // Waits for at least three frames, one for each moment. The long limit covers the time A needs
    // to learn that its session is stale and to get a new one.
    ASSERT_TRUE(runUntil([&] { return momentFrames(b) >= 3; }, 300s)) << momentFrames(b);
    // A has one contact and ends with one port, however many sessions came and went.
    EXPECT_EQ(TransportServiceTestAccess::featurePorts(node(a).service()).get<FeatureKind::contactMoments>()->ports().size(), 1);
    EXPECT_EQ(receivedFrom(b, a).size(), 3u) << "the store keeps one row per moment";
    // B refuses only what came over the stale session (and tells A so).
    EXPECT_FALSE(node(b).dataErrors().empty());
    for (const QString &error : node(b).dataErrors()) {
        EXPECT_EQ(error, QStringLiteral("No matching Noise session"));
    }
}

TEST_F(MomentLab, AContactComingIntoReachGetsASessionOnlyWhenSomethingIsPendingAndAfterARestart)
{
    build(3);
    // Apart: C's link goes, and A publishes to C while it cannot reach it.
    hub->disconnect(bleLinkId(a, c));
    pump(100s); // the direct link's handle lapses
    // Publishing succeeds although C is out of reach: the moment is stored first and delivered
    // when a way opens.
    ASSERT_EQ(publish(a, planFor(a, {c}), QStringLiteral("While apart")), true);
    pump(5s);
    EXPECT_TRUE(receivedFrom(c, a).empty());

    // B's link is cut as well, so A restarts with nobody in reach and the two contacts can come
    // back one after the other.
    hub->disconnect(bleLinkId(a, b));
    restart(a);
    start(a);
    bleLink(a, b);
    // Taken before C is back. The later comparison allows fewer sessions on B but not more, since
    // A has nothing to deliver there.
    const int sessionsOfB = node(b).service().meshNoiseSessions();
    bleLink(a, c);
    // The session A asks for comes up; the moment goes once a port to C holds (a link handle made
    // while the alias settles may lapse first: the next refresh makes a new port).
    ASSERT_TRUE(runUntil([&] { return receivedFrom(c, a).size() == 1; }, 150s));
    EXPECT_EQ(receivedFrom(c, a).front().content.text, QStringLiteral("While apart"));
    // B, with nothing pending, was asked for no session.
    EXPECT_LE(node(b).service().meshNoiseSessions(), sessionsOfB);
    EXPECT_FALSE(TransportServiceTestAccess::meshNoise(node(a).service()).holds(id(b)));

    // C's reading of A shows it.
    auto reading = std::make_shared<ContactMomentReading>(node(c).services().readShared<ContactMomentRuntime>(), id(a));
    // Two conditions, because the reading reports being ready and loading a page separately. The
    // other tests of a reading wait in the same way.
    ASSERT_TRUE(runUntil([&] { return reading->ready().isReady() && !reading->loading(); }));
    ASSERT_EQ(reading->items().size(), 1u);
    EXPECT_FALSE(reading->items().front()->own());
    ASSERT_EQ(finish(reading->onClose()), std::nullopt);
}

TEST_F(MomentLab, PortsFollowTheBindingTheListsAndTheKeys)
{
    build(2);
    TransportService &transport = node(a).service();
    const std::shared_ptr<ContactMomentEndpoint> endpoint = moments(a).endpoint();
    const std::shared_ptr<ContactMomentPort> port = transport.moments().connectedContactMomentPort(endpoint, id(b));
    ASSERT_TRUE(port);
    EXPECT_TRUE(transport.moments().ownsContactMomentPort(endpoint, port));
    // Compares the shared pointers themselves: asking again must return the same port and not an
    // equal new one.
    EXPECT_EQ(transport.moments().connectedContactMomentPort(endpoint, id(b)), port) << "the cached port";

    // A second endpoint cannot attach while one is.
    auto second = std::make_shared<ContactMomentEndpoint>(
        sociableOf(a)->endpoint(), id(a), [] { return MomentCheck(always); },
        [](std::shared_ptr<ContactMomentReceipt>) -> QCoro::Task<> { co_return; },
        [](std::shared_ptr<ContactMomentPort>) -> QCoro::Task<> { co_return; },
        [](QString) -> QCoro::Task<> { co_return; });
    try {
        transport.moments().attachContactMoments(second);
        ADD_FAILURE() << "attached twice";
    } catch (const wendl::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Moment endpoint unavailable"));
    }
    EXPECT_FALSE(transport.moments().connectedContactMomentPort(second, id(b))) << "a foreign endpoint gets no port";

    // Muting anyone replaces the binding's generation: the port is stale for good.
    ASSERT_EQ(finish(node(a).policy().mute(QStringLiteral("someone"), true)), std::nullopt);
    EXPECT_FALSE(port->current());
    ASSERT_EQ(finish(node(a).policy().mute(QStringLiteral("someone"), false)), std::nullopt);
    EXPECT_FALSE(port->current()) << "even after the change is undone";
    const std::shared_ptr<ContactMomentPort> fresh = transport.moments().connectedContactMomentPort(endpoint, id(b));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, port);

    // A rotated discovery identity retires every port.
    ASSERT_EQ(finish(wendl::toTask(TransportServiceTestAccess::discovery(transport).rotate(true))), std::nullopt);
    EXPECT_FALSE(fresh->current());

    // An author refuses a stale check at once.
    EXPECT_THROW(transport.moments().prepareContactMomentAuthor(endpoint, id(b), [] { return false; }),
                 wendl::MomentOperationCancelled);
}

TEST_F(MomentLab, ASendWithALifetimeOutsideADayIsCancelledAndTheRouterSeesOnlyShrinkingLifetimes)
{
    build(2);
    TransportService &transport = node(a).service();
    const std::shared_ptr<ContactMomentEndpoint> endpoint = moments(a).endpoint();
    ASSERT_EQ(publish(a, planFor(a, {b}), QStringLiteral("Timed")), true);
    ASSERT_TRUE(runUntil([&] { return receivedFrom(b, a).size() == 1; }, 30s));
    const StoredMoment own = rows(a, true).front();
    const std::shared_ptr<ContactMomentPort> port = transport.moments().connectedContactMomentPort(endpoint, id(b));
    ASSERT_TRUE(port);
    // The lifetime is given as a callback that the port asks during the send. A nullopt means that
    // the send went through; any text, even an empty one, means that it ended in an error.
    const auto sendWith = [&](wendl::Micros lifetime) {
        return finish(port->send(own.moment, [lifetime] { return lifetime; }, always));
    };
    // The accepted range runs from above zero up to and including 86'400'000'000 microseconds; one
    // more, zero and a negative value are refused.
    EXPECT_EQ(sendWith(86'400'000'001us), QString()) << "a day and a microsecond";
    EXPECT_EQ(sendWith(0us), QString());
    EXPECT_EQ(sendWith(-1us), QString());
    node(a).spy().clear();
    EXPECT_EQ(sendWith(24h), std::nullopt) << "exactly a day";

    // A time that runs back during a send cancels it.
    auto calls = std::make_shared<int>(0);
    EXPECT_EQ(finish(port->send(own.moment,
                                [calls] {
                                    ++*calls;
                                    return *calls == 1 ? wendl::Micros(1h) : wendl::Micros(0);
                                },
                                always)),
              QString());
}

TEST_F(MomentLab, ALifetimeRuleAndTheReceiptOfALanOrRelayedMomentAreRefused)
{
    const wendl::Timestamp now = wendl::Timestamp::fromMicros(1'000'000);
    // The deadline is the time of receipt plus the remaining lifetime: 1'000'000 + 86'400'000'000
    // microseconds.
    EXPECT_EQ(MomentLifetime::receive(now, 24h).deadline().micros(), 1'000'000 + 86'400'000'000);
    // An hour from now would be 3'601'000'000, but the known deadline of 1'000'010 is earlier and
    // wins. Receiving a moment again cannot extend it.
    EXPECT_EQ(MomentLifetime::receive(now, 1h, now.plusMicros(10)).deadline(), now.plusMicros(10))
        << "an earlier deadline already known stays";
    for (const wendl::Micros bad : {0us, -5us, 86'400'000'001us}) {
        try {
            MomentLifetime::receive(now, bad);
            ADD_FAILURE() << bad.count();
        } catch (const wendl::FormatError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid remaining moment lifetime"));
        }
    }
    // The deadline itself already counts as expired: with ten microseconds left at 1'000'000, the
    // moment is live at 1'000'009 and gone at 1'000'010.
    EXPECT_TRUE(MomentLifetime::receive(now, 10us).expiredAt(now.plusMicros(10)));
    EXPECT_FALSE(MomentLifetime::receive(now, 10us).expiredAt(now.plusMicros(9)));

    build(2);
    // A "moment" map without a mesh reception (as over a local session) is refused.
    wendl::Json map = wendl::Json::object();
    map["type"] = "moment";
    map["payload"] = wendl::Json::object();
    map["payload"]["data"] = wendl::json::fromBytes(QByteArray("x"));
    // The empty last argument stands for the absent mesh reception. The data is a single byte and
    // no signed moment, yet the error speaks of the receipt, so the reception is what decides
    // here.
    EXPECT_EQ(finish(TransportServiceTestAccess::envelopeRoutes(node(b).service())._receiveApplicationData(id(a), map, {})),
              QStringLiteral("Original moment receipt unavailable"));
}

TEST_F(MomentLab, ContactsWithoutSociableSupportGetNoPortAndTheirFramesAreRefused)
{
    add();
    add();
    bleLink(a, b);
    // B pairs before its sociable mode exists, so its session does not announce sociable support.
    ASSERT_TRUE(meshPair(b, a));
    start(a);
    start(b);
    TransportService &transport = node(a).service();
    const std::shared_ptr<ContactMomentEndpoint> endpoint = moments(a).endpoint();
    // Asking for a connected port answers null at once, while preparing one fails later through
    // its future with a message that gives the reason.
    EXPECT_FALSE(transport.moments().connectedContactMomentPort(endpoint, id(b)));
    wendl::Future<std::shared_ptr<ContactMomentPort>> preparing =
        wendl::share(transport.moments().prepareContactMomentPort(endpoint, id(b), always));
    ASSERT_TRUE(runUntil([&] { return preparing.isReady(); }, 30s));
    ASSERT_TRUE(preparing.hasError());
    EXPECT_EQ(wendl::exceptionMessage(preparing.error()), QStringLiteral("Moment update required"));
}

TEST_F(MomentLab, ErasingTheHistoryWithOneContactTurnsItsRowsErasedOthersStay)
{
    build(3);
    ASSERT_EQ(publish(a, planFor(a, {b, c}), QStringLiteral("Both")), true);
    ASSERT_EQ(rows(a, true).size(), 2u);
    const MessageHistoryScope scope = MessageHistoryScope::conversation(id(a), id(b));
    // The guarded body is empty, so the rows go because the guard ran over this conversation and
    // not because of anything the body does. The guards are passed by reference and must outlive
    // the coroutine; the scope is copied into its frame.
    auto erase = [](MessageHistoryGuards &guards, MessageHistoryScope scope) -> QCoro::Task<> {
        co_await guards.run<void>(scope, []() -> QCoro::Task<> { co_return; });
    };
    ASSERT_EQ(finish(erase(node(a).repository().historyGuards(), scope)), std::nullopt);
    const std::vector<StoredMoment> left = rows(a, true);
    // One publication made a row for each contact, so erasing the conversation with B leaves the
    // row for C as it was.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().content.audience, wendl::MomentAudience::contact(id(c)));
}

TEST_F(MomentLab, AClosedRuntimeRefusesWorkAndAnotherGraphIsRefused)
{
    build(2);
    // Made while the runtime is open, so that the refusal below comes from the closed runtime and
    // not from a missing plan.
    const std::shared_ptr<MomentAudiencePlan> plan = planFor(a, {b});
    ASSERT_TRUE(plan);
    ASSERT_EQ(finish(moments(a).onClose()), std::nullopt);
    EXPECT_FALSE(moments(a).current());
    EXPECT_EQ(moments(a).runningOperations(), 0);
    // A closed runtime answers false; it neither throws nor leaves the future waiting.
    EXPECT_EQ(publish(a, plan, QStringLiteral("Never")), false);
    EXPECT_FALSE(TransportServiceTestAccess::featurePorts(node(a).service()).attached(FeatureKind::contactMoments)) << "the transport binding went with it";

    // An empty service graph. The guards and the sociable runtime still belong to A, so the graph
    // is the only foreign part.
    AppServices other;
    try {
        ContactMomentRuntime stranger(node(a).repository().historyGuards(), {}, other, sociableOf(a));
        ADD_FAILURE() << "built over another graph";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Moments require the original account graph"));
    }
}

} // namespace
} // namespace wendloper

namespace wendloper {
namespace {

// Follows one selection through its whole life: choosing, confirming, losing a contact to the
// block list and ending with the mode. A plan is fixed when it is confirmed; a later change
// retires it instead of altering it.
TEST_F(MomentLab, TheSelectionOffersContactsKeepsTheOrderAndDropsWhoStopsBeingAllowed)
{
    build(3);
    MomentAudienceSelection selection(sociableOf(a));
    std::vector<QString> offered;
    for (const MomentAudienceChoicePtr &choice : selection.candidates()) {
        offered.push_back(choice->audience().id());
    }
    EXPECT_EQ(std::set<QString>(offered.begin(), offered.end()), (std::set<QString>{id(b), id(c)}))
        << "the account itself is never a candidate";
    EXPECT_FALSE(selection.confirm()) << "nothing chosen";

    // Looks in the candidates of the selection it is given, because a choice works only in the
    // selection that offered it. The result is null for a contact that is not offered.
    const auto choiceOf = [&](MomentAudienceSelection &from, int at) -> MomentAudienceChoicePtr {
        for (const MomentAudienceChoicePtr &choice : from.candidates()) {
            if (choice->audience().id() == id(at)) {
                return choice;
            }
        }
        return nullptr;
    };
    selection.toggle(choiceOf(selection, c));
    selection.toggle(choiceOf(selection, b));
    // B is toggled three times: in, out and in again. It ends up chosen, behind C.
    selection.toggle(choiceOf(selection, b));
    selection.toggle(choiceOf(selection, b));
    ASSERT_EQ(selection.chosen().size(), 2u);
    EXPECT_EQ(selection.chosen()[0]->audience().id(), id(c)) << "the order of choosing";

    MomentAudienceSelection other(sociableOf(a));
    const int revision = other.revision();
    // The contact is the same and is offered by `other` too, but the choice object comes from
    // `selection`. The unchanged revision shows that not even a change was recorded.
    other.toggle(choiceOf(selection, b));
    EXPECT_TRUE(other.chosen().empty()) << "a foreign choice toggles nothing";
    EXPECT_EQ(other.revision(), revision);

    const std::shared_ptr<MomentAudiencePlan> plan = selection.confirm();
    ASSERT_TRUE(plan);
    // Counts the plan's change signals, so that retiring is shown to be announced exactly once.
    // The lambda holds this local by reference.
    int retired = 0;
    QObject::connect(plan.get(), &AppLifecycle::changed, [&] { ++retired; });
    // Blocking C hits both objects differently: the selection goes on with B alone, while the plan
    // made for both contacts is no longer current.
    ASSERT_EQ(finish(node(a).blacklist.add(id(c))), std::nullopt);
    pump(1s);
    ASSERT_EQ(selection.chosen().size(), 1u) << "the blocked contact left the chosen set";
    EXPECT_EQ(selection.chosen()[0]->audience().id(), id(b));
    EXPECT_FALSE(plan->current());
    EXPECT_EQ(retired, 1);

    // Mode off retires the selection and every plan made from it, for good.
    const std::shared_ptr<MomentAudiencePlan> second = selection.confirm();
    ASSERT_TRUE(second);
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    pump(1s);
    EXPECT_FALSE(selection.current());
    EXPECT_TRUE(selection.chosen().empty());
    EXPECT_FALSE(second->current());
    // Turning the mode back on revives neither the selection nor its candidates; a new selection
    // has to be made.
    ASSERT_EQ(setSociableMode(a, true), std::nullopt);
    EXPECT_FALSE(selection.current());
    EXPECT_TRUE(selection.candidates().empty());

    try {
        MomentAudienceSelection foreign(nullptr);
        ADD_FAILURE() << "made without the installed owner";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Moment audience requires the installed original owner"));
    }
    ASSERT_EQ(finish(plan->onClose()), std::nullopt);
    ASSERT_EQ(finish(second->onClose()), std::nullopt);
    ASSERT_EQ(finish(other.onClose()), std::nullopt);
    ASSERT_EQ(finish(selection.onClose()), std::nullopt);
}

// Checks that hiding affects a single received moment and can be undone once, while blocking takes
// the whole page away.
TEST_F(MomentLab, AReadingShowsOwnAndReceivedMomentsAndFollowsHidingAndBlocking)
{
    build(2);
    ASSERT_EQ(publish(a, planFor(a, {b}), QStringLiteral("From A")), true);
    ASSERT_EQ(publish(b, planFor(b, {a}), QStringLiteral("From B")), true);
    ASSERT_TRUE(runUntil([&] { return receivedFrom(a, b).size() == 1; }, 30s));

    auto reading = std::make_shared<ContactMomentReading>(node(a).services().readShared<ContactMomentRuntime>(), id(b));
    ASSERT_TRUE(runUntil([&] { return reading->ready().isReady() && !reading->loading(); }));
    std::vector<ContactMomentViewPtr> items = reading->items();
    ASSERT_EQ(items.size(), 2u) << "own and received moments of one contact on one page";
    // The order follows the row ids and not who wrote the moment, so the two lines below tell the
    // items apart by own().
    EXPECT_LT(items[0]->moment().id, items[1]->moment().id) << "row-key order";
    EXPECT_FALSE(reading->hasNext());
    const ContactMomentViewPtr received = items[0]->own() ? items[1] : items[0];
    const ContactMomentViewPtr own = items[0]->own() ? items[0] : items[1];

    // Hiding, the one undo, and a second undo that does nothing.
    wendl::Future<std::shared_ptr<MomentHideUndo>> hiding = wendl::share(reading->hide(received, gesture(), false));
    ASSERT_TRUE(runUntil([&] { return hiding.isReady() && !reading->loading(); }));
    ASSERT_TRUE(hiding.result());
    EXPECT_EQ(reading->items().size(), 1u);
    // Ends without an error and without effect: after the undo below the page is back at two
    // items, which it could not be had the own moment been hidden.
    EXPECT_EQ(finish(reading->hide(own, gesture(), false)), std::nullopt) << "an own moment is not hidden";
    // The handle from hide() works once. The first call answers true and brings the moment back,
    // the second answers false.
    wendl::Future<bool> undo = wendl::share(hiding.result()->call(gesture()));
    ASSERT_TRUE(runUntil([&] { return undo.isReady() && !reading->loading(); }));
    EXPECT_TRUE(undo.result());
    EXPECT_EQ(reading->items().size(), 2u);
    wendl::Future<bool> again = wendl::share(hiding.result()->call(gesture()));
    ASSERT_TRUE(runUntil([&] { return again.isReady(); }));
    EXPECT_FALSE(again.result());

    // Blocking the author empties the page.
    const ContactMomentViewPtr shown = reading->items()[0]->own() ? reading->items()[1] : reading->items()[0];
    wendl::Future<bool> blocking = wendl::share(reading->block(shown, gesture()));
    ASSERT_TRUE(runUntil([&] { return blocking.isReady() && !reading->loading(); }));
    EXPECT_TRUE(blocking.result());
    // A's own moment to B goes from this page as well, not only what B wrote.
    EXPECT_TRUE(reading->items().empty());
    ASSERT_EQ(finish(reading->onClose()), std::nullopt);

    try {
        ContactMomentReading foreign(nullptr, id(b));
        ADD_FAILURE() << "made without the runtime";
    } catch (const wendl::ArgumentError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Moment reading requires its original runtime"));
    }
}

TEST_F(MomentLab, AReadingSkipsStorePagesOfOtherAuthorsAndRetiresWithTheMode)
{
    build(2);
    // 117 moments of strangers fill A's store before B's three.
    const std::unique_ptr<wendl::MeshIdentity> stranger = wendl::test::run(wendl::MeshIdentity::create());
    // An author that exists on no node: its profile is built from a fresh identity, just enough to
    // sign moments addressed to A.
    wendl::PeerProfile strangerProfile;
    strangerProfile.id = stranger->id();
    strangerProfile.identity = stranger->publicKeys();
    for (int i = 0; i < 117; ++i) {
        const wendl::SignedMoment moment = wendl::test::run(wendl::SignedMoment::publish(
            wendl::MomentAudience::contact(id(a)), wendl::fixedMomentAuthor(strangerProfile), always, *stranger,
            QStringLiteral("noise %1").arg(i), wendl::SocialProfileControl::newToken()));
        // Admitted straight into A's store, since the stranger has no session to send over. The
        // remaining lifetime of 3'600'000'000 microseconds is one hour, well beyond what the test
        // needs.
        ASSERT_EQ(finish(moments(a).store().admit(wendl::MomentAudience::contact(id(a)),
                                                  wendl::fixedMomentAuthor(strangerProfile), always, moment,
                                                  [] { return wendl::Micros(3'600'000'000); })),
                  std::nullopt);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(publish(b, planFor(b, {a}), QStringLiteral("B %1").arg(i)), true);
    }
    ASSERT_TRUE(runUntil([&] { return receivedFrom(a, b).size() == 3; }, 30s));

    auto reading = std::make_shared<ContactMomentReading>(node(a).services().readShared<ContactMomentRuntime>(), id(b));
    ASSERT_TRUE(runUntil([&] { return reading->ready().isReady() && !reading->loading(); }));
    // Pages without B's moments are skipped (only the last page may come up empty), and the pages
    // add up to B's three.
    std::size_t shown = 0;
    // Adds up the pages until one has no successor. An empty page that still names a next one
    // fails the test. The limit of four only keeps the loop finite; if it were reached with pages
    // left, the hasNext() check after the loop would fail.
    for (int pages = 0; pages < 4; ++pages) {
        ASSERT_TRUE(!reading->items().empty() || !reading->hasNext());
        shown += reading->items().size();
        if (!reading->hasNext()) {
            break;
        }
        ASSERT_EQ(finish(reading->nextPage()), std::nullopt);
        ASSERT_TRUE(runUntil([&] { return !reading->loading(); }));
    }
    EXPECT_EQ(shown, 3u);
    EXPECT_FALSE(reading->hasNext());
    EXPECT_EQ(reading->error(), nullptr);
    EXPECT_EQ(finish(reading->nextPage()), std::nullopt) << "no next page: nothing happens";

    // The reading is still open here, so going stale and losing its items comes from the mode and
    // not from closing it.
    ASSERT_EQ(setSociableMode(a, false), std::nullopt);
    pump(1s);
    EXPECT_FALSE(reading->current());
    EXPECT_TRUE(reading->items().empty());
    ASSERT_EQ(finish(reading->onClose()), std::nullopt);
}

} // namespace
} // namespace wendloper

