#pragma once

// What passes a received Bitchat frame on to the other links: the relay rule table, which reads
// only the frame's header, sender and recipient, and the check that a frame of a signed kind
// (or a board record) really comes from the sender it names.

#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_public_channel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// Whether and how one received frame is relayed; made only by BitchatRelayPolicy::decide.
class BitchatRelayDecision {
public:
    const BitchatFrame &frame() const { return frame_; }
    bool relay() const { return relay_; }
    // The relayed copy's TTL; the received TTL capped at 7 when not relayed.
    int ttl() const { return ttl_; }
    // The random delay window before the relay is written, both ends included (0 and 0 when not
    // relayed).
    int minimumDelayMilliseconds() const { return minimumDelay_; }
    int maximumDelayMilliseconds() const { return maximumDelay_; }
    // The frame with its TTL byte rewritten, or none when not relayed.
    std::optional<QByteArray> bytes() const;

private:
    friend struct BitchatRelayPolicy;
    BitchatRelayDecision(BitchatFrame frame, bool relay, int ttl, int minimumDelay, int maximumDelay)
        : frame_(std::move(frame)), relay_(relay), ttl_(ttl), minimumDelay_(minimumDelay), maximumDelay_(maximumDelay)
    {
    }

    BitchatFrame frame_;
    bool relay_;
    int ttl_;
    int minimumDelay_;
    int maximumDelay_;
};

struct BitchatRelayPolicy {
    static constexpr int maxTtl = 7;

    // `degree` counts the usable links, the arrival link included. FormatError "Invalid original
    // Bitchat relay context" for a negative degree or a local id that is not 8 bytes.
    static BitchatRelayDecision decide(int degree, const BitchatFrame &frame, QByteArrayView localPeerId);
};

// A relay's hold on what its authentication rests on: current until its check fails or throws
// once, then retired for good.
class BitchatRelayAuthentication {
public:
    explicit BitchatRelayAuthentication(std::function<bool()> check) : check_(std::move(check)) {}

    bool current();
    bool isRetired() const { return retired_; }

private:
    std::function<bool()> check_;
    bool retired_ = false;
};
using BitchatRelayAuthenticationPtr = std::shared_ptr<BitchatRelayAuthentication>;

struct BitchatRelayAuthenticationPolicy {
    static constexpr std::int64_t maxClockSkewMilliseconds = 120'000;
    static constexpr std::int64_t maxType41AgeMilliseconds = 30'000;
    static constexpr std::uint64_t maxBoardLifetimeMilliseconds = 604'800'000;

    // The authentication of a frame that may be relayed, or null for any refusal; never throws
    // for a bad frame. `lookup` gives the keys known for the sender anywhere, `privateRead` those
    // of an open private conversation with it; `purpose` is asked again after every wait. `now` is
    // wall-clock milliseconds since the epoch.
    static QCoro::Task<BitchatRelayAuthenticationPtr> verify(BitchatGuard purpose, BitchatPublicKeyLookup lookup,
                                                             BitchatFrame frame, BitchatPublicKeyLookup privateRead,
                                                             std::int64_t now);
    // Whether a type-35 payload is a well-formed, self-signed board post or deletion; false for
    // any failure.
    static QCoro::Task<bool> _verifyBoard(QByteArray payload);
    static bool _verifyBoardNow(QByteArrayView payload);
    static bool _equal(QByteArrayView a, QByteArrayView b);
};

} // namespace wendl
