// "I am lost" over a lab node's finding runtime and SOS sender, offscreen: the recipient choice,
// the access button without a grant, Cancel during the countdown, ending the SOS and leaving the
// foreground.

#include "view/pages/finding/finding_lost_page.h"

#include "controller/app_service_context.h"
#include "platform/application_state.h"
#include "service/account/age_gate_service.h"
#include "service/account/community_policy_service.h"
#include "service/finding/finding_runtime.h"
#include "service/safety/sos_sender_service.h"
#include "testing/contact_fingerprints.h"
#include "testing/fake_location_source.h"
#include "wendloper/transport/hub/mesh_lab.h"
#include "wendloper/view/stack_window_fixture.h"

#include "support/async_test_support.h"

#include <QQmlComponent>

#include "wendloper/view/controls_overlap.h"

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// Node a is the lost person and b the verified contact who may become a recipient. Tests drive the
// model alone through open(), the view over that model through mount(), or the finished route
// through mountRoute(), depending on whether they check states, controls or the dialog.
class FindingLostPageLab : public MeshLab {
public:
    void SetUp() override
    {
        for (int n = 0; n < 2; ++n) {
            TestNode &at = add();
            EXPECT_EQ(finish(at.policy().agree()), std::nullopt);
            EXPECT_EQ(finish(at.ageGate().submit(at.ageGate().today().addYears(-30))), std::nullopt);
        }
        ASSERT_TRUE(lanPair(b, a));
        bId = node(b).contactIdOfSelf();
        // Verification is done for every test, so b's grant is the only difference between having
        // a possible recipient and having none.
        restoreVerifiedFingerprint(node(a).contacts(), bId, node(a).contacts().knownFingerprint(bId));
        runtime = &node(a).openFinding();
        ASSERT_EQ(finish(wendl::toTask(runtime->ready())), std::nullopt);
        positions->allowed = true;
    }
    // Grants through the runtime and not through the access page, with a check that always agrees.
    // Tests call it before opening the page. A failed ASSERT leaves only this helper, not the
    // test.
    void grantB() { ASSERT_EQ(finish(runtime->setAllowed(bId, true, [] { return true; })), std::nullopt); }
    // Replaces any earlier page, which drops the fixture's hold on the old one. The last callback
    // stands for opening the access page: it checks that the request names this page and counts
    // it.
    FindingLostPage &open()
    {
        page = std::make_unique<FindingLostPage>();
        page->attach(
            node(a).services(), positions,
            [](std::function<bool()>) { return wendl::Future<bool>::ready(true); },
            [this](QObject *from) {
                EXPECT_EQ(from, page.get());
                ++accessOpened;
            });
        return *page;
    }
    // The page's QML view over the model, mounted in `window`.
    QQuickItem *mount(StackWindow &window, AppServiceContext &scope)
    {
        window.mount(scope, "");
        QQmlComponent component(window.engine.get());
        component.setData("import Wendloper\nFindingLostView { anchors.fill: parent }",
                          QUrl(QStringLiteral("qrc:/Wendloper/finding_lost_test.qml")));
        // The view gets the fixture's page as its model, so open() has to run before mount().
        made.reset(component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(page.get())}}));
        // ASSERT is not possible in a function that returns a value, so a failed creation is
        // reported here and the null result is left for the caller to check.
        EXPECT_TRUE(made) << component.errorString().toStdString();
        auto *shown = qobject_cast<QQuickItem *>(made.get());
        if (shown) {
            shown->setParentItem(window.item("first"));
            shown->setSize(QSizeF(420, 900));
        }
        wendl::test::settle();
        return shown;
    }
    // The page as its route shows it, in `window`: the view, with the model as its child.
    std::unique_ptr<QObject> mountRoute(StackWindow &window, AppServiceContext &scope)
    {
        window.mount(scope, "");
        std::unique_ptr<QObject> route(createFindingLostPage(
            node(a).services(), positions, [](std::function<bool()>) { return wendl::Future<bool>::ready(true); },
            [](QObject *) {}, window.item("first")));
        // The size is set only if the factory returned an item. The caller owns the route and
        // declares it after its window, so the route is destroyed first.
        if (auto *shown = qobject_cast<QQuickItem *>(route.get())) {
            shown->setParentItem(window.item("first"));
            shown->setSize(QSizeF(420, 900));
        }
        wendl::test::settle();
        return route;
    }
    // The alert as the SOS sender lists it now.
    std::optional<SosBatch> listed(const SosBatch &sent)
    {
        // Matches by id and returns a copy of the current state. A batch saved earlier does not
        // show a later closure, so tests call this again whenever they need to know.
        for (const SosBatch &batch : node(a).services().read<SosSenderService>().batches()) {
            if (batch.id() == sent.id()) {
                return batch;
            }
        }
        return std::nullopt;
    }
    static QQuickItem *item(QQuickItem *shown, const QString &name) { return wendl::test::findItem(shown, name); }
    static bool visible(QQuickItem *shown, const QString &name)
    {
        QQuickItem *found = item(shown, name);
        return found && found->isVisible();
    }
    // The view refers to the model, and the model uses the node's services, so they are released
    // in that order before the lab itself is taken down.
    void TearDown() override
    {
        made.reset();
        page.reset();
        MeshLab::TearDown();
    }

    QString bId;
    FindingRuntime *runtime = nullptr;
    // Shared with the pages made by open() and mountRoute(), so a setting made on it in SetUp
    // applies to whichever page a test shows.
    std::shared_ptr<FakeLocationSource> positions = std::make_shared<FakeLocationSource>();
    std::unique_ptr<FindingLostPage> page;
    std::unique_ptr<QObject> made;
    int accessOpened = 0;
};

