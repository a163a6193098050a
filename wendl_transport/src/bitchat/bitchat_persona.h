#pragma once

// The identities the device shows on Bitchat: a persona holds one Noise static key pair and one
// signing key pair; the cycle rotates personas with the discovery epoch, keeps an ended one's keys
// for a day and then destroys them.

#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_guard_kit.h"
#include "core/async.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendl {

using BitchatNoiseKeyPair = std::shared_ptr<crypto::X25519KeyPair>;
using BitchatEd25519KeyPair = std::shared_ptr<crypto::Ed25519KeyPair>;
using BitchatNoiseKeyFactory = std::function<QCoro::Task<BitchatNoiseKeyPair>()>;
using BitchatSigningKeyFactory = std::function<QCoro::Task<BitchatEd25519KeyPair>()>;
// An action run with a lent Noise static key pair; the loan lasts until its task ends.
using BitchatNoiseKeyAction = std::function<QCoro::Task<>(std::shared_ptr<const crypto::X25519KeyPair>)>;

// The public face of one prepared persona. Compared by identity: a new persona has a new object.
class BitchatPersonaSnapshot {
    struct Key {};

public:
    static constexpr qsizetype peerIdLength = 8;

    BitchatPersonaSnapshot(Key, QByteArray noisePublicKey, QByteArray signingPublicKey);

    const QByteArray &noisePublicKey() const { return noisePublicKey_; }
    const QByteArray &signingPublicKey() const { return signingPublicKey_; }
    // The first 8 bytes of SHA-256 of the Noise public key.
    const QByteArray &peerId() const { return peerId_; }

private:
    friend class BitchatPersona;
    static std::shared_ptr<const BitchatPersonaSnapshot> make(QByteArray noisePublicKey,
                                                              QByteArray signingPublicKey);

    const QByteArray noisePublicKey_;
    const QByteArray signingPublicKey_;
    const QByteArray peerId_;
};
using BitchatPersonaSnapshotPtr = std::shared_ptr<const BitchatPersonaSnapshot>;

// One local identity. It owns both key pairs; their secrets leave it only to a borrow's action.
// Every step asks the liveness guard before and after it; once sealed it never acts again.
class BitchatPersona : public std::enable_shared_from_this<BitchatPersona> {
    struct Key {};

public:
    BitchatPersona(Key, BitchatGuard liveness, BitchatNoiseKeyFactory noiseKeys, BitchatSigningKeyFactory signingKeys);

    // Fresh random key pairs.
    static std::shared_ptr<BitchatPersona> create(BitchatGuard liveness);
    static std::shared_ptr<BitchatPersona> withKeyFactories(BitchatGuard liveness, BitchatNoiseKeyFactory noiseKeys,
                                                            BitchatSigningKeyFactory signingKeys);

    // Makes the key pairs and the snapshot once; concurrent calls share one result.
    Future<void> prepare();
    // None when not prepared, sealed or no longer live; never throws.
    BitchatPersonaSnapshotPtr snapshot();
    // The frame with an Ed25519 signature of this persona. StateError "Bitchat persona not ready",
    // "Retired Bitchat persona"; ArgumentError "Frame does not belong to this Bitchat persona".
    Future<BitchatFrame> sign(BitchatFrame frame, std::function<bool()> purposeCurrent);
    Future<void> withNoiseKey(BitchatNoiseKeyAction action);
    // Seals at once, waits for the preparation and every running borrow, then destroys both
    // secrets. StateError "Bitchat key destruction not confirmed"; the next call tries again.
    Future<void> close();

    bool isSealed() const { return sealed_; }
    int activeBorrows() const { return int(borrows_.size()); }

private:
    friend class BitchatPersonaCycle;

    void check();
    void seal();
    void releaseKeys();
    QCoro::Task<> prepareBody(std::shared_ptr<BitchatPersona> self, Completer<void> done);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatPersona> self, Completer<void> done);
    QCoro::Task<BitchatFrame> signBody(std::shared_ptr<BitchatPersona> self, std::uint64_t borrow,
                                       BitchatFrame frame, std::function<bool()> purposeCurrent);
    QCoro::Task<> noiseBody(std::shared_ptr<BitchatPersona> self, std::uint64_t borrow, BitchatNoiseKeyAction action);
    std::uint64_t beginBorrow();
    void endBorrow(std::uint64_t borrow);

    BitchatGuard liveness_;
    BitchatNoiseKeyFactory noiseKeys_;
    BitchatSigningKeyFactory signingKeys_;
    BitchatNoiseKeyPair noisePair_;
    BitchatEd25519KeyPair signingPair_;
    BitchatPersonaSnapshotPtr snapshot_;
    std::optional<Future<void>> preparing_;
    std::optional<Future<void>> closing_;
    std::map<std::uint64_t, Completer<void>> borrows_;
    std::uint64_t nextBorrow_ = 0;
    bool preparationStarted_ = false;
    bool sealed_ = false;
};

