// App invitations between whole nodes over real LAN sessions on loopback: hosting with the
// sharing content, joining with the QR of the host's invitation, the contact and requests the
// page shows, what closing the page leaves, the refusals, the window's end, and the app-sharing
// network over a joining (Windows) and a hosting (in-memory) hotspot driver.

#include "wendloper/transport/hub/mesh_lab.h"

#include "platform/app_sharing_content.h"
#include "service/account/age_gate_service.h"
#include "platform/installed_app_package.h"
#include "platform/offline_web_native.h"
#include "testing/fake_asset_bundle.h"
#include "testing/transport_service_test_access.h"
#include "transport/hosting/in_person_hosting.h"
#include "transport/features/app_invitation_operation.h"
#include "transport/features/app_sharing_hotspot.h"
#include "transport/features/fast_lane_coordinator.h"
#include "transport/lanes/fast_lanes.h"
#include "transport/local/local_sessions.h"
#include "transport/ports/peer_connection_request.h"
#include "wendloper/platform/app_sharing_fixture.h"

#include "support/pattern_bytes.h"

#include "lan/app_invitation_record.h"
#include "lan/app_invitation_text.h"
#include "lan/hotspot_lan_reservation.h"
#include "lan/lan_invitation_host.h"
#include "lan/lan_transport.h"

#include <QDate>
#include <QProcess>

#include <cstdlib>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using Operation = std::shared_ptr<AppInvitationOperation>;

const QSet<QString> kLoopback{QStringLiteral("127.0.0.1")};

// The sharing content of one invitation as the desktop builds it: no browser client, no package.
std::shared_ptr<AppSharingContent> sharingContent()
{
    static const auto assets = std::make_shared<FakeAssetBundle>();
    static const auto client = std::make_shared<OfflineWebClient>(assets);
    return AppSharingContent::create(
        AppInvitationWebCopy{QStringLiteral("en"), QStringLiteral("Wendloper"), QStringLiteral("Open"),
                             QStringLiteral("Compare the code."), false, std::nullopt},
        [](const AppSharingPackage &) { return AppSharingPackageCopy{}; }, client->loader(), false,
        [](std::function<bool()> liveness) {
            return InstalledAppPackage::create(nullptr, InstalledAppPackage::platformSupported, std::move(liveness));
        });
}

// The close reason of a session, kept after the session has gone.
std::shared_ptr<std::optional<QString>> closeReasonOf(wendl::SecureSession *session)
{
    auto reason = std::make_shared<std::optional<QString>>();
    const QPointer<wendl::SecureSession> guarded(session);
    QObject::connect(session, &wendl::SecureSession::states, session, [reason, guarded](wendl::SessionState state) {
        if (guarded && state == wendl::SessionState::closed) {
            *reason = guarded->closeReason().value_or(QString());
        }
    });
    return reason;
}

class AppInvitationLab : public MeshLab {
public:
    // The clock waits for the nodes' workers (their stores' disk work): on a loaded machine an
    // opening's store steps otherwise lag behind 20 virtual seconds of the clock.
    AppInvitationLab()
    {
        lanDiscovery = false;
        waitForWorkers = true;
    }

    // A node whose age decision is settled, as after the age gate.
    TestNode &adult()
    {
        TestNode &added = add();
        EXPECT_EQ(finish(added.ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
        return added;
    }
    void adults(int count)
    {
        for (int i = 0; i < count; ++i) {
            adult();
        }
    }

    QCoro::Task<Operation> host(int at, std::shared_ptr<AppSharingContent> content = sharingContent())
    {
        return node(at).service().hosting().openAppInvitation(std::move(content), kLoopback, nullptr, {}, {});
    }

    // Runs an opening to its end; its failure as its text.
    template<typename T>
    std::pair<T, std::optional<QString>> opened(QCoro::Task<T> task)
    {
        const wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, std::chrono::seconds(20))) {
            return {T(), QStringLiteral("pending")};
        }
        if (future.hasError()) {
            return {T(), wendl::exceptionMessage(future.error())};
        }
        return {future.result(), std::nullopt};
    }
    // Runs the clock until a close has settled; its failure as its text.
    std::optional<QString> closed(const wendl::Future<void> &closing)
    {
        if (!runUntil([&] { return closing.isReady(); }, std::chrono::seconds(20))) {
            return QStringLiteral("pending");
        }
        return closing.hasError() ? std::optional<QString>(wendl::exceptionMessage(closing.error())) : std::nullopt;
    }

