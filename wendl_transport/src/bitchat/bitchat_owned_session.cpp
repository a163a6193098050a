/*
 * Decides whether a peer's handshake or message may proceed, and carries one Noise session from
 * key loan to teardown. The two classes do not call each other, but both ask an owner guard again
 * around each outside call and shut down once it lapses. In the session owner, prepare starts a
 * coroutine that borrows the static keys, builds the session and then stays suspended, which holds
 * the loan open. close wakes that coroutine through released_, waits until the ephemeral key is
 * erased, and only then drops the session.
 */
#include "bitchat/bitchat_owned_session.h"

#include "core/errors.h"

#include <algorithm>
#include <utility>

namespace wendl {

BitchatNoiseBudget::BitchatNoiseBudget(ProtocolNow clock, BitchatGuard ownerCurrent)
    : clock_(std::move(clock)), ownerCurrent_(std::move(ownerCurrent))
{
}

bool BitchatNoiseBudget::allowHandshake(const QByteArray &peerId)
{
    return allow(peerId, true);
}

bool BitchatNoiseBudget::allowMessage(const QByteArray &peerId)
{
    return allow(peerId, false);
}

void BitchatNoiseBudget::close()
{
    closed_ = true;
    handshakes_.clear();
    messages_.clear();
}

// Closes the budget as a side effect when the owner has lapsed, so a guard that later answers true
// again cannot reopen it.
bool BitchatNoiseBudget::admitted()
{
    if (closed_ || !askBitchatGuard(ownerCurrent_)) {
        close();
        return false;
    }
    return true;
}

// Both kinds share lastTime_ and busy_ but count in separate queues. The peer ID is checked before
// anything else, so a wrong length raises even on a closed budget and does not close an open one.
bool BitchatNoiseBudget::allow(const QByteArray &peerId, bool handshake)
{
    if (peerId.size() != peerIdLength) {
        raise<FormatError>("Invalid Bitchat budget peer ID");
    }
    // The clock and the owner guard are outside callbacks; a call made from inside one of them is
    // refused here instead of changing the queues halfway through a decision.
    if (closed_ || busy_) {
        return false;
    }
    busy_ = true;
    bool admit = false;
    try {
        if (admitted()) {
            const Timestamp now = clock_();
            // Asked a second time because the budget may have been closed, or the owner may have
            // lapsed, while the clock ran.
            if (admitted()) {
                // Equal times are accepted; only a step backwards closes the budget. Times in each
                // queue therefore never decrease, which lets the pruning below stop at the first
                // record still in the window.
                if (lastTime_ && now < *lastTime_) {
                    close();
                } else {
                    lastTime_ = now;
                    std::deque<Record> &records = handshake ? handshakes_ : messages_;
                    const std::int64_t window = handshake ? handshakeWindowMicros : messageWindowMicros;
                    const Timestamp from = now.plusMicros(-window);
                    // A record exactly one window old has expired: a handshake at 0 is dropped
                    // when now is 60,000,000 microseconds, since from is then 0 and 0 is not later
                    // than 0.
                    while (!records.empty() && !(records.front().at > from)) {
                        records.pop_front();
                    }
                    const QString peer = QString::fromLatin1(peerId.toHex());
                    const auto forPeer = std::count_if(records.begin(), records.end(),
                                                       [&peer](const Record &r) { return r.peer == peer; });
                    // Both limits must have room. Three peers with 10 handshakes each fill the
                    // total of 30, so a fourth peer is refused although it has none of its own.
                    if (records.size() < std::size_t(handshake ? maxHandshakes : maxMessages) &&
                        forPeer < (handshake ? maxHandshakesPerPeer : maxMessagesPerPeer)) {
                        records.push_back(Record{now, peer});
                        admit = true;
                    }
                }
            }
        }
    } catch (...) {
        close();
        admit = false;
    }
    busy_ = false;
    return admit;
}

// ---- owned session -----------------------------------------------------------------------------

BitchatOwnedSession::BitchatOwnedSession(Key, BitchatGuard ownerCurrent, BitchatGenerationPtr generation,
                                         KeyPairFactory keyPairs, SessionFactory sessions)
    : generation_(std::move(generation)), ownerCurrent_(std::move(ownerCurrent)),
      createKeyPair_(std::move(keyPairs)), createSession_(std::move(sessions))
{
}

std::shared_ptr<BitchatOwnedSession> BitchatOwnedSession::create(BitchatGuard ownerCurrent,
                                                                 BitchatGenerationPtr generation, bool initiator)
{
    return withFactories(
        std::move(ownerCurrent), std::move(generation),
        [] { return std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate()); },
        [initiator](std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                    std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys, BitchatGuard current) {
            return std::make_shared<BitchatNoiseSession>(initiator, std::move(staticKeys), std::move(ephemeralKeys),
                                                         std::move(current));
        });
}

// The object must live in a shared_ptr, because prepare and close call shared_from_this.
std::shared_ptr<BitchatOwnedSession> BitchatOwnedSession::withFactories(BitchatGuard ownerCurrent,
                                                                        BitchatGenerationPtr generation,
                                                                        KeyPairFactory keyPairs,
                                                                        SessionFactory sessions)
{
    return std::make_shared<BitchatOwnedSession>(Key{}, std::move(ownerCurrent), std::move(generation),
                                                 std::move(keyPairs), std::move(sessions));
}

// Drops the returned future; a failure stays recorded in closing_ and closeFailed_, where a later
// close call finds it.
void BitchatOwnedSession::startClose()
{
    close();
}

// A guard that throws counts as lapsed. Teardown is started before the error is raised, so callers
// need not close the owner themselves.
void BitchatOwnedSession::check()
{
    bool live = false;
    try {
        live = !closed_ && askBitchatGuard(ownerCurrent_) && generation_ && generation_->current();
    } catch (...) {
        live = false;
    }
    if (!live) {
        startClose();
        raise<StateError>("Original Bitchat session owner retired");
    }
}

