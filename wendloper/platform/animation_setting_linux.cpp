// On Linux desktops the animation setting lives in the desktop's configuration files: GTK's
// settings.ini ("gtk-enable-animations") and KDE's kdeglobals ("AnimationDurationFactor" of 0).
// The files are read on every question, so a change of the setting counts from the next one.

#include "platform/animation_setting.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <optional>

namespace wendloper::platform {
namespace {

// The value `key` has in the ini file `path`, or none when the file or the key is missing.
std::optional<QString> readIni(const QString &path, const QString &key)
{
    if (!QFileInfo(path).isFile()) {
        return std::nullopt;
    }
    const QSettings file(path, QSettings::IniFormat);
    const QVariant value = file.value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString().trimmed().toLower();
}

class DesktopAnimationSetting final : public AnimationSetting {
public:
    explicit DesktopAnimationSetting(QString configDirectory) : directory_(std::move(configDirectory)) {}

    bool animationsDisabled() noexcept override
    {
        try {
            return query();
        } catch (...) {
            return false;
        }
    }

private:
    bool query() const
    {
        const QDir dir(directory_);
        for (const char *gtk : {"gtk-4.0/settings.ini", "gtk-3.0/settings.ini"}) {
            const std::optional<QString> value =
                readIni(dir.filePath(QLatin1String(gtk)), QStringLiteral("Settings/gtk-enable-animations"));
            if (value) {
                return *value == QLatin1String("false") || *value == QLatin1String("0");
            }
        }
        const std::optional<QString> factor =
            readIni(dir.filePath(QStringLiteral("kdeglobals")), QStringLiteral("KDE/AnimationDurationFactor"));
        bool number = false;
        return factor && factor->toDouble(&number) == 0.0 && number;
    }

    QString directory_;
};

} // namespace

std::unique_ptr<AnimationSetting> createDesktopAnimationSetting(std::string configDirectory)
{
    return std::make_unique<DesktopAnimationSetting>(QString::fromStdString(configDirectory));
}

std::unique_ptr<AnimationSetting> createSystemAnimationSetting()
{
    return createDesktopAnimationSetting(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString());
}

} // namespace wendloper::platform
