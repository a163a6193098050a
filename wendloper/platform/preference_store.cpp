/*
 * Implements the typed reads on top of the virtual value(): each getter names the one stored type
 * it accepts, and typed() does the check.
 */
#include "platform/preference_store.h"

namespace wendloper {
namespace {

template<typename T>
std::optional<T> typed(const QVariant &value, QMetaType::Type type)
{
    // Types must match exactly and nothing is converted: a QVariant holding a plain int 5 gives
    // none from getInt, which wants LongLong. An absent key's invalid QVariant fails here too.
    if (value.typeId() != type) {
        return std::nullopt;
    }
    return value.value<T>();
}

} // namespace

std::optional<bool> PreferenceStore::getBool(const QString &key) const
{
    return typed<bool>(value(key), QMetaType::Bool);
}

std::optional<qint64> PreferenceStore::getInt(const QString &key) const
{
    return typed<qint64>(value(key), QMetaType::LongLong);
}

std::optional<double> PreferenceStore::getDouble(const QString &key) const
{
    return typed<double>(value(key), QMetaType::Double);
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    return typed<QString>(value(key), QMetaType::QString);
}

std::optional<QStringList> PreferenceStore::getStringList(const QString &key) const
{
    return typed<QStringList>(value(key), QMetaType::QStringList);
}

} // namespace wendloper
