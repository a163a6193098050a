/*
 * Makes the nesting of a history erasure visible as log lines. If the notification step's action
 * runs the SOS step, the log reads "notifications contact a -", "sos a -", "sos end",
 * "notifications end". The clearing doubles at the bottom take no action and leave a single line
 * each. The log is held by reference, so it must outlive the doubles and any erasure still
 * running.
 */
#include "testing/fake_history_participants.h"

namespace wendloper {

namespace {

// An empty but present string stays empty in the log; only an absent one becomes a dash.
QString shown(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("-");
}

QString shown(const std::optional<NotificationScope> &scope)
{
    if (!scope) {
        return QStringLiteral("-");
    }
    switch (*scope) {
    case NotificationScope::contact:
        return QStringLiteral("contact");
    case NotificationScope::group:
        return QStringLiteral("group");
    case NotificationScope::journey:
        return QStringLiteral("journey");
    }
    // Each scope returns above, so a new scope needs its own case before it may reach this
    // function.
    Q_UNREACHABLE();
}

} // namespace

QCoro::Task<> FakeNotificationActionErasure::duringHistoryErasure(HistoryErasureAction action,
                                                                  std::optional<NotificationScope> scope,
                                                                  std::optional<QString> target,
                                                                  std::optional<QString> reference)
{
    log_.append(QStringLiteral("notifications %1 %2 %3").arg(shown(scope), shown(target), shown(reference)));
    auto pending = action();
    // The end line waits for the inner work to finish. If that throws, the exception leaves here
    // and the end line is missing, which tells a failed erasure from a completed one.
    co_await std::move(pending);
    log_.append(QStringLiteral("notifications end"));
}

QCoro::Task<> FakeSosHistoryParticipant::duringHistoryErasure(HistoryErasureAction action, std::optional<QString> contactId,
                                                         std::optional<QString> messageId)
{
    log_.append(QStringLiteral("sos %1 %2").arg(shown(contactId), shown(messageId)));
    auto pending = action();
    co_await std::move(pending);
    log_.append(QStringLiteral("sos end"));
}

QCoro::Task<> FakeArrivalRuntime::eraseHistory(ArrivalErasureAction action, std::optional<QString> peerId,
                                               std::optional<QString> messageId)
{
    log_.append(QStringLiteral("arrivals %1 %2").arg(shown(peerId), shown(messageId)));
    // The action receives a default-constructed erasure, whatever peer or message was asked for;
    // those two reach only the log.
    auto pending = action(ArrivalErasure{});
    co_await std::move(pending);
    log_.append(QStringLiteral("arrivals end"));
}

QCoro::Task<> FakeMessageFileHistory::duringFileHistoryErasure(HistoryErasureAction action)
{
    log_.append(QStringLiteral("file history"));
    auto pending = action();
    co_await std::move(pending);
    log_.append(QStringLiteral("file history end"));
}

QCoro::Task<> FakeSafetyStatusErasure::clearPending()
{
    log_.append(QStringLiteral("safety cleared"));
    co_return;
}

QCoro::Task<> FakePrivateGroupEngine::clearHistory()
{
    log_.append(QStringLiteral("groups cleared"));
    co_return;
}

QCoro::Task<> FakeTransportHistory::clearAreaHistory()
{
    log_.append(QStringLiteral("area cleared"));
    co_return;
}

} // namespace wendloper
