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

} // namespace wendloper::l10n
