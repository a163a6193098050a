/*
 * Creates Bitchat identities, lends their keys to single operations and destroys the secrets once
 * nothing uses them. The cycle keeps a list of generations, each wrapping one persona; maintain()
 * clears out ended ones and prepares a new one when no active one is live. Liveness is asked
 * upwards: a persona's guard asks the cycle, whose observe() reads its own guard, the clock and
 * the epoch. A negative answer seals the persona for good. Sealing only stops use, while close()
 * waits for preparation and open borrows before it destroys secrets. Coroutine bodies take `self`
 * to keep their object alive across awaits.
 */
#include "bitchat/bitchat_persona.h"

#include "core/errors.h"

#include <algorithm>

namespace wendl {

namespace {

// The persona's signing key pair as BitchatSigning borrows it.
class LentSigningKeys : public BitchatSigningKeyPair {
public:
    explicit LentSigningKeys(BitchatEd25519KeyPair keys) : keys_(std::move(keys)) {}
    QCoro::Task<BitchatPublicKey> publicKey() const override
    {
        co_return BitchatPublicKey{BitchatKeyType::ed25519, keys_->publicKey()};
    }
    QCoro::Task<QByteArray> sign(QByteArray message) const override { co_return keys_->sign(message); }

private:
    // Sharing the pair keeps the object alive while a signature is made, but not its secret, which
    // releaseKeys() can destroy at any time. The open borrow in signBody() is what makes
    // closeBody() wait.
    BitchatEd25519KeyPair keys_;
};

// A created key pair's public key: 32 bytes while the secret is still held.
template<typename Pair>
QByteArray publicOf(const std::shared_ptr<Pair> &pair)
{
    if (!pair || !pair->holdsSecret()) {
        raise<FormatError>("Invalid Bitchat persona public key");
    }
    QByteArray key = pair->publicKey();
    if (key.size() != 32) {
        raise<FormatError>("Invalid Bitchat persona public key");
    }
    // Copies the bytes into a buffer of their own, so the snapshot shares no storage with the key
    // pair that is destroyed later.
    return QByteArray(key.constData(), key.size());
}

template<typename T>
Future<T> failedWith(std::exception_ptr error)
{
    return Future<T>::failed(std::move(error));
}

} // namespace

// ---- snapshot ----------------------------------------------------------------------------------

BitchatPersonaSnapshot::BitchatPersonaSnapshot(Key, QByteArray noisePublicKey, QByteArray signingPublicKey)
    : noisePublicKey_(std::move(noisePublicKey)), signingPublicKey_(std::move(signingPublicKey)),
      peerId_(crypto::sha256(noisePublicKey_).left(peerIdLength))
{
}

// The constructor above hashes the member noisePublicKey_, because the parameter of nearly the
// same name has already been moved from. This relies on peerId_ being declared after
// noisePublicKey_ in the class.
BitchatPersonaSnapshotPtr BitchatPersonaSnapshot::make(QByteArray noisePublicKey, QByteArray signingPublicKey)
{
    return std::make_shared<const BitchatPersonaSnapshot>(Key{}, std::move(noisePublicKey),
                                                          std::move(signingPublicKey));
}

// ---- persona -----------------------------------------------------------------------------------

BitchatPersona::BitchatPersona(Key, BitchatGuard liveness, BitchatNoiseKeyFactory noiseKeys,
                               BitchatSigningKeyFactory signingKeys)
    : liveness_(std::move(liveness)), noiseKeys_(std::move(noiseKeys)), signingKeys_(std::move(signingKeys))
{
}

std::shared_ptr<BitchatPersona> BitchatPersona::create(BitchatGuard liveness)
{
    return withKeyFactories(
        std::move(liveness),
        []() -> QCoro::Task<BitchatNoiseKeyPair> {
            co_return std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
        },
        []() -> QCoro::Task<BitchatEd25519KeyPair> {
            co_return std::make_shared<crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
        });
}

std::shared_ptr<BitchatPersona> BitchatPersona::withKeyFactories(BitchatGuard liveness,
                                                                 BitchatNoiseKeyFactory noiseKeys,
                                                                 BitchatSigningKeyFactory signingKeys)
{
    return std::make_shared<BitchatPersona>(Key{}, std::move(liveness), std::move(noiseKeys), std::move(signingKeys));
}

// Ends use of the persona without touching its keys: a running borrow may still hold them, so
// their destruction is left to releaseKeys(). There is no way back, and a second call changes
// nothing.
void BitchatPersona::seal()
{
    sealed_ = true;
    snapshot_.reset();
}

// Throws unless the persona may still act, and seals it as a side effect on the first negative
// answer. An empty guard counts as not live, and an exception from the guard seals the persona
// before it is passed on.
void BitchatPersona::check()
{
    if (sealed_) {
        raise<StateError>("Retired Bitchat persona");
    }
    bool live = false;
    try {
        live = liveness_ && liveness_();
    } catch (...) {
        seal();
        throw;
    }
    // sealed_ is read again because the guard can seal this very persona while it runs: in a cycle
    // it calls live(), which seals a generation whose epoch is over.
    if (!live || sealed_) {
        seal();
        raise<StateError>("Retired Bitchat persona");
    }
}

Future<void> BitchatPersona::prepare()
{
    if (preparing_) {
        return *preparing_;
    }
    // Preparation has already ended, so nothing is made again. After a failed one the persona is
    // sealed, and callers from here on get "Retired Bitchat persona" instead of the first error.
    if (preparationStarted_) {
        try {
            check();
            if (!snapshot_) {
                raise<StateError>("Bitchat persona did not prepare");
            }
            return Future<void>::ready();
        } catch (...) {
            return failedWith<void>(std::current_exception());
        }
    }
    preparationStarted_ = true;
    Completer<void> done;
    // Set before the body starts, because the body can run to its end before prepareBody() returns
    // and then clears preparing_ itself. For the same reason the return below uses `done` and not
    // *preparing_, which may be empty by then.
    preparing_ = done.future();
    prepareBody(shared_from_this(), done);
    return done.future();
}

QCoro::Task<> BitchatPersona::prepareBody(std::shared_ptr<BitchatPersona> self, Completer<void> done)
{
    std::exception_ptr error;
    try {
        check();
        // The pair goes into the member before the next check, so that if the persona was sealed
        // during the await, releaseKeys() below still finds the new secret and destroys it.
        noisePair_ = co_await noiseKeys_();
        check();
        QByteArray noisePublic = publicOf(noisePair_);
        check();
        signingPair_ = co_await signingKeys_();
        check();
        QByteArray signingPublic = publicOf(signingPair_);
        check();
        // Set last: a snapshot exists only once both pairs have passed publicOf(), which is why
        // sign() and the borrow bodies can use it as the sign of a finished preparation.
        snapshot_ = BitchatPersonaSnapshot::make(std::move(noisePublic), std::move(signingPublic));
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        seal();
        // A failed release does not replace the error that stopped the preparation. A pair that
        // could not be destroyed stays in its member, where close() tries it again.
        try {
            releaseKeys();
        } catch (...) {
        }
        done.fail(error);
    } else {
        done.complete();
    }
    preparing_.reset();
}

// Asks the guard on each call, so merely reading the snapshot can seal the persona. Without a
// snapshot it returns before asking.
BitchatPersonaSnapshotPtr BitchatPersona::snapshot()
{
    if (!snapshot_) {
        return nullptr;
    }
    try {
        check();
    } catch (...) {
        return nullptr;
    }
    return snapshot_;
}

// Registers a use of the keys. It is called before the coroutine starts, so a close() that comes
// at any later moment sees the borrow and waits. Each number must be handed to endBorrow() once
// the work ends, on failure too, or closeBody() never finishes.
std::uint64_t BitchatPersona::beginBorrow()
{
    const std::uint64_t borrow = ++nextBorrow_;
    borrows_.emplace(borrow, Completer<void>());
    return borrow;
}

void BitchatPersona::endBorrow(std::uint64_t borrow)
{
    auto it = borrows_.find(borrow);
    if (it == borrows_.end()) {
        return;
    }
    // The signal is copied out since erasing destroys the map's own entry, and the entry goes
    // first so that whoever the signal wakes finds the borrow already gone.
    Completer<void> signal = it->second;
    borrows_.erase(it);
    signal.complete();
}

// Errors found before the borrow begins come back as a failed future and not as a throw, so
// callers handle them the same way as errors from signBody(). The frame must still accept a
// signature and carry this persona's 8-byte peer id as sender.
Future<BitchatFrame> BitchatPersona::sign(BitchatFrame frame, std::function<bool()> purposeCurrent)
{
    const BitchatPersonaSnapshotPtr face = snapshot();
    if (!face) {
        return failedWith<BitchatFrame>(
            std::make_exception_ptr(StateError(QStringLiteral("Bitchat persona not ready"))));
    }
    if (!frame.canAttachSignature() || frame.sender() != QByteArrayView(face->peerId())) {
        return failedWith<BitchatFrame>(
            std::make_exception_ptr(ArgumentError(QStringLiteral("Frame does not belong to this Bitchat persona"))));
    }
    const std::uint64_t borrow = beginBorrow();
    return share(signBody(shared_from_this(), borrow, std::move(frame), std::move(purposeCurrent)));
}

QCoro::Task<BitchatFrame> BitchatPersona::signBody(std::shared_ptr<BitchatPersona> self, std::uint64_t borrow,
                                                   BitchatFrame frame, std::function<bool()> purposeCurrent)
{
    std::exception_ptr error;
    std::optional<BitchatFrame> signedFrame;
    try {
        // The state is tested again even though sign() has just done so, since the snapshot seen
        // there could be gone by the time this body runs.
        check();
        BitchatEd25519KeyPair keys = signingPair_;
        if (!snapshot_ || !keys || !keys->holdsSecret()) {
            raise<StateError>("Bitchat persona not ready");
        }
        // Our own retirement surfaces as our error, not as the signer's purpose error.
        std::exception_ptr ours;
        // Checks on both sides of purposeCurrent, because that callback can itself lead to the
        // persona's retirement. An exception becomes the answer false and is kept in `ours`,
        // including one thrown by purposeCurrent. An empty purposeCurrent also answers false.
        auto purpose = [this, &ours, purposeCurrent]() {
            try {
                check();
                const bool answer = purposeCurrent && purposeCurrent();
                check();
                return answer;
            } catch (...) {
                ours = std::current_exception();
                return false;
            }
        };
        try {
            signedFrame = co_await BitchatSigning::sign(frame, purpose, std::make_shared<const LentSigningKeys>(keys));
        } catch (...) {
            error = ours ? ours : std::current_exception();
        }
        // A persona that was retired while the signature was being made must not hand it out, so
        // the finished frame is dropped and the error is reported.
        if (!error) {
            check();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Reached on success and failure alike because errors are caught above and rethrown only after
    // this call.
    endBorrow(borrow);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(*signedFrame);
}

// Unlike sign(), this opens the borrow before any test. On a sealed or unprepared persona
// noiseBody() fails at once and ends the borrow again.
Future<void> BitchatPersona::withNoiseKey(BitchatNoiseKeyAction action)
{
    const std::uint64_t borrow = beginBorrow();
    return share(noiseBody(shared_from_this(), borrow, std::move(action)));
}

QCoro::Task<> BitchatPersona::noiseBody(std::shared_ptr<BitchatPersona> self, std::uint64_t borrow,
                                        BitchatNoiseKeyAction action)
{
    std::exception_ptr error;
    try {
        check();
        BitchatNoiseKeyPair keys = noisePair_;
        if (!snapshot_ || !keys || !keys->holdsSecret()) {
            raise<StateError>("Bitchat persona not ready");
        }
        co_await action(std::shared_ptr<const crypto::X25519KeyPair>(keys));
        // If the persona was retired while the action ran, the loan is reported as failed even
        // though the action itself finished, so a failure does not prove that the action had no
        // effect.
        check();
    } catch (...) {
        error = std::current_exception();
    }
    endBorrow(borrow);
    if (error) {
        std::rethrow_exception(error);
    }
}

// Sealing comes before the test for a running close, so new work is refused from the first call
// on. Later calls share the same future until an attempt fails.
Future<void> BitchatPersona::close()
{
    seal();
    if (closing_) {
        return *closing_;
    }
    Completer<void> done;
    closing_ = done.future();
    closeBody(shared_from_this(), done);
    return done.future();
}

QCoro::Task<> BitchatPersona::closeBody(std::shared_ptr<BitchatPersona> self, Completer<void> done)
{
    if (preparing_) {
        co_await preparing_->settled();
    }
    // Borrows that started before this close; each signal completes when its borrow ends.
    while (!borrows_.empty()) {
        Future<void> running = borrows_.begin()->second.future();
        co_await running.settled();
    }
    // From here no preparation and no borrow is open, so no shown user of the pairs is in the
    // middle of its work.
    try {
        releaseKeys();
        done.complete();
    } catch (...) {
        // Cleared before the failure is announced, so a waiter that calls close() again in
        // response starts a new attempt instead of getting the failed future back.
        closing_.reset();
        done.fail(std::current_exception());
    }
}

// Destroys each secret and confirms it before letting go of the pair. A failure with one pair does
// not stop the other, and the first error is thrown at the end. If the Noise pair succeeds and the
// signing pair fails, noisePair_ is null and the next call works only on the signing pair.
void BitchatPersona::releaseKeys()
{
    std::exception_ptr first;
    auto release = [&first](auto &pair) {
        if (!pair) {
            return;
        }
        try {
            if (pair->holdsSecret()) {
                pair->destroy();
            }
            if (pair->holdsSecret()) {
                raise<StateError>("Bitchat key destruction not confirmed");
            }
            pair.reset();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    };
    release(noisePair_);
    release(signingPair_);
    if (first) {
        std::rethrow_exception(first);
    }
}

// ---- generation --------------------------------------------------------------------------------

BitchatPersonaGeneration::BitchatPersonaGeneration(Key, std::weak_ptr<BitchatPersonaCycle> cycle, std::int64_t epoch)
    : cycle_(std::move(cycle)), epoch_(epoch)
{
}

bool BitchatPersonaGeneration::current()
{
    const auto cycle = cycle_.lock();
    if (!cycle) {
        return false;
    }
    // The list is searched by address because live() needs the owning pointer and this class
    // cannot produce one from `this`. A generation already removed from the list is not found and
    // so is not current.
    for (const BitchatGenerationPtr &g : cycle->generations()) {
        if (g.get() == this) {
            return cycle->live(g);
        }
    }
    return false;
}

BitchatPersonaSnapshotPtr BitchatPersonaGeneration::snapshot()
{
    // current() is asked first and may seal this generation; ready_ then rules out one that is
    // live but still preparing.
    if (!current() || !ready_ || !persona_) {
        return nullptr;
    }
    return persona_->snapshot();
}

Future<void> BitchatPersonaGeneration::withNoiseKey(BitchatNoiseKeyAction action)
{
    if (!current() || !ready_ || !persona_) {
        return Future<void>::failed(
            std::make_exception_ptr(StateError(QStringLiteral("Retired Bitchat generation"))));
    }
    return persona_->withNoiseKey(std::move(action));
}

// ---- cycle -------------------------------------------------------------------------------------

BitchatPersonaCycle::BitchatPersonaCycle(Key, ProtocolNow clock, PersonaFactory personas, BitchatGuard liveness,
                                         EpochSource epoch, Drain drain)
    : clock_(std::move(clock)), personas_(std::move(personas)), liveness_(std::move(liveness)),
      epoch_(std::move(epoch)), drain_(std::move(drain))
{
}

std::shared_ptr<BitchatPersonaCycle> BitchatPersonaCycle::withFactory(ProtocolNow clock, PersonaFactory personas,
                                                                      BitchatGuard liveness, EpochSource epoch,
                                                                      Drain drain)
{
    return std::make_shared<BitchatPersonaCycle>(Key{}, std::move(clock), std::move(personas), std::move(liveness),
                                                 std::move(epoch), std::move(drain));
}

// Takes one consistent reading of epoch and time, or retires the whole cycle if the guard says no,
// a callback throws or the clock runs backwards. With a last reading of 1000, a reading of 999
// retires it while 1000 is accepted.
std::optional<BitchatPersonaCycle::Observation> BitchatPersonaCycle::observe()
{
    // The callbacks below can come back into the cycle. Such a nested call gets no reading, which
    // live() reports as false, and this prevents endless recursion.
    if (retired_ || observing_) {
        return std::nullopt;
    }
    observing_ = true;
    std::optional<Observation> seen;
    try {
        bool live = liveness_ && liveness_();
        if (live && !retired_) {
            const Timestamp now = clock_();
            const std::int64_t epoch = epoch_();
            // Asked a second time because the account may have ended while the clock and epoch
            // callbacks ran.
            live = liveness_();
            if (live && !retired_) {
                if (lastObserved_ && now < *lastObserved_) {
                    retire();
                } else {
                    lastObserved_ = now;
                    seen = Observation{epoch, now};
                }
            }
        }
        if (!live) {
            retire();
        }
    } catch (...) {
        retire();
        seen.reset();
    }
    observing_ = false;
    return seen;
}

bool BitchatPersonaCycle::holds(const BitchatGenerationPtr &generation) const
{
    return std::find(generations_.begin(), generations_.end(), generation) != generations_.end();
}

// Takes the pointer by value on purpose: callers pass active_ itself, and seal() resets active_,
// which would leave a reference parameter null before the last line reads it.
bool BitchatPersonaCycle::live(BitchatGenerationPtr generation)
{
    if (!generation || generation->sealed_ || !holds(generation) ||
        (generation != active_ && generation != pending_)) {
        return false;
    }
    const std::optional<Observation> seen = observe();
    if (!seen) {
        return false;
    }
    // A generation outlives its epoch only while a committed send keeps it. With epoch 7, a
    // reading of epoch 8 and keepUntil_ at 10:00, it is live at 09:59 and sealed at exactly 10:00.
    if (seen->epoch != generation->epoch_ && (!generation->keepUntil_ || !(seen->at < *generation->keepUntil_))) {
        seal(generation, seen->at);
    }
    return !retired_ && !generation->sealed_;
}

void BitchatPersonaCycle::seal(BitchatGenerationPtr generation, std::optional<Timestamp> at)
{
    // Only the first seal records an end time, so later calls, such as those from retire(), do not
    // lengthen the day for which the keys are kept.
    if (!generation->sealed_) {
        generation->sealed_ = true;
        generation->endedAt_ = at;
        if (generation->persona_) {
            generation->persona_->seal();
        }
    }
    if (active_ == generation) {
        active_.reset();
    }
}

void BitchatPersonaCycle::remove(const BitchatGenerationPtr &generation)
{
    generations_.erase(std::remove(generations_.begin(), generations_.end(), generation), generations_.end());
}

BitchatGenerationPtr BitchatPersonaCycle::active()
{
    BitchatGenerationPtr generation = active_;
    return live(generation) ? generation : nullptr;
}

Future<bool> BitchatPersonaCycle::maintain()
{
    if (maintaining_) {
        return *maintaining_;
    }
    const std::uint64_t run = ++maintainRuns_;
    Completer<bool> done;
    // Stored before the body starts, so callers arriving meanwhile join this run, and so a body
    // that finishes at once clears the slot after it was filled and not before.
    maintaining_ = done.future();
    maintainBody(shared_from_this(), done, run);
    return done.future();
}

QCoro::Task<> BitchatPersonaCycle::maintainBody(std::shared_ptr<BitchatPersonaCycle> self, Completer<bool> done,
                                                std::uint64_t run)
{
    auto observed = [this] {
        std::optional<Observation> seen = observe();
        if (!seen) {
            raise<StateError>("Retired Bitchat cycle");
        }
        return *seen;
    };
    std::exception_ptr error;
    std::optional<bool> answer;
    BitchatGenerationPtr fresh;
    try {
        observed();
        for (;;) {
            // Called for its effect: it seals the active generation if its epoch has ended, so
            // that the pass below already treats it as ended.
            if (active_) {
                live(active_);
            }
            // Works on a copy, since remove() and other calls made during the awaits change
            // generations_.
            const std::vector<BitchatGenerationPtr> held = generations_;
            for (const BitchatGenerationPtr &g : held) {
                if (!g->sealed_) {
                    continue;
                }
                co_await drain(g, false);
                const Observation seen = observed();
                // A ready generation that ended at 10:00 is kept until a pass observes 10:00 the
                // next day or later. One without an end time stays until the cycle closes, and one
                // that never became ready is erased without delay.
                if (g->ready_ && (!g->endedAt_ || seen.at < g->endedAt_->plusMicros(keepMicros))) {
                    continue;
                }
                co_await erase(g, false);
                remove(g);
            }
            if (active_ && live(active_)) {
                answer = true;
                break;
            }
            // Another generation may have been sealed during the awaits, or by the live() call
            // just above. The loop runs again until each ready one has had its drain started.
            const bool again = std::any_of(generations_.begin(), generations_.end(), [](const BitchatGenerationPtr &g) {
                return g->sealed_ && g->ready_ && !g->drained_;
            });
            if (!again) {
                break;
            }
        }
        if (!answer) {
            const Observation seen = observed();
            // Ended generations whose keys are still kept count towards the limit, so frequent
            // rotation can fill it until their day has passed.
            if (generations_.size() >= std::size_t(maxGenerations)) {
                answer = false;
            } else {
                fresh = std::make_shared<BitchatPersonaGeneration>(BitchatPersonaGeneration::Key{}, weak_from_this(),
                                                                   seen.epoch);
                generations_.push_back(fresh);
                // Must be set before the persona is made: live() accepts only the active or the
                // pending generation, and the new persona's guard calls it during prepare().
                pending_ = fresh;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (fresh && !error) {
        std::exception_ptr failure;
        try {
            // Weak pointers avoid an ownership ring, in which the generation would own the
            // persona, the persona its guard and the guard the generation, and none would be
            // freed.
            std::weak_ptr<BitchatPersonaCycle> weakCycle = weak_from_this();
            std::weak_ptr<BitchatPersonaGeneration> weakGeneration = fresh;
            fresh->persona_ = personas_([weakCycle, weakGeneration] {
                const auto cycle = weakCycle.lock();
                const auto generation = weakGeneration.lock();
                return cycle && generation && cycle->live(generation);
            });
            if (!fresh->persona_ || !live(fresh)) {
                raise<StateError>("Retired Bitchat generation");
            }
            co_await fresh->persona_->prepare();
            // Epoch or account may have changed while the keys were made, so the generation is
            // tested again before it can become active.
            if (!live(fresh)) {
                raise<StateError>("Retired Bitchat generation");
            }
            fresh->ready_ = true;
            active_ = fresh;
            if (pending_ == fresh) {
                pending_.reset();
            }
            answer = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // The cleanup stands outside the handler because co_await is not allowed inside a catch
        // block.
        if (failure) {
            seal(fresh, lastObserved_);
            bool erased = false;
            try {
                co_await erase(fresh, false);
                erased = true;
            } catch (...) {
            }
            // If the keys could not be destroyed, the generation stays in the list so that close()
            // still reaches it.
            if (erased) {
                remove(fresh);
            }
            if (pending_ == fresh) {
                pending_.reset();
            }
            error = failure;
        }
    }
    if (error) {
        done.fail(error);
    } else {
        done.complete(*answer);
    }
    if (maintainRuns_ == run) {
        maintaining_.reset();
    }
}

// Runs the drain callback at most once per generation and hands the same future to later callers,
// a failed one included. Only a call with retry set, which comes from retryClose(), starts a
// failed drain again. A generation that never became ready has nothing to drain.
Future<void> BitchatPersonaCycle::drain(const BitchatGenerationPtr &generation, bool retry)
{
    if (!generation->ready_) {
        return Future<void>::ready();
    }
    if (generation->drained_ && !(retry && generation->drainFailed_)) {
        return *generation->drained_;
    }
    // Reset before the body starts, since the body can fail at once and set the flag again.
    generation->drainFailed_ = false;
    // The values are passed as parameters and not captured: parameters are copied into the
    // coroutine, while captures would die with this local lambda when drain() returns.
    auto body = [](Drain drain, BitchatGenerationPtr g) -> QCoro::Task<> {
        try {
            co_await drain(g);
        } catch (...) {
            g->drainFailed_ = true;
            throw;
        }
    };
    Future<void> result = share(body(drain_, generation));
    generation->drained_ = result;
    return result;
}

// Remembers its result in the same way as drain(). A generation whose factory failed has no
// persona and counts as erased straight away.
Future<void> BitchatPersonaCycle::erase(const BitchatGenerationPtr &generation, bool retry)
{
    if (generation->erased_ && !(retry && generation->eraseFailed_)) {
        return *generation->erased_;
    }
    generation->eraseFailed_ = false;
    auto body = [](BitchatGenerationPtr g) -> QCoro::Task<> {
        try {
            if (g->persona_) {
                co_await g->persona_->close();
            }
        } catch (...) {
            g->eraseFailed_ = true;
            throw;
        }
    };
    Future<void> result = share(body(generation));
    generation->erased_ = result;
    return result;
}

std::optional<BitchatOutgoingTicket> BitchatPersonaCycle::preparePrivateOutgoing()
{
    const BitchatGenerationPtr generation = active_;
    if (!generation) {
        return std::nullopt;
    }
    // The time is read before live() takes its own reading, so the day that a commit grants is
    // counted from the earlier moment.
    const std::optional<Observation> seen = observe();
    if (!seen || !live(generation)) {
        return std::nullopt;
    }
    return BitchatOutgoingTicket{generation, seen->at, false};
}

bool BitchatPersonaCycle::committedPrivateOutgoing(BitchatOutgoingTicket &ticket)
{
    const auto owner = ticket.generation ? ticket.generation->cycle_.lock() : nullptr;
    if (owner.get() != this || ticket.committed) {
        return false;
    }
    // Marked before the remaining tests, so a ticket counts as used even if it is refused below.
    ticket.committed = true;
    const BitchatGenerationPtr generation = ticket.generation;
    if (generation != active_ || !live(generation) || !generation->ready_) {
        return false;
    }
    // A ticket prepared at 10:00 and committed at 10:05 keeps the generation until 10:00 the next
    // day. Committing an older one from 09:00 afterwards changes nothing, because keepUntil_ only
    // moves forward. A commit a full day or more after preparation is refused.
    const Timestamp deadline = ticket.preparedAt.plusMicros(keepMicros);
    if (!lastObserved_ || !(deadline > *lastObserved_)) {
        return false;
    }
    if (!generation->keepUntil_ || deadline > *generation->keepUntil_) {
        generation->keepUntil_ = deadline;
    }
    return true;
}

void BitchatPersonaCycle::retire()
{
    retired_ = true;
    for (const BitchatGenerationPtr &generation : generations_) {
        seal(generation, lastObserved_);
    }
    active_.reset();
}

Future<void> BitchatPersonaCycle::close()
{
    return closeWith(false);
}

Future<void> BitchatPersonaCycle::retryClose()
{
    return closeWith(true);
}

// A repeated close gets the first one's future, even a failed one; only retryClose() after a
// failure starts over.
Future<void> BitchatPersonaCycle::closeWith(bool retry)
{
    retire();
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    Completer<void> done;
    closing_ = done.future();
    closeBody(shared_from_this(), done, retry);
    return done.future();
}

QCoro::Task<> BitchatPersonaCycle::closeBody(std::shared_ptr<BitchatPersonaCycle> self, Completer<void> done,
                                             bool retry)
{
    // A running maintain() may still be adding or erasing a generation, so the list is read only
    // after it ends. Its error belongs to its own callers and is ignored here.
    if (maintaining_) {
        const Future<bool> running = *maintaining_;
        try {
            co_await running;
        } catch (...) {
        }
    }
    std::exception_ptr first;
    const std::vector<BitchatGenerationPtr> held = generations_;
    for (const BitchatGenerationPtr &generation : held) {
        std::exception_ptr failure;
        try {
            co_await drain(generation, retry);
            co_await erase(generation, retry);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!first) {
                first = failure;
            }
            // One failure does not stop the rest. The failed generation stays in the list, so a
            // retry handles just those that are left.
            continue;
        }
        remove(generation);
    }
    if (first) {
        closeFailed_ = true;
        done.fail(first);
    } else {
        done.complete();
    }
}

} // namespace wendl
