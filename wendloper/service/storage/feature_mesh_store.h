#pragma once

#include "mesh/mesh_store.h"
#include "service/storage/feature_store.h"

namespace wendloper {

class DatabaseService;

// Router records kept in the shared feature store under one namespace (its feature name): area
// flags ("area_flags"), author updates ("area_updates"). One statement or transaction per call.
class FeatureMeshStore : public wendl::FeatureBackedMeshStore {
public:
    FeatureMeshStore(QString feature, DatabaseService &database)
        : feature_(std::move(feature)), store_(database)
    {
    }

    const QString &feature() const { return feature_; }

    // Oldest update first.
    QCoro::Task<QStringList> load() override;
    QCoro::Task<> put(QString id, QString text) override;
    QCoro::Task<> remove(QString id) override;
    QCoro::Task<> clear() override;
    // The evictions and the write in one transaction while `canCommit` allows; false when it
    // said no (nothing written, nothing evicted).
    QCoro::Task<bool> putGuarded(QString id, QString text, Guard canCommit,
                                 QSet<QString> evictions) override;

private:
    QString feature_;
    FeatureStore store_;
};

// The public posts: the feature store's namespace "area_mesh".
class PublicMeshStore final : public FeatureMeshStore {
public:
    static inline const QString featureName = QStringLiteral("area_mesh");

    explicit PublicMeshStore(DatabaseService &database) : FeatureMeshStore(featureName, database) {}
};

} // namespace wendloper
