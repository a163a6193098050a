#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>

#include <optional>

namespace wendloper {

// A locale as language, optional script and optional country codes, always in canonical form:
// deprecated subtags of the IANA language subtag registry are replaced by their preferred values,
// the language is lower case, the script title case and the country upper case. Unlike QLocale it
// keeps exactly the codes it was given: no likely-subtag filling, no unknown-language fallback.
struct AppLocale {
    QString languageCode;
    QString scriptCode;
    QString countryCode;

    AppLocale() = default;
    AppLocale(QStringView language, QStringView script = {}, QStringView country = {});

    // Reads a BCP 47 or POSIX-like tag ("pa-PK", "zh-Hant-TW", "pt_BR", "en-US-u-nu-latn");
    // variants and extensions are dropped. Returns none for a tag without a language.
    static std::optional<AppLocale> parse(QStringView tag);
    static AppLocale fromQLocale(const QLocale &locale);

    static QString canonicalLanguage(QStringView code);
    static QString canonicalCountry(QStringView code);

    // Codes joined by underscores: "pa_Arab", "zh_TW", "en".
    QString name() const;
    QLocale toQLocale() const;

    bool operator==(const AppLocale &other) const = default;
};

} // namespace wendloper
