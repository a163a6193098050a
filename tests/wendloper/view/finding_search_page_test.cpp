// The search page over two lab nodes' finding runtimes and engines: what it asks, queues and
// says, and how a search and a delivered ring end.

#include "view/pages/finding/finding_search_page.h"

#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_runtime.h"
#include "service/finding/finding_search_receiver.h"
#include "service/finding/finding_uwb_coordinator.h"
#include "service/finding/finding_uwb_preference.h"
#include "platform/finding_native_host.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_finding_engine.h"
#include "testing/transport_service_test_access.h"
#include "controller/app_service_context.h"
#include "controller/theme_controller.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"
#include "support/mesh_router_access.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace wendloper::test {
namespace {

// Two paired nodes with finding opened, and a search page on B that looks for A. The tests drive
// the page's model, usually wait on its facts, and read the outcome from the presenter's view; the
// recorders filled by open() catch states that may be gone again when a wait returns.
class FindingSearchPageLab : public MeshLab {
public:
    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            // Both nodes pass the policy and the age gate, with a birth date 30 years back, before
            // they are paired and finding is opened.
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with an unpaired lab or with runtime pointers that are still null.
        ASSERT_TRUE(lanPair(b, a));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        // Each side stores the fingerprint it already knows for the other as a verified one. It is
        // done in both directions and before the runtimes open.
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
        restoreVerifiedFingerprint(node(b).contacts(), aId, node(b).contacts().knownFingerprint(aId));
        atA = &node(a).openFinding();
        atB = &node(b).openFinding();
        // Waits until both runtimes report ready, so a test does not race with their opening.
        ASSERT_EQ(finish(wendl::toTask(atA->ready())), std::nullopt);
        ASSERT_EQ(finish(wendl::toTask(atB->ready())), std::nullopt);
    }
    // B's page for A, recording every status it shows.
    FindingSearchPage &open()
    {
        // Builds a new page each time and drops the previous one. The recorder is connected before
        // attach so that statuses shown during attaching are caught too, and page is assigned
        // first because the recorder reads through it. The connection ends with the presenter that
        // sends the signal.
        page = std::make_unique<FindingSearchPage>();
        QObject::connect(page->presenter(), &FindingSearchPresenter::changed, [this] {
            statuses.append(page->presenter()->view().status);
            // Both flags latch: once true they stay true, so a state that lasted for a single
            // change is still seen at the end of the test.
            queried = queried || page->facts().queryPending;
            ringDuringStop = ringDuringStop || (page->facts().ringStopPending && page->presenter()->view().onRing);
        });
        // The preparation the page asks for is counted and answered at once with true, so it never
        // holds up or refuses what a test starts.
        page->attach(node(b).services(), aId, QStringLiteral("A"), [this](std::function<bool()>) {
            ++preparations;
            return wendl::Future<bool>::ready(true);
        });
        return *page;
    }

    QString aId;
    QString bId;
    // Borrowed from the nodes, which own their runtimes. A test that stops a node has to let go of
    // the pointer.
    FindingRuntime *atA = nullptr;
    FindingRuntime *atB = nullptr;
    // Being a member of this class, the page is destroyed before the members of the lab beneath
    // it, and so before the nodes whose services it was attached to.
    std::unique_ptr<FindingSearchPage> page;
    // Statuses in the order they were shown, repeats included. A test that cares about a later
    // step clears the list first.
    QStringList statuses;
    bool queried = false;
    // Set if Play sound was offered while the stop of an earlier ring was still in the outbox,
    // which must not happen.
    bool ringDuringStop = false;
    int preparations = 0;
};

