/*
 * Carries private texts, voice clips and photos from a draft through the history to the peer, and
 * turns the peer's receipts into stored states. The send operations make a draft, admit it to the
 * history and the queue, and flush; bind() brings the writers a flush needs. flushPart() gets a
 * Slot for a queued part and dispatches it, handoff() marks the moment of writing, and
 * recordAttempt() stores that before a receipt is committed. exclusive() keeps user operations
 * apart, and one failed check in current() retires the outbox for good. close() retires it too and
 * waits for what still runs.
 */
#include "service/bitchat/bitchat_private_outbox.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "core/microtask_queue.h"
#include "bitchat/bitchat_media_budget.h"
#include "media/attachment_file.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_action.h"

#include <QRegularExpression>

#include <algorithm>

namespace wendloper {

using wendl::BitchatGuard;
using wendl::askBitchatGuard;

namespace {

[[noreturn]] void stateError(const char *message)
{
    throw wendl::StateError(QString::fromLatin1(message));
}

const char *const kRetired = "Original private outbox retired";

// A value that is not an integer reads as -1, which fails the admissions' tests for attempts 0 and
// state 0.
std::int64_t integer(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    return std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : -1;
}

// A NULL reads as an empty string. Photo and voice parts have an empty body, so matches() accepts
// their rows when the body column holds no text.
QString text(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
}

// A sent part still counts as pending: it stays queued until a receipt comes and goes out again on
// a new channel. reconcile() drops parts in other states.
bool pendingState(std::int64_t state)
{
    return state == std::int64_t(BitchatStoredState::queued) || state == std::int64_t(BitchatStoredState::sent);
}

} // namespace

// One queued unit: a text part (its body) or a stored photo or voice clip.
struct BitchatPrivateOutbox::Part {
    // Random for texts; for photos and voice clips it is computed from the consent record and the
    // file packet, so a changed file would give another id.
    QString id;
    BitchatStoredKind kind = BitchatStoredKind::text;
    QString body;
    // Photos and voice clips: the stored file's name, lowercase hex SHA-256 and length.
    QString fileName;
    // readQueuedFile() compares name, digest and size with the stored file before each use, so a
    // queued part cannot go out with other bytes.
    QString digest;
    std::int64_t size = 0;

    bool file() const { return kind != BitchatStoredKind::text; }
    // Compares what the row itself holds. The file's name, digest and size are not looked at here;
    // readQueuedFile() checks those.
    bool matches(const BitchatHistoryRow &row) const
    {
        return text(row, "message_id") == id && integer(row, "message_type") == std::int64_t(kind) &&
               text(row, "body") == body;
    }
};

// One dispatch of one part.
struct BitchatPrivateOutbox::Attempt {
    // The row's attempt counter as read just before this dispatch. recordBody() compares it with
    // the counter later to tell whether the dispatch was already counted.
    std::int64_t attempts = 0;
    // Created by handoff() before the bytes may go, and settled once the recording has ended.
    // writeBody() and commitReceipt() wait on it.
    std::optional<wendl::Completer<bool>> outcome;
    // Set while a recording runs, so that a second caller shares it; emptied when it settles, so
    // that a failed one can be started again.
    std::optional<wendl::Future<bool>> recording;
    // Stays true once handoff() let the bytes go, even if the write fails afterwards, because the
    // peer may have received them.
    bool dispatched = false;
    bool recorded = false;
};

// A part waiting in queue_. Entries are shared and compared by pointer: a flush walks a copy of
// the queue and skips an entry that was meanwhile removed or replaced under the same id.
struct BitchatPrivateOutbox::Queued {
    Part part;
    // The channel token of the last handoff. flushPart() skips the part while the binding has the
    // same token, so a part goes out once per channel unless a retry clears this.
    wendl::BitchatToken lastChannel;
    // The last handed-off attempt. If it was not recorded, the next flush records it before it
    // sends the part again.
    std::shared_ptr<Attempt> lastAttempt;
    // Photos and voice clips: the last dispatch went to a peer that does not retry media, and a
    // retry the user asked for is not dispatched yet.
    bool sentWithoutRetry = false;
    // Lets a photo or clip pass the one-dispatch rule in flushPart() a single time; handoff()
    // clears it.
    bool manualRetry = false;
};

// What one bind() call brought along. It refers to the outbox weakly, because the outbox owns its
// binding and a strong pointer back would keep both alive.
struct BitchatPrivateOutbox::Binding {
    std::weak_ptr<BitchatPrivateOutbox> outbox;
    std::shared_ptr<wendl::BitchatPrivateConsent> consent;
    wendl::BitchatToken channel;
    BitchatGuard reachable;
    // Asked right before a dispatch; an empty function counts as a no.
    std::function<bool()> allowDispatch;
    Writer writeText;
    Writer writeFile;
    FrameBytes readFrameBytes;
    // Set when a newer bind() replaces this binding or the outbox retires. Work still holding the
    // pointer sees it at its next check.
    bool retired = false;

    // Asking this is not a pure read: it runs the outbox's own current(), which retires the outbox
    // when a check fails.
    bool current() const
    {
        if (retired) {
            return false;
        }
        const auto owner = outbox.lock();
        return owner && owner->current() && consent->current();
    }
    // Adds whether the peer can be reached. current() is asked again afterwards because the
    // reachability guard is outside code that may retire something.
    bool available() const { return current() && askBitchatGuard(reachable) && current(); }
};

// The tracker of one dispatched part on one binding.
struct BitchatPrivateOutbox::Slot {
    Part part;
    std::shared_ptr<Binding> binding;
    // Follows the part until it is acknowledged. Slots enter slots_ after this is set, so loops
    // over slots_ use it without a null check.
    std::shared_ptr<wendl::BitchatOutgoingPart> owner;
    // Stays false for texts, where flushPart() does not ask it.
    bool automaticRetry = false;
    // The attempt handed off last through this slot; commitReceipt() waits for its recording
    // before it stores a receipt.
    std::shared_ptr<Attempt> attempt;
};

// A receipt waiting its turn in receipts_. The sender of the receipt holds the answer's future, so
// each way out of the queue has to complete it, as retire() does with false.
struct BitchatPrivateOutbox::PendingReceipt {
    std::shared_ptr<const wendl::BitchatChannelReceipt> receipt;
    BitchatGuard stillValid;
    wendl::Completer<bool> answer;
};

// Builds the outbox in two steps: the history store's guard needs a weak pointer to the outbox,
// which exists only after make_shared. Until loan_ is set, current() would fail and retire the new
// outbox for good, so nothing may ask it before the last step.
std::shared_ptr<BitchatPrivateOutbox> BitchatPrivateOutbox::create(
    BitchatOutboxAccount account, std::function<void()> onChanged, BitchatGuard valid,
    std::shared_ptr<wendl::BitchatPersonaCycle> personas, QString remoteNoise, wendl::BitchatGenerationPtr generation,
    const std::shared_ptr<BitchatOutboxRoom> &room)
{
    if (!room) {
        stateError("No original local history context");
    }
    auto outbox = std::make_shared<BitchatPrivateOutbox>(Key{}, std::move(account), std::move(onChanged),
                                                         std::move(valid), std::move(personas),
                                                         std::move(remoteNoise), std::move(generation), room);
    std::weak_ptr<BitchatPrivateOutbox> weak = outbox;
    outbox->history_ = std::make_unique<BitchatHistoryStore>(
        outbox->historyAccount_,
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        *outbox->database_, QString::fromLatin1(outbox->local_->peerId().toHex()));
    outbox->loan_ = BitchatModerationLoan::lend(room, outbox->remoteNoise_);
    return outbox;
}

// Takes nothing on trust from the caller: the room's history must use the very same database
// object and account, the given generation must be the active persona with a snapshot, and the
// peer must be named by its fingerprint. A null history raises a StateError, a mismatch an
// ArgumentError.
BitchatPrivateOutbox::BitchatPrivateOutbox(Key, BitchatOutboxAccount account, std::function<void()> onChanged,
                                           BitchatGuard valid, std::shared_ptr<wendl::BitchatPersonaCycle> personas,
                                           QString remoteNoise, wendl::BitchatGenerationPtr generation,
                                           const std::shared_ptr<BitchatOutboxRoom> &room)
    : onChanged_(std::move(onChanged)), valid_(std::move(valid)), personas_(std::move(personas)),
      generation_(std::move(generation)), remoteNoise_(std::move(remoteNoise)),
      accountId_(std::move(account.accountId)), historyAccount_(std::move(account.historyAccount)),
      database_(account.database), room_(room),
      read_(std::move(account.read)), imageRead_(std::move(account.images)),
      voicePreparer_(std::move(account.voicePreparer))
{
    BitchatHistoryStore *roomHistory = room->historyStore();
    if (!roomHistory) {
        stateError("No original local history context");
    }
    historyGeneration_ = roomHistory->database().bitchatHistoryGeneration();
    // Exactly 64 lowercase hex digits, the text form of a SHA-256. An uppercase fingerprint is
    // refused, as it would not equal the stored ones compared as plain strings.
    static const QRegularExpression fingerprint(QStringLiteral("^[0-9a-f]{64}$"));
    if (!database_ || &roomHistory->database() != database_ || roomHistory->account() != historyAccount_ ||
        accountId_.isEmpty() || !personas_ || !generation_ || personas_->active() != generation_ ||
        !generation_->snapshot() || !fingerprint.match(remoteNoise_).hasMatch()) {
        throw wendl::ArgumentError(QStringLiteral("Private outbox requires its original account/keys"));
    }
    // The snapshot pointer is kept because current() later requires the generation to show this
    // same object, and the fingerprint of its public key is what a consent record must name as the
    // local side.
    local_ = generation_->snapshot();
    localNoise_ = QString::fromLatin1(wendl::crypto::sha256(local_->noisePublicKey()).toHex());
}

BitchatPrivateOutbox::~BitchatPrivateOutbox() = default;

// 18 random bytes give exactly 24 characters, since Base64 turns 3 bytes into 4 characters, and
// the URL alphabet avoids "+" and "/".
QString BitchatPrivateOutbox::newMessageId()
{
    return QString::fromLatin1(
        wendl::crypto::randomBytes(18).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The one test of whether this outbox may still act. It latches: a false answer or an exception
// retires the outbox, with its binding, trackers and waiting receipts, so a caller must expect
// these to change when it asks.
bool BitchatPrivateOutbox::current()
{
    if (retired_) {
        return false;
    }
    // One of the guards below led back here while it was being asked. The outbox cannot vouch for
    // itself in the middle of its own check, so it retires.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        const std::shared_ptr<BitchatOutboxRoom> room = room_.lock();
        BitchatHistoryStore *roomHistory = room ? room->historyStore() : nullptr;
        if (!roomHistory) {
            stateError("No original local history context");
        }
        // Cheap and outer conditions come first. The generation and retired_ are asked again at
        // the end because the guards between may run outside code. access_ is empty until
        // readyBody() has the moderation, so its absence is no failure.
        holds = database_->bitchatHistoryGeneration() == historyGeneration_ && askBitchatGuard(read_) &&
                askBitchatGuard(valid_) && !retired_ && room->current() && personas_->live(generation_) &&
                generation_->snapshot() == local_ && loan_ && loan_->current() &&
                (!access_ || askBitchatGuard(*access_)) && !retired_ &&
                database_->bitchatHistoryGeneration() == historyGeneration_;
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
    }
    return holds;
}

// For handing to the history store: the weak pointer keeps a stored guard from holding the outbox
// alive, and the guard answers false once the outbox is gone.
std::function<bool()> BitchatPrivateOutbox::currentGuard()
{
    std::weak_ptr<BitchatPrivateOutbox> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

void BitchatPrivateOutbox::requireCurrent()
{
    if (!current()) {
        stateError(kRetired);
    }
}

// Callers put their fields in order before calling this, since the listener may read the outbox at
// once.
void BitchatPrivateOutbox::changed()
{
    if (onChanged_) {
        onChanged_();
    }
}

// Starts a piece of work that jobs_ keeps count of, so close() can wait for it. A retired outbox
// gives a failed future without starting the body.
template<typename T>
wendl::Future<T> BitchatPrivateOutbox::job(std::function<QCoro::Task<T>()> body)
{
    if (retired_) {
        return wendl::Future<T>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(kRetired))));
    }
    Self self = shared_from_this();
    return jobs_.run<T>([self, body]() { return jobBody<T>(self, body); });
}