    // The QR a joiner reads off the hosting node's invitation, at its loopback address.
    static std::shared_ptr<wendl::AppInvitationQr> qrOf(const AppInvitationOperation &operation)
    {
        wendl::LanInvitationHost *host = operation.host();
        const auto record = std::dynamic_pointer_cast<wendl::AppInvitationRecord>(host->invitation());
        const QString text =
            record->textAt(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*host->port())))->encode();
        return wendl::AppInvitationQr::parse(text);
    }

    // Opens the node's sharing network with a page that confirms it; `onOwner` runs before it starts.
    std::shared_ptr<AppSharingHotspot> sharingNetwork(int at,
                                                      std::function<void(std::shared_ptr<AppSharingHotspot>)> onOwner = {})
    {
        const auto opening = opened(node(at).service().hosting().openAppSharingNetwork(
            [counted = confirmations](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> {
                ++*counted;
                co_return true;
            },
            [counted = stops]() -> QCoro::Task<> {
                ++*counted;
                co_return;
            },
            std::move(onOwner), [] { return true; }));
        EXPECT_EQ(opening.second, std::nullopt);
        return opening.first;
    }
    // Shared with the callbacks, which may outlive the fixture's own members.
    std::shared_ptr<int> confirmations = std::make_shared<int>(0);
    std::shared_ptr<int> stops = std::make_shared<int>(0);

    // B joins A's invitation; both show the comparison of the invitation's session.
    std::pair<Operation, Operation> joined()
    {
        const auto hosting = opened(host(a));
        const Operation atA = hosting.first;
        EXPECT_EQ(hosting.second, std::nullopt);
        if (!atA) {
            return {};
        }
        const auto joining = opened(node(b).service().hosting().joinAppInvitation(qrOf(*atA), {}, {}));
        const Operation atB = joining.first;
        EXPECT_EQ(joining.second, std::nullopt);
        EXPECT_TRUE(runUntil([&] {
            return atB && node(a).service().hosting().appInvitationRequests(atA).size() == 1 &&
                   node(b).service().hosting().appInvitationRequests(atB).size() == 1;
        }));
        return {atA, atB};
    }
};

