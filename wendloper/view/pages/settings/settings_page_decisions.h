#pragma once

// The settings page's pure decisions: the nickname check, when the profile may be saved, the
// version text and the two choices' entries.

#include <QString>
#include <QVariantList>

#include <optional>

namespace wendloper {

// The application's name, version and build number as the platform gives them.
struct PackageInfo {
    QString name;
    QString version;
    QString buildNumber;
};

// The catalogue key of the nickname field's error: empty for none.
QString settingsNicknameError(const QString &fieldText);

// "Save Changes": no nickname error, at least 3 code units of sanitised nickname and an age text
// that is empty or a whole number from 1 to 120.
bool settingsSaveAllowed(const QString &fieldText, const QString &ageText);

// The version, "+" and the build number when there is one; "—" without information.
QString settingsVersionText(const std::optional<PackageInfo> &info);

// The licence page's name and version: "Wendloper" and no version without information.
QString settingsLicenceName(const std::optional<PackageInfo> &info);

// The choices' entries in order: maps of value and catalogue key.
QVariantList notificationCooldownChoices();
QVariantList messageRetentionChoices();

} // namespace wendloper
