#pragma once

// The Noise handshakes with one remote Bitchat peer for one local persona generation: it starts
// and answers handshakes, breaks the tie when both sides start at once, keeps the established
// channel (and, while the remote rehandshakes, the previous one), renews sessions by age or nonce
// count and recovers after failures. Public operations run one at a time.

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_owned_session.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_persona.h"
#include "core/async.h"
#include "core/protocol_clock.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace wendl {

// Why an attempt was last found not owned, in the order the test runs.
enum class BitchatOwnershipRefusal {
    retiredBeforeClock,
    unownedAttempt,
    retiredAfterClock,
    peerRetired,
    deadline,
    sessionAge,
    ownershipCheck,
};

const char *bitchatOwnershipRefusalName(BitchatOwnershipRefusal refusal);

class BitchatNoisePeer : public std::enable_shared_from_this<BitchatNoisePeer> {
    struct Key {};

public:
    static constexpr std::int64_t second = 1'000'000;
    static constexpr std::int64_t initiatorDeadline = 10 * second;
    static constexpr std::int64_t responderDeadline = 20 * second;
    static constexpr std::int64_t rehandshakeDeadline = 20 * second;
    static constexpr std::int64_t holdAfterRestore = 60 * second;
    static constexpr std::int64_t initiatorWindow = 1 * second;
    static constexpr std::int64_t retryDelay = 200'000;
    static constexpr std::int64_t budgetRetryDelay = 60 * second;
    static constexpr std::int64_t maxSessionAge = 86'400 * second;
    static constexpr std::int64_t rekeyAge = 77'760 * second;
    static constexpr std::uint64_t rekeyNonce = 900'000'000;
    static constexpr std::uint64_t sendingNonceLimit = 1'000'000'000;
    static constexpr qsizetype maxHandshake = 2'048;
    // A copy of a handshake message seen again this soon (relays forward them) is dropped.
    static constexpr int recentHandshakes = 8;
    static constexpr std::int64_t recentHandshakeWindow = 30 * second;

    // Sends one handshake message in a frame; `stillCurrent` says whether the attempt may still.
    using HandshakeWriter = std::function<QCoro::Task<>(QByteArray message, BitchatGuard stillCurrent)>;
    using OwnedSessionFactory =
        std::function<std::shared_ptr<BitchatOwnedSession>(bool initiator, BitchatGuard owns)>;

    // FormatError "Invalid foreign Noise peer ID"; StateError "Original persona unavailable";
    // ArgumentError "A foreign peer cannot be this original persona".
    static std::shared_ptr<BitchatNoisePeer> create(std::shared_ptr<BitchatNoiseBudget> budget, ProtocolNow clock,
                                                    BitchatGuard ownerCurrent, BitchatGenerationPtr generation,
                                                    QByteArray remoteId, OwnedSessionFactory sessions = {});

    BitchatNoisePeer(Key, std::shared_ptr<BitchatNoiseBudget> budget, ProtocolNow clock, BitchatGuard ownerCurrent,
                     BitchatGenerationPtr generation, QByteArray remoteId, QByteArray localId,
                     OwnedSessionFactory sessions);
    BitchatNoisePeer(const BitchatNoisePeer &) = delete;
    BitchatNoisePeer &operator=(const BitchatNoisePeer &) = delete;

    Future<void> initiate(BitchatGuard input, HandshakeWriter writer);
    // The channel a completed handshake yields, or none. FormatError "Invalid Bitchat handshake
    // size" for 0 or more than 2,048 bytes.
    Future<std::shared_ptr<BitchatPeerChannel>> receiveHandshake(QByteArray message, BitchatGuard input,
                                                                 HandshakeWriter writer);
    // Either callback may be absent: the peer has no link now.
    Future<void> maintain(BitchatGuard input, HandshakeWriter writer);

