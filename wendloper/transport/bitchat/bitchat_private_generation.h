#pragma once

// The private side of one persona generation: the private peers that talk with its persona, keyed
// by the remote peer id, their binding to the durable data of the account's room, the admission
// of received Noise frames, the user's start of a conversation, the key lookups for signed public
// frames, and the early encrypted payloads parked while a responder handshake completes.

#include "transport/bitchat/discovery_generation_ports.h"

#include "service/bitchat/bitchat_private_conversation.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_owned_session.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_channel.h"
#include "core/async.h"
#include "core/timestamp.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class BitchatPrivateGeneration;
class BitchatPrivatePeer;
struct BitchatPrivateNotice;

// A transport payload that arrived before the responder channel could decrypt it.
class BitchatEarlyCipher {
public:
    static constexpr std::int64_t maxAge = 20'000'000;

    BitchatEarlyCipher(std::shared_ptr<BitchatPrivatePeer> peer, std::shared_ptr<const void> token, QByteArray payload,
                       std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatToken routeEpoch,
                       wendl::BitchatGuard guard, wendl::Timestamp parkedAt, wendl::BitchatToken dataEpoch);

    // False for good once retired; retires the record when a condition fails or throws.
    bool current(wendl::Timestamp now);

    const std::shared_ptr<BitchatPrivatePeer> peer;
    const std::shared_ptr<const void> token;
    const wendl::BitchatToken routeEpoch;
    const wendl::BitchatToken dataEpoch;
    const QByteArray payload;
    const std::shared_ptr<DiscoveryGeneration> network;
    const wendl::BitchatGuard guard;
    const wendl::Timestamp parkedAt;
    bool retired = false;
    bool draining = false;
};
using BitchatEarlyCipherPtr = std::shared_ptr<BitchatEarlyCipher>;

// What the runtime holds for the private side of all its generations.
struct BitchatPrivateShared {
    static constexpr std::size_t maxPeers = 256;
    static constexpr std::size_t maxEarly = 32;
    static constexpr std::size_t maxEarlyPerPeer = 4;
    static constexpr qsizetype maxEarlyBytes = 1'441'872;

    // In insertion order.
    std::vector<std::shared_ptr<BitchatPrivatePeer>> peers;
    std::vector<BitchatEarlyCipherPtr> early;
};

// What a peer's conversation and outbox take from the account and its room.
struct BitchatPrivateAccount {
    BitchatInboxAccount inbox;
    BitchatOutboxAccount outbox;
    std::shared_ptr<BitchatOutboxRoom> room;
    std::shared_ptr<wendl::BitchatPersonaCycle> personas;
    wendl::BitchatPrivateConsent::ReadFunction readConsent;
    wendl::BitchatPrivateConsent::CommitFunction commitConsent;
    // The nickname last heard from a peer id (16 hex digits), or the empty text.
    std::function<QString(const QString &peerId)> nickname;
};

// What a private generation and its peers reach of the persona scope, the runtime and the run.
class BitchatPrivateHost {
public:
    virtual ~BitchatPrivateHost() = default;

    virtual bool scopeCurrent() = 0;
    // Whether the persona cycle still counts the generation live.
    virtual bool live(const wendl::BitchatGenerationPtr &generation) = 0;
    // The runtime's current room; none while it has none or it is not current.
    virtual BitchatGenerationRoomPtr room() = 0;
    // The current discovery generation of the current run for the persona generation, or none.
    virtual std::shared_ptr<DiscoveryGeneration> network(const wendl::BitchatGenerationPtr &generation) = 0;
    // The run's captured visibility guard; a false one without a run.
    virtual wendl::BitchatGuard visibility() = 0;
    // The history store of the account and persona (16 hex digits); none where no database is.
    virtual std::shared_ptr<BitchatHistoryStore> openHistory(wendl::BitchatGuard owner, QString persona) = 0;
    virtual const std::shared_ptr<wendl::BitchatNoiseBudget> &noiseBudget() = 0;
    // The transport's protocol clock.
    virtual wendl::Timestamp now() = 0;
    virtual void notifyListeners() = 0;
    virtual void reportError(std::exception_ptr error) = 0;
    // A new notice of an incoming message, current when handed over; a host without notices
    // drops it.
    virtual void raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice) { (void)notice; }
    virtual BitchatPrivateShared &shared() = 0;
    // None while the account has no room or database to bind conversations to.
    virtual std::optional<BitchatPrivateAccount> privateAccount() = 0;
};

