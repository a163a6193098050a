#include "transport/features/authenticated_fast_lane.h"

#include "core/async.h"
#include "core/errors.h"
#include "fastlane/fast_lane_backend.h"
#include "fastlane/fastlane_log.h"
#include "identity/mesh_identity.h"
#include "session/committed_channel.h"


namespace wendloper {

namespace {

std::optional<QString> identityIdOf(const wendl::PeerProfile &profile)
{
    if (!profile.identity) {
        return std::nullopt;
    }
    try {
        return wendl::MeshIdentity::publicId(*profile.identity);
    } catch (const wendl::FormatError &) {
        return std::nullopt;
    }
}

class SessionFastLane final : public AuthenticatedFastLane, public std::enable_shared_from_this<SessionFastLane> {
public:
    explicit SessionFastLane(AuthenticatedFastLane::Setup setup) : setup_(std::move(setup)) {}

    ~SessionFastLane() override
    {
        QObject::disconnect(states_);
        QObject::disconnect(packets_);
        if (channel_) {
            channel_->close();
        }
    }

    // The presented public profile is the expected peer's, and the peer is still allowed.
    bool peerMatch(const wendl::PeerProfile &presented) const
    {
        if (!setup_.access() || presented.id != setup_.peerDiscovery.id) {
            return false;
        }
        const auto presentedId = identityIdOf(presented);
        const auto expectedId = identityIdOf(setup_.peerDiscovery);
        return presentedId && expectedId && *presentedId == *expectedId;
    }

    bool identityAdmitted(const wendl::PeerProfile &publicPeer, const wendl::PeerProfile &privateProfile,
                          bool automatic) const
    {
        if (!automatic || !peerMatch(publicPeer) || privateProfile.id != setup_.peerId) {
            return false;
        }
        const auto id = identityIdOf(privateProfile);
        return id && *id == setup_.fingerprint;
    }

    QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> run()
    {
        auto self = shared_from_this();
        std::weak_ptr<SessionFastLane> weak = self;
        const std::shared_ptr<wendl::FastLaneLink> link = setup_.link;

        wendl::SecureSessionSetup session;
        session.incoming = &link->incoming();
        session.write = [link](QByteArray frame) { return link->write(std::move(frame)); };
        session.close = [link]() { return link->close(); };
        session.now = setup_.now;
        session.time = setup_.time;
        session.initiator = setup_.initiator;
        session.privateIdentity = setup_.privateIdentity;
        session.privateProfile = setup_.privateProfile;
        session.publicIdentity = setup_.proof.identity;
        session.publicProfile = setup_.proof.profile;
        session.discoveryProof = setup_.currentDiscoveryProof;
        session.autoConsentAllowed = [weak](const wendl::PeerProfile &peer) {
            const auto lane = weak.lock();
            return lane && lane->peerMatch(peer);
        };
        session.admitIdentity = [weak](wendl::PeerProfile publicPeer, wendl::PeerProfile privateProfile,
                                       bool automatic) -> QCoro::Task<bool> {
            const auto lane = weak.lock();
            co_return lane && lane->identityAdmitted(publicPeer, privateProfile, automatic);
        };
        session.admitPeer = [weak](wendl::PeerProfile peer) -> QCoro::Task<bool> {
            const auto lane = weak.lock();
            if (!lane) {
                co_return false;
            }
            const bool match = lane->peerMatch(peer);
            if (!match) {
                // The session closes on a refused admission; the opening reports why.
                lane->mismatch_ = true;
            }
            co_return match;
        };
        // Admission is decided once the hello is verified, by admitPeer above.
        session.admitPublicPeer = [](const wendl::PeerProfile &) { return true; };
        session.handshakeTimeout = kHandshakeTimeout;
        session.pairingTimeout = kPairingTimeout;
        session.keepAliveInterval = kKeepAliveInterval;
        session.keepAliveTimeout = kKeepAliveTimeout;
        session_ = std::make_unique<wendl::SecureSession>(std::move(session));

        channel_ = std::make_unique<wendl::CommittedChannel>(
            [weak](std::exception_ptr error) -> QCoro::Task<> {
                qCDebug(wendl::fastLaneLog) << "fast lane channel failed:" << wendl::describeException(error);
                if (const auto lane = weak.lock()) {
                    lane->closeQuietly();
                }
                co_return;
            },
            [weak](QByteArray bytes) -> QCoro::Task<> {
                const auto lane = weak.lock();
                if (!lane || !lane->setup_.access()) {
                    wendl::raise<wendl::StateError>("Fast peer revoked");
                }
                co_await lane->setup_.onData(std::move(bytes));
            },
            [weak](QByteArray bytes, wendl::TransmissionPriority priority) -> QCoro::Task<> {
                const auto lane = weak.lock();
                if (!lane || !lane->setup_.access() || !lane->session_) {
                    wendl::raise<wendl::StateError>("Fast peer revoked");
                }
                co_await lane->session_->send(std::move(bytes), priority);
            },
            *setup_.time);

        packets_ = QObject::connect(session_.get(), &wendl::SecureSession::packets, [weak](const QByteArray &data) {
            if (const auto lane = weak.lock()) {
                wendl::runDetached(lane->receive(data), QStringLiteral("fast lane packet"));
            }
        });
        states_ = QObject::connect(session_.get(), &wendl::SecureSession::states, [weak](wendl::SessionState state) {
            if (const auto lane = weak.lock()) {
                lane->onState(state);
            }
        });

        std::exception_ptr failure;
        try {
            // The limit is armed before the session's own timers, so it wins a tie with them.
            wendl::Completer<void> authenticated;
            const wendl::Future<void> limited = wendl::withTimeout(
                authenticated.future(), kConnectTimeout, *setup_.time, QStringLiteral("Fast authentication timed out"));
            wendl::share(startAndWait()).whenSettled([authenticated](const wendl::Future<void> &settled) mutable {
                authenticated.completeFrom(settled);
            });
            co_await limited;
            if (!connected()) {
                wendl::raise<wendl::StateError>("Fast peer revoked");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await closeQuietlyAndWait();
            std::rethrow_exception(failure);
        }
        co_return self;
    }

    bool connected() const override
    {
        return session_ && session_->state() == wendl::SessionState::connected && !session_->declined() &&
               !closing_ && setup_.access();
    }

    wendl::SecureSession *session() const override { return session_.get(); }

    QCoro::Task<> send(QByteArray bytes, bool waitForReceipt, wendl::TransmissionPriority priority) override
    {
        auto keep = shared_from_this();
        if (!connected()) {
            wendl::raise<wendl::StateError>("Fast link closed");
        }
        co_await channel_->send(std::move(bytes), waitForReceipt, priority);
    }

    QCoro::Task<> close() override
    {
        auto keep = shared_from_this();
        if (!closing_) {
            closing_ = wendl::share(runClose());
        }
        const wendl::Future<void> closing = *closing_;
        co_await closing;
    }

private:
    QCoro::Task<> startAndWait()
    {
        auto keep = shared_from_this();
        co_await session_->start();
        const wendl::Future<void> done = connected_.future();
        co_await done;
    }

    void failConnected(std::exception_ptr error)
    {
        if (!connected_.isCompleted()) {
            connected_.fail(std::move(error));
        }
    }

    void onState(wendl::SessionState state)
    {
        switch (state) {
        case wendl::SessionState::pairing:
            wendl::runDetached(consent(), QStringLiteral("fast lane consent"));
            break;
        case wendl::SessionState::connected:
            if (!connected_.isCompleted()) {
                connected_.complete();
            }
            break;
        case wendl::SessionState::closed: {
            if (channel_) {
                channel_->close();
            }
            if (mismatch_) {
                failConnected(std::make_exception_ptr(wendl::StateError(QStringLiteral("Unexpected fast peer"))));
            }
            failConnected(std::make_exception_ptr(wendl::StateError(QStringLiteral("Fast authentication failed"))));
            if (setup_.onClosed && !closedNoticeGiven_) {
                closedNoticeGiven_ = true;
                setup_.onClosed();
            }
            break;
        }
        }
    }

    QCoro::Task<> consent()
    {
        auto keep = shared_from_this();
        try {
            if (!peerMatch(session_->publicPeer())) {
                wendl::raise<wendl::StateError>("Unexpected fast peer");
            }
            co_await session_->consent(true);
        } catch (...) {
            failConnected(std::current_exception());
            closeQuietly();
        }
    }

    QCoro::Task<> receive(QByteArray data)
    {
        auto keep = shared_from_this();
        try {
            co_await channel_->receive(std::move(data));
        } catch (...) {
            qCDebug(wendl::fastLaneLog) << "fast lane receive failed:"
                                     << wendl::describeException(std::current_exception());
            closeQuietly();
        }
    }

    QCoro::Task<> runClose()
    {
        auto keep = shared_from_this();
        channel_->close();
        std::exception_ptr failure;
        try {
            const wendl::Future<void> closed = session_->close();
            co_await closed;
        } catch (...) {
            failure = std::current_exception();
        }
        QObject::disconnect(states_);
        QObject::disconnect(packets_);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    QCoro::Task<> closeQuietlyAndWait()
    {
        try {
            co_await close();
        } catch (...) {
            qCDebug(wendl::fastLaneLog) << "fast lane close failed:"
                                     << wendl::describeException(std::current_exception());
        }
    }

    void closeQuietly() { wendl::runDetached(closeQuietlyAndWait(), QStringLiteral("fast lane close")); }

    AuthenticatedFastLane::Setup setup_;
    std::unique_ptr<wendl::SecureSession> session_;
    std::unique_ptr<wendl::CommittedChannel> channel_;
    QMetaObject::Connection states_;
    QMetaObject::Connection packets_;
    wendl::Completer<void> connected_;
    std::optional<wendl::Future<void>> closing_;
    bool mismatch_ = false;
    bool closedNoticeGiven_ = false;
};

} // namespace

QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> AuthenticatedFastLane::open(Setup setup)
{
    if (!setup.access || !setup.time || !setup.link || !setup.onData || !setup.privateIdentity ||
        !setup.proof.identity) {
        wendl::raise<wendl::ArgumentError>("Incomplete fast lane setup");
    }
    auto lane = std::make_shared<SessionFastLane>(std::move(setup));
    co_return co_await lane->run();
}

} // namespace wendloper
