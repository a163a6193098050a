// Rows that leave a Qt Quick layout and are deleted before the next frame: the layout holds them
// until it is next polished, so the screen fixture's teardown (which resizes its pages) and the
// program's window resize settle the layouts first.
#include "app/shell/layout_settler.h"
#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "wendloper/view/stack_window_fixture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickItem>
#include <QResizeEvent>

#include <gtest/gtest.h>

#include <string_view>

using namespace wendloper;
using wendloper::test::StackWindow;

namespace {

// A column holding a column of three rows, each a pane over layouts of its own (the shape of the
// moments page); the page has a size of its own, so leaving the stack resizes it.
const QByteArray kRows =
    "  implicitWidth: 300; implicitHeight: 500\n"
    "  Flickable { anchors.fill: parent; contentHeight: outer.implicitHeight\n"
    "    ColumnLayout { id: outer; objectName: \"rows\"; width: parent.width - 32\n"
    "      property var rows: [\"one\", \"two\", \"three\"]\n"
    "      function drop(all) { rows = all ? [] : rows.slice(1) }\n"
    "      Label { text: \"start\"; Layout.fillWidth: true }\n"
    "      ColumnLayout { Layout.fillWidth: true\n"
    "        Repeater { model: outer.rows\n"
    "          delegate: Pane { Layout.fillWidth: true\n"
    "            ColumnLayout { width: parent.width\n"
    "              RowLayout { Layout.fillWidth: true\n"
    "                Label { text: modelData; Layout.fillWidth: true } ToolButton { text: \"x\" } }\n"
    "              Label { text: modelData; Layout.fillWidth: true; wrapMode: Text.Wrap } } } } }\n"
    "      Label { text: \"end\"; Layout.fillWidth: true } } }\n";

TEST(LayoutSettling, TheScreenFixtureEndsRightAfterARowIsDeleted)
{
    for (const char *removal : {"first", "all"}) {
        SCOPED_TRACE(removal);
        AppServices services;
        AppServiceContext scope(services);
        StackWindow screen;
        screen.mount(scope, kRows);
        ASSERT_NE(screen.item("rows"), nullptr);
        ASSERT_TRUE(QMetaObject::invokeMethod(screen.item("rows"), "drop",
                                              Q_ARG(QVariant, std::string_view(removal) == "all")));
        // The rows are deleted; no frame is drawn before the screen goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        screen.unmount();
        EXPECT_EQ(screen.window, nullptr);
    }
}

// The program's window: a resize that comes before the next frame settles the layouts first (the
// page is resized here as the window's resize resizes it).
TEST(LayoutSettling, AWindowResizeBeforeTheNextFrameFindsTheLayoutsSettled)
{
    AppServices services;
    AppServiceContext scope(services);
    StackWindow screen;
    screen.mount(scope, kRows);
    LayoutSettler settler(*screen.window);
    ASSERT_TRUE(QMetaObject::invokeMethod(screen.item("rows"), "drop", Q_ARG(QVariant, false)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QResizeEvent resize(screen.window->size() - QSize(40, 0), screen.window->size());
    QCoreApplication::sendEvent(screen.window.get(), &resize);
    QQuickItem *page = screen.item("first");
    page->setWidth(page->width() - 40);
    EXPECT_EQ(screen.item("rows")->width(), page->width() - 32);
}

} // namespace