// b is verified but grantB() is not called, so the page has a trusted contact and still nobody it
// may alert.
TEST_F(FindingLostPageLab, WithoutAGrantItOffersWhoCanFindMe)
{
    open();
    AppServiceContext scope(node(a).services());
    StackWindow window;
    QQuickItem *shown = mount(window, scope);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->objectName(), QStringLiteral("finding-lost"));
    ASSERT_TRUE(visible(shown, QStringLiteral("finding-lost-no-allowed")));
    EXPECT_EQ(item(shown, QStringLiteral("finding-lost-no-allowed"))->property("text").toString(),
              QStringLiteral("You have not allowed any trusted contacts to find you yet."));
    // The row must not exist at all, not even hidden, so this looks for the item itself and does
    // not use visible().
    EXPECT_FALSE(item(shown, QStringLiteral("finding-lost-recipient-") + bId))
        << "a verified contact without a grant is no recipient";
    EXPECT_FALSE(item(shown, QStringLiteral("finding-lost-start"))->isEnabled());
    QQuickItem *access = item(shown, QStringLiteral("finding-lost-access"));
    ASSERT_TRUE(access && access->isVisible());
    // Only the end of the text is compared, which leaves room for something in front of the label.
    EXPECT_TRUE(access->property("text").toString().endsWith(QStringLiteral("Who can find me")));
    QMetaObject::invokeMethod(access, "clicked");
    EXPECT_EQ(accessOpened, 1);
}

