/*
 * Each typed reader passes its own Qt type id to one shared template, which keeps three outcomes
 * apart: absent, wrong type and present.
 */
#include "service/core/stored_preference.h"

#include "platform/preference_store.h"

#include "core/errors.h"

#include <QVariant>

namespace wendloper {
namespace {

template<typename T>
std::optional<T> stored(const PreferenceStore &preferences, const QString &key, QMetaType::Type type)
{
    const QVariant value = preferences.value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    // The type must match exactly, because value() would otherwise convert: the text "5" read as a
    // number would give 5 instead of an error. A stored empty string passes and comes back as a
    // present, empty value.
    if (value.typeId() != type) {
        wendl::raise<wendl::FormatError>(QStringLiteral("Invalid stored preference: ") + key);
    }
    return value.value<T>();
}

} // namespace

std::optional<QString> storedText(const PreferenceStore &preferences, const QString &key)
{
    return stored<QString>(preferences, key, QMetaType::QString);
}

std::optional<bool> storedBool(const PreferenceStore &preferences, const QString &key)
{
    return stored<bool>(preferences, key, QMetaType::Bool);
}

std::optional<qint64> storedInt(const PreferenceStore &preferences, const QString &key)
{
    return stored<qint64>(preferences, key, QMetaType::LongLong);
}

std::optional<QStringList> storedTextList(const PreferenceStore &preferences, const QString &key)
{
    return stored<QStringList>(preferences, key, QMetaType::QStringList);
}

} // namespace wendloper
