#pragma once

#include "controller/app_palette.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace wendloper {

enum class Brightness { light, dark };

// The Material colour roles the screens use (the Material 2 style of Qt Quick Controls lacks
// most of them, so they are ours).
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant, surfaceTint, surfaceBright, surfaceDim;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor inverseSurface, onInverseSurface;
    QColor outline, outlineVariant, shadow, scrim;

    // The scheme generated from a seed colour by tonal palettes.
    static ColorScheme fromSeed(QColor seed, Brightness brightness);

    // Every role by name, in a fixed order.
    using Role = QColor ColorScheme::*;
    static const QList<std::pair<QString, Role>> &roles();

    bool operator==(const ColorScheme &other) const = default;
};

struct SystemBarStyle {
    QColor navigationBarColor;
    QColor statusBarColor;
    Brightness statusBarBrightness = Brightness::light;
    // Light icons on a dark theme, dark icons on a light one.
    Brightness iconBrightness = Brightness::dark;

    bool operator==(const SystemBarStyle &other) const = default;
};

// One theme of the application: the colour scheme, the palette extension, the page background
// and what the component styles take from them.
struct ThemeData {
    ColorScheme colorScheme;
    bool highContrast = false;
    // The extension; none only in themes not built by appTheme.
    std::optional<AppPalette> palette;
    QColor primaryColor;
    QColor scaffoldBackground;
    QColor textColor;
    int labelLargeWeight = 600;
    SystemBarStyle systemBars;
    QColor appBarBackground, appBarForeground;
    QColor buttonBackground, buttonForeground;
    int buttonRadius = 8;
    QColor cardColor, cardShadow;
    int cardElevation = 1;
    int cardRadius = 12;
    QColor bottomSheetBackground, navigationBarBackground, navigationRailBackground;

    // Colours interpolated at `t`; the rest taken from `other` from the half-way point on.
    ThemeData lerp(const ThemeData &other, double t) const;

    bool operator==(const ThemeData &other) const = default;
};

inline constexpr QRgb kSeedColor = 0xFF1D4ED8;

// The application theme for a brightness, with the high-contrast roles when asked.
ThemeData appTheme(bool highContrast, Brightness brightness = Brightness::light);

// The system-bar style of a scheme: navigation bar in the surface colour, status bar
// transparent, brightness and icons following the scheme.
SystemBarStyle appSystemBars(const ColorScheme &scheme);

} // namespace wendloper
