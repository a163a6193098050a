// "Who can find me": what the page shows as a table of facts, and the page over a lab node's
// finding runtime and engine, offscreen.

#include "view/pages/finding/finding_access_page.h"

#include "controller/app_service_context.h"
#include "platform/finding_native_host.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_runtime.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_finding_engine.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"
#include "wendloper/view/mirrored_layout.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// The same text is handed to decideFindingAccessView in the table and compared with the live
// page's message in the storage notice test, so both are held to one wording.
const QString storage = QStringLiteral("Your local data cannot be read or saved right now. Please try again.");

// Baseline that each case starts from: contact b holds a grant and c does not, so entries[0] is
// the granted row and entries[1] the ungranted one throughout the table. The facts about UWB
// hardware are left unset, which is why the untouched baseline expects no precise choice.
FindingAccessFacts healthy()
{
    FindingAccessFacts f;
    f.current = true;
    f.runtimeAvailable = true;
    f.journalAvailable = true;
    f.preciseAvailable = true;
    f.contacts = {{QStringLiteral("b"), QStringLiteral("B")}, {QStringLiteral("c"), QStringLiteral("C")}};
    f.allowed = {QStringLiteral("b")};
    return f;
}

// A pure table test without nodes, engine or QML. A case names only how it differs from healthy(),
// so a new fact needs a baseline value there before cases can vary it.
TEST(FindingAccessTable, WhatThePageShows)
{
    // The set function edits a private copy of the facts and check reads the decided view. An
    // ASSERT inside check leaves only that lambda, so the remaining cases still run.
    struct Case {
        const char *name;
        std::function<void(FindingAccessFacts &)> set;
        std::function<void(const FindingAccessView &)> check;
    };
    const Case cases[] = {
        {"healthy: both switchable, Retry and add offered, no message",
         [](FindingAccessFacts &) {},
         [](const FindingAccessView &v) {
             // The size must hold before the rows are indexed, hence ASSERT here and EXPECT below.
             ASSERT_EQ(v.entries.size(), 2);
             EXPECT_TRUE(v.entries[0].allowed);
             EXPECT_FALSE(v.entries[1].allowed);
             EXPECT_TRUE(v.entries[0].switchable && v.entries[1].switchable);
             EXPECT_FALSE(v.message);
             // Retry is offered even though there is no message, so its presence does not signal a
             // problem.
             EXPECT_TRUE(v.retryOffered);
             EXPECT_FALSE(v.titleInBody);
             EXPECT_FALSE(v.precise) << "no UWB hardware";
         }},
        {"no contact: the title in the body with the add action",
         [](FindingAccessFacts &f) { f.contacts.clear(); },
         [](const FindingAccessView &v) {
             EXPECT_TRUE(v.entries.isEmpty());
             EXPECT_TRUE(v.addContactOffered);
             EXPECT_TRUE(v.titleInBody);
         }},
        {"not current: no action at all",
         [](FindingAccessFacts &f) {
             // The contacts are cleared here too. An empty list on a current page offers the add
             // action, as the case above shows, so its absence can only come from current being
             // false.
             f.contacts.clear();
             f.current = false;
         },
         [](const FindingAccessView &v) {
             EXPECT_FALSE(v.addContactOffered);
             EXPECT_FALSE(v.titleInBody);
             EXPECT_FALSE(v.retryOffered);
         }},
        {"finding unavailable: a grant can be switched off, not on",
         [](FindingAccessFacts &f) { f.runtimeAvailable = false; },
         [](const FindingAccessView &v) {
             // The two rows part ways on the same fact: b is granted and can still be withdrawn,
             // while c would need a new grant and is blocked.
             EXPECT_TRUE(v.entries[0].switchable);
             EXPECT_FALSE(v.entries[1].switchable);
             EXPECT_EQ(v.message, storage);
         }},
        {"the withdrawal journal unreadable",
         [](FindingAccessFacts &f) { f.journalAvailable = false; },
         [](const FindingAccessView &v) {
             EXPECT_FALSE(v.entries[1].switchable);
             EXPECT_EQ(v.message, storage);
         }},
        {"the precise preference unreadable: storage message, switches stay",
         [](FindingAccessFacts &f) { f.preciseAvailable = false; },
         [](const FindingAccessView &v) {
             // This shares the storage message with the two cases above, yet the ungranted row
             // stays switchable. The message alone therefore does not tell whether grants are
             // blocked.
             EXPECT_TRUE(v.entries[1].switchable);
             EXPECT_EQ(v.message, storage);
         }},
        {"a Retry running: nothing switchable, no second Retry",
         [](FindingAccessFacts &f) { f.retrying = true; },
         [](const FindingAccessView &v) {
             // The granted row is the one that stays switchable when finding is unavailable, so
             // checking it here shows that a running Retry is the stricter condition.
             EXPECT_FALSE(v.entries[0].switchable);
             EXPECT_FALSE(v.retryOffered);
         }},
        {"the page's own message wins",
         [](FindingAccessFacts &f) {
             // The unavailable runtime would produce the storage text by itself; it is set so that
             // the two messages compete and f.message has to win.
             f.runtimeAvailable = false;
             f.message = QStringLiteral("Permission is required to continue.");
         },
         [](const FindingAccessView &v) { EXPECT_EQ(v.message, QStringLiteral("Permission is required to continue.")); }},
        {"a busy contact",
         [](FindingAccessFacts &f) { f.busy = {QStringLiteral("c")}; },
         [](const FindingAccessView &v) { EXPECT_TRUE(v.entries[1].busy); }},
        {"UWB hardware shows the precise choice",
         [](FindingAccessFacts &f) {
             // Hardware makes the precise entry exist at all, and preciseEnabled then supplies its
             // value. The ASSERT guards the optional before it is dereferenced.
             f.uwbHardware = true;
             f.preciseEnabled = true;
         },
         [](const FindingAccessView &v) {
             ASSERT_TRUE(v.precise);
             EXPECT_TRUE(v.precise->value);
             EXPECT_TRUE(v.precise->switchable);
             EXPECT_TRUE(v.precise->cancellable);
         }},
        {"a held permission request: precise not switchable, still cancellable",
         [](FindingAccessFacts &f) {
             // The held permission and the busy flag are set together, so this case fixes their
             // combined effect and not what either does alone. Compared with the case above, only
             // switchable turns false while cancellable stays true.
             f.uwbHardware = true;
             f.precisePermissionHeld = true;
             f.preciseBusy = true;
         },
         [](const FindingAccessView &v) {
             ASSERT_TRUE(v.precise);
             EXPECT_TRUE(v.precise->working);
             EXPECT_FALSE(v.precise->switchable);
             EXPECT_TRUE(v.precise->cancellable);
         }},
        {"a retired engine hides the precise choice",
         [](FindingAccessFacts &f) {
             // Hardware is present on purpose: without it the precise entry would be missing
             // anyway and the case would show nothing about retirement.
             f.uwbHardware = true;
             f.nativeRetired = true;
         },
         [](const FindingAccessView &v) { EXPECT_FALSE(v.precise); }},
    };
    for (const Case &c : cases) {
        // Puts the case's name into any failure reported from its check, since the lambdas share
        // the same few expectations.
        SCOPED_TRACE(c.name);
        // The facts are built anew for each case, so a change such as clearing the contacts cannot
        // leak into the next one.
        FindingAccessFacts facts = healthy();
        c.set(facts);
        c.check(decideFindingAccessView(facts, storage));
    }
}

