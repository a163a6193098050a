/*
 * Takes in a peer's private texts, voice clips and photos one at a time and answers them with
 * receipts. An item passes from admit through the inbox to remember, which stores it and tries a
 * delivered receipt through courtesy. Work runs as jobs that ask current() before and after their
 * body, and the first failed condition retires the conversation for good. ready() captures the
 * access guard that the consent record depends on, so admission, decisions and reads await it
 * first. close() retires, waits for the jobs and then closes the owned parts, after which
 * recovery() answers.
 */
#include "service/bitchat/bitchat_private_conversation.h"

#include "service/bitchat/bitchat_moderation_loan.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/storage/database_service.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

using wendl::BitchatGuard;
using wendl::askBitchatGuard;

namespace {

const char *const kRetired = "Original private conversation retired";

[[noreturn]] void stateError(const char *message)
{
    throw wendl::StateError(QString::fromLatin1(message));
}

// The same error as stateError, but as a settled future, so a refused call reaches the caller the
// way a failed job does.
template<typename T>
wendl::Future<T> failedWith(const char *message)
{
    return wendl::Future<T>::failed(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(message))));
}

// The checks run in the given order and the first false one ends the round. The result latches, so
// a check that later turns true again cannot revive the guard.
BitchatGuard allOf(std::vector<BitchatGuard> checks)
{
    return wendl::bitchatLatchingGuard([checks = std::move(checks)] {
        for (const BitchatGuard &check : checks) {
            if (!check()) {
                return false;
            }
        }
        return true;
    });
}

} // namespace

// One remembered incoming item and the receipts it was given under its current revision.
struct BitchatPrivateConversation::Received {
    QString key;
    // Exactly one of text and media is set; id() and current() go to media without a test once
    // text is null.
    std::shared_ptr<BitchatIncomingText> text;
    std::shared_ptr<BitchatIncomingMedia> media;
    bool delivered = false;
    bool read = false;
    // Replaced whenever an item with the same key arrives again, so work begun for the earlier
    // arrival can tell that it is out of date.
    wendl::BitchatToken revision = wendl::newBitchatToken();

    // The id the peer is told in a receipt. For media it is the receipt id, while key holds the
    // item's own id and is what lookups use.
    QString id() const { return text ? text->id() : media->receiptId(); }
    bool current() const { return text ? text->current() : media->current(); }
};

std::shared_ptr<BitchatPrivateConversation> BitchatPrivateConversation::create(BitchatConversationSetup setup,
                                                                               const std::shared_ptr<BitchatOutboxRoom> &room)
{
    // The constructor gets a copy of setup, so the functions moved out further down are still
    // there. It also throws on a null room or history store, which is what makes the plain
    // dereference of the history store below possible.
    auto made = std::make_shared<BitchatPrivateConversation>(Key{}, setup, room);
    std::weak_ptr<BitchatPrivateConversation> weak = made;
    // Weak, because the members built here keep this guard; a shared pointer in it would form a
    // cycle and the conversation would never be freed.
    const BitchatGuard live = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    BitchatHistoryStore &roomHistory = *room->historyStore();
    // The order is fixed: the loan needs the consent record's remote key, and the inbox needs both
    // the consent record and the history. Until loan_ is set, current() answers false and retires,
    // so nothing may ask it before then.
    made->consent_ = wendl::BitchatPrivateConsent::create(
        setup.account.accountId, setup.channel, std::move(setup.commitConsent),
        [weak] {
            const auto self = weak.lock();
            // The access test keeps this guard false until readyBody has captured moderation
            // access.
            return self && self->current() && self->access_.has_value();
        },
        setup.persona, std::move(setup.readConsent), std::move(setup.recovery), setup.snapshot);
    made->history_ = std::make_unique<BitchatHistoryStore>(
        roomHistory.account(), live, roomHistory.database(),
        QString::fromLatin1(setup.snapshot ? setup.snapshot->peerId().toHex() : QByteArray()));
    made->loan_ = BitchatModerationLoan::lend(room, made->consent_->remoteNoise());
    // wrap() uses weak_from_this, which works only once a shared pointer owns the object, so this
    // cannot move into the constructor.
    made->inbox_ = BitchatPrivateInbox::create(setup.account, made->wrap(setup.admitText),
                                               made->wrap(setup.admitVoice), made->wrap(setup.admitImage),
                                               made->consent_, live, *made->history_);
    return made;
}