// Goes through createFindingSearchPage, the way a route makes its page, and not through the bare
// model. It checks the texts in Arabic first and then the finished layout in English.
TEST_F(FindingSearchPageLab, TheRoutesPageIsTheViewOverItsModel)
{
    AppServiceContext scope(node(b).services());
    {
        // The model's texts come from the screens' catalogue from its first view on.
        StackWindow window;
        window.mount(scope, "", u"ar");
        std::unique_ptr<QObject> made(createFindingSearchPage(
            node(b).services(), aId, QStringLiteral("A"),
            [](std::function<bool()>) { return wendl::Future<bool>::ready(true); }, window.item("first")));
        ASSERT_TRUE(made);
        QQuickItem *ring = wendl::test::findItem(qobject_cast<QQuickItem *>(made.get()), QStringLiteral("finding-ring"));
        ASSERT_TRUE(ring);
        EXPECT_TRUE(ring->property("text").toString().endsWith(
            QStringLiteral("\u062a\u0634\u063a\u064a\u0644 \u0635\u0648\u062a")));
    }
    StackWindow window;
    window.mount(scope, "");
    std::unique_ptr<QObject> made(createFindingSearchPage(
        node(b).services(), aId, QStringLiteral("A"),
        [](std::function<bool()>) { return wendl::Future<bool>::ready(true); }, window.item("first")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->objectName(), QStringLiteral("finding-search"));
    auto *shown = qobject_cast<QQuickItem *>(made.get());
    // The page is given a parent and a size by hand, as nothing else lays it out here; the lookups
    // after settling then see a page with real dimensions.
    shown->setParentItem(window.item("first"));
    shown->setSize(QSizeF(420, 760));
    wendl::test::settle();
    QQuickItem *start = wendl::test::findItem(shown, QStringLiteral("finding-start"));
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->isEnabled());
    QQuickItem *name = wendl::test::findItem(shown, QStringLiteral("finding-search-name"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("A"));
    QQuickItem *ring = wendl::test::findItem(shown, QStringLiteral("finding-ring"));
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isVisible() && ring->isEnabled()) << "Play sound asks first without a cached grant";
    EXPECT_TRUE(ring->property("text").toString().endsWith(QStringLiteral("Play sound")));
}

TEST_F(FindingSearchPageLab, ACachedGrantRingsWithoutAQueryAndAStopLeavesNoRingToMeetIt)
{
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    // The permission given on A has to travel to B. Ringing before B holds the grant would send a
    // query, which is the path this test rules out.
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FindingSearchPage &model = open();
    model.ring();
    // Waiting for busy to clear as well means that the whole ring step is over, not only the
    // moment at which the ring became known.
    ASSERT_TRUE(runUntil([&] { return model.facts().ringKnown && !model.facts().busy; }));
    EXPECT_FALSE(queried) << "the cached grant needs no query";
    EXPECT_TRUE(statuses.contains(QStringLiteral("Pending")));
    EXPECT_EQ(decideFindingSearchScreen(model.presenter()->view()).ringText, QStringLiteral("Stop sound"));

    // Emptied so that the "Pending" found below can only come from the stop and not from the ring
    // before it.
    statuses.clear();
    model.stopRing();
    // The stop has two stages: the ring is forgotten first, and the stop message leaves the outbox
    // later. The time between them is what ringDuringStop watches.
    ASSERT_TRUE(runUntil([&] { return !model.facts().ringKnown && !model.facts().busy; }));
    // Until the stop leaves the outbox a new ring would find it full: "Pending", no Play sound.
    ASSERT_TRUE(runUntil([&] { return !model.facts().ringStopPending; }));
    EXPECT_FALSE(ringDuringStop);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Pending")));
    EXPECT_TRUE(model.presenter()->view().onRing) << "Play sound again once the stop left the outbox";
}

TEST_F(FindingSearchPageLab, ADeliveredRingKeepsStopSoundForAtMostTwoMinutesOfTheProtocolClock)
{
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FindingSearchPage &model = open();
    model.ring();
    // A ring that is known but no longer pending has been delivered, and the two minutes count
    // from there.
    ASSERT_TRUE(runUntil([&] { return model.facts().ringKnown && !model.facts().ringPending && !model.facts().busy; }));
    const auto ringText = [&] { return decideFindingSearchScreen(model.presenter()->view()).ringText; };
    EXPECT_EQ(ringText(), QStringLiteral("Stop sound"));
    // 110 s stays under the limit of 120 s, with room for time that passed between the delivery
    // and the end of the wait. The further 15 s bring the total to at least 125 s, which is past
    // it.
    pump(std::chrono::seconds(110));
    EXPECT_TRUE(model.facts().ringKnown) << "still within two minutes of the delivery";
    EXPECT_EQ(ringText(), QStringLiteral("Stop sound"));
    pump(std::chrono::seconds(15));
    EXPECT_FALSE(model.facts().ringKnown);
    EXPECT_EQ(ringText(), QStringLiteral("Play sound"));
    EXPECT_TRUE(model.presenter()->view().onRing);
}

