// The transport's fast lanes between two whole nodes paired over a LAN session, B with an
// in-memory hosting driver: the access facts, the "capabilities" answer, the lane bookkeeping and
// receiver, the radio and foreground waits, the permission help, the LAN reservation, the file
// approvals that aborts, cancels and pairing resets forget, and the busy signals.

#include "wendloper/transport/hub/mesh_lab.h"

#include "testing/contact_fingerprints.h"
#include "testing/transport_service_test_access.h"
#include "transport/files/file_control.h"
#include "service/account/age_gate_service.h"
#include "transport/features/app_sharing_hotspot.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/composite_fast_lane_backend.h"
#include "transport/features/hotspot_approval.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"

#include "codec/binary_codec.h"
#include "fastlane/private_transfer_control.h"
#include "groups/group_errors.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_transport.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;
using wendl::test::expectError;

// Exactly 24 characters, the length to which filePreparation cuts its own prompt ids; the file
// lane requests below pass it whole, and filePreparation uses it as padding behind the file's
// name.
const QString kPrompt = QStringLiteral("promptpromptpromptprompt");

// The pair the lane tests start from. A fatal failure in SetUp keeps the test body from running,
// so a test may take the pairing and both ids for granted.
class FastLaneLab : public MeshLab {
public:
    void SetUp() override
    {
        // The hotspot setting counts for nodes added after it. A is added before the change and B
        // after it, so the hosting driver that the tests look up belongs to B; swapping the lines
        // would give it to A as well.
        add();
        hotspot = Hotspot::hosting;
        add();
        ASSERT_TRUE(lanPair(a, b));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
    }

    TransportService &at(int index) { return node(index).service(); }

    // A's preparation for a file of B.
    wendl::FastLanePreparation filePreparation(const QString &uniqueId, bool mayChange)
    {
        wendl::FastLanePreparation p;
        // Every preparation carries the same token, so what tells two files apart is the uniqueId
        // and the prompt id made from it.
        p.token = QStringLiteral("abcdefghijklmnopqrstuvwx");
        p.peerId = bId;
        // Read from B at each call, so the preparation matches the identity A paired with.
        p.fingerprint = node(b).fingerprint();
        p.uniqueId = uniqueId;
        p.fileSize = 100'000'000;
        p.fileHash = QString(64, QLatin1Char('a'));
        // True lets the store ask the user, false asks without leave to change the network. For
        // "one" the prompt id below becomes "one" and the first 21 characters of kPrompt, 24 in
        // all; the name stands in front so that the cut cannot drop the part that differs.
        p.mayChangeNetwork = mayChange;
        // One prompt per file: a prompt id is asked at most once.
        p.networkPromptId = (uniqueId + kPrompt).left(24);
        return p;
    }
    // Whether A's approval store holds an approval for B's file.
    bool approved(const QString &uniqueId)
    {
        // Passing false for mayChange turns the approval call into a plain question: a file
        // without a stored approval gives false. The callback returning true and the future that
        // never completes keep the request wanted for the whole call.
        wendl::Future<bool> answer = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._hotspotApprovals().approve(
            filePreparation(uniqueId, false), [] { return true; }, wendl::Completer<void>().future()));
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(workUntil([&] { return answer.isReady(); }));
        return answer.result();
    }
    // Gets an approval for B's file through A's network dialog, which answers by itself unless a
    // test holds it. A fatal failure here leaves this helper alone and the calling test goes on.
    void approve(const QString &uniqueId)
    {
        wendl::Future<bool> answer = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._hotspotApprovals().approve(
            filePreparation(uniqueId, true), [] { return true; }, wendl::Completer<void>().future()));
        ASSERT_TRUE(workUntil([&] { return answer.isReady(); }));
        ASSERT_TRUE(answer.result());
    }

    // Each id is the one a node gives for itself, and it is also the key under which the other
    // node holds that contact: A's calls take bId, B's take aId.
    QString aId;
    QString bId;
};

// Access records.

