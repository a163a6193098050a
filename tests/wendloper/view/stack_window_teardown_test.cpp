// The screen fixture's teardown right after a row has left a Qt Quick layout: the layout still
// holds the gone row until its next polish, and taking the pages down resizes them.
#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "wendloper/view/stack_window_fixture.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

using namespace wendloper;
using wendloper::test::StackWindow;

namespace {

// Rows in nested layouts (a row that is a layout itself, in a column) over a model of three.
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

TEST(StackWindowTeardown, ARowRemovedAndDeletedJustBeforeTheEndIsNotAskedForAgain)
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

} // namespace
