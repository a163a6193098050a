// The finding entries on whole lab nodes: when each of the three tests holds, what the entry
// routines open or say, and the element that shows an entry while its test holds.
#include "app/graph/finding_availability.h"
#include "app/graph/finding_entries.h"
#include "app/graph/settings_wiring.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/app_service_context.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_runtime.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_finding_engine.h"
#include "testing/recording_notification_facility.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/settings/settings_page_model.h"
#include "wendloper/transport/hub/mesh_lab.h"

#include "support/async_test_support.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// The tests compare this text for exact equality with what the entry routines show, so a change of
// wording in the app has to be made here as well.
const QString storageMessage =
    QStringLiteral("Your local data cannot be read or saved right now. Please try again.");

// Node a is the side under test: its services, navigator and notices are what the tests read. B
// and C are both paired with it, but only B's fingerprint is verified, so C serves as the contact
// for which a search must be refused.
class FindingEntries : public MeshLab {
public:
    void SetUp() override
    {
        for (int n = 0; n < 3; ++n) {
            TestNode &at = add();
            // An adult who agreed to the terms may communicate.
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        ASSERT_TRUE(lanPair(b, a));
        ASSERT_TRUE(lanPair(c, a));
        bId = node(b).contactIdOfSelf();
        cId = node(c).contactIdOfSelf();
        // The fingerprint is the one A already holds for B, so both the pairing and the lookup of
        // bId must come before this line. C gets no such call on purpose; several tests rely on it
        // staying unverified.
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
        scope = std::make_unique<AppServiceContext>(node(a).services());
        // The context receives a raw pointer while the fixture keeps ownership through scope,
        // which is why TearDown has to clear it again.
        AppServiceContext::provide(*engine.rootContext(), scope.get());
    }
    void TearDown() override
    {
        // The stack may still hold the opener as a page, so it goes first and the opener after it.
        // The context pointer is cleared last, while engine and scope both exist; scope is
        // declared after engine and is therefore destroyed before it.
        stack.reset();
        opener.reset();
        AppServiceContext::provide(*engine.rootContext(), nullptr);
    }

    AppServices &services() { return node(a).services(); }
    // Opens the runtime on node a and runs until it reports ready. A test that needs the time
    // before readiness calls openFinding itself and leaves out the wait.
    FindingRuntime &readyRuntime(bool supported = true)
    {
        FindingRuntime &runtime = node(a).openFinding(supported);
        EXPECT_EQ(finish(wendl::toTask(runtime.ready())), std::nullopt);
        return runtime;
    }
    // An item in the lab's QML context, as a host screen's element is.
    std::unique_ptr<QQuickItem> item()
    {
        auto made = std::make_unique<QQuickItem>();
        // An item made in C++ has no QML context of its own. Without this line the services
        // provided on the root context could not be found from it.
        QQmlEngine::setContextForObject(made.get(), engine.rootContext());
        return made;
    }
    // A page stack holding the opener as its only page.
    void stackOpener()
    {
        QQmlComponent component(&engine);
        // The wrapper function gives C++ one name to invoke. The immediate operation skips the
        // transition, so the current item can be checked as soon as the call returns.
        component.setData("import QtQuick\nimport QtQuick.Controls\n"
                          "StackView { function pushItem(item) { push(item, {}, StackView.Immediate) } }",
                          QUrl());
        stack.reset(qobject_cast<QQuickItem *>(component.create(engine.rootContext())));
        // A failed ASSERT here leaves only this helper, not the test that called it; the test is
        // marked as failed but runs on.
        ASSERT_NE(stack, nullptr) << component.errorString().toStdString();
        pushPage(*opener);
    }
    void pushPage(QQuickItem &page)
    {
        // An untyped QML parameter is seen from C++ as a QVariant, so the page is wrapped as a
        // QObject pointer to match the signature.
        QMetaObject::invokeMethod(stack.get(), "pushItem", Q_ARG(QVariant, QVariant::fromValue<QObject *>(&page)));
        ASSERT_EQ(stack->property("currentItem").value<QObject *>(), &page);
    }
    // Not part of SetUp, because one test needs the controller to be absent. Any test that expects
    // a page to open must call this first.
    void addNotifications()
    {
        services().add(std::make_shared<NotificationController>(NotificationController::Collaborators{
            registryNotificationEnvironment(services()), nullptr, time, [this] { return facility; },
            Logger(QStringLiteral("Notifications"), false)}));
    }
    // A page maker that records what it was given.
    FindingPageMaker recordingPage()
    {
        return [this](const FindingPageParts &parts) -> QObject * {
            // The parts are copied, so a test can inspect them after the routine has finished. The
            // size of made thus counts the calls to page makers, while navigator.pages counts what
            // reached the navigator.
            made.push_back(parts);
            // The returned object belongs to the given parent; the fixture keeps no handle to it.
            return new QObject(parts.parent);
        };
    }
    QStringList messages()
    {
        QStringList texts;
        for (const SnackBar &shown : node(a).notices.shown) {
            texts.append(shown.text);
        }
        return texts;
    }

    QString bId;
    QString cId;
    QQmlEngine engine;
    std::unique_ptr<AppServiceContext> scope;
    std::unique_ptr<QQuickItem> stack;
    // The initialiser calls item(), which reads engine, so engine must stay declared above this
    // member.
    std::unique_ptr<QQuickItem> opener = item();
    std::shared_ptr<RecordingNotificationFacility> facility = std::make_shared<RecordingNotificationFacility>();
    std::vector<FindingPageParts> made;
};

TEST_F(FindingEntries, WithoutARuntimeNothingIsOfferedAndNothingOpens)
{
    EXPECT_FALSE(findingAccessEntryAvailable(services()));
    EXPECT_FALSE(findingLostEntryAvailable(services()));
    EXPECT_FALSE(findingSearchEntryAvailable(services(), bId));
    for (const wendl::Future<void> &opened :
         {showFindingAccess(opener.get(), recordingPage()), showFindingLost(opener.get(), recordingPage(), recordingPage()),
          showFindingSearch(opener.get(), QStringLiteral("B"), bId, recordingPage())}) {
        // All three routines have already run when the loop body starts, and no events have been
        // processed since. Each future must therefore be complete at once, without waiting for a
        // runtime.
        EXPECT_TRUE(opened.isReady());
        EXPECT_FALSE(opened.hasError());
    }
    // Gives deferred work a chance to run, so that the checks for no page and no message also
    // cover anything queued.
    wendl::test::settle();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(node(a).navigator.pages, 0);
    EXPECT_TRUE(messages().isEmpty());

    int builds = 0;
    FindingFeatureBuilder entry(opener.get(), [&](QObject *) {
        ++builds;
        return true;
    });
    // The callback ignores the runtime and returns true, and the element is shown. A missing
    // runtime does not hide an entry by itself; that depends on what the callback answers.
    EXPECT_TRUE(entry.shown()) << "the host's own element";
    EXPECT_GE(builds, 1);
}

TEST_F(FindingEntries, EachTestFollowsThePlatformFlagTheLoginAndTheContact)
{
    // The last three fields are the expected answers. The second case separates the tests: without
    // communication the access entry is still offered, while lost and search are not. In the first
    // case the missing platform flag turns off all three, although communication is allowed.
    struct Case {
        const char *what;
        bool supported;
        bool communication;
        bool access;
        bool lost;
        bool searchB;
    };
    // Each case on a fresh runtime: the flag is fixed when the runtime is built.
    for (const Case &at : {Case{"a host without the finding channel", false, true, false, false, false},
                           Case{"communication not allowed", true, false, true, false, false},
                           Case{"everything in place", true, true, true, true, true}}) {
        SCOPED_TRACE(at.what);
        readyRuntime(at.supported);
        node(a).contactAccess.setLoaded(at.communication);
        // Confirms that the switch above really reached the login controller; otherwise the
        // expectations below would be tested against the wrong state.
        ASSERT_EQ(node(a).loginController().communicationAllowed(), at.communication);
        EXPECT_EQ(findingAccessEntryAvailable(services()), at.access);
        EXPECT_EQ(findingLostEntryAvailable(services()), at.lost);
        EXPECT_EQ(findingSearchEntryAvailable(services(), bId), at.searchB);
        // C is known but never verified; a stranger is no contact at all.
        EXPECT_FALSE(findingSearchEntryAvailable(services(), cId));
        EXPECT_FALSE(findingSearchEntryAvailable(services(), QString(64, u'x')));
        // The removal has to finish before the next round opens its own runtime on the same node.
        ASSERT_EQ(finish(services().remove<FindingRuntime>()), std::nullopt);
        node(a).contactAccess.setLoaded(true);
    }
}

TEST_F(FindingEntries, ASearchOpensForAContactWhoseTestHoldsAndCompletesWhenThePageCloses)
{
    readyRuntime();
    addNotifications();
    const wendl::Future<void> opened = showFindingSearch(opener.get(), QStringLiteral("B"), bId, recordingPage());
    ASSERT_TRUE(runUntil([&] { return opened.isReady(); }));
    EXPECT_FALSE(opened.hasError());
    // Must be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front().peer, bId);
    EXPECT_EQ(made.front().name, QStringLiteral("B"));
    EXPECT_EQ(made.front().services, &services());
    EXPECT_TRUE(made.front().prepareNotifications);
    EXPECT_EQ(node(a).navigator.pages, 1);
    EXPECT_TRUE(messages().isEmpty());

    // The lost page gets its own location source and a way to the access page.
    const wendl::Future<void> lost = showFindingLost(opener.get(), recordingPage(), recordingPage());
    ASSERT_TRUE(runUntil([&] { return lost.isReady(); }));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NE(made.back().positions, nullptr);
    ASSERT_TRUE(made.back().openAccess);
    const wendl::Future<void> access = made.back().openAccess(opener.get());
    ASSERT_TRUE(runUntil([&] { return access.isReady(); }));
    // One page maker call each for the search, the lost page and the access page reached from it:
    // 1 + 1 + 1 = 3, and the navigator count agrees.
    EXPECT_EQ(made.size(), 3u);
    EXPECT_EQ(node(a).navigator.pages, 3);
}

TEST_F(FindingEntries, AFailedTestOrAMissingStepAfterReadyShowsTheStorageMessage)
{
    readyRuntime();
    // C is not verified: the entry was stale by the time the runtime was ready.
    const wendl::Future<void> stale = showFindingSearch(opener.get(), QStringLiteral("C"), cId, recordingPage());
    ASSERT_TRUE(runUntil([&] { return stale.isReady(); }));
    EXPECT_EQ(messages(), QStringList{storageMessage});
    // No notification controller registered: the opening fails after ready.
    const wendl::Future<void> failed = showFindingAccess(opener.get(), recordingPage());
    ASSERT_TRUE(runUntil([&] { return failed.isReady(); }));
    // The list accumulates over the test: the first entry is from the stale search, the second
    // from the failed access opening.
    EXPECT_EQ(messages(), (QStringList{storageMessage, storageMessage}));
    // Both attempts end before a page maker is called, so no half-opened page is left behind.
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(node(a).navigator.pages, 0);
}

TEST_F(FindingEntries, AnOpenerCoveredOrGoneBeforeReadyOpensNothingAndSaysNothing)
{
    addNotifications();
    // readyRuntime would be wrong here, because the routine must start while the runtime is still
    // getting ready.
    FindingRuntime &runtime = node(a).openFinding();
    stackOpener();
    // Not readied yet: the routine waits for it, and meanwhile another page covers the opener.
    const wendl::Future<void> covered = showFindingAccess(opener.get(), recordingPage());
    std::unique_ptr<QQuickItem> cover = item();
    // Pushed before the event loop runs again, so the opener is already covered when the wait
    // ends.
    pushPage(*cover);
    ASSERT_TRUE(runUntil([&] { return covered.isReady(); }));
    // Shows that the runtime did become ready, so the missing page is due to the cover and not to
    // a wait that never ended. The notification controller is registered for the same reason.
    ASSERT_TRUE(runtime.initialised());
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(FindingEntries, TheEntryFollowsReadinessGrantsAndWithdrawals)
{
    FindingRuntime &runtime = node(a).openFinding();
    int builds = 0;
    const QString fingerprint = node(a).contacts().knownFingerprint(bId);
    // A host entry shown while A lets B find it.
    FindingFeatureBuilder entry(opener.get(), [&](QObject *) {
        ++builds;
        // The callback can run before the runtime is ready, so grants() is tested before it is
        // used.
        return findingAccessEntryAvailable(services()) && runtime.grants() && runtime.grants()->allows(bId, fingerprint);
    });
    EXPECT_FALSE(entry.shown());
    int changes = 0;
    QObject::connect(&entry, &FindingFeatureBuilder::shownChanged, [&] { ++changes; });
    // The first build happens at construction; a second one shows that readiness makes the element
    // ask again, even though the answer is still false.
    ASSERT_TRUE(runUntil([&] { return runtime.initialised() && builds >= 2; }));

    const auto granted = finish(runtime.setAllowed(bId, true, [] { return true; }));
    ASSERT_EQ(granted, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return entry.shown(); }));
    // Asking again with the same answer emits nothing: false at construction, false once ready and
    // true after the grant gives one change.
    EXPECT_EQ(changes, 1);

