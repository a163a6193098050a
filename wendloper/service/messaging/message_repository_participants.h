#pragma once

// What the message repository asks of services that other subsystems provide. Each is looked up
// in the registry under its own type, only when it is registered, and holds only the members the
// repository calls.

#include "repository/arrival_history.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace wendloper {

// The rest of an erasure that a participant runs inside its own pause.
using HistoryErasureAction = std::function<QCoro::Task<>()>;

enum class NotificationScope { contact, group, journey };

// The notification action service, registered a second time under this type.
class NotificationActionErasure {
public:
    virtual ~NotificationActionErasure() = default;
    // Invalidates the pending actions of the scope (all of them without one) around `action`.
    virtual QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<NotificationScope> scope,
                                               std::optional<QString> target, std::optional<QString> reference) = 0;
};

class SosHistoryParticipant {
public:
    virtual ~SosHistoryParticipant() = default;
    // Pauses SOS sending and erases the SOS records of the contact or message (all without either).
    virtual QCoro::Task<> duringHistoryErasure(HistoryErasureAction action, std::optional<QString> contactId,
                                               std::optional<QString> messageId) = 0;
};

// The rest of an erasure that runs with the arrival stores' part attached: the action hands the
// erasure to the database's message deletes, so both commit in one transaction.
using ArrivalErasureAction = std::function<QCoro::Task<>(ArrivalErasure)>;

class ArrivalHistoryParticipant {
public:
    virtual ~ArrivalHistoryParticipant() = default;
    // Erases the arrival history of the peer or message (all without either) around `action`.
    virtual QCoro::Task<> eraseHistory(ArrivalErasureAction action, std::optional<QString> peerId,
                                       std::optional<QString> messageId) = 0;
    // Whether an arrival check-in with the peer (with any peer without one) is still active.
    virtual bool hasActiveHistory(const std::optional<QString> &peerId) const = 0;
};

// The message service, registered a second time under this type.
class MessageFileHistory {
public:
    virtual ~MessageFileHistory() = default;
    // Runs `action` with every file transfer stopped.
    virtual QCoro::Task<> duringFileHistoryErasure(HistoryErasureAction action) = 0;
};

// The safety status service, registered a second time under this type.
class SafetyStatusErasure {
public:
    virtual ~SafetyStatusErasure() = default;
    // Drops the pending safety-status send and its state.
    virtual QCoro::Task<> clearPending() = 0;
};

class PrivateGroupEngine {
public:
    virtual ~PrivateGroupEngine() = default;
    // Clears the stored group message history in one change.
    virtual QCoro::Task<> clearHistory() = 0;
};

// What the message repository asks of the transport service, which registers under this port.
class TransportHistory {
public:
    virtual ~TransportHistory() = default;
    // True once the group engine has started.
    virtual bool groupEngineStarted() const = 0;
    virtual PrivateGroupEngine &groupEngine() = 0;
    virtual QCoro::Task<> clearAreaHistory() = 0;
};

} // namespace wendloper
