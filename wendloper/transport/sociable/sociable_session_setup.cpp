/*
 * Turns a set of callbacks into the setup a secure session uses: it answers two questions about
 * the peer, is bound to one session, and then follows that session's state signal to know when to
 * release. Two flags keep the order, so binding works once and the release callback runs at most
 * once.
 */
#include "transport/sociable/sociable_session_setup.h"

#include "core/errors.h"
#include "session/secure_session.h"

namespace wendloper {

SociableSessionSetup::SociableSessionSetup(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

std::optional<wendl::WaveAgeBand> SociableSessionSetup::bandFor(const wendl::PeerProfile &peer)
{
    return callbacks_.band ? callbacks_.band(peer) : std::nullopt;
}

std::optional<bool> SociableSessionSetup::admitsPublicPeer(const wendl::PeerProfile &peer)
{
    if (!callbacks_.admission) {
        return std::nullopt;
    }
    return callbacks_.admission(peer);
}

void SociableSessionSetup::bind(wendl::SecureSession &session)
{
    if (bound_) {
        wendl::raise<wendl::StateError>("Sociable session setup already used");
    }
    // Set before the callback runs, so a setup whose bind failed still counts as used.
    bound_ = true;
    try {
        if (callbacks_.bind) {
            callbacks_.bind(session);
        }
    } catch (...) {
        release();
        throw;
    }
    // The connection holds the setup weakly, so the session's signal does not keep it alive.
    std::weak_ptr<SociableSessionSetup> weak = weak_from_this();
    QObject::connect(&session, &wendl::SecureSession::states, &session,
                     [weak, raw = &session](wendl::SessionState state) {
                         std::shared_ptr<SociableSessionSetup> self = weak.lock();
                         if (!self) {
                             return;
                         }
                         if (state == wendl::SessionState::closed ||
                             (state == wendl::SessionState::connected && !raw->wavePending())) {
                             self->release();
                         }
                     });
}

void SociableSessionSetup::release()
{
    if (released_) {
        return;
    }
    // Set before the callback runs, so a callback that calls release again returns at once.
    released_ = true;
    if (std::function<void()> callback = std::move(callbacks_.release)) {
        callback();
    }
}

} // namespace wendloper
