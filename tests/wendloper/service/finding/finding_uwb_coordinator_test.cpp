// UWB ranging between a seeker and a target, each with its own bridge over an in-memory engine:
// the search runs through the real search client and receiver (the target's grants on a real
// SQLite file) and the two coordinators negotiate over ports that deliver on the next turn.
#include "service/finding/finding_uwb_coordinator.h"

#include "finding_store_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "platform/native_finding_search.h"
#include "platform/platform_channels.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_search_receiver.h"
#include "testing/fake_finding_engine.h"

#include "core/errors.h"
#include "core/time_source.h"
#include "features/finding/finding_fira_parameters.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QList>

namespace wendloper {
namespace {

using test::fingerprintOf;
using wendl::FindingControl;
using wendl::FindingMethod;
using wendl::test::run;
using wendl::test::settle;

// Lets a seeker and a target run the whole ranging exchange in one process and checks what each
// sent and what each engine was asked to do. A search started at the seeker passes through the
// target's receiver; its acknowledgement admits the session at the seeker's coordinator and the
// work at the target's. From there an offer, an answer and possibly a stop travel between the two
// over ports that record each control before delivering it a turn later. Both sides share one
// manual clock, so limits and renewals come due only when a test advances it and calls maintain().
const QString alice = QStringLiteral("alice"); // the seeker, as the target knows it
const QString bob = QStringLiteral("bob");     // the target, as the seeker knows it
const QString seekerAccount = QString(64, QLatin1Char('b'));
// The text the target's coordinator supplies for precise ranging. It is expected back as
// preciseBody in the target's prepareUwb.
const QString precise = QStringLiteral("Alice is looking for you");

// Decides the routing in the ports: these three go to a coordinator, all other controls to the
// search client or receiver.
bool isUwb(const FindingControl &control)
{
    return control.method() == FindingMethod::uwbOffer || control.method() == FindingMethod::uwbAnswer ||
           control.method() == FindingMethod::uwbStop;
}

// Leaves out the search traffic, whose renewals would otherwise stand between the UWB controls and
// spoil comparisons of the exact order.
std::vector<FindingMethod> methodsOf(const QList<FindingControl> &controls)
{
    std::vector<FindingMethod> out;
    for (const FindingControl &control : controls) {
        if (isUwb(control)) {
            out.push_back(control.method());
        }
    }
    return out;
}

// One side's bridge over its in-memory engine, UWB-capable and switched on unless told otherwise.
struct Side {
    std::shared_ptr<platform::InProcessPlatformChannels> channels =
        std::make_shared<platform::InProcessPlatformChannels>();
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    QList<QString> reported;
    // The last UWB operation the bridge gave.
    std::weak_ptr<platform::NativeFindingUwb> uwb;

