/*
 * Resolves language, script and country codes to a shared text catalogue, and reads texts from a
 * catalogue by key name. The delegate and the locale overload both end in the three-code lookup,
 * which replaces deprecated codes, chooses a catalogue name and has createCatalogue build it, or
 * raises ArgumentError. A loaded catalogue is kept as a property on a QML singleton, where of()
 * finds it again for an object of the same engine. Reads by name scan the getter and method tables
 * and call through their pointers, so a subclass answers with its own wording.
 */
#include "l10n/generated/app_localizations.h"

#include "l10n/generated/app_localizations_keys.h"
#include "l10n/generated/app_localizations_locales.h"

#include "core/errors.h"

#include <QQmlEngine>
#include <QtQml/qqml.h>

namespace wendloper {
namespace {

// The 41 language codes with a catalogue class, in the order the lookup tries them.
constexpr std::array<std::u16string_view, 41> supportedLanguages{
    u"ar", u"bn", u"cs", u"de", u"el", u"en", u"es", u"fa", u"fi", u"fil", u"fr", u"he", u"hi", u"hu",
    u"id", u"it", u"ja", u"ka", u"ko", u"mg", u"mr", u"ms", u"my", u"nb", u"ne", u"nl", u"pa", u"pl",
    u"pt", u"ro", u"ru", u"sv", u"sw", u"ta", u"te", u"th", u"tr", u"uk", u"ur", u"vi", u"zh",
};

// The property of the localization scope object that holds its loaded catalogue.
constexpr char scopeProperty[] = "_wendlCatalogue";

// The current code of a raw language code: the deprecated codes of the registry are replaced.
// The table is lower case, so a code in another case stays as it is and is not supported.
QString currentLanguage(QStringView code)
{
    // Only a code that is already lower case is mapped: "iw" becomes "he", while "IW" stays "IW"
    // and then matches no supported language.
    return code == code.toString().toLower() ? AppLocale::canonicalLanguage(code) : code.toString();
}

QString currentCountry(QStringView code)
{
    // The mirror of currentLanguage for countries: "br" is not raised to "BR", so "pt" with "br"
    // gets the plain "pt" catalogue.
    return code == code.toString().toUpper() ? AppLocale::canonicalCountry(code) : code.toString();
}

// Compares whole codes, case included, so a joined name such as "pt_BR" does not match. Pass the
// result of currentLanguage, not the raw code.
bool isSupportedLanguage(QStringView current)
{
    for (std::u16string_view code : supportedLanguages) {
        if (current == QStringView(code)) {
            return true;
        }
    }
    return false;
}

bool fits(const QVariant &value, l10n::ParamType type)
{
    switch (type) {
    case l10n::ParamType::int_: {
        bool ok = false;
        value.toLongLong(&ok);
        // The text "5" converts to a number, so the type is tested too and a QString is refused
        // where a method expects an integer.
        return ok && value.typeId() != QMetaType::QString;
    }
    case l10n::ParamType::text:
        // This asks whether the type can convert, so a number passes as text, while an invalid
        // QVariant does not.
        return value.canConvert<QString>();
    case l10n::ParamType::any:
        return true;
    }
    return false;
}

} // namespace

const QList<AppLocale> &AppLocalizations::supportedLocales()
{
    // Built once, on the first call. The parse result is dereferenced unchecked, so each code
    // listed here must have a language part.
    static const QList<AppLocale> locales = [] {
        QList<AppLocale> list;
        for (const char *code : {"ar", "bn", "cs", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "he", "hi", "hu",
                                 "id", "it", "ja", "ka", "ko", "mg", "mr", "ms", "my", "nb", "ne", "nl", "pa",
                                 "pa_Arab", "pl", "pt", "pt_BR", "ro", "ru", "sv", "sw", "ta", "te", "th", "tr",
                                 "uk", "ur", "vi", "zh_CN", "zh_TW", "zh"}) {
            list.append(*AppLocale::parse(QString::fromLatin1(code)));
        }
        return list;
    }();
    return locales;
}

const AppLocalizationsDelegate &AppLocalizations::delegate()
{
    static const AppLocalizationsDelegate instance;
    return instance;
}

std::shared_ptr<const AppLocalizations> AppLocalizations::of(const QObject *context)
{
    if (!context) {
        return nullptr;
    }
    QQmlEngine *engine = qmlEngine(context);
    if (!engine) {
        // The caller may pass the engine itself instead of an object living in it, so the context
        // is tried as an engine when it has none of its own.
        engine = qobject_cast<QQmlEngine *>(const_cast<QObject *>(context));
    }
    const int typeId = engine ? qmlTypeId("Wendloper", 1, 0, "Localization") : -1;
    if (typeId < 0) {
        return nullptr;
    }
    const QObject *scope = engine->singletonInstance<QObject *>(typeId);
    // A scope without the property, or with a value of another type, also gives nullptr, so
    // callers must handle null even when the singleton exists.
    return scope ? scope->property(scopeProperty).value<std::shared_ptr<const AppLocalizations>>() : nullptr;
}

QString AppLocalizations::text(QStringView key) const
{
    for (const l10n::GetterEntry &entry : l10n::getterTable()) {
        if (entry.name == key) {
            return (this->*entry.getter)();
        }
    }
    // Handing back the key keeps a missing text visible on screen. message() differs here and
    // returns none for an unknown name.
    return key.toString();
}

QVariantMap AppLocalizations::texts() const
{
    QVariantMap map;
    for (const l10n::GetterEntry &entry : l10n::getterTable()) {
        map.insert(entry.name.toString(), (this->*entry.getter)());
    }
    return map;
}

std::optional<QString> AppLocalizations::message(QStringView key, const QVariantList &arguments) const
{
    for (const l10n::MethodEntry &entry : l10n::methodTable()) {
        if (entry.name != key) {
            continue;
        }
        // The count must be checked before the loop below, which indexes the arguments by
        // parameter position. A wrong count ends the search, so a name cannot be overloaded by
        // number of arguments.
        if (static_cast<std::size_t>(arguments.size()) != entry.params.size()) {
            return std::nullopt;
        }
        qsizetype i = 0;
        for (l10n::ParamType type : entry.params) {
            if (!fits(arguments[i++], type)) {
                return std::nullopt;
            }
        }
        return entry.call(*this, arguments);
    }
    return std::nullopt;
}

std::function<QString(const QVariant &)> AppLocalizations::peerAge() const
{
    // The callable owns its catalogue, so it outlives the scope that handed it out.
    return [catalogue = shared_from_this()](const QVariant &age) { return catalogue->peerAge(age); };
}

std::shared_ptr<const AppLocalizations> AppLocalizationsDelegate::load(const AppLocale &locale) const
{
    return lookupAppLocalizations(locale);
}

bool AppLocalizationsDelegate::isSupported(const AppLocale &locale) const
{
    return isSupported(locale.languageCode);
}

// Uses the same code replacement as the lookup, so both agree: "iw" is supported and loads "he".
// Script and country play no part, because an unknown region falls back to its language.
bool AppLocalizationsDelegate::isSupported(QStringView languageCode) const
{
    return isSupportedLanguage(currentLanguage(languageCode));
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const AppLocale &locale)
{
    return lookupAppLocalizations(locale.languageCode, locale.scriptCode, locale.countryCode);
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(QStringView languageCode, QStringView scriptCode,
                                                                QStringView countryCode)
{
    const QString language = currentLanguage(languageCode);
    const QString country = currentCountry(countryCode);
    QString name;
    // Regional catalogues are tried before the plain language, otherwise "pt" would match first
    // and hide "pt_BR". "zh" with "TW" gives "zh_TW", but "zh" with "HK" gives "zh", and so does
    // script "Hant" without a country.
    if (language == u"pa" && scriptCode == u"Arab") {
        name = QStringLiteral("pa_Arab");
    } else if (language == u"pt" && country == u"BR") {
        name = QStringLiteral("pt_BR");
    } else if (language == u"zh" && (country == u"CN" || country == u"TW")) {
        name = QStringLiteral("zh_") + country;
    } else if (isSupportedLanguage(language)) {
        name = language;
    }
    if (std::shared_ptr<const AppLocalizations> found = name.isEmpty() ? nullptr : l10n::createCatalogue(name)) {
        return found;
    }
    // The message shows the codes as they were passed in, before replacement, and leaves out empty
    // ones: "xx" with country "YY" reads "xx_YY".
    QStringList codes{languageCode.toString()};
    if (!scriptCode.isEmpty()) {
        codes.append(scriptCode.toString());
    }
    if (!countryCode.isEmpty()) {
        codes.append(countryCode.toString());
    }
    wendl::raise<wendl::ArgumentError>(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") + codes.join(u'_')
        + QStringLiteral("\". This is likely an issue with the localizations generation tool. Please report it "
                         "with a reproducible sample and the generator's configuration."));
}

} // namespace wendloper
