#pragma once

#include "l10n/app_locale.h"

#include <QString>

namespace wendloper {

// The UI toolkit's standard labels that Qt's own translations lack (the dialog actions and the
// date input errors of Material date pickers), for the 45 locales of the application.
struct ToolkitLabels {
    QString cancel;
    QString ok;
    QString invalidDateFormat;
    QString dateOutOfRange;

    // The labels of the toolkit locale serving `locale` (French for Malagasy, Urdu for
    // Shahmukhi Punjabi); a region or script variant without labels of its own takes its
    // language's, and a language without any takes English.
    static const ToolkitLabels &of(const AppLocale &locale);
};

} // namespace wendloper