// Node a carries the page and the finding runtime, node b is the contact it may allow. Tests set
// the engine, verification or the preparation's answer first, then call open(), drive the model
// and check the outcome in both the page's view and the runtime's stored grants.
class FindingAccessPageLab : public MeshLab {
public:
    void SetUp() override
    {
        // The birth date is counted back from the node's own today, so the submitted age is thirty
        // whatever day the test runs on.
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        ASSERT_TRUE(lanPair(b, a));
        bId = node(b).contactIdOfSelf();
        runtime = &node(a).openFinding();
        // Waiting for the runtime here means that a test never opens the page over a runtime that
        // is still starting.
        ASSERT_EQ(finish(wendl::toTask(runtime->ready())), std::nullopt);
    }
    // Pairing alone leaves b unverified, and the page does not list an unverified contact. Tests
    // that need a row call this before open(); it verifies b with the fingerprint that a already
    // knows.
    void verifyB()
    {
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
    }
    FindingAccessPage &open()
    {
        page = std::make_unique<FindingAccessPage>();
        page->attach(node(a).services(), [this](std::function<bool()>) {
            // Counted before the answer is chosen, so a preparation that is still being held back
            // counts as well.
            ++preparations;
            if (held) {
                return held->future();
            }
            return wendl::Future<bool>::ready(notificationsAllowed);
        });
        return *page;
    }
    // Asks the runtime's repository and not the page, so a switch that only looks right in the
    // view is caught. No record, an empty record and a record whose state is false all count as
    // not granted.
    bool granted()
    {
        const FindingPermissionRepository::Grants records = runtime->grants()->records();
        const auto found = records.find(bId);
        return found != records.end() && found->second && found->second->state();
    }
    // True also before a switch has begun and when the list is empty, so waits for an outcome pair
    // it with a second condition. It looks at the first row only, which is b in the tests that use
    // it.
    bool settled() { return page->view().entries.isEmpty() || !page->view().entries[0].busy; }

