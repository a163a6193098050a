#pragma once

// One remote Bitchat device inside one private generation, known by its 8-byte peer id. It owns
// the Noise handshakes with the device, announces the local peer state once per open channel,
// builds and writes every frame sent to the device, and receives its handshakes and encrypted
// payloads: one job at a time, the first failure kept for the screens. Transport payloads that
// arrive while a responder handshake is still open are parked and replayed once it opens.

#include "transport/bitchat/bitchat_private_generation.h"
#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_noise_peer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace wendloper {

// The check that refused an operation, as a short dotted text; none while everything held.
struct BitchatPurposeDiagnostic {
    std::optional<QString> purpose;
};
using BitchatPurposeDiagnosticPtr = std::shared_ptr<BitchatPurposeDiagnostic>;

// Why the receive guard withdrew a payload.
enum class BitchatReceiveRefusal {
    peer,
    noiseIdentity,
    data,
    dataEpoch,
    network,
    physical,
    reenteredWithdrawal,
    unknown,
    withdrawn,
};

const char *bitchatRouteRefusalName(BitchatRouteRefusal refusal);
const char *bitchatReceiveRefusalName(BitchatReceiveRefusal refusal);

// The named arguments of BitchatPrivatePeer::_write.
struct BitchatPrivateWriteOptions {
    std::function<bool()> beforeDispatch;
    BitchatPurposeDiagnosticPtr handshakePurpose;
    bool privateFile = false;
};

class BitchatPrivatePeer final : public std::enable_shared_from_this<BitchatPrivatePeer> {
public:
    // Capability bits of the announced peer state: private files and automatic retry.
    static constexpr std::uint64_t privateFiles = 0x100;
    static constexpr std::uint64_t announcedCapabilities = 0x300;

    BitchatPrivatePeer(std::weak_ptr<BitchatPrivateGeneration> generation, QByteArray peerId);

    void install();
    bool current();
    void retire();
    void retireData();

    // StateError "Original private peer still owned" while a job runs or once the peer or its
    // generation is no longer current.
    wendl::Future<void> _run(std::function<QCoro::Task<>()> job, bool fromWire = false);
    bool _route(const std::shared_ptr<DiscoveryGeneration> &network, const wendl::BitchatToken &routeEpoch);
    // StateError "Original private radio unavailable" / "Original private radio retired";
    // ArgumentError "Private-file carrier must be Noise".
    QCoro::Task<> _write(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatToken routeEpoch, int type,
                         QByteArray payload, wendl::BitchatGuard guard, BitchatPrivateWriteOptions options = {});
    // The conversation bound to the current channel, while nothing retired it.
    std::shared_ptr<BitchatPrivateConversation> view();
    QCoro::Task<> _ensureChannel(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatToken routeEpoch);
    // StateError "Original private opening retired", "Original private Retry retired".
    wendl::Future<void> initiate(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatGuard gesture);
    QCoro::Task<> maintain(std::shared_ptr<DiscoveryGeneration> network);
    // Retires, closes and leaves the map when the peer has nothing left to do.
    QCoro::Task<> retireIfIdle();
    wendl::Future<void> close(bool retry = false);
    wendl::Future<void> closeData();
    void _retainRecovery(const std::shared_ptr<BitchatPrivateConversation> &closed);
    QCoro::Task<> _closeDataProjection();

    // One received handshake (16) or transport payload (17); fails with the job's error.
    QCoro::Task<> receive(int type, QByteArray payload, std::shared_ptr<DiscoveryGeneration> network,
                          wendl::BitchatGuard guard);
    QCoro::Task<> _receiveCipher(QByteArray payload, std::shared_ptr<DiscoveryGeneration> network,
                                 wendl::BitchatToken routeEpoch, wendl::BitchatGuard guard, bool deferred = false);
    void _defer(const QByteArray &payload, const std::shared_ptr<DiscoveryGeneration> &network,
                const wendl::BitchatToken &routeEpoch, const wendl::BitchatGuard &guard);
    QCoro::Task<> _drainEarly(std::shared_ptr<wendl::BitchatPeerChannel> channel);