    bool current();
    // The pending responder attempt (an opaque token compared by identity), or none.
    std::shared_ptr<const void> responderToken();
    // The established attempt when it answered the remote's handshake, is still owned and holds
    // `channel`; the same token `responderToken` gave while it was pending. Else none.
    std::shared_ptr<const void> establishedResponder(const std::shared_ptr<BitchatPeerChannel> &channel);
    std::shared_ptr<BitchatPeerChannel> receivingChannel();
    std::shared_ptr<BitchatPeerChannel> sendingChannel();
    bool hasOwnedSessions() const { return !attempts_.empty(); }
    const std::optional<QString> &inputRefusal() const { return inputRefusal_; }
    std::optional<BitchatOwnershipRefusal> refusal() const { return refusal_; }
    bool recoveryRequested() const { return recovery_ != nullptr; }
    std::optional<Timestamp> holdUntil() const { return holdUntil_; }
    const QByteArray &localId() const { return localId_; }
    const QByteArray &remoteId() const { return remoteId_; }

    Future<void> close(bool retry = false);

private:
    struct Attempt;
    using AttemptPtr = std::shared_ptr<Attempt>;

    void check();
    Timestamp now();
    bool owns(const AttemptPtr &attempt);
    bool input(const AttemptPtr &attempt, const BitchatGuard &test);
    void requireInput(const AttemptPtr &attempt, const BitchatGuard &test);
    AttemptPtr newAttempt(bool initiator, std::optional<Timestamp> deadline, bool recovering);
    QCoro::Task<std::shared_ptr<BitchatNoiseSession>> prepare(AttemptPtr attempt, BitchatGuard test);
    QCoro::Task<> write(AttemptPtr attempt, QByteArray bytes, HandshakeWriter writer, BitchatGuard test);
    QCoro::Task<> closeAttempt(AttemptPtr attempt);
    void requestRecovery(Timestamp at, std::int64_t delay);
    void clearRecovery();
    QCoro::Task<> restore(bool recover);
    QCoro::Task<> failed(AttemptPtr attempt, std::exception_ptr error);
    bool needsRekey(const AttemptPtr &attempt, Timestamp at);
    bool channelCurrent(const AttemptPtr &attempt);

    template<typename T>
    Future<T> run(std::function<QCoro::Task<T>()> task);
    template<typename T>
    QCoro::Task<T> runBody(std::shared_ptr<BitchatNoisePeer> self, std::uint64_t id, std::function<QCoro::Task<T>()> task);

    QCoro::Task<> initiateBody(BitchatGuard input, HandshakeWriter writer);
    QCoro::Task<> initiateAttempt(BitchatGuard input, HandshakeWriter writer, std::shared_ptr<const void> recovery);
    QCoro::Task<std::shared_ptr<BitchatPeerChannel>> receiveBody(QByteArray message, BitchatGuard input,
                                                                 HandshakeWriter writer);
    QCoro::Task<std::shared_ptr<BitchatPeerChannel>> continueAttempt(AttemptPtr attempt, QByteArray message,
                                                                     BitchatGuard input, HandshakeWriter writer);
    QCoro::Task<> maintainBody(BitchatGuard input, HandshakeWriter writer);
    QCoro::Task<> closeBody(std::shared_ptr<BitchatNoisePeer> self, Completer<void> done,
                            std::vector<Future<void>> waits);

    BitchatGenerationPtr generation_;
    QByteArray remoteId_;
    std::shared_ptr<BitchatNoiseBudget> budget_;
    BitchatGuard ownerCurrent_;
    ProtocolNow clock_;
    OwnedSessionFactory sessions_;
    QByteArray localId_;
    std::set<AttemptPtr> attempts_;
    std::map<std::uint64_t, Completer<void>> runs_;
    std::uint64_t nextRun_ = 0;
    std::optional<std::uint64_t> running_;
    AttemptPtr pending_;
    AttemptPtr active_;
    AttemptPtr previous_;
    AttemptPtr marked_;
    std::optional<Timestamp> lastTime_;
    std::optional<Timestamp> previousDeadline_;
    std::optional<Timestamp> holdUntil_;
    std::optional<Timestamp> initiatorCompletedAt_;
    std::optional<Timestamp> deferredRecovery_;
    std::optional<Timestamp> recoveryDue_;
    std::shared_ptr<const void> recovery_;
    std::optional<Future<void>> closing_;
    bool closed_ = false;
    bool closeFailed_ = false;
    std::optional<BitchatOwnershipRefusal> refusal_;
    std::optional<QString> inputRefusal_;
    std::deque<std::pair<Timestamp, QByteArray>> recent_;
};

} // namespace wendl