TEST_F(AppInvitationLab, AJoinedInvitationAddsTheContactWhoOutlivesThePage)
{
    adults(3);
    const auto pages = joined();
    const auto atA = pages.first;
    const auto atB = pages.second;
    ASSERT_TRUE(atA && atB);
    // Cy's ordinary session to Ada during the window is no request of the invitation.
    EXPECT_TRUE(lanConnect(c, a).has_value());
    ASSERT_TRUE(runUntil([&] { return node(a).service().bindableConnectionRequests().value().size() == 2; }));
    ASSERT_EQ(node(a).service().hosting().appInvitationRequests(atA).size(), 1);
    EXPECT_TRUE(node(a).service().hosting().appInvitationRequests(atB).isEmpty()) << "not A's operation";
    PeerConnectionRequest atAda = node(a).service().hosting().appInvitationRequests(atA).front();
    PeerConnectionRequest atBo = node(b).service().hosting().appInvitationRequests(atB).front();
    EXPECT_EQ(atAda.code(), atBo.code());

    wendl::SecureSession *hosted = atA->host()->claimedSession();
    ASSERT_NE(hosted, nullptr);
    const wendl::Future<void> confirmedA = wendl::share(atAda.confirmVerification());
    const wendl::Future<void> confirmedB = wendl::share(atBo.confirmVerification());
    // The contact shows only once the binding has finished.
    bool shownDuringBinding = false;
    ASSERT_TRUE(runUntil([&] {
        const bool binding = node(a).localSessions().directBindingRunning(hosted);
        const std::optional<wendl::PeerProfile> contact = node(a).service().hosting().appInvitationContact(atA);
        shownDuringBinding = shownDuringBinding || (binding && contact);
        return contact && node(b).service().hosting().appInvitationContact(atB);
    }, std::chrono::seconds(30)));
    EXPECT_FALSE(shownDuringBinding);
    EXPECT_EQ(node(a).service().hosting().appInvitationContact(atA)->id, node(b).contactIdOfSelf());
    EXPECT_EQ(node(b).service().hosting().appInvitationContact(atB)->id, node(a).contactIdOfSelf());
    EXPECT_FALSE(confirmedA.hasError());
    EXPECT_FALSE(confirmedB.hasError());

    // A second opening while one is under way.
    std::optional<wendl::Future<Operation>> nested;
    const wendl::Future<Operation> first = wendl::share(node(a).service().hosting().openAppInvitation(
        sharingContent(), kLoopback, nullptr, [&](Operation) { nested = wendl::share(host(a)); }, {}));
    ASSERT_TRUE(runUntil([&] { return first.isReady(); }));
    ASSERT_FALSE(first.hasError());
    ASSERT_TRUE(nested && nested->isReady() && nested->hasError());
    EXPECT_EQ(wendl::exceptionMessage(nested->error()), QStringLiteral("Invitation opening"));
    EXPECT_TRUE(atA->closed()) << "the newer invitation closed the older one";
    EXPECT_EQ(TransportServiceTestAccess::hosting(node(a).service()).appInvitation(), first.result());
    EXPECT_FALSE(node(a).service().hosting().appInvitationContact(atA)) << "a closed operation shows nothing";

    // Closing the pages leaves the verified session as an ordinary local session.
    EXPECT_EQ(closed(first.result()->close()), std::nullopt);
    EXPECT_EQ(closed(atB->close()), std::nullopt);
    EXPECT_TRUE(atB->closed());
    EXPECT_EQ(TransportServiceTestAccess::hosting(node(b).service()).appInvitation(), nullptr);
    pump(std::chrono::seconds(1));
    EXPECT_TRUE(node(b).service().hasVerifiedIdentity(node(a).contactIdOfSelf()));
    EXPECT_TRUE(node(b).service().usesSecureTransport(node(a).contactIdOfSelf()));
    EXPECT_FALSE(TransportServiceTestAccess::lanTransport(node(a).service()).invitationHost());
    EXPECT_TRUE(node(a).service().bindableHosting().value()) << "the main host stays";
}

TEST_F(AppInvitationLab, AJoinedSessionNotVerifiedEndsWithThePage)
{
    adults(2);
    const auto pages = joined();
    const auto atA = pages.first;
    const auto atB = pages.second;
    ASSERT_TRUE(atA && atB);
    wendl::SecureSession *session = atB->session();
    ASSERT_NE(session, nullptr);
    const auto reason = closeReasonOf(session);
    const QPointer<wendl::SecureSession> guarded(session);
    EXPECT_EQ(closed(atB->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return reason->has_value() || !guarded; }));
    EXPECT_EQ(reason->value_or(QString()), QStringLiteral("Local invitation ended"));
    EXPECT_FALSE(node(b).service().inPersonAdditionActive()) << "its window ended with it";
    ASSERT_TRUE(runUntil([&] { return node(a).service().hosting().appInvitationRequests(atA).isEmpty(); }));
}