// Goes through unticked, ticked and unticked again, so the button is seen to follow the current
// choice and not merely the first click.
TEST_F(FindingLostPageLab, NothingTickedLeavesSendAlertDisabled)
{
    grantB();
    open();
    AppServiceContext scope(node(a).services());
    StackWindow window;
    QQuickItem *shown = mount(window, scope);
    ASSERT_TRUE(shown);
    QQuickItem *row = item(shown, QStringLiteral("finding-lost-recipient-") + bId);
    ASSERT_TRUE(row && row->isVisible());
    EXPECT_TRUE(row->isEnabled());
    EXPECT_FALSE(row->property("checked").toBool());
    // The box sits at the row's end (it once stood in the middle, the row having no text).
    const auto *box = row->property("indicator").value<QQuickItem *>();
    ASSERT_TRUE(box);
    EXPECT_GT(box->x(), row->width() / 2);
    EXPECT_FALSE(visible(shown, QStringLiteral("finding-lost-no-allowed")));
    ASSERT_TRUE(visible(shown, QStringLiteral("finding-lost-choose")));
    EXPECT_EQ(item(shown, QStringLiteral("finding-lost-choose"))->property("text").toString(),
              QStringLiteral("Choose at least one trusted contact to continue."));
    QQuickItem *start = item(shown, QStringLiteral("finding-lost-start"));
    EXPECT_FALSE(start->isEnabled());

    QMetaObject::invokeMethod(row, "clicked");
    wendl::test::settle();
    // The row is looked up again after the click, so the test does not rely on an item that the
    // list may have replaced.
    row = item(shown, QStringLiteral("finding-lost-recipient-") + bId);
    EXPECT_TRUE(row->property("checked").toBool());
    EXPECT_FALSE(visible(shown, QStringLiteral("finding-lost-choose")));
    EXPECT_TRUE(item(shown, QStringLiteral("finding-lost-start"))->isEnabled());

    QMetaObject::invokeMethod(row, "clicked");
    wendl::test::settle();
    EXPECT_FALSE(item(shown, QStringLiteral("finding-lost-start"))->isEnabled()) << "unticked again";
    // Calls the model directly, past the disabled button, because the model itself must refuse to
    // start without a recipient.
    page->start();
    wendl::test::settle();
    EXPECT_FALSE(page->session()) << "a start with nothing chosen opens nothing";
}

// The cancelled session has to disappear from the runtime while the choice survives in the page,
// so that a second start needs no new ticking.
TEST_F(FindingLostPageLab, CancelInTheCountdownReturnsToTheChoiceWithTheTicksKept)
{
    grantB();
    FindingLostPage &model = open();
    model.setChosen(bId, true);
    ASSERT_TRUE(model.view().startEnabled());
    // The clock stands still here, so the countdown does not run out.
    model.start();
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] { return model.view().phase == FindingLostPhase::countdown && model.cancelOffered(); }, 20000, 5));
    // With the clock at rest, the countdown still shows its full five seconds.
    EXPECT_EQ(model.status(), QStringLiteral("Sending in 5 s"));
    ASSERT_EQ(model.view().recipients.size(), 1);
    EXPECT_FALSE(model.view().recipients[0].changeable) << "no change of recipients once started";
    // The test keeps its own reference, so the session can still be asked whether it was closed
    // once the page has returned to the choice.
    const std::shared_ptr<FindingLostSession> session = model.session();

    model.cancel();
    // Waiting for the ready phase together with onStart makes sure that the page can really be
    // started again, not just that the countdown is gone.
    ASSERT_TRUE(wendl::test::waitInEventLoop(
        [&] { return model.view().phase == FindingLostPhase::ready && model.view().onStart; }, 20000, 5));
    EXPECT_TRUE(session->closed());
    EXPECT_FALSE(session->batch()) << "the alert was never sent";
    // The runtime must have let go of the session too, not only the page.
    EXPECT_EQ(runtime->lostSession(), nullptr);
    ASSERT_EQ(model.view().recipients.size(), 1);
    EXPECT_TRUE(model.view().recipients[0].selected) << "the earlier tick is kept";
    EXPECT_TRUE(model.startEnabled());
    // Cancelling is the user's own act, so it leaves no message behind.
    EXPECT_TRUE(model.notice().isEmpty());
}

