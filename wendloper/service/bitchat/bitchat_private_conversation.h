#pragma once

// The receiving side of one private Bitchat chat over one peer channel: owns the consent record,
// the history store, the moderation loan and the inbox; admits incoming items in order, remembers
// up to 100 of them for the courtesy receipts it owes, and carries the user's decision.

#include "service/bitchat/bitchat_private_inbox.h"
#include "service/bitchat/bitchat_private_outbox.h"

#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_private_consent.h"
#include "core/async.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

class BitchatModerationLoan;
class BitchatPeerModeration;

// What the discovery runtime hands a new conversation.
struct BitchatConversationSetup {
    // The account's ids, database, reading and photo guards and media preparation.
    BitchatInboxAccount account;
    // The runtime's admission of each kind.
    BitchatAdmission admitText;
    BitchatAdmission admitVoice;
    BitchatAdmission admitImage;
    // True while a receipt can go out on this channel now.
    wendl::BitchatGuard canSend;
    // Whether one more message may be sent to this peer now.
    std::function<bool()> courtesyBudget;
    // True while the runtime still regards this object as the peer's conversation.
    wendl::BitchatGuard ownership;
    std::function<void()> changed;
    // Sends encrypted bytes to the peer while the guard holds.
    std::function<QCoro::Task<>(QByteArray bytes, wendl::BitchatGuard guard)> write;
    std::shared_ptr<wendl::BitchatPeerChannel> channel;
    std::shared_ptr<wendl::BitchatPersona> persona;
    wendl::BitchatPersonaSnapshotPtr snapshot;
    std::optional<wendl::BitchatPrivateConsentRecovery> recovery;
    // The consent records' store (BitchatConsentStore over the room's database in the app).
    wendl::BitchatPrivateConsent::ReadFunction readConsent;
    wendl::BitchatPrivateConsent::CommitFunction commitConsent;
};

class BitchatPrivateConversation final : public std::enable_shared_from_this<BitchatPrivateConversation> {
    struct Key {};

public:
    // Remembered items owing receipts, across texts, clips and photos.
    static constexpr int kMaxRemembered = 100;
    // Incoming items waiting behind the one being admitted.
    static constexpr int kMaxWaitingItems = 16;

    // StateError "No original local history context"; ArgumentError "Private conversation
    // requires its original account"; the consent record's and the loan's errors.
    static std::shared_ptr<BitchatPrivateConversation> create(BitchatConversationSetup setup,
                                                              const std::shared_ptr<BitchatOutboxRoom> &room);
    BitchatPrivateConversation(Key, BitchatConversationSetup setup, const std::shared_ptr<BitchatOutboxRoom> &room);
    ~BitchatPrivateConversation();
    BitchatPrivateConversation(const BitchatPrivateConversation &) = delete;
    BitchatPrivateConversation &operator=(const BitchatPrivateConversation &) = delete;

    bool current();
    void retire();
    wendl::Future<void> ready();

    wendl::BitchatConsentState state();
    bool requested();
    std::optional<bool> pendingChoice() const;
    QString fingerprint() const;
    QString localPersona() const;

    wendl::Future<void> decide(bool accept, std::shared_ptr<wendl::BitchatConsentAction> action);
    // StateError "Original private ingress still owned" past 16 waiting items or once retired.
    wendl::Future<std::shared_ptr<BitchatIncomingText>>
    receive(std::shared_ptr<const wendl::BitchatChannelMessage> message, wendl::BitchatGuard guard);
    wendl::Future<std::shared_ptr<BitchatIncomingVoice>>
    receiveVoice(std::shared_ptr<const wendl::BitchatChannelFile> file, wendl::BitchatGuard guard);
    wendl::Future<std::shared_ptr<BitchatIncomingImage>>
    receiveImage(std::shared_ptr<const wendl::BitchatChannelFile> file, wendl::BitchatGuard guard);
    // Whether a read receipt went out.
    wendl::Future<bool> read(const QString &messageId, wendl::BitchatGuard visible);
    // The same, telling a read refused because another receipt was in flight (`busy`) from one
    // refused for good (`refused`).
    enum class ReadAnswer { sent, refused, busy };
    wendl::Future<ReadAnswer> readText(const QString &messageId, wendl::BitchatGuard visible);
    wendl::Future<bool> readImage(const QString &messageId, wendl::BitchatGuard visible);
    // The revision of a remembered item while it and the conversation are current, else null.
    wendl::BitchatToken receivedRevision(const QString &messageId);
    wendl::BitchatToken receivedVoiceRevision(const QString &messageId);
    wendl::BitchatToken receivedImageRevision(const QString &messageId);
    wendl::Future<std::optional<std::int64_t>> firstIncomingSequence(wendl::BitchatGuard guard);
    // StateError "Original outbox attachment still owned", ArgumentError "Original
    // conversation/outbox binding mismatch".
    void attachOutbox(std::shared_ptr<BitchatPrivateOutbox> outbox);
    // StateError "Original private conversation still owned" before close completed.
    std::optional<wendl::BitchatPrivateConsentRecovery> recovery() const;
    wendl::Future<void> close();

