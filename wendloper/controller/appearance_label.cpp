/*
 * Maps a theme mode to its localized text; the switch has no default, so compilers can warn about
 * a mode without a case.
 */
#include "controller/appearance_label.h"

#include "l10n/generated/app_localizations.h"

namespace wendloper {

QString appearanceLabel(const AppLocalizations &texts, ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::dark:
        return texts.appearanceDark();
    case ThemeMode::light:
        return texts.appearanceLight();
    case ThemeMode::system:
        return texts.appearanceAutomatic();
    }
    Q_UNREACHABLE();
    return {};
}

} // namespace wendloper