TEST_F(FindingLostPageLab, StopAfterTheAlertWentOutStaysStopped)
{
    grantB();
    FindingLostPage &model = open();
    model.setChosen(bId, true);
    model.start();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return model.session() != nullptr; }, 20000, 5));
    const std::shared_ptr<FindingLostSession> session = model.session();
    // Unlike the countdown test, this one uses runUntil to get past the countdown and reach the
    // active phase.
    ASSERT_TRUE(runUntil([&] { return model.view().phase == FindingLostPhase::active; }));
    EXPECT_EQ(model.status(), QStringLiteral("SOS saved for transmission. Receipt by a person is not confirmed."));

    // Cancel once the alert was sent closes the session without a way back to the choice.
    model.cancel();
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return session->closed() && model.view().onStop; }, 20000, 5));
    // Gives the page the chance to slip back to the choice, so that the checks below show that it
    // stays stopped.
    wendl::test::settle();
    EXPECT_EQ(model.view().phase, FindingLostPhase::stopped);
    EXPECT_EQ(model.status(), QStringLiteral("Searching has stopped. The alert remains in your chats."));
    // Cancelling in the countdown leads back to ready; here the page goes on holding the same
    // closed session, and the recipients stay locked.
    EXPECT_EQ(model.session(), session) << "a sent alert keeps the page off the choice";
    ASSERT_EQ(model.view().recipients.size(), 1);
    EXPECT_FALSE(model.view().recipients[0].changeable);
}

// Uses the finished route because the confirmation is a dialog in the window. The button is
// pressed twice: the first question is refused and the second accepted, which shows that stopping
// the search and ending the SOS are separate steps.
TEST_F(FindingLostPageLab, INoLongerNeedHelpStopsTheSearchFirstThenAsksToEndTheSos)
{
    grantB();
    AppServiceContext scope(node(a).services());
    StackWindow window;
    const std::unique_ptr<QObject> route = mountRoute(window, scope);
    auto *shown = qobject_cast<QQuickItem *>(route.get());
    ASSERT_TRUE(shown);
    // The factory hands back only the view, so the test reaches the model as its child.
    auto *model = shown->findChild<FindingLostPage *>();
    ASSERT_TRUE(model);
    model->setChosen(bId, true);
    model->start();
    // The phase alone is not enough: onSafe must be set as well before the button can be pressed.
    ASSERT_TRUE(runUntil([&] { return model->view().phase == FindingLostPhase::active && model->view().onSafe; }));
    const std::shared_ptr<FindingLostSession> session = model->session();
    ASSERT_TRUE(session && session->batch());
    // Copied while the session still runs. Its id is what finds the alert in the sender's list
    // after the session has closed.
    const SosBatch sent = *session->batch();
    wendl::test::settle();
    EXPECT_EQ(overlappingControls(shown, QStringLiteral("finding-")).toStdString(), "")
        << "the active page's controls each take their own place";
    // Checks that the button can be used before emitting its signal, since invoking the signal
    // would work on a disabled button too.
    const auto pressSafe = [&] {
        QQuickItem *safe = item(shown, QStringLiteral("finding-lost-safe"));
        ASSERT_TRUE(safe && safe->isVisible() && safe->isEnabled());
        EXPECT_TRUE(safe->property("text").toString().endsWith(QStringLiteral("I no longer need help")));
        QMetaObject::invokeMethod(safe, "clicked");
    };
    // Waits until the dialog has opened and not just until it exists. The lookup is stored from
    // inside the condition, so the caller gets the object found last and has to check it for null.
    const auto question = [&] {
        QObject *confirm = nullptr;
        EXPECT_TRUE(workUntil([&] {
            return (confirm = window.object("confirmEndDialog")) != nullptr && confirm->property("opened").toBool();
        }));
        return confirm;
    };

    pressSafe();
    QObject *confirm = question();
    ASSERT_TRUE(confirm);
    // The session is already closed while the question is still unanswered, so neither answer can
    // keep the search running.
    EXPECT_TRUE(session->closed()) << "the search stops before the question";
    EXPECT_EQ(runtime->lostSession(), nullptr);
    EXPECT_EQ(model->view().phase, FindingLostPhase::stopped);
    QMetaObject::invokeMethod(confirm, "reject");
    // The old dialog has to be gone and the action available again, otherwise the second press
    // could find the refused question.
    ASSERT_TRUE(workUntil([&] { return window.object("confirmEndDialog") == nullptr && model->view().onSafe; }));
    EXPECT_EQ(model->view().phase, FindingLostPhase::stopped) << "refusing leaves the page stopped";
    EXPECT_EQ(model->status(), QStringLiteral("Searching has stopped. The alert remains in your chats."));
    // Checked before it is dereferenced on the next line, because the lookup is empty when no
    // alert has this id.
    ASSERT_TRUE(listed(sent));
    EXPECT_FALSE(listed(sent)->closure()) << "the SOS goes on without the confirmation";

    wendl::test::settle();
    // This press starts from the stopped phase with the session already closed, so ending the SOS
    // must not depend on a running search.
    pressSafe();
    confirm = question();
    ASSERT_TRUE(confirm);
    QMetaObject::invokeMethod(confirm, "accept");
    // The closure is looked for in the sender's current list; the earlier copy in sent would never
    // show it.
    ASSERT_TRUE(workUntil([&] { return listed(sent) && listed(sent)->closure().has_value(); }));
    // The alert may be closed before the page has caught up, so the dialog's end and onStop are
    // awaited before the offered actions are read.
    ASSERT_TRUE(workUntil([&] { return window.object("confirmEndDialog") == nullptr && model->view().onStop; }));
    EXPECT_EQ(model->view().phase, FindingLostPhase::stopped);
    EXPECT_FALSE(model->view().onSafe) << "an ended SOS is not ended again";
    EXPECT_FALSE(model->view().onResendPoint) << "nor does it send its location again";
}

