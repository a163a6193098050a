/*
 * Keeps granted claims in a queue, oldest first, and drops those that have left the window before
 * comparing the total and the per-key count with their limits. Refused claims are not recorded, so
 * repeated attempts do not lengthen the wait.
 */
#include "session/noise_session_policy.h"

#include <algorithm>

namespace wendl {

NoiseSessionPolicy::NoiseSessionPolicy(ProtocolNow now) : now_(std::move(now)) {}

void NoiseSessionPolicy::_prune(Timestamp now)
{
    const auto cutoff = now.micros() - window.count();
    // A claim made at 0 s still counts just before 60 s and is gone at exactly 60 s.
    while (!claims_.empty() && claims_.front().at.micros() <= cutoff) {
        claims_.pop_front();
    }
}

int NoiseSessionPolicy::_countFor(const QString &key) const
{
    return int(std::count_if(claims_.begin(), claims_.end(),
                             [&key](const Claim &claim) { return claim.key == key; }));
}

bool NoiseSessionPolicy::claim(const QString &key)
{
    const Timestamp now = now_();
    _prune(now);
    if (int(claims_.size()) >= maxClaims || _countFor(key) >= maxClaimsPerKey) {
        return false;
    }
    claims_.push_back({now, key});
    ++handshakeStarts_;
    return true;
}

Micros NoiseSessionPolicy::retryAfter(const QString &key)
{
    const Timestamp now = now_();
    _prune(now);
    std::int64_t wait = 0;
    // Each limit that is reached waits for its own oldest claim to leave, and the longer wait
    // wins. At 50 s, an oldest claim from 10 s gives 20 s and the key's oldest from 40 s gives 50
    // s, so the answer is 50 s.
    const auto waitFor = [&](const Claim &oldest) {
        wait = std::max(wait, oldest.at.micros() + window.count() - now.micros());
    };
    if (int(claims_.size()) >= maxClaims) {
        waitFor(claims_.front());
    }
    if (_countFor(key) >= maxClaimsPerKey) {
        const auto oldest = std::find_if(claims_.begin(), claims_.end(),
                                         [&key](const Claim &claim) { return claim.key == key; });
        waitFor(*oldest);
    }
    // The cap takes effect if the clock reads earlier than a recorded claim.
    return Micros(std::min(wait, window.count()));
}

bool NoiseSessionPolicy::expired(Timestamp openedAt) const
{
    const std::int64_t age = now_().micros() - openedAt.micros();
    return age < 0 || age >= maxSessionAge.count();
}

} // namespace wendl