TEST_F(FastLaneLab, AccessRecordsFollowTheKnownIdentity)
{
    const std::optional<wendl::FastLaneAccess> access = TransportServiceTestAccess::fastLanes(at(a))._fastLaneAccess(bId);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->fingerprint, node(a).contacts().knownFingerprint(bId));
    EXPECT_TRUE(access->eligible);
    // An unknown peer has no record, which is different from a record whose eligible flag is
    // false.
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(at(a))._fastLaneAccess(QStringLiteral("stranger")));

    // A verified fingerprint that is not the known one gives no record at all.
    restoreVerifiedFingerprint(node(a).contacts(), bId, QString(64, QLatin1Char('f')));
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(at(a))._fastLaneAccess(bId));
    restoreVerifiedFingerprint(node(a).contacts(), bId, std::nullopt);
}

// A sharing network of B, contacts over the mesh only (the local network must be free for one):
// while it is owned, no peer is eligible and no lane opens.
TEST_F(MeshLab, ASharingNetworkPermitsNoFastLane)
{
    // Both settings must stand before add() builds the nodes. With discovery on, the two could
    // meet over the local network, and the check further down that B has no LAN connection would
    // fail.
    lanDiscovery = false;
    hotspot = Hotspot::joining;
    add();
    hotspot = Hotspot::hosting;
    add();
    hubLink(a, b);
    ASSERT_TRUE(meshPair(a, b));
    TransportService &service = node(b).service();
    const QString aId = node(a).contactIdOfSelf();
    // Here, as elsewhere in these tests, finish gives the error's text, or nullopt when the task
    // ended without one.
    EXPECT_EQ(finish(node(b).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
    // The precondition of the sharing network, checked here so that a stray LAN link shows up as
    // itself and not as a failed opening.
    ASSERT_FALSE(TransportServiceTestAccess::lanTransport(service).hasConnections());
    // The state before the network opens: eligible, not busy, able to prepare. The same three
    // facts are asked again afterwards, so a change can be laid to the network.
    EXPECT_TRUE(TransportServiceTestAccess::fastLanes(service)._fastLaneAccess(aId)->eligible);
    EXPECT_FALSE(service.messagingTransport().fastLaneBusy());
    EXPECT_TRUE(wendl::test::run(service.messagingTransport().canPrepareFileFastLane()));

    // Stands for a user who agrees at once.
    const auto yes = [](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> { co_return true; };
    const wendl::Future<std::shared_ptr<AppSharingHotspot>> opening = wendl::share(
        service.hosting().openAppSharingNetwork(yes, []() -> QCoro::Task<> { co_return; }, {}, [] { return true; }));
    ASSERT_TRUE(runUntil([&] { return opening.isReady(); }));
    ASSERT_FALSE(opening.hasError()) << wendl::exceptionMessage(opening.error()).toStdString();
    const std::shared_ptr<AppSharingHotspot> network = opening.result();

    // The record is still there, since A is a known contact with the right fingerprint; what falls
    // is its eligible flag.
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(service)._fastLaneAccess(aId)->eligible);
    EXPECT_TRUE(service.messagingTransport().fastLaneBusy());
    FileLaneRequest request{aId, QStringLiteral("u"), 100'000'000, QString(64, QLatin1Char('a')), true, kPrompt,
                            [] { return true; }, {}};
    wendl::Future<std::shared_ptr<FastLaneLease>> opened =
        wendl::share(service.messagingTransport().openFileFastLane(request));
    ASSERT_TRUE(workUntil([&] { return opened.isReady(); }));
    // A refused opening ends normally with a null lease, not with an error, so a caller has to
    // test the pointer.
    EXPECT_EQ(opened.result(), nullptr);
    EXPECT_FALSE(wendl::test::run(service.messagingTransport().canPrepareFileFastLane()));
    // The network is given back before the nodes are torn down, and closing it must not fail.
    EXPECT_EQ(finish(wendl::toTask(network->close())), std::nullopt);
}

TEST_F(FastLaneLab, TheCapabilitiesAnswerCarriesTheFastLaneAndNothingForAPeerNotPermitted)
{
    // Sends the question from A over the session, so the answer has passed through B's handler and
    // the wire. Each call asks anew, which lets the test change B's driver in between.
    const auto ask = [&]() {
        wendl::Future<std::optional<wendl::Json>> answer = wendl::share(
            TransportServiceTestAccess::fileControl(at(a)).transferControl()->request(bId, QStringLiteral("capabilities"), wendl::Json::object()));
        EXPECT_TRUE(runUntil([&] { return answer.isReady(); }));
        return answer.result();
    };
    const std::optional<wendl::Json> answer = ask();
    ASSERT_TRUE(answer);
    EXPECT_EQ(wendl::json::intField(*answer, "fileResume"), 1);
    EXPECT_EQ(wendl::json::intField(*answer, "fileDiskResume"), 1);
    EXPECT_EQ(wendl::json::intField(*answer, "fastLaneVersion"), 1);
    // Read back with the parser for the private map, so the checks below cover the map's form as
    // well as its content.
    const wendl::FastLaneCapabilities remote =
        wendl::FastLaneCapabilities::fromPrivateMap(answer->at("fastLaneCapabilities"));
    EXPECT_EQ(remote.platform(), wendl::FastLanePlatform::windows);
    EXPECT_EQ(remote.media(), std::set<wendl::FastLaneMedium>{wendl::FastLaneMedium::hotspot});
    EXPECT_TRUE(remote.canHostHotspot());

    // B's driver never says what it can do: the answer still comes, in time for A, with the file
    // part only, and A still sends disk-size files over the session.
    MemoryHotspotNative *driver = hostingDriver(b);
    ASSERT_TRUE(driver);
    // From here the driver's state question stays open until holdState is completed, so B has to
    // answer without knowing its lane abilities.
    driver->holdState.emplace();
    const std::optional<wendl::Json> fileOnly = ask();
    ASSERT_TRUE(fileOnly);
    EXPECT_EQ(wendl::json::intField(*fileOnly, "fileResume"), 1);
    EXPECT_EQ(wendl::json::intField(*fileOnly, "fileDiskResume"), 1);
    // The fields are left out altogether, not sent as zero or null, so a reader must test for
    // their presence.
    EXPECT_FALSE(fileOnly->contains("fastLaneVersion"));
    EXPECT_FALSE(fileOnly->contains("fastLaneCapabilities"));
    // A drops what it holds about B's resume support, so that the question below is settled by the
    // shortened answer and not by the full one from before.
    TransportServiceTestAccess::fileControl(node(a).service()).forgetResume(bId);
    wendl::Future<bool> disk = wendl::share(at(a).messagingTransport().supportsLargeFileTransfers(bId));
    ASSERT_TRUE(runUntil([&] { return disk.isReady(); }));
    EXPECT_TRUE(disk.result());
    // Lets the held question end, so it does not stay pending into the teardown.
    driver->holdState->complete();

    // B no longer holds A's consent: its answer is empty, so A caches no support.
    node(b).contacts().endConversationConsent(aId);
    // Handed to B's handler directly, as if A had asked, because the subject is what B says once
    // the consent is gone. The answer is an empty object: neither an error nor a missing value.
    wendl::Future<std::optional<wendl::Json>> refused = wendl::share(
        TransportServiceTestAccess::fileControl(at(b)).handle(aId, QStringLiteral("capabilities"), wendl::Json::object()));
    ASSERT_TRUE(runUntil([&] { return refused.isReady(); }));
    EXPECT_EQ(refused.result(), wendl::Json::object());
}

// Two nodes whose lanes are real ones over the in-memory medium.
class MemoryLaneLab : public FastLaneLab {
public:
    void SetUp() override
    {
        // Set before the base SetUp, which adds both nodes; afterwards it would come too late for
        // them.
        memoryFastLanes = true;
        FastLaneLab::SetUp();
    }
};

// Follows two lanes to the same peer, one after the other. A close report names the lane it is
// about, and it counts when that is the lane now held for the peer.
TEST_F(MemoryLaneLab, ALaneClosedAfterANewerOneLeavesTheNewerAndALaneTakesOnlyApplicationPackets)
{
    FastLanes &lanes = TransportServiceTestAccess::fastLanes(at(a));
    const std::shared_ptr<FastLaneLease> first = openFastLane(a, b);
    ASSERT_TRUE(first);
    // Kept beyond its close, so that the test can later report this very lane as closed.
    const std::shared_ptr<AuthenticatedFastLane> older = lanes.lane(bId);
    // Closes A's end of the lane made last by the backend. The lane leaves the table a little
    // later, when the close is reported, hence the wait on the next line.
    ASSERT_EQ(finish(fastLaneBackend(a)->lanes.back()->given->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !lanes.lane(bId); }));
    const std::shared_ptr<FastLaneLease> second = openFastLane(a, b);
    ASSERT_TRUE(second);
    const std::shared_ptr<AuthenticatedFastLane> newer = lanes.lane(bId);
    // Without two distinct lanes the late report below would be about the current one and prove
    // nothing.
    ASSERT_NE(newer, older);

    // The older lane's close, reported late, leaves the newer one; the newer one's own close ends it.
    const std::int64_t revision = lanes.revision();
    lanes._fastLaneClosed(bId, older);
    EXPECT_EQ(lanes.lane(bId), newer);
    // A late report changes nothing, so the revision must not move either; a real close moves it
    // by exactly one, as checked below.
    EXPECT_EQ(lanes.revision(), revision);
    ASSERT_EQ(finish(fastLaneBackend(a)->lanes.back()->given->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !lanes.lane(bId); }));
    EXPECT_EQ(lanes.revision(), revision + 1);

    const QByteArray map = wendl::BinaryCodec::encodeMap(wendl::Json{{"type", "groupMedia"}});
    // Turns the outcome into one string: the error's text, or "done" when the packet was accepted.
    const auto receive = [&](QByteArray bytes, bool profile) {
        return finish(TransportServiceTestAccess::fastLanes(at(a))._receiveFastLaneData(bId, std::move(bytes), profile)).value_or(QStringLiteral("done"));
    };
    // The map is the same in both calls and the frame type differs, so this refusal comes from the
    // type meshEnvelope.
    EXPECT_EQ(receive(wendl::BinaryCodec::frame(wendl::BinaryFrameType::meshEnvelope, map), true),
              QStringLiteral("Invalid fast application packet"));
    wendl::Future<void> group = wendl::share(
        TransportServiceTestAccess::fastLanes(at(a))._receiveFastLaneData(bId, wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, map), false));
    ASSERT_TRUE(runUntil([&] { return group.isReady(); }));
    // An application frame gets past the packet check: the error now is the group code's own
    // cancelled admission, which shows that the groupMedia packet was handed on.
    expectError<wendl::GroupAdmissionCancelled>([&] { wendl::test::run(group); }, QString());
}

