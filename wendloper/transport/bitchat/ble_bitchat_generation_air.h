#pragma once

// The radio of a discovery generation on the transport's Bluetooth LE mesh: links reserved through
// the transport, opened and closed by its backend in their role, and the backend's packet sizes and
// writes. The transport must outlive it.

#include "transport/bitchat/discovery_generation_ports.h"

namespace wendloper {

class BleMeshTransport;

class BleBitchatGenerationAir final : public BitchatGenerationAir {
public:
    explicit BleBitchatGenerationAir(BleMeshTransport &transport) : transport_(transport) {}

    BitchatLinkPtr reserveLink(std::function<bool()> guard, QString device, BleRole role) override;
    QCoro::Task<int> packetLength(QString device, BleRole role) override;
    QCoro::Task<> send(QString device, BleRole role, QByteArray bytes) override;

private:
    BleMeshTransport &transport_;
};

} // namespace wendloper
