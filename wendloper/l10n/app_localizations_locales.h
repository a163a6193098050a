/*
 * Declares the concrete catalogue classes and the factory that picks one by name. English
 * implements the full interface, and Arabic derives from it to replace just the texts it has. The
 * locale name is passed up through the constructors to the base class, separately from the
 * wording.
 */
#pragma once

#include "l10n/app_localizations.h"

namespace wendloper::l10n {

// The catalogue with this name ("en", "pa_Arab", "zh_TW"), or nullptr when there is none.
std::shared_ptr<const AppLocalizations> createCatalogue(const QString &name);

// Overrides all the pure virtual texts of the base, which is what makes it and its subclass
// constructible. A new pure virtual text needs an override here, or createCatalogue no longer
// compiles.
class AppLocalizationsEn : public AppLocalizations {
public:
    // The name does not select any wording: built with "de", the object reports "de" from
    // localeName() and still answers aidFood() with "Food".
    explicit AppLocalizationsEn(QString localeName = QStringLiteral("en")) : AppLocalizations(std::move(localeName)) {}

    QString aidCare() const override;
    QString aidCharging() const override;
    QString aidFood() const override;
    QString aidFoundItem() const override;
    QString aidLostItem() const override;
    QString aidNeedTitle() const override;
    QString aidOfferTitle() const override;
    QString aidOther() const override;
    QString aidSatisfied() const override;
    QString aidShelter() const override;
    QString aidTransport() const override;
    QString aidUnavailable() const override;
    QString aidWater() const override;
    QString expressBattery() const override;
    QString expressComing() const override;
    QString expressExit() const override;
    QString expressHelp() const override;
    QString expressMedical() const override;
    QString expressMeeting() const override;
    QString expressNo() const override;
    QString expressSafe() const override;
    QString expressStay() const override;
    QString expressWater() const override;
    QString expressWhere() const override;
    QString expressYes() const override;
    QString appearanceAutomatic() const override;
    QString appearanceDark() const override;
    QString appearanceHighContrast() const override;
    QString appearanceLight() const override;
    QString appearanceSaveFailed() const override;
    QString appearanceTitle() const override;
    QString app_intro() const override;
    QString error() const override;
    QString error_bluetooth() const override;
    QString error_connection() const override;
    QString error_database() const override;
    QString error_encryption() const override;
    QString error_permission() const override;
    QString protectedModeDescription() const override;
    QString protectedModeTitle() const override;
    QString retryAction() const override;
    QString startAction() const override;
    QString startupErrorBody() const override;
    QString startupErrorTitle() const override;
    QString startupOpening() const override;
    QString welcome_title() const override;
    QString fileNeedsFastLink(const QString &size, const QString &limit) const override;
    QString fileSizeBytes(const QString &size) const override;
    QString fileSizeKilobytes(const QString &size) const override;
    QString fileSizeMegabytes(const QString &size) const override;
};

// Deriving from the English class instead of the abstract base lets a translation be partial.
class AppLocalizationsAr : public AppLocalizationsEn {
public:
    // The name is fixed here because the parent's default would make an Arabic catalogue report
    // "en", and formats would follow that.
    AppLocalizationsAr() : AppLocalizationsEn(QStringLiteral("ar")) {}

    // To translate a further text, declare its override here and define it in the Arabic source
    // file. Without the declaration the English text stays in use; "override" makes the compiler
    // reject a signature that differs from the base.
    QString appearanceAutomatic() const override;
    QString appearanceDark() const override;
    QString appearanceHighContrast() const override;
    QString appearanceLight() const override;
    QString appearanceSaveFailed() const override;
    QString appearanceTitle() const override;
    QString retryAction() const override;
    QString fileNeedsFastLink(const QString &size, const QString &limit) const override;
    QString fileSizeBytes(const QString &size) const override;
    QString fileSizeKilobytes(const QString &size) const override;
    QString fileSizeMegabytes(const QString &size) const override;
};

} // namespace wendloper::l10n