BitchatPrivateConversation::BitchatPrivateConversation(Key, BitchatConversationSetup setup,
                                                       const std::shared_ptr<BitchatOutboxRoom> &room)
    : channel_(setup.channel), room_(room), persona_(setup.persona), snapshot_(setup.snapshot),
      ownership_(std::move(setup.ownership)), canSend_(std::move(setup.canSend)),
      courtesyBudget_(std::move(setup.courtesyBudget)), accountRead_(setup.account.read),
      write_(std::move(setup.write)), changed_(std::move(setup.changed))
{
    if (!room) {
        stateError("No original local history context");
    }
    BitchatHistoryStore *roomHistory = room->historyStore();
    if (!roomHistory) {
        stateError("No original local history context");
    }
    // Remembered for current(), which retires the conversation as soon as the database reports
    // another generation.
    historyGeneration_ = roomHistory->database().bitchatHistoryGeneration();
    // Consent, history and receipts must all belong to one account in one database, so both the
    // account and the database's address have to match the room's.
    if (roomHistory->account() != setup.account.historyAccount || setup.account.database != &roomHistory->database()) {
        throw wendl::ArgumentError(QStringLiteral("Private conversation requires its original account"));
    }
    database_ = setup.account.database;
}

BitchatPrivateConversation::~BitchatPrivateConversation() = default;

// Answers whether the conversation may still act, and is not a plain query: one false answer
// retires it for good. Callers ask again after each wait, since any of the conditions can change
// meanwhile.
bool BitchatPrivateConversation::current()
{
    if (retired_) {
        return false;
    }
    // A guard asked below has called back into current(). That counts as failure: the inner call
    // retires, and the outer one then sees retired_ and answers false as well.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        const std::shared_ptr<BitchatOutboxRoom> room = room_.lock();
        // The bare database pointer is used only after the room has been locked and still has its
        // history store. The generation and retired_ are tested again at the end because the
        // guards in between run outside code that may change either.
        holds = room && room->historyStore() && database_->bitchatHistoryGeneration() == historyGeneration_ &&
                askBitchatGuard(accountRead_) && askBitchatGuard(ownership_) && !retired_ && room->current() &&
                persona_->snapshot() == snapshot_ && channel_->current() && loan_ && loan_->current() &&
                (!access_ || askBitchatGuard(*access_)) && !retired_ &&
                database_->bitchatHistoryGeneration() == historyGeneration_;
    } catch (...) {
        // A guard that throws counts as one that fails, so checking_ is still cleared and the
        // conversation retires.
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
    }
    return holds;
}

void BitchatPrivateConversation::retire()
{
    if (retired_) {
        return;
    }
    // Set before the parts are told, so a callback from one of them that asks current() gets false
    // at once and cannot start a second retirement.
    retired_ = true;
    // The parts are created one after another in create(), so a retirement during set-up can find
    // some of them still null.
    if (inbox_) {
        inbox_->retire();
    }
    if (consent_) {
        consent_->retire();
    }
    if (loan_) {
        loan_->retire();
    }
}

void BitchatPrivateConversation::check()
{
    if (!current()) {
        stateError(kRetired);
    }
}

void BitchatPrivateConversation::changed()
{
    if (changed_) {
        changed_();
    }
}

