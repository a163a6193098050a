#pragma once

#include <QColor>

namespace wendloper {

struct ThemeData;

// The colours with a meaning that the theme carries beside its colour scheme: success, warning,
// the user's own message bubbles and emergency. They do not change with contrast.
struct AppPalette {
    QColor success;
    QColor warning;
    QColor sentBubble;
    QColor onSentBubble;
    QColor emergency;
    QColor onEmergency;

    static const AppPalette &light();
    static const AppPalette &dark();

    // The palette of `theme`, or the built-in one of its brightness when it carries none.
    static const AppPalette &of(const ThemeData &theme);

    // Each colour interpolated linearly between this palette and `other` at `t`; this palette
    // itself without another.
    AppPalette lerp(const AppPalette *other, double t) const;

    bool operator==(const AppPalette &other) const = default;
};

// Linear interpolation of each ARGB channel.
QColor lerpColor(const QColor &a, const QColor &b, double t);

} // namespace wendloper
