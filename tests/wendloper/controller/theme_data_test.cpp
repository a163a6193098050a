// The four themes, the palette extension and the theme selection with its transition.
#include "controller/theme_controller.h"
#include "controller/theme_data.h"

#include "testing/fake_animation_setting.h"
#include "testing/fake_preference_store.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Includes the alpha channel, so a colour with the right hue but the wrong opacity fails the
// comparison.
QRgb rgb(const QColor &color)
{
    return color.rgba();
}

// The rows cover each pairing of contrast and brightness. Colours from the table are compared as
// numbers, while fields derived from the scheme are compared with the role they take their colour
// from.
TEST(AppTheme, EachThemeCarriesTheRolesOfItsColumn)
{
    const struct {
        const char *name;
        bool highContrast;
        Brightness brightness;
        QRgb primary, onPrimary, surface, outline, onSurface, error, onErrorContainer, background;
    } cases[] = {
        {"light", false, Brightness::light, 0xFF1D4ED8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF64748B, 0xFF1F2937, 0xFF991B1B,
         0xFF7F1D1D, 0xFFF8F9FA},
        {"dark", false, Brightness::dark, 0xFF93C5FD, 0xFF10213D, 0xFF192230, 0xFF94A3B8, 0xFFF1F5F9, 0xFFFFB4AB,
         0xFFFFE4E6, 0xFF10151E},
        {"light high contrast", true, Brightness::light, 0xFF1E3A8A, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFF000000,
         0xFF7F1D1D, 0xFF660000, 0xFFFFFFFF},
        {"dark high contrast", true, Brightness::dark, 0xFFBFDBFE, 0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF,
         0xFFFFC9C4, 0xFFFFFFFF, 0xFF000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ThemeData theme = appTheme(c.highContrast, c.brightness);
        const ColorScheme &s = theme.colorScheme;
        EXPECT_EQ(s.brightness, c.brightness);
        EXPECT_EQ(rgb(s.primary), c.primary);
        EXPECT_EQ(rgb(s.onPrimary), c.onPrimary);
        EXPECT_EQ(rgb(s.surface), c.surface);
        EXPECT_EQ(rgb(s.outline), c.outline);
        EXPECT_EQ(rgb(s.onSurface), c.onSurface);
        EXPECT_EQ(rgb(s.error), c.error);
        EXPECT_EQ(rgb(s.onErrorContainer), c.onErrorContainer);
        EXPECT_EQ(rgb(theme.scaffoldBackground), c.background);
        EXPECT_EQ(theme.primaryColor, s.primary);
        EXPECT_EQ(theme.textColor, s.onSurface);
        EXPECT_EQ(theme.buttonBackground, s.primary);
        EXPECT_EQ(theme.cardColor, s.surface);
        EXPECT_EQ(theme.cardRadius, 12);
        EXPECT_EQ(theme.buttonRadius, 8);
        EXPECT_EQ(theme.labelLargeWeight, 600);
        // 31 of 255 is an opacity of about 12 percent.
        EXPECT_EQ(theme.cardShadow.alpha(), 31);
        EXPECT_EQ(theme.systemBars.navigationBarColor, s.surface);
        // Fully transparent, so the status bar has no colour of its own.
        EXPECT_EQ(theme.systemBars.statusBarColor.alpha(), 0);
        EXPECT_EQ(theme.systemBars.statusBarBrightness, c.brightness);
        // Icons need the opposite brightness to stand out against the bar: dark ones on a light
        // theme, light ones on a dark theme.
        EXPECT_NE(theme.systemBars.iconBrightness, c.brightness);
        // The palette follows the brightness only.
        EXPECT_EQ(AppPalette::of(theme), c.brightness == Brightness::dark ? AppPalette::dark() : AppPalette::light());
        // Roles outside the table come from the seed and differ between light and dark.
        EXPECT_TRUE(s.secondaryContainer.isValid());
    }
    // Leaving out the brightness gives the light theme, so this compares light with dark.
    EXPECT_NE(appTheme(false).colorScheme.primaryContainer, appTheme(false, Brightness::dark).colorScheme.primaryContainer);
}

TEST(AppPalette, WithoutTheExtensionTheBuiltInPaletteOfTheBrightnessIsUsed)
{
    ThemeData dark = appTheme(false, Brightness::dark);
    // Removes the extension, so of() has only the theme's brightness to go by.
    dark.palette.reset();
    EXPECT_EQ(AppPalette::of(dark), AppPalette::dark());
    ThemeData light = appTheme(false);
    light.palette.reset();
    EXPECT_EQ(AppPalette::of(light), AppPalette::light());

    EXPECT_EQ(rgb(AppPalette::light().success), 0xFF065F46u);
    EXPECT_EQ(rgb(AppPalette::dark().onSentBubble), 0xFFEFF6FFu);
    // With nothing to blend towards, the palette comes back unchanged whatever the fraction.
    EXPECT_EQ(AppPalette::light().lerp(nullptr, 0.5), AppPalette::light());
    const AppPalette half = AppPalette::light().lerp(&AppPalette::dark(), 0.5);
    EXPECT_EQ(rgb(half.sentBubble), 0xFF1E40AFu);
    // Each channel is the mean of both ends with halves rounded up. For blue that is (70 + 183 +
    // 1) / 2 = 127, where the exact mean is 126.5.
    EXPECT_EQ(rgb(half.success), qRgba((0x06 + 0x6E + 1) / 2, (0x5F + 0xE7 + 1) / 2, (0x46 + 0xB7 + 1) / 2, 255));
    EXPECT_EQ(AppPalette::light().lerp(&AppPalette::dark(), 1.0), AppPalette::dark());
}

// A fixed mode overrules the platform's brightness, and only the system mode follows it. High
// contrast needs just one of the two requests, the user's or the platform's.
TEST(ThemeController, SelectionFollowsModeContrastAndThePlatform)
{
    const struct {
        const char *name;
        ThemeMode mode;
        bool contrast, platformDark, platformHighContrast;
        bool dark, highContrast;
    } cases[] = {
        {"system on light platform", ThemeMode::system, false, false, false, false, false},
        {"system on dark platform", ThemeMode::system, false, true, false, true, false},
        {"light on dark platform", ThemeMode::light, false, true, false, false, false},
        {"dark", ThemeMode::dark, false, false, false, true, false},
        {"enhanced contrast, light", ThemeMode::light, true, false, false, false, true},
        {"enhanced contrast, dark", ThemeMode::dark, true, false, false, true, true},
        {"platform asks for high contrast", ThemeMode::dark, false, false, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ThemeData theme = ThemeController::selectTheme(c.mode, c.contrast, c.platformDark, c.platformHighContrast);
        EXPECT_EQ(theme.colorScheme.brightness == Brightness::dark, c.dark);
        EXPECT_EQ(theme.highContrast, c.highContrast);
    }
}

// Drives the animation by hand through its current time, so nothing waits for the real 200
// milliseconds.
TEST(ThemeController, FollowsTheServiceThroughA200MillisecondTransition)
{
    FakePreferenceStore store;
    AppearanceService service(store);
    // Declared after the store and the service, so it is destroyed before both of them.
    ThemeController theme;
    // Installed before attach(), so that the transition settings are known when the first theme is
    // chosen. The false means that animations are not disabled.
    theme.setAnimationSetting(std::make_unique<platform::FakeAnimationSetting>(false));
    theme.attach(&service);
    // Ends whatever transition attaching may have started, so the test begins from a settled light
    // theme.
    theme.finishTransition();
    EXPECT_FALSE(theme.dark());

    wendl::test::run(service.setMode(ThemeMode::dark));
    EXPECT_EQ(theme.transitionDuration(), 200);
    EXPECT_EQ(theme.transition().duration(), 200);
    ASSERT_EQ(theme.transition().state(), QAbstractAnimation::Running);
    // target() already holds the new theme while current() is still on its way there.
    EXPECT_TRUE(theme.target().colorScheme.brightness == Brightness::dark);
    // Halfway through the 200 milliseconds the background has to be a true blend, equal to neither
    // end.
    theme.transition().setCurrentTime(100);
    const QColor mid = theme.current().scaffoldBackground;
    EXPECT_NE(mid, appTheme(false).scaffoldBackground);
    EXPECT_NE(mid, appTheme(false, Brightness::dark).scaffoldBackground);
    // At the end the current theme has to equal the dark one in full, with no rounding left over
    // from the blend.
    theme.transition().setCurrentTime(200);
    EXPECT_EQ(theme.current(), appTheme(false, Brightness::dark));
    EXPECT_EQ(theme.colors().value(QStringLiteral("primary")).value<QColor>().rgba(), 0xFF93C5FDu);
    EXPECT_EQ(theme.serviceTheme().error.rgba(), 0xFFFFB4ABu);

    // After the service is gone, the stored appearance decides.
    theme.attach(nullptr);
    // The service chose dark, so a light theme with high contrast can only come from these stored
    // values.
    theme.setStoredAppearance(ThemeMode::light, true);
    theme.finishTransition();
    EXPECT_EQ(theme.current(), appTheme(true));
}

// Checks both sides of the platform's wish: with animations disabled a change lands at once, and
// with them enabled again it animates.
TEST(ThemeController, ChangesThemeAtOnceWhileThePlatformAsksForNoAnimations)
{
    FakePreferenceStore store;
    AppearanceService service(store);
    ThemeController theme;
    auto setting = std::make_unique<platform::FakeAnimationSetting>(true);
    // The reference is taken before the pointer is moved. It stays valid because moving a
    // unique_ptr hands over ownership and leaves the object in place.
    platform::FakeAnimationSetting &animations = *setting;
    theme.setAnimationSetting(std::move(setting));
    theme.attach(&service);
    EXPECT_EQ(theme.transitionDuration(), 0);
    // With a duration of 0 the theme is in place right after attach(), with no finishTransition()
    // needed.
    EXPECT_EQ(theme.current(), appTheme(false));

    int changes = 0;
    // Connected only after attach(), so the count covers the mode change alone.
    QObject::connect(&theme, &ThemeController::themeChanged, [&] { ++changes; });
    wendl::test::run(service.setMode(ThemeMode::dark));
    EXPECT_NE(theme.transition().state(), QAbstractAnimation::Running);
    EXPECT_EQ(theme.current(), appTheme(false, Brightness::dark));
    // A change without animation is one step and gives exactly one signal.
    EXPECT_EQ(changes, 1);

    // The setting is asked at each change: turned back on, the next change animates.
    animations.disabled = false;
    EXPECT_EQ(theme.transitionDuration(), 200);
    wendl::test::run(service.setMode(ThemeMode::light));
    EXPECT_EQ(theme.transition().state(), QAbstractAnimation::Running);
    // The transition has only just begun, so the dark theme is still the current one;
    // finishTransition() then jumps to the light target.
    EXPECT_EQ(theme.current(), appTheme(false, Brightness::dark));
    theme.finishTransition();
    EXPECT_EQ(theme.current(), appTheme(false));
}

} // namespace
} // namespace wendloper