    QString bId;
    FindingRuntime *runtime = nullptr;
    std::unique_ptr<FindingAccessPage> page;
    bool notificationsAllowed = true;
    // While set, the preparation answers only when the test completes it.
    std::optional<wendl::Completer<bool>> held;
    // Lets a test tell a switch that was started and refused from one that never started.
    int preparations = 0;
};

// verifyB() is left out deliberately: b is paired but unverified, which is what makes the list
// empty. The first half mounts the view over the fixture's model, the second half uses the route's
// factory.
TEST_F(FindingAccessPageLab, WithoutAVerifiedContactItOffersTheInPersonAddPage)
{
    FindingAccessPage &model = open();
    EXPECT_TRUE(model.view().entries.isEmpty()) << "an unverified contact is not listed";
    EXPECT_TRUE(model.titleInBody());
    EXPECT_FALSE(model.preciseShown()) << "the engine reports no UWB hardware";

    AppServiceContext scope(node(a).services());
    StackWindow window;
    window.mount(scope, "");
    QQmlComponent component(window.engine.get());
    // The view is created from inline QML so that the test can pass in the model it already holds
    // and compare the two.
    component.setData("import Wendloper\nFindingAccessView { anchors.fill: parent }",
                      QUrl(QStringLiteral("qrc:/Wendloper/finding_access_test.qml")));
    std::unique_ptr<QObject> made(
        component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}}));
    ASSERT_TRUE(made) << component.errorString().toStdString();
    auto *shown = qobject_cast<QQuickItem *>(made.get());
    shown->setParentItem(window.item("first"));
    wendl::test::settle();
    // A missing item and a hidden one both give false. An ASSERT on this therefore also guards the
    // later lookups that dereference the same item.
    const auto visible = [&](const char *name) {
        QQuickItem *found = wendl::test::findItem(shown, QString::fromLatin1(name));
        return found && found->isVisible();
    };
    EXPECT_TRUE(visible("finding-access-no-verified"));
    EXPECT_TRUE(visible("finding-page-heading")) << "the title in the body";
    ASSERT_TRUE(visible("finding-access-add"));
    EXPECT_EQ(wendl::test::findItem(shown, QStringLiteral("finding-access-no-verified"))->property("text").toString(),
              QStringLiteral("First verify someone you trust in person."));
    window.grab(QStringLiteral("finding_access_empty_en.png"));
    // Emits the button's signal directly, without a mouse event. The node's navigator then counts
    // one opened page.
    QMetaObject::invokeMethod(wendl::test::findItem(shown, QStringLiteral("finding-access-add")), "clicked");
    EXPECT_EQ(node(a).navigator.pages, 1);
    // The view was built by the window's engine, so it is destroyed before the window is taken
    // down.
    made.reset();
    window.unmount();

    // Mirrored in Arabic, for a person to look at.
    StackWindow arabic;
    arabic.mount(scope, "", u"ar");
    std::unique_ptr<QObject> mirrored(createFindingAccessPage(
        node(a).services(), [](std::function<bool()>) { return wendl::Future<bool>::ready(true); },
        arabic.item("first")));
    ASSERT_TRUE(mirrored);
    auto *page = qobject_cast<QQuickItem *>(mirrored.get());
    page->setParentItem(arabic.item("first"));
    page->setSize(QSizeF(420, 760));
    wendl::test::settle();
    QQuickItem *add = wendl::test::findItem(page, QStringLiteral("finding-access-add"));
    ASSERT_TRUE(add && add->isVisible());
    // The button's right edge, in scene coordinates, must lie beyond the middle of the 420 wide
    // page, that is beyond 210. An edge at 180 would mean that the layout was not mirrored.
    EXPECT_GT(add->mapToScene(QPointF(add->width(), 0)).x(), 420 / 2) << "the add action starts on the right";
    arabic.grab(QStringLiteral("finding_access_empty_ar.png"));
    wendloper::test::expectMirrored(*arabic.window);
}

