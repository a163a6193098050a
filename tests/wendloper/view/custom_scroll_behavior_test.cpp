// The overscroll glow: which orientation glows in which colour, and the indicator over a real
// Flickable pulled past its start.
#include "controller/theme_controller.h"
#include "controller/theme_data.h"
#include "view/widgets/custom_scroll_behavior.h"

#include "support/quick_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace wendloper {
namespace {

using wendl::test::findItem;

// Covers the four pairs of contrast and brightness, so neither can change the rule. The horizontal
// axis must return an empty optional, which is different from a colour that happens to be
// transparent.
TEST(CustomScrollBehavior, VerticalContentGlowsInThePrimaryColourHorizontalShowsNone)
{
    for (const bool highContrast : {false, true}) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const ThemeData theme = appTheme(highContrast, brightness);
            EXPECT_EQ(CustomScrollBehavior::overscrollGlow(Qt::Vertical, theme), theme.colorScheme.primary);
            EXPECT_EQ(CustomScrollBehavior::overscrollGlow(Qt::Horizontal, theme), std::nullopt);
        }
    }
}

class OverscrollGlowTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so the tests use theme_ without
    // checking it again.
    void SetUp() override
    {
        theme_ = ThemeController::of(*view_.engine());
        ASSERT_NE(theme_, nullptr);
        view_.resize(200, 200);
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
    }

    // A 200 x 200 Flickable over content three times as long in `orientation`, with its indicator.
    QQuickItem *mount(const char *orientation)
    {
        // The orientation is appended straight after "Qt.", so it must be an enum key such as
        // Vertical. The content size is bound to the indicator's own orientation, which leaves one
        // place that decides the long axis: 200 x 600 for Vertical, 600 x 200 for Horizontal.
        const QByteArray qml = QByteArray("import QtQuick\nimport Wendloper\nItem { anchors.fill: parent\n"
                                          "property alias list: list\nproperty alias glow: glow\n"
                                          "Flickable { id: list; anchors.fill: parent\n"
                                          "contentWidth: glow.orientation === Qt.Vertical ? width : width * 3\n"
                                          "contentHeight: glow.orientation === Qt.Vertical ? height * 3 : height\n"
                                          "Rectangle { width: list.contentWidth; height: list.contentHeight; color: 'grey' } }\n"
                                          "OverscrollGlow { id: glow; target: list; orientation: Qt.")
            + orientation + " } }\n";
        QQmlComponent component(view_.engine());
        component.setData(qml, QUrl(QStringLiteral("qrc:/Wendloper/test.qml")));
        host_.reset(qobject_cast<QQuickItem *>(component.create()));
        // The ASSERT macros need a function returning void, so a failed load is only recorded here
        // and each caller asserts on the returned pointer.
        EXPECT_NE(host_, nullptr) << component.errorString().toStdString();
        if (host_) {
            // The root fills its parent, so it gets a size only once it has this visual parent.
            // Ownership stays with host_.
            host_->setParentItem(view_.contentItem());
        }
        return host_.get();
    }

    // Drags from `from` by `delta` in small steps and keeps the button down.
    void pull(QPoint from, QPoint delta)
    {
        QTest::mousePress(&view_, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 10; ++step) {
            // Multiplies before dividing, so the last step lands exactly on from + delta. With
            // from (100, 40) and delta (0, 120) the moves go to y 52, 64 and so on up to 160.
            QTest::mouseMove(&view_, from + delta * step / 10, 10);
        }
    }

    QQuickView view_;
    ThemeController *theme_ = nullptr;
    // Declared after view_, so it is destroyed first, while the engine that created the item still
    // exists.
    std::unique_ptr<QQuickItem> host_;
};

TEST_F(OverscrollGlowTest, PullingVerticalContentPastItsStartGlowsWhileTheContentStays)
{
    QQuickItem *host = mount("Vertical");
    ASSERT_NE(host, nullptr);
    QObject *list = host->property("list").value<QObject *>();
    QObject *glow = host->property("glow").value<QObject *>();
    EXPECT_TRUE(glow->property("glows").toBool());
    // Ends a running theme transition, so that the colour read next can equal the one in
    // current().
    theme_->finishTransition();
    EXPECT_EQ(glow->property("glowColor").value<QColor>(), theme_->current().colorScheme.primary);
    QQuickItem *start = findItem(host, QStringLiteral("overscrollGlowStart"));
    QQuickItem *end = findItem(host, QStringLiteral("overscrollGlowEnd"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(start->isVisible());

    pull(QPoint(100, 40), QPoint(0, 120));
    // The button is still down here, so the glow has to appear during the pull and not only on
    // release.
    EXPECT_TRUE(QTest::qWaitFor([&] { return start->isVisible(); }, 2000)) << "no glow at the start";
    EXPECT_FALSE(end->isVisible());
    EXPECT_GT(start->height(), 0);
    EXPECT_EQ(list->property("contentY").toReal(), 0) << "the content moved past its bounds";
    QTest::mouseRelease(&view_, Qt::LeftButton, {}, QPoint(100, 160));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !start->isVisible(); }, 2000));
}

TEST_F(OverscrollGlowTest, HorizontalContentShowsNoIndicatorAndStopsAtItsBounds)
{
    QQuickItem *host = mount("Horizontal");
    ASSERT_NE(host, nullptr);
    QObject *list = host->property("list").value<QObject *>();
    QObject *glow = host->property("glow").value<QObject *>();
    EXPECT_FALSE(glow->property("glows").toBool());
    pull(QPoint(40, 100), QPoint(120, 0));
    // Gives the event loop time to show a glow, so the checks for a hidden one are not merely too
    // early.
    QTest::qWait(50);
    EXPECT_FALSE(findItem(host, QStringLiteral("overscrollGlowStart"))->isVisible());
    EXPECT_EQ(list->property("horizontalOvershoot").toReal(), 0);
    EXPECT_EQ(list->property("contentX").toReal(), 0);
    QTest::mouseRelease(&view_, Qt::LeftButton, {}, QPoint(160, 100));
}

} // namespace
} // namespace wendloper
