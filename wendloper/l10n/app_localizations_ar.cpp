/*
 * Holds the Arabic wording for the appearance settings, the retry action and the file size texts.
 * Getters not overridden here come from AppLocalizationsEn, so an Arabic user sees those in
 * English.
 */
#include "l10n/app_localizations_locales.h"

namespace wendloper::l10n {

QString AppLocalizationsAr::appearanceAutomatic() const { return QStringLiteral("تلقائي"); }
QString AppLocalizationsAr::appearanceDark() const { return QStringLiteral("داكن"); }
QString AppLocalizationsAr::appearanceHighContrast() const { return QStringLiteral("تباين محسّن"); }
QString AppLocalizationsAr::appearanceLight() const { return QStringLiteral("فاتح"); }
QString AppLocalizationsAr::appearanceSaveFailed() const
{
    return QStringLiteral("تم تطبيق المظهر، لكن تعذّر حفظ اختيارك. يُرجى المحاولة مرة أخرى.");
}
QString AppLocalizationsAr::appearanceTitle() const { return QStringLiteral("المظهر"); }
QString AppLocalizationsAr::retryAction() const { return QStringLiteral("إعادة المحاولة"); }
QString AppLocalizationsAr::fileNeedsFastLink(const QString &size, const QString &limit) const
{
    // Both values go in through one arg() call, so a percent sign with a digit inside the size is
    // not taken for a placeholder.
    return QStringLiteral("حجم هذا الملف %1، وحد البلوتوث %2. صِل الجهازين بشبكة Wi-Fi نفسها، ولو دون إنترنت، ثم "
                          "حاول مرة أخرى.")
        .arg(size, limit);
}
QString AppLocalizationsAr::fileSizeBytes(const QString &size) const { return QStringLiteral("%1 بايت").arg(size); }
QString AppLocalizationsAr::fileSizeKilobytes(const QString &size) const
{
    // The number arrives as finished text; only the Arabic unit is added, with no scaling or digit
    // conversion.
    return QStringLiteral("%1 ك.بايت").arg(size);
}
QString AppLocalizationsAr::fileSizeMegabytes(const QString &size) const
{
    return QStringLiteral("%1 م.بايت").arg(size);
}

} // namespace wendloper::l10n