    const QByteArray &peerId() const { return peerId_; }
    const QString &key() const { return key_; }
    const std::shared_ptr<wendl::BitchatNoisePeer> &noise() const { return noise_; }
    std::shared_ptr<BitchatPrivateGeneration> generation() const { return generation_.lock(); }
    bool isRetired() const { return retired_; }
    bool running() const { return job_.has_value(); }
    std::optional<BitchatRouteRefusal> refusal() const { return refusal_; }
    std::exception_ptr failure() const { return failure_; }
    void _recordFailure(std::exception_ptr error)
    {
        if (!failure_) {
            failure_ = std::move(error);
        }
    }
    const std::shared_ptr<wendl::BitchatPeerChannel> &announced() const { return announced_; }
    const std::shared_ptr<BitchatPrivateConversation> &conversation() const { return conversation_; }
    const std::shared_ptr<BitchatPrivateOutbox> &outbox() const { return outbox_; }
    const std::optional<wendl::BitchatPrivateConsentRecovery> &recovery() const { return recovery_; }
    // The diagnostic of the last receive, for tests and logs.
    const BitchatPurposeDiagnosticPtr &lastReceive() const { return lastReceive_; }
    // The last notice raised for an incoming message of this peer.
    const std::shared_ptr<BitchatPrivateNotice> &notice() const { return notice_; }

private:
    struct Arrival;
    bool input(Arrival &arrival);
    QCoro::Task<> runJob(std::shared_ptr<BitchatPrivatePeer> self, std::function<QCoro::Task<>()> job, bool fromWire,
                         wendl::Completer<void> done, std::shared_ptr<int> id);
    // Steps of the channel set-up that make the conversation, the peer row and the outbox.
    // False when a guard ended it early.
    QCoro::Task<bool> bindDurable(BitchatPrivateAccount account, std::shared_ptr<DiscoveryGeneration> network,
                                wendl::BitchatToken routeEpoch, std::shared_ptr<wendl::BitchatPeerChannel> channel);
    QCoro::Task<> initiateBody(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatGuard gesture);
    QCoro::Task<> receiveBody(std::shared_ptr<Arrival> arrival);
    QCoro::Task<> closeBody(wendl::Completer<void> done, bool retry);
    QCoro::Task<> closeDataBody(wendl::Completer<void> done);
    wendl::BitchatNoisePeer::HandshakeWriter handshakeWriter(std::shared_ptr<DiscoveryGeneration> network,
                                                              wendl::BitchatToken routeEpoch,
                                                              BitchatPurposeDiagnosticPtr purpose);
    void notify();
    // The notice of a newly stored incoming text or clip/photo, raised only while its guards hold.
    QCoro::Task<> noticeText(std::shared_ptr<BitchatPrivateConversation> conversation,
                             std::shared_ptr<BitchatIncomingText> text, wendl::BitchatGuard guard);
    void noticeMedia(const std::shared_ptr<BitchatPrivateConversation> &conversation,
                     const std::shared_ptr<BitchatIncomingMedia> &media, BitchatStoredKind kind,
                     const wendl::BitchatGuard &originalFile);
    void raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice, wendl::BitchatGuard holds);
    QString nickname();

    std::weak_ptr<BitchatPrivateGeneration> generation_;
    const QByteArray peerId_;
    const QString key_;
    std::shared_ptr<wendl::BitchatNoisePeer> noise_;
    std::weak_ptr<DiscoveryGeneration> network_;
    wendl::BitchatToken routeEpoch_;
    std::shared_ptr<wendl::BitchatPeerChannel> announced_;
    std::shared_ptr<BitchatPrivateConversation> conversation_;
    // The receiving channel `conversation_` was made for.
    std::shared_ptr<wendl::BitchatPeerChannel> conversationChannel_;
    std::shared_ptr<BitchatPrivateConversation> shown_;
    std::shared_ptr<BitchatPrivateNotice> notice_;
    // What the last notice's guard asks.
    std::shared_ptr<wendl::BitchatGuard> noticeHolds_;
    // The account the durable side was last bound under: its ids and nickname lookup.
    std::optional<BitchatPrivateAccount> account_;
    std::shared_ptr<BitchatPrivateOutbox> outbox_;
    std::optional<wendl::BitchatPrivateConsentRecovery> recovery_;
    std::optional<QString> recoveryNoise_;
    std::optional<wendl::Future<void>> job_;
    std::shared_ptr<int> jobId_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> dataClosing_;
    bool retired_ = false;
    bool closeFailed_ = false;
    std::optional<BitchatRouteRefusal> refusal_;
    std::exception_ptr failure_;
    BitchatPurposeDiagnosticPtr lastReceive_;
};

} // namespace wendloper
