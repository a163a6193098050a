// The mounted application over a registry of fakes: what it does when the application comes back
// to the foreground, the welcome's protected-mode texts, the snack-bar messenger, the overscroll
// glow, and unmounting.
#include "app/shell/app_lifecycle_observers.h"
#include "service/core/app_services.h"
#include "app/shell/app_shell.h"
#include "app/shell/application_runtime.h"
#include "platform/application_state.h"
#include "service/shell/app_ui.h"
#include "controller/theme_controller.h"
#include "service/shell/shell_ports.h"
#include "controller/loading_controller.h"
#include "testing/fake_system_contrast_source.h"
#include "testing/fake_preference_store.h"
#include "service/shell/appearance_service.h"

#include "support/async_test_support.h"
#include "support/printers.h"
#include "support/quick_items.h"

#include <QFont>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::test::findItem;
using wendl::test::run;
using wendl::test::settle;

// Stands in for the platform side and counts refresh() calls. Its coroutines return without
// suspending, so a test never waits on it.
class CountingBridge final : public PlatformDiscoveryBridge {
public:
    bool uiVisible() const override { return true; }
    // The callbacks are dropped, so nothing can wake or put to sleep an application through this
    // bridge. The tests drive the shell directly instead.
    void setRuntimeCallbacks(WakeCallback, SleepCallback) override {}
    QCoro::Task<> ready() override { co_return; }
    QCoro::Task<> runtimeReady(bool) override { co_return; }
    QCoro::Task<> setEligibility(bool) override { co_return; }
    QCoro::Task<> refresh() override
    {
        ++refreshes;
        co_return;
    }
    int refreshes = 0;
};

// One object answers for four ports, so a test changes the whole access state in one place. The
// starting values describe a newcomer: profile incomplete, age still required, terms not accepted,
// contacts restricted.
class Gates final : public ProfileGate, public AgeAccessGate, public CommunityTermsGate, public ContactRestriction {
public:
    // Handing out a bindable over the property, not a copy of its value, lets QML bindings follow
    // when a test assigns to the property later.
    QBindable<bool> bindableProfileLoading() override { return &loading; }
    QBindable<bool> bindableUserInfoComplete() override { return &complete; }
    QBindable<QString> bindableLocalDeviceId() override { return &deviceId; }
    bool canCommunicate() const override { return false; }
    QBindable<AgeAccess> bindableAccess() override { return &access; }
    QCoro::Task<> refresh() override
    {
        ++refreshes;
        co_return;
    }
    QBindable<bool> bindableTermsAccepted() override { return &terms; }
    QBindable<bool> bindableRestricted() override { return &restricted; }

    QProperty<bool> loading{false};
    QProperty<bool> complete{false};
    QProperty<QString> deviceId;
    QProperty<AgeAccess> access{AgeAccess::required};
    QProperty<bool> terms{false};
    QProperty<bool> restricted{true};
    int refreshes = 0;
};

class AppShellTest : public ::testing::Test {
protected:
    // Qt Quick Controls picks its style when the first QML importing it loads, so the style is set
    // once, before a test mounts content.
    static void SetUpTestSuite() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    void SetUp() override
    {
        // bridge_ is a plain member of the fixture, so the registry gets it through unowned(). It
        // is declared before services_ and therefore outlives it.
        services_.add<PlatformDiscoveryBridge>(unowned(bridge_));
        services_.add(std::make_shared<AppearanceService>(store_, &contrast_));
        // Loading is switched off before mounting, so that the welcome page rather than a loading
        // state is there to look at.
        services_.add(std::make_shared<LoadingController>(services_)).setLoading(false);
        // The same shared object goes in under each of its four port types, so whichever port a
        // consumer asks for, it sees the same properties.
        services_.add<ProfileGate>(gates_);
        services_.add<AgeAccessGate>(gates_);
        services_.add<CommunityTermsGate>(gates_);
        services_.add<ContactRestriction>(gates_);
        view_.resize(640, 480);
        view_.show();
        // The tests send mouse clicks and read visibility, which need a window that is really
        // exposed. If it never is, the fatal assertion skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
        // The lifecycle starts from resumed, so a later move to paused and back is a real change
        // and the refresh counts in the tests start at zero.
        observers_.moveTo(AppLifecycleState::resumed);
    }