// Checks the factory's own wiring: a verified contact must reach the row through the model the
// factory makes, with no help from the fixture's open().
TEST_F(FindingAccessPageLab, TheRoutesPageIsTheViewOverItsModel)
{
    verifyB();
    AppServiceContext scope(node(a).services());
    StackWindow window;
    window.mount(scope, "");
    std::unique_ptr<QObject> page(createFindingAccessPage(
        node(a).services(), [](std::function<bool()>) { return wendl::Future<bool>::ready(true); },
        window.item("first")));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objectName(), QStringLiteral("finding-access"));
    auto *shown = qobject_cast<QQuickItem *>(page.get());
    ASSERT_TRUE(shown);
    shown->setParentItem(window.item("first"));
    shown->setSize(QSizeF(420, 760));
    wendl::test::settle();
    QQuickItem *row = wendl::test::findItem(shown, QStringLiteral("finding-contact-") + bId);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->property("subtitle").toString(), QStringLiteral("Not allowed"));
    // The empty state's items are looked up and dereferenced although a contact is listed, so they
    // have to stay in the tree, merely hidden.
    EXPECT_FALSE(wendl::test::findItem(shown, QStringLiteral("finding-access-no-verified"))->isVisible());
    EXPECT_FALSE(wendl::test::findItem(shown, QStringLiteral("finding-page-heading"))->isVisible());
}

TEST_F(FindingAccessPageLab, SwitchingAContactOnAndOff)
{
    verifyB();
    FindingAccessPage &model = open();
    ASSERT_EQ(model.view().entries.size(), 1);
    EXPECT_EQ(model.view().entries[0].id, bId);
    EXPECT_FALSE(model.view().entries[0].allowed);

    model.setContact(bId, true);
    // Both conditions are needed: the grant has to be stored and the row has to have stopped being
    // busy, since the view is read right after.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return settled() && granted(); }, 10000, 5));
    EXPECT_TRUE(model.view().entries[0].allowed);
    EXPECT_TRUE(model.message().isEmpty());

    model.setContact(bId, false);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return settled() && !granted(); }, 10000, 5));
    EXPECT_FALSE(model.view().entries[0].allowed);
}

TEST_F(FindingAccessPageLab, RefusedNotificationsGrantNothing)
{
    verifyB();
    notificationsAllowed = false;
    FindingAccessPage &model = open();
    model.setContact(bId, true);
    // The row counts as settled even before the request, so the count of one is what shows that
    // the user was asked before the refusal is judged.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return settled() && preparations == 1; }, 10000, 5));
    EXPECT_EQ(model.message(), QStringLiteral("Permission is required to continue."));
    EXPECT_FALSE(granted());
}

