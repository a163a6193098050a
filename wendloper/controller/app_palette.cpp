/*
 * Supplies the built-in light and dark palettes and blends colours. A theme's own palette wins
 * over the built-in ones, and lerp() sends each pair of colours through lerpColor(), which works
 * on 8-bit channels.
 */
#include "controller/app_palette.h"

#include "controller/theme_data.h"

#include <cmath>

namespace wendloper {

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    // Rounds to the nearest step and clamps, so a t outside 0 to 1 still gives a valid channel:
    // from 100 to 200, 0.25 gives 125, while 2 gives 300, cut to 255.
    auto channel = [t](int from, int to) {
        return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
    };
    const QRgb x = a.rgba();
    const QRgb y = b.rgba();
    return QColor(channel(qRed(x), qRed(y)), channel(qGreen(x), qGreen(y)), channel(qBlue(x), qBlue(y)),
                  channel(qAlpha(x), qAlpha(y)));
}

const AppPalette &AppPalette::light()
{
    // The colours are filled in by position and must keep the member order of AppPalette.
    static const AppPalette palette{
        QColor::fromRgba(0xFF065F46), QColor::fromRgba(0xFF92400E), QColor::fromRgba(0xFF1E40AF),
        QColor::fromRgba(0xFFFFFFFF), QColor::fromRgba(0xFFA31515), QColor::fromRgba(0xFFFFFFFF),
    };
    return palette;
}

const AppPalette &AppPalette::dark()
{
    static const AppPalette palette{
        QColor::fromRgba(0xFF6EE7B7), QColor::fromRgba(0xFFFCD34D), QColor::fromRgba(0xFF1E40AF),
        QColor::fromRgba(0xFFEFF6FF), QColor::fromRgba(0xFFA31515), QColor::fromRgba(0xFFFFFFFF),
    };
    return palette;
}

const AppPalette &AppPalette::of(const ThemeData &theme)
{
    if (theme.palette) {
        return *theme.palette;
    }
    return theme.colorScheme.brightness == Brightness::dark ? dark() : light();
}

AppPalette AppPalette::lerp(const AppPalette *other, double t) const
{
    if (!other) {
        return *this;
    }
    return AppPalette{
        lerpColor(success, other->success, t),       lerpColor(warning, other->warning, t),
        lerpColor(sentBubble, other->sentBubble, t), lerpColor(onSentBubble, other->onSentBubble, t),
        lerpColor(emergency, other->emergency, t),   lerpColor(onEmergency, other->onEmergency, t),
    };
}

} // namespace wendloper
