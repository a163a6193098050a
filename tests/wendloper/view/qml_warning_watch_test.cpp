// The screen tests' warning watch over a whole node, whose error handler takes the QML errors it
// catches into the node's log rather than passing them on.
#include "wendloper/view/mesh_screen_lab.h"

#include <QQuickItem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace wendloper {
namespace {

class QmlWarningWatch : public test::MeshScreenLab {};

// Regression: such an error went into the node's log alone, where the watch never looked.
TEST_F(QmlWarningWatch, AQmlErrorANodesErrorHandlerCaughtFailsTheTest)
{
    addWithScreen(false, u"en",
                  "Item { objectName: \"broken\"; function fail() { console.error(\"a broken page\") } }");
    QQuickItem *broken = screen(0).item("broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_NONFATAL_FAILURE(QMetaObject::invokeMethod(broken, "fail"), "QML warning in a node's log");
}

} // namespace
} // namespace wendloper