TEST_F(AppInvitationLab, InvitationsAreRefusedOutsideTheirConditions)
{
    add(); // no age decision yet
    hotspot = Hotspot::hosting;
    adult();
    EXPECT_EQ(opened(host(a)).second, QStringLiteral("Local invitation unavailable"));
    EXPECT_FALSE(node(a).service().inPersonAdditionActive());

    TransportService &service = node(b).service();
    const std::shared_ptr<wendl::HotspotLanReservation> reservation = service.fastLanes().createHotspotLanReservation();
    struct Case {
        const char *name;
        std::function<QCoro::Task<Operation>()> open;
        QString error;
    };
    const std::vector<Case> cases{
        {"not allowed",
         [&] { return service.hosting().openAppInvitation(sharingContent(), kLoopback, nullptr, {}, [] { return false; }); },
         QStringLiteral("Local invitation unavailable")},
        {"reservation without addresses",
         [&] { return service.hosting().openAppInvitation(sharingContent(), QSet<QString>(), reservation, {}, {}); },
         QStringLiteral("Temporary network address required")},
        {"in the background",
         [&] {
             service.setUiForeground(false);
             return host(b);
         },
         QStringLiteral("Local invitation unavailable")},
    };
    // A failed opening leaves none under way: the next opening is not refused as "Invitation
    // opening".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.setUiForeground(true);
        EXPECT_EQ(opened(c.open()).second, c.error);
        EXPECT_EQ(TransportServiceTestAccess::hosting(service).appInvitation(), nullptr);
        service.setUiForeground(true);
        EXPECT_EQ(
            opened(service.hosting().openAppInvitation(sharingContent(), kLoopback, nullptr, {}, [] { return false; }))
                .second,
            QStringLiteral("Local invitation unavailable"));
    }
    service.setUiForeground(true);

    // Beside a sharing network that has no reservation for it.
    const std::shared_ptr<AppSharingHotspot> network = sharingNetwork(b);
    ASSERT_TRUE(network);
    EXPECT_EQ(opened(host(b)).second, QStringLiteral("Temporary sharing network already owned"));
    EXPECT_EQ(opened(service.hosting().openAppInvitation(sharingContent(), kLoopback, reservation, {}, {})).second,
              QStringLiteral("Temporary sharing network already owned"));
    EXPECT_EQ(opened(service.hosting().openAppSharingNetwork({}, {}, {}, {})).second,
              QStringLiteral("Local network is in use"));
    EXPECT_EQ(closed(network->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return service.bindableHosting().value(); })) << "the LAN host is back";
    EXPECT_EQ(closed(reservation->close()), std::nullopt);

    // Opened in the end, the invitation is hosted and prepares its content.
    const std::shared_ptr<AppSharingContent> content = sharingContent();
    const auto hosting = opened(host(b, content));
    const auto operation = hosting.first;
    const auto failure = hosting.second;
    ASSERT_EQ(failure, std::nullopt);
    EXPECT_TRUE(content->ready());
    EXPECT_TRUE(operation->current());
    EXPECT_TRUE(service.inPersonAdditionActive());
    EXPECT_EQ(closed(operation->close()), std::nullopt);
    EXPECT_FALSE(content->current());
    EXPECT_FALSE(service.inPersonAdditionActive()) << "its window ended with it";
}

TEST_F(AppInvitationLab, TheBackgroundRetiresAHostedInvitationAndTheTimerEndsItsWindow)
{
    adult();
    TransportService &service = node(a).service();
    const auto hosting = opened(host(a));
    const auto operation = hosting.first;
    const auto failure = hosting.second;
    ASSERT_EQ(failure, std::nullopt);
    // A hosted invitation outlives its own window (the page may still show the contact) ...
    pump(InPersonHosting::kInPersonWindow + std::chrono::seconds(1));
    EXPECT_FALSE(service.inPersonAdditionActive());
    EXPECT_FALSE(operation->closed());
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).appInvitation(), operation);
    // ... but not the trip to the background.
    service.setUiForeground(false);
    ASSERT_TRUE(runUntil([&] { return operation->closed() && TransportServiceTestAccess::hosting(service).appInvitation() == nullptr; }));
    EXPECT_FALSE(TransportServiceTestAccess::lanTransport(service).invitationHost());
    service.setUiForeground(true);

    // Communication turning off retires it through its observer.
    const auto rehosting = opened(host(a));
    const auto second = rehosting.first;
    const auto secondFailure = rehosting.second;
    ASSERT_EQ(secondFailure, std::nullopt);
    node(a).login.allowed = false;
    ASSERT_TRUE(runUntil([&] { return second->closed() && TransportServiceTestAccess::hosting(service).appInvitation() == nullptr; }));
    node(a).login.allowed = true;
}

