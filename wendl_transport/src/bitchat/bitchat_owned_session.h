#pragma once

// The owner of one handshake attempt's Noise session, and admission limits for Noise handshakes
// and encrypted messages of one discovery runtime.

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_noise_session.h"
#include "bitchat/bitchat_persona.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendl {

// Sliding-window counts per kind, over all peers and per peer. A refusal leaves no record; a
// fault (an owner no longer current, a clock that runs backwards, an error while deciding) closes
// the budget for good.
class BitchatNoiseBudget {
public:
    static constexpr std::int64_t handshakeWindowMicros = 60'000'000;
    static constexpr int maxHandshakes = 30;
    static constexpr int maxHandshakesPerPeer = 10;
    static constexpr std::int64_t messageWindowMicros = 1'000'000;
    static constexpr int maxMessages = 500;
    static constexpr int maxMessagesPerPeer = 100;
    static constexpr qsizetype peerIdLength = 8;

    BitchatNoiseBudget(ProtocolNow clock, BitchatGuard ownerCurrent);

    // FormatError "Invalid Bitchat budget peer ID" unless the id is 8 bytes, closed or not.
    bool allowHandshake(const QByteArray &peerId);
    bool allowMessage(const QByteArray &peerId);
    void close();
    bool isClosed() const { return closed_; }

private:
    struct Record {
        Timestamp at;
        QString peer;
    };
    bool allow(const QByteArray &peerId, bool handshake);
    bool admitted();

    ProtocolNow clock_;
    BitchatGuard ownerCurrent_;
    std::deque<Record> handshakes_;
    std::deque<Record> messages_;
    std::optional<Timestamp> lastTime_;
    bool closed_ = false;
    bool busy_ = false;
};

// One handshake attempt's session. It borrows the generation's static key pair for the session's
// whole life, makes the ephemeral key pair, and at close destroys the ephemeral and ends the loan.
class BitchatOwnedSession : public std::enable_shared_from_this<BitchatOwnedSession> {
    struct Key {};

public:
    using SessionPtr = std::shared_ptr<BitchatNoiseSession>;
    using KeyPairFactory = std::function<BitchatNoiseKeyPair()>;
    using SessionFactory = std::function<SessionPtr(std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                                                    std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                                                    BitchatGuard current)>;

    BitchatOwnedSession(Key, BitchatGuard ownerCurrent, BitchatGenerationPtr generation, KeyPairFactory keyPairs,
                        SessionFactory sessions);
    static std::shared_ptr<BitchatOwnedSession> create(BitchatGuard ownerCurrent, BitchatGenerationPtr generation,
                                                       bool initiator);
    static std::shared_ptr<BitchatOwnedSession> withFactories(BitchatGuard ownerCurrent,
                                                              BitchatGenerationPtr generation,
                                                              KeyPairFactory keyPairs, SessionFactory sessions);

    // Every call gives the first call's result. StateError "Original Bitchat session owner
    // retired" after close, "Bitchat ephemeral cannot be the static loan", or the loan's refusal.
    Future<SessionPtr> prepare();
    bool current();
    // Closes the session, ends the loan and destroys the ephemeral key pair. StateError "Bitchat
    // ephemeral destruction not confirmed"; a close with `retry` then destroys it again.
    Future<void> close(bool retry = false);

    bool isClosed() const { return closed_; }

private:
    void check();
    void startClose();
    void eraseEphemeral();
    QCoro::Task<> loan(std::shared_ptr<BitchatOwnedSession> self);
    QCoro::Task<> loanBody(std::shared_ptr<BitchatOwnedSession> self,
                           std::shared_ptr<const crypto::X25519KeyPair> staticKeys);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatOwnedSession> self, Completer<void> done, bool retry);

    BitchatGenerationPtr generation_;
    BitchatGuard ownerCurrent_;
    KeyPairFactory createKeyPair_;
    SessionFactory createSession_;
    Completer<void> released_;
    std::optional<Completer<SessionPtr>> preparing_;
    std::optional<Future<SessionPtr>> prepared_;
    std::optional<Future<void>> loan_;
    std::optional<Future<void>> closing_;
    SessionPtr session_;
    BitchatNoiseKeyPair ephemeralKeys_;
    bool closed_ = false;
    bool closeFailed_ = false;
    bool loanEntered_ = false;
    bool loanFinished_ = false;
};

} // namespace wendl
