/*
 * Keeps one attachment in `active` and moves `epoch` whenever ownership changes here. A generation
 * attaches, asks ownsRadio while it works, and lets go through retireRadio or closeRadio. Receives
 * are recorded at once, then end directly or through a task that waits for release().
 */
#include "testing/fake_bitchat_public_room.h"

#include "core/errors.h"

namespace wendloper {

BitchatGenerationRadioPtr FakeBitchatPublicRoom::attachRadio(BitchatRadioRequest request)
{
    // Throws before anything changes, and tests the channel for null before asking its snapshot.
    if (active || !current || !request.channel || request.channel->snapshot() != request.snapshot) {
        wendl::raise<wendl::StateError>("Original public radio still owned or mismatched");
    }
    auto radio = std::make_shared<Radio>();
    radio->request = std::move(request);
    active = radio;
    attachments.push_back(radio);
    ++epoch;
    return radio;
}

bool FakeBitchatPublicRoom::ownsRadio(const BitchatGenerationRadioPtr &radio)
{
    if (!radio || radio != active || active->retired) {
        return false;
    }
    if (!current || !wendl::askBitchatGuard(active->request.valid)) {
        // The radio stays in `active` though retired, so attachRadio refuses until retireRadio
        // clears it. The flag also stops the next ask from moving `epoch` again.
        active->retired = true;
        ++epoch;
        return false;
    }
    return true;
}

void FakeBitchatPublicRoom::retireRadio(const BitchatGenerationRadioPtr &radio)
{
    // The cast gives null for a null radio or another type, and both are ignored.
    auto *known = dynamic_cast<Radio *>(radio.get());
    if (!known) {
        return;
    }
    known->retired = true;
    ++epoch;
    if (radio == active) {
        active.reset();
    }
}

wendl::Future<void> FakeBitchatPublicRoom::closeRadio(const BitchatGenerationRadioPtr &radio)
{
    if (dynamic_cast<Radio *>(radio.get())) {
        retireRadio(radio);
        ++closedRadios;
    }
    return wendl::Future<void>::ready();
}

std::optional<QCoro::Task<>> FakeBitchatPublicRoom::receive(wendl::BitchatFrame frame, const QString &source,
                                                            const wendl::BitchatGuard &,
                                                            const BitchatGenerationRadioPtr &radio)
{
    if (radio != active) {
        return std::nullopt;
    }
    received.push_back(Received{std::move(frame), source, active});
    if (holding_) {
        waiting_.emplace_back();
        return _held(waiting_.back().future());
    }
    _end();
    return std::nullopt;
}

QCoro::Task<> FakeBitchatPublicRoom::_held(wendl::Future<void> gate)
{
    co_await gate;
    _end();
}

void FakeBitchatPublicRoom::_end()
{
    // Used up as receives end, not as they arrive: with `failing` at 1 and two held, the first to
    // resume throws and the other ends normally.
    if (failing > 0) {
        --failing;
        wendl::raise<wendl::StateError>("Original public room failed");
    }
}

void FakeBitchatPublicRoom::release()
{
    holding_ = false;
    // Moved out first, so a receive that adds a gate during completion cannot disturb this loop.
    std::vector<wendl::Completer<void>> gates = std::move(waiting_);
    waiting_.clear();
    for (wendl::Completer<void> &gate : gates) {
        gate.complete();
    }
}

} // namespace wendloper
