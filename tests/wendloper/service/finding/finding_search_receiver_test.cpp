// The target's search receiver over the local grants on a real SQLite file and the native bridge
// over an in-memory engine: tickets, searchAck after the engine confirmed, stops, probes over the
// link they came on, the bounds and the retirement of the native indication.
#include "service/finding/finding_search_receiver.h"

#include "finding_store_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "testing/fake_finding_engine.h"

#include "core/time_source.h"
#include "mesh/mesh_delivery_tokens.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QList>

namespace wendloper {
namespace {

using test::fingerprintOf;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::errorText;
using wendl::test::expectError;
using wendl::test::run;
using wendl::test::settle;

// Drives a search receiver by handing it controls as if a peer had sent them, and judges it by two
// records: the controls it sends back and the method calls that reach the in-memory engine. The
// lab wires grants in SQLite, receiver, native bridge, in-process channels and engine into one
// chain, so a delivered search runs through all of it. A test first issues a ticket, then delivers
// searches whose id is that ticket and whose sequences rise from 0. Flags in the lab are read at
// the moment of each call, which lets a test change a permission or a link halfway.
const QString alice = QStringLiteral("alice");

// Builds any of the receiver's requests. The challenge stays absent unless given; only the probes
// and the expected probe reply pass one.
FindingControl request(FindingMethod method, const QString &id, const QString &grant, std::int64_t revision,
                       std::int64_t sequence, std::optional<QString> challenge = std::nullopt)
{
    FindingControl::Options options;
    options.sequence = sequence;
    options.grant = grant;
    options.challenge = std::move(challenge);
    return FindingControl(id, method, revision, options);
}

// The liveness is read through the pointer whenever the link is asked, so a test can bring a link
// down after handing it over. The bool must outlive the ingress, which is why the tests point at a
// lab member.
std::shared_ptr<const wendl::MeshDirectIngress> ingressOver(wendl::MeshLinkMedium medium, bool *live)
{
    return std::make_shared<wendl::MeshRouterDirectIngress>(nullptr, alice, QStringLiteral("link"), medium,
                                                            [live] { return *live; });
}

// The base class destructor closes the database after the members declared here are gone, so the
// grants are released before the store they read.
struct ReceiverLab : test::FindingStoreFixture {
    wendl::ManualTimeSource time;
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    // Shared with the receiver, so a grant a test withdraws here is the one the receiver looks at.
    // The checks capture the fixture and read its maps when called, which is why alice's
    // fingerprint may be added later, in the constructor body.
    std::shared_ptr<FindingPermissionRepository> grants =
        std::make_shared<FindingPermissionRepository>(test::findingOwner, store, checks());
    std::shared_ptr<FindingSearchReceiver> receiver;
    platform::FindingPresentation presentation{QStringLiteral("Found"), QStringLiteral("Someone looks for you"),
                                               QStringLiteral("Stop"), QStringLiteral("Revoke"), false};
    bool allowed = true;
    bool linkLive = true;
    int rolesOpened = 0;
    int rolesClosed = 0;
    QList<QString> reported;
    QList<FindingControl> sent;
    // The grant that ticket() and search() quote by id and revision. A test that grants again has
    // to assign the new one here, or its requests would still carry the old grant.
    FindingPermissionRepository::Grant grant;
    // Holds the engine's answers while set, for a test that installs its own native handler.
    std::optional<wendl::Completer<void>> engineGate;

