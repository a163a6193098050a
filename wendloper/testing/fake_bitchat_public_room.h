#pragma once

// A public room double with the radio contract a discovery generation relies on: one active
// attachment at a time, ownership that ends with the room or the attachment's guard, and receives
// that run as ordered jobs, recorded as they start and held while the test holds them.

#include "transport/bitchat/discovery_generation_ports.h"

#include <QString>

#include <vector>

namespace wendloper {

class FakeBitchatPublicRoom final : public BitchatGenerationRoom {
public:
    struct Radio final : BitchatGenerationRadio {
        BitchatRadioRequest request;
        bool retired = false;
    };
    struct Received {
        wendl::BitchatFrame frame;
        QString source;
        std::shared_ptr<Radio> radio;
    };

    // StateError "Original public radio still owned or mismatched" while another attachment is
    // active or when the channel is not the snapshot's.
    BitchatGenerationRadioPtr attachRadio(BitchatRadioRequest request) override;
    bool ownsRadio(const BitchatGenerationRadioPtr &radio) override;
    const std::uint64_t *ownershipEpoch() const override { return keepsEpoch ? &epoch : nullptr; }
    BitchatAnswerSpan ownershipSpan() override { return span; }
    void retireRadio(const BitchatGenerationRadioPtr &radio) override;
    wendl::Future<void> closeRadio(const BitchatGenerationRadioPtr &radio) override;
    std::optional<QCoro::Task<>> receive(wendl::BitchatFrame frame, const QString &source, const wendl::BitchatGuard &linkTest,
                                         const BitchatGenerationRadioPtr &radio) override;

    // Later receives wait, in order, until release().
    void hold() { holding_ = true; }
    void release();

    std::shared_ptr<Radio> active;
    std::vector<std::shared_ptr<Radio>> attachments;
    std::vector<Received> received;
    int closedRadios = 0;
    bool current = true;
    // Moves with every change of ownership the room makes itself; handed out only with keepsEpoch,
    // and then a test that clears `current` moves it too.
    std::uint64_t epoch = 1;
    bool keepsEpoch = false;
    // How long a kept yes of ownsRadio holds on the scope's clocks.
    BitchatAnswerSpan span;
    // The next receives that end, once released, with StateError "Original public room failed".
    int failing = 0;

private:
    QCoro::Task<> _held(wendl::Future<void> gate);
    void _end();

    bool holding_ = false;
    std::vector<wendl::Completer<void>> waiting_;
};

} // namespace wendloper