// Checks the outbox before and after the body, so a result that arrives after retirement becomes a
// StateError and is not handed out. A void body has no value to hold over the second check and
// needs its own branch.
template<typename T>
QCoro::Task<T> BitchatPrivateOutbox::jobBody(Self self, std::function<QCoro::Task<T>()> body)
{
    self->requireCurrent();
    if constexpr (std::is_void_v<T>) {
        co_await body();
        self->requireCurrent();
    } else {
        T result = co_await body();
        self->requireCurrent();
        co_return result;
    }
}

// Runs one user operation at a time. With joins set, as flush() does, a caller gets the future of
// whatever operation is running, for example a send, which itself ends in a flush. Without it the
// call fails at once and is not queued. A pending bind shuts out both.
wendl::Future<void> BitchatPrivateOutbox::exclusive(std::function<QCoro::Task<>()> body, bool joins)
{
    if (pendingOperation_ && joins) {
        return *pendingOperation_;
    }
    if (pendingOperation_ || pendingBind_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original outgoing operation still owned"))));
    }
    wendl::Future<void> operation = job<void>(std::move(body));
    // A body that finished without waiting is over already, so it is not noted as pending.
    if (operation.isReady()) {
        return operation;
    }
    pendingOperation_ = operation;
    // The number ties the callback to its own operation: when operation 4 settles after 5 was
    // noted, it leaves the pending field alone.
    const std::uint64_t number = ++operations_;
    std::weak_ptr<BitchatPrivateOutbox> weak = weak_from_this();
    operation.onSettled([weak, number] {
        const auto self = weak.lock();
        if (self && self->operations_ == number) {
            self->pendingOperation_.reset();
        }
    });
    return operation;
}

// claim() is asked last in the callers' conditions, so a send refused because of an open draft
// leaves the user's action unclaimed. A null action counts as a no.
bool BitchatPrivateOutbox::claimable(const Action &action)
{
    return action && action->claim();
}

// Loads once and shares that future with later callers. A failed load stays failed for this
// outbox; it is not started again.
wendl::Future<void> BitchatPrivateOutbox::ready()
{
    if (!loading_) {
        Self self = shared_from_this();
        loading_ = job<void>([self]() { return self->readyBody(self); });
    }
    return *loading_;
}

QCoro::Task<> BitchatPrivateOutbox::readyBody(Self self)
{
    const std::shared_ptr<BitchatPeerModeration> moderation = co_await loan_->ready();
    requireCurrent();
    // From here on current() also asks the moderation's access guard, so the check right after
    // this line is the first one that includes it.
    access_ = moderation->captureAccess();
    requireCurrent();
    // Adds to current() that this generation is the active persona, since the call below fails the
    // queued parts of other personas and must stop once another takes over.
    const auto guard = [self] { return self->current() && self->personas_->active() == self->generation_; };
    co_await history_->failOtherPersonaOutbox(guard);
    requireCurrent();
    // The parts left pending by an earlier outbox of this persona go out with the first flush,
    // oldest first; a photo or clip takes its file's name, digest and length from the stored item.
    std::vector<std::pair<std::int64_t, std::shared_ptr<Queued>>> loaded;
    // The kinds are read one after another, so the rows do not arrive in sending order; the sort
    // further down restores it.
    for (const BitchatStoredKind kind : {BitchatStoredKind::text, BitchatStoredKind::voice, BitchatStoredKind::image}) {
        const BitchatHistoryPage rows = co_await history_->pending(currentGuard(), kind);
        requireCurrent();
        for (const BitchatHistoryRow &row : rows) {
            const QString id = text(row, "message_id");
            // The pending rows cover the whole persona, so those for other peers are passed over,
            // as is an id already queued here.
            if (text(row, "noise") != remoteNoise_ || queued(id)) {
                continue;
            }
            auto entry = std::make_shared<Queued>();
            entry->part = Part{id, kind, text(row, "body")};
            if (kind != BitchatStoredKind::text) {
                const BitchatMediaKey key = BitchatMediaKey::privateItem(id, remoteNoise_, true, history_->persona());
                std::optional<QString> fileName;
                std::optional<QString> digest;
                std::int64_t size = 0;
                try {
                    if (kind == BitchatStoredKind::voice) {
                        const std::optional<BitchatStoredVoice> stored =
                            co_await history_->readVoice(key, currentGuard());
                        if (stored) {
                            fileName = stored->fileName;
                            digest = stored->digest;
                            size = stored->clip.content().size();
                        }
                    } else {
                        const std::optional<BitchatStoredImage> stored =
                            co_await history_->readImage(key, currentGuard());
                        if (stored) {
                            fileName = stored->fileName;
                            digest = stored->digest;
                            size = stored->clip.content().size();
                        }
                    }
                } catch (const BitchatHistoryConflict &) {
                    // A stored item that fails its checks stays for the user to see; nothing sends it.
                }
                // Asked after the catch as well: a stored file that failed its checks is skipped,
                // but a retired outbox must end the whole load.
                requireCurrent();
                if (!fileName) {
                    continue;
                }
                entry->part.fileName = *fileName;
                entry->part.digest = *digest;
                entry->part.size = size;
            }
            loaded.emplace_back(integer(row, "sequence"), std::move(entry));
        }
    }
    // Merges the three kinds by sequence. A text with 5, a clip with 3 and a photo with 4 are
    // queued as clip, photo, text.
    std::stable_sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &[sequence, entry] : loaded) {
        queue_.push_back(std::move(entry));
    }
    // The loop moved the entries out, but the vector keeps its size, so this still tells whether
    // something was loaded.
    if (!loaded.empty()) {
        changed();
    }
}

// A consent record fits only if it names this account, both fingerprints and still holds. bind()
// checks it at the start, and bindBody() once more after its waits.
void BitchatPrivateOutbox::validateConsent(const std::shared_ptr<wendl::BitchatPrivateConsent> &consent)
{
    if (!consent || consent->account() != accountId_ || consent->localNoise() != localNoise_ ||
        consent->remoteNoise() != remoteNoise_ || !consent->current()) {
        throw wendl::ArgumentError(QStringLiteral("Original outbox Noise binding mismatch"));
    }
}

// Replaces the connection to the peer. The old binding and its trackers are retired at once,
// before the first wait, so a flush still running on them stops; closing them and installing the
// new binding is left to bindBody(). Until that is done binding_ is empty and nothing can be sent.
wendl::Future<void> BitchatPrivateOutbox::bind(BitchatGuard reachable, std::function<bool()> allowDispatch,
                                               std::shared_ptr<wendl::BitchatPrivateConsent> consent,
                                               FrameBytes readFrameBytes, wendl::BitchatToken channel,
                                               Writer writeText, Writer writeFile)
{
    // A running operation does not stand in the way of a bind; bindBody() waits for it. A second
    // bind does, and so does a retired outbox.
    if (pendingBind_ || retired_) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original outbox binding still owned"))));
    }
    try {
        requireCurrent();
        validateConsent(consent);
    } catch (...) {
        return wendl::Future<void>::failed(std::current_exception());
    }
    auto binding = std::make_shared<Binding>();
    binding->outbox = weak_from_this();
    binding->consent = std::move(consent);
    binding->channel = std::move(channel);
    binding->reachable = std::move(reachable);
    binding->allowDispatch = std::move(allowDispatch);
    binding->writeText = std::move(writeText);
    binding->writeFile = std::move(writeFile);
    binding->readFrameBytes = std::move(readFrameBytes);

    if (binding_) {
        // The flag reaches work that took its own copy of the pointer; resetting binding_ alone
        // would not.
        binding_->retired = true;
        binding_.reset();
    }
    // A copy of the list, so that bindBody() closes these trackers and leaves alone those made in
    // between.
    std::vector<std::shared_ptr<Slot>> old = slots_;
    for (const auto &slot : old) {
        slot->owner->retire();
    }
    Self self = shared_from_this();
    wendl::Future<void> binding_done =
        jobs_.run<void>([self, binding, old]() { return self->bindBody(self, binding, old); });
    if (binding_done.isReady()) {
        return binding_done;
    }
    // While this is set, exclusive() refuses new operations, so none begins between the old
    // binding and the new one.
    pendingBind_ = binding_done;
    std::weak_ptr<BitchatPrivateOutbox> weak = self;
    binding_done.onSettled([weak] {
        if (const auto outbox = weak.lock()) {
            outbox->pendingBind_.reset();
        }
    });
    return binding_done;
}

QCoro::Task<> BitchatPrivateOutbox::bindBody(Self self, std::shared_ptr<Binding> binding,
                                             std::vector<std::shared_ptr<Slot>> old)
{
    if (pendingOperation_) {
        const wendl::Future<void> running = *pendingOperation_;
        co_await running;
    }
    for (const auto &slot : old) {
        closeOwner(slot->owner);
        // The id may have been given a new slot during the wait, so the slot is removed only if it
        // is still the one listed.
        if (slotOf(slot->part.id) == slot) {
            removeSlot(slot);
        }
    }
    co_await ready();
    requireCurrent();
    // The consent was checked when bind() was called, but the load and the wait for the old
    // operation may have taken long enough for it to fall.
    validateConsent(binding->consent);
    binding_ = binding;
}

// The gate for user actions: it throws where flushBody(), which asks the same things, just
// returns. The difference is that a user's send must report a failure while a flush may find
// nothing to do.
std::shared_ptr<BitchatPrivateOutbox::Binding> BitchatPrivateOutbox::acceptedBinding()
{
    requireCurrent();
    if (!binding_ || !binding_->current() || !binding_->consent->current() ||
        binding_->consent->state() != wendl::BitchatConsentState::accepted) {
        stateError("Original accepted private conversation unavailable");
    }
    return binding_;
}

