/*
 * Builds complete themes from one seed colour and blends between two of them.
 * ColorScheme::fromSeed() derives each role as a tone of a few hues, appTheme() then overwrites
 * the roles listed in kOverrides with fixed colours and copies the result into the component
 * fields. ThemeData::lerp() mixes two finished themes, walking the same ColorScheme::roles() table
 * that supplies the role names for QML.
 */
#include "controller/theme_data.h"

#include <algorithm>
#include <cmath>

namespace wendloper {
namespace {

// A tone of a hue at a saturation: the tone is the lightness from 0 (black) to 100 (white).
QColor tone(double hue, double saturation, int value)
{
    // QColor expects the parts from 0 to 1, so tone 40 becomes lightness 0.4; values outside 0 to
    // 100 are clamped first. Tones 0 and 100 give pure black and white whatever the hue.
    return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(saturation),
                            static_cast<float>(std::clamp(value, 0, 100) / 100.0));
}

QColor argb(QRgb value)
{
    // fromRgba() keeps the alpha byte, which the QColor constructor taking a QRgb would ignore.
    return QColor::fromRgba(value);
}

const QColor kBlack = argb(0xFF000000);

// The replaced roles: light, dark, light high contrast, dark high contrast.
struct Override {
    // A member pointer names the role to replace, so one loop in appTheme() can write them all;
    // values is indexed by the column computed there.
    ColorScheme::Role role;
    QRgb values[4];
};

// Roles not listed here, such as secondary, tertiary and primaryContainer, keep their generated
// tone, in high contrast too. The colours in a row must stay in the column order given above, or a
// theme picks up another theme's colour.
const Override kOverrides[] = {
    {&ColorScheme::primary, {0xFF1D4ED8, 0xFF93C5FD, 0xFF1E3A8A, 0xFFBFDBFE}},
    {&ColorScheme::onPrimary, {0xFFFFFFFF, 0xFF10213D, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surface, {0xFFFFFFFF, 0xFF192230, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surfaceContainerLowest, {0xFFFFFFFF, 0xFF10151E, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surfaceContainerLow, {0xFFF2F5FA, 0xFF1E293B, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surfaceContainer, {0xFFF2F5FA, 0xFF202C3C, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surfaceContainerHigh, {0xFFFFFFFF, 0xFF253246, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::surfaceContainerHighest, {0xFFE2E8F0, 0xFF2C3B50, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::outline, {0xFF64748B, 0xFF94A3B8, 0xFF000000, 0xFFFFFFFF}},
    {&ColorScheme::outlineVariant, {0xFFE2E8F0, 0xFF475569, 0xFF000000, 0xFFFFFFFF}},
    {&ColorScheme::onSurfaceVariant, {0xFF475569, 0xFFCBD5E1, 0xFF000000, 0xFFFFFFFF}},
    {&ColorScheme::onSurface, {0xFF1F2937, 0xFFF1F5F9, 0xFF000000, 0xFFFFFFFF}},
    {&ColorScheme::error, {0xFF991B1B, 0xFFFFB4AB, 0xFF7F1D1D, 0xFFFFC9C4}},
    {&ColorScheme::onError, {0xFFFFFFFF, 0xFF690005, 0xFFFFFFFF, 0xFF000000}},
    {&ColorScheme::errorContainer, {0xFFFEE2E2, 0xFF5A1720, 0xFFFFF1F2, 0xFF390007}},
    {&ColorScheme::onErrorContainer, {0xFF7F1D1D, 0xFFFFE4E6, 0xFF660000, 0xFFFFFFFF}},
};

} // namespace

const QList<std::pair<QString, ColorScheme::Role>> &ColorScheme::roles()
{
    using C = ColorScheme;
    // Built once on first use and handed out by reference. A role missing from this table would be
    // absent from the QML colour map, and in ThemeData::lerp() it would switch at the half-way
    // point instead of blending.
    static const QList<std::pair<QString, Role>> table{
        {"primary", &C::primary},
        {"onPrimary", &C::onPrimary},
        {"primaryContainer", &C::primaryContainer},
        {"onPrimaryContainer", &C::onPrimaryContainer},
        {"inversePrimary", &C::inversePrimary},
        {"secondary", &C::secondary},
        {"onSecondary", &C::onSecondary},
        {"secondaryContainer", &C::secondaryContainer},
        {"onSecondaryContainer", &C::onSecondaryContainer},
        {"tertiary", &C::tertiary},
        {"onTertiary", &C::onTertiary},
        {"tertiaryContainer", &C::tertiaryContainer},
        {"onTertiaryContainer", &C::onTertiaryContainer},
        {"error", &C::error},
        {"onError", &C::onError},
        {"errorContainer", &C::errorContainer},
        {"onErrorContainer", &C::onErrorContainer},
        {"surface", &C::surface},
        {"onSurface", &C::onSurface},
        {"onSurfaceVariant", &C::onSurfaceVariant},
        {"surfaceTint", &C::surfaceTint},
        {"surfaceBright", &C::surfaceBright},
        {"surfaceDim", &C::surfaceDim},
        {"surfaceContainerLowest", &C::surfaceContainerLowest},
        {"surfaceContainerLow", &C::surfaceContainerLow},
        {"surfaceContainer", &C::surfaceContainer},
        {"surfaceContainerHigh", &C::surfaceContainerHigh},
        {"surfaceContainerHighest", &C::surfaceContainerHighest},
        {"inverseSurface", &C::inverseSurface},
        {"onInverseSurface", &C::onInverseSurface},
        {"outline", &C::outline},
        {"outlineVariant", &C::outlineVariant},
        {"shadow", &C::shadow},
        {"scrim", &C::scrim},
    };
    return table;
}

ColorScheme ColorScheme::fromSeed(QColor seed, Brightness brightness)
{
    // hslHueF() returns -1 for a grey seed, which has no hue; it is raised to 0, so such a seed
    // gives red-tinted roles.
    const double hue = std::max(0.0f, seed.hslHueF());
    // The tertiary hue lies 60 degrees further round the colour circle, and fmod wraps it: a hue
    // of 0.9 (324 degrees) becomes 1.067 and then 0.067 (24 degrees).
    const double tertiaryHue = std::fmod(hue + 60.0 / 360.0, 1.0);
    const bool dark = brightness == Brightness::dark;
    // Tone pairs (light, dark) of the standard tonal roles.
    auto pick = [dark](int light, int darkTone) { return dark ? darkTone : light; };
    // Saturations for each family: the neutrals are almost grey with only a hint of the seed hue,
    // while primary stays vivid.
    const double primary = 0.75, secondary = 0.16, tertiary = 0.3, neutral = 0.04, neutralVariant = 0.08;

    ColorScheme s;
    s.brightness = brightness;
    // A role and its "on" partner take tones far apart so that text stays readable: 40 under 100
    // in light, 80 under 20 in dark. The container roles pair 90 with 10 and 30 with 90.
    s.primary = tone(hue, primary, pick(40, 80));
    s.onPrimary = tone(hue, primary, pick(100, 20));
    s.primaryContainer = tone(hue, primary, pick(90, 30));
    s.onPrimaryContainer = tone(hue, primary, pick(10, 90));
    s.inversePrimary = tone(hue, primary, pick(80, 40));
    s.secondary = tone(hue, secondary, pick(40, 80));
    s.onSecondary = tone(hue, secondary, pick(100, 20));
    s.secondaryContainer = tone(hue, secondary, pick(90, 30));
    s.onSecondaryContainer = tone(hue, secondary, pick(10, 90));
    s.tertiary = tone(tertiaryHue, tertiary, pick(40, 80));
    s.onTertiary = tone(tertiaryHue, tertiary, pick(100, 20));
    s.tertiaryContainer = tone(tertiaryHue, tertiary, pick(90, 30));
    s.onTertiaryContainer = tone(tertiaryHue, tertiary, pick(10, 90));
    // Errors use the fixed hue 0, red, whatever the seed is.
    s.error = tone(0.0, 0.75, pick(40, 80));
    s.onError = tone(0.0, 0.75, pick(100, 20));
    s.errorContainer = tone(0.0, 0.75, pick(90, 30));
    s.onErrorContainer = tone(0.0, 0.75, pick(10, 90));
    s.surface = tone(hue, neutral, pick(98, 6));
    s.onSurface = tone(hue, neutral, pick(10, 90));
    s.onSurfaceVariant = tone(hue, neutralVariant, pick(30, 80));
    // Takes the generated primary. appTheme() replaces primary later, and this copy does not
    // follow it.
    s.surfaceTint = s.primary;
    s.surfaceBright = tone(hue, neutral, pick(98, 24));
    s.surfaceDim = tone(hue, neutral, pick(87, 6));
    s.surfaceContainerLowest = tone(hue, neutral, pick(100, 4));
    s.surfaceContainerLow = tone(hue, neutral, pick(96, 10));
    s.surfaceContainer = tone(hue, neutral, pick(94, 12));
    s.surfaceContainerHigh = tone(hue, neutral, pick(92, 17));
    s.surfaceContainerHighest = tone(hue, neutral, pick(90, 22));
    s.inverseSurface = tone(hue, neutral, pick(20, 90));
    s.onInverseSurface = tone(hue, neutral, pick(95, 20));
    s.outline = tone(hue, neutralVariant, pick(50, 60));
    s.outlineVariant = tone(hue, neutralVariant, pick(80, 30));
    s.shadow = kBlack;
    s.scrim = kBlack;
    return s;
}

SystemBarStyle appSystemBars(const ColorScheme &scheme)
{
    SystemBarStyle style;
    style.navigationBarColor = scheme.surface;
    style.statusBarColor = QColor(0, 0, 0, 0);
    style.statusBarBrightness = scheme.brightness;
    style.iconBrightness = scheme.brightness == Brightness::dark ? Brightness::light : Brightness::dark;
    return style;
}

ThemeData appTheme(bool highContrast, Brightness brightness)
{
    const bool dark = brightness == Brightness::dark;
    ColorScheme scheme = ColorScheme::fromSeed(argb(kSeedColor), brightness);
    // Gives 0 for light, 1 for dark, 2 for light high contrast and 3 for dark high contrast,
    // matching the columns of kOverrides.
    const int column = (dark ? 1 : 0) + (highContrast ? 2 : 0);
    for (const Override &o : kOverrides) {
        // The replacements must come before the theme is filled below, because the component
        // colours and the system bars are copies of scheme and would otherwise hold the generated
        // tones.
        scheme.*(o.role) = argb(o.values[column]);
    }

    ThemeData theme;
    theme.colorScheme = scheme;
    theme.highContrast = highContrast;
    theme.palette = dark ? AppPalette::dark() : AppPalette::light();
    theme.primaryColor = scheme.primary;
    // In high contrast the page has the same white or black as the surfaces. Otherwise it differs
    // a little from the surface colour, so that cards stand out from the page.
    theme.scaffoldBackground = highContrast ? scheme.surface : dark ? argb(0xFF10151E) : argb(0xFFF8F9FA);
    theme.textColor = scheme.onSurface;
    theme.labelLargeWeight = 600;
    theme.systemBars = appSystemBars(scheme);
    theme.appBarBackground = scheme.surface;
    theme.appBarForeground = scheme.onSurface;
    theme.buttonBackground = scheme.primary;
    theme.buttonForeground = scheme.onPrimary;
    theme.buttonRadius = 8;
    theme.cardColor = scheme.surface;
    // Black at 12 percent opacity: 0.12 * 255 is 30.6, rounded to an alpha of 31.
    theme.cardShadow = QColor(0, 0, 0, static_cast<int>(std::lround(0.12 * 255)));
    theme.cardElevation = 1;
    theme.cardRadius = 12;
    theme.bottomSheetBackground = scheme.surface;
    theme.navigationBarBackground = scheme.surface;
    theme.navigationRailBackground = scheme.surface;
    return theme;
}

ThemeData ThemeData::lerp(const ThemeData &other, double t) const
{
    // The copy settles what is not blended below: brightness, the contrast flag, radii, elevation,
    // font weight and icon brightness. At t = 0.49 they come from this theme, at 0.5 already from
    // other.
    ThemeData out = t < 0.5 ? *this : other;
    for (const auto &[name, role] : ColorScheme::roles()) {
        out.colorScheme.*role = lerpColor(colorScheme.*role, other.colorScheme.*role, t);
    }
    // The palettes are fetched through AppPalette::of() because the palette field is optional and
    // may be empty in a theme not built by appTheme().
    const AppPalette from = AppPalette::of(*this);
    const AppPalette to = AppPalette::of(other);
    out.palette = from.lerp(&to, t);
    // Every colour held directly in ThemeData has to be listed here; one left out would change
    // abruptly at the half-way point.
    for (QColor ThemeData::*field :
         {&ThemeData::primaryColor, &ThemeData::scaffoldBackground, &ThemeData::textColor,
          &ThemeData::appBarBackground, &ThemeData::appBarForeground, &ThemeData::buttonBackground,
          &ThemeData::buttonForeground, &ThemeData::cardColor, &ThemeData::cardShadow,
          &ThemeData::bottomSheetBackground, &ThemeData::navigationBarBackground,
          &ThemeData::navigationRailBackground}) {
        out.*field = lerpColor(this->*field, other.*field, t);
    }
    // Only the navigation bar colour needs blending, as the status bar is transparent in each
    // theme that appTheme() builds.
    out.systemBars.navigationBarColor = lerpColor(systemBars.navigationBarColor, other.systemBars.navigationBarColor, t);
    return out;
}

} // namespace wendloper