// Lost mode lasts only while the page is in front of the user, in the countdown and once the alert
// went out; coming back does not start it again.
TEST_F(FindingLostPageLab, LeavingTheForegroundStopsLostMode)
{
    ApplicationState &application = node(a).application;
    // The state is registered only if the node lacks it, and before a page is opened, so the page
    // can find it among the services.
    if (!node(a).services().contains<ApplicationState>()) {
        node(a).services().add(unowned(application));
    }
    grantB();
    // One round leaves during the countdown and the other once the alert is active. Both must end
    // in the same stopped state, with the same text.
    for (const bool sent : {false, true}) {
        SCOPED_TRACE(sent ? "active" : "countdown");
        application.setResumed(true);
        FindingLostPage &model = open();
        model.setChosen(bId, true);
        model.start();
        const FindingLostPhase phase = sent ? FindingLostPhase::active : FindingLostPhase::countdown;
        // The active phase needs runUntil to get past the countdown, while the countdown round
        // uses only the event loop so that it does not run out.
        if (sent) {
            ASSERT_TRUE(runUntil([&] { return model.view().phase == phase && model.view().onStop; }));
        } else {
            ASSERT_TRUE(wendl::test::waitInEventLoop(
                [&] { return model.view().phase == phase && model.view().onCancel; }, 20000, 5));
        }
        const std::shared_ptr<FindingLostSession> session = model.session();
        ASSERT_TRUE(session);

        application.setResumed(false);
        // The session closes on the loss of the foreground alone; the test calls neither cancel
        // nor stop.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return session->closed(); }, 20000, 5));
        EXPECT_EQ(runtime->lostSession(), nullptr);
        // Coming back is followed by a settle, so an unwanted restart would have time to show in
        // the checks below.
        application.setResumed(true);
        wendl::test::settle();
        EXPECT_EQ(model.view().phase, FindingLostPhase::stopped);
        EXPECT_EQ(model.status(), QStringLiteral("Searching has stopped. The alert remains in your chats."));
        EXPECT_EQ(model.session(), session) << "a stopped page does not return to the choice";
        // The page is destroyed before the next round opens its own, so the two rounds share the
        // runtime but no page state.
        page.reset();
        wendl::test::settle();
    }
    // In the background "Send alert" opens nothing.
    FindingLostPage &model = open();
    // b is ticked first, so a missing recipient cannot be the reason why nothing starts.
    model.setChosen(bId, true);
    application.setResumed(false);
    model.start();
    wendl::test::settle();
    EXPECT_FALSE(model.session());
    EXPECT_EQ(runtime->lostSession(), nullptr);
    application.setResumed(true);
}

} // namespace
} // namespace wendloper::test