wendl::Future<void> BitchatPrivateOutbox::flush()
{
    Self self = shared_from_this();
    return exclusive([self]() { return self->flushBody(self); }, true);
}

wendl::Future<void> BitchatPrivateOutbox::send(const wendl::BitchatTextPlan &plan, Action action)
{
    Self self = shared_from_this();
    return exclusive([self, plan, action]() { return self->sendBody(self, plan, action); }, false);
}

// Makes the draft and admits it. Checks come first and change nothing in the outbox; from the
// moment draft_ is set the text is kept until it is admitted or cancelled.
QCoro::Task<> BitchatPrivateOutbox::sendBody(Self self, wendl::BitchatTextPlan plan, Action action)
{
    co_await ready();
    // One open draft of either kind blocks a new send.
    if (anyDraft() || !claimable(action)) {
        stateError("Resolve the original private draft first");
    }
    acceptedBinding();
    // The plan must have been cut for private parts, with at least one part and at most
    // kMaxTextParts. A text of blanks alone is turned away too.
    if (plan.text().trimmed().isEmpty() || plan.partBytes() != wendl::BitchatTextPlan::privatePartBytes ||
        plan.parts().size() > kMaxTextParts || plan.parts().isEmpty()) {
        throw BitchatOutboxFull();
    }
    // The ticket is taken before anything is stored and committed after the rows are in the
    // history; a persona that changed in between makes the commit fail.
    std::optional<wendl::BitchatOutgoingTicket> ticket = personas_->preparePrivateOutgoing();
    if (!ticket || personas_->active() != generation_) {
        stateError("Original private persona unavailable");
    }
    auto draft = std::make_shared<BitchatPrivateDraft>();
    // The ids are fixed here, once per draft, so a later retryAdmission() works with the same ids
    // and not with new messages.
    for (const wendl::BitchatTextPart &part : plan.parts()) {
        draft->parts.push_back(BitchatStoredPart{newMessageId(), part.text});
    }
    draft->text = plan.text();
    draft->ticket = *ticket;
    // Set before the listener is told and before admission, so a failure below leaves the draft
    // for a retry or a cancel.
    draft_ = draft;
    changed();
    co_await admitDraft(self, draft, action);
    // Calls the body and not flush(): once this send is noted as the pending operation, flush()
    // would join it and wait for itself.
    co_await flushBody(self);
}

// Moves a text draft into the history and the queue. The parts are written together, read back one
// by one, the ticket is committed, and only then do they enter queue_. An error at an earlier step
// leaves draft_ in place, and the listener is told either way.
QCoro::Task<> BitchatPrivateOutbox::admitDraft(Self self, std::shared_ptr<BitchatPrivateDraft> draft, Action action)
{
    try {
        const std::shared_ptr<Binding> binding = acceptedBinding();
        const BitchatGuard accepted = binding->consent->captureAccepted();
        // Tied to this draft object and this binding: a replaced draft, a new bind, a withdrawn
        // acceptance or an ended user action stops the writing.
        const auto guard = [self, draft, binding, accepted, action] {
            return self->current() && self->draft_ == draft && binding->current() && askBitchatGuard(accepted) &&
                   action->current() && self->current();
        };
        co_await reconcile(self);
        if (!guard()) {
            stateError("Original private admission retired");
        }
        co_await history_->enqueueParts(remoteNoise_, draft->parts, guard);
        for (const BitchatStoredPart &part : draft->parts) {
            const std::optional<BitchatHistoryRow> row =
                co_await history_->privatePart(part.messageId, remoteNoise_, true, guard);
            // A part just admitted has no attempts and state 0. A row with other values belongs to
            // an earlier use of the id and must not be queued as new.
            if (!row || !Part{part.messageId, BitchatStoredKind::text, part.body}.matches(*row) ||
                integer(*row, "attempts") != 0 || integer(*row, "state") != 0) {
                throw BitchatHistoryConflict();
            }
        }
        if (!guard()) {
            stateError("Original private admission retired");
        }
        // Comes after the rows are verified and before they are queued, so nothing is sent on a
        // ticket that no longer holds.
        if (!personas_->committedPrivateOutgoing(draft->ticket)) {
            stateError("Original private retention ticket retired");
        }
        for (const BitchatStoredPart &part : draft->parts) {
            auto entry = std::make_shared<Queued>();
            entry->part = Part{part.messageId, BitchatStoredKind::text, part.body};
            queue_.push_back(std::move(entry));
        }
        draft_.reset();
        // The value stays 0; it is the new object that makes each admission distinguishable from
        // the one before.
        admissionMark_ = std::make_shared<const int>(0);
        changed();
    } catch (...) {
        changed();
        throw;
    }
}

wendl::Future<void> BitchatPrivateOutbox::retryAdmission(Action action)
{
    Self self = shared_from_this();
    return exclusive([self, action]() { return self->retryAdmissionBody(self, action); }, false);
}

// Admits the kept draft again with its original ids and ticket. The user's action is a new one,
// claimed for this try.
QCoro::Task<> BitchatPrivateOutbox::retryAdmissionBody(Self self, Action action)
{
    co_await ready();
    const std::shared_ptr<BitchatPrivateDraft> draft = draft_;
    if (!draft || !claimable(action)) {
        stateError("Original private draft unavailable");
    }
    co_await admitDraft(self, draft, action);
    co_await flushBody(self);
}

wendl::Future<void> BitchatPrivateOutbox::cancelDraft(Action action)
{
    Self self = shared_from_this();
    return exclusive([self, action]() { return self->cancelDraftBody(self, action); }, false);
}

// Removes the draft's rows from the history first and drops the draft after that, so a failed
// removal leaves it open. The guard asks for no binding, which lets a draft be cancelled while no
// peer is connected.
QCoro::Task<> BitchatPrivateOutbox::cancelDraftBody(Self self, Action action)
{
    co_await ready();
    const std::shared_ptr<BitchatPrivateDraft> draft = draft_;
    if (!draft || !claimable(action)) {
        stateError("Original private draft unavailable");
    }
    const auto guard = [self, draft, action] {
        return self->current() && self->draft_ == draft && action->current();
    };
    try {
        co_await history_->cancelUnsentParts(remoteNoise_, draft->parts, guard);
        if (!guard()) {
            stateError("Original draft cancellation retired");
        }
        draft_.reset();
    } catch (...) {
        changed();
        throw;
    }
    changed();
}

wendl::Future<void> BitchatPrivateOutbox::retry(const QString &messageId, Action action)
{
    Self self = shared_from_this();
    return exclusive([self, messageId, action]() { return self->retryBody(self, messageId, action); }, false);
}

// Sends a stored text again on the user's wish. A failed row is first set back by the history
// store, a queued or sent one goes straight on, and a row in another state, such as one already
// acknowledged, ends the call quietly.
QCoro::Task<> BitchatPrivateOutbox::retryBody(Self self, QString messageId, Action action)
{
    co_await ready();
    if (anyDraft()) {
        stateError("Resolve the original private draft first");
    }
    if (!claimable(action)) {
        stateError("Original private retry gesture retired");
    }
    const std::shared_ptr<Binding> binding = acceptedBinding();
    const BitchatGuard accepted = binding->consent->captureAccepted();
    const auto guard = [self, binding, accepted, action] {
        return binding->current() && askBitchatGuard(accepted) && action->current() && self->current();
    };
    const std::optional<BitchatHistoryRow> row = co_await history_->privatePart(messageId, remoteNoise_, true, guard);
    if (!row || integer(*row, "message_type") != std::int64_t(BitchatStoredKind::text)) {
        stateError("Original private text part unavailable");
    }
    const std::int64_t state = integer(*row, "state");
    if (state == std::int64_t(BitchatStoredState::failed)) {
        if (!co_await history_->retry(messageId, remoteNoise_, guard)) {
            stateError("Original private retry unavailable");
        }
    } else if (!pendingState(state)) {
        co_return;
    }
    if (!guard()) {
        stateError("Original private retry retired");
    }
    // The part may still be in the queue; a second entry with the same id would send it twice.
    std::shared_ptr<Queued> entry = queued(messageId);
    if (!entry) {
        entry = std::make_shared<Queued>();
        entry->part = Part{messageId, BitchatStoredKind::text, text(*row, "body")};
        queue_.push_back(entry);
    }
    // Without this flushPart() would skip the part on the channel it last went out on.
    entry->lastChannel.reset();
    co_await flushBody(self);
}

// Brings queue_ in line with the history, which has the last word: an entry whose row is gone,
// differs, or is no longer pending is dropped. Admissions and flushes run it first.
QCoro::Task<> BitchatPrivateOutbox::reconcile(Self self)
{
    co_await history_->maintain(currentGuard());
    // Walks a copy, because entries are removed from queue_ along the way and the waits let other
    // code change it.
    const std::vector<std::shared_ptr<Queued>> snapshot = queue_;
    for (const auto &entry : snapshot) {
        const std::optional<BitchatHistoryRow> row =
            co_await history_->privatePart(entry->part.id, remoteNoise_, true, currentGuard());
        if (!current()) {
            stateError(kRetired);
        }
        if (!row || !entry->part.matches(*row) || !pendingState(integer(*row, "state"))) {
            removeQueued(entry->part.id);
        }
    }
}

// Sends what is due, in queue order, over the binding found at the start. With no accepted binding
// it returns without an error and the parts stay queued for a later flush.
QCoro::Task<> BitchatPrivateOutbox::flushBody(Self self)
{
    co_await ready();
    co_await reconcile(self);
    const std::shared_ptr<Binding> binding = binding_;
    if (!binding || !binding->current() || !binding->consent->current() ||
        binding->consent->state() != wendl::BitchatConsentState::accepted) {
        co_return;
    }
    const std::vector<std::shared_ptr<Queued>> snapshot = queue_;
    for (const auto &entry : snapshot) {
        // Asked before each part, as the peer may go out of reach while the one before is being
        // sent.
        if (!binding->available()) {
            co_return;
        }
        // An entry removed or replaced during a wait is passed over. Photos are also passed over
        // while the photo guard says no, and the parts behind them still go out.
        if (queued(entry->part.id) != entry ||
            (entry->part.kind == BitchatStoredKind::image && !askBitchatGuard(imageRead_))) {
            continue;
        }
        if (co_await flushPart(self, binding, entry)) {
            co_return;
        }
    }
}

