#pragma once

#include "l10n/app_locale.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace wendloper {

// The text catalogue of one locale: one getter per key. Each locale is a subclass in its own
// source file (app_localizations_<locale>.cpp); instances are immutable and shared freely.
class AppLocalizations {
public:
    explicit AppLocalizations(QString localeName) : localeName_(std::move(localeName)) {}
    virtual ~AppLocalizations() = default;

    // The locale name that number and date formats are made for ("en", "pa_Arab", "zh_TW").
    const QString &localeName() const { return localeName_; }

    // The 45 locales, in the order the application declares them to the UI.
    static const QList<AppLocale> &supportedLocales();

    // The text of a key by name (for screens and for services that are handed keys); the key
    // itself when the catalogue has no such key.
    QString text(const QString &key) const;
    // Every key with its text, for screens that bind to the catalogue.
    QVariantMap texts() const;

    virtual QString aidCare() const = 0;
    virtual QString aidCharging() const = 0;
    virtual QString aidFood() const = 0;
    virtual QString aidFoundItem() const = 0;
    virtual QString aidLostItem() const = 0;
    virtual QString aidNeedTitle() const = 0;
    virtual QString aidOfferTitle() const = 0;
    virtual QString aidOther() const = 0;
    virtual QString aidSatisfied() const = 0;
    virtual QString aidShelter() const = 0;
    virtual QString aidTransport() const = 0;
    virtual QString aidUnavailable() const = 0;
    virtual QString aidWater() const = 0;
    virtual QString expressBattery() const = 0;
    virtual QString expressComing() const = 0;
    virtual QString expressExit() const = 0;
    virtual QString expressHelp() const = 0;
    virtual QString expressMedical() const = 0;
    virtual QString expressMeeting() const = 0;
    virtual QString expressNo() const = 0;
    virtual QString expressSafe() const = 0;
    virtual QString expressStay() const = 0;
    virtual QString expressWater() const = 0;
    virtual QString expressWhere() const = 0;
    virtual QString expressYes() const = 0;
    virtual QString appearanceAutomatic() const = 0;
    virtual QString appearanceDark() const = 0;
    virtual QString appearanceHighContrast() const = 0;
    virtual QString appearanceLight() const = 0;
    virtual QString appearanceSaveFailed() const = 0;
    virtual QString appearanceTitle() const = 0;
    virtual QString app_intro() const = 0;
    virtual QString error() const = 0;
    virtual QString error_bluetooth() const = 0;
    virtual QString error_connection() const = 0;
    virtual QString error_database() const = 0;
    virtual QString error_encryption() const = 0;
    virtual QString error_permission() const = 0;
    virtual QString protectedModeDescription() const = 0;
    virtual QString protectedModeTitle() const = 0;
    virtual QString retryAction() const = 0;
    virtual QString startAction() const = 0;
    virtual QString startupErrorBody() const = 0;
    virtual QString startupErrorTitle() const = 0;
    virtual QString startupOpening() const = 0;
    virtual QString welcome_title() const = 0;

    // Texts with arguments (not reachable through text()).
    virtual QString fileNeedsFastLink(const QString &size, const QString &limit) const = 0;
    virtual QString fileSizeBytes(const QString &size) const = 0;
    virtual QString fileSizeKilobytes(const QString &size) const = 0;
    virtual QString fileSizeMegabytes(const QString &size) const = 0;

private:
    QString localeName_;
};

// The catalogue of a resolved locale: the Shahmukhi one for "pa" with script "Arab", Brazilian
// Portuguese for pt_BR, simplified or traditional Chinese for zh_CN or zh_TW, otherwise the one
// of the locale's language. A language without a catalogue throws ArgumentError.
std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const AppLocale &locale);

} // namespace wendloper