    // The order matters: screens go first, then the open contrast reads are answered, then pending
    // work runs out, and the registry is emptied last.
    void TearDown() override
    {
        // Some tests have already unmounted by themselves, so unmount() must also finish when
        // nothing is mounted.
        run(shell_.unmount());
        // A return to the foreground starts a contrast read that stays open until the fake
        // answers. The loop leaves none waiting on a service that is about to go.
        while (contrast_.pendingReads() > 0) {
            contrast_.answer(std::nullopt);
        }
        // The refreshes started by the tests end before their service goes.
        settle();
        run(services_.reset());
    }

    // Searches the live item tree on each call and gives null when no item has the name. The tests
    // use that null as proof that the content is gone.
    QQuickItem *item(const QString &name) { return findItem(view_.contentItem(), name); }
    // An item made from `qml` in the mounted content's context, laid over it.
    std::unique_ptr<QQuickItem> createOverContent(const QByteArray &qml)
    {
        QQmlComponent component(view_.engine());
        component.setData(qml, QUrl(QStringLiteral("qrc:/Wendloper/test.qml")));
        // Creation is split in two so that the item gets its parent before its bindings are
        // completed. With a plain create(), "anchors.fill: parent" would first be evaluated
        // without a parent. Using the content's own context lets the QML see what the mounted
        // screens see.
        QObject *created = component.beginCreate(qmlContext(shell_.content()));
        EXPECT_NE(created, nullptr) << component.errorString().toStdString();
        std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem *>(created));
        if (host) {
            host->setParentItem(shell_.content());
            component.completeCreate();
        }
        return host;
    }

    // Declaration order carries the lifetimes. shell_ is built from view_, observers_ and time_,
    // so these come before it and are destroyed after it; services_ comes last and is destroyed
    // first.
    QQuickView view_;
    ApplicationState state_;
    AppLifecycleObservers observers_{&state_};
    // Snack-bar timers run on this clock and move only when a test calls advance(), so five
    // seconds cost no real waiting.
    wendl::ManualTimeSource time_;
    AppShell shell_{*view_.engine(), view_, observers_, &time_};
    CountingBridge bridge_;
    FakePreferenceStore store_;
    FakeSystemContrastSource contrast_;
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
    AppServices services_;
};