class BitchatPersonaCycle;

// One persona inside the cycle: pending while it prepares, active once ready, then ended,
// drained and erased.
class BitchatPersonaGeneration {
    struct Key {};

public:
    BitchatPersonaGeneration(Key, std::weak_ptr<BitchatPersonaCycle> cycle, std::int64_t epoch);

    std::int64_t epoch() const { return epoch_; }
    bool ready() const { return ready_; }
    bool sealed() const { return sealed_; }
    std::optional<Timestamp> endedAt() const { return endedAt_; }
    std::optional<Timestamp> keepUntil() const { return keepUntil_; }
    const std::shared_ptr<BitchatPersona> &persona() const { return persona_; }

    // Whether the generation is live in its cycle; may end it.
    bool current();
    // The persona's snapshot while live and ready.
    BitchatPersonaSnapshotPtr snapshot();
    // The persona's loan while live and ready; else StateError "Retired Bitchat generation".
    Future<void> withNoiseKey(BitchatNoiseKeyAction action);

private:
    friend class BitchatPersonaCycle;

    std::weak_ptr<BitchatPersonaCycle> cycle_;
    std::int64_t epoch_;
    std::shared_ptr<BitchatPersona> persona_;
    bool ready_ = false;
    bool sealed_ = false;
    std::optional<Timestamp> endedAt_;
    std::optional<Timestamp> keepUntil_;
    std::optional<Future<void>> drained_;
    std::optional<Future<void>> erased_;
    bool drainFailed_ = false;
    bool eraseFailed_ = false;
};
using BitchatGenerationPtr = std::shared_ptr<BitchatPersonaGeneration>;

// The token of one private send.
struct BitchatOutgoingTicket {
    BitchatGenerationPtr generation;
    Timestamp preparedAt;
    bool committed = false;
};

// The rotation of one account's personas.
class BitchatPersonaCycle : public std::enable_shared_from_this<BitchatPersonaCycle> {
    struct Key {};

public:
    static constexpr int maxGenerations = 100;
    static constexpr std::int64_t keepMicros = 86'400'000'000;

    using EpochSource = std::function<std::int64_t()>;
    using Drain = std::function<QCoro::Task<>(BitchatGenerationPtr)>;
    using PersonaFactory = std::function<std::shared_ptr<BitchatPersona>(BitchatGuard)>;

    BitchatPersonaCycle(Key, ProtocolNow clock, PersonaFactory personas, BitchatGuard liveness, EpochSource epoch,
                        Drain drain);
    static std::shared_ptr<BitchatPersonaCycle> withFactory(ProtocolNow clock, PersonaFactory personas,
                                                            BitchatGuard liveness, EpochSource epoch, Drain drain);

    // Single-flight. True when a live active generation exists afterwards; false when the cycle
    // already holds 100 generations. StateError "Retired Bitchat cycle".
    Future<bool> maintain();
    BitchatGenerationPtr active();
    bool live(BitchatGenerationPtr generation);
    std::optional<BitchatOutgoingTicket> preparePrivateOutgoing();
    bool committedPrivateOutgoing(BitchatOutgoingTicket &ticket);
    void retire();
    Future<void> close();
    Future<void> retryClose();

    bool isRetired() const { return retired_; }
    const std::vector<BitchatGenerationPtr> &generations() const { return generations_; }

private:
    struct Observation {
        std::int64_t epoch;
        Timestamp at;
    };

    std::optional<Observation> observe();
    void seal(BitchatGenerationPtr generation, std::optional<Timestamp> at);
    void remove(const BitchatGenerationPtr &generation);
    bool holds(const BitchatGenerationPtr &generation) const;
    Future<void> drain(const BitchatGenerationPtr &generation, bool retry);
    Future<void> erase(const BitchatGenerationPtr &generation, bool retry);
    Future<void> closeWith(bool retry);
    QCoro::Task<> maintainBody(std::shared_ptr<BitchatPersonaCycle> self, Completer<bool> done, std::uint64_t run);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatPersonaCycle> self, Completer<void> done, bool retry);

    ProtocolNow clock_;
    PersonaFactory personas_;
    BitchatGuard liveness_;
    EpochSource epoch_;
    Drain drain_;
    std::vector<BitchatGenerationPtr> generations_;
    BitchatGenerationPtr active_;
    BitchatGenerationPtr pending_;
    std::optional<Future<bool>> maintaining_;
    std::uint64_t maintainRuns_ = 0;
    std::optional<Future<void>> closing_;
    bool retired_ = false;
    bool observing_ = false;
    bool closeFailed_ = false;
    std::optional<Timestamp> lastObserved_;
};

} // namespace wendl