// Tries one part. True means that the binding or the policy does not allow sending now, so the
// flush stops; false means go on with the next part, also after an error, which is not passed to
// the caller.
QCoro::Task<bool> BitchatPrivateOutbox::flushPart(Self self, std::shared_ptr<Binding> binding,
                                                  std::shared_ptr<Queued> entry)
{
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Attempt> attempt;
    try {
        if (entry->lastChannel && entry->lastChannel == binding->channel) {
            co_return false;
        }
        // The part went out earlier but its attempt was not stored. It is recorded first, so the
        // row read below already counts it and the new attempt starts from the right number.
        if (entry->lastAttempt && !entry->lastAttempt->recorded && entry->lastAttempt->dispatched) {
            co_await recordAttempt(entry, entry->lastAttempt);
        }
        const auto bound = [binding] { return binding->current(); };
        const std::optional<BitchatHistoryRow> row =
            co_await history_->privatePart(entry->part.id, remoteNoise_, true, bound);
        // The row is read again for each part, since a receipt may have settled it after
        // reconcile() ran.
        if (!row || !entry->part.matches(*row) || !pendingState(integer(*row, "state"))) {
            co_return false;
        }
        slot = co_await slotFor(self, entry, binding);
        if (entry->part.file()) {
            // Once is enough for a peer that does not retry media by itself, unless the user asked.
            if (entry->lastAttempt && entry->lastAttempt->dispatched && !entry->manualRetry &&
                (entry->sentWithoutRetry || !slot->automaticRetry)) {
                co_return false;
            }
            // The limit follows from the link's present frame size, so a file that fitted at
            // admission can be too large for another connection.
            requireBudget(entry->part, co_await binding->readFrameBytes());
        }
        // The steps above waited, so the binding, the outbox, the consent and the photo policy are
        // asked again before the dispatch.
        if (binding->retired || !current() || !binding->consent->current() || !filePolicy(entry->part.kind)) {
            co_return true;
        }
        if (!binding->allowDispatch || !binding->allowDispatch() || !binding->current()) {
            co_return true;
        }
        attempt = std::make_shared<Attempt>();
        // Taken from the row before the handoff. With 2 here, a row that shows 3 afterwards means
        // this dispatch is counted.
        attempt->attempts = integer(*row, "attempts");
        // A text has its content in the entry, so its tracker can write it directly; a file must
        // first be read from the history.
        if (!entry->part.file()) {
            co_await slot->owner->dispatch(writeOriginal(entry, slot, attempt));
            co_return false;
        }
        const std::shared_ptr<wendl::BitchatOutgoingPart> owner = slot->owner;
        // Read at the last moment under a guard that includes the tracker, so a file changed or
        // retired since the slot was made is not sent.
        const wendl::BitchatFilePacket packet =
            co_await readQueuedFile(entry->part, [binding, owner] { return binding->current() && owner->current(); });
        co_await std::static_pointer_cast<wendl::BitchatOutgoingFileReceipt>(owner)->dispatchFile(
            packet, writeOriginal(entry, slot, attempt));
        // No repeated sending is planned for this peer, so the part leaves the queue after one
        // dispatch. The guard is asked again after the write, since the entry may be dropped only
        // while the same binding and tracker hold.
        if (!slot->automaticRetry) {
            const auto all = [self, binding, owner] {
                return binding->current() && self->current() && binding->consent->current() && owner->current();
            };
            if (all()) {
                co_await history_->completeFileWithoutRetry(entry->part.id, remoteNoise_, entry->part.kind, all);
                if (all()) {
                    removeQueued(entry->part.id);
                    changed();
                }
            }
        }
    } catch (...) {
        // The part stays queued for a later flush. The listener is told unless a tracker exists,
        // nothing was handed off and the tracker is no longer pending.
        if ((attempt && attempt->dispatched) || !slot || (slot->owner->acknowledged() ==
                                                          wendl::BitchatAcknowledged::pending)) {
            changed();
        }
    }
    co_return false;
}

// Gives the tracker for a part on this binding. One that belongs to another binding or has fallen
// is closed and replaced, since its guards would refuse each write.
QCoro::Task<std::shared_ptr<BitchatPrivateOutbox::Slot>>
BitchatPrivateOutbox::slotFor(Self self, std::shared_ptr<Queued> entry, std::shared_ptr<Binding> binding)
{
    if (const std::shared_ptr<Slot> existing = slotOf(entry->part.id)) {
        if (existing->part.kind == entry->part.kind && existing->binding == binding && existing->owner->current()) {
            co_return existing;
        }
        existing->owner->retire();
        closeOwner(existing->owner);
        removeSlot(existing);
    }
    // Makes room by giving up one idle slot, preferably one already acknowledged, else the first
    // idle one. With slots busy, pending, acknowledged the third goes; with busy, pending the
    // second. If each is busy, BitchatOutboxFull is thrown. An evicted part keeps its place in the
    // queue and gets a new slot when it is sent again.
    if (slots_.size() >= std::size_t(kMaxSlots)) {
        std::shared_ptr<Slot> evicted;
        for (const auto &candidate : slots_) {
            if (candidate->owner->busy()) {
                continue;
            }
            if (candidate->owner->acknowledged() != wendl::BitchatAcknowledged::pending) {
                evicted = candidate;
                break;
            }
            if (!evicted) {
                evicted = candidate;
            }
        }
        if (!evicted) {
            throw BitchatOutboxFull();
        }
        evicted->owner->retire();
        closeOwner(evicted->owner);
        removeSlot(evicted);
    }
    requireCurrent();
    auto slot = std::make_shared<Slot>();
    slot->part = entry->part;
    slot->binding = binding;
    std::weak_ptr<BitchatPrivateOutbox> weak = self;
    // The slot owns the tracker and the tracker is given this callback, so a strong pointer here
    // would make a cycle.
    std::weak_ptr<Slot> weakSlot = slot;
    wendl::BitchatOutgoingPart::ReceiptWriter commit = [weak, weakSlot](bool read, BitchatGuard canCommit) {
        return commitReceipt(weak, weakSlot, read, std::move(canCommit));
    };
    const auto bound = [binding] { return binding->current(); };
    if (!entry->part.file()) {
        slot->owner = wendl::BitchatOutgoingReceipt::create(commit, binding->consent, bound, entry->part.body,
                                                            entry->part.id);
    } else {
        const BitchatStoredKind kind = entry->part.kind;
        // For files the photo policy is part of the tracker's guard; for a voice clip filePolicy()
        // has no objection.
        const auto policed = [self, binding, kind] { return binding->current() && self->filePolicy(kind); };
        const wendl::BitchatFilePacket packet = co_await readQueuedFile(entry->part, policed);
        std::shared_ptr<wendl::BitchatOutgoingFileReceipt> owner;
        if (kind == BitchatStoredKind::voice) {
            owner = wendl::BitchatOutgoingVoiceReceipt::create(commit, binding->consent, policed, packet);
        } else {
            owner = wendl::BitchatOutgoingImageReceipt::create(commit, binding->consent, policed, packet);
        }
        // The tracker works out the id from the packet. If it differs from the stored id, the
        // peer's receipt would name a message this outbox does not know, so the part is not sent.
        if (owner->messageId() != entry->part.id) {
            closeOwner(owner);
            throw BitchatHistoryConflict();
        }
        slot->automaticRetry = owner->supportsAutomaticRetry();
        slot->owner = std::move(owner);
    }
    // Listed only when complete, so a failure above leaves no half-made slot behind.
    slots_.push_back(slot);
    co_return slot;
}

// Packs entry, slot and attempt into the writer form the tracker expects. The tracker supplies the
// bytes and its two guards when it is ready to write.
BitchatPrivateOutbox::Writer BitchatPrivateOutbox::writeOriginal(std::shared_ptr<Queued> entry,
                                                                 std::shared_ptr<Slot> slot,
                                                                 std::shared_ptr<Attempt> attempt)
{
    Self self = shared_from_this();
    return [self, entry, slot, attempt](QByteArray bytes, BitchatGuard ownerGuard, BitchatGuard beforeDispatch) {
        return writeBody(self, entry, slot, attempt, std::move(bytes), std::move(ownerGuard),
                         std::move(beforeDispatch));
    };
}

