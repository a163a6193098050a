#pragma once

// The router's persisted records, known only as text under an id: queued transit frames, public
// posts, area flags and author updates. The application builds the database adapters; tests use
// MemoryMeshStore.

#include <QCoro/QCoroTask>

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace wendl {

class MeshStore {
public:
    virtual ~MeshStore() = default;

    // Every stored text, in the store's own order.
    virtual QCoro::Task<QStringList> load() = 0;
    // Stores or replaces the record of `id`.
    virtual QCoro::Task<> put(QString id, QString text) = 0;
    // Removing a missing record is no error.
    virtual QCoro::Task<> remove(QString id) = 0;
};

class ErasableMeshStore {
public:
    virtual ~ErasableMeshStore() = default;

    // Deletes every record of the store.
    virtual QCoro::Task<> clear() = 0;
};

class GuardedMeshStore {
public:
    using Guard = std::function<bool()>;

    virtual ~GuardedMeshStore() = default;

    // Commits the evictions and the write together while `canCommit` allows (asked before and
    // after the writes): true when committed, false when the admission was cancelled. Any other
    // failure passes to the caller.
    virtual QCoro::Task<bool> putGuarded(QString id, QString text, Guard canCommit,
                                         QSet<QString> evictions) = 0;
};

// The shape of the feature-store adapters: all three interfaces on one store.
class FeatureBackedMeshStore : public MeshStore, public ErasableMeshStore, public GuardedMeshStore {
};

} // namespace wendl
