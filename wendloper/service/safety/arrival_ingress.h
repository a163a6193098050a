#pragma once

#include "repository/arrival_history.h"

#include "core/json.h"
#include "core/time_source.h"

#include <QString>

#include <optional>

namespace wendloper {

// The durable admission queue of received check-ins (namespace "arrival_ingress"): the
// transaction that stores a received message or group post records its check-in here, and the
// history deletes remove rows in theirs. Every call runs inside the caller's transaction.
class ArrivalIngress final : public ArrivalIngressStore {
public:
    static constexpr const char *kNamespace = "arrival_ingress";
    static constexpr const char *kQueueFull = "Arrival admission queue full";
    static constexpr std::size_t kMaxRows = 1'000;
    static constexpr std::size_t kMaxRowsPerAuthor = 100;
    // Longer author and group names are cut to this many UTF-16 units at a cluster boundary, so
    // that the row stays readable when it is drained.
    static constexpr qsizetype kMaxName = 256;

    // `time` stamps each row with its wall-clock time; it must outlive the ingress.
    explicit ArrivalIngress(const wendl::TimeSource &time) : time_(time) {}

    // One row per group, author and message; a repeat writes nothing. StateError "Arrival
    // admission queue full" with 1,000 rows, or 100 of this author, which fails the caller's
    // transaction.
    void record(DatabaseTransaction &transaction, const QString &senderId, const QString &senderName,
                const QString &uniqueId, const wendl::Json &checkIn, const std::optional<QString> &groupId = std::nullopt,
                const std::optional<QString> &groupName = std::nullopt) override;
    // The rows of the message: its private message, or the group post whose unique id in the
    // messages table is "group:" + group id + ":" + post id.
    void removeForMessage(DatabaseTransaction &transaction, const QString &uniqueId) override;
    // The rows of private messages from either peer; group rows stay.
    void removeForPeers(DatabaseTransaction &transaction, const QString &first, const QString &second) override;
    void removeAll(DatabaseTransaction &transaction) override;

    // The compact JSON array [groupId or null, author, messageId].
    static QString rowId(const std::optional<QString> &groupId, const QString &author, const QString &messageId);

private:
    template<typename Matches>
    void removeWhere(DatabaseTransaction &transaction, Matches matches);

    const wendl::TimeSource &time_;
};

} // namespace wendloper
