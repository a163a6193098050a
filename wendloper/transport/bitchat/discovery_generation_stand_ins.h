#pragma once

// Stand-ins for the owners a discovery generation reaches that are not built yet: a private side
// that admits nothing and knows no keys, and the two tunnels, which capture and remember nothing.

#include "transport/bitchat/discovery_generation_ports.h"

namespace wendloper {

class BitchatClosedPrivateSide final : public BitchatPrivateSide {
public:
    QCoro::Task<wendl::BitchatPublicKeyReadPtr> publicKeys(QByteArray peerId) override;
    void maintain() override {}
    QCoro::Task<> receive(wendl::BitchatFrame frame, DiscoveryGeneration &generation,
                          wendl::BitchatGuard test) override;
};

class BitchatSilentPublicTunnel final : public BitchatPublicTunnel {
public:
    void retire() override { retired_ = true; }
    BitchatPublicArrivalPtr captureArrival(const wendl::BitchatFrame &) override { return nullptr; }
    bool isRetired() const { return retired_; }

private:
    bool retired_ = false;
};

class BitchatSilentPrivateTunnel final : public BitchatPrivateTunnel {
public:
    void retire() override { retired_ = true; }
    BitchatPrivateArrivalPtr captureArrival(const wendl::BitchatFrame &, const BitchatLinkPtr &) override
    {
        return nullptr;
    }
    void remember(const wendl::BitchatPublicEvent &, const BitchatLinkPtr &) override {}
    bool isRetired() const { return retired_; }

private:
    bool retired_ = false;
};

} // namespace wendloper
