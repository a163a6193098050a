#pragma once

#include "l10n/app_locale.h"

#include <QString>

namespace wendloper {

// The toolkit's labels of a message's menu: the copy action and the show-menu tooltip (which is
// also the name of the accessibility action that opens the menu), for the application's locales,
// with the same fallbacks as ToolkitLabels.
struct ToolkitMenuLabels {
    QString copy;
    QString showMenu;

    static const ToolkitMenuLabels &of(const AppLocale &locale);
};

} // namespace wendloper
