#pragma once

// The user's own private messages to one Bitchat peer under one persona generation: each part is
// stored in the history first, then queued, written to the bound peer channel and kept until the
// peer's receipt. Every operation captures what it started under and stops with an "Original..."
// state error at the first step where that no longer holds.

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_moderation_loan.h"
#include "service/bitchat/bitchat_prepared_media.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_outgoing_parts.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_private_consent.h"
#include "core/async.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendl {
class SocialProfileAction;
}

namespace wendloper {

class DatabaseService;

// What the outbox takes from the account's mode runtime when it is made.
struct BitchatOutboxAccount {
    // The mesh identity id of the account (its consent records), the logged-in account its history
    // is stored under, and the database of its feature store.
    QString accountId;
    QString historyAccount;
    DatabaseService *database = nullptr;
    // The reading and photo guards captured from the mode runtime.
    wendl::BitchatGuard read;
    wendl::BitchatGuard images;
    // Prepares a voice clip again when it is admitted (the media service's in the app).
    BitchatAttachmentPreparer voicePreparer;
};

// A text accepted for sending but not yet admitted.
struct BitchatPrivateDraft {
    std::vector<BitchatStoredPart> parts;
    QString text;
    wendl::BitchatOutgoingTicket ticket;
};

// A voice clip accepted for sending but not yet admitted: the prepared clip's packet and the file
// part it becomes.
struct BitchatPrivateVoiceDraft {
    std::shared_ptr<const wendl::BitchatFilePacket> packet;
    QString id;
    QString fileName;
    QString digest;
    std::int64_t size = 0;
    wendl::BitchatOutgoingTicket ticket;
};

// A photo accepted for sending but not yet admitted; the prepared photo is borrowed again from
// `data` at each admission.
struct BitchatPrivateImageDraft {
    QString id;
    QString fileName;
    QString digest;
    std::int64_t size = 0;
    wendl::BitchatOutgoingTicket ticket;
    std::shared_ptr<const PreparedBitchatImageData> data;
};

class BitchatPrivateOutbox final : public std::enable_shared_from_this<BitchatPrivateOutbox> {
    struct Key {};

public:
    static constexpr int kMaxTextParts = 100;
    static constexpr int kMaxSlots = 100;
    static constexpr int kMaxQueuedReceipts = 100;

    using Writer = wendl::BitchatOutgoingPart::Writer;
    using FrameBytes = std::function<QCoro::Task<std::int64_t>()>;
    using Action = std::shared_ptr<wendl::SocialProfileAction>;

    // ArgumentError "Private outbox requires its original account/keys", StateError "No original
    // local history context".
    static std::shared_ptr<BitchatPrivateOutbox> create(BitchatOutboxAccount account, std::function<void()> onChanged,
                                                        wendl::BitchatGuard valid,
                                                        std::shared_ptr<wendl::BitchatPersonaCycle> personas,
                                                        QString remoteNoise, wendl::BitchatGenerationPtr generation,
                                                        const std::shared_ptr<BitchatOutboxRoom> &room);
    BitchatPrivateOutbox(Key, BitchatOutboxAccount account, std::function<void()> onChanged, wendl::BitchatGuard valid,
                         std::shared_ptr<wendl::BitchatPersonaCycle> personas, QString remoteNoise,
                         wendl::BitchatGenerationPtr generation, const std::shared_ptr<BitchatOutboxRoom> &room);
    ~BitchatPrivateOutbox();
    BitchatPrivateOutbox(const BitchatPrivateOutbox &) = delete;
    BitchatPrivateOutbox &operator=(const BitchatPrivateOutbox &) = delete;

    // Once false, false for good (the outbox retires itself).
    bool current();

