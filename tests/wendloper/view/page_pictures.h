#pragma once

// A page's pictures for a person to look at, as page_<name>_<locale>.png in the light appearance
// and page_<name>_<locale>_dark.png in the dark one; in a right-to-left locale each appearance is
// also checked for anything on the window that keeps to the left.

#include "controller/theme_controller.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/window_picture.h"

#include "support/async_test_support.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace wendloper::test {

inline void savePicture(QQuickWindow &window, const QString &file)
{
    wendl::test::settle();
    QTest::qWait(50);
    const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(redrawnGrab(window).save(QDir(folder).filePath(file))) << file.toStdString();
}

// `locale` is the picture's tag ("en", "ar"); "ar" is the right-to-left one.
inline void grabPageModes(QQuickWindow &window, QQmlEngine &engine, const QString &name, const QString &locale)
{
    SCOPED_TRACE((name + QLatin1Char(' ') + locale).toStdString());
    ThemeController *theme = ThemeController::of(engine);
    const QString stem = QStringLiteral("page_%1_%2").arg(name, locale);
    for (const bool dark : {false, true}) {
        theme->setStoredAppearance(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme->finishTransition();
        savePicture(window, stem + (dark ? QStringLiteral("_dark.png") : QStringLiteral(".png")));
        if (locale == QLatin1String("ar")) {
            expectMirrored(window);
        }
    }
    // Back to the platform's appearance, as a screen starts.
    theme->setStoredAppearance(ThemeMode::system, false);
    theme->finishTransition();
    wendl::test::settle();
}

} // namespace wendloper::test