TEST_F(AppInvitationLab, InPersonPeersAreTheDirectlyLinkedPeersNotBlocked)
{
    adults(3);
    ASSERT_TRUE(lanPair(b, a));
    hubLink(a, c);
    const QString bAlias = node(b).alias();
    const QString cAlias = node(c).alias();
    const auto routed = [&](const QString &alias) {
        for (const wendl::MeshPeer &peer : TransportServiceTestAccess::meshRouter(node(a).service()).peers()) {
            if (peer.profile.id == alias) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return routed(bAlias) && routed(cAlias); }, std::chrono::seconds(30)));
    TransportService &service = node(a).service();
    EXPECT_TRUE(service.hosting().inPersonPeers().isEmpty()) << "nothing while no window is open";
    service.hosting()._beginInPersonAddition(nullptr);
    const auto offered = [&] {
        QStringList ids;
        for (const wendl::PeerProfile &peer : service.hosting().inPersonPeers()) {
            ids.append(peer.id);
        }
        return ids;
    };
    EXPECT_EQ(offered(), QStringList{bAlias}) << "a hub link is no addition route";
    EXPECT_EQ(finish(node(a).blacklist.add(node(b).contactIdOfSelf())), std::nullopt);
    TransportServiceTestAccess::hosting(service)._refreshInPersonPeers();
    EXPECT_TRUE(offered().isEmpty());
    service.hosting().endInPersonAddition(std::nullopt);
    EXPECT_TRUE(service.hosting().inPersonPeers().isEmpty());
}

// Sharing networks.

TEST_F(AppInvitationLab, ASharingNetworkNeedsTheLocalNetworkFree)
{
    adults(2);
    TransportService &s = node(a).service();
    const auto open = [&] { return opened(node(a).service().hosting().openAppSharingNetwork({}, {}, {}, {})).second; };

    ASSERT_TRUE(lanPair(b, a));
    EXPECT_EQ(open(), QStringLiteral("Local network is in use"));
    for (const SessionPtr &session : node(a).localSessions().sessions()) {
        session->close();
    }
    ASSERT_TRUE(runUntil([&] { return !TransportServiceTestAccess::lanTransport(s).hasConnections(); }, std::chrono::seconds(20)));

    // Without an age decision, as an invitation; the failed opening above left none under way,
    // which would be refused first as "Local network is in use".
    node(a).service().setUiForeground(false);
    EXPECT_EQ(open(), QStringLiteral("Local invitation unavailable"));
    node(a).service().setUiForeground(true);
}

TEST_F(AppInvitationLab, OnTheWindowsDriverASharingNetworkEndsAndLeavesNothing)
{
    hotspot = Hotspot::joining;
    adult();
    TransportService &s = node(a).service();
    int owners = 0;
    const std::optional<QString> failure =
        opened(node(a).service().hosting().openAppSharingNetwork(
                   [](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> { co_return true; },
                   []() -> QCoro::Task<> { co_return; }, [&](std::shared_ptr<AppSharingHotspot>) { ++owners; }, {}))
            .second;
    EXPECT_EQ(failure, QStringLiteral("Sharing network ended"));
    EXPECT_EQ(owners, 1);
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::hosting(s).sharingNetwork() == nullptr; }));
    EXPECT_FALSE(TransportServiceTestAccess::lanTransport(s).hostingPaused());
    EXPECT_TRUE(s.bindableHosting().value());
    EXPECT_FALSE(s.bindableHostingUnavailable().value());
    // None is left under way: an opening in the background fails on the background, not as
    // "Local network is in use".
    s.setUiForeground(false);
    EXPECT_EQ(opened(s.hosting().openAppSharingNetwork({}, {}, {}, {})).second,
              QStringLiteral("Local invitation unavailable"));
    s.setUiForeground(true);
}

