// The search page over two lab nodes' finding runtimes and engines: what it asks, queues and
// says.

#include "view/pages/finding/finding_search_page.h"

#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_runtime.h"
#include "testing/fake_finding_engine.h"
#include "controller/app_service_context.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

class FindingSearchPageLab : public MeshLab {
public:
    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        ASSERT_TRUE(lanPair(b, a));
        aId = node(a).contactIdOfSelf();
        bId = node(b).contactIdOfSelf();
        node(a).contacts().setVerifiedIdentityForTesting(bId, node(a).contacts().knownFingerprint(bId));
        node(b).contacts().setVerifiedIdentityForTesting(aId, node(b).contacts().knownFingerprint(aId));
        atA = &node(a).openFinding();
        atB = &node(b).openFinding();
        ASSERT_EQ(finish(wendl::toTask(atA->ready())), std::nullopt);
        ASSERT_EQ(finish(wendl::toTask(atB->ready())), std::nullopt);
    }
    // B's page for A, recording every status it shows.
    FindingSearchPage &open()
    {
        page = std::make_unique<FindingSearchPage>();
        QObject::connect(page->presenter(), &FindingSearchPresenter::changed, [this] {
            statuses.append(page->presenter()->view().status);
            queried = queried || page->facts().queryPending;
            ringDuringStop = ringDuringStop || (page->facts().ringStopPending && page->presenter()->view().onRing);
        });
        page->attach(node(b).services(), aId, QStringLiteral("A"), [this](std::function<bool()>) {
            ++preparations;
            return wendl::Future<bool>::ready(true);
        });
        return *page;
    }

    QString aId;
    QString bId;
    FindingRuntime *atA = nullptr;
    FindingRuntime *atB = nullptr;
    std::unique_ptr<FindingSearchPage> page;
    QStringList statuses;
    bool queried = false;
    bool ringDuringStop = false;
    int preparations = 0;
};

TEST_F(FindingSearchPageLab, TheRoutesPageIsTheViewOverItsModel)
{
    AppServiceContext scope(node(b).services());
    StackWindow window;
    window.mount(scope, "");
    std::unique_ptr<QObject> made(createFindingSearchPage(
        node(b).services(), aId, QStringLiteral("A"),
        [](std::function<bool()>) { return wendl::Future<bool>::ready(true); }, window.item("first")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->objectName(), QStringLiteral("finding-search"));
    auto *shown = qobject_cast<QQuickItem *>(made.get());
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
    ASSERT_TRUE(runUntil([&] { return atB->remoteGrants()->capture(aId) != nullptr; }));
    FindingSearchPage &model = open();
    model.ring();
    ASSERT_TRUE(runUntil([&] { return model.facts().ringKnown && !model.facts().busy; }));
    EXPECT_FALSE(queried) << "the cached grant needs no query";
    EXPECT_TRUE(statuses.contains(QStringLiteral("Pending")));
    EXPECT_EQ(decideFindingSearchScreen(model.presenter()->view()).ringText, QStringLiteral("Stop sound"));

    statuses.clear();
    model.stopRing();
    ASSERT_TRUE(runUntil([&] { return !model.facts().ringKnown && !model.facts().busy; }));
    // Until the stop leaves the outbox a new ring would find it full: "Pending", no Play sound.
    ASSERT_TRUE(runUntil([&] { return !model.facts().ringStopPending; }));
    EXPECT_FALSE(ringDuringStop);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Pending")));
    EXPECT_TRUE(model.presenter()->view().onRing) << "Play sound again once the stop left the outbox";
}

} // namespace
} // namespace wendloper::test
