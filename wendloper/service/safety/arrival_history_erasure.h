#pragma once

#include "repository/arrival_history.h"
#include "service/storage/feature_store.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace wendloper {

// One arrival store's part of a history erasure: the records it deletes and writes inside the
// erasure's transaction, the step that brings its memory in line once that transaction committed,
// and an optional step run before the transaction (cancelling alarms and reminders).
struct ArrivalErasurePlan {
    QString nameSpace;
    FeatureStore::Records records;
    // Each id once.
    QStringList deletions;
    std::function<void()> commit;
    std::function<QCoro::Task<>()> prepare;

    // The deletes, then the writes stamped `updated` (epoch milliseconds); an empty plan runs no
    // statement.
    void apply(DatabaseTransaction &transaction, std::int64_t updated) const;
};

// The arrival stores' plans of one history erasure, applied in list order (the sender's, then the
// inbox's) inside the delete's transaction and committed once.
class ArrivalHistoryErasure final : public ArrivalHistoryTransaction {
public:
    // `time` stamps the written records with its wall-clock time; it must outlive the erasure.
    ArrivalHistoryErasure(std::vector<ArrivalErasurePlan> plans, const wendl::TimeSource &time);

    // A failing statement leaves this call, so the caller's transaction rolls back.
    void apply(DatabaseTransaction &transaction) override;
    // The first call runs every plan's commit step in list order; later calls do nothing.
    void didCommit() override;
    bool committed() const { return committed_; }
    const std::vector<ArrivalErasurePlan> &plans() const { return plans_; }

private:
    std::vector<ArrivalErasurePlan> plans_;
    const wendl::TimeSource &time_;
    bool committed_ = false;
};

} // namespace wendloper