    ReceiverLab()
    {
        // The same fingerprint is the default of port(). The two have to agree: a port with
        // another fingerprint gets no ticket.
        standing.insert(alice, fingerprintOf('1'));
        engine.setClockMs(10'000);
        // The messenger has to be attached before initialize(), because the bridge reaches the
        // engine only through these channels.
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            test::findingOwner, [this](std::exception_ptr error) { reported.append(errorText(error)); },
            [] { return true; }, *channels, true, time);
        EXPECT_TRUE(run(bridge->initialize()));
        // Drops the calls that initialization made, so that the exact lists the tests compare
        // begin with the first search.
        engine.clearCalls();
        FindingSearchReceiver::Collaborators collaborators;
        collaborators.repository = grants;
        collaborators.ownership = [] { return true; };
        collaborators.now = [this] { return time.now(); };
        // Reads the same map as the repository's own check, so both see one access revision. A
        // contact that is not in the map reads as 0.
        collaborators.accessRevision = [this](const QString &peer) { return QVariant(access.value(peer)); };
        collaborators.searchAvailable = [this] { return bridge->canSearch(); };
        // Hands the work and its end callback to the bridge under the lab's presentation. The
        // indication that comes back is what the receiver later has to close.
        collaborators.reserveNative = [this](FindingSearchReceiver::WorkPtr work,
                                             FindingSearchReceiver::EndCallback end) {
            return bridge->reserveSearch(presentation, std::move(end), []() -> QCoro::Task<> { co_return; },
                                         std::move(work));
        };
        // Counts openings, and the returned closer counts closings, so a test can tell that each
        // role opened for a search was closed with it.
        collaborators.openRole = [this](const FindingContactPort &, const FindingSearchReceiver::WorkPtr &) {
            ++rolesOpened;
            return FindingSearchReceiver::RoleClose([this] { ++rolesClosed; });
        };
        collaborators.report = [this](std::exception_ptr error) { reported.append(errorText(error)); };
        receiver = std::make_shared<FindingSearchReceiver>(std::move(collaborators));
        // Waits until the stored grants are loaded before the first change to them.
        run(grants->ready());
        grant = run(grants->_setAllowed(alice, true, [] { return true; }));
    }
    ~ReceiverLab()
    {
        // A closed receiver retires what is left, and each indication's close lets its work go.
        attachHostMessenger(channels, engine);
        // Lifts a close scripted to fail, since work whose close is not confirmed would stay
        // unreleased below.
        engine.unscript("closeSearch");
        receiver->close();
        receiver->maintain();
        // Lets the closes started by maintain() reach the engine while the bridge and the
        // messenger still exist.
        settle();
        // The receiver goes before the bridge because its collaborators call the bridge, and the
        // messenger is detached only when neither can make a call any more.
        receiver.reset();
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }

