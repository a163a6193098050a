// The incoming wave page on two strangers' nodes with screens: A waves at B with a photo on
// offer; B looks at it, accepts, ignores, or blocks and reports, each through the transport's
// pending request and only while the page holds the foreground.
#include "view/pages/moments/sociable_incoming.h"

#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "l10n/generated/app_localizations.h"
#include "platform/foreground_gate.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/contacts/blacklist_service.h"
#include "testing/fake_foreground_probe.h"
#include "testing/fake_haptics.h"
#include "testing/fake_preference_store.h"
#include "testing/transport_service_test_access.h"
#include "transport/hub/transport_service.h"
#include "transport/pairing/pairing_broker.h"
#include "transport/sociable/wave_photo_channel.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "core/async.h"
#include "features/social/social_profile.h"
#include "support/profile_photos.h"

#include <QPointer>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using test::a;
using test::b;

// Handed to each SocialProfileAction built here, so the action's own condition holds from start to
// end.
const auto always = [] { return true; };

// Call build() first: it fills gates_ and puts both nodes on the air. Then wave() yields B's
// pending request and open() shows its page. The node indices a and b also index the two-element
// arrays below, one slot for each node.
class IncomingScreens : public test::MeshScreenLab {
protected:
    // The screens leave before the gates and probes their pages read.
    ~IncomingScreens() override { stopAll(); }

    // With `termsOfB` false, B keeps its terms unaccepted while A is set up in full. A failed
    // ASSERT in here ends build() but not the calling test, so the tests check what they need
    // again afterwards.
    void build(const char16_t *locale = u"en", bool termsOfB = true)
    {
        for (int at : {a, b}) {
            TestNode &added = addWithScreen(false, locale);
            // Focus is given before the gate is constructed over the probe, so the gate starts out
            // with a focused window.
            probes_[at].focused = true;
            gates_[at] = std::make_unique<ForegroundGate>(probes_[at], added.application, time);
            // The services borrow the gate while the fixture keeps ownership; this is why the
            // destructor stops the screens before the members go.
            added.services().add(unowned(*gates_[at]));
            added.services().add<Haptics>(haptics_[at]);
            added.application.setResumed(true);
        }
        bleLink(a, b);
        for (const int at : {a, b}) {
            // Terms and age come before installSociable() and the mode switch. A has to get
            // through every step, otherwise no wave could be sent.
            if (at == a || termsOfB) {
                ASSERT_EQ(finish(node(at).policy().agree()), std::nullopt);
            }
            ASSERT_EQ(finish(node(at).ageGate().submit(QDate(1990, 1, 1))), std::nullopt);
            node(at).installSociable();
            ASSERT_EQ(finish(node(at).sociable().ready()), std::nullopt);
            // For B without terms the outcome of switching on is dropped on purpose. The test that
            // uses this looks at the band instead.
            if (at == a || termsOfB) {
                ASSERT_EQ(setSociableMode(at, true), std::nullopt);
            } else {
                (void)setSociableMode(at, true);
            }
        }
    }

    // Has to run before wave(true), which waits for a request that has a photo on offer. The photo
    // is visible to everyone because B is a stranger to A.
    void savePhotoOfA(const wendl::ProfileThumbnail &photo)
    {
        const wendl::SocialProfile profile({.about = QStringLiteral("Waving"),
                                            .availability = wendl::ProfileAvailability::available,
                                            .photoVisibility = wendl::ProfileVisibility::everyone});
        // The coroutine lambda captures nothing and takes its data as parameters. Parameters by
        // value are kept in the coroutine's own frame, whereas captures would live in the lambda
        // object and depend on its lifetime.
        auto saving = [](SocialProfileRuntime &runtime, wendl::ProfileThumbnail photo,
                         wendl::SocialProfile profile) -> QCoro::Task<> {
            QCoro::Task<LocalSocialProfileRecord> writing = runtime.local().save(
                std::make_shared<SocialProfileAction>(always), std::nullopt, std::move(photo), std::move(profile),
                std::nullopt);
            co_await std::move(writing);
        };
        ASSERT_EQ(finish(saving(node(a).socialProfile(), photo, profile)), std::nullopt);
        // Gives work that follows the save a second to run before a test goes on to send the wave.
        pump(1s);
    }

    // Lists both directions: on B the received wave, on A the one it sent, which the first test
    // reads to check that an outgoing wave is refused.
    QList<PeerConnectionRequest> requests(int at) { return node(at).service().bindableConnectionRequests().value(); }

