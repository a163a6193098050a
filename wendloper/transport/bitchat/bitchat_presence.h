#pragma once

// The nearby Bitchat people of one discovery generation: who announced themselves on the public
// channel within the last 45 seconds, under which nickname, and when each was last heard.

#include "bitchat/bitchat_public_channel.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace wendloper {

class BleBitchatLink;

struct BitchatPerson {
    QString peerId; // 16 lowercase hex digits of the frames' sender
    QString nickname;
    wendl::Timestamp lastHeard;

    bool operator==(const BitchatPerson &) const = default;
};

class BitchatPresence {
public:
    static constexpr int maxPeople = 256;
    static constexpr std::int64_t silenceMicros = 45'000'000;

    BitchatPresence(wendl::ProtocolNow clock, std::function<bool()> test);

    // False once retired; retires when the test answers false or throws. A call from inside the
    // test answers false and changes nothing.
    bool current();
    // Whether the people changed: announcements add or refresh, messages of known people refresh,
    // leaves remove.
    bool remember(const wendl::BitchatPublicEvent &event);
    bool attach(const std::shared_ptr<BleBitchatLink> &link);
    void detach(const std::shared_ptr<BleBitchatLink> &link);
    // In order of first announcement; empty while no link is attached or once retired.
    QList<BitchatPerson> people();
    void retire();

    bool isRetired() const { return retired_; }

private:
    std::optional<wendl::Timestamp> _read();
    void _prune(wendl::Timestamp at);

    std::function<bool()> test_;
    wendl::ProtocolNow clock_;
    std::vector<BitchatPerson> people_;
    std::set<const BleBitchatLink *> links_;
    std::optional<wendl::Timestamp> lastTime_;
    bool retired_ = false;
    bool checking_ = false;
};

} // namespace wendloper