// Runs a body as a tracked job that keeps the conversation alive. The check after the body means
// that a result is dropped and a StateError given when the conversation retired meanwhile, even if
// the body finished its work.
template<typename T>
wendl::Future<T> BitchatPrivateConversation::job(std::function<QCoro::Task<T>()> body)
{
    if (retired_) {
        return failedWith<T>(kRetired);
    }
    Self self = shared_from_this();
    return jobs_.run<T>([self, body]() -> QCoro::Task<T> {
        // The values go in as parameters because a coroutine copies its parameters into its own
        // frame, whereas a lambda's captures die with the lambda, which may be before the first
        // resumption.
        return [](Self self, std::function<QCoro::Task<T>()> body) -> QCoro::Task<T> {
            self->check();
            if constexpr (std::is_void_v<T>) {
                co_await body();
                self->check();
            } else {
                T result = co_await body();
                self->check();
                co_return result;
            }
        }(self, body);
    });
}

wendl::Future<void> BitchatPrivateConversation::ready()
{
    // Loaded once and never reset: every caller shares this future, so a failed start is also what
    // later calls get.
    if (!ready_) {
        Self self = shared_from_this();
        ready_ = job<void>([self] { return self->readyBody(self); });
        // A failure here is the caller's to see, never an unhandled one.
        ready_->onSettled([] {});
    }
    return *ready_;
}

// The self parameter looks unused but keeps the object alive while this member coroutine is
// suspended. The other bodies that take a Self rely on it too.
QCoro::Task<> BitchatPrivateConversation::readyBody(Self self)
{
    auto moderation = co_await loan_->ready();
    check();
    moderation_ = moderation;
    // From here on current() includes the access guard, so the check that follows already tests
    // it.
    access_ = moderation_->captureAccess();
    check();
    // Tests whether a choice is pending, not which one: a pending false also skips the load.
    if (!consent_->pendingChoice()) {
        co_await consent_->ready();
    }
    check();
}

wendl::BitchatConsentState BitchatPrivateConversation::state()
{
    // Asks the consent record rather than current(), so reading the state never retires the
    // conversation. Before ready() has captured access the answer is unavailable.
    if (!access_ || !consent_->current()) {
        return wendl::BitchatConsentState::unavailable;
    }
    return consent_->state();
}

bool BitchatPrivateConversation::requested()
{
    return access_ && consent_->current() && consent_->requested();
}

std::optional<bool> BitchatPrivateConversation::pendingChoice() const
{
    return consent_->pendingChoice();
}

QString BitchatPrivateConversation::fingerprint() const
{
    return consent_->remoteNoise();
}

QString BitchatPrivateConversation::localPersona() const
{
    return history_->persona();
}

wendl::Future<void> BitchatPrivateConversation::decide(bool accept, std::shared_ptr<wendl::BitchatConsentAction> action)
{
    Self self = shared_from_this();
    return job<void>([self, accept, action] { return self->decideBody(self, accept, action); });
}

