// The page under a modal popup, read as a screen reader reads the window: gone from the tree while
// the popup shows, back once it closed; a popup that is not modal leaves it in place. Stacked
// popups: only the topmost modal one and what shows above it are read; the snack bar stays. A cover
// that goes while its window stays gives back the popups it hid.
#include "wendloper/view/stack_window_fixture.h"

#include "support/accessible_tree.h"
#include "support/async_test_support.h"

#include "view/widgets/modal_cover.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTest>

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// The limit, in milliseconds, for every wait on a popup to open or close. Reaching it fails the
// test through the ASSERT_TRUE around the wait.
constexpr int kLimitMs = 30000;

// Reads a fresh snapshot of the tree on each call, so the counts before, during and after a popup
// do not depend on one another. Callers compare with exactly 1 or 0, which means that a node
// listed twice fails as well as one that is missing.
std::size_t shownCount(QQuickWindow &window, const char *name)
{
    return wendl::test::shownNamed(wendl::test::accessibleNodes(window), QString::fromLatin1(name)).size();
}

// Runs one open and close sequence over three popups; only the expected cover state differs. The
// popup's own button is checked beside the page's, so hiding the whole window would fail too.
TEST(ModalCover, APageUnderAModalPopupLeavesTheAccessibilityTreeUntilThePopupCloses)
{
    // The covers field is the expected value of the cover's covered property, and it decides the
    // page button's count while the popup is open. For a modal popup the count goes 1, 0, 1; for
    // the one that is not modal it stays 1 throughout.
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
        // Each of these uses the one before it, and locals are destroyed in reverse order, so at
        // the end of every pass the window goes before the scope and the services.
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
        // The baseline: if the page button were missing from the start, the later count of 0 would
        // prove nothing.
        EXPECT_EQ(shownCount(window, "Page action"), 1u) << wendl::test::describe(wendl::test::accessibleNodes(window));

        QMetaObject::invokeMethod(popup, "open");
        // In Qt Quick Controls opened turns true once the enter transition has finished, while
        // visible is already true during it. The counts below are therefore taken with the popup
        // fully open.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return popup->property("opened").toBool(); }, kLimitMs));
        EXPECT_EQ(cover->property("covered").toBool(), c.covers);
        EXPECT_EQ(shownCount(window, "Inside"), 1u);
        EXPECT_EQ(shownCount(window, "Page action"), c.covers ? 0u : 1u)
            << wendl::test::describe(wendl::test::accessibleNodes(window));

        QMetaObject::invokeMethod(popup, "close");
        // This waits for visible and not for opened, because opened is already false when the exit
        // transition starts and the popup is still on screen.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !popup->property("visible").toBool(); }, kLimitMs));
        EXPECT_FALSE(cover->property("covered").toBool());
        EXPECT_EQ(shownCount(window, "Inside"), 0u);
        EXPECT_EQ(shownCount(window, "Page action"), 1u) << wendl::test::describe(wendl::test::accessibleNodes(window));
    }
}

// Regression: a dialog under another modal dialog stayed in the tree beside it.
TEST(ModalCover, OnlyTheTopmostModalPopupAndWhatShowsAboveItStayInTheTreeUntilItCloses)
{
    AppServices services;
    AppServiceContext scope{services};
    test::StackWindow screen;
    screen.mount(scope, "Button { text: \"Page action\" }\n"
                        "AppDialog { objectName: \"lower\"; modal: true; title: \"Lower\"\n"
                        "  Button { text: \"Lower action\" } }\n"
                        "AppDialog { objectName: \"upper\"; modal: true; title: \"Upper\"\n"
                        "  Button { text: \"Upper action\" } }\n"
                        // Drawn above the upper dialog by its z, though opened before it.
                        "Popup { objectName: \"toast\"; z: 10; Button { text: \"Toast action\" } }\n");
    ASSERT_TRUE(screen.window);
    QQuickWindow &window = *screen.window;
    // Checks all four buttons against one snapshot: a listed name must be found exactly once and
    // an unlisted one not at all. So reachable({"Lower action"}) also asserts that the page, the
    // upper dialog and the toast are absent.
    const auto reachable = [&](std::initializer_list<const char *> shown) {
        const std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(window);
        for (const char *name : {"Page action", "Lower action", "Upper action", "Toast action"}) {
            // Compared as text through string_view; comparing two char pointers would compare
            // addresses, and equal literals need not share one.
            const bool expected = std::find_if(shown.begin(), shown.end(), [&](const char *one) {
                                      return std::string_view(one) == name;
                                  }) != shown.end();
            EXPECT_EQ(wendl::test::shownNamed(nodes, QString::fromLatin1(name)).size(), expected ? 1u : 0u)
                << name << "\n" << wendl::test::describe(nodes);
        }
    };
    // A failed ASSERT returns from this lambda only, so the test body goes on and the next
    // reachable call reports what is missing.
    const auto open = [&](const char *name) {
        QObject *popup = screen.object(name);
        ASSERT_NE(popup, nullptr) << name;
        QMetaObject::invokeMethod(popup, "open");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return popup->property("opened").toBool(); }, kLimitMs));
    };
    const auto close = [&](const char *name) {
        QObject *popup = screen.object(name);
        QMetaObject::invokeMethod(popup, "close");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return !popup->property("visible").toBool(); }, kLimitMs));
    };

    open("lower");
    reachable({"Lower action"});
    // Opened between the two dialogs so that opening order and z disagree. A cover that went by
    // opening order would place the toast under the upper dialog and fail the next check.
    open("toast");
    open("upper");
    reachable({"Upper action", "Toast action"});
    close("toast");
    reachable({"Upper action"});
    // The top place falls back to the lower dialog, so its button returns while the page stays
    // hidden. The page comes back only when the last modal popup has closed.
    close("upper");
    reachable({"Lower action"});
    close("lower");
    reachable({"Page action"});
}