    // The engine reports the user withdrew B's grant outside the app; the next pass processes it.
    const auto records = runtime.grants()->records();
    ASSERT_NE(records.find(bId), records.end());
    const FindingPermissionRepository::Grant record = records.find(bId)->second;
    // The report is filled from the stored record, so account, key, grant and revision all refer
    // to the permission just given.
    node(a).findingEngine().addWithdrawal(
        {{"account", node(a).service().meshIdentityId().toStdString()}, {"key", record->fingerprint().toStdString()},
         {"grant", record->grant().toStdString()}, {"revision", record->revision()}});
    // Adding the withdrawal only places it in the engine; this refresh is the pass that picks it
    // up.
    ASSERT_EQ(finish(wendl::toTask(runtime.refresh())), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !entry.shown(); }));
    EXPECT_EQ(changes, 2);
}

TEST_F(FindingEntries, TheSettingsRowFollowsTheAccessTestAndOpensTheAccessPage)
{
    addSettingsServices(services());
    const SettingsRoutes &routes = services().read<SettingsRoutes>();
    ASSERT_TRUE(routes.findingAccessEntry && routes.openFindingAccess);
    {
        // The caller owns the returned element. This one is destroyed at the end of the block, and
        // a new one is made once the runtime is ready.
        std::unique_ptr<QObject> row(routes.findingAccessEntry(opener.get()));
        EXPECT_FALSE(row->property("shown").toBool()) << "no runtime, no row";
    }
    readyRuntime();
    std::unique_ptr<QObject> row(routes.findingAccessEntry(opener.get()));
    ASSERT_TRUE(runUntil([&] { return row->property("shown").toBool(); }));
    addNotifications();
    routes.openFindingAccess(opener.get());
    // The route returns nothing to wait on, so the page count is the sign that the opening went
    // through.
    ASSERT_TRUE(runUntil([&] { return node(a).navigator.pages == 1; }));
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(FindingEntries, TheChatEntryFollowsTheSearchTestForItsContactAndOpensTheSearchPage)
{
    addFindingSearchRoutes(services());
    const FindingSearchRoutes &routes = services().read<FindingSearchRoutes>();
    ASSERT_TRUE(routes.entry && routes.open);
    {
        std::unique_ptr<QObject> entry(routes.entry(opener.get(), bId));
        EXPECT_FALSE(entry->property("shown").toBool()) << "no runtime, no entry";
    }
    readyRuntime();
    std::unique_ptr<QObject> forB(routes.entry(opener.get(), bId));
    std::unique_ptr<QObject> forC(routes.entry(opener.get(), cId));
    ASSERT_TRUE(runUntil([&] { return forB->property("shown").toBool(); }));
    // Checked after B's entry has appeared. Both were built under the same conditions and had the
    // same event processing, so C being hidden is not just a matter of timing.
    EXPECT_FALSE(forC->property("shown").toBool()) << "C was never verified";
    addNotifications();
    routes.open(opener.get(), QStringLiteral("B"), bId);
    ASSERT_TRUE(runUntil([&] { return node(a).navigator.pages == 1; }));
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(FindingEntries, TheEmergencyEntryFollowsTheLostTestAndOpensTheLostPage)
{
    addFindingLostRoutes(services());
    const FindingLostRoutes &routes = services().read<FindingLostRoutes>();
    ASSERT_TRUE(routes.entry && routes.open);
    {
        std::unique_ptr<QObject> entry(routes.entry(opener.get()));
        EXPECT_FALSE(entry->property("shown").toBool()) << "no runtime, no entry";
    }
    readyRuntime();
    std::unique_ptr<QObject> entry(routes.entry(opener.get()));
    ASSERT_TRUE(runUntil([&] { return entry->property("shown").toBool(); }));
    // Needed before opening, not for showing the entry: the element appears without the
    // controller.
    addNotifications();
    routes.open(opener.get());
    ASSERT_TRUE(runUntil([&] { return node(a).navigator.pages == 1; }));
    EXPECT_TRUE(messages().isEmpty());
}

} // namespace
} // namespace wendloper::test