// Follows one mounted application through two returns to the foreground, then checks that
// unmounting cuts the link to the lifecycle.
TEST_F(AppShellTest, ReturningToTheForegroundRefreshesContrastAgeGateAndPlatformWhileMounted)
{
    shell_.mountUi(services_);
    observers_.moveTo(AppLifecycleState::paused);
    // Leaving the foreground must not refresh anything; the counts rise on the way back.
    EXPECT_EQ(gates_->refreshes, 0);
    observers_.moveTo(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(gates_->refreshes, 1);
    EXPECT_EQ(bridge_.refreshes, 1);
    // The contrast source has been asked but has not answered yet, so the read shows as pending
    // rather than as a finished count.
    EXPECT_EQ(contrast_.pendingReads(), 1);
    contrast_.answer(std::nullopt);

    // Only the change to resumed counts: inactive and back is one more.
    observers_.moveTo(AppLifecycleState::inactive);
    observers_.moveTo(AppLifecycleState::resumed);
    settle();
    // One refresh for paused to resumed and one for inactive to resumed make two.
    EXPECT_EQ(gates_->refreshes, 2);

    run(shell_.unmount());
    // Checked before the next moves, so the unchanged count below comes from the observer being
    // removed and not from a refresh that is merely late.
    EXPECT_EQ(observers_.observerCount(), 0);
    observers_.moveTo(AppLifecycleState::paused);
    observers_.moveTo(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(gates_->refreshes, 2) << "an unmounted application still reacted";
    EXPECT_EQ(item(QStringLiteral("myApp")), nullptr);
}

TEST_F(AppShellTest, TheWelcomeShowsTheProtectedModeTextsWhileContactsAreRestricted)
{
    shell_.mountUi(services_);
    QQuickItem *title = item(QStringLiteral("welcomeTitle"));
    QQuickItem *description = item(QStringLiteral("welcomeDescription"));
    ASSERT_NE(title, nullptr);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Your contacts, your space"));
    EXPECT_TRUE(description->property("text").toString().startsWith(QStringLiteral("You choose who can contact you.")));

    // The title is read on the next line with no event loop in between, so the change must reach
    // the text through the binding at once.
    gates_->restricted = false;
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Welcome to Wendloper!"));

    // Its scrolling content has the vertical overscroll glow.
    QQuickItem *glow = item(QStringLiteral("overscrollGlow"));
    ASSERT_NE(glow, nullptr);
    EXPECT_TRUE(glow->property("glows").toBool());
}

TEST_F(AppShellTest, AnOpenedLoadingOverlayIgnoresTapsUntilItIsHidden)
{
    shell_.mountUi(services_);
    // The alias exposes the overlay as a property of the host, because an id inside the QML cannot
    // be reached from C++.
    std::unique_ptr<QQuickItem> host = createOverContent("import QtQuick\nimport Wendloper\nItem { anchors.fill: parent\n"
                                                         "property alias overlay: overlay\nLoadingOverlay { id: overlay } }\n");
    ASSERT_NE(host, nullptr);
    QObject *overlay = host->property("overlay").value<QObject *>();
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "show"));
    // A popup reports opened only once its enter transition is over, so this polls, for up to five
    // seconds, instead of checking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay->property("opened").toBool(); }, 5000));
    EXPECT_EQ(overlay->property("width").toReal(), view_.width());
    // The overlay is as wide as the window, as checked above, so a click near the corner still
    // meets the overlay and not the page behind it.
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(overlay->property("visible").toBool());
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "hide"));
    // A popup stays visible during its exit transition, hence the wait here as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlay->property("visible").toBool(); }, 5000));
    // The unique_ptr gives up the host so that it is deleted from the event loop, not in the
    // middle of a call stack that may still use it. If an assertion returns earlier, the
    // unique_ptr deletes it directly.
    host.release()->deleteLater();
}

