#pragma once

#include "core/liveness.h"
#include "core/time_source.h"
#include "core/timestamp.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

namespace platform {
class PlatformChannels;
}

// Where the alarms live, fixed by the target platform: in-process one-shot timers on Windows and
// Linux, the native side through a method channel on Android, iOS and macOS, nothing elsewhere.
struct ArrivalAlarmPlatform {
    enum class Kind : std::uint8_t { desktop = 0, channel = 1, none = 2 };
    static constexpr const char *kAndroidChannel = "wendloper_native/discovery";
    static constexpr const char *kAppleChannel = "wendloper_native/notification_actions";

    Kind kind = Kind::desktop;
    // Used only by the channel kind; must outlive the alarm.
    platform::PlatformChannels *channels = nullptr;
    QString channel;

    // This build's platform: the desktop.
    static ArrivalAlarmPlatform target() { return ArrivalAlarmPlatform{}; }
};

// What an alarm shows and when: every callback is evaluated anew at each use.
struct ArrivalAlarmCallbacks {
    std::function<QString()> body;
    std::function<QString()> channelDescription;
    std::function<QString()> channelName;
    // The protocol clock.
    std::function<wendl::Timestamp()> clock;
    // Shows the notification for the presentation (none without a presentation callback); true
    // when something was shown. "Not shown" is retried like a failure.
    std::function<QCoro::Task<bool>(std::optional<QVariantMap>)> notify;
    std::function<QString()> owner;
    std::function<QString()> title;
    // Key, revision and time left; the presentation to show, or none. May throw.
    std::function<std::optional<QVariantMap>(const QString &, std::int64_t, wendl::Micros)> presentation;
    // Takes away the notification this alarm showed last (on the desktop, where a shown alert
    // stays after its alarm ends); none: shown notifications stay.
    std::function<QCoro::Task<>()> withdraw;
};

// Raises a local notification at a given moment for a key and revision. On the desktop each
// alarm is a one-shot timer of `time` measured against the protocol clock, fired at most once per
// revision and retried every 30 s while its notification fails; alarms end with the process.
class PlatformArrivalAlarm {
public:
    static constexpr std::size_t kMaxLocalAlarms = 1'000;
    static constexpr wendl::Micros kRetryDelay = std::chrono::seconds(30);
    static constexpr const char *kCapacityReached = "Arrival notification capacity reached";
    static constexpr const char *kUnavailable = "Arrival notifications are unavailable";

    // `time` supplies the timers and must outlive the alarm.
    PlatformArrivalAlarm(ArrivalAlarmCallbacks callbacks, wendl::TimeSource &time,
                         ArrivalAlarmPlatform platform = ArrivalAlarmPlatform::target());
    ~PlatformArrivalAlarm();
    PlatformArrivalAlarm(const PlatformArrivalAlarm &) = delete;
    PlatformArrivalAlarm &operator=(const PlatformArrivalAlarm &) = delete;

    // Arms the alarm of `key` for `delay` from now; a key already armed with `revision` keeps its
    // first moment. StateError "Arrival notification capacity reached" for a 1,001st desktop
    // alarm, "Arrival notifications are unavailable" when the native side does not confirm.
    // On the desktop a cancel, or a new revision, of the key whose notification was shown last
    // also withdraws that notification.
    QCoro::Task<> schedule(QString key, std::int64_t revision, wendl::Micros delay);
    QCoro::Task<> cancel(QString key);
    // The time left until the alarm of key and revision fires; none when there is no such alarm.
    QCoro::Task<std::optional<wendl::Micros>> remaining(QString key, std::int64_t revision);
    // Removes every alarm of this instance but `keep`'s.
    QCoro::Task<> reconcileJourneys(QString owner, std::optional<QString> keep);
    // Stops everything: afterwards schedule, remaining and reconcileJourneys do nothing, and
    // cancel only forgets local state.
    void dispose();

    bool disposed() const { return disposed_; }
    std::size_t localAlarms() const { return local_.size(); }

private:
    struct LocalAlarm {
        std::int64_t revision = 0;
        wendl::Timestamp due;
        std::unique_ptr<wendl::Timer> timer;
    };

    bool desktop() const { return platform_.kind == ArrivalAlarmPlatform::Kind::desktop; }
    bool channelAvailable() const { return platform_.kind == ArrivalAlarmPlatform::Kind::channel; }
    wendl::Micros remainingOf(const LocalAlarm &alarm) const;
    void forget(const QString &key);
    void arm(const QString &key, const std::shared_ptr<LocalAlarm> &alarm, bool retry = false);
    QCoro::Task<> fire(QString key, std::weak_ptr<LocalAlarm> alarm);
    bool current(const QString &key, const std::shared_ptr<LocalAlarm> &alarm) const;
    QCoro::Task<QVariant> invoke(QString method, QVariantMap arguments);
    QCoro::Task<> withdrawShown(const QString &key);

    ArrivalAlarmCallbacks c_;
    wendl::TimeSource &time_;
    ArrivalAlarmPlatform platform_;
    bool disposed_ = false;
    std::map<QString, std::shared_ptr<LocalAlarm>> local_;
    // The key of the notification shown last, while it may still be on screen.
    std::optional<QString> shownKey_;
    wendl::Liveness alive_;
};

} // namespace wendloper
