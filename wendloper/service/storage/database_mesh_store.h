#pragma once

#include "mesh/mesh_store.h"

namespace wendloper {

class DatabaseService;

// The persisted transit queue: table mesh_queue, one row per packet id holding the frame text.
// One statement per call, no cache; database failures reach the caller unchanged.
class DatabaseMeshStore final : public wendl::MeshStore {
public:
    explicit DatabaseMeshStore(DatabaseService &database) : database_(database) {}

    // Every row's frame, in the table's natural order.
    QCoro::Task<QStringList> load() override;
    QCoro::Task<> put(QString id, QString text) override;
    QCoro::Task<> remove(QString id) override;

private:
    DatabaseService &database_;
};

} // namespace wendloper