    // A waves at B; B's one pending request.
    std::optional<PeerConnectionRequest> wave(bool photo = false)
    {
        const QString peer = node(b).service().publicDiscoveryId();
        // Shared so that the condition below can poll the send while both nodes keep running.
        // Awaiting it here would leave no place to watch B's list.
        wendl::Future<bool> sent =
            wendl::share(node(a).sociable().sendWave(peer, std::make_shared<SocialProfileAction>(always)));
        // The size is tested before front() is called, so an empty list is not read. With `photo`
        // set, a request that is listed before its photo is on offer keeps the wait going. After
        // 30 seconds the caller gets nullopt and has to assert on it.
        if (!runUntil([&] {
                return sent.isReady() && requests(b).size() == 1 && (!photo || requests(b).front().wavePhotoAvailable());
            }, 30s)) {
            return std::nullopt;
        }
        return requests(b).front();
    }

    // Returns shared ownership because the page is given the runtime to hold; the availability
    // checks take the bare pointer from it.
    std::shared_ptr<SociableRuntime> runtime(int at) { return node(at).services().readShared<SociableRuntime>(); }

    // A screenshot once the stack's transition has ended (it runs in real time).
    void snap(int at, const char *name)
    {
        // The result of the wait is not looked at: if the transition outlasts the limit, the
        // picture is taken anyway.
        workUntil([&] { return !screen(at).pushing(); }, 5'000);
        screen(at).grab(QString::fromLatin1(name));
    }
    QQuickItem *onTop(int at, const char *page)
    {
        // Looks at the navigator's current item, not at the whole stack, so a page covered by
        // another one counts as absent. Tests use the null result to see that a page has closed.
        auto *top = qobject_cast<QQuickItem *>(screen(at).item("navigator")->property("currentItem").value<QObject *>());
        return top && top->objectName() == QLatin1String(page) ? top : nullptr;
    }

    // Opens B's incoming page for `request`.
    SociableIncomingPageModel *open(const PeerConnectionRequest &request)
    {
        // Run detached, because the test has to go on and press buttons while the page is still
        // open.
        wendl::runDetached(showSociableIncoming(screen(b).item("first"), node(b).services(), request, runtime(b)),
                           QStringLiteral("test"));
        QQuickItem *page = nullptr;
        // The single `=` is an assignment: the condition stores the page it finds and ends the
        // wait once that is not null. If no page comes up, the result is null and the callers
        // assert on it.
        runUntil([&] { return (page = onTop(b, "sociableIncomingPage")); });
        return page ? qobject_cast<SociableIncomingPageModel *>(page->property("model").value<QObject *>()) : nullptr;
    }

    // Reads the node's block list, which is separate from the profiles hidden by a report. A peer
    // can be blocked and still have its profile shown.
    bool blocked(int at, const QString &peer) { return node(at).service().blockList().isBlacklisted(peer); }

    // Declared before gates_, because members are destroyed in reverse order and each gate is
    // built over its probe.
    platform::FakeForegroundProbe probes_[2];
    std::unique_ptr<ForegroundGate> gates_[2];
    // Shared with the node's services, so that a test can read the count of clicks the page
    // caused.
    std::shared_ptr<CountingHaptics> haptics_[2] = {std::make_shared<CountingHaptics>(),
                                                     std::make_shared<CountingHaptics>()};
};

// Takes one real wave and varies a single condition at a time: direction, presence in the list,
// runtime, hidden profile, block. The same request is accepted in between, so each refusal can be
// put down to the condition just changed.
TEST_F(IncomingScreens, OnlyAPendingIncomingWaveFromAShownPeerIsAvailable)
{
    build();
    const std::optional<PeerConnectionRequest> incoming = wave();
    ASSERT_TRUE(incoming);
    AppServices &services = node(b).services();
    EXPECT_TRUE(sociableIncomingAvailable(services, runtime(b).get(), *incoming));
    // Also guards the front() calls on A's list that follow.
    ASSERT_EQ(requests(a).size(), 1);
    EXPECT_FALSE(sociableIncomingAvailable(node(a).services(), runtime(a).get(), requests(a).front()))
        << "an outgoing wave";
    // A default request was not put in any list, so this shows that a request object alone is not
    // enough: it has to be among the pending ones.
    EXPECT_FALSE(sociableIncomingAvailable(services, runtime(b).get(), PeerConnectionRequest())) << "not listed";
    EXPECT_FALSE(sociableIncomingAvailable(services, runtime(a).get(), *incoming)) << "another runtime";

    // The cards: a sent wave does nothing, a received one opens the page.
    const auto texts = lookupAppLocalizations(u"en");
    // The card is worked out from the request and the texts alone, so A's own request can be given
    // to it directly, without a page or a runtime.
    EXPECT_EQ(sociableRequestCard(requests(a).front(), *texts).value(QStringLiteral("status")).toString(),
              QStringLiteral("Hello sent"));
    EXPECT_FALSE(sociableRequestCard(requests(a).front(), *texts).value(QStringLiteral("incoming")).toBool());
    EXPECT_EQ(sociableRequestCard(*incoming, *texts).value(QStringLiteral("status")).toString(),
              QStringLiteral("Hello received"));

    // Hidden by the community, or blocked: not offered, and an open page closes itself.
    SociableIncomingPageModel *page = open(*incoming);
    ASSERT_TRUE(page);
    // Reporting the profile hides it on B. Nothing is pressed on the open page, so its closing
    // below comes from the policy change.
    ASSERT_EQ(finish(node(b).policy().report(
                  ReportedContent{CommunityPolicyService::profileContentId(incoming->peerId()), QString(), {}},
                  QStringLiteral("profile"))),
              std::nullopt);
    EXPECT_FALSE(sociableIncomingAvailable(services, runtime(b).get(), *incoming));
    ASSERT_TRUE(runUntil([&] { return !onTop(b, "sociableIncomingPage"); }));
    // Unhiding makes the same request available again, since hiding did not remove it from the
    // pending list. It also clears the way for the next step, where the block has to be the one
    // cause of the refusal.
    ASSERT_EQ(finish(node(b).policy().unhide(CommunityPolicyService::profileContentId(incoming->peerId()))),
              std::nullopt);
    EXPECT_TRUE(sociableIncomingAvailable(services, runtime(b).get(), *incoming));
    ASSERT_EQ(finish(node(b).service().blockList().add(incoming->peerId())), std::nullopt);
    EXPECT_FALSE(sociableIncomingAvailable(services, runtime(b).get(), *incoming));
}

// The plain row is the control: it shows that a request listed by hand can be offered at all. The
// second row then differs in `codeComparison` alone, so its refusal comes from that flag.
TEST_F(IncomingScreens, AWaveNeedingVerificationIsNotOffered)
{
    build();
    const std::optional<PeerConnectionRequest> incoming = wave();
    ASSERT_TRUE(incoming);
    // Stands in for the request's callbacks; it finishes at once and does nothing.
    const auto idle = []() -> QCoro::Task<> { co_return; };
    // Listed beside the real one, from the same peer, differing only in the code comparison.
    struct Case {
        const char *name;
        bool codeComparison;
        bool offered;
    };
    for (const Case &row : {Case{"a plain wave", false, true}, Case{"a wave needing verification", true, false}}) {
        const PeerConnectionRequest listed(idle, incoming->anonymous(), idle, QStringLiteral("123456"),
                                           incoming->peerId(), false, false, incoming->name(), false, false, idle,
                                           idle, row.codeComparison, idle, true, nullptr);
        PairingBroker &broker = TransportServiceTestAccess::pairingBroker(node(b).service());
        // Availability depends on being listed, so the broker has to show the request before the
        // check. Dropping it afterwards lets the second row start without the first one's entry.
        broker.showRequest(QStringLiteral("listed-beside"), listed);
        EXPECT_EQ(sociableIncomingAvailable(node(b).services(), runtime(b).get(), listed), row.offered) << row.name;
        broker.dropRequest(QStringLiteral("listed-beside"));
    }
}

// The request is placed in B's broker by hand, since B has no band here. The test then calls the
// page's entry point directly to show that it refuses by itself and touches neither the block list
// nor the hidden profiles.
TEST_F(IncomingScreens, WithoutAcceptedTermsNoWaveIsOfferedSoNoBlockOrReportIsAsked)
{
    // Sociable mode rests on the terms (no band without them), and accepted terms are never
    // taken back: a wave can only be answered, blocked or reported once they are accepted.
    build(u"en", false);
    ASSERT_FALSE(node(b).policy().termsAccepted());
    EXPECT_FALSE(runtime(b)->band());
    int blocks = 0;
    const auto idle = []() -> QCoro::Task<> { co_return; };
    // Takes the place of the idle callback in the request's third argument and counts its calls.
    // It refers to the local `blocks`, so the request is dropped from the broker before the test
    // ends.
    const auto block = [&blocks]() -> QCoro::Task<> {
        ++blocks;
        co_return;
    };
    const QString peer = node(a).service().publicDiscoveryId();
    const PeerConnectionRequest listed(idle, false, block, QStringLiteral("123456"), peer, false, false,
                                       QStringLiteral("Ana"), false, false, idle, idle, false, idle, true, nullptr);
    TransportServiceTestAccess::pairingBroker(node(b).service()).showRequest(QStringLiteral("listed-by-hand"), listed);
    EXPECT_FALSE(sociableIncomingAvailable(node(b).services(), runtime(b).get(), listed));
    // Started although the check above said no, because the refusal has to hold for a caller that
    // did not ask first.
    wendl::runDetached(showSociableIncoming(screen(b).item("first"), node(b).services(), listed, runtime(b)),
                       QStringLiteral("test"));
    // There is no event to wait for when nothing should happen, so a second is given for a page to
    // appear.
    pump(1s);
    EXPECT_FALSE(onTop(b, "sociableIncomingPage")) << "no page for a wave that is not offered";
    EXPECT_EQ(blocks, 0);
    EXPECT_FALSE(blocked(b, peer));
    EXPECT_TRUE(node(b).policy().showsProfile(peer));
    TransportServiceTestAccess::pairingBroker(node(b).service()).dropRequest(QStringLiteral("listed-by-hand"));
}

// Goes through two looks at the photo: one that runs to its end, and one that is still loading
// when Accept is called. The second is the delicate case, since the photo channel and the consent
// belong to the same request.
TEST_F(IncomingScreens, ThePhotoThenAcceptWhileALookRunsConnects)
{
    build();
    const wendl::ProfileThumbnail photo = wendl::test::thumbnailOf(6'000);
    savePhotoOfA(photo);
    const std::optional<PeerConnectionRequest> incoming = wave(true);
    ASSERT_TRUE(incoming);
    SociableIncomingPageModel *page = open(*incoming);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->look().value(QStringLiteral("showPhotoButton")).toBool());
    click(b, "incoming-wave-photo");
    EXPECT_EQ(haptics_[b]->clicks, 1);
    // Loading also ends when it fails, so the byte comparison that follows is what proves the
    // photo arrived whole.
    ASSERT_TRUE(runUntil([&] { return !page->photoLoading(); }, 60s));
    EXPECT_EQ(page->photoBytes(), photo.bytes());
    snap(b, "sociable-incoming-en.png");
    test::grabPageModes(*screen(b).window, *screen(b).engine, QStringLiteral("sociable_incoming"), QStringLiteral("en"));

    // A second look, and Accept while it runs: the look ends, the channel finishes, then consent.
    page->setRouteCurrent(false);
    EXPECT_TRUE(page->photoBytes().isEmpty()) << "covering the page drops the photo";
    page->setRouteCurrent(true);
    // Being the current route again is not enough for the second look: the button has to be
    // enabled first, so the test waits for that.
    ASSERT_TRUE(runUntil([&] { return page->look().value(QStringLiteral("showPhotoEnabled")).toBool(); }));
    page->showPhoto(page->generation());
    // Makes sure Accept really meets a running look. Had the photo already finished, the steps
    // below would pass without covering this case.
    ASSERT_TRUE(page->photoLoading());
    page->accept(page->generation());
    const auto channel = std::dynamic_pointer_cast<WavePhotoChannel>(incoming->wavePhoto());
    // One mesh session on B is the sign that the consent went through and the two are connected.
    // The channel must be finished by then.
    ASSERT_TRUE(runUntil([&] { return node(b).service().meshNoiseSessions() == 1; }, 30s));
    EXPECT_TRUE(channel->finished());
    ASSERT_TRUE(runUntil([&] { return !onTop(b, "sociableIncomingPage"); }));
}

// Covers two ways in which a decision comes to nothing: the window has no focus when it is made,
// or the user backs out of the dialog. In both the request must stay listed and the page usable.
TEST_F(IncomingScreens, LosingTheFocusBeforeTheActionLeavesTheRequestAndCancelKeepsItOffered)
{
    build();
    const std::optional<PeerConnectionRequest> incoming = wave();
    ASSERT_TRUE(incoming);
    SociableIncomingPageModel *page = open(*incoming);
    ASSERT_TRUE(page);

    // Without the focus a decision does not reach the request.
    probes_[b].focused = false;
    page->ignore(page->generation());
    page->accept(page->generation());
    // Long enough for a decision that had slipped through to show up in the request list.
    pump(2s);
    EXPECT_EQ(requests(b).size(), 1) << "the request is untouched";
    EXPECT_FALSE(page->busy());
    probes_[b].focused = true;
    // The pause and resume come after the focus is restored, so the lifecycle change finds the
    // probe already focused and the decisions are enabled again.
    node(b).application.setResumed(false);
    node(b).application.setResumed(true);
    EXPECT_TRUE(page->look().value(QStringLiteral("decisionsEnabled")).toBool());

    // Block and report, then Cancel: still offered.
    click(b, "incoming-wave-block-report");
    QObject *dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("sociableBlockDialog")); }));
    snap(b, "sociable-block-dialog-en.png");
    // A QPointer turns null when the dialog is destroyed, which makes the end of the dialog
    // visible without touching a dangling pointer.
    const QPointer<QObject> held = dialog;
    QMetaObject::invokeMethod(dialog, "reject");
    // The dialog's closing transition runs in real time.
    ASSERT_TRUE(workUntil([&] { return !held; }, 10'000));
    pump(1s);
    EXPECT_EQ(requests(b).size(), 1);
    EXPECT_TRUE(page->look().value(QStringLiteral("decisionsShown")).toBool());
    EXPECT_FALSE(blocked(b, incoming->peerId()));
}

// Splits "block and report" into its two halves. The block succeeds, the report fails while
// saving, and the page must offer the missing half alone.
TEST_F(IncomingScreens, AReportThatFailsAfterTheBlockOffersRetryAndShowAgainKeepsTheBlock)
{
    build();
    const std::optional<PeerConnectionRequest> incoming = wave();
    ASSERT_TRUE(incoming);
    const QString peer = incoming->peerId();
    auto *preferences = dynamic_cast<FakePreferenceStore *>(node(b).setup.preferences);
    ASSERT_TRUE(preferences);
    // Set before the dialog is accepted, so that saving the hidden profiles fails while the block
    // list still works.
    preferences->setFailingKey(QString::fromLatin1(CommunityPolicyService::kHiddenKey));
    SociableIncomingPageModel *page = open(*incoming);
    ASSERT_TRUE(page);
    click(b, "incoming-wave-block-report");
    QObject *dialog = nullptr;
    ASSERT_TRUE(runUntil([&] { return (dialog = screen(b).object("sociableBlockDialog")); }));
    const QPointer<QObject> held = dialog;
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(workUntil([&] { return !held; }, 10'000));
    // Both parts are needed: not being busy is also true before the work starts, and the error
    // text marks that it has run.
    ASSERT_TRUE(runUntil([&] { return !page->busy() && !page->errorText().isEmpty(); }, 30s))
        << page->busy() << " blocked " << blocked(b, peer) << " on top " << bool(onTop(b, "sociableIncomingPage"))
        << " requests " << requests(b).size() << " report " << page->reportPending();
    EXPECT_EQ(page->errorText(), QStringLiteral("This person is blocked. The report couldn't be saved. Try again."));
    EXPECT_TRUE(blocked(b, peer));
    // Retry takes the place of the decisions, because the block is already done and must not be
    // asked for a second time.
    EXPECT_TRUE(page->look().value(QStringLiteral("retryShown")).toBool());
    EXPECT_FALSE(page->look().value(QStringLiteral("decisionsShown")).toBool());
    ASSERT_TRUE(onTop(b, "sociableIncomingPage")) << "the page stays for the report";
    snap(b, "sociable-report-retry-en.png");

    // The store has to work again before Retry is clicked, otherwise the report would fail as
    // before.
    preferences->setFailingKey(std::nullopt);
    click(b, "incoming-wave-report-retry");
    ASSERT_TRUE(runUntil([&] { return !onTop(b, "sociableIncomingPage"); }, 30s));
    EXPECT_FALSE(node(b).policy().showsProfile(peer));
    ASSERT_FALSE(node(b).notices.shown.empty());
    const SnackBar reported = node(b).notices.shown.back();
    EXPECT_EQ(reported.text, QStringLiteral("Content hidden on this device."));
    ASSERT_TRUE(reported.action);
    EXPECT_EQ(reported.action->label, QStringLiteral("Show again"));
    // Runs the notice's own action, which makes the profile visible again. The block was stored
    // separately and has to survive this.
    reported.action->onPressed();
    ASSERT_TRUE(runUntil([&] { return node(b).policy().showsProfile(peer); }));
    EXPECT_TRUE(blocked(b, peer)) << "showing the profile again does not lift the block";
}

// Adds nothing to the fixture; it gives the Arabic page a suite name of its own.
class ArabicIncomingScreens : public IncomingScreens {};

TEST_F(ArabicIncomingScreens, ThePageInArabic)
{
    // The locale goes in through build(), because the screens are created there with their
    // language.
    build(u"ar");
    const std::optional<PeerConnectionRequest> incoming = wave();
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(open(*incoming));
    snap(b, "sociable-incoming-ar.png");
    test::grabPageModes(*screen(b).window, *screen(b).engine, QStringLiteral("sociable_incoming"), QStringLiteral("ar"));
}

} // namespace
} // namespace wendloper
