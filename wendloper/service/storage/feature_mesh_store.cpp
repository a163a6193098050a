/*
 * Ties a mesh store to one namespace of the feature store by passing `feature_` with every call.
 * Only the record texts leave through load; the ids serve to replace, remove and evict.
 */
#include "service/storage/feature_mesh_store.h"

namespace wendloper {

QCoro::Task<QStringList> FeatureMeshStore::load()
{
    const std::vector<FeatureRecord> rows = co_await store_.list(feature_);
    QStringList texts;
    for (const FeatureRecord &row : rows) {
        texts.append(row.data);
    }
    co_return texts;
}

QCoro::Task<> FeatureMeshStore::put(QString id, QString text)
{
    co_await store_.put(feature_, std::move(id), std::move(text));
}

QCoro::Task<> FeatureMeshStore::remove(QString id)
{
    co_await store_.remove(feature_, std::move(id));
}

QCoro::Task<> FeatureMeshStore::clear()
{
    const std::vector<FeatureRecord> rows = co_await store_.list(feature_);
    QStringList ids;
    for (const FeatureRecord &row : rows) {
        ids.append(row.id);
    }
    // No records and every id as an eviction: the commit then only deletes, in one transaction.
    co_await store_.commit(feature_, {}, std::move(ids));
}

QCoro::Task<bool> FeatureMeshStore::putGuarded(QString id, QString text, Guard canCommit,
                                               QSet<QString> evictions)
{
    FeatureStore::Records records;
    records.insert_or_assign(std::move(id), std::move(text));
    QStringList evicted(evictions.begin(), evictions.end());
    // commitGuarded requires a guard, so an empty one takes the plain commit, which cannot be
    // refused.
    if (!canCommit) {
        co_await store_.commit(feature_, std::move(records), std::move(evicted));
        co_return true;
    }
    try {
        co_await store_.commitGuarded(feature_, std::move(records), std::move(evicted), std::move(canCommit));
    } catch (const FeatureAdmissionCancelled &) {
        co_return false;
    }
    co_return true;
}

} // namespace wendloper
