#pragma once

#include "monitor/baby_monitor_challenges.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendl {

// Live audio as a sign of life: growth of the media connection's received-byte counter, under
// one statistics id, counts as activity.
class BabyMonitorRtpHealth {
public:
    static constexpr std::int64_t maxBytes = 9007199254740991;
    static constexpr qsizetype maxStatsIdLength = 256;

    explicit BabyMonitorRtpHealth(std::function<Micros()> now);

    bool observe(std::int64_t bytesReceived, const QString &statsId);
    bool linkLost();
    void close() { closed_ = true; }

private:
    BabyMonitorHealth health_;
    std::optional<QString> statsId_;
    std::int64_t lastBytes_ = 0;
    std::int64_t observations_ = 0;
    bool closed_ = false;
};

} // namespace wendl
