// The decisions of the welcome page and the appearance row, as tables over their inputs.
#include "l10n/generated/app_localizations.h"
#include "view/pages/onboarding/welcome_model.h"
#include "view/widgets/appearance_tile_controller.h"

#include "support/printers.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Runs three decision functions over tables of inputs, with no window and no running service. Each
// loop names its row through SCOPED_TRACE, so a failed expectation tells which case it belongs to.
// The first two tests compare keys and flags only, while the last looks up the English texts and
// passes them in, because the rows it checks carry translated labels.
TEST(WelcomeDecision, RestrictedContactsGetTheProtectedModeTexts)
{
    const struct {
        bool restricted;
        WelcomeTexts texts;
    } cases[] = {
        {true, {QStringLiteral("protectedModeTitle"), QStringLiteral("protectedModeDescription")}},
        {false, {QStringLiteral("welcome_title"), QStringLiteral("app_intro")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.restricted ? "restricted" : "unrestricted");
        const WelcomeTexts texts = decideWelcomeTexts(c.restricted);
        EXPECT_EQ(texts.titleKey, c.texts.titleKey);
        EXPECT_EQ(texts.descriptionKey, c.texts.descriptionKey);
    }
}

TEST(AppearanceTileDecision, AFailedChoiceGetsTheNoticeOnlyWhileItIsStillInEffect)
{
    const struct {
        const char *name;
        // Holds either a ThemeMode or a bool, and the kind of value tells which setting failed. It
        // is compared with that setting alone: a failed dark gets its notice while the mode is
        // dark and loses it once the mode is light, whatever the contrast is.
        AppearanceChoice failed;
        ThemeMode mode;
        bool contrast;
        bool notice;
    } cases[] = {
        {"the mode in force failed", ThemeMode::dark, ThemeMode::dark, false, true},
        {"a later mode replaced it", ThemeMode::dark, ThemeMode::light, false, false},
        {"the automatic mode in force failed", ThemeMode::system, ThemeMode::system, true, true},
        {"the contrast in force failed", true, ThemeMode::light, true, true},
        {"the contrast was switched back", true, ThemeMode::light, false, false},
        {"switching contrast off failed", false, ThemeMode::dark, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failedChoiceNeedsNotice(c.failed, c.mode, c.contrast), c.notice);
    }
}

TEST(AppearanceTileDecision, TheSheetListsTheThreeModesAndMarksOnlyTheOneInForce)
{
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(AppLocale(u"en"));
    // Fatal, because the loop dereferences the pointer.
    ASSERT_TRUE(texts);
    const struct {
        const char *name;
        std::optional<ThemeMode> current;
        // The index of the marked row. -1 equals no index, so without a current mode all three
        // rows must be unmarked.
        int selected;
    } cases[] = {
        {"automatic", ThemeMode::system, 0},
        {"light", ThemeMode::light, 1},
        {"dark", ThemeMode::dark, 2},
        {"no service bound", std::nullopt, -1},
    };
    const QStringList keys{"appearance-system", "appearance-light", "appearance-dark"};
    const QStringList modes{"system", "light", "dark"};
    const QStringList labels{"Automatic", "Light", "Dark"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantList rows = appearanceModeRows(*texts, c.current);
        // Fatal, because the inner loop reads rows 0 to 2 by index.
        ASSERT_EQ(rows.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QVariantMap row = rows[i].toMap();
            EXPECT_EQ(row.value("key").toString(), keys[i]);
            EXPECT_EQ(row.value("mode").toString(), modes[i]);
            EXPECT_EQ(row.value("label").toString(), labels[i]);
            EXPECT_EQ(row.value("selected").toBool(), i == c.selected);
        }
    }
}

} // namespace
} // namespace wendloper
