/*
 * Runs the inbox and its alarm on a clock the test moves itself. checkIn() and the origin helpers
 * build the input, receive() passes it on, and records() and alarmLeft() show what was stored and
 * how long the alarm has left. open() has to come before receive() and alarmLeft(); records()
 * reads the store, which stays across close() and reopen().
 */
#pragma once

// The receiving side of arrival check-ins over a real SQLite file on the manual clock: the alarm
// of received check-ins (desktop timers), the inbox and the record store, with an access policy
// the test sets per author.

#include "service/safety/arrival_inbox_service.h"
#include "service/safety/platform_arrival_alarm.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

#include "safety/arrival_check_in.h"

#include "core/json.h"
#include "support/async_test_support.h"

#include <QSet>

#include <memory>

namespace wendloper::test {

// A 24-character check-in id.
inline QString checkInId(int n)
{
    // Seven letters and a number padded to 17 digits make the 24: 3 becomes checkin, 16 zeros and
    // a 3.
    return QStringLiteral("checkin%1").arg(n, 17, 10, QLatin1Char('0'));
}

inline wendl::ArrivalCheckIn checkIn(int n, std::int64_t revision = 1,
                                     wendl::ArrivalState state = wendl::ArrivalState::active,
                                     std::int64_t seconds = 600)
{
    // An ended check-in has no time left, so seconds counts only for the active state.
    return wendl::ArrivalCheckIn(checkInId(n), revision, state, state == wendl::ArrivalState::active ? seconds : 0);
}

inline ArrivalOrigin privateOrigin(const QString &author, const QString &messageId = QStringLiteral("m1"))
{
    // The name is the author in capitals, so a test can tell the two apart; the empty group fields
    // make the origin private.
    return ArrivalOrigin{author, author.toUpper(), std::nullopt, std::nullopt, messageId};
}

inline ArrivalOrigin groupOrigin(const QString &author, const QString &groupId, const QString &postId)
{
    return ArrivalOrigin{author, author.toUpper(), groupId, QStringLiteral("Hikers"), postId};
}

class ArrivalReceiver {
public:
    ArrivalReceiver(DatabaseService &database, wendl::ManualTimeSource &time)
        : time_(time), store(std::make_shared<FeatureStore>(database))
    {
    }
    ~ArrivalReceiver() { close(); }

    void open()
    {
        ArrivalAlarmCallbacks c;
        c.clock = [this] { return time_.now(); };
        c.notify = [this](std::optional<QVariantMap>) -> QCoro::Task<bool> {
            ++notified;
            co_return true;
        };
        alarm = std::make_unique<PlatformArrivalAlarm>(std::move(c), time_);
        // The inbox keeps using the alarm, so the alarm is made first and, in close(), dropped
        // last.
        inbox = std::make_unique<ArrivalInboxService>(
            *alarm, [this] { return time_.now(); },
            [this](const ArrivalOrigin &o) { return !blocked.contains(o.author) && !unsettled.contains(o.author); },
            [this](const ArrivalOrigin &o) { return blocked.contains(o.author); }, store, time_);
        inbox->onInit();
        wendl::test::run(wendl::toTask(inbox->ready()));
    }
    void close()
    {
        if (inbox) {
            wendl::test::run(inbox->onClose());
            inbox.reset();
            alarm.reset();
        }
    }
    void reopen()
    {
        close();
        open();
    }

    void receive(const ArrivalOrigin &origin, const wendl::ArrivalCheckIn &update)
    {
        wendl::test::run(inbox->receive(origin, update));
    }
    // The stored records of the inbox.
    std::vector<FeatureRecord> records()
    {
        return wendl::test::run(store->list(QString::fromLatin1(ArrivalInboxService::kNamespace)));
    }
    std::optional<wendl::Micros> alarmLeft(const QString &key, std::int64_t revision)
    {
        return wendl::test::run(alarm->remaining(key, revision));
    }

    // Blocked authors are both not permitted and revoked; the sets are read at each question, so
    // changes take effect at once.
    QSet<QString> blocked;
    // Authors neither permitted nor revoked (their group not loaded yet, say).
    QSet<QString> unsettled;
    // Counts on across reopen().
    int notified = 0;

private:
    wendl::ManualTimeSource &time_;

public:
    std::shared_ptr<FeatureStore> store;
    std::unique_ptr<PlatformArrivalAlarm> alarm;
    std::unique_ptr<ArrivalInboxService> inbox;
};

} // namespace wendloper::test