    // Inside this body `uwb` is the bool, which hides the member of the same name. Hardware,
    // switch and address are set before initialize(), so the bridge starts out with them.
    Side(const QString &account, wendl::ManualTimeSource &time, bool uwb, std::vector<std::uint8_t> address)
    {
        engine.setClockMs(10'000);
        if (uwb) {
            // The 7 is the engine's UWB revision. A later test raises it to 8 to make earlier
            // choices outdated.
            engine.setUwbHardware(true, 7);
            engine.setState("uwbEnabled", true);
        }
        engine.setUwbAddress(std::move(address));
        attachHostMessenger(channels, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            account, [this](std::exception_ptr error) { reported.append(wendl::exceptionMessage(error)); },
            [] { return true; }, *channels, true, time);
        EXPECT_TRUE(run(bridge->initialize()));
    }
    ~Side()
    {
        // The bridge goes before the messenger is detached, because closing it may still call the
        // engine through the channels.
        bridge.reset();
        detachHostMessenger(*channels, engine);
    }
    // Worked out anew at each call, so a revision the bridge learned in a refresh shows at once.
    // Without UWB or without a known revision there is no capability, and the coordinator then
    // admits nothing.
    std::optional<FindingUwbCoordinator::Capability> capability() const
    {
        if (!bridge->canUwb() || !bridge->uwbRevision()) {
            return std::nullopt;
        }
        return FindingUwbCoordinator::Capability{{wendl::FindingUwbFamily::fira, true, true}, *bridge->uwbRevision()};
    }
    // Picks the calls by the letters Uwb in the method name: prepareUwb counts, prepareSearch does
    // not. The order is that of the calls.
    std::vector<std::string> uwbCalls() const
    {
        std::vector<std::string> out;
        for (const auto &call : engine.calls()) {
            if (call.method.find("Uwb") != std::string::npos) {
                out.push_back(call.method);
            }
        }
        return out;
    }
    // Searches from the newest call backwards and returns a reference into the engine's list, so
    // read it before further calls are recorded. If there is no such call, the test fails and gets
    // an empty value to go on with.
    const host::ChannelValue &last(const std::string &method) const
    {
        for (auto it = engine.calls().rbegin(); it != engine.calls().rend(); ++it) {
            if (it->method == method) {
                return it->arguments;
            }
        }
        static const host::ChannelValue none;
        ADD_FAILURE() << "no " << method;
        return none;
    }
};

// Holds both sides and the wiring between them. The clock is declared before the two sides because
// they keep using it, and the base closes the database after all of this is gone.
struct UwbLab : test::FindingStoreFixture {
    wendl::ManualTimeSource time;
    Side seeker;
    Side target;
    std::shared_ptr<FindingPermissionRepository> grants =
        std::make_shared<FindingPermissionRepository>(test::findingOwner, store, checks());
    FindingPermissionRepository::Grant grant;
    std::shared_ptr<FindingSearchReceiver> receiver;
    std::shared_ptr<FindingSearchClient> client;
    std::shared_ptr<FindingUwbCoordinator> atSeeker;
    std::shared_ptr<FindingUwbCoordinator> atTarget;
    QList<FindingControl> bySeeker;
    QList<FindingControl> byTarget;
    QList<QString> reported;
    // UWB controls of the seeker that never reach the target.
    bool dropOffers = false;
    bool active = true;
    platform::FindingPresentation presentation{QStringLiteral("Found"), QStringLiteral("Alice looks for you"),
                                               QStringLiteral("Stop"), QStringLiteral("Revoke"), false};

    // The two engines get different addresses, 0a 0b for the seeker and 0c 0d for the target, so a
    // test can tell whose address arrived as the peer's.
    explicit UwbLab(bool seekerUwb = true, bool targetUwb = true)
        : seeker(seekerAccount, time, seekerUwb, {0x0a, 0x0b}), target(test::findingOwner, time, targetUwb, {0x0c, 0x0d})
    {
        standing.insert(alice, fingerprintOf('1'));
        FindingSearchReceiver::Collaborators atB;
        atB.repository = grants;
        atB.ownership = [] { return true; };
        atB.now = [this] { return time.now(); };
        atB.accessRevision = [this](const QString &peer) { return QVariant(access.value(peer)); };
        atB.searchAvailable = [this] { return target.bridge->canSearch(); };
        atB.reserveNative = [this](FindingSearchReceiver::WorkPtr work, FindingSearchReceiver::EndCallback end) {
            return target.bridge->reserveSearch(presentation, std::move(end), []() -> QCoro::Task<> { co_return; },
                                                std::move(work));
        };
        // Looks the coordinator up when called. It is created further down, after the receiver it
        // depends on, and no search can be admitted before that.
        atB.onAdmitted = [this](const FindingContactPort &port, const FindingSearchReceiver::WorkPtr &work) {
            atTarget->admitTarget(port, work);
        };
        atB.openRole = [](const FindingContactPort &, const FindingSearchReceiver::WorkPtr &) {
            return FindingSearchReceiver::RoleClose();
        };
        atB.report = [this](std::exception_ptr error) { reported.append(wendl::exceptionMessage(error)); };
        receiver = std::make_shared<FindingSearchReceiver>(std::move(atB));

        FindingSearchClient::Collaborators atA;
        atA.accessRevision = [](const QString &) { return QVariant(0); };
        atA.profileCurrent = [] { return true; };
        // Gives no signal hold, and the role and scan openers below give empty closers: the
        // searches here run without those parts.
        atA.captureSignal = [](const FindingContactPort &, std::function<bool()>) {
            return std::shared_ptr<FindingSignalHold>();
        };
        atA.now = [this] { return time.now(); };
        // The client's timers run on the same manual clock as its time, so advancing the clock
        // also drives the renewals of the search.
        atA.timers = &time;
        atA.report = [this](std::exception_ptr error) { reported.append(wendl::exceptionMessage(error)); };
        // The seeker's way into ranging: a session that has started is handed to its coordinator,
        // which then sends the offer.
        atA.onStarted = [this](const FindingSearchClient::SessionPtr &session) { atSeeker->admitSource(session); };
        atA.openRole = [](const FindingContactPort &, std::function<bool()>) { return FindingSearchClient::Closer(); };
        atA.openScan = [](std::function<bool()>) { return FindingSearchClient::Closer(); };
        atA.account = seekerAccount;
        client = std::make_shared<FindingSearchClient>(std::move(atA));

        // The seeker's coordinator gets the client and no receiver, the target's the other way
        // round. That difference is what gives each its part.
        atSeeker = coordinator(seekerAccount, seeker, client, nullptr);
        atTarget = coordinator(test::findingOwner, target, nullptr, receiver);
        run(grants->ready());
        grant = run(grants->_setAllowed(alice, true, [] { return true; }));
    }
    ~UwbLab()
    {
        // The coordinators close first, while the receiver, the bridges and the engines can still
        // take their closing calls. The settle() below lets those calls finish before anything is
        // released.
        atSeeker->close();
        atTarget->close();
        receiver->close();
        receiver->maintain();
        settle();
        atSeeker.reset();
        atTarget.reset();
        receiver.reset();
        client.reset();
    }

