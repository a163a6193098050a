#pragma once

#include "l10n/app_locale.h"

#include <QString>
#include <QTranslator>

#include <memory>

namespace wendloper {

// The UI toolkit's own texts (dialog buttons and other control texts) for the application's
// locale, or for its fallback locale where the toolkit has none (French for Malagasy, Urdu for
// Shahmukhi Punjabi). Installed in the application while loaded.
class ToolkitTranslations {
public:
    ToolkitTranslations();
    ~ToolkitTranslations();
    ToolkitTranslations(const ToolkitTranslations &) = delete;
    ToolkitTranslations &operator=(const ToolkitTranslations &) = delete;

    // The locale whose toolkit texts serve `locale`.
    static AppLocale toolkitLocale(const AppLocale &locale);

    // Replaces the installed texts with those for `locale`; false when the toolkit has no texts
    // for it, in which case its built-in English texts show.
    bool load(const AppLocale &locale);
    // The file that was loaded, empty when none.
    const QString &loadedFile() const { return loadedFile_; }

private:
    std::unique_ptr<QTranslator> translator_;
    QString loadedFile_;
};

} // namespace wendloper