QCoro::Task<> BitchatPrivateConversation::decideBody(Self self, bool accept,
                                                     std::shared_ptr<wendl::BitchatConsentAction> action)
{
    // Kept aside so that changed() runs after a failed decision as well as a stored one, before
    // the caller sees the error.
    std::exception_ptr failure;
    try {
        co_await ready();
        // The record may write at once: a refusal revokes the queue before it starts.
        const std::shared_ptr<BitchatPrivateOutbox> outbox = accept ? nullptr : outbox_;
        if (outbox) {
            outbox->revokeQueued();
        }
        try {
            co_await consent_->decide(accept, std::move(action));
        } catch (...) {
            // The refusal is not stored: the revoked parts wait again.
            if (outbox) {
                outbox->restoreRevoked();
            }
            throw;
        }
        if (outbox) {
            co_await outbox->failRevoked();
        }
        check();
        if (accept) {
            // Items that arrived before acceptance were remembered without a receipt; their
            // delivered receipts are tried now.
            co_await flushDelivery(self);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Wraps the runtime's admission so that it is asked only while an item is being admitted. Outside
// that window, or once the conversation is stale, the answer is empty and the runtime is not
// called.
BitchatAdmission BitchatPrivateConversation::wrap(BitchatAdmission runtime)
{
    std::weak_ptr<BitchatPrivateConversation> weak = weak_from_this();
    return [weak, runtime](std::shared_ptr<const wendl::BitchatChannelEvent> item,
                           bool fresh) -> wendl::Future<std::optional<BitchatGuard>> {
        const auto self = weak.lock();
        if (!self || !self->ingress_ || !askBitchatGuard(*self->ingress_) || !self->current()) {
            return wendl::Future<std::optional<BitchatGuard>>::ready(std::nullopt);
        }
        // Copied because ingress_ is reset when the admission ends, while the guard built from it
        // can live longer.
        const BitchatGuard ingress = *self->ingress_;
        return wendl::share([](std::weak_ptr<BitchatPrivateConversation> weak, BitchatGuard ingress,
                               wendl::Future<std::optional<BitchatGuard>> asked)
                                -> QCoro::Task<std::optional<BitchatGuard>> {
            const std::optional<BitchatGuard> answer = co_await asked;
            if (!answer) {
                co_return std::nullopt;
            }
            const BitchatGuard live = [weak] {
                const auto self = weak.lock();
                return self && self->current();
            };
            // live stands first and last: the first spares the other checks on a stale
            // conversation, the last catches a retirement that those checks caused themselves.
            std::optional<BitchatGuard> guard = allOf({live, ingress, *answer, live});
            co_return guard;
        }(weak, ingress, runtime(std::move(item), fresh)));
    };
}

template<typename T>
wendl::Future<std::shared_ptr<T>>
BitchatPrivateConversation::admit(std::function<QCoro::Task<std::shared_ptr<T>>(Self, BitchatGuard)> body,
                                  BitchatGuard guard)
{
    // One item holds the slot and up to 16 wait behind it, so with 17 unsettled the next call
    // fails at once.
    if (retired_ || (ingressOwned_ && int(waiting_.size()) >= kMaxWaitingItems)) {
        return failedWith<std::shared_ptr<T>>("Original private ingress still owned");
    }
    // Latches false for good once the caller's guard fails.
    const BitchatGuard physical = wendl::bitchatLatchingGuard(guard);
    wendl::Completer<std::shared_ptr<T>> answer;
    std::weak_ptr<BitchatPrivateConversation> weak = weak_from_this();
    // Holds the conversation weakly, because waiting_ is its own member and a shared pointer there
    // would keep it alive. The job it starts holds it strongly.
    auto start = [weak, body, physical, answer]() mutable {
        const auto self = weak.lock();
        if (!self) {
            answer.fail(std::make_exception_ptr(wendl::StateError(QString::fromLatin1(kRetired))));
            return;
        }
        self->ingressOwned_ = true;
        wendl::Future<std::shared_ptr<T>> running = self->job<std::shared_ptr<T>>([self, body, physical] {
            return [](Self self, std::function<QCoro::Task<std::shared_ptr<T>>(Self, BitchatGuard)> body,
                      BitchatGuard physical) -> QCoro::Task<std::shared_ptr<T>> {
                try {
                    co_await self->ready();
                    std::shared_ptr<T> result;
                    // The caller's guard may have failed while the item waited its turn. The
                    // result is then null rather than an error, and the inbox never sees the item.
                    if (askBitchatGuard(physical)) {
                        // Opens the admissions made by wrap() for this one item. Both ways out
                        // reset it, or a later call could pass under this item's guard.
                        self->ingress_ = physical;
                        result = co_await body(self, physical);
                    }
                    self->ingress_.reset();
                    co_return result;
                } catch (...) {
                    self->ingress_.reset();
                    throw;
                }
            }(self, body, physical);
        });
        running.onSettled([weak, running, answer]() mutable {
            if (const auto self = weak.lock()) {
                // The slot is freed before the answer completes, and a failed item frees it too,
                // so one error does not block the queue.
                self->ingressOwned_ = false;
                answer.completeFrom(running);
                self->admitNext();
            } else {
                answer.completeFrom(running);
            }
        });
    };
    if (ingressOwned_) {
        waiting_.push_back(std::move(start));
    } else {
        start();
    }
    return answer.future();
}

void BitchatPrivateConversation::admitNext()
{
    if (ingressOwned_ || waiting_.empty()) {
        return;
    }
    // Moved out and popped before it runs, because a start that settles at once comes back here
    // and takes the next entry.
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next();
}

wendl::Future<std::shared_ptr<BitchatIncomingText>>
BitchatPrivateConversation::receive(std::shared_ptr<const wendl::BitchatChannelMessage> message, BitchatGuard guard)
{
    return admit<BitchatIncomingText>(
        [message](Self self, BitchatGuard physical) { return self->receiveBody(self, message, physical); },
        std::move(guard));
}

QCoro::Task<std::shared_ptr<BitchatIncomingText>>
BitchatPrivateConversation::receiveBody(Self self, std::shared_ptr<const wendl::BitchatChannelMessage> message,
                                        BitchatGuard physical)
{
    auto text = co_await inbox_->receive(message);
    check();
    // The item may have gone stale while the inbox worked on it. It is then neither remembered nor
    // given a receipt, and the caller gets null.
    if (text && text->current() && askBitchatGuard(physical)) {
        co_await remember(self, texts_, BitchatStoredKind::text, text->id(), text, nullptr, physical);
        co_return text;
    }
    co_return {};
}

wendl::Future<std::shared_ptr<BitchatIncomingVoice>>
BitchatPrivateConversation::receiveVoice(std::shared_ptr<const wendl::BitchatChannelFile> file, BitchatGuard guard)
{
    return admit<BitchatIncomingVoice>(
        [file](Self self, BitchatGuard physical) -> QCoro::Task<std::shared_ptr<BitchatIncomingVoice>> {
            return [](Self self, std::shared_ptr<const wendl::BitchatChannelFile> file,
                      BitchatGuard physical) -> QCoro::Task<std::shared_ptr<BitchatIncomingVoice>> {
                auto clip = co_await self->inbox_->receiveVoice(file, physical);
                self->check();
                if (!clip || !clip->current() || !askBitchatGuard(physical)) {
                    co_return {};
                }
                // Without a receipt id there is nothing to answer, so the clip takes no remembered
                // place and only the change is announced.
                if (clip->receiptId().isEmpty()) {
                    self->changed();
                } else {
                    co_await self->remember(self, self->voices_, BitchatStoredKind::voice, clip->id(), nullptr, clip,
                                            physical);
                }
                co_return clip;
            }(self, file, physical);
        },
        std::move(guard));
}

wendl::Future<std::shared_ptr<BitchatIncomingImage>>
BitchatPrivateConversation::receiveImage(std::shared_ptr<const wendl::BitchatChannelFile> file, BitchatGuard guard)
{
    return admit<BitchatIncomingImage>(
        [file](Self self, BitchatGuard physical) -> QCoro::Task<std::shared_ptr<BitchatIncomingImage>> {
            return [](Self self, std::shared_ptr<const wendl::BitchatChannelFile> file,
                      BitchatGuard physical) -> QCoro::Task<std::shared_ptr<BitchatIncomingImage>> {
                auto photo = co_await self->inbox_->receiveImage(file, physical);
                self->check();
                if (!photo || !photo->current() || !askBitchatGuard(physical)) {
                    co_return {};
                }
                if (photo->receiptId().isEmpty()) {
                    self->changed();
                } else {
                    co_await self->remember(self, self->images_, BitchatStoredKind::image, photo->id(), nullptr,
                                            photo, physical);
                }
                co_return photo;
            }(self, file, physical);
        },
        std::move(guard));
}

// Stores an item and tries its delivered receipt. With no place left the item gets no receipt, yet
// the change is still announced and the caller still receives it.
QCoro::Task<> BitchatPrivateConversation::remember(Self self, Map &map, BitchatStoredKind, QString key,
                                                   std::shared_ptr<BitchatIncomingText> text,
                                                   std::shared_ptr<BitchatIncomingMedia> media, BitchatGuard)
{
    const auto found = std::find_if(map.begin(), map.end(), [&](const auto &part) { return part->key == key; });
    std::shared_ptr<Received> part;
    if (found == map.end()) {
        if (!reserveCourtesy()) {
            changed();
            co_return;
        }
        part = std::make_shared<Received>();
        part->key = key;
        map.push_back(part);
    } else {
        part = *found;
        // The same key arrived again. It keeps its place in the order of age, but the new revision
        // and cleared flags make its receipts due afresh.
        part->revision = wendl::newBitchatToken();
        part->delivered = false;
        part->read = false;
    }
    part->text = std::move(text);
    part->media = std::move(media);
    co_await courtesy(self, part, false, {});
    changed();
}

// Makes room when the three maps together hold 100 items. Texts go first, then clips, then photos:
// with 60 texts, 30 clips and 10 photos, a new photo pushes out the oldest text. The item whose
// receipt is in flight is passed over.
bool BitchatPrivateConversation::reserveCourtesy()
{
    if (int(texts_.size() + voices_.size() + images_.size()) < kMaxRemembered) {
        return true;
    }
    for (Map *map : {&texts_, &voices_, &images_}) {
        const auto oldest = std::find_if(map->begin(), map->end(), [this](const auto &part) {
            return part != courtesyPart_;
        });
        if (oldest != map->end()) {
            map->erase(oldest);
            return true;
        }
    }
    return false;
}

// Sends one receipt and answers whether it went through. Only one is in flight for the whole
// conversation, and a call that finds the slot taken returns false without queuing. Once an item
// is read, neither kind is sent for it again.
QCoro::Task<bool> BitchatPrivateConversation::courtesy(Self self, std::shared_ptr<Received> part, bool read,
                                                       BitchatGuard visible)
{
    if (courtesyBusy_ || part->read || (!read && part->delivered)) {
        co_return false;
    }
    courtesyBusy_ = true;
    courtesyDone_.emplace();
    courtesyPart_ = part;
    const wendl::BitchatToken revision = part->revision;
    const BitchatGuard accepted = consent_->captureAccepted();
    std::weak_ptr<BitchatPrivateConversation> weak = self;
    // Asked before and after each step below. It latches, so consent or visibility lost for a
    // moment during a wait still stops this receipt. A read receipt needs a visible guard; a
    // delivered one ignores it.
    const BitchatGuard receipt = wendl::bitchatLatchingGuard([weak, accepted, part, read, visible] {
        const auto self = weak.lock();
        return self && self->current() && accepted() && part->current() && askBitchatGuard(self->canSend_) &&
               (!read || (visible && visible())) && self->current();
    });
    bool sent = false;
    try {
        // The guard comes before the budget so that a receipt which cannot go out does not ask for
        // any, and again after it because the budget is outside code.
        if (receipt() && courtesyBudget_ && courtesyBudget_() && receipt()) {
            const QByteArray bytes = co_await channel_->sendReceipt(
                read ? wendl::BitchatReceiptKind::read : wendl::BitchatReceiptKind::delivered, part->id());
            if (receipt()) {
                co_await write_(bytes, receipt);
                if (receipt()) {
                    // If the item arrived again during the write, its flags now belong to the new
                    // revision and stay clear, though this receipt still counts as sent.
                    if (part->revision == revision) {
                        part->delivered = true;
                        // A read receipt sets both flags, so no delivered receipt follows it.
                        part->read = part->read || read;
                    }
                    sent = true;
                }
            }
        }
    } catch (...) {
        // A failed receipt must not fail the admission or read it belongs to. Swallowing the error
        // also lets the clean-up below run, without which the slot would stay taken.
        sent = false;
    }
    courtesyPart_.reset();
    courtesyBusy_ = false;
    // Moved out and reset before it completes, so a waiter that resumes inside complete() finds
    // the slot free and can start its own receipt.
    auto done = std::move(*courtesyDone_);
    courtesyDone_.reset();
    done.complete();
    co_return sent;
}

QCoro::Task<> BitchatPrivateConversation::flushDelivery(Self self)
{
    // A copy, because the maps can gain or lose items during the waits below.
    std::vector<std::shared_ptr<Received>> parts;
    for (const Map *map : {&texts_, &voices_, &images_}) {
        parts.insert(parts.end(), map->begin(), map->end());
    }
    for (const auto &part : parts) {
        if (courtesyBusy_) {
            co_return;
        }
        co_await courtesy(self, part, false, {});
        if (!current()) {
            stateError(kRetired);
        }
    }
}

wendl::Future<bool> BitchatPrivateConversation::read(const QString &messageId, BitchatGuard visible)
{
    return wendl::share([](wendl::Future<ReadAnswer> answer) -> QCoro::Task<bool> {
        co_return co_await wendl::toTask(std::move(answer)) == ReadAnswer::sent;
    }(readText(messageId, std::move(visible))));
}

wendl::Future<BitchatPrivateConversation::ReadAnswer> BitchatPrivateConversation::readText(const QString &messageId,
                                                                                          BitchatGuard visible)
{
    Self self = shared_from_this();
    return job<ReadAnswer>([self, messageId, visible]() -> QCoro::Task<ReadAnswer> {
        return [](Self self, QString messageId, BitchatGuard visible) -> QCoro::Task<ReadAnswer> {
            co_await self->ready();
            const auto found = std::find_if(self->texts_.begin(), self->texts_.end(),
                                            [&](const auto &part) { return part->key == messageId; });
            if (found == self->texts_.end()) {
                co_return ReadAnswer::refused;
            }
            // An item already read falls through to courtesy and comes back as refused, since
            // trying again later would not help it.
            if (self->courtesyBusy_ && !(*found)->read) {
                co_return ReadAnswer::busy;
            }
            const bool sent = co_await self->courtesy(self, *found, true, visible);
            co_return sent ? ReadAnswer::sent : ReadAnswer::refused;
        }(self, messageId, visible);
    });
}

wendl::Future<bool> BitchatPrivateConversation::readImage(const QString &messageId, BitchatGuard visible)
{
    Self self = shared_from_this();
    return job<bool>([self, messageId, visible] { return self->readImageBody(self, messageId, visible); });
}

QCoro::Task<bool> BitchatPrivateConversation::readImageBody(Self self, QString messageId, BitchatGuard visible)
{
    co_await ready();
    const auto found =
        std::find_if(images_.begin(), images_.end(), [&](const auto &part) { return part->key == messageId; });
    if (found == images_.end()) {
        co_return false;
    }
    const std::shared_ptr<Received> part = *found;
    const wendl::BitchatToken revision = part->revision;
    std::weak_ptr<BitchatPrivateConversation> weak = self;
    // Holds only for the very arrival that was asked about. If the photo is dropped, replaced or
    // received again during the wait, the guard fails and the read answers false.
    const BitchatGuard seen = wendl::bitchatLatchingGuard([weak, part, revision, messageId, visible] {
        const auto self = weak.lock();
        if (!self || !self->current()) {
            return false;
        }
        const auto at = std::find_if(self->images_.begin(), self->images_.end(),
                                     [&](const auto &entry) { return entry->key == messageId; });
        return at != self->images_.end() && *at == part && part->revision == revision && part->current() &&
               askBitchatGuard(visible) && self->current();
    });
    // Unlike readText, this waits for a receipt in flight instead of reporting busy. Another one
    // may take the slot before this resumes, so the slot is tested anew each round.
    while (seen()) {
        if (!courtesyBusy_) {
            const bool sent = co_await courtesy(self, part, true, seen);
            co_return sent;
        }
        const wendl::Future<void> inFlight = courtesyDone_->future();
        co_await inFlight;
        if (!current()) {
            stateError(kRetired);
        }
    }
    co_return false;
}

wendl::BitchatToken BitchatPrivateConversation::revisionIn(const Map &map, const QString &messageId)
{
    // A lookup on a conversation that has gone stale also retires it, through current().
    if (!current()) {
        return {};
    }
    const auto found = std::find_if(map.begin(), map.end(), [&](const auto &part) { return part->key == messageId; });
    return found != map.end() && (*found)->current() ? (*found)->revision : wendl::BitchatToken();
}

wendl::BitchatToken BitchatPrivateConversation::receivedRevision(const QString &messageId)
{
    return revisionIn(texts_, messageId);
}

wendl::BitchatToken BitchatPrivateConversation::receivedVoiceRevision(const QString &messageId)
{
    return revisionIn(voices_, messageId);
}

wendl::BitchatToken BitchatPrivateConversation::receivedImageRevision(const QString &messageId)
{
    return revisionIn(images_, messageId);
}

wendl::Future<std::optional<std::int64_t>> BitchatPrivateConversation::firstIncomingSequence(BitchatGuard guard)
{
    Self self = shared_from_this();
    return job<std::optional<std::int64_t>>([self, guard] {
        return toTask(self->history_->firstPrivateIncomingSequence(self->fingerprint(), guard));
    });
}

void BitchatPrivateConversation::attachOutbox(std::shared_ptr<BitchatPrivateOutbox> outbox)
{
    if (attaching_ || retired_) {
        stateError("Original outbox attachment still owned");
    }
    // Blocks a second attachment from inside check(), which runs outside guards. The catch clears
    // it so that a rejected outbox does not block the next.
    attaching_ = true;
    try {
        // The outbox must serve the same peer under the same persona snapshot. A different one may
        // replace the attached outbox only after that has closed; attaching the same one again is
        // accepted.
        if (!outbox || outbox->remoteNoise() != fingerprint() || !outbox->generation() ||
            outbox->generation()->snapshot() != snapshot_ || (outbox_ && outbox_ != outbox && !outbox_->closed())) {
            throw wendl::ArgumentError(QStringLiteral("Original conversation/outbox binding mismatch"));
        }
        check();
        outbox_ = std::move(outbox);
    } catch (...) {
        attaching_ = false;
        throw;
    }
    attaching_ = false;
}

std::optional<wendl::BitchatPrivateConsentRecovery> BitchatPrivateConversation::recovery() const
{
    if (!closed_) {
        stateError("Original private conversation still owned");
    }
    return consent_->recovery();
}

wendl::Future<void> BitchatPrivateConversation::close()
{
    if (!closing_) {
        retire();
        Self self = shared_from_this();
        // Not run through job(), which refuses work once retired and whose jobs closeBody waits
        // for. Later calls share this one future.
        closing_ = wendl::share(closeBody(self));
    }
    return *closing_;
}

QCoro::Task<> BitchatPrivateConversation::closeBody(Self self)
{
    // Retirement already stops new jobs, so the set can only drain, and the parts below are not
    // closed under a running body.
    co_await jobs_.whenIdle();
    for (auto &next : waiting_) {
        next();
    }
    waiting_.clear();
    co_await jobs_.whenIdle();
    // The inbox closes before the consent record and the history it was built on.
    co_await inbox_->close();
    co_await consent_->close();
    co_await history_->close();
    co_await loan_->close();
    texts_.clear();
    voices_.clear();
    images_.clear();
    // Set last, so recovery() answers only after the consent record has closed. If a step above
    // throws, it stays false.
    closed_ = true;
}

} // namespace wendloper
