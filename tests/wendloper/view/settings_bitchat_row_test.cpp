// The settings page of a whole node with the Bitchat feature installed: the Bitchat mode row that
// the Bitchat tile fills for an eligible adult, found by its accessible names, offscreen in English,
// Arabic and dark, with the name editor and its error; and under it the strip that shows a failed
// Bitchat start with its retry, and never the people nearby.

#include "controller/settings_controller.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/age_gate_service.h"
#include "service/account/login_controller.h"
#include "platform/foreground_gate.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/shell/app_ui.h"
#include "testing/fake_foreground_probe.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "view/widgets/bitchat/bitchat_choice.h"
#include "wendloper/view/controls_overlap.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "features/social/social_profile_action.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"
#include "support/scripted_bitchat_peer.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

// Builds the settings page over a whole node and checks the Bitchat row and the strip below it, in
// English and Arabic, light and dark. A test adds a node, runs eligible(), which fills the
// services and creates the scope, and only then calls mount(), which dereferences that scope. A
// second language means unmounting, attaching the node's navigator again and mounting anew, while
// the node and its runtime state carry on. Positions are compared and pictures taken after
// laidOut() or reveal(), so that they come from a drawn frame.
class SettingsBitchatRow : public MeshScreenLab {
public:
    // The flag is set in the constructor so that it already holds when a test body calls add().
    SettingsBitchatRow() { bitchat = true; }
    ~SettingsBitchatRow() override
    {
        // The page goes first, while the node and services it is bound to are still running;
        // stopping them first would leave live bindings on stopped services.
        window.unmount();
        stopAll();
    }

