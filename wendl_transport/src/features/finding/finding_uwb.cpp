/*
 * Holds the latest distance of one UWB operation behind a check that can fail only once. observe()
 * and reading() both pass through live(), and a failed check, a throwing callback or a bad sample
 * ends in retire(), which nothing undoes.
 */
#include "features/finding/finding_uwb.h"

#include <cmath>

namespace wendl {

QString findingUwbFamilyText(FindingUwbFamily family)
{
    return QStringLiteral("FindingUwbFamily.") + findingUwbFamilyName(family);
}

QString findingUwbRoleName(FindingUwbRole role)
{
    return role == FindingUwbRole::seeker ? QStringLiteral("seeker") : QStringLiteral("target");
}

QString findingUwbRoleText(FindingUwbRole role)
{
    return QStringLiteral("FindingUwbRole.") + findingUwbRoleName(role);
}

FindingUwbSignal::FindingUwbSignal(std::function<bool()> isLive, ProtocolNow now)
    : isLive_(std::move(isLive)), now_(std::move(now)), opened_(now_())
{
}

bool FindingUwbSignal::live()
{
    if (retired_) {
        return false;
    }
    bool holds = false;
    try {
        // An empty callback counts as a dead operation. Before the first sample no time limit
        // applies, but a clock that runs back behind the opening or the last sample retires the
        // signal.
        if (isLive_ && isLive_()) {
            const Timestamp now = now_();
            holds = now >= opened_ &&
                    (!sampledAt_ || (now >= *sampledAt_ && now.micros() - sampledAt_->micros() < freshMicros));
        }
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return holds;
}

bool FindingUwbSignal::observe(Timestamp time, double meters)
{
    // A lapsed signal cannot be revived: once the last sample is 20 s old, even a fresh one is
    // refused here.
    if (!live()) {
        return false;
    }
    Timestamp now;
    try {
        now = now_();
    } catch (...) {
        retire();
        return false;
    }
    if (!std::isfinite(meters) || meters < 0 || time < opened_ || time > now ||
        now.micros() - time.micros() >= freshMicros || (sampledAt_ && time < *sampledAt_)) {
        retire();
        return false;
    }
    // A repeat of the last time is merely ignored, while an older one has already retired the
    // signal above.
    if (sampledAt_ && time == *sampledAt_) {
        return false;
    }
    sampledAt_ = time;
    meters_ = meters;
    return true;
}

std::optional<FindingUwbReading> FindingUwbSignal::reading()
{
    if (!live() || !meters_) {
        return std::nullopt;
    }
    return FindingUwbReading{*meters_};
}

void FindingUwbSignal::retire()
{
    retired_ = true;
    sampledAt_.reset();
    meters_.reset();
}

} // namespace wendl