    wendl::Future<void> ready();
    // Replaces an earlier binding once the consent record is checked and a running operation ended.
    wendl::Future<void> bind(wendl::BitchatGuard reachable, std::function<bool()> allowDispatch,
                             std::shared_ptr<wendl::BitchatPrivateConsent> consent, FrameBytes readFrameBytes,
                             wendl::BitchatToken channel, Writer writeText, Writer writeFile);
    // Never fails for a part; joins a running operation.
    wendl::Future<void> flush();
    wendl::Future<void> send(const wendl::BitchatTextPlan &plan, Action action);
    wendl::Future<void> retryAdmission(Action action);
    wendl::Future<void> cancelDraft(Action action);
    wendl::Future<void> retry(const QString &messageId, Action action);
    // Receipts are applied one at a time in arrival order; false past 100 waiting ones.
    wendl::Future<bool> receiveReceipt(std::shared_ptr<const wendl::BitchatChannelReceipt> receipt,
                                       wendl::BitchatGuard stillValid);
    // Voice clips: a guard under which a clip may be prepared for this peer now (never holding
    // without an accepted binding to a peer that takes private files), the link's frame size,
    // sending, the draft's admission again or its cancellation, and a stored clip sent again.
    wendl::BitchatGuard captureVoicePurpose();
    wendl::Future<std::int64_t> readVoiceFrameBytes();
    wendl::Future<void> sendVoice(std::shared_ptr<PreparedBitchatVoice> voice, Action action);
    wendl::Future<void> retryVoiceAdmission(Action action);
    wendl::Future<void> cancelVoiceDraft(Action action);
    wendl::Future<void> retryVoice(const QString &messageId, Action action);
    // Photos: the same over the photo guard of the mode runtime. `admitImage` sends a new photo or
    // admits the draft of the same photo again.
    bool canUseImages();
    wendl::BitchatGuard captureImagePurpose();
    wendl::Future<std::int64_t> readImageFrameBytes();
    wendl::Future<void> admitImage(std::shared_ptr<PreparedBitchatImage> image, Action action);
    wendl::Future<void> sendImage(std::shared_ptr<PreparedBitchatImage> image, Action action);
    wendl::Future<void> retryImageAdmission(Action action);
    wendl::Future<void> cancelImageDraft(Action action);
    wendl::Future<void> retryImage(const QString &messageId, Action action);
    // Takes every queued part off the queue and keeps it aside until one of the two calls below.
    void revokeQueued();
    // The revoked parts go back to the front of the queue.
    void restoreRevoked();
    // The revoked parts' rows become failed.
    wendl::Future<void> failRevoked();
    void retire();
    wendl::Future<void> close();

    const QString &remoteNoise() const { return remoteNoise_; }
    const wendl::BitchatGenerationPtr &generation() const { return generation_; }
    bool closed() const { return closed_; }
    bool retired() const { return retired_; }
    const std::shared_ptr<BitchatPrivateDraft> &draft() const { return draft_; }
    const std::shared_ptr<BitchatPrivateVoiceDraft> &voiceDraft() const { return voiceDraft_; }
    const std::shared_ptr<BitchatPrivateImageDraft> &imageDraft() const { return imageDraft_; }
    const std::shared_ptr<const int> &admissionMark() const { return admissionMark_; }
    const std::optional<wendl::Future<void>> &pendingOperation() const { return pendingOperation_; }
    const std::optional<wendl::Future<void>> &pendingBind() const { return pendingBind_; }
    // The message ids of the send queue, oldest first.
    std::vector<QString> queuedIds() const;

    // 24 characters of base64url over 18 secure random bytes.
    static QString newMessageId();

private:
    struct Part;
    struct Attempt;
    struct Queued;
    struct Slot;
    struct Binding;
    struct PendingReceipt;

    using Self = std::shared_ptr<BitchatPrivateOutbox>;

    template<typename T>
    wendl::Future<T> job(std::function<QCoro::Task<T>()> body);
    template<typename T>
    static QCoro::Task<T> jobBody(Self self, std::function<QCoro::Task<T>()> body);
    wendl::Future<void> exclusive(std::function<QCoro::Task<>()> body, bool joins);
    void requireCurrent();
    std::shared_ptr<Binding> acceptedBinding();
    bool claimable(const Action &action);

    QCoro::Task<> readyBody(Self self);
    QCoro::Task<> bindBody(Self self, std::shared_ptr<Binding> binding, std::vector<std::shared_ptr<Slot>> old);
    void validateConsent(const std::shared_ptr<wendl::BitchatPrivateConsent> &consent);
    QCoro::Task<> sendBody(Self self, wendl::BitchatTextPlan plan, Action action);
    QCoro::Task<> admitDraft(Self self, std::shared_ptr<BitchatPrivateDraft> draft, Action action);
    QCoro::Task<> retryAdmissionBody(Self self, Action action);
    QCoro::Task<> cancelDraftBody(Self self, Action action);
    QCoro::Task<> retryBody(Self self, QString messageId, Action action);
    QCoro::Task<> reconcile(Self self);
    QCoro::Task<> flushBody(Self self);
    // One part's turn; true when the flush must end.
    QCoro::Task<bool> flushPart(Self self, std::shared_ptr<Binding> binding, std::shared_ptr<Queued> queued);
    QCoro::Task<std::shared_ptr<Slot>> slotFor(Self self, std::shared_ptr<Queued> queued,
                                               std::shared_ptr<Binding> binding);
    Writer writeOriginal(std::shared_ptr<Queued> queued, std::shared_ptr<Slot> slot, std::shared_ptr<Attempt> attempt);
    static QCoro::Task<> writeBody(Self self, std::shared_ptr<Queued> queued, std::shared_ptr<Slot> slot,
                                   std::shared_ptr<Attempt> attempt, QByteArray bytes, wendl::BitchatGuard ownerGuard,
                                   wendl::BitchatGuard beforeDispatch);
    bool handoff(const std::shared_ptr<Queued> &queued, const std::shared_ptr<Slot> &slot,
                 const std::shared_ptr<Attempt> &attempt, const wendl::BitchatGuard &gate,
                 const wendl::BitchatGuard &beforeDispatch, const std::shared_ptr<bool> &handedOff);
    wendl::Future<bool> recordAttempt(std::shared_ptr<Queued> queued, std::shared_ptr<Attempt> attempt);
    QCoro::Task<bool> recordBody(Self self, std::shared_ptr<Queued> queued, std::shared_ptr<Attempt> attempt);
    static QCoro::Task<bool> commitReceipt(std::weak_ptr<BitchatPrivateOutbox> weak, std::weak_ptr<Slot> slot,
                                           bool read, wendl::BitchatGuard canCommit);
    void pumpReceipts();
    QCoro::Task<bool> applyReceipt(Self self, std::shared_ptr<const wendl::BitchatChannelReceipt> receipt,
                                   wendl::BitchatGuard stillValid);
    QCoro::Task<> closeBody(Self self);

