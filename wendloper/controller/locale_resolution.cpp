/*
 * Chooses the supported locale that best fits a ranked list of preferences, and finds the
 * catalogue for texts built outside a screen by the same rule. resolveAppLocale() puts English
 * first among the candidates, rewrites some preferences and leaves the choice to
 * basicLocaleListResolution(). systemLocalizations() installs the fallback formatting data before
 * it resolves a locale and looks up its catalogue.
 */
#include "controller/locale_resolution.h"

#include "service/shell/app_ui.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"

#include <QHash>

namespace wendloper {
namespace {

const QList<std::pair<QString, QString>> &languageAliases()
{
    static const QList<std::pair<QString, QString>> aliases{
        {QStringLiteral("tl"), QStringLiteral("fil")},
        {QStringLiteral("no"), QStringLiteral("nb")},
        {QStringLiteral("nn"), QStringLiteral("nb")},
    };
    return aliases;
}

QString key(const QString &a, const QString &b = {}, const QString &c = {})
{
    // The separators keep an empty part in its place: language and script without a country never
    // give the same key as language and country without a script.
    return a + u'\x1f' + b + u'\x1f' + c;
}

} // namespace

AppLocale basicLocaleListResolution(const QList<AppLocale> &preferred, const QList<AppLocale> &supported)
{
    Q_ASSERT_X(!supported.isEmpty(), "basicLocaleListResolution", "at least one supported locale is required");
    if (preferred.isEmpty()) {
        return supported.first();
    }
    // First candidate for each kind of key, in the order of the supported list.
    QHash<QString, AppLocale> all, languageAndScript, languageAndCountry, language, country;
    auto first = [](QHash<QString, AppLocale> &table, const QString &k, const AppLocale &locale) {
        if (!table.contains(k)) {
            table.insert(k, locale);
        }
    };
    for (const AppLocale &candidate : supported) {
        first(all, key(candidate.languageCode, candidate.scriptCode, candidate.countryCode), candidate);
        first(languageAndScript, key(candidate.languageCode, candidate.scriptCode), candidate);
        first(languageAndCountry, key(candidate.languageCode, {}, candidate.countryCode), candidate);
        first(language, candidate.languageCode, candidate);
        first(country, candidate.countryCode, candidate);
    }
    // A match by language alone is held back for a round, so that the next preference can still
    // match more closely. With fr_FR, fr_CA preferred over en, fr, fr_CA, the first round notes fr
    // and the second returns fr_CA.
    std::optional<AppLocale> languageMatch;
    std::optional<AppLocale> countryMatch;
    for (qsizetype i = 0; i < preferred.size(); ++i) {
        const AppLocale &user = preferred[i];
        if (all.contains(key(user.languageCode, user.scriptCode, user.countryCode))) {
            return user;
        }
        if (!user.scriptCode.isEmpty()) {
            if (auto it = languageAndScript.constFind(key(user.languageCode, user.scriptCode));
                it != languageAndScript.cend()) {
                return *it;
            }
        }
        if (!user.countryCode.isEmpty()) {
            if (auto it = languageAndCountry.constFind(key(user.languageCode, {}, user.countryCode));
                it != languageAndCountry.cend()) {
                return *it;
            }
        }
        if (languageMatch) {
            return *languageMatch;
        }
        if (auto it = language.constFind(user.languageCode); it != language.cend()) {
            languageMatch = *it;
            const bool nextSameLanguage = i + 1 < preferred.size() && preferred[i + 1].languageCode == user.languageCode;
            // A language match is final at once only for the first preference, and only if the
            // next one has another language. Later ones wait a round: for ja, fr, de_DE over en,
            // fr, de_DE, fr is noted and de_DE then wins by its exact match.
            if (i == 0 && !nextSameLanguage) {
                return *languageMatch;
            }
        }
        // Candidates without a country sit in the table under the empty code, so a preference
        // without a country must not look there.
        if (!countryMatch && !user.countryCode.isEmpty()) {
            if (auto it = country.constFind(user.countryCode); it != country.cend()) {
                countryMatch = *it;
            }
        }
    }
    return languageMatch ? *languageMatch : countryMatch ? *countryMatch : supported.first();
}

AppLocale resolveAppLocale(const std::optional<QList<AppLocale>> &preferred, const QList<AppLocale> &supported)
{
    Q_ASSERT_X(!supported.isEmpty(), "resolveAppLocale", "at least one supported locale is required");
    const AppLocale english(QStringLiteral("en"));
    // The basic resolution falls back to the first candidate, so English has to lead. The loop
    // skips it to keep it from being listed twice.
    QList<AppLocale> candidates{english};
    for (const AppLocale &locale : supported) {
        if (!(locale == english)) {
            candidates.append(locale);
        }
    }
    auto hasLanguage = [&candidates](const QString &language) {
        return std::any_of(candidates.cbegin(), candidates.cend(),
                           [&language](const AppLocale &c) { return c.languageCode == language; });
    };
    // An alias applies only while its target is supported and its source is not, so a language
    // that gains a catalogue of its own is no longer redirected. With nb but not no supported,
    // no_NO becomes nb_NO and then matches nb by language.
    QHash<QString, QString> aliases;
    for (const auto &[source, target] : languageAliases()) {
        if (hasLanguage(target) && !hasLanguage(source)) {
            aliases.insert(source, target);
        }
    }
    const bool shahmukhi = candidates.contains(AppLocale(u"pa", u"Arab"));

    QList<AppLocale> rewritten;
    for (const AppLocale &locale : preferred.value_or(QList<AppLocale>{})) {
        // Without the script, pa_PK could match a plain pa candidate. As pa_Arab_PK it reaches
        // pa_Arab through the language and script table. A preference that names its script is
        // left as it is.
        if (shahmukhi && locale.languageCode == u"pa" && locale.scriptCode.isEmpty() && locale.countryCode == u"PK") {
            rewritten.append(AppLocale(u"pa", u"Arab", u"PK"));
        } else if (auto it = aliases.constFind(locale.languageCode); it != aliases.cend()) {
            rewritten.append(AppLocale(*it, locale.scriptCode, locale.countryCode));
        } else {
            rewritten.append(locale);
        }
    }
    return basicLocaleListResolution(rewritten, candidates);
}

QList<AppLocale> platformPreferredLocales()
{
    QList<AppLocale> locales;
    for (const QString &tag : QLocale::system().uiLanguages()) {
        // Tags that do not parse are skipped, so the result can be empty, which resolveAppLocale()
        // turns into English.
        if (std::optional<AppLocale> locale = AppLocale::parse(tag)) {
            locales.append(*locale);
        }
    }
    return locales;
}

std::optional<AppLocale> systemFallbackLocale(const AppLocale &locale)
{
    if (locale.languageCode == u"mg") {
        return AppLocale(u"fr");
    }
    if (locale.languageCode == u"pa" && locale.scriptCode == u"Arab") {
        return AppLocale(u"ur");
    }
    return std::nullopt;
}

void ensureFallbackFormatting()
{
    // The initialiser of a local static runs once, and concurrent first callers wait for it, so
    // none goes on before the data is installed.
    static const bool installed = [] {
        LocaleFormat::addDateLocale(QStringLiteral("mg"), LocaleFormat::malagasyDateData());
        LocaleFormat::addDateLocale(QStringLiteral("pa_Arab"), LocaleFormat::shahmukhiDateData());
        LocaleFormat::addNumberSymbols(QStringLiteral("mg"), QStringLiteral("en"));
        LocaleFormat::addNumberSymbols(QStringLiteral("pa_Arab"), QStringLiteral("ur"));
        return true;
    }();
    Q_UNUSED(installed);
}

std::shared_ptr<const AppLocalizations> systemLocalizations(const std::optional<AppLocale> &locale)
{
    ensureFallbackFormatting();
    const QList<AppLocale> preferred = locale ? QList<AppLocale>{*locale} : platformPreferredLocales();
    return lookupAppLocalizations(resolveAppLocale(preferred, AppLocalizations::supportedLocales()));
}

std::shared_ptr<const AppLocalizations> systemLocalizations(const std::optional<QLocale> &locale)
{
    // Both branches have the type std::optional<AppLocale>, which selects the overload above
    // instead of calling this one again.
    return systemLocalizations(locale ? std::optional<AppLocale>(AppLocale::fromQLocale(*locale)) : std::nullopt);
}

std::function<QString(const QString &key)> systemTextLookup(const AppUi &ui)
{
    // The lookup keeps a reference to `ui`, which must therefore outlive it.
    return [&ui](const QString &key) { return systemLocalizations(ui.locale())->text(key); };
}

} // namespace wendloper