// Writes one part through the binding's writer and does not return before the dispatch is
// recorded. The writer gets a gate, to ask while it prepares, and a hook, to ask at the moment the
// bytes leave.
QCoro::Task<> BitchatPrivateOutbox::writeBody(Self self, std::shared_ptr<Queued> entry, std::shared_ptr<Slot> slot,
                                              std::shared_ptr<Attempt> attempt, QByteArray bytes,
                                              BitchatGuard ownerGuard, BitchatGuard beforeDispatch)
{
    const std::shared_ptr<Binding> binding = slot->binding;
    const bool file = entry->part.file();
    const BitchatStoredKind kind = entry->part.kind;
    std::weak_ptr<BitchatPrivateOutbox> policy = self;
    // A text depends on the tracker's guard alone. A file must also have a reachable binding and
    // an allowed kind, and the tracker's guard is asked again after those checks.
    const BitchatGuard gate = [ownerGuard, binding, file, kind, policy] {
        const auto outbox = policy.lock();
        return askBitchatGuard(ownerGuard) &&
               (!file || (outbox && binding->available() && outbox->filePolicy(kind))) && askBitchatGuard(ownerGuard);
    };
    // Shared between the hook and this body, so that after the write it is known whether the bytes
    // were let go.
    auto handedOff = std::make_shared<bool>(false);
    std::weak_ptr<BitchatPrivateOutbox> weak = self;
    const BitchatGuard hook = [weak, entry, slot, attempt, gate, beforeDispatch, handedOff] {
        const auto outbox = weak.lock();
        return outbox && outbox->handoff(entry, slot, attempt, gate, beforeDispatch, handedOff);
    };
    std::exception_ptr failure;
    try {
        co_await (file ? binding->writeFile : binding->writeText)(std::move(bytes), gate, hook);
    } catch (...) {
        // Kept and not rethrown yet: after a handoff the recording still has to be waited for, and
        // a coroutine cannot wait inside a catch block.
        failure = std::current_exception();
    }
    if (*handedOff && attempt->outcome) {
        const wendl::Future<bool> outcome = attempt->outcome->future();
        try {
            co_await outcome;
        } catch (...) {
            // An error from the writer takes precedence over one from the recording.
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The last question before the bytes leave: true lets them go, false holds them back. It works
// without waiting, marks the dispatch in the attempt, the entry and the slot, and leaves the
// storing to a microtask.
bool BitchatPrivateOutbox::handoff(const std::shared_ptr<Queued> &entry, const std::shared_ptr<Slot> &slot,
                                   const std::shared_ptr<Attempt> &attempt, const BitchatGuard &gate,
                                   const BitchatGuard &beforeDispatch, const std::shared_ptr<bool> &handedOff)
{
    // Each attempt is handed off once. A part is also held back while a receipt for it is being
    // applied or once it is acknowledged, as sending it again would be pointless.
    if (*handedOff || !slot->binding->current() || !askBitchatGuard(gate) ||
        (receiptMessageId_ && *receiptMessageId_ == entry->part.id) ||
        slot->owner->acknowledged() != wendl::BitchatAcknowledged::pending) {
        return false;
    }
    // In place before beforeDispatch runs, so that code reached from there finds the attempt. If
    // that guard refuses, the outcome is completed with false and a waiter does not hang.
    attempt->outcome = wendl::Completer<bool>();
    slot->attempt = attempt;
    if (!askBitchatGuard(beforeDispatch)) {
        attempt->outcome->complete(false);
        return false;
    }
    *handedOff = true;
    // These marks are set before true is returned, so they are in place even if the receipt
    // arrives before the recording has begun.
    attempt->dispatched = true;
    entry->lastAttempt = attempt;
    entry->lastChannel = slot->binding->channel;
    if (entry->part.file()) {
        // Remembers that this peer does not ask for automatic resending; a later flush over a new
        // channel then leaves the part alone unless the user retries it.
        entry->sentWithoutRetry = !slot->automaticRetry;
        entry->manualRetry = false;
    }
    std::weak_ptr<BitchatPrivateOutbox> weak = weak_from_this();
    // Posted so that this hook can answer at once and the bytes are not held up by the database.
    wendl::MicrotaskQueue::post([weak, entry, attempt] {
        const auto self = weak.lock();
        if (!self) {
            // The outbox is gone, so nothing can record the dispatch. Failing the outcome releases
            // writeBody() and commitReceipt(), which may be waiting.
            attempt->outcome->fail(wendl::StateError(QString::fromLatin1(kRetired)));
            return;
        }
        const wendl::Future<bool> recording = self->recordAttempt(entry, attempt);
        recording.onSettled([attempt, recording] { attempt->outcome->completeFrom(recording); });
    });
    return true;
}

// Stores a dispatch once, however often it is called: a recorded attempt answers true, a running
// recording is shared, and a failed one starts anew because the field is cleared when it settles.
wendl::Future<bool> BitchatPrivateOutbox::recordAttempt(std::shared_ptr<Queued> entry,
                                                        std::shared_ptr<Attempt> attempt)
{
    if (attempt->recorded) {
        return wendl::Future<bool>::ready(true);
    }
    if (attempt->recording) {
        return *attempt->recording;
    }
    Self self = shared_from_this();
    wendl::Future<bool> recording = wendl::share(recordBody(self, entry, attempt));
    if (recording.isReady()) {
        return recording;
    }
    attempt->recording = recording;
    // Added to the job set because it may run outside a job; close() would otherwise end the
    // history under it.
    jobs_.add(recording);
    recording.onSettled([attempt] { attempt->recording.reset(); });
    return recording;
}

// Counts the dispatch in the row without counting it twice. With 2 noted in the attempt, a row at
// 2 is advanced by the history store, a row at 3 is already counted, and another number means that
// something else changed the row.
QCoro::Task<bool> BitchatPrivateOutbox::recordBody(Self self, std::shared_ptr<Queued> entry,
                                                   std::shared_ptr<Attempt> attempt)
{
    if (!attempt->dispatched) {
        stateError("No original private dispatch to record");
    }
    const std::optional<BitchatHistoryRow> row =
        co_await history_->privatePart(entry->part.id, remoteNoise_, true, currentGuard());
    if (!row || !entry->part.matches(*row)) {
        throw BitchatHistoryConflict();
    }
    const std::int64_t attempts = integer(*row, "attempts");
    if (attempts == attempt->attempts) {
        if (!co_await history_->dispatched(entry->part.id, entry->part.kind, remoteNoise_, currentGuard())) {
            stateError("Original dispatch could not be recorded");
        }
    } else if (attempts != attempt->attempts + 1) {
        throw BitchatHistoryConflict();
    }
    // The history was written, but a retirement meanwhile still makes this fail before the attempt
    // is marked as recorded.
    requireCurrent();
    attempt->recorded = true;
    co_return true;
}

// Called by the tracker to store a delivered or read state. It answers false, with nothing
// written, unless a receipt is being applied and the slot has a handed-off attempt. Weak pointers
// let it come late without harm.
QCoro::Task<bool> BitchatPrivateOutbox::commitReceipt(std::weak_ptr<BitchatPrivateOutbox> weak,
                                                      std::weak_ptr<Slot> weakSlot, bool read, BitchatGuard canCommit)
{
    const Self self = weak.lock();
    const std::shared_ptr<Slot> slot = weakSlot.lock();
    if (!self || !slot || !self->receiving_ || !slot->attempt || !slot->attempt->outcome) {
        co_return false;
    }
    const std::shared_ptr<Attempt> attempt = slot->attempt;
    const std::shared_ptr<Binding> binding = slot->binding;
    // Reads receiptGate_ at the time of asking, so the permission ends with the receipt being
    // applied and cannot serve a later one.
    const auto guard = [self, binding, canCommit] {
        return binding->current() && askBitchatGuard(canCommit) && self->receiptGate_ &&
               askBitchatGuard(*self->receiptGate_) && binding->current();
    };
    // A receipt can overtake the microtask that records the dispatch. It has to wait, so that the
    // row shows the attempt before it shows the receipt.
    if (!attempt->recorded) {
        bool recorded = false;
        bool failed = false;
        try {
            recorded = co_await attempt->outcome->future();
        } catch (...) {
            failed = true;
        }
        // A failed recording is tried once more while the receipt may still be committed.
        if (failed && guard() && attempt->dispatched) {
            // The part may have left the queue already. recordAttempt() needs only its id, kind
            // and body, so an entry made from the slot's part does as well.
            std::shared_ptr<Queued> entry = self->queued(slot->part.id);
            if (!entry) {
                entry = std::make_shared<Queued>();
                entry->part = slot->part;
            }
            try {
                recorded = co_await self->recordAttempt(entry, attempt);
            } catch (...) {
                recorded = false;
            }
        }
        if (!recorded) {
            co_return false;
        }
    }
    // The recording may have taken a while, so the receipt's permission is asked again before the
    // write.
    if (!guard()) {
        co_return false;
    }
    const bool changed = co_await self->history_->receipt(slot->part.id, slot->part.kind, self->remoteNoise_, read,
                                                           guard);
    co_return changed;
}

// Queues a receipt and gives a future for its result. A null receipt, a retired outbox or a full
// queue answers false at once; a sender cannot make the queue grow past kMaxQueuedReceipts.
wendl::Future<bool> BitchatPrivateOutbox::receiveReceipt(std::shared_ptr<const wendl::BitchatChannelReceipt> receipt,
                                                         BitchatGuard stillValid)
{
    if (retired_ || !receipt || receipts_.size() >= std::size_t(kMaxQueuedReceipts)) {
        return wendl::Future<bool>::ready(false);
    }
    auto pending = std::make_shared<PendingReceipt>();
    pending->receipt = std::move(receipt);
    pending->stillValid = std::move(stillValid);
    receipts_.push_back(pending);
    const wendl::Future<bool> answer = pending->answer.future();
    pumpReceipts();
    return answer;
}

// Applies receipts one at a time and in order of arrival. That matters because receiptGate_ and
// receiptMessageId_ describe a single receipt; the callback clears them before it takes the next.
void BitchatPrivateOutbox::pumpReceipts()
{
    if (receiving_ || receipts_.empty()) {
        return;
    }
    const std::shared_ptr<PendingReceipt> next = receipts_.front();
    receipts_.pop_front();
    if (retired_) {
        next->answer.complete(false);
        pumpReceipts();
        return;
    }
    receiving_ = true;
    Self self = shared_from_this();
    const wendl::Future<bool> applied = job<bool>([self, next]() {
        return self->applyReceipt(self, next->receipt, next->stillValid);
    });
    std::weak_ptr<BitchatPrivateOutbox> weak = self;
    applied.onSettled([weak, next, applied] {
        // An error, such as a retirement during the work, is reported as false and not passed on.
        next->answer.complete(!applied.hasError() && applied.result());
        if (const auto outbox = weak.lock()) {
            outbox->receiptGate_.reset();
            outbox->receiptMessageId_.reset();
            outbox->receiving_ = false;
            outbox->pumpReceipts();
        }
    });
}

// Lets the tracker judge the receipt. It must name a part with a slot on a live binding and come
// over the channel that the tracker belongs to; a receipt from an earlier channel is refused.
QCoro::Task<bool> BitchatPrivateOutbox::applyReceipt(Self self,
                                                     std::shared_ptr<const wendl::BitchatChannelReceipt> receipt,
                                                     BitchatGuard stillValid)
{
    const QString id = receipt->receipt().messageId();
    const std::shared_ptr<Slot> slot = slotOf(id);
    if (!slot || !slot->binding->current() || receipt->channel() != slot->owner->channel() ||
        !askBitchatGuard(stillValid)) {
        co_return false;
    }
    // Latching, so a receipt that lost its validity once cannot be committed later. Together with
    // the id below it is set before the tracker runs, as commitReceipt() and handoff() read both.
    receiptGate_ = wendl::bitchatLatchingGuard([stillValid] { return askBitchatGuard(stillValid); });
    receiptMessageId_ = id;
    const bool accepted = co_await slot->owner->receive(*receipt);
    // The part is done and leaves the queue. If the binding fell meanwhile the entry is left, and
    // the next reconcile() drops it by the stored state.
    if (accepted && slot->binding->current()) {
        removeQueued(id);
        changed();
    }
    co_return accepted;
}

// Gives no state for a channel that is gone, so callers comparing it with an earlier state also
// notice a lost channel.
std::shared_ptr<const wendl::BitchatPeerState>
BitchatPrivateOutbox::announced(const std::shared_ptr<Binding> &binding)
{
    const std::shared_ptr<wendl::BitchatPeerChannel> &channel = binding->consent->channel();
    return channel && channel->current() ? channel->peerState() : nullptr;
}

std::shared_ptr<BitchatPrivateOutbox::Binding> BitchatPrivateOutbox::acceptedVoiceBinding()
{
    return acceptedFileBinding(BitchatStoredKind::voice);
}

// The stricter gate for files: beside an accepted conversation the peer must be reachable and
// announce private files, and a photo needs the photo guard too. It throws with a message for the
// kind.
std::shared_ptr<BitchatPrivateOutbox::Binding> BitchatPrivateOutbox::acceptedFileBinding(BitchatStoredKind kind)
{
    const std::shared_ptr<Binding> binding = acceptedBinding();
    const auto state = announced(binding);
    const bool voice = kind == BitchatStoredKind::voice;
    if (!binding->available() || !state || (state->capabilities() & wendl::BitchatPeerState::privateFiles) == 0 ||
        (!voice && !canUseImages())) {
        stateError(voice ? "Original accepted private voice unavailable"
                         : "Original accepted private image unavailable");
    }
    return binding;
}

// Voice clips have no guard of their own here; they depend on the general checks.
bool BitchatPrivateOutbox::filePolicy(BitchatStoredKind kind)
{
    return kind != BitchatStoredKind::image || askBitchatGuard(imageRead_);
}

bool BitchatPrivateOutbox::canUseImages()
{
    return current() && askBitchatGuard(imageRead_);
}

// Throws the error of the kind when the file is larger than the link allows; a file of exactly the
// limit passes. The limit is worked out anew from the file name, the frame size, the type and the
// kind.
void BitchatPrivateOutbox::requireBudget(const Part &part, std::int64_t frameBytes)
{
    if (part.kind == BitchatStoredKind::text) {
        throw BitchatHistoryConflict();
    }
    const bool voice = part.kind == BitchatStoredKind::voice;
    const qsizetype limit =
        wendl::BitchatMediaBudget::forLink(part.fileName, true, qsizetype(frameBytes),
                                           voice ? QStringLiteral("audio/mp4") : QStringLiteral("image/jpeg"),
                                           voice ? wendl::BitchatMediaKind::voice : wendl::BitchatMediaKind::image)
            .maximumFileBytes;
    if (part.size > limit) {
        if (voice) {
            throw BitchatVoiceTooLarge();
        }
        throw BitchatImageTooLarge();
    }
}

// Reads a queued file back from the history and compares it with what was noted when it was
// queued. A missing file or another name, digest or length is a conflict, so what is returned is
// the very file that was admitted.
QCoro::Task<wendl::BitchatFilePacket> BitchatPrivateOutbox::readQueuedFile(Part part, BitchatGuard guard)
{
    const BitchatMediaKey key = BitchatMediaKey::privateItem(part.id, remoteNoise_, true, history_->persona());
    std::optional<QString> fileName;
    std::optional<QString> digest;
    QByteArray bytes;
    if (part.kind == BitchatStoredKind::voice) {
        const std::optional<BitchatStoredVoice> stored = co_await history_->readVoice(key, guard);
        if (stored) {
            fileName = stored->fileName;
            digest = stored->digest;
            bytes = stored->clip.content();
        }
    } else if (part.kind == BitchatStoredKind::image) {
        const std::optional<BitchatStoredImage> stored = co_await history_->readImage(key, guard);
        if (stored) {
            fileName = stored->fileName;
            digest = stored->digest;
            bytes = stored->clip.content();
        }
    } else {
        throw BitchatHistoryConflict();
    }
    if (!askBitchatGuard(guard)) {
        stateError("Original queued file read retired");
    }
    // The digest can be read without its own test, since it is set in the same place as the file
    // name.
    if (!fileName || *fileName != part.fileName || *digest != part.digest || bytes.size() != part.size) {
        throw BitchatHistoryConflict();
    }
    co_return wendl::BitchatFilePacket::local(bytes, part.fileName,
                                              part.kind == BitchatStoredKind::voice ? QStringLiteral("audio/mp4")
                                                                                    : QStringLiteral("image/jpeg"));
}

BitchatGuard BitchatPrivateOutbox::captureVoicePurpose()
{
    return captureFilePurpose(BitchatStoredKind::voice);
}

BitchatGuard BitchatPrivateOutbox::captureImagePurpose()
{
    return captureFilePurpose(BitchatStoredKind::image);
}

// Gives a guard that ties a later action to the present situation: this binding, this acceptance
// and this announced peer state. If files cannot be sent now the guard never holds, so callers get
// a refusal and no exception.
BitchatGuard BitchatPrivateOutbox::captureFilePurpose(BitchatStoredKind kind)
{
    std::shared_ptr<Binding> binding;
    try {
        binding = acceptedFileBinding(kind);
    } catch (...) {
        return wendl::bitchatNeverGuard();
    }
    const BitchatGuard accepted = binding->consent->captureAccepted();
    const auto state = announced(binding);
    const bool image = kind == BitchatStoredKind::image;
    std::weak_ptr<BitchatPrivateOutbox> weak = weak_from_this();
    // Latching: after a reconnection the guard stays down even if the new situation would allow
    // the same, and a fresh one has to be captured.
    return wendl::bitchatLatchingGuard([weak, binding, accepted, state, image] {
        const auto self = weak.lock();
        return self && self->current() && self->binding_ == binding && binding->available() &&
               askBitchatGuard(accepted) && self->announced(binding) == state && (!image || self->canUseImages()) &&
               binding->current();
    });
}

wendl::Future<std::int64_t> BitchatPrivateOutbox::readVoiceFrameBytes()
{
    return readFrameBytesFor(BitchatStoredKind::voice);
}

wendl::Future<std::int64_t> BitchatPrivateOutbox::readImageFrameBytes()
{
    return readFrameBytesFor(BitchatStoredKind::image);
}

// Runs as a plain job and not through exclusive(), so the size limit can be read while an
// operation is running.
wendl::Future<std::int64_t> BitchatPrivateOutbox::readFrameBytesFor(BitchatStoredKind kind)
{
    Self self = shared_from_this();
    return job<std::int64_t>([self, kind]() -> QCoro::Task<std::int64_t> {
        return [](Self self, BitchatStoredKind kind) -> QCoro::Task<std::int64_t> {
            const std::shared_ptr<Binding> binding = self->acceptedFileBinding(kind);
            const BitchatGuard accepted = binding->consent->captureAccepted();
            const auto state = self->announced(binding);
            const std::int64_t frame = co_await binding->readFrameBytes();
            const bool image = kind == BitchatStoredKind::image;
            // The frame size belongs to the connection it was asked for, so it is thrown away if
            // the binding, the acceptance or the peer state changed during the wait.
            if (!binding->current() || !askBitchatGuard(accepted) || self->announced(binding) != state ||
                (image && !self->canUseImages())) {
                stateError(image ? "Original image budget read retired" : "Original voice budget read retired");
            }
            co_return frame;
        }(self, kind);
    });
}

wendl::Future<void> BitchatPrivateOutbox::sendVoice(std::shared_ptr<PreparedBitchatVoice> voice, Action action)
{
    Self self = shared_from_this();
    return exclusive([self, voice, action]() { return self->sendVoiceBody(self, voice, action); }, false);
}

// Turns a prepared clip into a draft and admits it. Id, digest and size are fixed from the packet
// before the first draft is shown, and a clip too large for the link is refused without leaving a
// draft.
QCoro::Task<> BitchatPrivateOutbox::sendVoiceBody(Self self, std::shared_ptr<PreparedBitchatVoice> voice,
                                                  Action action)
{
    co_await ready();
    if (anyDraft() || !claimable(action)) {
        stateError("Resolve the original private draft first");
    }
    const std::shared_ptr<Binding> binding = acceptedVoiceBinding();
    const BitchatGuard accepted = binding->consent->captureAccepted();
    const auto state = announced(binding);
    if (!voice || !voice->current() || !action->current()) {
        stateError("Original prepared private voice retired");
    }
    auto draft = std::make_shared<BitchatPrivateVoiceDraft>();
    draft->packet = std::make_shared<const wendl::BitchatFilePacket>(voice->packet());
    QString id;
    try {
        // The id depends on the consent's conversation and the packet, so the same clip keeps its
        // id through a retry and the peer's receipt can be matched to it.
        id = wendl::BitchatOutgoingVoiceReceipt::voiceId(binding->consent, *draft->packet);
    } catch (...) {
        throw BitchatHistoryConflict();
    }
    const QByteArray content = draft->packet->content().toByteArray();
    draft->id = id;
    draft->fileName = voice->fileName();
    draft->digest = QString::fromLatin1(wendl::crypto::sha256(content).toHex());
    draft->size = content.size();
    const std::int64_t frame = co_await binding->readFrameBytes();
    // Ties the draft to the prepared clip as well. admitVoice() gets it as its initial guard; a
    // retry passes none, because the caller's clip may be retired by then.
    const BitchatGuard sendGuard = [self, voice, binding, accepted, action, state] {
        return voice->current() && binding->current() && askBitchatGuard(accepted) && action->current() &&
               self->announced(binding) == state && self->current();
    };
    if (!sendGuard()) {
        stateError("Original prepared private voice retired");
    }
    requireBudget(Part{id, BitchatStoredKind::voice, {}, draft->fileName, draft->digest, draft->size}, frame);
    std::optional<wendl::BitchatOutgoingTicket> ticket = personas_->preparePrivateOutgoing();
    if (!ticket || personas_->active() != generation_) {
        stateError("Original private voice persona unavailable");
    }
    draft->ticket = *ticket;
    voiceDraft_ = draft;
    changed();
    co_await admitVoice(self, draft, action, sendGuard);
    co_await flushBody(self);
}

// Admits a voice draft in the same order as a text: store, read back, commit the ticket, queue.
// Besides that the clip is prepared anew from the draft's own packet, so that it does not depend
// on the object the caller passed in.
QCoro::Task<> BitchatPrivateOutbox::admitVoice(Self self, std::shared_ptr<BitchatPrivateVoiceDraft> draft,
                                               Action action, BitchatGuard initial)
{
    std::shared_ptr<PreparedBitchatVoice> prepared;
    try {
        const std::shared_ptr<Binding> binding = acceptedVoiceBinding();
        const BitchatGuard accepted = binding->consent->captureAccepted();
        const auto state = announced(binding);
        const std::int64_t frame = co_await binding->readFrameBytes();
        // Latching, because it is given to the preparer and the history store and asked between
        // the steps: one lapse ends this admission, even if the condition returns.
        const BitchatGuard guard = wendl::bitchatLatchingGuard([self, draft, binding, accepted, initial, action,
                                                                state] {
            return self->current() && self->voiceDraft_ == draft && binding->current() && askBitchatGuard(accepted) &&
                   (!initial || askBitchatGuard(initial)) && action->current() && self->announced(binding) == state &&
                   binding->available() && self->current();
        });
        const auto require = [&guard] {
            if (!askBitchatGuard(guard)) {
                stateError("Original private voice admission retired");
            }
        };
        const Part part{draft->id, BitchatStoredKind::voice, {}, draft->fileName, draft->digest, draft->size};
        require();
        requireBudget(part, frame);
        co_await reconcile(self);
        require();
        // The draft's packet stays as it is; the preparer works on a copy.
        const QByteArray copy = draft->packet->content().toByteArray();
        prepared = co_await PreparedBitchatVoice::prepare(guard, part.fileName, voicePreparer_,
                                                          std::make_shared<const NamedMemoryFile>(copy, part.fileName));
        require();
        const wendl::BitchatFilePacket again = prepared->packet();
        const QByteArray bytes = again.content().toByteArray();
        // Preparing must give back the same bytes. If it changed them, the stored file would no
        // longer fit the id and digest shown with the draft.
        if (bytes.size() != part.size || QString::fromLatin1(wendl::crypto::sha256(bytes).toHex()) != part.digest ||
            wendl::BitchatOutgoingVoiceReceipt::voiceId(binding->consent, again) != part.id) {
            throw BitchatHistoryConflict();
        }
        co_await history_->recordPrivateVoice(part.id, remoteNoise_, true, prepared, guard);
        require();
        const std::optional<BitchatHistoryRow> row = co_await history_->privatePart(part.id, remoteNoise_, true, guard);
        if (!row || !part.matches(*row) || integer(*row, "attempts") != 0 || integer(*row, "state") != 0) {
            throw BitchatHistoryConflict();
        }
        require();
        // The result is not needed; the read proves that the stored file comes back with the noted
        // name, digest and length before the ticket is committed.
        co_await readQueuedFile(part, guard);
        require();
        if (!personas_->committedPrivateOutgoing(draft->ticket)) {
            stateError("Original private voice retention ticket retired");
        }
        auto entry = std::make_shared<Queued>();
        entry->part = part;
        queue_.push_back(std::move(entry));
        voiceDraft_.reset();
        admissionMark_ = std::make_shared<const int>(0);
        changed();
        // The history has the file now, so the prepared copy is given up here and in the failure
        // branch alike.
        prepared->retire();
    } catch (...) {
        changed();
        if (prepared) {
            prepared->retire();
        }
        throw;
    }
}

wendl::Future<void> BitchatPrivateOutbox::retryVoiceAdmission(Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, action]() {
            // The work is a lambda without captures that takes its values as parameters, so they
            // live in the coroutine and not in the closure that started it.
            return [](Self self, Action action) -> QCoro::Task<> {
                co_await self->ready();
                const std::shared_ptr<BitchatPrivateVoiceDraft> draft = self->voiceDraft_;
                if (!draft || !self->claimable(action)) {
                    stateError("Original private voice draft unavailable");
                }
                // The empty guard tells admitVoice() that no caller's clip has to be current; the
                // draft carries what it needs.
                co_await self->admitVoice(self, draft, action, {});
                co_await self->flushBody(self);
            }(self, action);
        },
        false);
}

wendl::Future<void> BitchatPrivateOutbox::cancelVoiceDraft(Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, action]() {
            return [](Self self, Action action) -> QCoro::Task<> {
                co_await self->ready();
                const std::shared_ptr<BitchatPrivateVoiceDraft> draft = self->voiceDraft_;
                if (!draft || !self->claimable(action)) {
                    stateError("Original private voice draft unavailable");
                }
                // Like the text cancel it asks for no binding, so an open clip can be dropped
                // while the peer is away.
                const auto guard = [self, draft, action] {
                    return self->current() && self->voiceDraft_ == draft && action->current();
                };
                try {
                    co_await self->history_->cancelUnsentVoice(draft->digest, draft->fileName, draft->id,
                                                               self->remoteNoise_, guard);
                    if (!guard()) {
                        stateError("Original voice cancellation retired");
                    }
                    self->voiceDraft_.reset();
                } catch (...) {
                    self->changed();
                    throw;
                }
                self->changed();
            }(self, action);
        },
        false);
}