// A contact that refuses, and one that never answers: the notice, and the page free to ask again.
TEST_F(FindingSearchPageLab, ARefusedOrUnansweredQueryEndsWithItsNotice)
{
    // No permission was given in this test, so B has no cached grant and the ring has to ask A
    // first. The refusal must leave no ring and no open query behind, only the notice.
    FindingSearchPage &model = open();
    model.ring();
    ASSERT_TRUE(runUntil([&] { return model.facts().notice.has_value(); }));
    EXPECT_EQ(*model.facts().notice, QStringLiteral("This person has not allowed you to find them."));
    EXPECT_FALSE(model.facts().ringKnown);
    EXPECT_FALSE(model.facts().queryPending);
    EXPECT_TRUE(model.presenter()->view().onStart);

    // A hears nothing more from B: the question goes out and stays unanswered.
    wendl::MeshRouterTestAccess::deps(TransportServiceTestAccess::meshRouter(node(a).service())).onData =
        [](wendl::MeshPeer, QByteArray) -> QCoro::Task<> { co_return; };
    model.ring();
    // workUntil lets work run without moving the protocol clock, so the open query is seen before
    // it can time out. The wait after it does move the clock, and its 40 s have to outlast the
    // query's own time limit.
    ASSERT_TRUE(workUntil([&] { return model.facts().queryPending; }));
    ASSERT_TRUE(runUntil([&] { return !model.facts().queryPending; }, std::chrono::seconds(40)));
    ASSERT_TRUE(model.facts().notice);
    // The refusal's notice was still set from the first ring, so comparing the text, and not just
    // its presence, shows that the second outcome replaced it.
    EXPECT_EQ(*model.facts().notice, QStringLiteral("No response. Try again."));
    EXPECT_TRUE(model.presenter()->view().onStart) << "the start button is enabled again";
    EXPECT_TRUE(model.presenter()->view().onRing);
}

// Stop, a route covering the page and leaving the foreground end a running search the same way;
// coming back does not resume it.
TEST_F(FindingSearchPageLab, AStoppedOrCoveredSearchShowsSearchStopped)
{
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    // Three ways to end a search that must look the same afterwards. The last two undo their cause
    // at once, before anything is checked, so a page that resumed its search on return would fail.
    const std::vector<std::pair<const char *, std::function<void(FindingSearchPage &)>>> endings = {
        {"stop", [](FindingSearchPage &p) { p.presenter()->view().onStop(); }},
        {"covering route",
         [](FindingSearchPage &p) {
             p.setRouteCurrent(false);
             p.setRouteCurrent(true);
         }},
        {"leaving the foreground",
         [this](FindingSearchPage &) {
             node(b).application.setResumed(false);
             node(b).application.setResumed(true);
         }},
    };
    // The page needs the application state among B's services to notice the change of foreground.
    // It is added before the first page is opened, and without ownership, since the node keeps the
    // object.
    if (!node(b).services().contains<ApplicationState>()) {
        node(b).services().add(unowned(node(b).application));
    }
    node(b).application.setResumed(true);
    for (const auto &[what, end] : endings) {
        SCOPED_TRACE(what);
        FindingSearchPage &model = open();
        model.start();
        ASSERT_TRUE(runUntil([&] { return model.facts().searching; }));
        const FindingSearchView &searching = model.presenter()->view();
        ASSERT_TRUE(searching.feedback.has_value());
        ASSERT_TRUE(searching.onStop);
        EXPECT_TRUE(searching.status.isEmpty());

        end(model);
        wendl::test::settle();
        // The view is fetched again after the ending; what was read from the presenter before
        // belongs to the running search.
        const FindingSearchView &view = model.presenter()->view();
        EXPECT_FALSE(model.facts().searching);
        EXPECT_EQ(view.status, QStringLiteral("Search stopped"));
        EXPECT_FALSE(view.feedback.has_value()) << "the feedback section is gone";
        EXPECT_FALSE(view.precise.has_value());
        EXPECT_FALSE(view.onStop);
        EXPECT_TRUE(view.onStart) << "a new search may start";
        // Each ending gets a page of its own, so the status of one run cannot satisfy the
        // expectations of the next.
        page.reset();
    }
}

