#pragma once

// The transport side of a relay owner for tests: a relaying switch that replaces its token like the
// transport does, recorded ingress claims that can be refused, a protocol clock that can be set
// apart from the timers' clock, and a seeded random source.

#include "transport/bitchat/bitchat_relay_owner.h"

#include <optional>
#include <vector>

namespace wendloper {

struct FakeBitchatRelayHost final : BitchatRelayHost {
    explicit FakeBitchatRelayHost(wendl::TimeSource &time) : time(time) {}

    wendl::TimeSource &time;
    bool allowed = true;
    std::shared_ptr<const void> epoch = std::make_shared<int>(0);
    bool grantClaims = true;
    std::vector<QString> claims;
    // None: the timers' clock.
    std::optional<wendl::Timestamp> protocolAt;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;

    bool relayAllowed() override { return allowed; }
    std::shared_ptr<const void> relayEpoch() override { return epoch; }
    bool claimIngress(const QString &key) override
    {
        claims.push_back(key);
        return grantClaims;
    }
    wendl::Timestamp protocolNow() override { return protocolAt ? *protocolAt : time.now(); }
    wendl::TimeSource &timeSource() override { return time; }
    QByteArray randomBytes(qsizetype count) override
    {
        QByteArray out;
        while (out.size() < count) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out.append(char(state & 0xFF));
        }
        return out;
    }
    // As the transport does whenever relaying changes between allowed and not.
    void setAllowed(bool value)
    {
        if (value != allowed) {
            allowed = value;
            epoch = std::make_shared<int>(0);
        }
    }
};

} // namespace wendloper
