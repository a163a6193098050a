#pragma once

#include "core/protocol_clock.h"
#include "core/time_source.h"

#include <QString>

#include <chrono>
#include <deque>

namespace wendl {

// A sliding-window limiter for opening secure sessions (and for other request rates that reuse
// it with their own instance): at most 30 grants in any 60 s, at most 10 of them for one key.
class NoiseSessionPolicy {
public:
    static constexpr Micros window = std::chrono::seconds(60);
    static constexpr int maxClaims = 30;
    static constexpr int maxClaimsPerKey = 10;
    static constexpr Micros maxSessionAge = std::chrono::hours(24);

    explicit NoiseSessionPolicy(ProtocolNow now);

    // Records a grant for the key, counts it as a handshake start and answers true, or answers
    // false when a limit is reached.
    bool claim(const QString &key);
    // The grants since construction.
    int handshakeStarts() const { return handshakeStarts_; }
    // How long until a claim for the key would pass: 0 to 60 s.
    Micros retryAfter(const QString &key);
    // Whether a session opened at `openedAt` is too old to keep (or opened in the future).
    bool expired(Timestamp openedAt) const;

private:
    struct Claim {
        Timestamp at;
        QString key;
    };

    void _prune(Timestamp now);
    int _countFor(const QString &key) const;

    ProtocolNow now_;
    std::deque<Claim> claims_;
    int handshakeStarts_ = 0;
};

} // namespace wendl
