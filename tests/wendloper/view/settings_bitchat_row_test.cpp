// The settings page of a whole node with the Bitchat feature installed: the Bitchat mode row, found
// by its accessible name, offscreen in English and Arabic.

#include "controller/settings_controller.h"
#include "service/shell/app_ui.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "support/async_test_support.h"

#include <QAccessible>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

class SettingsBitchatRow : public MeshScreenLab {
public:
    SettingsBitchatRow() { bitchat = true; }
    ~SettingsBitchatRow() override
    {
        window.unmount();
        stopAll();
    }

    void mount(TestNode &node, const char16_t *locale)
    {
        window.mount(*scope, "      SettingsPage { objectName: \"settings\"; anchors.fill: parent }\n", locale,
                     &node.ui);
        wendl::test::settle();
    }
    // Scrolls the page only as far as `item` needs to be on screen.
    void reveal(QQuickItem *item)
    {
        auto *scroller = qobject_cast<QQuickItem *>(window.object("settings-scroll"));
        ASSERT_TRUE(scroller);
        auto *content = scroller->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(content);
        const double top = item->mapToItem(content, QPointF(0, 0)).y();
        if (top + item->height() > scroller->height()) {
            scroller->setProperty("contentY", top + item->height() - scroller->height() + 24);
        }
        wendl::test::settle();
    }

    std::unique_ptr<AppServiceContext> scope;
    StackWindow window;
};

TEST_F(SettingsBitchatRow, TheModeRowShowsOnANodeWithTheFeature)
{
    TestNode &node = add(true);
    ASSERT_TRUE(node.bitchatRuntime());
    AppServices &services = node.services();
    services.add(unowned(node.application));
    auto settings = std::make_shared<SettingsController>(services);
    services.add(settings);
    ASSERT_EQ(finish(wendl::toTask(settings->ready())), std::nullopt);
    scope = std::make_unique<AppServiceContext>(services);

    mount(node, u"en");
    QQuickItem *row = window.item("settings-bitchat-mode");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(row);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Talk with Bitchat too"));
    reveal(row);
    window.grab(QStringLiteral("settings-bitchat-en.png"));

    window.unmount();
    node.ui.attachNavigator(&node.navigator);
    mount(node, u"ar");
    row = window.item("settings-bitchat-mode");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    reveal(row);
    window.grab(QStringLiteral("settings-bitchat-ar.png"));
}

} // namespace
} // namespace wendloper::test