wendl::Future<void> BitchatPrivateOutbox::retryVoice(const QString &messageId, Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, messageId, action]() {
            return self->retryFileBody(self, messageId, action, BitchatStoredKind::voice);
        },
        false);
}

wendl::Future<void> BitchatPrivateOutbox::retryImage(const QString &messageId, Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, messageId, action]() {
            return self->retryFileBody(self, messageId, action, BitchatStoredKind::image);
        },
        false);
}

// Sends a stored photo or clip again. The file is read and its id computed anew, so a retry over a
// changed file or conversation ends in a conflict before the row is touched.
QCoro::Task<> BitchatPrivateOutbox::retryFileBody(Self self, QString messageId, Action action, BitchatStoredKind kind)
{
    const bool voice = kind == BitchatStoredKind::voice;
    co_await ready();
    if (anyDraft() || !claimable(action)) {
        stateError("Resolve the original private draft first");
    }
    const std::shared_ptr<Binding> binding = acceptedFileBinding(kind);
    const BitchatGuard accepted = binding->consent->captureAccepted();
    const auto state = announced(binding);
    const BitchatGuard guard = [self, binding, accepted, action, state, voice] {
        return binding->current() && (voice || self->canUseImages()) && askBitchatGuard(accepted) &&
               action->current() && self->announced(binding) == state && self->current();
    };
    const char *const retired = voice ? "Original private voice retry retired" : "Original private image retry retired";
    const std::optional<BitchatHistoryRow> row = co_await history_->privatePart(messageId, remoteNoise_, true, guard);
    if (!row || integer(*row, "message_type") != std::int64_t(kind)) {
        stateError(voice ? "Original private voice unavailable" : "Original private image unavailable");
    }
    const BitchatMediaKey key = BitchatMediaKey::privateItem(messageId, remoteNoise_, true, history_->persona());
    std::optional<QString> fileName;
    std::optional<QString> digest;
    QByteArray bytes;
    if (voice) {
        const std::optional<BitchatStoredVoice> stored = co_await history_->readVoice(key, guard);
        if (stored) {
            fileName = stored->fileName;
            digest = stored->digest;
            bytes = stored->clip.content();
        }
    } else {
        const std::optional<BitchatStoredImage> stored = co_await history_->readImage(key, guard);
        if (stored) {
            fileName = stored->fileName;
            digest = stored->digest;
            bytes = stored->clip.content();
        }
    }
    if (!guard()) {
        stateError(retired);
    }
    if (!fileName) {
        throw BitchatHistoryConflict();
    }
    const Part part{messageId, kind, {}, *fileName, *digest, std::int64_t(bytes.size())};
    const wendl::BitchatFilePacket packet = wendl::BitchatFilePacket::local(
        bytes, *fileName, voice ? QStringLiteral("audio/mp4") : QStringLiteral("image/jpeg"));
    QString id;
    try {
        id = voice ? wendl::BitchatOutgoingVoiceReceipt::voiceId(binding->consent, packet)
                   : wendl::BitchatOutgoingImageReceipt::imageId(binding->consent, packet);
    } catch (...) {
    }
    // If the id could not be computed it is still empty, which differs from the message's id as
    // well, so both cases end here.
    if (id != messageId) {
        throw BitchatHistoryConflict();
    }
    const std::int64_t frame = co_await binding->readFrameBytes();
    if (!guard()) {
        stateError(retired);
    }
    requireBudget(part, frame);
    const std::int64_t rowState = integer(*row, "state");
    // A part sent to a peer without automatic retry counts as finished in the history, so it has
    // to be set back like a failed one. A pending part needs no change, and one in another state
    // is left as it is.
    if (rowState == std::int64_t(BitchatStoredState::failed) ||
        rowState == std::int64_t(BitchatStoredState::sentWithoutRetry)) {
        if (!co_await history_->retry(messageId, remoteNoise_, guard, kind)) {
            stateError(voice ? "Original private voice retry unavailable" : "Original private image retry unavailable");
        }
    } else if (!pendingState(rowState)) {
        co_return;
    }
    if (!guard()) {
        stateError(retired);
    }
    std::shared_ptr<Queued> entry = queued(messageId);
    if (!entry) {
        entry = std::make_shared<Queued>();
        entry->part = part;
        queue_.push_back(entry);
    }
    // Both marks are needed: the first lifts the rule of one dispatch per channel, the second the
    // rule of one dispatch for a peer that does not retry media.
    entry->lastChannel.reset();
    entry->manualRetry = true;
    co_await flushBody(self);
}