// Covers both answers to a background app: preparing the radios gives up with FastLaneDeferred,
// while the separate foreground wait holds on until the app returns or its limit passes.
TEST_F(FastLaneLab, RadiosDeferAtOnceInTheBackgroundAndTheForegroundWaitEndsAtItsLimit)
{
    HotspotRadioRequest request{true, wendl::FastLaneRole::connector, [] { return true; },
                                wendl::Completer<void>().future()};
    EXPECT_TRUE(wendl::test::run(TransportServiceTestAccess::fastLanes(at(a))._prepareHotspotRadios(request)));
    at(a).setUiForeground(false);
    EXPECT_THROW(wendl::test::run(TransportServiceTestAccess::fastLanes(at(a))._prepareHotspotRadios(request)), wendl::FastLaneDeferred);

    // In the background the wait ends false at 120 s; the foreground coming back ends it true.
    const wendl::Timestamp start = clock.now();
    wendl::Future<bool> waited = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._waitForAppForeground(
        wendl::Completer<void>().future(), [] { return true; }, FastLanes::kHotspotForegroundWait));
    // The 200 s allowed here lie well above the 120 s limit, so it is the wait's own limit that
    // ends it. The clock is the lab's, and the check below counts in microseconds: 120 s are
    // 120,000,000.
    ASSERT_TRUE(runUntil([&] { return waited.isReady(); }, 200s));
    EXPECT_FALSE(waited.result());
    EXPECT_GE((clock.now().micros() - start.micros()), std::int64_t(120'000'000));
    wendl::Future<bool> woken = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._waitForAppForeground(
        wendl::Completer<void>().future(), [] { return true; }, FastLanes::kHotspotForegroundWait));
    // One second in the background must leave the wait open; otherwise the true below could not be
    // laid to the return of the foreground.
    pump(1s);
    EXPECT_FALSE(woken.isReady());
    at(a).setUiForeground(true);
    ASSERT_TRUE(runUntil([&] { return woken.isReady(); }, 1s));
    EXPECT_TRUE(woken.result());
}

