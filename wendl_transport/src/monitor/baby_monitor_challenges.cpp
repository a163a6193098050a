/*
 * Judges whether a session's peer is still there by issuing heartbeat tokens and timing the
 * replies that bring them back. Each timely reply passes its challenge's ordinal to the health
 * object, which restarts its loss clock only for a newer one. Loss is final: the first linkLost()
 * that sees it closes the challenges, and nothing is issued or counted after that.
 */
#include "monitor/baby_monitor_challenges.h"

#include "codec/inventory_ids.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"

namespace wendl {

BabyMonitorBatteryBand babyMonitorBatteryBand(std::optional<std::int64_t> percent)
{
    if (!percent || *percent < 0 || *percent > 100) {
        return BabyMonitorBatteryBand::unknown;
    }
    if (*percent <= 10) {
        return BabyMonitorBatteryBand::critical;
    }
    return *percent <= 20 ? BabyMonitorBatteryBand::low : BabyMonitorBatteryBand::normal;
}

// BabyMonitorHealth

BabyMonitorHealth::BabyMonitorHealth(std::function<Micros()> now) : now_(std::move(now)), lastActivityAt_(now_())
{
}

bool BabyMonitorHealth::linkLost()
{
    // Loss is noticed only when asked for, and then kept. Exactly 30 s of silence already counts
    // as lost.
    if (!lost_ && now_() - lastActivityAt_ >= lossAfter) {
        lost_ = true;
    }
    return lost_;
}

bool BabyMonitorHealth::receiveActivity(std::int64_t ordinal)
{
    // Ordinals must rise: if the reply to challenge 3 comes before that to challenge 2, the later
    // one no longer counts. Asking linkLost() here keeps a late reply from reviving a lost link.
    if (ordinal < 0 || ordinal > maxOrdinal || ordinal <= lastOrdinal_ || linkLost()) {
        return false;
    }
    lastOrdinal_ = ordinal;
    lastActivityAt_ = now_();
    return true;
}

std::optional<BabyMonitorBatteryBand> BabyMonitorHealth::receiveBattery(std::optional<std::int64_t> percent)
{
    const BabyMonitorBatteryBand band = babyMonitorBatteryBand(percent);
    switch (band) {
    case BabyMonitorBatteryBand::unknown:
        return std::nullopt;
    case BabyMonitorBatteryBand::normal:
        alertedBands_.clear();
        return std::nullopt;
    case BabyMonitorBatteryBand::low:
        if (alertedBands_.contains(BabyMonitorBatteryBand::critical)) {
            return std::nullopt;
        }
        break;
    case BabyMonitorBatteryBand::critical:
        break;
    }
    // Readings of 15, 9, 12, 25 and 15 give low, critical, none, none and low, since 25 clears the
    // set.
    if (!alertedBands_.insert(band).second) {
        return std::nullopt;
    }
    return band;
}

// BabyMonitorChallenges

BabyMonitorChallenges::BabyMonitorChallenges(std::function<bool()> current, std::function<Micros()> now,
                                             QString peer, QString session)
    : session_(std::move(session)), peer_(std::move(peer)), now_(std::move(now)), current_(std::move(current)),
      health_(now_)
{
    // Packing serves only to check the session id; its result is dropped.
    InventoryIds::pack({session_});
    if (peer_.isEmpty() || peer_.size() > 256) {
        raise<ArgumentError>("Invalid monitor peer");
    }
}

std::optional<BabyMonitorSignal> BabyMonitorChallenges::issue(std::int64_t sequence)
{
    if (linkLost()) {
        return std::nullopt;
    }
    const Micros t = now_();
    // Expired challenges go before the count is taken. At a steady 5 s pace the one from 0 s is
    // dropped at 30 s, so about six are held, well under the limit.
    outstanding_.removeIf([t](const auto &entry) { return t - entry.value().at >= replyWithin; });
    const bool due = !lastIssuedAt_ || t - *lastIssuedAt_ >= interval;
    if (!due || outstanding_.size() >= maxOutstanding) {
        return std::nullopt;
    }
    const QString token = SocialProfileControl::newToken();
    BabyMonitorSignal signal(BabyMonitorMethod::heartbeat, sequence, session_,
                             {.challenge = token, .reply = false, .state = -1});
    ++issued_;
    outstanding_.insert(token, Challenge{t, issued_});
    lastIssuedAt_ = t;
    return signal;
}

bool BabyMonitorChallenges::receiveReply(const QString &peer, const BabyMonitorSignal &signal)
{
    if (linkLost() || peer != peer_ || signal.session() != session_ ||
        signal.method() != BabyMonitorMethod::heartbeat || signal.reply() != true || !signal.challenge()) {
        return false;
    }
    const auto found = outstanding_.constFind(*signal.challenge());
    if (found == outstanding_.cend()) {
        return false;
    }
    const Challenge challenge = found.value();
    // The token is erased before its age is checked, so a late reply uses it up too.
    outstanding_.erase(found);
    if (now_() - challenge.at >= replyWithin) {
        return false;
    }
    return health_.receiveActivity(challenge.ordinal);
}

bool BabyMonitorChallenges::linkLost()
{
    if (closed_) {
        return true;
    }
    if (!current_() || health_.linkLost()) {
        close();
        return true;
    }
    return false;
}

void BabyMonitorChallenges::close()
{
    closed_ = true;
    outstanding_.clear();
}

} // namespace wendl