    const std::shared_ptr<wendl::BitchatPrivateConsent> &consent() const { return consent_; }
    BitchatHistoryStore &history() const { return *history_; }
    // The peer's moderation record once `ready` loaded it, else null.
    const std::shared_ptr<BitchatPeerModeration> &moderation() const { return moderation_; }

private:
    using Self = std::shared_ptr<BitchatPrivateConversation>;
    using BitchatGuard = wendl::BitchatGuard;
    struct Received;
    using Map = std::vector<std::shared_ptr<Received>>;

    template<typename T>
    wendl::Future<T> job(std::function<QCoro::Task<T>()> body);
    void check();
    QCoro::Task<> readyBody(Self self);
    QCoro::Task<> decideBody(Self self, bool accept, std::shared_ptr<wendl::BitchatConsentAction> action);
    template<typename T>
    wendl::Future<std::shared_ptr<T>> admit(std::function<QCoro::Task<std::shared_ptr<T>>(Self, BitchatGuard)> body,
                                            wendl::BitchatGuard guard);
    void admitNext();
    QCoro::Task<std::shared_ptr<BitchatIncomingText>> receiveBody(Self self,
                                                                  std::shared_ptr<const wendl::BitchatChannelMessage> message,
                                                                  wendl::BitchatGuard physical);
    QCoro::Task<> remember(Self self, Map &map, BitchatStoredKind kind, QString key,
                           std::shared_ptr<BitchatIncomingText> text, std::shared_ptr<BitchatIncomingMedia> media,
                           wendl::BitchatGuard physical);
    QCoro::Task<bool> courtesy(Self self, std::shared_ptr<Received> part, bool read, wendl::BitchatGuard visible);
    bool reserveCourtesy();
    QCoro::Task<> flushDelivery(Self self);
    QCoro::Task<bool> readImageBody(Self self, QString messageId, wendl::BitchatGuard visible);
    BitchatAdmission wrap(BitchatAdmission runtime);
    wendl::BitchatToken revisionIn(const Map &map, const QString &messageId);
    QCoro::Task<> closeBody(Self self);
    void changed();

    std::shared_ptr<wendl::BitchatPeerChannel> channel_;
    // Held weakly: a conversation whose room is gone reads as retired.
    std::weak_ptr<BitchatOutboxRoom> room_;
    std::shared_ptr<wendl::BitchatPersona> persona_;
    wendl::BitchatPersonaSnapshotPtr snapshot_;
    BitchatGuard ownership_;
    BitchatGuard canSend_;
    std::function<bool()> courtesyBudget_;
    BitchatGuard accountRead_;
    std::function<QCoro::Task<>(QByteArray, BitchatGuard)> write_;
    std::function<void()> changed_;
    DatabaseService *database_ = nullptr;
    std::int64_t historyGeneration_ = 0;
    std::shared_ptr<wendl::BitchatPrivateConsent> consent_;
    std::unique_ptr<BitchatHistoryStore> history_;
    std::shared_ptr<BitchatModerationLoan> loan_;
    std::shared_ptr<BitchatPrivateInbox> inbox_;
    Map texts_;
    Map voices_;
    Map images_;
    std::shared_ptr<Received> courtesyPart_;
    std::optional<wendl::Completer<void>> courtesyDone_;
    wendl::BitchatJobSet jobs_;
    std::optional<wendl::Future<void>> ready_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<BitchatGuard> access_;
    std::optional<BitchatGuard> ingress_;
    std::deque<std::function<void()>> waiting_;
    bool retired_ = false;
    bool checking_ = false;
    bool ingressOwned_ = false;
    bool courtesyBusy_ = false;
    bool closed_ = false;
    std::shared_ptr<BitchatPeerModeration> moderation_;
    std::shared_ptr<BitchatPrivateOutbox> outbox_;
    bool attaching_ = false;
};

} // namespace wendloper