class BitchatPrivateGeneration final : public BitchatPrivateSide,
                                       public std::enable_shared_from_this<BitchatPrivateGeneration> {
public:
    BitchatPrivateGeneration(std::shared_ptr<BitchatPrivateHost> host, wendl::BitchatGenerationPtr generation,
                             std::shared_ptr<wendl::BitchatPersona> persona, wendl::BitchatPersonaSnapshotPtr snapshot);

    bool current();
    bool dataCurrent();
    std::shared_ptr<DiscoveryGeneration> network();

    // Frames that fail admission are dropped without a trace; a peer's failure only notifies.
    QCoro::Task<> receive(wendl::BitchatFrame frame, DiscoveryGeneration &network, wendl::BitchatGuard guard) override;
    std::shared_ptr<BitchatPrivatePeer> _peer(const QByteArray &peerId);
    // StateError "Original private opening unavailable", "Original private Retry retired",
    // "Private peer reservation unavailable", and the peer's own failures.
    wendl::Future<void> initiate(QString peerId, std::shared_ptr<wendl::SocialProfileAction> action);
    QCoro::Task<wendl::BitchatPublicKeyReadPtr> publicKeys(QByteArray peerId) override;
    void maintain() override;

    // StateError "Original private data opening retired" and the history store's failures.
    wendl::Future<void> bindData(BitchatGenerationRoomPtr room);
    wendl::Future<void> closeData();
    wendl::Future<void> close(bool retry = false);
    void retire();
    void _retireData();
    void _pruneEarly();

    const std::shared_ptr<BitchatPrivateHost> &host() const { return host_; }
    const wendl::BitchatGenerationPtr &personaGeneration() const { return generation_; }
    const std::shared_ptr<wendl::BitchatPersona> &persona() const { return persona_; }
    const wendl::BitchatPersonaSnapshotPtr &snapshot() const { return snapshot_; }
    const std::map<QString, std::shared_ptr<BitchatPrivatePeer>> &peers() const { return peers_; }
    std::map<QString, std::shared_ptr<BitchatPrivatePeer>> &peerMap() { return peers_; }
    const BitchatGenerationRoomPtr &room() const { return room_; }
    const std::shared_ptr<BitchatHistoryStore> &history() const { return history_; }
    const wendl::BitchatToken &dataEpoch() const { return dataEpoch_; }
    bool isRetired() const { return retired_; }

private:
    QCoro::Task<> receiveBody(wendl::BitchatFrame frame, std::shared_ptr<DiscoveryGeneration> network,
                              wendl::BitchatGuard guard);
    QCoro::Task<> initiateBody(QString text, std::shared_ptr<wendl::SocialProfileAction> action,
                               std::shared_ptr<DiscoveryGeneration> network);
    QCoro::Task<> bindBody(BitchatGenerationRoomPtr room);
    QCoro::Task<> closeDataBody(wendl::Completer<void> done);
    QCoro::Task<> closeBody(wendl::Completer<void> done, bool retry);

    std::shared_ptr<BitchatPrivateHost> host_;
    wendl::BitchatGenerationPtr generation_;
    std::shared_ptr<wendl::BitchatPersona> persona_;
    wendl::BitchatPersonaSnapshotPtr snapshot_;
    QString ownHex_;
    std::map<QString, std::shared_ptr<BitchatPrivatePeer>> peers_;
    BitchatGenerationRoomPtr room_;
    std::shared_ptr<BitchatHistoryStore> history_;
    bool retired_ = false;
    bool dataBound_ = false;
    bool closeFailed_ = false;
    wendl::BitchatToken dataEpoch_ = wendl::newBitchatToken();
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> dataClosing_;
};

} // namespace wendloper
