// The runner's host in this process: it loads the real app library built beside the program, and
// closing its window ends the event loop with code 0.
#include "runner_app.h"

#include "support/printers.h"
#include "support/quick_items.h"
#include "support/temp_dir.h"

#include <QDir>

#include <QApplication>
#include <QLibraryInfo>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using wendl::test::findItem;
using wendloper::runner::RunnerHost;

namespace {

const QString kAppLibrary = QStringLiteral(WENDL_BIN_DIR "/data/app");

// The app library can mount only once per process (its UI style is fixed by the first mount), so
// starting and closing are one test.
TEST(RunnerHost, StartsTheAppLibraryAndClosingTheWindowEndsTheEventLoopWithZero)
{
    // The application keeps its settings, database and files under the user's folders: these.
    wendl::test::TempDir home;
    qputenv("XDG_CONFIG_HOME", home.file(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.file(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home.file(QStringLiteral("cache")).toLocal8Bit());
    qputenv("HOME", home.path().toLocal8Bit());

    QApplication::setQuitOnLastWindowClosed(true);
    RunnerHost host;
    QString error;
    ASSERT_TRUE(host.start(kAppLibrary, &error)) << error.toStdString();
    EXPECT_EQ(host.window()->title(), QStringLiteral("wendloper"));
    EXPECT_EQ(host.window()->size(), QSize(1280, 720));
    EXPECT_EQ(host.window()->position(), QPoint(10, 10));

    host.window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.window()));
    // A first start: the welcome page.
    QQuickItem *title = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (title = findItem(host.window()->contentItem(), QStringLiteral("welcomeTitle"))) != nullptr; },
        20000));
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Welcome to Wendloper!"));
    // Its database went to the folders given, not to the user's own.
    EXPECT_TRUE(QDir(home.file(QStringLiteral("data"))).exists());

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
