#pragma once

#include "service/shell/appearance_service.h"

#include <QString>

namespace wendloper {

class AppLocalizations;

// The text of a theme mode choice: "Automatic", "Light" or "Dark" in English.
QString appearanceLabel(const AppLocalizations &texts, ThemeMode mode);

} // namespace wendloper