TEST_F(FastLaneLab, ThePermissionHelpShowsOnceAndOpensTheWifiSettings)
{
    FakeHotspotNetworkDialog &dialog = hotspotDialog(a);
    // Holding the dialog open makes the second call arrive while the first is still showing.
    dialog.hold = true;
    wendl::Future<void> first = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._showHotspotPermissionHelp(true));
    wendl::Future<void> second = wendl::share(TransportServiceTestAccess::fastLanes(at(a))._showHotspotPermissionHelp(false));
    // The second call ends at once without a dialog of its own. The one request carries
    // publicNetworkHelp true, the first call's argument, so the second call did not alter it
    // either.
    ASSERT_TRUE(workUntil([&] { return second.isReady(); }));
    ASSERT_EQ(dialog.requests.size(), 1u);
    EXPECT_TRUE(dialog.requests[0].permissionHelp);
    EXPECT_TRUE(dialog.requests[0].publicNetworkHelp);
    // The help is about the system's settings and names no peer, unlike an approval, which shows
    // the peer's name.
    EXPECT_TRUE(dialog.requests[0].name.isEmpty());

    // The launcher has no program for the scheme: the user is told.
    dialog.held[0].complete(true);
    ASSERT_TRUE(workUntil([&] { return first.isReady(); }));
    // attempts also counts addresses that no program took; launched, used further down, counts
    // those that were opened.
    ASSERT_EQ(urlLauncher(a).attempts.size(), 1u);
    EXPECT_EQ(urlLauncher(a).attempts[0].toString(), QStringLiteral("ms-settings:network-wifi"));
    ASSERT_FALSE(node(a).notices.shown.empty());
    EXPECT_EQ(node(a).notices.shown.back().text, QStringLiteral("Something went wrong. Please try again."));

    dialog.hold = false;
    urlLauncher(a).handledSchemes.insert(QStringLiteral("ms-settings"));
    // Counted before the third call, because the failed launch has already left a notice.
    const std::size_t notices = node(a).notices.shown.size();
    EXPECT_EQ(finish(TransportServiceTestAccess::fastLanes(at(a))._showHotspotPermissionHelp()), std::nullopt);
    EXPECT_EQ(urlLauncher(a).launched.size(), 1u);
    EXPECT_EQ(node(a).notices.shown.size(), notices);
}

