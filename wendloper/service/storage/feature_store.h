#pragma once

#include "core/errors.h"
#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class DatabaseService;
class DatabaseTransaction;

// Raised by a guarded commit whose guard says no, before or after its writes (which are then
// rolled back). Callers of a guarded commit catch exactly this type.
class FeatureAdmissionCancelled : public wendl::WendlError {
public:
    explicit FeatureAdmissionCancelled(QString message = QStringLiteral("Feature admission cancelled"))
        : WendlError(std::move(message))
    {
    }
    const char *typeName() const noexcept override { return "FeatureAdmissionCancelled"; }
};

// One row of feature_records.
struct FeatureRecord {
    QString nameSpace;
    QString id;
    QString data;
    // Milliseconds since the Unix epoch of the last write.
    std::int64_t updated = 0;

    bool operator==(const FeatureRecord &) const = default;
};

// The shared namespaced record store over feature_records: records addressed by (namespace, id)
// that hold one opaque text each. A plain object; any number may share one DatabaseService.
// SQLite errors reach the caller unchanged; every call fails with "Database service is closed"
// once the service is closed.
class FeatureStore {
public:
    using Records = wendl::OrderedMap<QString, QString>;
    using Guard = std::function<bool()>;

    explicit FeatureStore(DatabaseService &database) : database_(database) {}

    DatabaseService &database() const { return database_; }

    QCoro::Task<std::optional<QString>> read(QString nameSpace, QString id);
    // Inserts or replaces the record, stamped with the current time.
    QCoro::Task<> put(QString nameSpace, QString id, QString data);
    // Rewrites the data of an existing record in place, stamped with the current time: one page
    // changes, where a replace also rewrites the key's index entry. False when there is no record.
    QCoro::Task<bool> update(QString nameSpace, QString id, QString data);
    // Removing a missing record is no error.
    QCoro::Task<> remove(QString nameSpace, QString id);
    // Every record of the namespace, oldest `updated` first.
    QCoro::Task<std::vector<FeatureRecord>> list(QString nameSpace);
    // Removes the record only while it holds `data`; true when it did.
    QCoro::Task<bool> removeIfHolding(QString nameSpace, QString id, QString data);
    // Runs `step` (a plain function that must not wait) in one transaction, for reads and writes
    // through the static calls below; `updated` is the time its writes carry.
    using Step = std::function<void(DatabaseTransaction &transaction, std::int64_t updated)>;
    QCoro::Task<> transact(Step step);

    // In one transaction: deletes the evicted ids (in order), then writes every record (in
    // order) with one shared time. An id both evicted and written ends up written.
    QCoro::Task<> commit(QString nameSpace, Records records, QStringList evictions);
    // As commit, but `canCommit` (a plain test that must not wait) is asked before the writes
    // and again after them; a false answer raises FeatureAdmissionCancelled and nothing remains.
    QCoro::Task<> commitGuarded(QString nameSpace, Records records, QStringList evictions,
                                Guard canCommit);

    // A record's data, and every record of the namespace, read inside a caller's transaction.
    static std::optional<QString> read(DatabaseTransaction &transaction, const QString &nameSpace,
                                       const QString &id);
    static std::vector<FeatureRecord> list(DatabaseTransaction &transaction, const QString &nameSpace);
    // The number of the namespace's records whose id starts with `idPrefix` (all when empty); a
    // prefix ends in an ASCII character below DEL.
    static std::int64_t count(DatabaseTransaction &transaction, const QString &nameSpace,
                              const QString &idPrefix = QString());
    // The commit's writes inside a caller's transaction, stamped `updated`.
    static void write(DatabaseTransaction &transaction, const QString &nameSpace,
                      const Records &records, const QStringList &evictions,
                      std::int64_t updated);

private:
    QCoro::Task<> commitWith(QString nameSpace, Records records, QStringList evictions,
                             Guard canCommit);
    std::int64_t nowMillis() const;

    DatabaseService &database_;
};

} // namespace wendloper
