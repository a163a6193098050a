#pragma once

#include "core/time_source.h"
#include "monitor/baby_monitor_signal.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace wendl {

// The alert bands of a battery percent, as the link layer's power schedule draws them: critical
// 0..10, low 11..20, normal 21..100, unknown without a reading in 0..100.
enum class BabyMonitorBatteryBand { critical, low, normal, unknown };

BabyMonitorBatteryBand babyMonitorBatteryBand(std::optional<std::int64_t> percent);

// Whether the other side of a monitoring session still shows signs of life: lost, for good, once
// 30 s pass without counted activity. Also turns battery readings into alerts, each band once
// until a normal reading.
class BabyMonitorHealth {
public:
    static constexpr Micros lossAfter = std::chrono::seconds(30);
    static constexpr std::int64_t maxOrdinal = 4294967295;

    explicit BabyMonitorHealth(std::function<Micros()> now);

    bool linkLost();
    // Counts only an ordinal in 0..4294967295 above every one counted before.
    bool receiveActivity(std::int64_t ordinal);
    // The band to alert, or none: unknown and normal never alert (normal clears the alerts), low
    // does not follow critical, and each band alerts once.
    std::optional<BabyMonitorBatteryBand> receiveBattery(std::optional<std::int64_t> percent);

private:
    std::function<Micros()> now_;
    Micros lastActivityAt_;
    std::int64_t lastOrdinal_ = -1;
    bool lost_ = false;
    std::set<BabyMonitorBatteryBand> alertedBands_;
};

// Heartbeat challenges of one active session: at most one every 5 s, at most 16 unanswered, each
// answerable once within 30 s.
class BabyMonitorChallenges {
public:
    static constexpr Micros interval = std::chrono::seconds(5);
    static constexpr Micros replyWithin = std::chrono::seconds(30);
    static constexpr int maxOutstanding = 16;

    // FormatError "Invalid inventory ID" for a bad session id; ArgumentError "Invalid monitor
    // peer" for a peer id that is empty or above 256 characters.
    BabyMonitorChallenges(std::function<bool()> current, std::function<Micros()> now, QString peer,
                          QString session);

    // A heartbeat challenge with that sequence, or none when none is due or the link is lost.
    std::optional<BabyMonitorSignal> issue(std::int64_t sequence);
    // Whether the signal is a timely reply from the peer to an outstanding challenge; the
    // challenge is spent either way.
    bool receiveReply(const QString &peer, const BabyMonitorSignal &signal);
    bool linkLost();
    void close();

    std::size_t outstanding() const { return std::size_t(outstanding_.size()); }

private:
    struct Challenge {
        Micros at;
        std::int64_t ordinal;
    };

    QString session_;
    QString peer_;
    std::function<Micros()> now_;
    std::function<bool()> current_;
    BabyMonitorHealth health_;
    QHash<QString, Challenge> outstanding_;
    std::int64_t issued_ = 0;
    std::optional<Micros> lastIssuedAt_;
    bool closed_ = false;
};

} // namespace wendl
