/*
 * Carries out an erasure in two steps: the plans' deletes and writes inside the caller's
 * transaction, then their commit steps for memory.
 */
#include "service/safety/arrival_history_erasure.h"

namespace wendloper {

void ArrivalErasurePlan::apply(DatabaseTransaction &transaction, std::int64_t updated) const
{
    FeatureStore::write(transaction, nameSpace, records, deletions, updated);
}

ArrivalHistoryErasure::ArrivalHistoryErasure(std::vector<ArrivalErasurePlan> plans, const wendl::TimeSource &time)
    : plans_(std::move(plans)), time_(time)
{
}

void ArrivalHistoryErasure::apply(DatabaseTransaction &transaction)
{
    // Read once, so the records of every plan carry the same stamp.
    const std::int64_t updated = time_.now().millis();
    for (const ArrivalErasurePlan &plan : plans_) {
        plan.apply(transaction, updated);
    }
}

void ArrivalHistoryErasure::didCommit()
{
    if (committed_) {
        return;
    }
    // Set before the loop, so a throwing commit step does not make the steps run again.
    committed_ = true;
    for (const ArrivalErasurePlan &plan : plans_) {
        if (plan.commit) {
            plan.commit();
        }
    }
}

} // namespace wendloper
