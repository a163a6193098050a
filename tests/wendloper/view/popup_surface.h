/*
 * Grabs the window once and reads single pixels from that picture: one of the background gives the
 * popup's body colour, which is then held against the theme's colours and against both ends of
 * each band. The popup has to be open and painted beforehand, since nothing here waits. Scene
 * points are used as image pixels, so a device pixel ratio of 1 is assumed.
 */
#pragma once

// A popup drawn as one surface: its body one of the palette's surfaces (not the page showing
// through), and its title and button bands in the colour of that body.

#include "controller/theme_controller.h"

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

namespace wendloper::test {

inline void expectOneSurface(QQuickWindow &window, QQmlEngine &engine, QObject &popup,
                             std::initializer_list<const char *> surfaces = {"surface", "surfaceContainerHighest"})
{
    const QImage image = window.grabWindow();
    const auto spot = [&](QQuickItem *item, qreal x, qreal y) {
        return image.pixelColor(item->mapToScene(QPointF(x, y)).toPoint());
    };
    auto *background = popup.property("background").value<QQuickItem *>();
    ASSERT_NE(background, nullptr);
    const QColor body = spot(background, 3, background->height() / 2);
    const QVariantMap colors = ThemeController::of(engine)->colors();
    const auto surfaceNamed = [&](const char *role) {
        const QColor surface = colors.value(QString::fromLatin1(role)).value<QColor>();
        // One step of rounding per channel is allowed: 30 against 31 matches, 30 against 32 does
        // not.
        return std::abs(surface.red() - body.red()) <= 1 && std::abs(surface.green() - body.green()) <= 1 &&
               std::abs(surface.blue() - body.blue()) <= 1;
    };
    bool named = false;
    for (const char *role : surfaces) {
        named = named || surfaceNamed(role);
    }
    EXPECT_TRUE(named) << body.name().toStdString();
    for (const char *band : {"header", "footer"}) {
        auto *item = popup.property(band).value<QQuickItem *>();
        // A missing, hidden or nearly flat band has no pixels worth comparing and is passed over.
        if (item && item->isVisible() && item->height() > 4) {
            EXPECT_EQ(spot(item, 2, item->height() / 2).name(), body.name()) << band;
            EXPECT_EQ(spot(item, item->width() - 2, item->height() / 2).name(), body.name()) << band;
        }
    }
}

} // namespace wendloper::test
