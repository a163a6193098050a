#pragma once

// A Bitchat owner of the private tunnel that only carries the tunnel format; what it is bound with
// (its close, maintenance and flag hooks) is the test's.

#include "transport/bitchat/bitchat_tunnel_owner.h"

namespace wendloper {

class FakeBitchatTunnelOwner final : public BitchatTunnelOwner {
public:
    const BitchatTunnelPackets &tunnelPackets() const override { return packets_; }

private:
    BitchatPrivateTunnelPackets packets_;
};

} // namespace wendloper