TEST_F(FastLaneLab, TheReservationWithdrawsTheHostWhilePausedAndRestoresItAfter)
{
    // A node without LAN connections, which a temporary network may take over.
    add();
    TransportService &s = node(c).service();
    ASSERT_TRUE(s.bindableHosting().value());
    ASSERT_TRUE(TransportServiceTestAccess::lanPort(s));
    // Set by hand, so that the pause has an address to withdraw; an empty list before it would
    // make the check below pass without cause.
    s.bindableLocalAddresses().setValue(QStringList{QStringLiteral("192.168.1.20")});
    const std::shared_ptr<wendl::HotspotLanReservation> reservation = at(c).fastLanes().createHotspotLanReservation();
    ASSERT_TRUE(reservation);
    // Pausing must take back all that makes the host reachable: the addresses, the web client flag
    // and the LAN port. Closing the reservation, not a second call to pause, brings the port back.
    wendl::Future<void> paused = reservation->pause();
    ASSERT_TRUE(workUntil([&] { return paused.isReady(); }));
    EXPECT_FALSE(paused.hasError());
    EXPECT_TRUE(s.bindableLocalAddresses().value().isEmpty());
    EXPECT_FALSE(s.bindableWebClientAvailable().value());
    EXPECT_FALSE(TransportServiceTestAccess::lanPort(s));

    wendl::Future<void> closed = reservation->close();
    ASSERT_TRUE(workUntil([&] { return closed.isReady(); }));
    EXPECT_FALSE(closed.hasError()) << wendl::exceptionMessage(closed.error()).toStdString();
    EXPECT_TRUE(TransportServiceTestAccess::lanPort(s));
    EXPECT_TRUE(s.bindableHosting().value());
}

TEST_F(FastLaneLab, CanPrepareIsFalseAtTenSecondsForABackendThatNeverAnswers)
{
    // With a driver that answers, the result is true, so the false further down is due to the
    // silence and not to B's setup.
    EXPECT_TRUE(wendl::test::run(at(b).messagingTransport().canPrepareFileFastLane()));
    MemoryHotspotNative *driver = hostingDriver(b);
    ASSERT_TRUE(driver);
    driver->holdState.emplace();
    const wendl::Timestamp start = clock.now();
    wendl::Future<bool> asked = wendl::share(at(b).messagingTransport().canPrepareFileFastLane());
    // Nine seconds stay just under the limit and the next wait allows five more, so the answer has
    // to fall between 10 and about 14 s on the lab's clock.
    pump(9s);
    EXPECT_FALSE(asked.isReady());
    ASSERT_TRUE(runUntil([&] { return asked.isReady(); }, 5s));
    EXPECT_FALSE(asked.result());
    EXPECT_GE((clock.now().micros() - start.micros()), std::int64_t(10'000'000));
    driver->holdState->complete();
}

