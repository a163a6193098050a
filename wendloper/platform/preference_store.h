#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace wendloper {

// The key-value store of user settings. Values keep their type across restarts: a bool written
// is read back as a bool, never as the text "true". Reads are synchronous from the store's
// loaded state; writes, removal and reload report whether they reached permanent storage.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // The stored value with its type (bool, qint64, double, QString or QStringList), or an
    // invalid QVariant when the key is absent or unreadable.
    virtual QVariant value(const QString &key) const = 0;
    virtual QStringList keys() const = 0;
    bool contains(const QString &key) const { return value(key).isValid(); }

    // Typed reads: none when the key is absent or holds another type.
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;

    QCoro::Task<bool> setBool(const QString &key, bool value) { return write(key, QVariant(value)); }
    QCoro::Task<bool> setInt(const QString &key, qint64 value) { return write(key, QVariant(value)); }
    QCoro::Task<bool> setDouble(const QString &key, double value) { return write(key, QVariant(value)); }
    QCoro::Task<bool> setString(const QString &key, const QString &value) { return write(key, QVariant(value)); }
    QCoro::Task<bool> setStringList(const QString &key, const QStringList &value)
    {
        return write(key, QVariant(value));
    }
    // Removing an absent key succeeds.
    virtual QCoro::Task<bool> remove(QString key) = 0;
    // Re-reads permanent storage, so that changes made by another process become visible.
    virtual QCoro::Task<bool> reload() = 0;

protected:
    // `value` is one of the five supported types.
    virtual QCoro::Task<bool> write(QString key, QVariant value) = 0;
};

} // namespace wendloper
