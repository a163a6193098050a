#pragma once

#include "session/noise_session_policy.h"

#include <QString>

#include <map>
#include <utility>

namespace wendl {

// Limits the recovery of lost private sessions: one recovery per (peer, session) within 60 s,
// and no more per peer than its own session limiter grants.
class NoiseRecoveryPolicy {
public:
    static constexpr Micros window = NoiseSessionPolicy::window;

    explicit NoiseRecoveryPolicy(ProtocolNow now);

    // Records the recovery and answers true, or answers false when it is refused.
    bool claim(const QString &peer, const QString &session);

private:
    ProtocolNow now_;
    NoiseSessionPolicy sessions_;
    std::map<std::pair<QString, QString>, Timestamp> recoveries_;
};

} // namespace wendl
