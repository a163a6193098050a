// The keyboard's focus ring: how far a view scrolls to show a focused control, as a table; a page
// of buttons and a field in a short scrolling view, walked with Tab and clicked with the mouse; and
// a text area that Tab leaves.
#include "view/widgets/focus_tracker.h"

#include "wendloper/view/keyboard_walk.h"
#include "wendloper/view/stack_window_fixture.h"

#include "controller/app_service_context.h"
#include "controller/theme_controller.h"
#include "service/core/app_services.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

TEST(FocusTracker, RevealedOffsetMovesAsLittleAsPossibleWithinTheContent)
{
    const struct {
        const char *name;
        qreal offset, view, start, length, min, max, expected;
    } cases[] = {
        {"already shown", 100, 400, 50, 40, 0, 1000, 100},
        {"below the view: its end comes to the bottom with the margin", 100, 400, 420, 40, 0, 1000, 168},
        {"above the view: its start comes to the top with the margin", 100, 400, -60, 40, 0, 1000, 32},
        {"touching the bottom edge within the margin", 100, 400, 360, 40, 0, 1000, 108},
        {"longer than the view: its start shows", 100, 400, 200, 500, 0, 1000, 292},
        {"never before the content's start", 10, 400, -60, 40, 0, 1000, 0},
        {"never past the content's end", 950, 400, 420, 40, 0, 1000, 1000},
        {"content shorter than the view stays put", 0, 400, 420, 40, 0, -100, 0},
        {"an origin below zero", -50, 400, -20, 40, -200, 600, -78},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(FocusTracker::revealedOffset(c.offset, c.view, c.start, c.length, c.min, c.max,
                                                      FocusTracker::kRevealMargin),
                         c.expected);
    }
}

class FocusRingTest : public ::testing::Test {
protected:
    AppServices services;
    AppServiceContext scope{services};
    test::StackWindow screen;
};

TEST_F(FocusRingTest, TabScrollsEachControlIntoViewWithTheRingAroundAndAClickDrawsNoRing)
{
    screen.mount(scope, "      Flickable { objectName: \"view\"; anchors.fill: parent; contentHeight: column.height\n"
                        "        Column { id: column; width: parent.width\n"
                        "          TextField { objectName: \"field\"; width: 200 }\n"
                        "          Repeater { model: 30; delegate: Button { objectName: \"button\" + index;"
                        " text: \"Button \" + index } } } }\n");
    ASSERT_TRUE(screen.window);
    const std::vector<test::FocusStop> stops = test::tabAround(*screen.window);
    ASSERT_EQ(stops.size(), 31u);
    for (const test::FocusStop &stop : stops) {
        SCOPED_TRACE(stop.item->objectName().toStdString());
        EXPECT_TRUE(stop.inView);
        EXPECT_TRUE(stop.ringAround);
    }
    QQuickItem *view = screen.item("view");
    EXPECT_TRUE(test::unreached(*view, stops).isEmpty());

    // Back-tab from the first control to the last and on: the view follows upwards too.
    QTest::keyClick(screen.window.get(), Qt::Key_Backtab);
    wendl::test::settle();
    EXPECT_EQ(screen.window->activeFocusItem(), screen.item("button29"));
    EXPECT_GT(view->property("contentY").toDouble(), 0) << "the last buttons lie below the window";
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(screen.window.get(), Qt::Key_Backtab);
    }
    wendl::test::settle();
    static_cast<void>(screen.window->grabWindow());
    EXPECT_EQ(screen.window->activeFocusItem(), screen.item("field"));
    EXPECT_TRUE(test::inEveryView(*screen.item("field")));
    EXPECT_TRUE(test::ringAround(*screen.window, *screen.item("field")));
    screen.grab(QStringLiteral("focus_ring.png"));

    // A field focused with the mouse shows its own focus and no ring.
    QTest::keyClick(screen.window.get(), Qt::Key_Tab);
    QQuickItem *field = screen.item("field");
    view->setProperty("contentY", 0);
    wendl::test::settle();
    QTest::mouseClick(screen.window.get(), Qt::LeftButton, {},
                      field->mapToScene(QPointF(field->width() / 2, field->height() / 2)).toPoint());
    wendl::test::settle();
    static_cast<void>(screen.window->grabWindow());
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_FALSE(test::ringAround(*screen.window, *field));

    // In the dark appearance, for a person to look at.
    QTest::keyClick(screen.window.get(), Qt::Key_Tab);
    ThemeController *theme = ThemeController::of(*screen.engine);
    theme->setPlatformDark(true);
    theme->finishTransition();
    EXPECT_TRUE(test::ringAround(*screen.window, *screen.item("button0")));
    screen.grab(QStringLiteral("focus_ring_dark.png"));
}

// Regression: a text area kept Tab and typed it, so the keyboard alone never got past it.
TEST_F(FocusRingTest, TabAndShiftTabLeaveATextAreaWithoutTypingIntoIt)
{
    screen.mount(scope, "      Column { Button { objectName: \"before\"; text: \"Before\" }\n"
                        "        AppTextArea { objectName: \"area\"; width: 200 }\n"
                        "        Button { objectName: \"after\"; text: \"After\" } }\n");
    ASSERT_TRUE(screen.window);
    const std::vector<test::FocusStop> stops = test::tabAround(*screen.window);
    ASSERT_EQ(stops.size(), 3u) << test::describe(stops);
    EXPECT_EQ(stops[1].item, screen.item("area"));
    EXPECT_TRUE(stops[1].ringAround);
    const std::vector<test::FocusStop> back = test::tabAround(*screen.window, test::TabDirection::backward);
    ASSERT_EQ(back.size(), 3u) << test::describe(back);
    EXPECT_EQ(back[1].item, screen.item("area"));
    EXPECT_EQ(screen.item("area")->property("text").toString(), QString());
}

// Regression: the program builds its screen before putting it into the window, and the ring,
// which looked for its window from where it stood, never found one.
TEST_F(FocusRingTest, AScreenPutIntoItsWindowAfterItWasBuiltDrawsTheRing)
{
    screen.mount(scope, "");
    QQuickWindow window;
    window.resize(300, 300);
    QQmlComponent component(screen.engine.get());
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                      "AppFrame { Column { Button { text: \"One\" } Button { text: \"Two\" } } }\n",
                      QUrl(QStringLiteral("qrc:/Wendloper/late_frame.qml")));
    std::unique_ptr<QQuickItem> frame(qobject_cast<QQuickItem *>(component.create()));
    ASSERT_TRUE(frame) << component.errorString().toStdString();
    frame->setParentItem(window.contentItem());
    frame->setSize(window.contentItem()->size());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const std::vector<test::FocusStop> stops = test::tabAround(window);
    ASSERT_EQ(stops.size(), 2u);
    for (const test::FocusStop &stop : stops) {
        EXPECT_TRUE(stop.ringAround);
    }
    frame.reset();
}

} // namespace
} // namespace wendloper
