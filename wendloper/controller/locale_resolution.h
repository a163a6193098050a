#pragma once

#include "l10n/app_locale.h"

#include <QList>
#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppLocalizations;
class AppUi;

// The UI toolkit's standard list resolution: exact match, then language and script, then
// language and country, then the first candidate of the language, then one of the country, and
// the first candidate when nothing matches.
AppLocale basicLocaleListResolution(const QList<AppLocale> &preferred, const QList<AppLocale> &supported);

// The application's locale-list resolution over `supported` (English first): language aliases
// ("tl", "no", "nn"), Shahmukhi for pa-PK, then the basic resolution. `supported` must not be
// empty.
AppLocale resolveAppLocale(const std::optional<QList<AppLocale>> &preferred, const QList<AppLocale> &supported);

// The platform's preferred locales, most preferred first.
QList<AppLocale> platformPreferredLocales();

// The locale whose toolkit texts (control texts, reading direction) stand in for `locale`:
// French for Malagasy, Urdu for Punjabi in the Shahmukhi script, none otherwise.
std::optional<AppLocale> systemFallbackLocale(const AppLocale &locale);

// Installs the date and number data of "mg" and "pa_Arab" in the formatter; once per process.
void ensureFallbackFormatting();

// The catalogue for texts built outside a screen, resolved as the UI resolves its locale: of
// [locale] when one is given (callers pass AppUi::locale()), else of the platform's list.
std::shared_ptr<const AppLocalizations> systemLocalizations(const std::optional<QLocale> &locale = std::nullopt);
std::shared_ptr<const AppLocalizations> systemLocalizations(const std::optional<AppLocale> &locale);

// A key-to-text lookup that follows the UI's locale on every call (for ErrorHandlerService).
std::function<QString(const QString &key)> systemTextLookup(const AppUi &ui);

} // namespace wendloper
