#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace wendloper {

class PreferenceStore;

// Typed reads that tell an absent key from a value of another type: none when the key is absent,
// FormatError "Invalid stored preference: <key>" when it holds another type.
std::optional<QString> storedText(const PreferenceStore &preferences, const QString &key);
std::optional<bool> storedBool(const PreferenceStore &preferences, const QString &key);
std::optional<qint64> storedInt(const PreferenceStore &preferences, const QString &key);
std::optional<QStringList> storedTextList(const PreferenceStore &preferences, const QString &key);

} // namespace wendloper
