// The runner's host in this process: it loads the real app library built beside the program, and
// closing its window ends the event loop with code 0.
#include "runner_app.h"

#include "support/printers.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using wendloper::runner::RunnerHost;

namespace {

const QString kAppLibrary = QStringLiteral(WENDL_BIN_DIR "/data/app");

QQuickItem *findItem(QQuickItem *item, const QString &objectName)
{
    if (item->objectName() == objectName) {
        return item;
    }
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findItem(child, objectName)) {
            return found;
        }
    }
    return nullptr;
}

// The app library can mount only once per process (its UI style is fixed by the first mount), so
// starting and closing are one test.
TEST(RunnerHost, StartsTheAppLibraryAndClosingTheWindowEndsTheEventLoopWithZero)
{
    QApplication::setQuitOnLastWindowClosed(true);
    RunnerHost host;
    QString error;
    ASSERT_TRUE(host.start(kAppLibrary, &error)) << error.toStdString();
    EXPECT_EQ(host.window()->title(), QStringLiteral("Wendloper"));
    QQuickItem *name = findItem(host.window()->contentItem(), QStringLiteral("productName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("Wendloper"));

    host.window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window()));

    QTimer::singleShot(0, host.window(), [&host] { host.window()->close(); });
    // Ends the loop with a code of its own, so a window that fails to end it fails the test, not the run.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(host.window()->isVisible());
}

TEST(RunnerHost, LibraryThatIsMissingOrHasNoEntryPointFailsWithAnError)
{
    const struct {
        const char *name;
        QString path;
        QString error;
    } cases[] = {
        {"missing", QStringLiteral(WENDL_BIN_DIR "/data/no-such-library"), QString()},
        {"no entry point", QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Core.so.6"),
         QStringLiteral("The app library has no entry point")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunnerHost host;
        QString error;
        EXPECT_FALSE(host.start(c.path, &error));
        EXPECT_FALSE(error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_TRUE(host.window()->contentItem()->childItems().isEmpty());
    }
}

} // namespace