    // Builds either side's coordinator over the bridge of `side`, which is captured by reference
    // and therefore has to outlive it.
    std::shared_ptr<FindingUwbCoordinator> coordinator(const QString &account, Side &side,
                                                       std::shared_ptr<FindingSearchClient> sessions,
                                                       std::shared_ptr<FindingSearchReceiver> searches)
    {
        FindingUwbCoordinator::Collaborators c;
        c.account = account;
        c.client = std::move(sessions);
        c.now = [this] { return time.now(); };
        c.active = [this] { return active; };
        c.capability = [&side] { return side.capability(); };
        // Without a receiver there are no searches to be a target of, so the seeker's coordinator
        // gets an empty list.
        c.targetSearches = [searches] {
            return searches ? searches->activeSearches() : QList<FindingSearchReceiver::WorkPtr>();
        };
        c.reserveNative = [this, &side](std::shared_ptr<FindingNativeUwbWork> work, std::optional<QByteArray> offer,
                                        std::optional<QString> body) {
            auto native = side.bridge->reserveUwb(time, std::move(offer), std::move(body), std::move(work));
            // Kept as a weak pointer, so that the lab does not hold the operation alive; a test
            // below checks that it is gone.
            side.uwb = native;
            return native;
        };
        c.preciseText = [](const FindingSearchReceiver::WorkPtr &) { return precise; };
        c.report = [this](std::exception_ptr error) { reported.append(wendl::exceptionMessage(error)); };
        return std::make_shared<FindingUwbCoordinator>(std::move(c));
    }

    // The seeker's port to the target, and the target's to the seeker.
    FindingContactPort toTarget()
    {
        FindingContactPort port;
        port.peer = bob;
        port.fingerprint = fingerprintOf('2');
        port.allowed = [] { return true; };
        port.send = [this](FindingControl control, FindingContactPort::StillWanted wanted) -> QCoro::Task<> {
            // A control no longer wanted is neither recorded nor delivered, so the lists hold only
            // what really went out.
            if (wanted && !wanted()) {
                co_return;
            }
            bySeeker.append(control);
            // Puts the delivery off to the next turn, so the sender finishes its own step before
            // the other side can react. Delivered at once, an answer could arrive in the middle of
            // sending the offer.
            co_await wendl::afterCurrentStep();
            if (isUwb(control)) {
                // The drop comes after the recording: a lost offer or stop still appears in
                // bySeeker, but the target does not see it.
                if (!dropOffers) {
                    co_await atTarget->receive(toSeeker(), control);
                }
            } else {
                co_await receiver->receive(toSeeker(), control);
            }
        };
        return port;
    }
    // The mirror of toTarget(), without a way to drop controls. Each port builds the opposite one
    // only on delivery, so the two functions do not call each other endlessly.
    FindingContactPort toSeeker()
    {
        FindingContactPort port;
        port.peer = alice;
        port.fingerprint = fingerprintOf('1');
        port.allowed = [] { return true; };
        port.send = [this](FindingControl control, FindingContactPort::StillWanted wanted) -> QCoro::Task<> {
            if (wanted && !wanted()) {
                co_return;
            }
            byTarget.append(control);
            co_await wendl::afterCurrentStep();
            if (isUwb(control)) {
                co_await atSeeker->receive(toTarget(), control);
            } else {
                client->receive(toTarget(), control);
            }
        };
        return port;
    }