TEST_F(AppShellTest, AnAlertDialogStaysUntilOneOfItsActionsClosesIt)
{
    shell_.mountUi(services_);
    // The host counts the closed signals, which tells a dialog that closed once from one that
    // closed twice or never.
    std::unique_ptr<QQuickItem> host =
        createOverContent("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\nItem { anchors.fill: parent\n"
                          "id: host\nproperty alias dialog: dialog\nproperty int closings: 0\n"
                          "AlertDialogBox { id: dialog; title: 'Reset'; text: 'Erase everything?'\n"
                          "onClosed: host.closings++\n"
                          "footer: DialogButtonBox { Button { objectName: 'confirm'; text: 'OK'\n"
                          "DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } } } }\n");
    ASSERT_NE(host, nullptr);
    QObject *dialog = host->property("dialog").value<QObject *>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "open"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
    // The dialog does not reach this corner, so the click counts as a tap outside it. settle()
    // then gives a wrong close the chance to begin before the checks.
    QTest::mouseClick(&view_, Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_TRUE(dialog->property("visible").toBool()) << "a tap outside closed the dialog";
    EXPECT_EQ(host->property("closings").toInt(), 0);
    // accept() is called on the dialog itself, so the result does not depend on where the button
    // was laid out.
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    // The closed signal comes after the exit transition, so the counter reaches 1 some time after
    // accept() has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->property("closings").toInt() == 1; }, 5000));
    host.release()->deleteLater();
}

// A peer's name or text reaching an alert dialog once rendered as markup: plain text by default,
// rich text only where a caller asks for it.
TEST_F(AppShellTest, AnAlertDialogShowsMarkupAsWrittenUnlessTheCallerAsksForRichText)
{
    shell_.mountUi(services_);
    const QByteArray formats[] = {"", "textFormat: Text.RichText;"};
    // Read with the same index as formats: index 1 adds the RichText line to the QML and expects
    // Qt::RichText.
    const int expected[] = {Qt::PlainText, Qt::RichText};
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index == 0 ? "default" : "rich text asked for");
        std::unique_ptr<QQuickItem> host =
            createOverContent(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                                         "Item { anchors.fill: parent\nproperty alias dialog: dialog\n"
                                         "AlertDialogBox { id: dialog; title: 'Mira'; ") +
                              formats[index] + " text: '<b>Mira</b>' } }\n");
        ASSERT_NE(host, nullptr);
        QObject *dialog = host->property("dialog").value<QObject *>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "open"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 5000));
        // An open popup's items live under the window's overlay and not under the host, so the
        // search begins at the dialog's own content item.
        QQuickItem *body = findItem(dialog->property("contentItem").value<QQuickItem *>(), QStringLiteral("alertDialogText"));
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->property("textFormat").toInt(), expected[index]);
        // The text property returns the source string whatever the format is, so this shows that
        // the tags were not stripped or escaped. The textFormat check above tells how they are
        // drawn.
        EXPECT_EQ(body->property("text").toString(), QStringLiteral("<b>Mira</b>"));
        ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "close"));
        // The first dialog must be gone before the second round opens another in the same window.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); }, 5000));
        host.release()->deleteLater();
    }
}