TEST_F(FastLaneLab, OpeningGivesNoLaneAtTenSecondsForABackendThatNeverAnswers)
{
    // The result is dropped; the call is made for its effect, and before the driver is held.
    TransportServiceTestAccess::fastLanes(at(b))._fastLanes();
    MemoryHotspotNative *driver = hostingDriver(b);
    ASSERT_TRUE(driver);
    driver->holdState.emplace();
    FileLaneRequest request{aId, QStringLiteral("u"), 100'000'000, QString(64, QLatin1Char('a')), true, kPrompt,
                            [] { return true; }, {}};
    const wendl::Timestamp start = clock.now();
    wendl::Future<std::shared_ptr<FastLaneLease>> opened =
        wendl::share(at(b).messagingTransport().openFileFastLane(request));
    pump(9s);
    EXPECT_FALSE(opened.isReady());
    ASSERT_TRUE(runUntil([&] { return opened.isReady(); }, 5s));
    // Running out of time looks like a refusal to the caller: a null lease and no error.
    EXPECT_EQ(opened.result(), nullptr);
    EXPECT_GE((clock.now().micros() - start.micros()), std::int64_t(10'000'000));
    driver->holdState->complete();
}

TEST_F(FastLaneLab, AbortCancelAndResetForgetTheFilesApprovals)
{
    // Three files with three prompt ids give three dialogs. With a shared prompt id the later
    // files would not be asked about.
    approve(QStringLiteral("one"));
    approve(QStringLiteral("two"));
    approve(QStringLiteral("three"));
    EXPECT_EQ(hotspotDialog(a).requests.size(), 3u);
    EXPECT_EQ(hotspotDialog(a).requests[0].name, node(b).setup.name);
    EXPECT_TRUE(approved(QStringLiteral("one")));

    // Each step forgets one more approval, and the neighbour is checked each time: the abort of
    // "one" must leave "two", and the cancel of "two" must leave "three".
    at(a).messagingTransport().abortFileFastLane(bId, QStringLiteral("one"));
    EXPECT_FALSE(approved(QStringLiteral("one")));
    EXPECT_TRUE(approved(QStringLiteral("two")));
    EXPECT_EQ(finish(at(a).messagingTransport().cancelFileTransfer(bId, QStringLiteral("two"))), std::nullopt);
    EXPECT_FALSE(approved(QStringLiteral("two")));
    EXPECT_TRUE(approved(QStringLiteral("three")));
    // The reset names the peer and no file, so it has to find the approval of "three" by the
    // contact alone.
    EXPECT_EQ(finish(at(a).resetPairing(bId)), std::nullopt);
    EXPECT_FALSE(approved(QStringLiteral("three")));
}

TEST_F(FastLaneLab, AShutdownClosesTheCoordinatorAndTheApprovals)
{
    TransportServiceTestAccess::fastLanes(at(a))._fastLanes();
    approve(QStringLiteral("one"));
    // Both are held by shared pointers taken before the stop, so they can still be asked after the
    // node has shut down.
    const std::shared_ptr<CompositeFastLaneBackend> backend = TransportServiceTestAccess::fastLanes(node(a).service()).backend();
    const std::shared_ptr<HotspotApproval> approvals = TransportServiceTestAccess::fastLanes(node(a).service()).hotspotApproval();
    ASSERT_EQ(finish(node(a).stop(), 30s), std::nullopt);
    EXPECT_TRUE(backend->isClosed());
    // A closed store approves nothing.
    wendl::FastLanePreparation p = filePreparation(QStringLiteral("one"), false);
    // This file was approved before the stop, so false here comes from the closing and not from an
    // approval that never existed.
    EXPECT_FALSE(wendl::test::run(approvals->approve(p, [] { return true; }, wendl::Completer<void>().future())));
}

} // namespace
} // namespace wendloper::test
