#pragma once

#include "platform/preference_store.h"

#include <QSettings>

#include <memory>

namespace wendloper {

// The preference store over QSettings in an INI file. INI files keep only text, so each value
// is written as a typed text ("b:true", "i:42", "d:0.5", "s:text", "l:" and a JSON list) and
// read back with its type; a value in any other form reads as absent.
class SettingsPreferenceStore : public PreferenceStore {
public:
    explicit SettingsPreferenceStore(const QString &filePath);
    ~SettingsPreferenceStore() override;

    // The file in the user's application configuration directory.
    static QString defaultFilePath();

    QVariant value(const QString &key) const override;
    QStringList keys() const override;
    QCoro::Task<bool> remove(QString key) override;
    QCoro::Task<bool> reload() override;

    static QString encode(const QVariant &value);
    static QVariant decode(const QString &text);

protected:
    QCoro::Task<bool> write(QString key, QVariant value) override;

private:
    bool commit();

    std::unique_ptr<QSettings> settings_;
};

} // namespace wendloper
