#include "l10n/app_localizations.h"

#include "l10n/app_localizations_locales.h"

#include "core/errors.h"

#include <QHash>

namespace wendloper {
namespace {

using Getter = QString (AppLocalizations::*)() const;

const QList<std::pair<QString, Getter>> &keyTable()
{
    static const QList<std::pair<QString, Getter>> table{
        {QStringLiteral("aidCare"), &AppLocalizations::aidCare},
        {QStringLiteral("aidCharging"), &AppLocalizations::aidCharging},
        {QStringLiteral("aidFood"), &AppLocalizations::aidFood},
        {QStringLiteral("aidFoundItem"), &AppLocalizations::aidFoundItem},
        {QStringLiteral("aidLostItem"), &AppLocalizations::aidLostItem},
        {QStringLiteral("aidNeedTitle"), &AppLocalizations::aidNeedTitle},
        {QStringLiteral("aidOfferTitle"), &AppLocalizations::aidOfferTitle},
        {QStringLiteral("aidOther"), &AppLocalizations::aidOther},
        {QStringLiteral("aidSatisfied"), &AppLocalizations::aidSatisfied},
        {QStringLiteral("aidShelter"), &AppLocalizations::aidShelter},
        {QStringLiteral("aidTransport"), &AppLocalizations::aidTransport},
        {QStringLiteral("aidUnavailable"), &AppLocalizations::aidUnavailable},
        {QStringLiteral("aidWater"), &AppLocalizations::aidWater},
        {QStringLiteral("expressBattery"), &AppLocalizations::expressBattery},
        {QStringLiteral("expressComing"), &AppLocalizations::expressComing},
        {QStringLiteral("expressExit"), &AppLocalizations::expressExit},
        {QStringLiteral("expressHelp"), &AppLocalizations::expressHelp},
        {QStringLiteral("expressMedical"), &AppLocalizations::expressMedical},
        {QStringLiteral("expressMeeting"), &AppLocalizations::expressMeeting},
        {QStringLiteral("expressNo"), &AppLocalizations::expressNo},
        {QStringLiteral("expressSafe"), &AppLocalizations::expressSafe},
        {QStringLiteral("expressStay"), &AppLocalizations::expressStay},
        {QStringLiteral("expressWater"), &AppLocalizations::expressWater},
        {QStringLiteral("expressWhere"), &AppLocalizations::expressWhere},
        {QStringLiteral("expressYes"), &AppLocalizations::expressYes},
        {QStringLiteral("appearanceAutomatic"), &AppLocalizations::appearanceAutomatic},
        {QStringLiteral("appearanceDark"), &AppLocalizations::appearanceDark},
        {QStringLiteral("appearanceHighContrast"), &AppLocalizations::appearanceHighContrast},
        {QStringLiteral("appearanceLight"), &AppLocalizations::appearanceLight},
        {QStringLiteral("appearanceSaveFailed"), &AppLocalizations::appearanceSaveFailed},
        {QStringLiteral("appearanceTitle"), &AppLocalizations::appearanceTitle},
        {QStringLiteral("app_intro"), &AppLocalizations::app_intro},
        {QStringLiteral("error"), &AppLocalizations::error},
        {QStringLiteral("error_bluetooth"), &AppLocalizations::error_bluetooth},
        {QStringLiteral("error_connection"), &AppLocalizations::error_connection},
        {QStringLiteral("error_database"), &AppLocalizations::error_database},
        {QStringLiteral("error_encryption"), &AppLocalizations::error_encryption},
        {QStringLiteral("error_permission"), &AppLocalizations::error_permission},
        {QStringLiteral("protectedModeDescription"), &AppLocalizations::protectedModeDescription},
        {QStringLiteral("protectedModeTitle"), &AppLocalizations::protectedModeTitle},
        {QStringLiteral("retryAction"), &AppLocalizations::retryAction},
        {QStringLiteral("startAction"), &AppLocalizations::startAction},
        {QStringLiteral("startupErrorBody"), &AppLocalizations::startupErrorBody},
        {QStringLiteral("startupErrorTitle"), &AppLocalizations::startupErrorTitle},
        {QStringLiteral("startupOpening"), &AppLocalizations::startupOpening},
        {QStringLiteral("welcome_title"), &AppLocalizations::welcome_title},
    };
    return table;
}

} // namespace

const QList<AppLocale> &AppLocalizations::supportedLocales()
{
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

QString AppLocalizations::text(const QString &key) const
{
    for (const auto &[name, getter] : keyTable()) {
        if (name == key) {
            return (this->*getter)();
        }
    }
    return key;
}

QVariantMap AppLocalizations::texts() const
{
    QVariantMap map;
    for (const auto &[name, getter] : keyTable()) {
        map.insert(name, (this->*getter)());
    }
    return map;
}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const AppLocale &locale)
{
    QString catalogue = locale.languageCode;
    if (locale.languageCode == u"pa" && locale.scriptCode == u"Arab") {
        catalogue = QStringLiteral("pa_Arab");
    } else if (locale.languageCode == u"pt" && locale.countryCode == u"BR") {
        catalogue = QStringLiteral("pt_BR");
    } else if (locale.languageCode == u"zh" && (locale.countryCode == u"CN" || locale.countryCode == u"TW")) {
        catalogue = QStringLiteral("zh_") + locale.countryCode;
    }
    if (std::shared_ptr<const AppLocalizations> found = l10n::createCatalogue(catalogue)) {
        return found;
    }
    throw wendl::ArgumentError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"")
                               + locale.name()
                               + QStringLiteral("\". This is likely an issue with the localizations generation "
                                                "tool. Please report it with a reproducible sample and the "
                                                "generator's configuration."));
}

} // namespace wendloper
