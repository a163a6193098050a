// The page under a modal popup, read as a screen reader reads the window: gone from the tree while
// the popup shows, back once it closed; a popup that is not modal leaves it in place.
#include "wendloper/view/stack_window_fixture.h"

#include "support/accessible_tree.h"
#include "support/async_test_support.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include <QQuickItem>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

constexpr int kLimitMs = 30000;

std::size_t shownCount(QQuickWindow &window, const char *name)
{
    return wendl::test::shownNamed(wendl::test::accessibleNodes(window), QString::fromLatin1(name)).size();
}

TEST(ModalCover, APageUnderAModalPopupLeavesTheAccessibilityTreeUntilThePopupCloses)
{
    const struct {
        const char *name;
        const char *popup;
        bool covers;
    } cases[] = {
        {"dialog", "AppDialog { objectName: \"popup\"; modal: true; title: \"Question\"\n"
                   "  Button { text: \"Inside\" } }\n",
         true},
        {"modal sheet", "Popup { objectName: \"popup\"; modal: true; Button { text: \"Inside\" } }\n", true},
        {"popup that is not modal", "Popup { objectName: \"popup\"; Button { text: \"Inside\" } }\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppServices services;
        AppServiceContext scope{services};
        test::StackWindow screen;
        screen.mount(scope, QByteArray("Button { objectName: \"pageButton\"; text: \"Page action\" }\n") + c.popup);
        ASSERT_TRUE(screen.window);
        QQuickWindow &window = *screen.window;
        QObject *popup = screen.object("popup");
        ASSERT_NE(popup, nullptr);
        QQuickItem *cover = screen.item("modalCover");
        ASSERT_NE(cover, nullptr);
        EXPECT_EQ(shownCount(window, "Page action"), 1u) << wendl::test::describe(wendl::test::accessibleNodes(window));

        QMetaObject::invokeMethod(popup, "open");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return popup->property("opened").toBool(); }, kLimitMs));
        EXPECT_EQ(cover->property("covered").toBool(), c.covers);
        EXPECT_EQ(shownCount(window, "Inside"), 1u);
        EXPECT_EQ(shownCount(window, "Page action"), c.covers ? 0u : 1u)
            << wendl::test::describe(wendl::test::accessibleNodes(window));

        QMetaObject::invokeMethod(popup, "close");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !popup->property("visible").toBool(); }, kLimitMs));
        EXPECT_FALSE(cover->property("covered").toBool());
        EXPECT_EQ(shownCount(window, "Inside"), 0u);
        EXPECT_EQ(shownCount(window, "Page action"), 1u) << wendl::test::describe(wendl::test::accessibleNodes(window));
    }
}

} // namespace
} // namespace wendloper
