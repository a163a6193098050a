#include "view/pages/settings/settings_page_decisions.h"

#include "features/social/nickname_rules.h"
#include "service/account/login_controller.h"
#include "view/pages/onboarding/login_page_model.h"

#include <QVariantMap>

namespace wendloper {

QString settingsNicknameError(const QString &fieldText)
{
    return checkNickname(fieldText).errorKey;
}

bool settingsSaveAllowed(const QString &fieldText, const QString &ageText)
{
    if (!settingsNicknameError(fieldText).isEmpty()) {
        return false;
    }
    if (wendl::sanitizeNickname(fieldText, LoginController::kNicknameLimit).size() < 3) {
        return false;
    }
    if (ageText.isEmpty()) {
        return true;
    }
    bool ok = false;
    const int age = ageText.toInt(&ok);
    return ok && age >= 1 && age <= 120;
}

QString settingsVersionText(const std::optional<PackageInfo> &info)
{
    if (!info || info->version.isEmpty()) {
        return QStringLiteral("\u2014");
    }
    return info->buildNumber.isEmpty() ? info->version : info->version + QLatin1Char('+') + info->buildNumber;
}

QString settingsLicenceName(const std::optional<PackageInfo> &info)
{
    return info && !info->name.isEmpty() ? info->name : QStringLiteral("Wendloper");
}

namespace {

template<typename Value>
QVariantList choices(std::initializer_list<std::pair<Value, const char *>> entries)
{
    QVariantList list;
    for (const auto &[value, key] : entries) {
        list.append(QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("key"), QString::fromLatin1(key)}});
    }
    return list;
}

} // namespace

QVariantList notificationCooldownChoices()
{
    return choices<int>({{1, "one_minute"}, {5, "five_minutes"}, {15, "fifteen_minutes"}, {60, "one_hour"}});
}

QVariantList messageRetentionChoices()
{
    return choices<QString>({{QStringLiteral("10"), "keep_last_10_messages"},
                             {QStringLiteral("30"), "keep_last_30_messages"},
                             {QStringLiteral("50"), "keep_last_50_messages"},
                             {QStringLiteral("100"), "keep_last_100_messages"},
                             {QStringLiteral("unlimited"), "keep_all_messages"}});
}

} // namespace wendloper