TEST_F(AppInvitationLab, ASystemPromptTakingTheForegroundDuringTheRadioPreparationKeepsTheNetwork)
{
    hotspot = Hotspot::hosting;
    adult();
    TransportService &service = node(a).service();
    service.hosting()._beginInPersonAddition(nullptr);
    ASSERT_TRUE(service.inPersonAdditionActive());
    // While the radios are prepared, the wait for the foreground asks whether the network is
    // still wanted: there a system prompt takes the foreground away.
    int asked = 0;
    bool prompted = false;
    const auto wanted = [&] {
        if (TransportServiceTestAccess::hosting(service).foregroundSharingNetwork() && !prompted && ++asked == 2) {
            prompted = true;
            service.setUiForeground(false);
        }
        return true;
    };
    const wendl::Future<std::shared_ptr<AppSharingHotspot>> opening = wendl::share(service.hosting().openAppSharingNetwork(
        [](std::function<bool()>, wendl::Future<void>) -> QCoro::Task<bool> { co_return true; },
        [counted = stops]() -> QCoro::Task<> {
            ++*counted;
            co_return;
        },
        {}, wanted));
    ASSERT_TRUE(runUntil([&] { return prompted; }));
    pump(std::chrono::seconds(2));
    ASSERT_FALSE(opening.isReady()) << "the preparation waits for the foreground";
    EXPECT_FALSE(service.inPersonAdditionActive()) << "the background ends the window all the same";
    ASSERT_TRUE(TransportServiceTestAccess::hosting(service).sharingNetwork());
    EXPECT_FALSE(TransportServiceTestAccess::hosting(service).sharingNetwork()->isRetired()) << "the prompt's trip to the background keeps it";

    service.setUiForeground(true);
    ASSERT_TRUE(runUntil([&] { return opening.isReady(); }));
    ASSERT_FALSE(opening.hasError()) << wendl::exceptionMessage(opening.error()).toStdString();
    const std::shared_ptr<AppSharingHotspot> network = opening.result();
    ASSERT_TRUE(network);
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).sharingNetwork(), network);
    EXPECT_TRUE(network->current());
    EXPECT_FALSE(TransportServiceTestAccess::hosting(service).foregroundSharingNetwork()) << "the foreground hold ends with the preparation";

    // A window opened on the network; the foreground changes nothing.
    service.hosting()._beginInPersonAddition(network->reservation());
    service.setUiForeground(true);
    EXPECT_TRUE(service.inPersonAdditionActive());
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).sharingNetwork(), network);

    // Once it holds no prompt, a trip to the background ends the window and retires the network.
    service.setUiForeground(false);
    EXPECT_FALSE(service.inPersonAdditionActive());
    EXPECT_TRUE(network->isRetired()) << "its close began at once";
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::hosting(service).sharingNetwork() == nullptr && service.bindableHosting().value(); }));
    EXPECT_TRUE(network->isClosed());
    EXPECT_EQ(*stops, 1);
    service.setUiForeground(true);
}