    // Needs eligible() to have run for this node, because the scope is null until then.
    void mount(TestNode &node, const char16_t *locale)
    {
        window.mount(*scope, "      SettingsPage { objectName: \"settings\"; anchors.fill: parent }\n", locale,
                     &node.ui);
        wendl::test::settle();
    }
    // The layouts place an item that appeared or resized only when the window next polishes them,
    // just before it draws: positions read before that frame are the old ones.
    void laidOut()
    {
        int frames = 0;
        // The connection is made before the update is requested, so the frame cannot slip by
        // uncounted. The lambda refers to a local counter, which is why it is disconnected before
        // the result is asserted, on a timeout too.
        const QMetaObject::Connection drawn =
            QObject::connect(window.window.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
        // An idle window may draw nothing by itself; asking for an update makes sure there is a
        // frame to wait for.
        window.window->update();
        const bool done = wendl::test::waitInEventLoop([&] { return frames > 0; }, 10'000);
        QObject::disconnect(drawn);
        // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
        // test goes on.
        ASSERT_TRUE(done);
    }
    // Scrolls the page only as far as `item` needs to be on screen.
    void reveal(QQuickItem *item)
    {
        laidOut();
        auto *scroller = qobject_cast<QQuickItem *>(window.object("settings-scroll"));
        ASSERT_TRUE(scroller);
        auto *content = scroller->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(content);
        // Measured against the content item, so the result is a position in the whole page and
        // does not depend on how far it is scrolled.
        const double top = item->mapToItem(content, QPointF(0, 0)).y();
        // With a view 600 high, an item at 700 that is 80 high ends at 780, so contentY becomes
        // 780 - 600 + 24 = 204 and 24 units stay free below it. An item ending at 600 or above
        // leaves contentY as it was.
        if (top + item->height() > scroller->height()) {
            scroller->setProperty("contentY", top + item->height() - scroller->height() + 24);
        }
        wendl::test::settle();
    }

    // The page's services for an eligible adult, with a settings controller and a window that has
    // the focus.
    void eligible(TestNode &node)
    {
        AppServices &services = node.services();
        services.add(unowned(node.application));
        node.application.setResumed(true);
        // The node's own gate has to be gone before another can take its place under the same
        // type; the new one reads the fake probe, so the offscreen window counts as focused.
        ASSERT_EQ(finish(services.remove<ForegroundGate>()), std::nullopt);
        probe->focused = true;
        // The gate is built on a reference to the probe. The deleter holds a shared pointer to it,
        // so the probe lives until the gate is deleted, even if this fixture's own member goes
        // earlier.
        services.add(std::shared_ptr<ForegroundGate>(new ForegroundGate(*probe, node.application, time),
                                                     [probe = probe](ForegroundGate *gate) { delete gate; }));
        ASSERT_EQ(finish(node.policy().agree()), std::nullopt);
        // Counted back from the gate's own today, so the person is thirty whatever the node's
        // clock says.
        ASSERT_EQ(finish(node.ageGate().submit(node.ageGate().today().addYears(-30))), std::nullopt);
        node.loginController().bindableUsername().setValue(QStringLiteral("Ann"));
        auto settings = std::make_shared<SettingsController>(services);
        services.add(settings);
        ASSERT_EQ(finish(wendl::toTask(settings->ready())), std::nullopt);
        scope = std::make_unique<AppServiceContext>(services);
    }
    void grabLightAndDark(const QString &name)
    {
        window.grab(name + QStringLiteral(".png"));
        ThemeController *theme = ThemeController::of(*window.engine);
        theme->setStoredAppearance(ThemeMode::dark, false);
        // Ends the colour change at once; a picture taken during it would show colours between the
        // two themes. The light theme is put back at the end so that the next call starts from it.
        theme->finishTransition();
        window.grab(name + QStringLiteral("-dark.png"));
        theme->setStoredAppearance(ThemeMode::light, false);
        theme->finishTransition();
    }
    // An item that does not exist counts as not visible, so a test that expects false must check
    // separately that the item is there.
    bool visible(const char *name)
    {
        QQuickItem *found = window.item(name);
        return found && found->isVisible();
    }

    // Declared before the window and so destroyed after it.
    std::unique_ptr<AppServiceContext> scope;
    StackWindow window;
    std::shared_ptr<platform::FakeForegroundProbe> probe = std::make_shared<platform::FakeForegroundProbe>();
};

TEST_F(SettingsBitchatRow, TheModeRowShowsOnANodeWithTheFeature)
{
    TestNode &node = add(true);
    ASSERT_TRUE(node.bitchatRuntime());
    eligible(node);

    // A missing item or one without an accessible interface gives an empty name, so the comparison
    // fails instead of a null pointer being read.
    const auto named = [](QQuickItem *item) {
        QAccessibleInterface *accessible = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    for (const char16_t *locale : {u"en", u"ar"}) {
        const QString language = QString::fromUtf16(locale);
        if (window.window) {
            window.unmount();
            node.ui.attachNavigator(&node.navigator);
        }
        mount(node, locale);
        const std::shared_ptr<const AppLocalizations> t = lookupAppLocalizations(locale);
        QQuickItem *row = window.item("settings-bitchat-mode");
        ASSERT_TRUE(row);
        ASSERT_TRUE(runUntil([&] { return row->isVisible(); }));
        QQuickItem *toggle = wendl::test::findItem(row, QStringLiteral("bitchat-choice-switch"));
        ASSERT_TRUE(toggle && toggle->isVisible());
        EXPECT_EQ(named(toggle), t->bitchatModeTitle());
        QQuickItem *control = wendl::test::findItem(toggle, QStringLiteral("reflowSwitch"));
        ASSERT_TRUE(control);
        // No step of this test turns Bitchat on: the switch is already on for an adult who has
        // agreed to the policy.
        EXPECT_TRUE(control->property("checked").toBool());
        EXPECT_TRUE(control->isEnabled());
        QQuickItem *name = wendl::test::findItem(row, QStringLiteral("bitchat-choice-name"));
        ASSERT_TRUE(runUntil([&] { return name->isVisible() && name->isEnabled(); }));
        EXPECT_EQ(wendl::test::findItem(name, QStringLiteral("reflowTitle"))->property("text").toString(),
                  t->bitchatNameTitle());
        reveal(row);
        EXPECT_EQ(overlappingControls(row, QStringLiteral("bitchat-choice-")), QString());
        grabLightAndDark(QStringLiteral("settings-bitchat-%1").arg(language));

        ASSERT_TRUE(QMetaObject::invokeMethod(name, "tapped"));
        wendl::test::settle();
        auto *tile = row->findChild<BitchatChoice *>();
        ASSERT_TRUE(tile);
        // Twenty-six letters are too many: the tile asks for a shorter name and the apply button
        // is disabled. The text is set on the tile itself, without key presses.
        tile->setTypedName(QString(26, QLatin1Char('n')));
        wendl::test::settle();
        QQuickItem *error = wendl::test::findItem(row, QStringLiteral("bitchat-choice-name-error"));
        ASSERT_TRUE(error && error->isVisible());
        EXPECT_EQ(error->property("text").toString(), t->bitchatNameShorter());
        EXPECT_FALSE(wendl::test::findItem(row, QStringLiteral("bitchat-choice-apply"))->isEnabled());
        reveal(error);
        grabLightAndDark(QStringLiteral("settings-bitchat-name-%1").arg(language));
    }
}

TEST_F(SettingsBitchatRow, UnderTheRowOnlyAFailedStartShowsItsNoticeAndRetry)
{
    ScriptedBitchatPeer peer{air, QStringLiteral("11:00:00:00:00:0E")};
    // The peer is on the air before the node is added, so there is someone to find from the start.
    finish(peer.publish());
    TestNode &node = add(true);
    BitchatDiscoveryRuntime *runtime = node.bitchatRuntime();
    ASSERT_TRUE(runtime);
    eligible(node);
    auto gesture = std::make_shared<wendl::SocialProfileAction>([] { return true; });
    ASSERT_EQ(finish(wendl::toTask(node.bitchatMode().mode().setEnabled(true, gesture))), std::nullopt);
    mount(node, u"en");
    const std::shared_ptr<const AppLocalizations> en = lookupAppLocalizations(u"en");

    // A person is nearby, and the strip here still shows nothing.
    ASSERT_TRUE(runUntil([&] { return runtime->running(); }, std::chrono::seconds(30)));
    // The node's first write shows that it is talking to the peer. Only then is the announcement
    // sent, which would otherwise have nobody to receive it.
    ASSERT_TRUE(runUntil([&] { return !peer.writes().empty(); }, std::chrono::seconds(30)));
    finish(peer.notify(QStringLiteral("AA:BB:CC:00:00:01"), peer.frame("announce")));
    ASSERT_TRUE(runUntil([&] { return !runtime->people().isEmpty(); }, std::chrono::seconds(30)));
    wendl::test::settle();
    ASSERT_TRUE(window.item("settings-bitchat-people"));
    EXPECT_FALSE(visible("settings-bitchat-people"));
    // Kept in a named byte array because its raw pointer is used again after the failure below.
    const QByteArray person = (QStringLiteral("bitchat-person-") + runtime->people().front().peerId).toLatin1();
    EXPECT_FALSE(window.item(person.constData()));

    // A failed start shows its notice and retry right under the tile, in both directions.
    runtime->_error(std::make_exception_ptr(wendl::StateError(QStringLiteral("Disk gone"))));
    ASSERT_TRUE(runUntil([&] { return visible("bitchat-people-retry"); }));
    EXPECT_TRUE(visible("settings-bitchat-people"));
    EXPECT_FALSE(window.item(person.constData()));
    EXPECT_EQ(window.item("bitchat-people-failure")->property("text").toString(), en->connectionFailed());
    EXPECT_EQ(window.item("bitchat-people-retry")->property("text").toString(), en->bleRetry());
    QQuickItem *tile = window.item("settings-bitchat-mode");
    QQuickItem *strip = window.item("settings-bitchat-people");
    // Reads tile and strip through references at each call, so it also serves the Arabic page once
    // both are assigned again. Half a unit is allowed for rounding: with the tile ending at 300, a
    // strip at 299.6 passes and one at 299.4 does not.
    const auto under = [&] {
        return strip->mapToScene(QPointF(0, 0)).y() >= tile->mapToScene(QPointF(0, tile->height())).y() - 0.5;
    };
    laidOut();
    EXPECT_TRUE(under());
    reveal(strip);
    grabLightAndDark(QStringLiteral("settings-bitchat-people-en"));

    // The failure lives in the runtime, not in the page, so the new page shows the strip without a
    // second error. Item pointers from the old page are dead from here on and are looked up again.
    window.unmount();
    node.ui.attachNavigator(&node.navigator);
    mount(node, u"ar");
    const std::shared_ptr<const AppLocalizations> ar = lookupAppLocalizations(u"ar");
    ASSERT_TRUE(runUntil([&] { return visible("bitchat-people-retry"); }));
    EXPECT_EQ(window.item("bitchat-people-retry")->property("text").toString(), ar->bleRetry());
    tile = window.item("settings-bitchat-mode");
    strip = window.item("settings-bitchat-people");
    laidOut();
    EXPECT_TRUE(under());
    QQuickItem *retry = window.item("bitchat-people-retry");
    // The button sits at the start: the right edge in Arabic.
    EXPECT_GT(retry->mapToScene(QPointF(0, 0)).x(), window.window->width() / 2.0);
    reveal(strip);
    grabLightAndDark(QStringLiteral("settings-bitchat-people-ar"));

    // Not while the settings tab is not the visible one; then the retry runs and the strip goes.
    window.item("settings")->setProperty("active", false);
    ASSERT_TRUE(QMetaObject::invokeMethod(retry, "clicked"));
    // The click on the inactive page is dropped, not kept for later. Both checks follow the click
    // directly, so retrying() must change within the click itself.
    EXPECT_FALSE(runtime->retrying());
    window.item("settings")->setProperty("active", true);
    ASSERT_TRUE(QMetaObject::invokeMethod(retry, "clicked"));
    EXPECT_TRUE(runtime->retrying());
    // Both conditions matter: a retry that failed again would also have stopped retrying, but
    // would not be running.
    ASSERT_TRUE(runUntil([&] { return !runtime->retrying() && runtime->running(); }, std::chrono::seconds(30)));
    wendl::test::settle();
    EXPECT_FALSE(visible("settings-bitchat-people"));
}

} // namespace
} // namespace wendloper::test