    bool anyDraft() const { return draft_ || voiceDraft_ || imageDraft_; }
    std::shared_ptr<Binding> acceptedVoiceBinding();
    std::shared_ptr<Binding> acceptedFileBinding(BitchatStoredKind kind);
    bool filePolicy(BitchatStoredKind kind);
    wendl::BitchatGuard captureFilePurpose(BitchatStoredKind kind);
    wendl::Future<std::int64_t> readFrameBytesFor(BitchatStoredKind kind);
    QCoro::Task<> sendImageBody(Self self, std::shared_ptr<PreparedBitchatImage> image, Action action);
    QCoro::Task<> admitImageDraft(Self self, std::shared_ptr<BitchatPrivateImageDraft> draft, Action action,
                                  wendl::BitchatGuard initial);
    QCoro::Task<> admitImageBody(Self self, std::shared_ptr<PreparedBitchatImage> image, Action action,
                                 wendl::BitchatToken token);
    std::shared_ptr<const wendl::BitchatPeerState> announced(const std::shared_ptr<Binding> &binding);
    QCoro::Task<> sendVoiceBody(Self self, std::shared_ptr<PreparedBitchatVoice> voice, Action action);
    QCoro::Task<> admitVoice(Self self, std::shared_ptr<BitchatPrivateVoiceDraft> draft, Action action,
                             wendl::BitchatGuard initial);
    QCoro::Task<> retryFileBody(Self self, QString messageId, Action action, BitchatStoredKind kind);
    QCoro::Task<wendl::BitchatFilePacket> readQueuedFile(Part part, wendl::BitchatGuard guard);
    static void requireBudget(const Part &part, std::int64_t frameBytes);

    std::shared_ptr<Queued> queued(const QString &id) const;
    void removeQueued(const QString &id);
    std::shared_ptr<Slot> slotOf(const QString &id) const;
    void removeSlot(const std::shared_ptr<Slot> &slot);
    void closeOwner(const std::shared_ptr<wendl::BitchatOutgoingPart> &owner);
    void changed();
    std::function<bool()> currentGuard();

    std::function<void()> onChanged_;
    wendl::BitchatGuard valid_;
    std::shared_ptr<wendl::BitchatPersonaCycle> personas_;
    wendl::BitchatGenerationPtr generation_;
    QString remoteNoise_;
    QString accountId_;
    QString historyAccount_;
    DatabaseService *database_;
    // Held weakly: an outbox whose room is gone reads as retired.
    std::weak_ptr<BitchatOutboxRoom> room_;
    wendl::BitchatGuard read_;
    wendl::BitchatGuard imageRead_;
    std::int64_t historyGeneration_ = 0;
    wendl::BitchatPersonaSnapshotPtr local_;
    QString localNoise_;
    std::unique_ptr<BitchatHistoryStore> history_;
    std::shared_ptr<BitchatModerationLoan> loan_;
    std::optional<wendl::BitchatGuard> access_;
    std::optional<wendl::BitchatGuard> receiptGate_;
    std::vector<std::shared_ptr<Queued>> queue_;
    std::vector<std::shared_ptr<Queued>> revoked_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::deque<std::shared_ptr<PendingReceipt>> receipts_;
    wendl::BitchatJobSet jobs_;
    std::optional<wendl::Future<void>> loading_;
    std::optional<wendl::Future<void>> pendingOperation_;
    std::uint64_t operations_ = 0;
    std::optional<wendl::Future<void>> pendingBind_;
    std::optional<wendl::Future<void>> closing_;
    std::shared_ptr<Binding> binding_;
    std::shared_ptr<BitchatPrivateDraft> draft_;
    std::shared_ptr<BitchatPrivateVoiceDraft> voiceDraft_;
    std::shared_ptr<BitchatPrivateImageDraft> imageDraft_;
    wendl::BitchatToken imageAdmission_;
    BitchatAttachmentPreparer voicePreparer_;
    std::shared_ptr<const int> admissionMark_ = std::make_shared<const int>(0);
    std::optional<QString> receiptMessageId_;
    bool retired_ = false;
    bool checking_ = false;
    bool receiving_ = false;
    bool closed_ = false;
};

} // namespace wendloper