wendl::Future<void> BitchatPrivateOutbox::sendImage(std::shared_ptr<PreparedBitchatImage> image, Action action)
{
    Self self = shared_from_this();
    return exclusive([self, image, action]() { return self->sendImageBody(self, image, action); }, false);
}

namespace {

// Computes a photo's id after checking its name, and turns each failure into a conflict. The
// prefix is compared with its case and the ending without, so "img_1.JPG" passes and "IMG_1.jpg"
// does not.
QString imagePartId(const std::shared_ptr<wendl::BitchatPrivateConsent> &consent,
                    const wendl::BitchatFilePacket &packet)
{
    const QString name = packet.fileName().value_or(QString());
    const QString lower = name.toLower();
    if (!consent->channel() || !consent->channel()->current() || !name.startsWith(QLatin1String("img_")) ||
        !(lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")))) {
        throw BitchatHistoryConflict();
    }
    try {
        return wendl::BitchatOutgoingImageReceipt::imageId(consent, packet);
    } catch (...) {
        throw BitchatHistoryConflict();
    }
}

} // namespace

// The photo counterpart of sendVoiceBody(), with the photo guard added to its checks.
QCoro::Task<> BitchatPrivateOutbox::sendImageBody(Self self, std::shared_ptr<PreparedBitchatImage> image,
                                                  Action action)
{
    co_await ready();
    if (anyDraft() || !claimable(action)) {
        stateError("Resolve the original private draft first");
    }
    const std::shared_ptr<Binding> binding = acceptedFileBinding(BitchatStoredKind::image);
    const BitchatGuard accepted = binding->consent->captureAccepted();
    const auto state = announced(binding);
    if (!image || !image->current() || !action->current()) {
        stateError("Original prepared private image retired");
    }
    const wendl::BitchatFilePacket packet = image->packet();
    auto draft = std::make_shared<BitchatPrivateImageDraft>();
    draft->id = imagePartId(binding->consent, packet);
    const QByteArray content = packet.content().toByteArray();
    draft->fileName = image->fileName();
    draft->digest = QString::fromLatin1(wendl::crypto::sha256(content).toHex());
    draft->size = content.size();
    const std::int64_t frame = co_await binding->readFrameBytes();
    const BitchatGuard sendGuard = [self, image, binding, accepted, action, state] {
        return image->current() && binding->current() && askBitchatGuard(accepted) && action->current() &&
               self->announced(binding) == state && self->canUseImages() && self->current();
    };
    if (!sendGuard()) {
        stateError("Original prepared private image retired");
    }
    requireBudget(Part{draft->id, BitchatStoredKind::image, {}, draft->fileName, draft->digest, draft->size}, frame);
    std::optional<wendl::BitchatOutgoingTicket> ticket = personas_->preparePrivateOutgoing();
    if (!ticket || personas_->active() != generation_) {
        stateError("Original private image persona unavailable");
    }
    draft->ticket = *ticket;
    // The draft takes its own copy of the prepared data, so admission and later retries do not
    // need the caller's image to stay current.
    draft->data = std::make_shared<const PreparedBitchatImageData>(image->captureData());
    imageDraft_ = draft;
    changed();
    co_await admitImageDraft(self, draft, action, sendGuard);
    co_await flushBody(self);
}

// Differs from admitVoice() in that the photo is not prepared again: the draft lends out a
// prepared image under the admission's guard, and its bytes, digest and id are compared with the
// draft before it is stored.
QCoro::Task<> BitchatPrivateOutbox::admitImageDraft(Self self, std::shared_ptr<BitchatPrivateImageDraft> draft,
                                                    Action action, BitchatGuard initial)
{
    std::shared_ptr<PreparedBitchatImage> borrowed;
    try {
        const std::shared_ptr<Binding> binding = acceptedFileBinding(BitchatStoredKind::image);
        const BitchatGuard accepted = binding->consent->captureAccepted();
        const auto state = announced(binding);
        const std::int64_t frame = co_await binding->readFrameBytes();
        // The photo guard is asked before and after the peer state, since withdrawing photos must
        // stop the admission at whichever step it is.
        const BitchatGuard guard = wendl::bitchatLatchingGuard([self, draft, binding, accepted, initial, action,
                                                                state] {
            return self->current() && self->imageDraft_ == draft && binding->current() && askBitchatGuard(accepted) &&
                   (!initial || askBitchatGuard(initial)) && action->current() && self->canUseImages() &&
                   self->announced(binding) == state && self->canUseImages() && binding->available() &&
                   self->current();
        });
        const auto require = [&guard] {
            if (!askBitchatGuard(guard)) {
                stateError("Original private image admission retired");
            }
        };
        const Part part{draft->id, BitchatStoredKind::image, {}, draft->fileName, draft->digest, draft->size};
        require();
        requireBudget(part, frame);
        co_await reconcile(self);
        require();
        borrowed = draft->data->borrow(guard);
        require();
        const wendl::BitchatFilePacket again = borrowed->packet();
        const QByteArray bytes = again.content().toByteArray();
        if (bytes.size() != part.size || QString::fromLatin1(wendl::crypto::sha256(bytes).toHex()) != part.digest ||
            imagePartId(binding->consent, again) != part.id) {
            throw BitchatHistoryConflict();
        }
        co_await history_->recordPrivateImage(part.id, borrowed, remoteNoise_, true, guard);
        require();
        const std::optional<BitchatHistoryRow> row = co_await history_->privatePart(part.id, remoteNoise_, true, guard);
        if (!row || !part.matches(*row) || integer(*row, "attempts") != 0 || integer(*row, "state") != 0) {
            throw BitchatHistoryConflict();
        }
        require();
        co_await readQueuedFile(part, guard);
        require();
        // As with texts, a lapsed ticket stops the part before it is queued, and the draft stays
        // open.
        if (!personas_->committedPrivateOutgoing(draft->ticket)) {
            stateError("Original private image retention ticket retired");
        }
        auto entry = std::make_shared<Queued>();
        entry->part = part;
        queue_.push_back(std::move(entry));
        imageDraft_.reset();
        admissionMark_ = std::make_shared<const int>(0);
        changed();
        // Gives back the borrowed image only; the draft's data is what a retry would borrow from
        // again.
        borrowed->retire();
    } catch (...) {
        changed();
        if (borrowed) {
            borrowed->retire();
        }
        throw;
    }
}

wendl::Future<void> BitchatPrivateOutbox::retryImageAdmission(Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, action]() {
            return [](Self self, Action action) -> QCoro::Task<> {
                co_await self->ready();
                const std::shared_ptr<BitchatPrivateImageDraft> draft = self->imageDraft_;
                if (!draft || !self->claimable(action)) {
                    stateError("Original private image draft unavailable");
                }
                // No initial guard, as the image the user first passed in may be gone; the draft's
                // data takes its place.
                co_await self->admitImageDraft(self, draft, action, {});
                co_await self->flushBody(self);
            }(self, action);
        },
        false);
}