// A snack bar that answers a dialog's own action is read while that dialog still covers the page.
TEST(ModalCover, TheSnackBarStaysInTheTreeOfACoveredPage)
{
    AppServices services;
    AppServiceContext scope{services};
    test::StackWindow screen;
    screen.mount(scope, "Button { text: \"Page action\" }\n"
                        "SnackBarHost { objectName: \"snackBars\" }\n"
                        "AppDialog { objectName: \"popup\"; modal: true; title: \"Question\"\n"
                        "  Button { text: \"Copy\" } }\n");
    ASSERT_TRUE(screen.window);
    QQuickWindow &window = *screen.window;
    QQuickItem *cover = screen.item("modalCover");
    QQuickItem *bars = screen.item("snackBars");
    ASSERT_TRUE(cover && bars);
    // The host sits beside the page button in the same page; this property is what sets it apart
    // for the cover, so it has to be set before the popup opens and the bar is shown.
    cover->setProperty("notice", QVariant::fromValue(bars));
    QObject *popup = screen.object("popup");
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return popup->property("opened").toBool(); }, kLimitMs));
    EXPECT_EQ(shownCount(window, "Copied"), 0u);

    // The arguments are wrapped in QVariant because invokeMethod finds a method by its parameter
    // types, and untyped parameters of a QML function are exposed as QVariant.
    QMetaObject::invokeMethod(bars, "show", Q_ARG(QVariant, QString()), Q_ARG(QVariant, QStringLiteral("Copied")),
                              Q_ARG(QVariant, QStringLiteral("black")), Q_ARG(QVariant, QStringLiteral("white")),
                              Q_ARG(QVariant, QString()), Q_ARG(QVariant, false));
    wendl::test::settle();
    std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(window);
    // The nodes themselves are kept here, not just a count, because the role is checked too: the
    // text has to be exposed as an alert message.
    const std::vector<wendl::test::AccessibleNode> read = wendl::test::shownNamed(nodes, QStringLiteral("Copied"));
    ASSERT_EQ(read.size(), 1u) << wendl::test::describe(nodes);
    EXPECT_EQ(read.front().role, QAccessible::AlertMessage);
    EXPECT_EQ(shownCount(window, "Page action"), 0u);
    EXPECT_EQ(shownCount(window, "Copy"), 1u);

    QMetaObject::invokeMethod(bars, "hide");
    wendl::test::settle();
    EXPECT_EQ(shownCount(window, "Copied"), 0u);
    // Hiding the bar must not uncover the page, since the dialog is still open.
    EXPECT_EQ(shownCount(window, "Page action"), 0u);
}

// A popup is a QObject and not an item, so the item that draws it is reached as the parent of its
// contentItem. The result is null when that property holds no item.
QQuickItem *popupItemOf(QObject *popup)
{
    auto *content = qobject_cast<QQuickItem *>(popup->property("contentItem").value<QObject *>());
    return content ? content->parentItem() : nullptr;
}

// Regression: a cover deleted while its window lived left the dialogs under the top one hidden.
TEST(ModalCover, ACoverThatGoesBeforeItsWindowGivesBackThePopupsItHid)
{
    // The style has to be chosen before the engine loads QML that imports Qt Quick Controls; a
    // later call has no effect on it.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // Both dialogs are declared outside the ModalCover, so deleting the cover takes the page
    // button with it and leaves the dialogs alive.
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                      "ApplicationWindow { width: 320; height: 320; visible: true\n"
                      "  ModalCover { objectName: \"cover\"; anchors.fill: parent; Button { text: \"Page action\" } }\n"
                      "  Dialog { objectName: \"lower\"; modal: true; Button { text: \"Lower action\" } }\n"
                      "  Dialog { objectName: \"upper\"; modal: true; Button { text: \"Upper action\" } } }\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/modal_cover_gone.qml")));
    // Declared after the engine and thus destroyed before it. A root that is not a window gives
    // null here, and the assertion then prints the component's errors.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (const char *name : {"lower", "upper"}) {
        QObject *popup = window->findChild<QObject *>(QString::fromLatin1(name));
        ASSERT_NE(popup, nullptr) << name;
        QMetaObject::invokeMethod(popup, "open");
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return popup->property("opened").toBool(); }, kLimitMs));
    }
    // The lower dialog must really be hidden at this point, otherwise the final checks would pass
    // without the cover having given anything back.
    ASSERT_EQ(shownCount(*window, "Lower action"), 0u) << wendl::test::describe(wendl::test::accessibleNodes(*window));

    // Deleted where it stands, as when the screen that holds it goes.
    delete window->findChild<ModalCover *>(QStringLiteral("cover"));
    wendl::test::settle();
    // buried is static and can still be asked once the cover is gone; it must have forgotten the
    // lower dialog's item.
    EXPECT_FALSE(ModalCover::buried(popupItemOf(window->findChild<QObject *>(QStringLiteral("lower")))));
    // With no cover left to rank the popups, both dialogs are expected in the tree side by side,
    // although the upper one is still on top.
    const std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(*window);
    EXPECT_EQ(wendl::test::shownNamed(nodes, QStringLiteral("Lower action")).size(), 1u) << wendl::test::describe(nodes);
    EXPECT_EQ(wendl::test::shownNamed(nodes, QStringLiteral("Upper action")).size(), 1u) << wendl::test::describe(nodes);
}

} // namespace
} // namespace wendloper
