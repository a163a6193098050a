#pragma once

#include "core/json.h"

#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

class DatabaseTransaction;

// An arrival-history erasure prepared by the arrival runtime: its plans run inside the delete's
// transaction, and didCommit() once that transaction has committed.
class ArrivalHistoryTransaction {
public:
    virtual ~ArrivalHistoryTransaction() = default;
    virtual void apply(DatabaseTransaction &transaction) = 0;
    virtual void didCommit() = 0;
};

// The erasure a history delete takes part in; empty when none is attached.
struct ArrivalErasure {
    ArrivalHistoryTransaction *transaction = nullptr;
};

// The arrival admission queue kept in this database by the arrival ingress.
class ArrivalIngressStore {
public:
    virtual ~ArrivalIngressStore() = default;
    // Records a received check-in inside the insert's transaction; throws when the queue is full.
    // A check-in carried in a group message names its group.
    virtual void record(DatabaseTransaction &transaction, const QString &senderId,
                        const QString &senderName, const QString &uniqueId,
                        const wendl::Json &checkIn, const std::optional<QString> &groupId = std::nullopt,
                        const std::optional<QString> &groupName = std::nullopt) = 0;
    virtual void removeForMessage(DatabaseTransaction &transaction, const QString &uniqueId) = 0;
    virtual void removeForPeers(DatabaseTransaction &transaction, const QString &first,
                                const QString &second) = 0;
    virtual void removeAll(DatabaseTransaction &transaction) = 0;
};

// Where received check-ins go: the arrival admission queue (none means no check-ins are kept) and
// the wake-up of its drain.
struct ArrivalIngressHook {
    ArrivalIngressStore *store = nullptr;
    std::function<void()> wake;

    // Called after a received check-in was stored; errors the wake-up raises are ignored.
    void signal() const;
};

} // namespace wendloper
