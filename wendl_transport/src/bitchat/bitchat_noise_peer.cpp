/*
 * Runs Noise handshakes with one remote peer and hands out the channel that results. Each try is
 * an `Attempt` that moves through three slots: `pending_` while the handshake runs, `active_` once
 * its channel is bound, and `previous_` while a new responder handshake may replace it. Public
 * operations queue through `run`, so one body at a time changes these slots, but `close` can cut
 * in at any suspension. For that reason ownership and the link guard are tested again after
 * awaits, and a failed test unwinds through `failed`, which restores the parked channel or
 * schedules a recovery for `maintain` to carry out.
 */
#include "bitchat/bitchat_noise_peer.h"

#include "core/errors.h"

#include <exception>
#include <utility>

namespace wendl {

// One handshake try and, if it succeeds, the established session. `attempts_` holds it until its
// closing has finished, even after the slots have let go of it.
struct BitchatNoisePeer::Attempt {
    bool initiator = false;
    std::shared_ptr<BitchatOwnedSession> owner;
    std::shared_ptr<BitchatNoiseSession> session;
    // Empty until the handshake completes; `receiveBody` also uses its presence to tell an
    // established attempt.
    std::shared_ptr<BitchatPeerChannel> channel;
    // `owns` refuses from this instant on. Cleared on completion, otherwise the established
    // session would die when its handshake time ran out.
    std::optional<Timestamp> deadline;
    // Start of the session's age for both rekeying and expiry, taken when the session was prepared
    // rather than when the handshake completed.
    std::optional<Timestamp> preparedAt;
    // Set when a recovery depends on this try, so that its failure or expiry schedules another.
    bool recovering = false;
    // Set before closing starts and never cleared, so guards that still refer to the attempt
    // answer false at once.
    bool retired = false;
};

namespace {

// Byte order of two IDs, which settles who yields when both sides start. The casts matter where
// `char` is signed: 0x7f must sort below 0x80, though 0x80 would then read as -128. `create` has
// checked that both IDs have the same length, so running off the end means they are equal.
bool lower(const QByteArray &a, const QByteArray &b)
{
    for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
        if (std::uint8_t(a[i]) != std::uint8_t(b[i])) {
            return std::uint8_t(a[i]) < std::uint8_t(b[i]);
        }
    }
    return false;
}

} // namespace

// These names become part of the text in `inputRefusal_`, after "before." or "after.".
const char *bitchatOwnershipRefusalName(BitchatOwnershipRefusal refusal)
{
    switch (refusal) {
    case BitchatOwnershipRefusal::retiredBeforeClock:
        return "retiredBeforeClock";
    case BitchatOwnershipRefusal::unownedAttempt:
        return "unownedAttempt";
    case BitchatOwnershipRefusal::retiredAfterClock:
        return "retiredAfterClock";
    case BitchatOwnershipRefusal::peerRetired:
        return "peerRetired";
    case BitchatOwnershipRefusal::deadline:
        return "deadline";
    case BitchatOwnershipRefusal::sessionAge:
        return "sessionAge";
    case BitchatOwnershipRefusal::ownershipCheck:
        return "ownershipCheck";
    }
    return "ownershipCheck";
}

// Validates before building anything. The object must live in a `shared_ptr`, because guards and
// runs call `weak_from_this` and `shared_from_this`.
std::shared_ptr<BitchatNoisePeer> BitchatNoisePeer::create(std::shared_ptr<BitchatNoiseBudget> budget,
                                                           ProtocolNow clock, BitchatGuard ownerCurrent,
                                                           BitchatGenerationPtr generation, QByteArray remoteId,
                                                           OwnedSessionFactory sessions)
{
    if (remoteId.size() != BitchatPeerChannel::peerIdLength) {
        raise<FormatError>("Invalid foreign Noise peer ID");
    }
    // The local ID is taken from this one snapshot, so the comparison below and the stored ID
    // agree.
    const BitchatPersonaSnapshotPtr snapshot = generation ? generation->snapshot() : nullptr;
    if (!snapshot || snapshot->peerId().size() != BitchatPeerChannel::peerIdLength) {
        raise<StateError>("Original persona unavailable");
    }
    // Equal IDs would also leave the tie-break without a winner, since `lower` is false both ways.
    if (snapshot->peerId() == remoteId) {
        raise<ArgumentError>("A foreign peer cannot be this original persona");
    }
    // Without a given factory, sessions come from this generation; the lambda keeps its own
    // reference to it, so the move below does not affect it.
    if (!sessions) {
        sessions = [generation](bool initiator, BitchatGuard owns) {
            return BitchatOwnedSession::create(std::move(owns), generation, initiator);
        };
    }
    return std::make_shared<BitchatNoisePeer>(Key{}, std::move(budget), std::move(clock), std::move(ownerCurrent),
                                              std::move(generation), std::move(remoteId), snapshot->peerId(),
                                              std::move(sessions));
}

