/*
 * Grants a recovery when the pair has no entry inside the window and the peer's limiter agrees,
 * and records only what it granted.
 */
#include "session/noise_recovery_policy.h"

namespace wendl {

NoiseRecoveryPolicy::NoiseRecoveryPolicy(ProtocolNow now) : now_(now), sessions_(now) {}

bool NoiseRecoveryPolicy::claim(const QString &peer, const QString &session)
{
    const Timestamp now = now_();
    std::erase_if(recoveries_, [&now](const auto &entry) {
        return now.micros() - entry.second.micros() >= window.count();
    });
    auto key = std::make_pair(peer, session);
    // A repeated pair is refused before the limiter is asked, so it uses up none of the peer's
    // grants.
    if (recoveries_.contains(key) || !sessions_.claim(peer)) {
        return false;
    }
    recoveries_.emplace(std::move(key), now);
    return true;
}

} // namespace wendl
