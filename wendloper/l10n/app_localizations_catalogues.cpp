#include "l10n/app_localizations_locales.h"

#include <QSet>

namespace wendloper::l10n {

std::shared_ptr<const AppLocalizations> createCatalogue(const QString &name)
{
    // Every catalogue of the supported locales. Locales whose own texts are not written yet
    // answer with the English texts under their own locale name, so formats follow the locale.
    static const QSet<QString> catalogues{
        "ar", "bn", "cs", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "he", "hi", "hu", "id",
        "it", "ja", "ka", "ko", "mg", "mr", "ms", "my", "nb", "ne", "nl", "pa", "pa_Arab", "pl",
        "pt", "pt_BR", "ro", "ru", "sv", "sw", "ta", "te", "th", "tr", "uk", "ur", "vi", "zh",
        "zh_CN", "zh_TW",
    };
    if (!catalogues.contains(name)) {
        return nullptr;
    }
    if (name == u"ar") {
        return std::make_shared<const AppLocalizationsAr>();
    }
    return std::make_shared<const AppLocalizationsEn>(name);
}

} // namespace wendloper::l10n