TEST_F(FindingAccessPageLab, AHiddenPageAppliesNoLateOutcome)
{
    verifyB();
    held.emplace();
    FindingAccessPage &model = open();
    model.setContact(bId, true);
    // No event loop runs between the switch and this check, so setContact must ask for the
    // preparation within the call itself. That leaves the request pending when the page is hidden
    // next.
    ASSERT_EQ(preparations, 1);
    model.setRouteCurrent(false);
    // The answer is a yes, so a missing grant can only be explained by the page having been hidden
    // in the meantime.
    held->complete(true);
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return settled(); }, 10000, 5));
    // Gives a late grant or message the time to appear before their absence is checked.
    wendl::test::settle();
    EXPECT_FALSE(granted()) << "the answer came after the page was hidden";
    EXPECT_TRUE(model.message().isEmpty());

    // The count stays at the one preparation from before the page was hidden, and the row and
    // Retry are also shown as unavailable.
    model.setContact(bId, true);
    model.retry();
    EXPECT_EQ(preparations, 1) << "a hidden page starts nothing";
    EXPECT_FALSE(model.view().entries[0].switchable);
    EXPECT_FALSE(model.retryOffered());
}

TEST_F(FindingAccessPageLab, ThePreciseRowFollowsTheEnginesHardware)
{
    node(a).findingEngine().setUwbHardware(true, 1);
    // The runtime was already started in SetUp, so the changed hardware has to be read again
    // before the page opens.
    ASSERT_EQ(finish(runtime->native()->refresh()), std::nullopt);
    FindingAccessPage &model = open();
    EXPECT_TRUE(model.preciseShown());
}

// The engine's withdrawal store not ready: the notice shows, a granted contact can still be
// switched off but another not on; shown in English and Arabic for a person to look at.
TEST_F(FindingAccessPageLab, TheStorageNoticeLeavesOnlyGrantsToSwitchOff)
{
    // A second contact is needed to show a granted and an ungranted row side by side under the
    // same notice.
    TestNode &third = add();
    ASSERT_EQ(finish(third.policy().agree()), std::nullopt);
    ASSERT_TRUE(lanPair(c, a));
    const QString cId = third.contactIdOfSelf();
    verifyB();
    restoreVerifiedFingerprint(node(a).contacts(), cId, node(a).contacts().knownFingerprint(cId));
    // The grant is made through the runtime while the store is still ready. Done after the next
    // lines, it would ask for just the kind of change that the notice blocks.
    ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt);
    node(a).findingEngine().setState("revocationStoreReady", false);
    ASSERT_EQ(finish(runtime->native()->refresh()), std::nullopt);
    // Confirms that the engine's state has reached the runtime, so a failure below points at the
    // page and not at the refresh.
    ASSERT_FALSE(runtime->native()->revocationJournalAvailable());

    FindingAccessPage &model = open();
    EXPECT_EQ(model.message(), storage);
    ASSERT_EQ(model.view().entries.size(), 2);
    // Rows are told apart by id because their order is not part of what is tested. For b both
    // values are true, for c both are false.
    for (const FindingAccessEntry &entry : model.view().entries) {
        SCOPED_TRACE(entry.id.toStdString());
        EXPECT_EQ(entry.allowed, entry.id == bId);
        EXPECT_EQ(entry.switchable, entry.id == bId);
    }

    AppServiceContext scope(node(a).services());
    for (const char16_t *locale : {u"en", u"ar"}) {
        StackWindow window;
        window.mount(scope, "", locale);
        std::unique_ptr<QObject> made(createFindingAccessPage(
            node(a).services(), [](std::function<bool()>) { return wendl::Future<bool>::ready(true); },
            window.item("first")));
        ASSERT_TRUE(made);
        auto *shown = qobject_cast<QQuickItem *>(made.get());
        shown->setParentItem(window.item("first"));
        shown->setSize(QSizeF(420, 760));
        wendl::test::settle();
        const QString name = QString::fromUtf16(locale);
        QQuickItem *granted = wendl::test::findItem(shown, QStringLiteral("finding-contact-") + bId);
        QQuickItem *other = wendl::test::findItem(shown, QStringLiteral("finding-contact-") + cId);
        ASSERT_TRUE(granted && other) << name.toStdString();
        // The view's enabled state has to follow switchable in both languages: b can be withdrawn,
        // c cannot be added.
        EXPECT_TRUE(granted->isEnabled()) << name.toStdString();
        EXPECT_FALSE(other->isEnabled()) << name.toStdString();
        window.grab(QStringLiteral("finding_access_storage_%1.png").arg(name));
        made.reset();
    }
}

} // namespace
} // namespace wendloper::test