TEST_F(AppInvitationLab, ASharingNetworkIsRefusedWhileAFastLaneAttemptRuns)
{
    // Contacts over the mesh only (no LAN session): A joins hotspots, B hosts them.
    hotspot = Hotspot::joining;
    adult();
    hotspot = Hotspot::hosting;
    adult();
    hubLink(a, b);
    ASSERT_TRUE(meshPair(a, b));
    TransportService &service = node(a).service();
    ASSERT_FALSE(TransportServiceTestAccess::lanTransport(service).hasConnections());

    // A file's fast lane from A to B (which holds no such file and refuses it). While the attempt
    // is current, the coordinator asks whether the lane is still wanted: a sharing network asked
    // for then is refused at once, before anything is opened.
    std::optional<QString> refusal;
    const auto stillWanted = [&] {
        if (!refusal && TransportServiceTestAccess::fastLanes(service).coordinator() && TransportServiceTestAccess::fastLanes(service).coordinator()->hasCurrentAttempt()) {
            const wendl::Future<std::shared_ptr<AppSharingHotspot>> opening =
                wendl::share(service.hosting().openAppSharingNetwork({}, {}, {}, [] { return true; }));
            refusal = opening.isReady() && opening.hasError() ? wendl::exceptionMessage(opening.error())
                                                              : QStringLiteral("not refused at once");
        }
        return true;
    };
    const FileLaneRequest request{node(b).contactIdOfSelf(), QStringLiteral("file-1"), 100'000'000,
                                  QString(64, QLatin1Char('a')), true, std::nullopt, stillWanted, {}};
    const wendl::Future<std::shared_ptr<FastLaneLease>> lane =
        wendl::share(service.messagingTransport().openFileFastLane(request));
    // The capabilities question crosses the WLAN worker's thread, which no manual clock sees: its
    // answer comes in real time, with the clock still, so that its time-out cannot come first.
    if (!workUntil([&] { return lane.isReady(); })) {
        ASSERT_TRUE(runUntil([&] { return lane.isReady(); }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(refusal, QStringLiteral("Local network is in use"));
    EXPECT_FALSE(TransportServiceTestAccess::hosting(service).sharingNetwork());
    EXPECT_FALSE(TransportServiceTestAccess::fastLanes(service).coordinator()->hasCurrentAttempt());
    // The refused opening left none under way.
    service.setUiForeground(false);
    EXPECT_EQ(opened(service.hosting().openAppSharingNetwork({}, {}, {}, {})).second,
              QStringLiteral("Local invitation unavailable"));
    service.setUiForeground(true);
}

TEST_F(AppInvitationLab, AnInvitationHostedUnderTheSharingNetworkAndClosedBringsHostingBack)
{
    hotspot = Hotspot::hosting;
    adults(2);
    TransportService &service = node(a).service();
    std::optional<wendl::Future<std::shared_ptr<AppSharingHotspot>>> second;
    const std::shared_ptr<AppSharingHotspot> network = sharingNetwork(a, [&](std::shared_ptr<AppSharingHotspot>) {
        second = wendl::share(service.hosting().openAppSharingNetwork({}, {}, {}, {}));
    });
    ASSERT_TRUE(network);
    ASSERT_TRUE(second && second->isReady() && second->hasError());
    EXPECT_EQ(wendl::exceptionMessage(second->error()), QStringLiteral("Local network is in use"));
    EXPECT_EQ(*confirmations, 1);
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).sharingNetwork(), network);
    EXPECT_TRUE(TransportServiceTestAccess::lanTransport(service).hostingPaused());
    EXPECT_TRUE(service.messagingTransport().fastLaneBusy());

    // A window opened for another network, or none, would retire it; the invitation uses its own.
    const auto hosting =
        opened(service.hosting().openAppInvitation(sharingContent(), kLoopback, network->reservation(), {}, {}));
    const Operation operation = hosting.first;
    const std::optional<QString> hostFailure = hosting.second;
    ASSERT_EQ(hostFailure, std::nullopt);
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).sharingNetwork(), network);
    ASSERT_TRUE(operation->host());
    EXPECT_TRUE(operation->host()->port().has_value());

    // B joins on the invitation's address; closing the page and then the network resumes hosting.
    const auto joining = opened(node(b).service().hosting().joinAppInvitation(qrOf(*operation), {}, {}));
    const auto atB = joining.first;
    const auto joinFailure = joining.second;
    EXPECT_EQ(joinFailure, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return service.hosting().appInvitationRequests(operation).size() == 1; }));
    EXPECT_EQ(closed(operation->close()), std::nullopt);
    if (atB) {
        EXPECT_EQ(closed(atB->close()), std::nullopt);
    }
    EXPECT_EQ(TransportServiceTestAccess::hosting(service).sharingNetwork(), network) << "the page's window used it";
    // A window opened for no network retires it.
    service.hosting()._beginInPersonAddition(nullptr);
    EXPECT_TRUE(network->isRetired());
    ASSERT_TRUE(runUntil([&] { return TransportServiceTestAccess::hosting(service).sharingNetwork() == nullptr && service.bindableHosting().value(); }));
    EXPECT_TRUE(network->isClosed());
    EXPECT_EQ(*stops, 1);
    EXPECT_FALSE(TransportServiceTestAccess::lanTransport(service).hostingPaused());
    EXPECT_FALSE(service.messagingTransport().fastLaneBusy());
}