// Not a plain query: a false answer has also started the close.
bool BitchatOwnedSession::current()
{
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

Future<BitchatOwnedSession::SessionPtr> BitchatOwnedSession::prepare()
{
    if (closed_) {
        return Future<SessionPtr>::failed(
            std::make_exception_ptr(StateError(QStringLiteral("Original Bitchat session owner retired"))));
    }
    if (prepared_) {
        return *prepared_;
    }
    // The completer and its future are in place before the loan starts, since loanBody completes
    // preparing_ and may run before loan returns.
    preparing_.emplace();
    prepared_ = preparing_->future();
    const Future<SessionPtr> result = *prepared_;
    std::shared_ptr<BitchatOwnedSession> self = shared_from_this();
    const Future<void> lent = share(loan(self));
    loan_ = lent;
    std::weak_ptr<BitchatOwnedSession> weak = self;
    lent.onSettled([weak, lent] {
        const auto owned = weak.lock();
        if (!owned || !lent.hasError()) {
            return;
        }
        // Covers a loan that fails before loanBody has settled preparing_, such as a refusal.
        // Without this, callers of prepare and closeBody, which awaits the same future, would wait
        // forever.
        if (owned->preparing_ && !owned->preparing_->isCompleted()) {
            owned->preparing_->fail(lent.error());
        }
        owned->startClose();
    });
    return result;
}

QCoro::Task<> BitchatOwnedSession::loan(std::shared_ptr<BitchatOwnedSession> self)
{
    co_await generation_->withNoiseKey([self](std::shared_ptr<const crypto::X25519KeyPair> staticKeys) {
        return self->loanBody(self, std::move(staticKeys));
    });
}

// The self parameter keeps the owner alive while the coroutine is suspended, so a prepared owner
// lives until it is closed.
QCoro::Task<> BitchatOwnedSession::loanBody(std::shared_ptr<BitchatOwnedSession> self,
                                            std::shared_ptr<const crypto::X25519KeyPair> staticKeys)
{
    loanEntered_ = true;
    std::exception_ptr error;
    try {
        check();
        BitchatNoiseKeyPair ephemeral = createKeyPair_();
        // The ephemeral pair is destroyed at close, so accepting the borrowed static pair here
        // would destroy the generation's own key.
        if (!ephemeral || ephemeral.get() == staticKeys.get()) {
            raise<StateError>("Bitchat ephemeral cannot be the static loan");
        }
        ephemeralKeys_ = ephemeral;
        check();
        std::weak_ptr<BitchatOwnedSession> weak = self;
        // The guard holds a weak pointer because the owner holds the session; a strong one would
        // form a cycle.
        session_ = createSession_(staticKeys, ephemeral, [weak] {
            const auto owned = weak.lock();
            return owned && owned->current();
        });
        check();
        preparing_->complete(session_);
    } catch (...) {
        error = std::current_exception();
    }
    // Handled outside the catch block, and without returning, so a failed setup also waits for
    // release and erases any ephemeral key already made.
    if (error) {
        if (!preparing_->isCompleted()) {
            preparing_->fail(error);
        }
        startClose();
    }
    co_await released_.future();
    eraseEphemeral();
    loanFinished_ = true;
}

void BitchatOwnedSession::eraseEphemeral()
{
    if (!ephemeralKeys_) {
        return;
    }
    // The pointer is dropped only once the secret is confirmed gone. If that fails, ephemeralKeys_
    // stays set and a retry can try again.
    if (ephemeralKeys_->holdsSecret()) {
        ephemeralKeys_->destroy();
    }
    if (ephemeralKeys_->holdsSecret()) {
        raise<StateError>("Bitchat ephemeral destruction not confirmed");
    }
    ephemeralKeys_.reset();
}

Future<void> BitchatOwnedSession::close(bool retry)
{
    closed_ = true;
    // Repeated calls share one close. Only a retry after a failed close starts another run, and
    // clearing closeFailed_ makes further retries join that run.
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    Completer<void> done;
    closing_ = done.future();
    const Future<void> result = *closing_;
    closeBody(shared_from_this(), done, retry);
    return result;
}

QCoro::Task<> BitchatOwnedSession::closeBody(std::shared_ptr<BitchatOwnedSession> self, Completer<void> done,
                                             bool retry)
{
    std::exception_ptr error;
    try {
        if (prepared_) {
            const Future<SessionPtr> prepared = *prepared_;
            // Waits for setup to settle either way, so session_ is final before it is read; a
            // setup failure was already reported through prepare.
            try {
                co_await prepared;
            } catch (...) {
            }
        }
        // The session closes before the loan is released, so its keys are not erased while it is
        // still closing.
        if (session_) {
            co_await session_->close();
        }
        if (!released_.isCompleted()) {
            released_.complete();
        }
        std::exception_ptr loanError;
        if (loan_) {
            const Future<void> lent = *loan_;
            try {
                co_await lent;
            } catch (...) {
                loanError = std::current_exception();
            }
        }
        // An error counts only if loanBody began and did not finish, which means erasing failed. A
        // refused loan never made an ephemeral key, so its error is ignored.
        if (loanError && loanEntered_ && !loanFinished_) {
            if (retry && ephemeralKeys_) {
                eraseEphemeral();
                loanFinished_ = true;
            } else {
                std::rethrow_exception(loanError);
            }
        }
        // Reached only on success; after a failure both stay set, so a retry still sees the
        // session and the loan's error.
        session_.reset();
        loan_.reset();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        closeFailed_ = true;
        done.fail(error);
    } else {
        done.complete();
    }
}

} // namespace wendl