// The feedback switches over B's own engine: the sound opens the output; both off, a stop or the
// page closing closes it, and A's search ends. The leak checker runs at the end of the binary.
TEST_F(FindingSearchPageLab, TheFeedbackSwitchesOpenAndCloseTheOutput)
{
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FakeFindingEngine &engine = node(b).findingEngine();
    // The engine's call record grows over the whole test, so the loop compares with a count taken
    // earlier instead of expecting a fixed number.
    const auto closes = [&] {
        const std::vector<std::string> methods = engine.methods();
        return std::count(methods.begin(), methods.end(), std::string("closeFeedback"));
    };
    // The haptic switch is never turned on here, so turning the sound off is enough to have both
    // off. The last ending destroys the page itself, after which the loop's model reference may no
    // longer be used.
    const std::vector<std::pair<const char *, std::function<void(FindingSearchPage &)>>> endings = {
        {"both off", [](FindingSearchPage &p) { p.presenter()->setSound(false); }},
        {"stop", [](FindingSearchPage &p) { p.presenter()->view().onStop(); }},
        {"page closed", [this](FindingSearchPage &) { page.reset(); }},
    };
    for (const auto &[what, end] : endings) {
        SCOPED_TRACE(what);
        FindingSearchPage &model = open();
        model.start();
        ASSERT_TRUE(runUntil([&] { return model.facts().searching; }));
        ASSERT_TRUE(model.presenter()->view().feedback);
        EXPECT_FALSE(model.presenter()->view().feedback->sound);
        // Taken right before the sound is switched on: the growth of these two numbers, and not
        // their size, shows that this round opened and closed the output.
        const std::size_t prepared = engine.feedbackBands().size();
        const auto closed = closes();

        model.presenter()->setSound(true);
        EXPECT_TRUE(model.facts().sound);
        EXPECT_FALSE(model.facts().haptic);
        EXPECT_TRUE(model.presenter()->view().feedback->sound);
        // The protocol clock stays: the output opens and closes on the work it starts.
        ASSERT_TRUE(workUntil([&] { return engine.feedbackBands().size() > prepared; }))
            << "the output is prepared";

        end(model);
        ASSERT_TRUE(workUntil([&] { return closes() > closed; })) << "the output is closed";
        // False after the "page closed" ending, where model refers to a destroyed page; its facts
        // are read only if the page is still there.
        if (page) {
            EXPECT_FALSE(model.facts().sound);
            page.reset();
        }
        // Lets A finish with the search it received before the next round starts one, so that the
        // rounds do not overlap.
        ASSERT_TRUE(runUntil([&] { return atA->searchReceiver()->operations() == 0; }, std::chrono::seconds(30)))
            << "A's search ends";
    }
}

// A node shuts down while the search it received is still closing: A's runtime lets go of the
// search's work and native indication (and the leak checker at the end of the binary sees them
// and the runtime released).
TEST_F(FindingSearchPageLab, AShutdownWhileAReceivedSearchClosesReleasesIt)
{
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FindingSearchPage &model = open();
    model.start();
    ASSERT_TRUE(runUntil([&] { return model.facts().searching; }));
    // B reports searching on its own account; this waits until A has actually taken the search in,
    // as A's side is the one under test.
    ASSERT_TRUE(runUntil([&] { return !atA->searchReceiver()->activeSearches().isEmpty(); }));
    // A weak pointer on purpose: it can watch the work without keeping it alive and so cannot hide
    // a leak.
    const std::weak_ptr<FindingSearchWork> work = atA->searchReceiver()->activeSearches().front();
    pump(std::chrono::seconds(12));
    model.presenter()->view().onStop();
    page.reset();
    // Cleared before the node stops, so the fixture keeps no pointer to a runtime that is being
    // taken down. Nothing is awaited between the page's stop and this shutdown, which is what
    // leaves A's search still closing.
    atA = nullptr;
    ASSERT_EQ(finish(node(a).stop()), std::nullopt);
    // Expired means that the last owner let go. If the work and the native search owned each other
    // in a circle, neither would ever be released and this would stay false.
    EXPECT_TRUE(work.expired()) << "the work and its native search hold each other";
}

