/*
 * Turns growth of a received-byte counter into numbered activity for the health check, until it is
 * closed or the link is lost.
 */
#include "monitor/baby_monitor_rtp_health.h"

namespace wendl {

BabyMonitorRtpHealth::BabyMonitorRtpHealth(std::function<Micros()> now) : health_(std::move(now)) {}

bool BabyMonitorRtpHealth::observe(std::int64_t bytesReceived, const QString &statsId)
{
    if (closed_ || health_.linkLost()) {
        return false;
    }
    // Only growth counts: 500, 500, 700 under one id gives observations 1, none and 2.
    if (statsId.isEmpty() || statsId.size() > maxStatsIdLength || bytesReceived <= lastBytes_ ||
        bytesReceived > maxBytes) {
        return false;
    }
    if (statsId_ && *statsId_ != statsId) {
        return false;
    }
    // The first accepted id is kept for good.
    statsId_ = statsId;
    lastBytes_ = bytesReceived;
    ++observations_;
    return health_.receiveActivity(observations_);
}

bool BabyMonitorRtpHealth::linkLost()
{
    return closed_ || health_.linkLost();
}

} // namespace wendl