    // A's search for B with a ticket B issued, until B acknowledged it.
    FindingSearchClient::SessionPtr search(const QString &query = QStringLiteral("QQQQQQQQQQQQQQQQQQQQQQQQ"))
    {
        // The ticket is taken from the receiver directly and no query crosses the ports, so the
        // search itself is the first control the seeker sends.
        const std::optional<QString> ticket =
            receiver->issueTicket(toSeeker(), FindingControl(query, FindingMethod::query, 0), grant);
        EXPECT_TRUE(ticket);
        auto session = client->start(toTarget(), [] { return true; }, grant->grant(), grant->revision(),
                                     ticket.value_or(QString()));
        // Runs the search and its acknowledgement and, when both sides can range and nothing is
        // dropped, the offer and answer that follow from it.
        settle();
        // Sequence 0 is a valid acknowledgement, hence the comparison with 0 and not with 1.
        EXPECT_GE(session->acknowledged(), 0);
        return session;
    }
    void advance(std::chrono::microseconds delta)
    {
        time.advance(delta);
        settle();
    }
    // A sample `lag` before the seeker engine's present time, its clock read at 10 000 ms when the
    // stopwatch read `preparedAt`.
    std::int64_t sampleNanos(std::chrono::microseconds preparedAt, std::chrono::microseconds lag) const
    {
        // Counts in microseconds, with 10 000 ms written as 10'000'000, and turns the sum into
        // nanoseconds. Two seconds after preparation and with a lag of 1 ms this gives (10 000 000
        // + 2 000 000 - 1 000) * 1000 = 11 999 000 000.
        return (10'000'000 + (time.elapsed() - preparedAt).count() - lag.count()) * 1000;
    }
    // A copy of `control` with another sequence, family or parameters.
    static FindingControl changed(const FindingControl &control, std::optional<std::int64_t> sequence,
                                  std::optional<wendl::FindingUwbFamily> family, std::optional<QByteArray> parameters)
    {
        // An argument left out keeps the value of the original, so a test alters exactly one
        // property. Id, method, revision and grant are always carried over.
        FindingControl::Options options;
        options.sequence = sequence.value_or(control.sequence());
        options.grant = control.grant();
        options.family = family ? family : control.family();
        options.parameters = parameters ? parameters : control.parameters();
        return FindingControl(control.id(), control.method(), control.revision(), options);
    }
    // Returns a reference into the list, which another send may move. A test that sends more and
    // still needs the control takes a copy.
    const FindingControl &lastOf(const QList<FindingControl> &controls, FindingMethod method)
    {
        for (auto it = controls.crbegin(); it != controls.crend(); ++it) {
            if (it->method() == method) {
                return *it;
            }
        }
        static const FindingControl none(QStringLiteral("NNNNNNNNNNNNNNNNNNNNNNNN"), FindingMethod::query, 0);
        ADD_FAILURE() << "none sent";
        return none;
    }
};

// Follows one session from offer to release. The target's engine must be prepared with what the
// seeker offered, and the seeker's engine started with what the target answered.
TEST(FindingUwbCoordinator, BothEnginesRangeAndTheSeekerReadsTheDistanceOfItsSession)
{
    UwbLab lab;
    // Taken before the search. The clock stands still until the first advance(), so this is also
    // the moment the seeker's engine is prepared.
    const std::chrono::microseconds preparedAt = lab.time.elapsed();
    const auto session = lab.search();
    settle();

    // A offered, B prepared with the offer and answered, A started with B's address.
    EXPECT_EQ(methodsOf(lab.bySeeker), std::vector{FindingMethod::uwbOffer});
    EXPECT_EQ(methodsOf(lab.byTarget), std::vector{FindingMethod::uwbAnswer});
    const FindingControl &offer = lab.lastOf(lab.bySeeker, FindingMethod::uwbOffer);
    EXPECT_EQ(offer.family(), wendl::FindingUwbFamily::fira);
    EXPECT_EQ(offer.id(), session->id());
    // Decoded from the control that was really sent, so the comparisons below follow channel,
    // preamble and key from the wire to the target's engine.
    const std::optional<wendl::FindingFiraOffer> offered = wendl::FindingFiraOffer::decode(*offer.parameters());
    ASSERT_TRUE(offered);
    const host::ChannelValue &prepared = lab.target.last("prepareUwb");
    EXPECT_EQ(*prepared.find("peerAddress"), host::ChannelValue(host::ChannelBytes{{0x0a, 0x0b}}));
    EXPECT_EQ(*prepared.find("channel"), host::ChannelValue(offered->channel()));
    EXPECT_EQ(*prepared.find("preamble"), host::ChannelValue(offered->preamble()));
    const QByteArray key = offered->sessionKey();
    EXPECT_EQ(*prepared.find("sessionKey"),
              host::ChannelValue(host::ChannelBytes{std::vector<std::uint8_t>(key.begin(), key.end())}));
    EXPECT_EQ(*prepared.find("preciseBody"), host::ChannelValue(precise.toStdString()));
    EXPECT_EQ(lab.target.uwbCalls(), (std::vector<std::string>{"prepareUwb", "startUwb"}));
    EXPECT_EQ(lab.seeker.uwbCalls(), (std::vector<std::string>{"prepareUwb", "startUwb"}));
    // The target's address reaches the seeker only in the uwbAnswer, which is why it appears in
    // startUwb and not in the seeker's prepareUwb.
    EXPECT_EQ(*lab.seeker.last("startUwb").find("peerAddress"), host::ChannelValue(host::ChannelBytes{{0x0c, 0x0d}}));

    // A reading of 3.5 m at A's engine is the session's, and nobody else's.
    EXPECT_EQ(lab.atSeeker->reading(session), std::nullopt);
    lab.advance(std::chrono::seconds(2));
    lab.seeker.engine.uwbReading(3.5, lab.sampleNanos(preparedAt, std::chrono::milliseconds(1)));
    settle();
    ASSERT_TRUE(lab.atSeeker->reading(session));
    EXPECT_DOUBLE_EQ(lab.atSeeker->reading(session)->meters, 3.5);
    EXPECT_EQ(lab.atSeeker->reading(nullptr), std::nullopt);
    EXPECT_EQ(lab.atSeeker->rangingSession(), session);

    // Renewals every 10 s keep ranging with the search.
    lab.advance(std::chrono::seconds(9));
    lab.atSeeker->maintain();
    settle();
    EXPECT_EQ(lab.seeker.uwbCalls().back(), "renewUwb");

    // The search ends: the operation retires, tells B, and both engines are released.
    lab.client->stop(session);
    settle();
    EXPECT_EQ(lab.atSeeker->reading(session), std::nullopt);
    EXPECT_EQ(lab.seeker.uwbCalls().back(), "closeUwb");
    // The seeker ends the session by itself and has to tell the target. The target is released by
    // that message and sends nothing in return.
    EXPECT_EQ(methodsOf(lab.bySeeker).back(), FindingMethod::uwbStop);
    EXPECT_EQ(lab.target.uwbCalls().back(), "closeUwb");
    EXPECT_EQ(methodsOf(lab.byTarget), std::vector{FindingMethod::uwbAnswer}) << "no stop back for a stop";
    EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
    // The front() on the right is evaluated only when the expectation fails, so it is not reached
    // with an empty list.
    EXPECT_TRUE(lab.reported.empty()) << lab.reported.front().toStdString();
}

// Repeats are told from changes by content. An identical answer or offer leaves the engines and
// the lists as they were, while an answer for the same sequence with another address ends the
// ranging.
TEST(FindingUwbCoordinator, ResentAnswersAndOffersAreIgnoredAndChangedOnesRetire)
{
    UwbLab lab;
    const auto session = lab.search();
    settle();
    // A copy, because the list grows again when the changed answer makes the seeker send a stop.
    const FindingControl answer = lab.lastOf(lab.byTarget, FindingMethod::uwbAnswer);
    const FindingControl offer = lab.lastOf(lab.bySeeker, FindingMethod::uwbOffer);

    run(lab.atSeeker->receive(lab.toTarget(), answer));
    run(lab.atTarget->receive(lab.toSeeker(), offer));
    settle();
    EXPECT_EQ(lab.atSeeker->rangingSession(), session);
    EXPECT_EQ(methodsOf(lab.bySeeker).size(), 1u);
    // Still only prepareUwb and startUwb: the repeated offer did not prepare the target a second
    // time.
    EXPECT_EQ(lab.target.uwbCalls().size(), 2u);

    // B's answer with another address: A retires and tells B.
    run(lab.atSeeker->receive(
        lab.toTarget(), UwbLab::changed(answer, std::nullopt, std::nullopt,
                                        wendl::FindingFiraAnswer(QByteArray("\x0e\x0f", 2)).encode())));
    settle();
    EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
    EXPECT_EQ(methodsOf(lab.bySeeker).back(), FindingMethod::uwbStop);
    EXPECT_EQ(lab.seeker.uwbCalls().back(), "closeUwb");
    EXPECT_EQ(lab.target.uwbCalls().back(), "closeUwb") << "B retired on the stop";
    EXPECT_TRUE(lab.reported.empty()) << lab.reported.front().toStdString();
}

// The target's side of the same rule. Here the target itself finds the contradiction, so it sends
// a uwbStop, which it does not do when it is ended by the peer's stop.
TEST(FindingUwbCoordinator, AnOfferWithOtherParametersForTheSameSequenceRetiresTheTarget)
{
    UwbLab lab;
    lab.search();
    settle();
    const FindingControl offer = lab.lastOf(lab.bySeeker, FindingMethod::uwbOffer);
    // A well-formed offer with other contents. Id, sequence, grant and family stay those of the
    // real one, so the parameters alone differ.
    const QByteArray other = wendl::FindingFiraOffer(5, QByteArray(2, '\x01'), 6, QByteArray(16, '\x03')).encode();
    const std::size_t stops = methodsOf(lab.byTarget).size();
    run(lab.atTarget->receive(lab.toSeeker(), UwbLab::changed(offer, std::nullopt, std::nullopt, other)));
    settle();
    EXPECT_EQ(lab.target.uwbCalls().back(), "closeUwb");
    // The count was taken after the regular answer, so exactly one control, the stop, was added.
    EXPECT_EQ(methodsOf(lab.byTarget).size(), stops + 1);
    EXPECT_EQ(methodsOf(lab.byTarget).back(), FindingMethod::uwbStop);
}

// Three offers reach a target that has not seen one before. The one at the lease's sequence is
// answered; one sequence higher, or of another family, gets neither an answer nor a stop.
TEST(FindingUwbCoordinator, OffersAboveTheLeaseOrOfAnotherFamilyNeverRange)
{
    struct Case {
        const char *name;
        std::int64_t sequenceAhead;
        wendl::FindingUwbFamily family;
        bool answered;
    };
    for (const Case &c : {Case{"above the lease", 1, wendl::FindingUwbFamily::fira, false},
                          Case{"at the lease", 0, wendl::FindingUwbFamily::fira, true},
                          Case{"another family", 0, wendl::FindingUwbFamily::appleNearbyInteraction, false}}) {
        SCOPED_TRACE(c.name);
        UwbLab lab;
        // Keeps the seeker's real offer away, so the altered copy is the first one the target
        // receives.
        lab.dropOffers = true;
        lab.search();
        settle();
        const FindingControl offer = lab.lastOf(lab.bySeeker, FindingMethod::uwbOffer);
        // Only the sequence and the family are altered. The case of the other family therefore
        // still carries the fira parameters, and the family alone decides.
        run(lab.atTarget->receive(lab.toSeeker(),
                                  UwbLab::changed(offer, offer.sequence() + c.sequenceAhead, c.family, std::nullopt)));
        settle();
        EXPECT_EQ(methodsOf(lab.byTarget).size(), c.answered ? 1u : 0u);
        if (c.family == wendl::FindingUwbFamily::appleNearbyInteraction) {
            // The work was attempted: a fira offer for it is ignored from now on.
            run(lab.atTarget->receive(lab.toSeeker(), offer));
            settle();
            EXPECT_TRUE(methodsOf(lab.byTarget).empty());
            EXPECT_TRUE(lab.target.uwbCalls().empty());
        }
    }
}

// Two ways an exchange ends early. A stop from the peer needs no reply, whereas a seeker that
// gives up waiting sends one itself.
TEST(FindingUwbCoordinator, APeersStopRetiresWithoutAStopBackAndAnUnansweredOfferEndsAfter20s)
{
    {
        UwbLab lab;
        lab.search();
        settle();
        const FindingControl answer = lab.lastOf(lab.byTarget, FindingMethod::uwbAnswer);
        FindingControl::Options options;
        // One sequence higher than the answer. Such a stop does not belong to this exchange and
        // must not end it.
        options.sequence = answer.sequence() + 1;
        options.grant = answer.grant();
        const FindingControl stranger(answer.id(), FindingMethod::uwbStop, answer.revision(), options);
        run(lab.atSeeker->receive(lab.toTarget(), stranger));
        settle();
        EXPECT_NE(lab.atSeeker->rangingSession(), nullptr) << "a stop of another sequence is ignored";
        options.sequence = answer.sequence();
        run(lab.atSeeker->receive(lab.toTarget(),
                                  FindingControl(answer.id(), FindingMethod::uwbStop, answer.revision(), options)));
        settle();
        EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
        // Only the offer went out. A stop in this list would mean the seeker had answered the
        // peer's stop with its own.
        EXPECT_EQ(methodsOf(lab.bySeeker), std::vector{FindingMethod::uwbOffer});
        EXPECT_EQ(lab.seeker.uwbCalls().back(), "closeUwb");
    }
    UwbLab lab;
    lab.dropOffers = true;
    const auto session = lab.search();
    settle();
    // At 19 s the offer may still be answered and the session stays. One more second reaches the
    // limit, and the next maintain() retires it.
    lab.advance(std::chrono::seconds(19));
    lab.atSeeker->maintain();
    EXPECT_EQ(lab.atSeeker->rangingSession(), session);
    lab.advance(std::chrono::seconds(1));
    lab.atSeeker->maintain();
    settle();
    EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
    // The stop is listed although the drop is still on, because the port records before it drops.
    EXPECT_EQ(methodsOf(lab.bySeeker), (std::vector{FindingMethod::uwbOffer, FindingMethod::uwbStop}));
    // Tried once: ranging for that session does not begin again.
    lab.dropOffers = false;
    // Now an offer would get through, so the unchanged count shows that none was made and not that
    // one was lost.
    lab.atSeeker->maintain();
    settle();
    EXPECT_EQ(methodsOf(lab.bySeeker).size(), 2u);
}

// With the offer dropped, the seeker is prepared and waiting when the engine's revision goes from
// 7 to 8. What was admitted under 7 may not go on, so the operation is closed.
TEST(FindingUwbCoordinator, ANewEngineRevisionRetiresTheChoicesAdmittedUnderTheOldOne)
{
    UwbLab lab;
    lab.dropOffers = true;
    lab.search();
    settle();
    ASSERT_NE(lab.atSeeker->rangingSession(), nullptr);
    lab.seeker.engine.setUwbRevision(8);
    // The bridge learns the new revision only here. Then capability() returns 8, and maintain()
    // finds that it differs from the one at admission.
    run(lab.seeker.bridge->refresh());
    lab.atSeeker->maintain();
    settle();
    EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
    EXPECT_EQ(lab.seeker.uwbCalls().back(), "closeUwb");
}

// An operation stays in place until the engine confirms its close. Until then the coordinator is
// blocked for every session, and the key material is wiped only with the confirmed release.
TEST(FindingUwbCoordinator, AFailedReleaseBlocksRangingUntilARetryAndTheKeysAreWiped)
{
    UwbLab lab;
    QList<QByteArray> wiped;
    // The hook receives the offer and address buffers at the moment of wiping, so the test can
    // look at what is left in them.
    lab.atSeeker->_onWipe([&](const QByteArray &offer, const QByteArray &address) {
        wiped = {offer, address};
    });
    const auto session = lab.search();
    settle();
    EXPECT_FALSE(wiped.size());
    // Cleanup may not be forced on a running operation: the call fails and the ranging goes on.
    wendl::test::expectError<wendl::StateError>([&] { run(lab.atSeeker->retryCleanup()); },
                                                QStringLiteral("Finding UWB participant still active"));

    // The call succeeds but its map is empty, so it confirms nothing. The coordinator has to treat
    // this like a failed close and report it.
    lab.seeker.engine.script("closeUwb", [](const host::ChannelValue &) {
        return host::ChannelReply::success(host::ChannelMap{});
    });
    lab.client->stop(session);
    settle();
    EXPECT_TRUE(lab.atSeeker->blocked());
    // The stopped session is still named, because its operation holds the one place until it is
    // released.
    EXPECT_EQ(lab.atSeeker->rangingSession(), session);
    EXPECT_TRUE(lab.reported.contains(QStringLiteral("Finding UWB release unconfirmed")));

    // No new ranging for any search while blocked.
    const auto next = lab.search(QStringLiteral("RRRRRRRRRRRRRRRRRRRRRRRR"));
    settle();
    lab.atSeeker->maintain();
    EXPECT_EQ(methodsOf(lab.bySeeker).size(), 2u) << "offer and stop of the first search only";

    lab.seeker.engine.unscript("closeUwb");
    // The engine confirms again, so this retry releases the operation and lifts the block. It goes
    // out as a closeUwb with attempt 1.
    run(lab.atSeeker->retrySessionCleanup(session));
    EXPECT_FALSE(lab.atSeeker->blocked());
    EXPECT_EQ(*lab.seeker.last("closeUwb").find("attempt"), host::ChannelValue(1));
    ASSERT_EQ(wiped.size(), 2);
    // The buffer is as long as the parameters that were sent and consists of zeros: it was
    // overwritten in place and not just emptied. The same holds for the two address bytes.
    EXPECT_EQ(wiped[0].size(), lab.lastOf(lab.bySeeker, FindingMethod::uwbOffer).parameters()->size());
    EXPECT_EQ(wiped[0], QByteArray(wiped[0].size(), '\0'));
    EXPECT_EQ(wiped[1], QByteArray(2, '\0'));
}

// The native operation holds its work: a work that held the operation back kept both alive, with
// the engine's keys, once the coordinator and the bridge dropped an operation whose release the
// engine never confirmed.
TEST(FindingUwbCoordinator, AnOperationWhoseReleaseIsNeverConfirmedGoesWithItsCoordinatorAndBridge)
{
    // Weak pointers declared outside the block, so they can be asked after the lab with its
    // coordinators and bridges is gone.
    std::weak_ptr<platform::NativeFindingUwb> native;
    std::weak_ptr<FindingNativeUwbWork> work;
    {
        UwbLab lab;
        const auto session = lab.search();
        settle();
        native = lab.seeker.uwb;
        ASSERT_FALSE(native.expired());
        work = native.lock()->uwbWork();
        // Stays scripted through the lab's destruction, so no later close can confirm the release
        // and free the objects that way.
        lab.seeker.engine.script("closeUwb", [](const host::ChannelValue &) {
            return host::ChannelReply::success(host::ChannelMap{});
        });
        lab.client->stop(session);
        settle();
        EXPECT_TRUE(lab.atSeeker->blocked());
        // While blocked, the operation must still exist, since a retry needs it. Only the end of
        // the lab may let it go.
        EXPECT_FALSE(native.expired());
    }
    EXPECT_TRUE(native.expired());
    EXPECT_TRUE(work.expired());
}

// Only the seeker lacks UWB. The target could range, but it acts on an offer, and without one its
// engine gets no UWB call either.
TEST(FindingUwbCoordinator, WithoutUwbHardwareNothingIsAdmittedAndNoUwbCallIsMade)
{
    UwbLab lab(false, true);
    const auto session = lab.search();
    settle();
    // Gives the coordinator a second chance after some time, so the empty lists do not merely show
    // that it had not tried yet.
    lab.advance(std::chrono::seconds(5));
    lab.atSeeker->maintain();
    settle();
    EXPECT_TRUE(methodsOf(lab.bySeeker).empty());
    EXPECT_TRUE(lab.seeker.uwbCalls().empty());
    EXPECT_TRUE(lab.target.uwbCalls().empty());
    EXPECT_EQ(lab.atSeeker->rangingSession(), nullptr);
    // The method is checked even where ranging is impossible: a control that is not a UWB one
    // throws, and is not ignored like an offer that does not fit.
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { run(lab.atSeeker->receive(lab.toTarget(), FindingControl(session->id(), FindingMethod::query, 0))); },
        QStringLiteral("Not a finding UWB control"));
}

} // namespace
} // namespace wendloper