    // A port without an ingress stands for a relayed delivery. Probes are the requests for which
    // the tests pass one.
    FindingContactPort port(std::shared_ptr<const wendl::MeshDirectIngress> ingress = nullptr,
                            const QString &fingerprint = fingerprintOf('1'))
    {
        FindingContactPort port;
        port.peer = alice;
        port.fingerprint = fingerprint;
        // Asked anew at each check, so clearing the flag withdraws ports that were handed out
        // before.
        port.allowed = [this] { return allowed; };
        // Records the control and finishes at once. The second argument is ignored, so an answer
        // that is no longer wanted would show up in the list too.
        port.send = [this](FindingControl control, FindingContactPort::StillWanted) -> QCoro::Task<> {
            sent.append(std::move(control));
            co_return;
        };
        port.ingress = std::move(ingress);
        return port;
    }
    // Obtains a ticket the way a query would. The token that comes back is the id the following
    // searches must carry; the query's own id is not.
    QString ticket(const QString &query = QStringLiteral("QQQQQQQQQQQQQQQQQQQQQQQQ"))
    {
        const std::optional<QString> token =
            receiver->issueTicket(port(), FindingControl(query, FindingMethod::query, 0), grant);
        EXPECT_TRUE(token);
        return token.value_or(QString());
    }
    // A search under the grant the lab holds now. Building it again with the same arguments gives
    // the expected value for ack().
    FindingControl search(const QString &id, std::int64_t sequence)
    {
        return request(FindingMethod::search, id, grant->grant(), grant->revision(), sequence);
    }
    // Delivers a request and lets the pump and the answers run.
    void deliver(const FindingControl &control, std::shared_ptr<const wendl::MeshDirectIngress> ingress = nullptr)
    {
        run(receiver->receive(port(std::move(ingress)), control));
        settle();
    }
    std::vector<std::string> methods() const { return engine.methods(); }
    // The answer expected for a request: it repeats id, revision, sequence and grant, and adds the
    // state, true for an admitted search and false for a denied one.
    static FindingControl ack(const FindingControl &control, bool state)
    {
        FindingControl::Options options;
        options.sequence = control.sequence();
        options.grant = control.grant();
        options.state = state;
        return FindingControl(control.id(), FindingMethod::searchAck, control.revision(), options);
    }
};

// Four requests without a valid ticket give two answers. The searches are each denied with a false
// searchAck, while the stop and the probe get silence, and none of them reaches the engine.
TEST(FindingSearchReceiver, ASearchOutsideTheGrantOrItsTicketsIsDeniedAndNothingElseAnswered)
{
    ReceiverLab lab;
    const QString madeUp = QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMM");
    const QString otherGrant = QStringLiteral("OOOOOOOOOOOOOOOOOOOOOOOO");
    const FindingControl foreign = request(FindingMethod::search, madeUp, otherGrant, 0, 0);
    lab.deliver(foreign);
    lab.deliver(request(FindingMethod::stop, madeUp, otherGrant, 0, 1));
    lab.deliver(request(FindingMethod::probe, madeUp, otherGrant, 0, 0, madeUp));
    // Here the grant and its revision are right and only the ticket is missing, so the id alone
    // leads to the denial.
    lab.deliver(lab.search(madeUp, 0));
    EXPECT_EQ(lab.sent, (QList<FindingControl>{ReceiverLab::ack(foreign, false), ReceiverLab::ack(lab.search(madeUp, 0), false)}));
    EXPECT_TRUE(lab.methods().empty()) << "the engine is never called";

    // A port of another fingerprint gets no ticket, nor does a withdrawn grant.
    EXPECT_FALSE(lab.receiver->issueTicket(lab.port(nullptr, fingerprintOf('2')),
                                           FindingControl(madeUp, FindingMethod::query, 0), lab.grant));
    // A control of the wrong method is an error of the caller and throws, unlike a port that does
    // not match the grant, which merely gets no ticket.
    expectError<wendl::ArgumentError>([&] { lab.receiver->issueTicket(lab.port(), foreign, lab.grant); },
                                      QStringLiteral("Not a finding query"));
    expectError<wendl::ArgumentError>([&] { run(lab.receiver->receive(lab.port(), ReceiverLab::ack(foreign, true))); },
                                      QStringLiteral("Not a finding search request"));
    // With the port no longer allowed, the call ends in a cancellation error that the caller has
    // to handle.
    lab.allowed = false;
    expectError<FeatureAdmissionCancelled>([&] { run(lab.receiver->receive(lab.port(), foreign)); },
                                           QStringLiteral("Feature admission cancelled"));
}

// Sequence 0 opens the indication with prepareSearch and sequence 1 extends it with renewSearch.
// Each gets its own true searchAck, and the role is opened once for both.
TEST(FindingSearchReceiver, SearchAckFollowsTheEnginesConfirmationOfEachSequence)
{
    ReceiverLab lab;
    const QString id = lab.ticket();
    lab.deliver(lab.search(id, 0));
    EXPECT_EQ(lab.methods(), std::vector<std::string>{"prepareSearch"});
    EXPECT_EQ(lab.sent, QList<FindingControl>{ReceiverLab::ack(lab.search(id, 0), true)});
    EXPECT_EQ(lab.rolesOpened, 1);
    EXPECT_EQ(lab.receiver->activeSearches().size(), 1);
    EXPECT_EQ(*lab.engine.calls().front().arguments.find("title"), host::ChannelValue("Found"));

    lab.deliver(lab.search(id, 1));
    EXPECT_EQ(lab.methods(), (std::vector<std::string>{"prepareSearch", "renewSearch"}));
    EXPECT_EQ(lab.sent.last(), ReceiverLab::ack(lab.search(id, 1), true));
    // The same sequence again must leave both records as they were: two answers and two engine
    // calls.
    lab.deliver(lab.search(id, 1));
    EXPECT_EQ(lab.sent.size(), 2) << "a replay gets no answer";
    EXPECT_EQ(lab.methods().size(), 2u) << "and no renewal";
    EXPECT_EQ(lab.rolesOpened, 1);

}

// The engine's answer, held while the lab's gate is set. A plain coroutine: its arguments live
// in its own frame.
QCoro::Task<QVariant> heldAnswer(ReceiverLab *lab, QString method, QVariant arguments)
{
    const host::ChannelValue args = platform::toChannelValue(arguments);
    // Records the call at once, before any waiting, so the engine's list shows it even while its
    // answer is held. The reply given here is discarded; the real answer is built below.
    lab->engine.callNative(FakeFindingEngine::channel, method.toStdString(), args, [](host::ChannelReply) {});
    if (lab->engineGate) {
        // The future is taken out into the frame because the test moves the completer away and
        // resets the gate while this coroutine is suspended.
        const wendl::Future<void> held = lab->engineGate->future();
        co_await held;
    }
    // Built from the call's own arguments, so a held call for sequence 1 confirms 1 even though 2
    // has arrived since.
    co_return platform::fromChannelValue(lab->engine.confirmation(method.toStdString(), args));
}

TEST(FindingSearchReceiver, SequencesArrivingDuringAnEngineCallEndInOneRenewalAndOneAck)
{
    ReceiverLab lab;
    const QString id = lab.ticket();
    lab.deliver(lab.search(id, 0));
    std::optional<wendl::Completer<void>> &gate = lab.engineGate;
    // Set only after sequence 0 was confirmed, so that the prepareSearch passes and the first
    // renewal is the call that waits.
    gate.emplace();
    lab.channels->setNativeHandler(platform::FindingNativeHost::channelName(),
                                   [&lab](QString method, QVariant arguments) {
                                       return heldAnswer(&lab, std::move(method), std::move(arguments));
                                   });
    lab.deliver(lab.search(id, 1));
    lab.deliver(lab.search(id, 2));
    std::optional<wendl::Completer<void>> open = std::move(gate);
    // Needed after the move: a moved-from optional still counts as holding a value, and the
    // renewal for 2 would find a gate. Resetting before complete() lets that renewal pass straight
    // through.
    gate.reset();
    open->complete();
    settle();
    std::vector<std::int64_t> renewed;
    for (const auto &call : lab.engine.calls()) {
        if (call.method == "renewSearch") {
            renewed.push_back(*call.arguments.find("sequence")->as<std::int64_t>());
        }
    }
    // The call for 1 was under way; the one after it renews 2.
    EXPECT_EQ(renewed, (std::vector<std::int64_t>{1, 2}));
    attachHostMessenger(lab.channels, lab.engine);
    // There is no answer for 1. By the time its renewal was confirmed, 2 had arrived, so only the
    // newest sequence is acknowledged.
    EXPECT_EQ(lab.sent, (QList<FindingControl>{ReceiverLab::ack(lab.search(id, 0), true),
                                               ReceiverLab::ack(lab.search(id, 2), true)}));
}

// A stop counts only with a sequence above the one the lease holds. At lease 0 a stop with 0
// changes nothing, and later a stop with 1 retires the search.
TEST(FindingSearchReceiver, AStopAboveTheLeaseRetiresAtOnceAndANewTicketRetiresTheOlderSearchFirst)
{
    ReceiverLab lab;
    const QString id = lab.ticket();
    lab.deliver(lab.search(id, 0));
    lab.deliver(request(FindingMethod::stop, id, lab.grant->grant(), lab.grant->revision(), 0));
    EXPECT_EQ(lab.receiver->activeSearches().size(), 1) << "a stop at the lease's sequence does not retire";

    const QString next = lab.ticket(QStringLiteral("RRRRRRRRRRRRRRRRRRRRRRRR"));
    lab.engine.clearCalls();
    lab.deliver(lab.search(next, 0));
    // The order matters: the older indication is fenced and closed before the new one is prepared,
    // so the engine is not asked to show a second one beside it.
    EXPECT_EQ(lab.methods(), (std::vector<std::string>{"fenceSearch", "closeSearch", "prepareSearch"}));
    EXPECT_EQ(lab.rolesClosed, 1);
    EXPECT_EQ(lab.sent.last(), ReceiverLab::ack(lab.search(next, 0), true));

    lab.engine.clearCalls();
    lab.deliver(request(FindingMethod::stop, next, lab.grant->grant(), lab.grant->revision(), 1));
    EXPECT_EQ(lab.methods(), (std::vector<std::string>{"fenceSearch", "closeSearch"}));
    EXPECT_EQ(lab.rolesClosed, 2);
    EXPECT_TRUE(lab.receiver->activeSearches().isEmpty());
    EXPECT_EQ(lab.receiver->operations(), 0);
    // The stopped id cannot be opened again.
    const qsizetype answers = lab.sent.size();
    // The sequence 2 lies above both the lease and the stop, so the false answer comes from the
    // spent id and not from an old sequence.
    lab.deliver(lab.search(next, 2));
    EXPECT_EQ(lab.sent.size(), answers + 1);
    EXPECT_EQ(lab.sent.last(), ReceiverLab::ack(lab.search(next, 2), false));
}

// The three silent probes each break one condition: no direct link, the wrong medium, or sequence
// 0 after 1 was acknowledged. The fourth meets them all and gets the reply.
TEST(FindingSearchReceiver, AProbeIsAnsweredOnlyOverALiveBluetoothLinkAtTheAcknowledgedSequence)
{
    ReceiverLab lab;
    const QString id = lab.ticket();
    lab.deliver(lab.search(id, 0));
    lab.deliver(lab.search(id, 1));
    const QString challenge = QStringLiteral("CCCCCCCCCCCCCCCCCCCCCCCC");
    const auto probe = [&](std::int64_t sequence) {
        return request(FindingMethod::probe, id, lab.grant->grant(), lab.grant->revision(), sequence, challenge);
    };
    const qsizetype before = lab.sent.size();
    lab.deliver(probe(1));
    lab.deliver(probe(1), ingressOver(wendl::MeshLinkMedium::localNetwork, &lab.linkLive));
    lab.deliver(probe(0), ingressOver(wendl::MeshLinkMedium::bluetooth, &lab.linkLive));
    EXPECT_EQ(lab.sent.size(), before) << "relayed, over the local network or an older sequence";
    lab.deliver(probe(1), ingressOver(wendl::MeshLinkMedium::bluetooth, &lab.linkLive));
    ASSERT_EQ(lab.sent.size(), before + 1);
    // The reply repeats the challenge, which ties it to this one probe.
    EXPECT_EQ(lab.sent.last(), request(FindingMethod::probeReply, id, lab.grant->grant(), lab.grant->revision(), 1,
                                       challenge));
    lab.linkLive = false;
    // Uses a fresh challenge, so the silence cannot be put down to a repeated one.
    lab.deliver(request(FindingMethod::probe, id, lab.grant->grant(), lab.grant->revision(), 1,
                        QStringLiteral("DDDDDDDDDDDDDDDDDDDDDDDD")),
                ingressOver(wendl::MeshLinkMedium::bluetooth, &lab.linkLive));
    EXPECT_EQ(lab.sent.size(), before + 1) << "a link that went down";
}

TEST(FindingSearchReceiver, AHundredAndFirstConcurrentReceiveOfOnePeerIsRefused)
{
    ReceiverLab lab;
    // A receiver over grants that load behind a held transaction keeps every receive waiting.
    lab.grants = std::make_shared<FindingPermissionRepository>(test::findingOwner, lab.store, lab.checks());
    FindingSearchReceiver::Collaborators collaborators;
    collaborators.repository = lab.grants;
    collaborators.ownership = [] { return true; };
    collaborators.now = [&] { return lab.time.now(); };
    collaborators.accessRevision = [](const QString &) { return QVariant(0); };
    collaborators.searchAvailable = [] { return true; };
    // Returns no indication, as this test is about the waiting receives and needs no engine.
    collaborators.reserveNative = [](FindingSearchReceiver::WorkPtr, FindingSearchReceiver::EndCallback) {
        return FindingSearchReceiver::NativePtr();
    };
    auto receiver = std::make_shared<FindingSearchReceiver>(std::move(collaborators));
    // Has to come before the first receive, so that the reads of the grants queue behind the held
    // transaction.
    wendl::Completer<void> gate = lab.hold();
    const QString id = QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMM");
    std::vector<QCoro::Task<>> waiting;
    for (int index = 0; index < 100; ++index) {
        // A QCoro task starts running when it is created, so each of these has already entered the
        // receiver and taken its place. Sequences 0 to 99 fill the hundred places.
        waiting.push_back(receiver->receive(lab.port(), lab.search(id, index)));
    }
    expectError<wendl::StateError>([&] { run(receiver->receive(lab.port(), lab.search(id, 100))); },
                                   QStringLiteral("Finding search admissions full"));
    gate.complete();
    // Each receive must have finished before the last check, as a place is given back only when
    // its receive is done.
    for (QCoro::Task<> &task : waiting) {
        run(std::move(task));
    }
    EXPECT_NO_THROW(run(receiver->receive(lab.port(), lab.search(id, 101)))) << "counted out when done";
}

TEST(FindingSearchReceiver, AWithdrawnGrantEndsTheSearchAndAFailedReleaseBlocksThePeerUntilConfirmed)
{
    ReceiverLab lab;
    lab.deliver(lab.search(lab.ticket(), 0));
    lab.engine.clearCalls();
    // The engine now refuses the close, so the withdrawal below ends the search without a
    // confirmed release.
    lab.engine.fail("closeSearch", "busy");
    run(lab.grants->_setAllowed(alice, false, [] { return true; }));
    lab.receiver->maintain();
    settle();
    EXPECT_EQ(lab.methods(), (std::vector<std::string>{"fenceSearch", "closeSearch"}));
    EXPECT_EQ(lab.rolesClosed, 1);
    // The search is no longer active and its role is closed, yet the indication is still counted,
    // because the engine may go on showing it until a close is confirmed.
    EXPECT_EQ(lab.receiver->unreleased(), 1);
    EXPECT_TRUE(lab.receiver->activeSearches().isEmpty());

    // Granted again: the unreleased indication keeps the peer's next search from its engine call.
    lab.grant = run(lab.grants->_setAllowed(alice, true, [] { return true; }));
    const qsizetype answers = lab.sent.size();
    lab.engine.clearCalls();
    lab.deliver(lab.search(lab.ticket(QStringLiteral("RRRRRRRRRRRRRRRRRRRRRRRR")), 0));
    // No answer at all, neither true nor false: the search is held back and not denied.
    EXPECT_EQ(lab.sent.size(), answers);
    EXPECT_EQ(lab.methods(), std::vector<std::string>{"closeSearch"}) << "the failed close tried again";

    // Each maintenance tries the failed close once more; once confirmed, searches are admitted.
    lab.engine.clearCalls();
    lab.receiver->maintain();
    // The second call comes before anything has settled and finds the first retry still under way,
    // so the two together make one closeSearch.
    lab.receiver->maintain();
    settle();
    EXPECT_EQ(lab.methods(), std::vector<std::string>{"closeSearch"});
    lab.engine.unscript("closeSearch");
    lab.receiver->maintain();
    settle();
    EXPECT_EQ(lab.receiver->unreleased(), 0);
    EXPECT_EQ(lab.receiver->operations(), 0);
    // With the release confirmed and nothing left in operation, a fresh ticket runs the whole path
    // again up to a true searchAck.
    const QString id = lab.ticket(QStringLiteral("SSSSSSSSSSSSSSSSSSSSSSSS"));
    lab.deliver(lab.search(id, 0));
    EXPECT_EQ(lab.sent.last(), ReceiverLab::ack(lab.search(id, 0), true));
}

} // namespace
} // namespace wendloper
