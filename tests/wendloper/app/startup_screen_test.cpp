// The start-up screen as the runner hosts it: mounted by the library's entry point into a window
// the test owns, rendered offscreen, grabbed to a PNG for a person to look at.
#include "app/host/app_host.h"

#include "support/printers.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

extern "C" int wendl_app_main(const WendlAppHost *host);

namespace {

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

// Pixels inside `area` that differ from `background`: zero means nothing was drawn there.
int drawnPixels(const QImage &image, const QRectF &area, QRgb background)
{
    const QRect pixels = area.toAlignedRect().intersected(image.rect());
    int count = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            count += image.pixel(x, y) != background ? 1 : 0;
        }
    }
    return count;
}

QRectF sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

TEST(StartupScreen, HostTheLibraryCannotUseIsRefusedAndNothingIsMounted)
{
    QQuickView view;
    const struct {
        const char *name;
        int version;
        bool engine;
        bool window;
    } cases[] = {
        {"newer version", kWendlAppHostVersion + 1, true, true},
        {"older version", kWendlAppHostVersion - 1, true, true},
        {"no engine", kWendlAppHostVersion, false, true},
        {"no window", kWendlAppHostVersion, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WendlAppHost host{c.version, c.engine ? view.engine() : nullptr, c.window ? &view : nullptr};
        EXPECT_NE(wendl_app_main(&host), 0);
        EXPECT_TRUE(view.contentItem()->childItems().isEmpty());
    }
    EXPECT_NE(wendl_app_main(nullptr), 0);
}

// Mounts once per process: the UI style can only be chosen before the first control loads.
TEST(StartupScreen, ShowsTheProductNameAndARunningSpinnerInMaterialStyle)
{
    QQuickView view;
    view.resize(1024, 720);
    const WendlAppHost host{kWendlAppHostVersion, view.engine(), &view};
    ASSERT_EQ(wendl_app_main(&host), 0);
    EXPECT_EQ(QQuickStyle::name(), QStringLiteral("Material"));
    EXPECT_EQ(view.title(), QStringLiteral("Wendloper"));

    QSignalSpy frames(&view, &QQuickWindow::frameSwapped);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(frames.count() > 0 || frames.wait(10000)) << "the window never rendered a frame";

    QQuickItem *screen = findItem(view.contentItem(), QStringLiteral("startupScreen"));
    QQuickItem *name = findItem(view.contentItem(), QStringLiteral("productName"));
    QQuickItem *progress = findItem(view.contentItem(), QStringLiteral("startupProgress"));
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("Wendloper"));
    EXPECT_TRUE(progress->property("running").toBool());
    EXPECT_TRUE(name->isVisible());
    EXPECT_TRUE(progress->isVisible());

    // The screen fills the window, and the title and spinner sit on its vertical centre line.
    EXPECT_EQ(screen->size(), QSizeF(view.size()));
    EXPECT_NEAR(sceneRect(name).center().x(), view.width() / 2.0, 1.0);
    EXPECT_NEAR(sceneRect(progress).center().x(), view.width() / 2.0, 1.0);
    EXPECT_LT(sceneRect(name).bottom(), sceneRect(progress).top());

    const QImage image = view.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString screenshots = QStringLiteral(WENDL_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(screenshots));
    const QString file = QDir(screenshots).filePath(QStringLiteral("startup.png"));
    EXPECT_TRUE(image.save(file)) << file.toStdString();

    // Drawn for real: the title's and the spinner's areas hold pixels other than the background.
    const qreal scale = image.devicePixelRatio();
    auto scaled = [scale](const QRectF &r) { return QRectF(r.topLeft() * scale, r.size() * scale); };
    const QRgb background = image.pixel(2, 2);
    EXPECT_GT(drawnPixels(image, scaled(sceneRect(name)), background), 50);
    EXPECT_GT(drawnPixels(image, scaled(sceneRect(progress)), background), 50);
    EXPECT_EQ(drawnPixels(image, QRectF(0, 0, image.width(), 40 * scale), background), 0);

    // Resizing the window resizes the screen with it.
    view.resize(640, 480);
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen->size() == QSizeF(640, 480); }, 5000))
        << screen->width() << "x" << screen->height();
    EXPECT_NEAR(sceneRect(name).center().x(), 320.0, 1.0);
}

} // namespace
