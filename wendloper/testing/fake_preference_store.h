#pragma once

#include "platform/preference_store.h"

#include "core/async.h"

#include <QList>
#include <QMap>

#include <optional>
#include <utility>

namespace wendloper {

// A preference store in memory for tests: writes can be made to fail and to wait until
// released, and every attempted write is recorded in order.
class FakePreferenceStore : public PreferenceStore {
public:
    FakePreferenceStore() = default;
    explicit FakePreferenceStore(QMap<QString, QVariant> values) : values_(std::move(values)) {}

    QVariant value(const QString &key) const override { return values_.value(key); }
    QStringList keys() const override { return values_.keys(); }
    QCoro::Task<bool> remove(QString key) override;
    QCoro::Task<bool> reload() override;

    // Stores a value of any type as it is, bypassing the typed writes (for unreadable values).
    void put(const QString &key, const QVariant &value) { values_.insert(key, value); }

    // Writes and removals fail (and change nothing) while set.
    void setFailWrites(bool fail) { failWrites_ = fail; }
    // Writes of `key` alone fail while set; none clears it.
    void setFailingKey(std::optional<QString> key) { failingKey_ = std::move(key); }
    // Writes wait until release() while held.
    void hold();
    void release();

    // Every attempted write in call order, as (key, value).
    const QList<std::pair<QString, QVariant>> &writes() const { return writes_; }
    int reloads() const { return reloads_; }

protected:
    QCoro::Task<bool> write(QString key, QVariant value) override;

private:
    QCoro::Task<> waitIfHeld();

    QMap<QString, QVariant> values_;
    QList<std::pair<QString, QVariant>> writes_;
    bool failWrites_ = false;
    int reloads_ = 0;
    std::optional<QString> failingKey_;
    std::optional<wendl::Completer<void>> gate_;
};

} // namespace wendloper