// Both engines range by UWB and precise finding is on at both ends: what the page shows of the
// distance readings B's engine gives during one search each.
TEST_F(FindingSearchPageLab, ThePreciseDistanceShowsOnlyALiveValidReading)
{
    // The engine's clock is the lab's elapsed time plus a fixed 10,000 ms, so 5 s into the lab it
    // reads 15,000.
    const auto engineMs = [this] {
        return 10'000 + std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()).count();
    };
    for (const int n : {a, b}) {
        // The runtimes are already open here, so the order counts: the engine first gets its
        // hardware and clock, then the native side is refreshed to take notice of them, and then
        // precise finding is switched on. Both ends need it.
        node(n).findingEngine().setUwbHardware(true, 1);
        node(n).findingEngine().setClockMs(engineMs());
        ASSERT_EQ(finish(node(n).findingRuntime()->native()->refresh()), std::nullopt);
        ASSERT_EQ(finish(wendl::toTask(node(n).findingRuntime()->uwbPreference()->setEnabled(
                      true, std::make_shared<const std::function<bool()>>([] { return true; })))),
                  std::nullopt);
    }
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FakeFindingEngine &engine = node(b).findingEngine();
    // The engine's clock follows the lab's in steps of 100 ms, and is read behind by up to a step.
    const auto walk = [&](std::chrono::milliseconds total) {
        // The engine's clock is set before each step of the lab's, which is why it can lag by up
        // to 100 ms; the line after the loop closes that gap. Totals that are no multiple of 100
        // are rounded up, so 250 would move 300.
        for (std::chrono::milliseconds gone{0}; gone < total; gone += std::chrono::milliseconds(100)) {
            engine.setClockMs(engineMs());
            pump(std::chrono::milliseconds(100));
        }
        engine.setClockMs(engineMs());
    };
    // A sample `lagMs` old at the engine's clock, at least a step.
    const auto sample = [&](double metres, std::int64_t lagMs = 150) {
        // The engine takes the sample's time in nanoseconds. With the clock at 15,000 ms and the
        // default age of 150, the sample is dated 14,850 ms, or 14,850,000,000 ns. An age above
        // one step keeps it from lying ahead of an engine clock that is a step behind.
        engine.uwbReading(metres, (engineMs() - lagMs) * 1'000'000);
        wendl::test::settle();
    };
    // Reads through the page member, so the same helper serves the page of whichever case is
    // running; it must not be called after the page was reset.
    const auto shown = [&]() -> std::optional<QString> {
        const FindingSearchView &view = page->presenter()->view();
        return view.precise ? std::optional(view.precise->text()) : std::nullopt;
    };

    // The readings are given once ranging has started, and an empty precise means that no distance
    // may be shown afterwards.
    struct Case {
        const char *name;
        std::function<void()> readings;
        std::optional<QString> precise;
    };
    const Case cases[] = {
        {"no reading yet", [] {}, std::nullopt},
        {"one reading", [&] { sample(3.5); }, QStringLiteral("3.5 m")},
        {"the latest of two, one fraction digit",
         [&] {
             // A second, later sample replaces the first. Its value also checks the grouping and
             // rounding on the way to the page: 1234.56 becomes 1,234.6.
             sample(3.5);
             walk(std::chrono::milliseconds(200));
             sample(1234.56);
         },
         QStringLiteral("1,234.6 m")},
        {"right beside", [&] { sample(0.0); }, QStringLiteral("0.0 m")},
        {"a negative distance ends ranging", [&] { sample(2.0); sample(-0.5); }, std::nullopt},
        {"not a number ends ranging", [&] { sample(2.0); sample(std::nan("")); }, std::nullopt},
        {"a sample just under 20 s old",
         [&] {
             // The long walk makes room for an old sample that is still dated after ranging
             // opened: 300 ms from the loop plus 20,500 is 20,800, and less 19,900 that is 900 ms
             // after the opening.
             walk(std::chrono::milliseconds(20'500));
             sample(2.0, 19'900);
         },
         QStringLiteral("2.0 m")},
        {"a sample 20 s old",
         [&] {
             // By the same sum this sample is dated 700 ms after the opening, so it is turned down
             // for its age of 20,100 ms and not for being older than the ranging.
             walk(std::chrono::milliseconds(20'500));
             sample(2.0, 20'100);
         },
         std::nullopt},
        {"a reading that turned 20 s old goes without another sample",
         [&] {
             // The sample starts at 150 ms old. After 19,700 more it is 19,850 and still shown;
             // after another 200 it is 20,050 and must disappear with no new sample to trigger it.
             sample(2.0);
             walk(std::chrono::milliseconds(19'700));
             EXPECT_EQ(shown(), QStringLiteral("2.0 m")) << "still under 20 s old";
             walk(std::chrono::milliseconds(200));
         },
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto starts = [&] {
            const std::vector<std::string> methods = engine.methods();
            return std::count(methods.begin(), methods.end(), std::string("startUwb"));
        };
        // startUwb calls of earlier cases remain in the engine's record, so the wait below looks
        // for one more than this.
        const auto started = starts();
        FindingSearchPage &model = open();
        engine.setClockMs(engineMs());
        model.start();
        // The clock stays while B asks, searches and ranges: the engine's clock, read as ranging
        // is prepared, is the lab's.
        ASSERT_TRUE(workUntil([&] { return model.facts().searching; }));
        ASSERT_TRUE(workUntil([&] { return atB->uwb()->rangingSession() != nullptr && starts() > started; }))
            << "B ranges with A";
        EXPECT_EQ(shown(), std::nullopt);
        // Samples are dated after ranging opened.
        walk(std::chrono::milliseconds(300));
        // The 300 ms before this are needed by the default sample: at an age of 150 ms it is dated
        // 150 ms after ranging opened, not before it.
        c.readings();
        EXPECT_EQ(shown(), c.precise);
        // Some cases end ranging with an invalid distance, so the search is stopped here only if
        // it is still running. Either way no distance may be left on the page.
        if (model.facts().searching) {
            EXPECT_TRUE(model.presenter()->view().onStop);
            model.presenter()->view().onStop();
        }
        wendl::test::settle();
        EXPECT_EQ(shown(), std::nullopt) << "no distance once stopped";
        page.reset();
        // Both ends have to be finished before the next case: B's ranging session is closed and A
        // has no search operation left. Otherwise the next wait could be met by the old session.
        ASSERT_TRUE(runUntil([&] { return atB->uwb()->rangingSession() == nullptr; }, std::chrono::seconds(30)));
        ASSERT_TRUE(runUntil([&] { return atA->searchReceiver()->operations() == 0; }, std::chrono::seconds(30)));
    }
}

// The WCAG contrast ratio of two opaque colours.
double contrast(const QColor &one, const QColor &other)
{
    // Turns each channel, given from 0 to 1, into linear light before weighting it. The alpha
    // value is ignored, hence the need for opaque colours.
    const auto luminance = [](const QColor &colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double a = luminance(one);
    const double b = luminance(other);
    // The lighter colour goes on top, so the order of the arguments does not matter. Black and
    // white give 1.05 / 0.05 = 21, and two equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The two nodes meet over the simulated radio: B's search measures A's signal by its probes, and
// B's engine gives UWB distances.
class FindingSearchPageRadioLab : public FindingSearchPageLab {
public:
    void SetUp() override
    {
        // The base class's SetUp is replaced and not called, as it would pair the nodes over the
        // LAN. Discovery there is switched off before the nodes are added, which leaves the radio
        // as their way to meet.
        lanDiscovery = false;
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add(true);
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        const auto linked = [this](int at, int to) {
            return TransportServiceTestAccess::meshRouter(node(at).service()).hasRoute(node(to).alias());
        };
        // Pairing over the mesh needs a route in both directions, and these take time to form on
        // the simulated radio, hence the long limit.
        ASSERT_TRUE(runUntil([&] { return linked(a, b) && linked(b, a); }, std::chrono::seconds(90)));
        ASSERT_TRUE(meshPair(b, a));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
        restoreVerifiedFingerprint(node(b).contacts(), aId, node(b).contacts().knownFingerprint(aId));
        for (const int n : {a, b}) {
            // The engines get their hardware and clock before the runtimes are opened, so no
            // refresh of the native side is needed afterwards, unlike in the test that changes
            // them on open runtimes.
            node(n).findingEngine().setUwbHardware(true, 1);
            node(n).findingEngine().setClockMs(engineMs());
        }
        atA = &node(a).openFinding();
        atB = &node(b).openFinding();
        ASSERT_EQ(finish(wendl::toTask(atA->ready())), std::nullopt);
        ASSERT_EQ(finish(wendl::toTask(atB->ready())), std::nullopt);
        for (FindingRuntime *runtime : {atA, atB}) {
            ASSERT_EQ(finish(wendl::toTask(runtime->uwbPreference()->setEnabled(
                          true, std::make_shared<const std::function<bool()>>([] { return true; })))),
                      std::nullopt);
        }
    }
    std::int64_t engineMs() const
    {
        return 10'000 + std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()).count();
    }
    void setRssi(int rssi)
    {
        // Sets the strength for each ordered pair of different devices, so both directions of a
        // link get the same value.
        for (platform::FakeBlePlugin *observer : air.nodes()) {
            for (platform::FakeBlePlugin *device : air.nodes()) {
                if (observer != device) {
                    air.setRssi(observer->address(), device->address(), rssi);
                }
            }
        }
    }
    // Moves the lab's clock and B's engine clock with it, in steps of 100 ms.
    void walk(std::chrono::milliseconds total)
    {
        for (std::chrono::milliseconds gone{0}; gone < total; gone += std::chrono::milliseconds(100)) {
            node(b).findingEngine().setClockMs(engineMs());
            pump(std::chrono::milliseconds(100));
        }
        node(b).findingEngine().setClockMs(engineMs());
    }
    // Walks until `done` holds, for at most `limit` of the lab's clock.
    bool walkUntil(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // The condition is checked before each step, so one that already holds costs no time. The
        // check after the loop counts a result that came with the very last step.
        for (std::chrono::milliseconds gone{0}; gone < limit; gone += std::chrono::milliseconds(100)) {
            if (done()) {
                return true;
            }
            walk(std::chrono::milliseconds(100));
        }
        return done();
    }
};

// For a person to look at: the page hot, strengthening, with a precise distance, in English and
// Arabic.
TEST_F(FindingSearchPageRadioLab, AHotSignalWithAPreciseDistance)
{
    // Precise finding was switched on at both ends in SetUp; the permission is still needed, and
    // here it travels over the radio.
    ASSERT_EQ(finish(atA->setAllowed(bId, true, [] { return true; })), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }, std::chrono::seconds(30)));
    AppServiceContext scope(node(b).services());
    struct Shown {
        const char16_t *locale;
        QString hot;
        QString distance;
    };
    const Shown locales[] = {
        {u"en", QStringLiteral("Hot"), QStringLiteral("2.4 m")},
        // The Arabic texts are the catalogue's own: only that they are not the English ones.
        {u"ar", QString(), QString()},
    };
    for (const Shown &shown : locales) {
        const std::string name = QString::fromUtf16(shown.locale).toStdString();
        SCOPED_TRACE(name);
        FakeFindingEngine &engine = node(b).findingEngine();
        const auto starts = [&] {
            const std::vector<std::string> methods = engine.methods();
            return std::count(methods.begin(), methods.end(), std::string("startUwb"));
        };
        const auto started = starts();
        // Starts from a weak signal, so that there is something to strengthen from. For the second
        // language it also undoes the -50 that the first one ended with.
        setRssi(-75);
        StackWindow window;
        window.mount(scope, "", shown.locale);
        std::unique_ptr<QObject> made(createFindingSearchPage(
            node(b).services(), aId, QStringLiteral("Node-A"),
            [](std::function<bool()>) { return wendl::Future<bool>::ready(true); }, window.item("first")));
        ASSERT_TRUE(made);
        auto *item = qobject_cast<QQuickItem *>(made.get());
        item->setParentItem(window.item("first"));
        item->setSize(QSizeF(420, 760));
        // The model belongs to the page that the route function made, so it may be used only until
        // made is reset.
        auto *model = made->property("model").value<FindingSearchPage *>();
        ASSERT_TRUE(model);
        engine.setClockMs(engineMs());
        model->start();
        // walkUntil is used instead of the lab's own wait because B's engine clock has to keep up
        // with the lab's while ranging is being set up.
        ASSERT_TRUE(walkUntil([&] { return model->facts().searching; }));
        ASSERT_TRUE(walkUntil([&] { return atB->uwb()->rangingSession() != nullptr && starts() > started; }))
            << "B ranges with A";
        // Returns a copy of the current view on each call, so the checks below see the latest
        // state and not the one from before the walk.
        const auto view = [&] { return model->presenter()->view(); };
        // Five steps, -70, -65, -60, -55 and -50, of 3 s each: the search gets time to probe at
        // each strength, and the signal climbs instead of jumping.
        for (int rssi = -70; rssi <= -50; rssi += 5) {
            setRssi(rssi);
            walk(std::chrono::seconds(3));
            ASSERT_TRUE(view().searching) << rssi;
        }
        ASSERT_TRUE(view().reading);
        EXPECT_EQ(view().reading->band, wendl::FindingSignalBand::hot);
        engine.uwbReading(2.4, (engineMs() - 150) * 1'000'000);
        wendl::test::settle();
        ASSERT_TRUE(view().precise);
        const QQuickItem *band = wendl::test::findItem(item, QStringLiteral("finding-search-band"));
        const QQuickItem *distance = wendl::test::findItem(item, QStringLiteral("finding-search-distance"));
        ASSERT_TRUE(band && distance);
        EXPECT_TRUE(band->isVisible() && distance->isVisible());
        const QString bandText = band->property("text").toString();
        const QString distanceText = distance->property("text").toString();
        // Where no text is given, it is enough that there is one and that it is not the English
        // word, so a reworded translation does not break the test.
        if (shown.hot.isEmpty()) {
            EXPECT_FALSE(bandText.isEmpty() || bandText == QStringLiteral("Hot")) << bandText.toStdString();
            EXPECT_FALSE(distanceText.isEmpty());
        } else {
            EXPECT_EQ(bandText, shown.hot);
            EXPECT_EQ(distanceText, shown.distance);
        }
        window.grab(QStringLiteral("finding_search_hot_precise_%1.png").arg(QString::fromUtf16(shown.locale)));
        // The view compares characters. Comparing the two bare pointers would compare addresses,
        // which need not agree for equal literals.
        if (shown.locale == std::u16string_view(u"ar")) {
            wendloper::test::expectMirrored(*window.window);
        }
        grabPageModes(*window.window, *window.engine, QStringLiteral("finding_search"),
                      QString::fromUtf16(shown.locale));
        if (shown.locale == std::u16string_view(u"en")) {
            // The dark appearance: the filled Stop button's label once drew the light text colour
            // on the light primary.
            ThemeController *theme = ThemeController::of(*window.engine);
            theme->setStoredAppearance(ThemeMode::dark, false);
            // Ends the change of colours at once; otherwise the colours read below could come from
            // the middle of the transition.
            theme->finishTransition();
            wendl::test::settle();
            QQuickItem *stop = wendl::test::findItem(item, QStringLiteral("finding-stop"));
            ASSERT_TRUE(stop);
            // A Qt Quick control draws its label in contentItem and its fill in background; their
            // colours are the pair a reader sees against each other.
            const auto *label = stop->property("contentItem").value<QQuickItem *>();
            const auto *fill = stop->property("background").value<QQuickItem *>();
            ASSERT_TRUE(label && fill);
            const QColor text = label->property("color").value<QColor>();
            const QColor filled = fill->property("color").value<QColor>();
            // 4.5 is the WCAG minimum for text of normal size at level AA.
            EXPECT_GE(contrast(text, filled), 4.5) << text.name().toStdString() << " on " << filled.name().toStdString();
            window.grab(QStringLiteral("finding_search_hot_precise_dark_en.png"));
            // Back to the light appearance, so the dark one is not left behind for whatever is
            // drawn after this round.
            theme->setStoredAppearance(ThemeMode::light, false);
            theme->finishTransition();
        }
        // Stopped first and destroyed after that. From here on model, item and the items found in
        // the page are gone, and the two waits use only the runtimes, so that the next language
        // starts with no ranging and no search left over.
        model->stop();
        made.reset();
        ASSERT_TRUE(runUntil([&] { return atB->uwb()->rangingSession() == nullptr; }, std::chrono::seconds(30)));
        ASSERT_TRUE(runUntil([&] { return atA->searchReceiver()->operations() == 0; }, std::chrono::seconds(30)));
    }
}

} // namespace
} // namespace wendloper::test