TEST_F(AppShellTest, AMessageShowsTheSnackBarForFiveSecondsOnlyWhileMounted)
{
    using namespace std::chrono_literals;
    auto ui = std::make_shared<AppUi>(state_);
    services_.add(ui);
    // Sent before there is a screen to show it on. The hidden bar after mounting proves that the
    // message was dropped, not queued.
    ui->message(QStringLiteral("Too early"), QStringLiteral("nothing is mounted"));
    shell_.mountUi(services_);
    QQuickItem *bar = item(QStringLiteral("snackBar"));
    QQuickItem *title = item(QStringLiteral("snackBarTitle"));
    QQuickItem *text = item(QStringLiteral("snackBarText"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(title, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(bar->isVisible());

    ui->message(QStringLiteral("Saved"), QStringLiteral("Your profile is stored."), QColor(0x20, 0x60, 0x20),
                QColor(0xFF, 0xFF, 0xF0));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Saved"));
    EXPECT_TRUE(title->property("font").value<QFont>().bold());
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("Your profile is stored."));
    EXPECT_FALSE(text->property("font").value<QFont>().bold());
    // Positions settle when the layout is polished, which can come after the text changed, so this
    // waits instead of comparing at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return title->y() + title->height() <= text->y(); }, 2000))
        << "the title is not above the text";
    EXPECT_EQ(bar->property("color").value<QColor>(), QColor(0x20, 0x60, 0x20));
    EXPECT_EQ(title->property("color").value<QColor>(), QColor(0xFF, 0xFF, 0xF0));
    EXPECT_EQ(text->property("color").value<QColor>(), QColor(0xFF, 0xFF, 0xF0));
    // 4999 ms leave the bar up and one more makes 5000, which pins the limit to the millisecond.
    time_.advance(4999ms);
    EXPECT_TRUE(bar->isVisible());
    time_.advance(1ms);
    EXPECT_FALSE(bar->isVisible());

    // Without colours it takes the theme's; a new snack bar replaces the shown one with its own
    // five seconds.
    const ColorScheme &scheme = ThemeController::of(*view_.engine())->current().colorScheme;
    ui->message(QStringLiteral("First"), QString());
    // Comparing rgba() values ignores differences in how two QColor objects store the same colour,
    // which operator== would report.
    EXPECT_EQ(bar->property("color").value<QColor>().rgba(), scheme.inverseSurface.rgba());
    EXPECT_EQ(text->property("color").value<QColor>().rgba(), scheme.onInverseSurface.rgba());
    // Second appears at 3 s. At 6 s First's own limit of 5 s has passed, yet the bar is still up;
    // at 8 s, five after Second, it hides. A timer left over from First would have hidden it at 5
    // s.
    time_.advance(3s);
    ui->message(QStringLiteral("Second"), QStringLiteral("later"));
    time_.advance(3s);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Second"));
    time_.advance(2s);
    EXPECT_FALSE(bar->isVisible());

    ui->message(QStringLiteral("Pending"), QStringLiteral("unmounted before it hides"));
    run(shell_.unmount());
    // Unmounting takes the running hide timer with it; otherwise it would fire later for a bar
    // that no longer exists.
    EXPECT_EQ(time_.pendingTimers(), 0);
    ui->message(QStringLiteral("Too late"), QStringLiteral("nothing is mounted"));
    // A message after unmounting starts no timer either, so the messenger was detached along with
    // the screen.
    EXPECT_EQ(time_.pendingTimers(), 0);
    EXPECT_EQ(item(QStringLiteral("snackBar")), nullptr);
}

TEST_F(AppShellTest, ASnackBarWithAnActionStaysUntilItsActionOrDismissal)
{
    using namespace std::chrono_literals;
    auto ui = std::make_shared<AppUi>(state_);
    services_.add(ui);
    shell_.mountUi(services_);
    QQuickItem *bar = item(QStringLiteral("snackBar"));
    QQuickItem *action = item(QStringLiteral("snackBarAction"));
    QQuickItem *dismiss = item(QStringLiteral("snackBarDismiss"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(action, nullptr);
    ASSERT_NE(dismiss, nullptr);

    int pressed = 0;
    SnackBar snackBar;
    snackBar.text = QStringLiteral("Content hidden on this device.");
    snackBar.action = SnackBarAction{QStringLiteral("Show again"), [&pressed] { ++pressed; }};
    // This switches off the five-second limit, so the bar leaves through its action or its dismiss
    // button.
    snackBar.untilDismissed = true;
    ui->show(snackBar);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(item(QStringLiteral("snackBarTitle"))->isVisible()) << "no title line without a title";
    EXPECT_TRUE(action->isVisible());
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Show again"));
    EXPECT_TRUE(dismiss->isVisible());
    // No timer is even started, and the 60 s that follow confirm that time alone does not close
    // the bar.
    EXPECT_EQ(time_.pendingTimers(), 0);
    time_.advance(60s);
    EXPECT_TRUE(bar->isVisible());
    // Emitting the signal runs the button's handlers without depending on its position in the
    // window.
    ASSERT_TRUE(QMetaObject::invokeMethod(action, "clicked"));
    settle();
    EXPECT_EQ(pressed, 1);
    EXPECT_FALSE(bar->isVisible());

    // Dismissed, the action is not run; a later plain message shows no action button.
    ui->show(snackBar);
    ASSERT_TRUE(QMetaObject::invokeMethod(dismiss, "clicked"));
    settle();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(pressed, 1);
    ui->message(QStringLiteral("Saved"), QString());
    EXPECT_FALSE(action->isVisible());
    EXPECT_FALSE(dismiss->isVisible());
    // The plain message is back on the usual limit, so one hide timer is running. It is left for
    // the unmount in TearDown.
    EXPECT_EQ(time_.pendingTimers(), 1);
}

} // namespace
} // namespace wendloper
