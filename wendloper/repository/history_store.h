#pragma once

#include "repository/arrival_history.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>

namespace wendloper {

class DatabaseConnection;

// History deletes: one message, one conversation, everything. Each runs in one transaction
// together with the attached arrival erasure's plans and the arrival queue's records; the erasure
// hears didCommit() after the commit. `ingress` may be none.
class HistoryStore {
public:
    explicit HistoryStore(DatabaseConnection &connection) : connection_(connection) {}

    // DatabaseException "Failed to delete message: ...".
    QCoro::Task<> deleteMessage(QString uniqueId, ArrivalErasure erasure, ArrivalIngressStore *ingress);
    // Private rows in both directions; DatabaseException "Failed to delete conversation: ...".
    QCoro::Task<> deleteConversation(QString firstId, QString secondId, ArrivalErasure erasure,
                                     ArrivalIngressStore *ingress);
    // Every message row, partial incoming file, area voice clip, Bitchat message and private
    // outbox record; returns the number of message rows. DatabaseException "Failed to delete all
    // messages: ...".
    QCoro::Task<std::int64_t> deleteAllMessages(ArrivalErasure erasure, ArrivalIngressStore *ingress);

private:
    template<typename Body>
    QCoro::Task<std::int64_t> erase(QString failure, ArrivalErasure erasure, Body body);

    DatabaseConnection &connection_;
};

} // namespace wendloper
