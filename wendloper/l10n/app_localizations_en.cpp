/*
 * Supplies the English wording of the catalogue, which is also the fallback for other locales.
 * createCatalogue hands out this class under the names of locales that have no class of their own,
 * and AppLocalizationsAr inherits what it does not override. A change to a text here therefore
 * shows up well beyond the "en" locale. The getters return constant literals; the file texts alone
 * fill in arguments.
 */
#include "l10n/app_localizations_locales.h"

namespace wendloper::l10n {

QString AppLocalizationsEn::aidCare() const { return QStringLiteral("Care and medicines"); }
QString AppLocalizationsEn::aidCharging() const { return QStringLiteral("Charging"); }
QString AppLocalizationsEn::aidFood() const { return QStringLiteral("Food"); }
QString AppLocalizationsEn::aidFoundItem() const { return QStringLiteral("Found item"); }
QString AppLocalizationsEn::aidLostItem() const { return QStringLiteral("Lost item"); }
QString AppLocalizationsEn::aidNeedTitle() const { return QStringLiteral("Need"); }
QString AppLocalizationsEn::aidOfferTitle() const { return QStringLiteral("Offer"); }
QString AppLocalizationsEn::aidOther() const { return QStringLiteral("Other"); }
// The wording speaks of a need, so it does not suit an offer that has been taken up;
// aidUnavailable is neutral between the two.
QString AppLocalizationsEn::aidSatisfied() const { return QStringLiteral("Need met"); }
QString AppLocalizationsEn::aidShelter() const { return QStringLiteral("Shelter"); }
QString AppLocalizationsEn::aidTransport() const { return QStringLiteral("Transport or carpool"); }
QString AppLocalizationsEn::aidUnavailable() const { return QStringLiteral("No longer available"); }
QString AppLocalizationsEn::aidWater() const { return QStringLiteral("Water"); }
// The express texts are complete phrases without arguments, so a translation can order its words
// freely.
QString AppLocalizationsEn::expressBattery() const { return QStringLiteral("My battery is low"); }
QString AppLocalizationsEn::expressComing() const { return QStringLiteral("I'm on my way"); }
QString AppLocalizationsEn::expressExit() const { return QStringLiteral("I'm looking for an exit"); }
QString AppLocalizationsEn::expressHelp() const { return QStringLiteral("I need help"); }
QString AppLocalizationsEn::expressMedical() const { return QStringLiteral("I need medical care"); }
// Names no place, since the getter has nothing to insert; sender and receiver must already have
// agreed on one.
QString AppLocalizationsEn::expressMeeting() const { return QStringLiteral("Meet at the agreed place"); }
QString AppLocalizationsEn::expressNo() const { return QStringLiteral("No"); }
QString AppLocalizationsEn::expressSafe() const { return QStringLiteral("I'm safe"); }
QString AppLocalizationsEn::expressStay() const { return QStringLiteral("Stay where you are"); }
QString AppLocalizationsEn::expressWater() const { return QStringLiteral("I need water"); }
QString AppLocalizationsEn::expressWhere() const { return QStringLiteral("Where are you?"); }
QString AppLocalizationsEn::expressYes() const { return QStringLiteral("Yes"); }
QString AppLocalizationsEn::appearanceAutomatic() const { return QStringLiteral("Automatic"); }
QString AppLocalizationsEn::appearanceDark() const { return QStringLiteral("Dark"); }
// The visible wording differs from the key, so searching the sources for "high contrast" does not
// find this label.
QString AppLocalizationsEn::appearanceHighContrast() const { return QStringLiteral("Enhanced contrast"); }
QString AppLocalizationsEn::appearanceLight() const { return QStringLiteral("Light"); }
// Fits only the case where the new theme is already in effect and just storing the choice failed.
// If the theme was not applied, the first half would be untrue.
QString AppLocalizationsEn::appearanceSaveFailed() const
{
    return QStringLiteral("Theme applied, but your choice could not be saved. Please try again.");
}
QString AppLocalizationsEn::appearanceTitle() const { return QStringLiteral("Appearance"); }
QString AppLocalizationsEn::error() const { return QStringLiteral("Error"); }
// The error texts take no arguments, so details of a failure cannot reach the user through them.
// Most add what to do next.
QString AppLocalizationsEn::error_bluetooth() const { return QStringLiteral("Bluetooth is unavailable. Check its settings."); }
QString AppLocalizationsEn::error_connection() const { return QStringLiteral("Connection failed. Please try again."); }
// Worded for a failed write; it tells the user that data was not saved.
QString AppLocalizationsEn::error_database() const { return QStringLiteral("Unable to save data. Please try again."); }
QString AppLocalizationsEn::error_encryption() const { return QStringLiteral("Unable to secure the connection. Pair again."); }
QString AppLocalizationsEn::error_permission() const { return QStringLiteral("Permission is required to continue."); }
QString AppLocalizationsEn::retryAction() const { return QStringLiteral("Retry"); }
QString AppLocalizationsEn::app_intro() const
{
    // The compiler joins the adjacent literals with nothing between them, so the space that ends
    // the first piece is needed to keep "even" and "without" apart.
    return QStringLiteral("Exchange messages and files without Internet. Your messages travel from phone to phone, even "
                          "without a network.");
}
QString AppLocalizationsEn::protectedModeDescription() const
{
    // As in app_intro, a piece that is followed by another must end with a space.
    return QStringLiteral("You choose who can contact you. Add each person by comparing the code together, in person. "
                          "Then exchange messages, photos, voice notes and documents without Internet. Your profile "
                          "stays hidden from everyone else.");
}
QString AppLocalizationsEn::protectedModeTitle() const { return QStringLiteral("Your contacts, your space"); }
QString AppLocalizationsEn::startAction() const { return QStringLiteral("Get started"); }
QString AppLocalizationsEn::startupErrorBody() const
{
    return QStringLiteral("A service could not start. Please restart the app.");
}
QString AppLocalizationsEn::startupErrorTitle() const { return QStringLiteral("Unable to start"); }
// The escape is the single ellipsis character, not three dots; a comparison with "..." would fail.
QString AppLocalizationsEn::startupOpening() const { return QStringLiteral("Opening Wendloper\u2026"); }
QString AppLocalizationsEn::welcome_title() const { return QStringLiteral("Welcome to Wendloper!"); }
QString AppLocalizationsEn::fileNeedsFastLink(const QString &size, const QString &limit) const
{
    // Size and limit are inserted as given, unit included: "12 MB" and "5 MB" give "This file is
    // 12 MB; the Bluetooth limit is 5 MB." A translation may swap %1 and %2, since they are
    // matched by number.
    return QStringLiteral("This file is %1; the Bluetooth limit is %2. Connect both devices to the same Wi-Fi, even "
                          "without Internet, then try again.")
        .arg(size, limit);
}
// The caller picks the unit and does the division and rounding; these three methods only append
// the unit, so "1.5" becomes "1.5 MB" in the last one.
QString AppLocalizationsEn::fileSizeBytes(const QString &size) const { return QStringLiteral("%1 B").arg(size); }
QString AppLocalizationsEn::fileSizeKilobytes(const QString &size) const { return QStringLiteral("%1 KB").arg(size); }
QString AppLocalizationsEn::fileSizeMegabytes(const QString &size) const { return QStringLiteral("%1 MB").arg(size); }

} // namespace wendloper::l10n