BitchatNoisePeer::BitchatNoisePeer(Key, std::shared_ptr<BitchatNoiseBudget> budget, ProtocolNow clock,
                                   BitchatGuard ownerCurrent, BitchatGenerationPtr generation, QByteArray remoteId,
                                   QByteArray localId, OwnedSessionFactory sessions)
    : generation_(std::move(generation)), remoteId_(std::move(remoteId)), budget_(std::move(budget)),
      ownerCurrent_(std::move(ownerCurrent)), clock_(std::move(clock)), sessions_(std::move(sessions)),
      localId_(std::move(localId))
{
}

// ---- Checks ------------------------------------------------------------------------------------

void BitchatNoisePeer::check()
{
    // A guard that throws counts as a no. Any failed test retires the whole peer, not just the
    // current operation.
    bool holds = false;
    if (!closed_) {
        try {
            holds = askBitchatGuard(ownerCurrent_) && generation_->current() && budget_ && !budget_->isClosed();
        } catch (...) {
            holds = false;
        }
    }
    if (!holds) {
        // Not awaited: closing waits for all registered runs, and this may be called from inside
        // one, which would then wait for itself.
        close();
        raise<StateError>("Original Bitchat Noise peer retired");
    }
}

// More than a query: when the check fails, the peer is closed as a side effect.
bool BitchatNoisePeer::current()
{
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

// The clock is a callback that may retire the peer, hence a check on both sides of it. Time may
// stand still but not go back: 5 s after 5 s passes, 4.9 s after 5 s closes the peer, since
// deadlines and ages could no longer be relied on.
Timestamp BitchatNoisePeer::now()
{
    check();
    Timestamp time;
    try {
        time = clock_();
    } catch (...) {
        close();
        raise<StateError>("Original Bitchat Noise clock unavailable");
    }
    check();
    if (lastTime_ && time < *lastTime_) {
        close();
        raise<StateError>("Original Bitchat Noise clock unavailable");
    }
    lastTime_ = time;
    return time;
}

// Tells whether the attempt may still act, and records the reason in `refusal_` on each path that
// returns false, which `input` relies on when it dereferences it.
bool BitchatNoisePeer::owns(const AttemptPtr &attempt)
{
    refusal_.reset();
    if (attempt->retired) {
        refusal_ = BitchatOwnershipRefusal::retiredBeforeClock;
        return false;
    }
    try {
        if (!attempts_.contains(attempt)) {
            refusal_ = BitchatOwnershipRefusal::unownedAttempt;
            return false;
        }
        const Timestamp at = now();
        // Asked again because reading the clock runs callbacks that may have retired the attempt.
        if (attempt->retired) {
            refusal_ = BitchatOwnershipRefusal::retiredAfterClock;
        } else if (closed_) {
            // The limits differ at the edge: a deadline refuses at the exact instant, while a
            // session of exactly 86,400 s still passes.
            refusal_ = BitchatOwnershipRefusal::peerRetired;
        } else if (attempt->deadline && !(at < *attempt->deadline)) {
            refusal_ = BitchatOwnershipRefusal::deadline;
        } else if (attempt->preparedAt && at.micros() - attempt->preparedAt->micros() > maxSessionAge) {
            refusal_ = BitchatOwnershipRefusal::sessionAge;
        } else {
            return true;
        }
    } catch (...) {
        refusal_ = BitchatOwnershipRefusal::ownershipCheck;
    }
    return false;
}

// Ownership is tested before and after the link guard, because that guard is outside code and may
// retire the attempt while it runs. An absent guard counts as no link and gives "physical"; one
// that throws gives "physicalError".
bool BitchatNoisePeer::input(const AttemptPtr &attempt, const BitchatGuard &test)
{
    inputRefusal_.reset();
    if (!owns(attempt)) {
        inputRefusal_ = QStringLiteral("before.") + QLatin1String(bitchatOwnershipRefusalName(*refusal_));
        return false;
    }
    bool answer = false;
    try {
        answer = test && test();
    } catch (...) {
        inputRefusal_ = QStringLiteral("physicalError");
        return false;
    }
    if (!answer) {
        inputRefusal_ = QStringLiteral("physical");
        return false;
    }
    if (!owns(attempt)) {
        inputRefusal_ = QStringLiteral("after.") + QLatin1String(bitchatOwnershipRefusalName(*refusal_));
        return false;
    }
    return true;
}

void BitchatNoisePeer::requireInput(const AttemptPtr &attempt, const BitchatGuard &test)
{
    if (!input(attempt, test)) {
        raise<StateError>("Original Bitchat handshake input retired");
    }
}

bool BitchatNoisePeer::channelCurrent(const AttemptPtr &attempt)
{
    return attempt && attempt->channel && attempt->channel->current();
}

// Asks for renewal at nine tenths of the hard limits: after 77,760 s of the 86,400 s that `owns`
// allows, or at nonce 900,000,000 of the 1,000,000,000 at which `sendingChannel` stops. The gap
// leaves time for a new handshake.
bool BitchatNoisePeer::needsRekey(const AttemptPtr &attempt, Timestamp at)
{
    if (attempt->preparedAt && at.micros() - attempt->preparedAt->micros() > rekeyAge) {
        return true;
    }
    if (attempt->session && attempt->session->complete()) {
        BitchatNoiseCipher *send = attempt->session->sendCipher();
        return send && send->nonce() >= rekeyNonce;
    }
    return false;
}

// ---- Attempts ----------------------------------------------------------------------------------

BitchatNoisePeer::AttemptPtr BitchatNoisePeer::newAttempt(bool initiator, std::optional<Timestamp> deadline,
                                                          bool recovering)
{
    auto attempt = std::make_shared<Attempt>();
    attempt->initiator = initiator;
    attempt->deadline = deadline;
    attempt->recovering = recovering;
    // The session's guard holds weak pointers, because the attempt owns the session and a strong
    // one would make a cycle. The guard answers false until the attempt is inserted in `attempts_`
    // below.
    const std::weak_ptr<BitchatNoisePeer> weakPeer = weak_from_this();
    const std::weak_ptr<Attempt> weakAttempt = attempt;
    attempt->owner = sessions_(initiator, [weakPeer, weakAttempt] {
        const auto peer = weakPeer.lock();
        const auto owned = weakAttempt.lock();
        return peer && owned && peer->owns(owned);
    });
    attempts_.insert(attempt);
    // Overwrites the slot without closing what it held, so callers must have emptied `pending_`
    // first.
    pending_ = attempt;
    return attempt;
}

// Creates the session's key material through the owner and starts its age. The input is tested
// again afterwards, as the link or the attempt may have gone during the wait.
QCoro::Task<std::shared_ptr<BitchatNoiseSession>> BitchatNoisePeer::prepare(AttemptPtr attempt, BitchatGuard test)
{
    requireInput(attempt, test);
    const Future<BitchatOwnedSession::SessionPtr> prepared = attempt->owner->prepare();
    std::shared_ptr<BitchatNoiseSession> session = co_await prepared;
    attempt->session = session;
    attempt->preparedAt = now();
    requireInput(attempt, test);
    co_return session;
}

// The writer gets a guard that repeats the full input test, so a frame that waits in the writer
// can still be stopped when the attempt or link has gone.
QCoro::Task<> BitchatNoisePeer::write(AttemptPtr attempt, QByteArray bytes, HandshakeWriter writer, BitchatGuard test)
{
    requireInput(attempt, test);
    const std::weak_ptr<BitchatNoisePeer> weakPeer = weak_from_this();
    const std::weak_ptr<Attempt> weakAttempt = attempt;
    co_await writer(std::move(bytes), [weakPeer, weakAttempt, test] {
        const auto peer = weakPeer.lock();
        const auto owned = weakAttempt.lock();
        return peer && owned && peer->input(owned, test);
    });
    requireInput(attempt, test);
}

// Retires first, then starts both closings before waiting for either, so a failing owner does not
// keep the channel from closing. The first failure is the one reported, and it closes the whole
// peer.
QCoro::Task<> BitchatNoisePeer::closeAttempt(AttemptPtr attempt)
{
    attempt->retired = true;
    std::exception_ptr failure;
    const Future<void> owner = attempt->owner->close();
    std::optional<Future<void>> channel;
    if (attempt->channel) {
        channel = attempt->channel->close();
    }
    try {
        co_await owner;
    } catch (...) {
        failure = std::current_exception();
    }
    if (channel) {
        try {
            co_await *channel;
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    attempts_.erase(attempt);
    if (failure) {
        close();
        std::rethrow_exception(failure);
    }
}

void BitchatNoisePeer::requestRecovery(Timestamp at, std::int64_t delay)
{
    // An outstanding recovery keeps its token, because `maintainBody` compares tokens to see
    // whether the recovery it started is still the same one.
    if (!recovery_) {
        recovery_ = newBitchatToken();
    }
    recoveryDue_ = at.plusMicros(delay);
    // Lets `maintainBody` mark the pending attempt, and perhaps extend it, once more for this
    // request.
    marked_.reset();
}

void BitchatNoisePeer::clearRecovery()
{
    recovery_.reset();
    recoveryDue_.reset();
    marked_.reset();
}

// Ends a rehandshake that came to nothing: the parked attempt becomes active again if it is still
// usable, else it is closed.
QCoro::Task<> BitchatNoisePeer::restore(bool recover)
{
    AttemptPtr previous = std::move(previous_);
    previous_.reset();
    previousDeadline_.reset();
    const Timestamp at = now();
    if (previous) {
        if (owns(previous) && channelCurrent(previous)) {
            active_ = previous;
            // For the next 60 s `receiveBody` ignores fresh handshakes while this channel is
            // current, so that repeated failing handshakes cannot keep displacing a working one.
            holdUntil_ = at.plusMicros(holdAfterRestore);
        } else {
            co_await closeAttempt(previous);
        }
    }
    if (recover) {
        requestRecovery(now(), 0);
    }
}

// Cleans up after a failed attempt; the caller then rethrows the original error. Slots and
// recovery are touched only if the attempt was still pending. If the cleanup itself fails, the
// peer is closed.
QCoro::Task<> BitchatNoisePeer::failed(AttemptPtr attempt, std::exception_ptr error)
{
    try {
        const bool wasPending = pending_ == attempt;
        if (wasPending) {
            pending_.reset();
        }
        co_await closeAttempt(attempt);
        if (wasPending) {
            bool mismatch = false;
            try {
                std::rethrow_exception(error);
            } catch (const BitchatPeerIdentityMismatch &) {
                mismatch = true;
            } catch (...) {
            }
            // An identity mismatch does not request a recovery. It only pushes back one already
            // outstanding, by 200 ms. Other errors lead to a retry if the attempt was recovering
            // or a recovery is open; otherwise the parked channel is simply restored.
            const bool retry = !mismatch && (attempt->recovering || recovery_);
            co_await restore(false);
            if (retry) {
                requestRecovery(now(), retryDelay);
            } else if (mismatch && recovery_) {
                recoveryDue_ = now().plusMicros(retryDelay);
                marked_.reset();
            }
        }
    } catch (...) {
        close();
    }
}

// ---- Runs --------------------------------------------------------------------------------------

template<typename T>
Future<T> BitchatNoisePeer::run(std::function<QCoro::Task<T>()> task)
{
    if (closed_) {
        return Future<T>::failed(std::make_exception_ptr(StateError(QStringLiteral("Original Noise peer retired"))));
    }
    // Registered before the body starts, so that later runs can wait for it and `close` includes
    // it.
    const std::uint64_t id = nextRun_++;
    runs_.emplace(id, Completer<void>());
    return share(runBody<T>(shared_from_this(), id, std::move(task)));
}

template<typename T>
QCoro::Task<T> BitchatNoisePeer::runBody(std::shared_ptr<BitchatNoisePeer> self, std::uint64_t id,
                                         std::function<QCoro::Task<T>()> task)
{
    // Waits for the slot. Several waiters may wake when one run ends; the first takes the slot,
    // and the loop sends the others back to wait for it. A task must not await another public
    // operation of the same peer, as that would wait for its own end.
    while (running_ && *running_ != id) {
        const auto holder = runs_.find(*running_);
        if (holder == runs_.end()) {
            running_.reset();
            break;
        }
        // Taken out of the map before suspending, since the holder erases its entry when it
        // finishes.
        const Future<void> waiting = holder->second.future();
        co_await waiting.settled();
    }
    running_ = id;
    std::exception_ptr failure;
    std::optional<detail::Stored<T>> value;
    try {
        // The peer may have closed while this run was queued.
        check();
        if constexpr (std::is_void_v<T>) {
            co_await task();
            value.emplace();
        } else {
            value.emplace(co_await task());
        }
        // A result is dropped if the peer was retired meanwhile: the caller gets the error even
        // though the task succeeded.
        check();
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot is freed and the entry erased before completing, so a waiter that resumes at once
    // finds both gone. Waiters see plain completion; the error goes only to this run's own caller.
    if (running_ == id) {
        running_.reset();
    }
    const auto found = runs_.find(id);
    if (found != runs_.end()) {
        Completer<void> done = found->second;
        runs_.erase(found);
        done.complete();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

// ---- Initiating --------------------------------------------------------------------------------

Future<void> BitchatNoisePeer::initiate(BitchatGuard input, HandshakeWriter writer)
{
    return run<void>([this, input = std::move(input), writer = std::move(writer)] { return initiateBody(input, writer); });
}

// Does nothing, without an error, when a handshake is pending, when a recovery is open and so left
// to `maintain`, when the active channel is healthy and not due for rekeying, or when the budget
// refuses.
QCoro::Task<> BitchatNoisePeer::initiateBody(BitchatGuard input, HandshakeWriter writer)
{
    if (pending_ || recovery_) {
        co_return;
    }
    if (active_ && owns(active_) && channelCurrent(active_) && !needsRekey(active_, now())) {
        co_return;
    }
    if (budget_->allowHandshake(remoteId_)) {
        check();
        co_await initiateAttempt(std::move(input), std::move(writer), nullptr);
    }
}

// Starts a handshake as initiator. The first message is made before the old attempts are touched,
// so a failure up to that point leaves the active channel in place.
QCoro::Task<> BitchatNoisePeer::initiateAttempt(BitchatGuard input, HandshakeWriter writer,
                                                std::shared_ptr<const void> recovery)
{
    const AttemptPtr attempt = newAttempt(true, std::nullopt, false);
    std::exception_ptr failure;
    try {
        const std::shared_ptr<BitchatNoiseSession> session = co_await prepare(attempt, input);
        QByteArray first = co_await session->writeMessage();
        requireInput(attempt, input);
        // The 10 s start here, so time spent preparing the session does not count against the
        // remote's answer.
        attempt->deadline = now().plusMicros(initiatorDeadline);
        // Unlike the responder path, which parks the active channel, initiating gives up both old
        // attempts. They leave the slots before the first wait, so nobody is handed a channel that
        // is being closed.
        AttemptPtr replaced[2] = {std::move(active_), std::move(previous_)};
        active_.reset();
        previous_.reset();
        for (AttemptPtr &old : replaced) {
            if (old) {
                co_await closeAttempt(old);
                requireInput(attempt, input);
            }
        }
        previousDeadline_.reset();
        holdUntil_.reset();
        deferredRecovery_.reset();
        initiatorCompletedAt_.reset();
        // Clears only the recovery this attempt was started for; a plain `initiate` passes null
        // and clears none.
        if (recovery && recovery == recovery_) {
            clearRecovery();
        }
        co_await write(attempt, std::move(first), writer, input);
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the handler because C++ does not allow `co_await` inside a `catch` block;
    // the same pattern recurs below.
    if (failure) {
        co_await failed(attempt, failure);
        std::rethrow_exception(failure);
    }
}

// ---- Receiving ---------------------------------------------------------------------------------

Future<std::shared_ptr<BitchatPeerChannel>> BitchatNoisePeer::receiveHandshake(QByteArray message, BitchatGuard input,
                                                                               HandshakeWriter writer)
{
    if (message.isEmpty() || message.size() > maxHandshake) {
        return Future<std::shared_ptr<BitchatPeerChannel>>::failed(
            std::make_exception_ptr(FormatError(QStringLiteral("Invalid Bitchat handshake size"))));
    }
    // Gives the queued run its own bytes, independent of a buffer shared with the caller.
    message.detach();
    return run<std::shared_ptr<BitchatPeerChannel>>(
        [this, message = std::move(message), input = std::move(input), writer = std::move(writer)] {
            return receiveBody(message, input, writer);
        });
}

// Decides whether a message is ignored, continues the pending attempt or begins a new one as
// responder. An ignored message gives a null channel, not an error, and so does a handshake that
// is not complete yet.
QCoro::Task<std::shared_ptr<BitchatPeerChannel>> BitchatNoisePeer::receiveBody(QByteArray message, BitchatGuard input,
                                                                               HandshakeWriter writer)
{
    const Timestamp at = now();
    const bool linked = askBitchatGuard(input);
    check();
    if (!linked) {
        co_return std::shared_ptr<BitchatPeerChannel>();
    }
    // A late copy of a message already handled (relays forward handshakes) must not restart one.
    while (!recent_.empty() && at.micros() - recent_.front().first.micros() > recentHandshakeWindow) {
        recent_.pop_front();
    }
    // Copies are dropped before the budget is asked, so relayed duplicates do not use it up.
    for (const auto &[seen, bytes] : recent_) {
        if (bytes == message) {
            co_return std::shared_ptr<BitchatPeerChannel>();
        }
    }
    if (!budget_->allowHandshake(remoteId_)) {
        co_return std::shared_ptr<BitchatPeerChannel>();
    }
    check();
    // Recorded only after the budget agreed, so a message it refused may be tried when sent again.
    recent_.emplace_back(at, message);
    // The count limit applies as well as the 30 s window: a ninth message pushes out the oldest
    // even if that one is recent.
    while (recent_.size() > std::size_t(recentHandshakes)) {
        recent_.pop_front();
    }

    // A message starts a new handshake if it is exactly 32 bytes, if there is nothing to continue,
    // or if it is longer and an active channel exists. Anything else goes to the pending attempt.
    const bool fresh = message.size() == 32 || (!pending_ && !active_)
        || (active_ && active_->channel && message.size() > 32);
    AttemptPtr attempt = pending_;
    if (fresh) {
        if (channelCurrent(active_)) {
            if (holdUntil_ && at < *holdUntil_) {
                co_return std::shared_ptr<BitchatPeerChannel>();
            }
            // A deferral is already waiting for `maintain`; until it is taken up, the side with
            // the lower ID keeps its channel.
            if (deferredRecovery_ && lower(localId_, remoteId_)) {
                co_return std::shared_ptr<BitchatPeerChannel>();
            }
            // Having just completed as initiator, the side with the lower ID treats a new
            // handshake within 1 s as one that crossed its own. Completed at 5.0 s, a message at
            // 5.4 s is ignored and a recovery is deferred to 6.0 s, in case the remote really did
            // lose the session.
            if (initiatorCompletedAt_ && lower(localId_, remoteId_)
                && at.micros() - initiatorCompletedAt_->micros() < initiatorWindow) {
                deferredRecovery_ = initiatorCompletedAt_->plusMicros(initiatorWindow);
                initiatorCompletedAt_.reset();
                co_return std::shared_ptr<BitchatPeerChannel>();
            }
            initiatorCompletedAt_.reset();
        }
        bool recovering = false;
        std::optional<Timestamp> carried;
        if (pending_) {
            recovering = pending_->recovering;
            carried = pending_->deadline;
            // Both sides started at once: the lower ID keeps its own handshake and the higher one
            // drops its own and answers. With local 01… and remote 02…, this side ignores the
            // message, while the same test on the other side is false.
            if (pending_->initiator && lower(localId_, remoteId_)) {
                co_return std::shared_ptr<BitchatPeerChannel>();
            }
            // An initiator's 10 s say nothing about the time to answer, so they are not carried
            // over; a replaced responder's deadline is.
            if (pending_->initiator) {
                carried.reset();
            }
            AttemptPtr dropped = std::move(pending_);
            pending_.reset();
            co_await closeAttempt(dropped);
            check();
        }
        // The working channel is parked, not closed, so `receivingChannel` can still offer it
        // until the new handshake completes or fails.
        if (active_) {
            previous_ = std::move(active_);
            active_.reset();
            previousDeadline_ = at.plusMicros(rehandshakeDeadline);
        }
        // Restarts do not buy more time. If the active channel was parked at 100 s, the limit is
        // 120 s, and another first message at 115 s still gets 120 s, not 135 s.
        const Timestamp limit = previousDeadline_ ? *previousDeadline_ : carried ? *carried : at.plusMicros(responderDeadline);
        if (!(now() < limit)) {
            co_await restore(previous_ != nullptr || recovering);
            co_return std::shared_ptr<BitchatPeerChannel>();
        }
        attempt = newAttempt(false, limit, recovering);
    } else if (!attempt) {
        co_return std::shared_ptr<BitchatPeerChannel>();
    }
    co_return co_await continueAttempt(attempt, std::move(message), std::move(input), std::move(writer));
}

// Feeds one message to the attempt, sends the reply if the session has one to write, and promotes
// the attempt to `active_` when the handshake is complete.
QCoro::Task<std::shared_ptr<BitchatPeerChannel>> BitchatNoisePeer::continueAttempt(AttemptPtr attempt,
                                                                                   QByteArray message,
                                                                                   BitchatGuard input,
                                                                                   HandshakeWriter writer)
{
    std::exception_ptr failure;
    std::shared_ptr<BitchatPeerChannel> channel;
    try {
        std::shared_ptr<BitchatNoiseSession> session = attempt->session;
        // A new responder has no session yet; an initiator's was prepared before its first
        // message.
        if (!session) {
            session = co_await prepare(attempt, input);
        }
        requireInput(attempt, input);
        co_await session->readMessage(std::move(message));
        requireInput(attempt, input);
        if (session->expectsWrite()) {
            QByteArray reply = co_await session->writeMessage();
            requireInput(attempt, input);
            co_await write(attempt, std::move(reply), writer, input);
        }
        if (session->complete()) {
            requireInput(attempt, input);
            const std::weak_ptr<BitchatNoisePeer> weakPeer = weak_from_this();
            const std::weak_ptr<Attempt> weakAttempt = attempt;
            attempt->channel = BitchatPeerChannel::bind(
                [weakPeer, weakAttempt] {
                    const auto peer = weakPeer.lock();
                    const auto owned = weakAttempt.lock();
                    return peer && owned && peer->owns(owned);
                },
                remoteId_, session);
            // The parked channel goes only now that its replacement is bound. Its closing
            // suspends, so the new attempt is tested again before it is promoted.
            if (previous_) {
                AttemptPtr old = std::move(previous_);
                previous_.reset();
                co_await closeAttempt(old);
                requireInput(attempt, input);
            }
            attempt->deadline.reset();
            active_ = attempt;
            pending_.reset();
            deferredRecovery_.reset();
            holdUntil_.reset();
            previousDeadline_.reset();
            // Only an initiator opens the 1 s window in which `receiveBody` looks for crossing
            // handshakes.
            initiatorCompletedAt_ = attempt->initiator ? std::optional<Timestamp>(now()) : std::nullopt;
            clearRecovery();
            channel = attempt->channel;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await failed(attempt, failure);
        std::rethrow_exception(failure);
    }
    co_return channel;
}

// ---- Maintenance -------------------------------------------------------------------------------

Future<void> BitchatNoisePeer::maintain(BitchatGuard input, HandshakeWriter writer)
{
    return run<void>([this, input = std::move(input), writer = std::move(writer)] { return maintainBody(input, writer); });
}

// The periodic step that acts on time: it takes up deferred recoveries, expires the pending
// attempt, notices an active one that is lost or due for rekeying, and starts a recovery handshake
// when one is due. Deadlines here are noticed only when it is called.
QCoro::Task<> BitchatNoisePeer::maintainBody(BitchatGuard input, HandshakeWriter writer)
{
    const Timestamp at = now();
    if (deferredRecovery_ && !(at < *deferredRecovery_)) {
        deferredRecovery_.reset();
        requestRecovery(at, 0);
    }
    if (pending_ && pending_->deadline && !(at < *pending_->deadline)) {
        AttemptPtr expired = std::move(pending_);
        pending_.reset();
        co_await closeAttempt(expired);
        co_await restore(expired->recovering || previous_ != nullptr);
    }
    // Read again because closing and restoring above may have taken time.
    const Timestamp later = now();
    if (!pending_ && !recovery_ && active_) {
        if (!owns(active_) || !channelCurrent(active_) || needsRekey(active_, later)) {
            requestRecovery(later, 0);
        }
    }
    if (!recovery_) {
        co_return;
    }
    if (recoveryDue_ && later < *recoveryDue_) {
        co_return;
    }
    if (!pending_) {
        const bool linked = input && askBitchatGuard(input);
        check();
        if (!writer || !linked) {
            // No link now: the recovery stays open but loses its due time, so the next call that
            // has a link tries at once.
            recoveryDue_.reset();
            co_return;
        }
        if (budget_->allowHandshake(remoteId_)) {
            check();
            const std::shared_ptr<const void> token = recovery_;
            std::exception_ptr failure;
            try {
                co_await initiateAttempt(input, writer, token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Delays the retry only if this same recovery is still open; the attempt may have
                // cleared it or the peer may have closed.
                if (current() && recovery_ == token) {
                    recoveryDue_ = now().plusMicros(retryDelay);
                }
                std::rethrow_exception(failure);
            }
        } else {
            // A budget refusal waits 60 s, far longer than the 200 ms after a failed handshake.
            recoveryDue_ = later.plusMicros(budgetRetryDelay);
        }
        co_return;
    }
    // A handshake is already under way, so the recovery relies on it instead of starting another.
    // `marked_` makes this happen once per request; otherwise each call would extend the deadline
    // and the attempt would never expire.
    if (pending_ != marked_) {
        pending_->recovering = true;
        // A responder with a parked channel keeps its deadline, which is tied to
        // `previousDeadline_`.
        if (pending_->initiator || !previous_) {
            pending_->deadline = later.plusMicros(pending_->initiator ? initiatorDeadline : responderDeadline);
        }
        marked_ = pending_;
    }
    recoveryDue_.reset();
}

// ---- Reads -------------------------------------------------------------------------------------

std::shared_ptr<const void> BitchatNoisePeer::responderToken()
{
    if (!current() || !pending_ || pending_->initiator || !owns(pending_)) {
        return nullptr;
    }
    return pending_;
}

std::shared_ptr<const void> BitchatNoisePeer::establishedResponder(const std::shared_ptr<BitchatPeerChannel> &channel)
{
    if (!current() || !active_ || active_->initiator || !channel || active_->channel != channel || !owns(active_)) {
        return nullptr;
    }
    return active_;
}

std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::receivingChannel()
{
    if (!current()) {
        return nullptr;
    }
    // While the remote rehandshakes, `active_` is empty and data may still arrive on the parked
    // channel.
    const AttemptPtr attempt = active_ ? active_ : previous_;
    if (!attempt || !owns(attempt) || !channelCurrent(attempt)) {
        return nullptr;
    }
    return attempt->channel;
}

// Stricter than receiving: nothing is offered while an operation runs, a handshake is pending or a
// recovery is open, so new data does not go out on a session about to be replaced.
std::shared_ptr<BitchatPeerChannel> BitchatNoisePeer::sendingChannel()
{
    if (!current() || running_ || pending_ || recovery_ || !active_) {
        return nullptr;
    }
    if (!owns(active_) || !active_->session || !active_->session->complete()) {
        return nullptr;
    }
    BitchatNoiseCipher *send = active_->session->sendCipher();
    if (!send || send->nonce() >= sendingNonceLimit || !channelCurrent(active_)) {
        return nullptr;
    }
    return active_->channel;
}

// ---- Close -------------------------------------------------------------------------------------

Future<void> BitchatNoisePeer::close(bool retry)
{
    closed_ = true;
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    std::vector<Future<void>> waits;
    for (const AttemptPtr &attempt : attempts_) {
        attempt->retired = true;
        waits.push_back(attempt->owner->close(retry));
        if (attempt->channel) {
            waits.push_back(attempt->channel->close());
        }
    }
    // Closing finishes only after the registered runs have ended, so code inside a run must not
    // await it.
    for (const auto &[id, done] : runs_) {
        waits.push_back(done.future());
    }
    pending_.reset();
    active_.reset();
    previous_.reset();
    clearRecovery();
    Completer<void> done;
    // Stored before `closeBody` starts, so a call to `close` made during it finds this future. The
    // outcome reaches callers through `done`.
    closing_ = done.future();
    closeBody(shared_from_this(), done, std::move(waits));
    return *closing_;
}

QCoro::Task<> BitchatNoisePeer::closeBody(std::shared_ptr<BitchatNoisePeer> self, Completer<void> done,
                                          std::vector<Future<void>> waits)
{
    std::exception_ptr failure;
    // Waits for every item even after one fails, and reports the first failure.
    for (const Future<void> &wait : waits) {
        try {
            co_await wait;
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    // The attempts stay owned until all waits are over, so `hasOwnedSessions` does not turn false
    // while sessions are still closing.
    attempts_.clear();
    if (failure) {
        closeFailed_ = true;
        done.fail(failure);
    } else {
        done.complete();
    }
}

} // namespace wendl