wendl::Future<void> BitchatPrivateOutbox::cancelImageDraft(Action action)
{
    Self self = shared_from_this();
    return exclusive(
        [self, action]() {
            return [](Self self, Action action) -> QCoro::Task<> {
                co_await self->ready();
                const std::shared_ptr<BitchatPrivateImageDraft> draft = self->imageDraft_;
                if (!draft || !self->claimable(action)) {
                    stateError("Original private image draft unavailable");
                }
                const auto guard = [self, draft, action] {
                    return self->current() && self->imageDraft_ == draft && action->current();
                };
                try {
                    // The history store is given digest, name and id together, and the draft is
                    // dropped only after it has succeeded.
                    co_await self->history_->cancelUnsentImage(draft->digest, draft->fileName, draft->id,
                                                               self->remoteNoise_, guard);
                    if (!guard()) {
                        stateError("Original image cancellation retired");
                    }
                    self->imageDraft_.reset();
                } catch (...) {
                    self->changed();
                    throw;
                }
                self->changed();
            }(self, action);
        },
        false);
}

// Sends a photo, or takes up the open photo draft if it is the same one. Unlike sendImage() it
// waits for a running operation and does not fail because of it. One such admission may wait at a
// time.
wendl::Future<void> BitchatPrivateOutbox::admitImage(std::shared_ptr<PreparedBitchatImage> image, Action action)
{
    if (imageAdmission_) {
        return wendl::Future<void>::failed(std::make_exception_ptr(
            wendl::StateError(QStringLiteral("Original private image admission still owned"))));
    }
    const wendl::BitchatToken token = wendl::newBitchatToken();
    imageAdmission_ = token;
    Self self = shared_from_this();
    wendl::Future<void> admission =
        job<void>([self, image, action, token]() { return self->admitImageBody(self, image, action, token); });
    std::weak_ptr<BitchatPrivateOutbox> weak = self;
    // Compares the token, so a late callback cannot free the place that a newer admission has
    // taken.
    const auto release = [weak, token] {
        const auto outbox = weak.lock();
        if (outbox && outbox->imageAdmission_ == token) {
            outbox->imageAdmission_.reset();
        }
    };
    // The job may have ended before this line, in which case the place is freed at once.
    if (admission.isReady()) {
        release();
    } else {
        admission.onSettled(release);
    }
    return admission;
}

QCoro::Task<> BitchatPrivateOutbox::admitImageBody(Self self, std::shared_ptr<PreparedBitchatImage> image,
                                                   Action action, wendl::BitchatToken token)
{
    // Noted before waiting: if the draft was replaced or dropped meanwhile, check() ends the
    // admission and the photo is not sent into a situation the user did not see.
    const std::shared_ptr<BitchatPrivateImageDraft> present = imageDraft_;
    const BitchatGuard purpose = captureImagePurpose();
    const auto check = [self, image, action, token, present, purpose] {
        if (self->imageAdmission_ != token || self->imageDraft_ != present || !action->current() || !image ||
            !image->current() || !askBitchatGuard(purpose)) {
            stateError("Original prepared private image retired");
        }
    };
    check();
    // A loop, because another operation may have begun by the time this one resumes. settled() is
    // awaited so that the other operation's error does not become this one's.
    while (pendingOperation_) {
        const wendl::Future<void> running = *pendingOperation_;
        co_await running.settled();
        check();
    }
    check();
    if (!present) {
        co_await sendImage(image, action);
        co_return;
    }
    const QByteArray bytes = image->packet().content().toByteArray();
    // Same name, length and digest mean the same photo, whose open draft is admitted again.
    // Another photo is refused until the draft is resolved.
    if (present->data->fileName() == image->fileName() && present->size == bytes.size() &&
        present->digest == QString::fromLatin1(wendl::crypto::sha256(bytes).toHex())) {
        co_await retryImageAdmission(action);
        co_return;
    }
    stateError("Resolve original photo draft first");
}

// Takes the parts out of the queue but leaves their history rows alone, so that restoreRevoked()
// can bring them back or failRevoked() can mark them failed. The trackers are retired at once to
// stop writes under way.
void BitchatPrivateOutbox::revokeQueued()
{
    revoked_.insert(revoked_.end(), queue_.begin(), queue_.end());
    queue_.clear();
    for (const auto &slot : slots_) {
        slot->owner->retire();
    }
}

// Puts the parts back ahead of newer ones and skips an id that was queued again meanwhile: revoked
// a, b and a queue of b, c give a, b, c.
void BitchatPrivateOutbox::restoreRevoked()
{
    std::vector<std::shared_ptr<Queued>> back;
    for (const auto &entry : revoked_) {
        if (!queued(entry->part.id)) {
            back.push_back(entry);
        }
    }
    revoked_.clear();
    queue_.insert(queue_.begin(), back.begin(), back.end());
    changed();
}

// Copies ids and kinds when called, one kind for each id in the same order. revoked_ is emptied
// after the history has accepted the change, so a failure keeps the parts there.
wendl::Future<void> BitchatPrivateOutbox::failRevoked()
{
    std::vector<BitchatStoredPart> parts;
    std::vector<BitchatStoredKind> kinds;
    for (const auto &entry : revoked_) {
        parts.push_back({entry->part.id, entry->part.body});
        kinds.push_back(entry->part.kind);
    }
    Self self = shared_from_this();
    return job<void>([self, parts, kinds]() -> QCoro::Task<> {
        return [](Self self, std::vector<BitchatStoredPart> parts, std::vector<BitchatStoredKind> kinds)
                   -> QCoro::Task<> {
            std::vector<QString> ids;
            for (const auto &part : parts) {
                ids.push_back(part.messageId);
            }
            co_await self->history_->failPendingParts(self->remoteNoise_, ids, kinds, self->currentGuard());
            self->revoked_.clear();
            self->changed();
        }(self, parts, kinds);
    });
}

// Ends the outbox without waiting, and more than once does no harm. retired_ is set first, because
// the calls that follow may lead back here through current().
void BitchatPrivateOutbox::retire()
{
    if (retired_) {
        return;
    }
    retired_ = true;
    if (binding_) {
        binding_->retired = true;
    }
    for (const auto &slot : slots_) {
        slot->owner->retire();
    }
    if (loan_) {
        loan_->retire();
    }
    // Releases those waiting for a queued receipt. The one being applied has left this queue and
    // gets its answer in pumpReceipts().
    while (!receipts_.empty()) {
        receipts_.front()->answer.complete(false);
        receipts_.pop_front();
    }
}

// Shares one closing among callers. Retiring comes first, so new jobs are refused while
// closeBody() waits for the old ones.
wendl::Future<void> BitchatPrivateOutbox::close()
{
    if (!closing_) {
        retire();
        closing_ = wendl::share(closeBody(shared_from_this()));
    }
    return *closing_;
}

QCoro::Task<> BitchatPrivateOutbox::closeBody(Self self)
{
    // settled() is used so that a failed bind does not keep the outbox from closing.
    if (pendingBind_) {
        const wendl::Future<void> bind = *pendingBind_;
        co_await bind.settled();
    }
    // A loop, since a job that ends may have added another, such as a tracker's closing or a
    // recording.
    while (jobs_.pending() > 0) {
        co_await jobs_.whenIdle();
    }
    const std::vector<std::shared_ptr<Slot>> slots = slots_;
    for (const auto &slot : slots) {
        // The trackers are closed before the history, because their receipts are written through
        // it.
        co_await slot->owner->close();
    }
    co_await history_->close();
    if (loan_) {
        co_await loan_->close();
    }
    slots_.clear();
    queue_.clear();
    imageDraft_.reset();
    closed_ = true;
}

// Lists the ids in sending order; parts that revokeQueued() took out are not among them.
std::vector<QString> BitchatPrivateOutbox::queuedIds() const
{
    std::vector<QString> ids;
    for (const auto &entry : queue_) {
        ids.push_back(entry->part.id);
    }
    return ids;
}

// Null means that no entry has this id. flushBody() also uses the pointer to see whether its copy
// is still the queued one.
std::shared_ptr<BitchatPrivateOutbox::Queued> BitchatPrivateOutbox::queued(const QString &id) const
{
    for (const auto &entry : queue_) {
        if (entry->part.id == id) {
            return entry;
        }
    }
    return nullptr;
}

// Removes the entry from the queue only; a flush that holds its pointer can finish with it.
void BitchatPrivateOutbox::removeQueued(const QString &id)
{
    std::erase_if(queue_, [&id](const std::shared_ptr<Queued> &entry) { return entry->part.id == id; });
}

std::shared_ptr<BitchatPrivateOutbox::Slot> BitchatPrivateOutbox::slotOf(const QString &id) const
{
    for (const auto &slot : slots_) {
        if (slot->part.id == id) {
            return slot;
        }
    }
    return nullptr;
}

void BitchatPrivateOutbox::removeSlot(const std::shared_ptr<Slot> &slot)
{
    std::erase(slots_, slot);
}

// The caller does not wait for the closing. jobs_ keeps count of it, so close() does before it
// closes the history.
void BitchatPrivateOutbox::closeOwner(const std::shared_ptr<wendl::BitchatOutgoingPart> &owner)
{
    jobs_.add(owner->close());
}

} // namespace wendloper