// On the hotspot addresses of a network namespace of their own (tests/support/in_hotspot_namespace.sh).
class HotspotSharingLab : public AppInvitationLab {
public:
    void SetUp() override
    {
        if (!std::getenv("WENDL_HOTSPOT_NAMESPACE")) {
            GTEST_SKIP() << "runs only in a network namespace of its own (tests/support/in_hotspot_namespace.sh)";
        }
    }
};

TEST_F(HotspotSharingLab, AnInvitationOnTheHotspotAddressServesThePackageWithItsExactLength)
{
    hotspot = Hotspot::hosting;
    interfaceAddresses = {QStringLiteral("192.168.49.1")};
    adult();
    TransportService &s = node(a).service();
    Sharing sharing(false, true);
    const QByteArray package = wendl::test::patternBytes(40000);
    NativeUtils native(sharing.channels, package);
    const std::shared_ptr<AppSharingHotspot> network = sharingNetwork(a);
    ASSERT_TRUE(network && network->network());
    const QSet<QString> addresses = network->network()->addresses();
    const auto hosting = opened(
        node(a).service().hosting().openAppInvitation(sharing.content, addresses, network->reservation(), {}, {}));
    ASSERT_EQ(hosting.second, std::nullopt);
    const Operation operation = hosting.first;
    // The page closes before the package's native side goes, whatever the checks below find.
    const std::shared_ptr<void> page(nullptr, [&](void *) { closed(operation->close()); });
    const QString path = QStringLiteral("/wendl/app/%1/android.apk").arg(operation->host()->invitation()->token());
    for (const QString &address : addresses) {
        SCOPED_TRACE(address.toStdString());
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-i"),
                                            QStringLiteral("http://%1:%2%3")
                                                .arg(address)
                                                .arg(*operation->host()->port())
                                                .arg(path)});
        // The clock stands still while curl runs: the harness cannot see its work.
        ASSERT_TRUE(workUntil([&] { return curl.state() == QProcess::NotRunning; }));
        const QByteArray answer = curl.readAllStandardOutput();
        const qsizetype split = answer.indexOf("\r\n\r\n");
        ASSERT_GT(split, 0) << curl.exitCode() << " " << curl.readAllStandardError().toStdString();
        const QByteArray head = answer.left(split).toLower();
        EXPECT_TRUE(head.startsWith("http/1.1 200")) << head.toStdString();
        EXPECT_TRUE(head.contains("content-length: 40000")) << head.toStdString();
        EXPECT_EQ(answer.mid(split + 4), package);
    }
    EXPECT_EQ(closed(operation->close()), std::nullopt);
    EXPECT_EQ(closed(network->close()), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return s.bindableHosting().value() && !TransportServiceTestAccess::lanTransport(s).hostingPaused(); }));
}

} // namespace
} // namespace wendloper::test
