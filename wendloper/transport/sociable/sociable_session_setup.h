#pragma once

// The one-use sociable setup a LAN secure session receives while sociable mode is on, built from
// the transport service's callbacks.

#include "lan/app_invitation.h"

#include <functional>
#include <memory>

namespace wendloper {

class SociableSessionSetup final : public wendl::SociableSessionSetup,
                                   public std::enable_shared_from_this<SociableSessionSetup> {
public:
    struct Callbacks {
        // Given the peer's hello profile: the band to announce.
        std::function<std::optional<wendl::WaveAgeBand>(const wendl::PeerProfile &peer)> band;
        // Given the peer's hello profile: whether it may go on.
        std::function<bool(const wendl::PeerProfile &peer)> admission;
        std::function<void(wendl::SecureSession &session)> bind;
        std::function<void()> release;
    };

    explicit SociableSessionSetup(Callbacks callbacks);

    std::optional<wendl::WaveAgeBand> bandFor(const wendl::PeerProfile &peer) override;
    std::optional<bool> admitsPublicPeer(const wendl::PeerProfile &peer) override;
    // Releases the setup when the session closes, or connects without a pending wave.
    // StateError "Sociable session setup already used" on a second call; a failing bind releases.
    void bind(wendl::SecureSession &session) override;
    // Runs the release callback once.
    void release() override;

private:
    Callbacks callbacks_;
    bool bound_ = false;
    bool released_ = false;
};

} // namespace wendloper
