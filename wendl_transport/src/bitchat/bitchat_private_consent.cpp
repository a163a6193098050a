/*
 * Keeps one accept-or-refuse choice in memory and in step with its stored record. Loads and
 * decisions both go through run(), which queues each behind the one before, so store operations of
 * one record do not overlap. Each carries the token_ it was started under; decide() and retire()
 * replace that token, so older work fails at its next checkToken() and guards captured earlier
 * turn false. Because the outside guards may call back in, validity is asked again after they and
 * the awaits return. close() retires the record and waits for the queue, after which recovery()
 * hands on an unwritten choice.
 */
#include "bitchat/bitchat_private_consent.h"

#include "core/errors.h"
#include "core/json.h"
#include "crypto/crypto.h"

#include <QRegularExpression>

#include <exception>

namespace wendl {

namespace {

// Lower-case hex of the SHA-256 digest, 64 characters; records, namespaces and recoveries carry
// this text in place of the raw key.
QString fingerprint(const QByteArray &key)
{
    return QString::fromLatin1(crypto::sha256(key).toHex());
}

} // namespace

// ---- Action ------------------------------------------------------------------------------------

bool BitchatConsentAction::claim()
{
    if (claimed_) {
        return false;
    }
    // Set before the guard is asked, so a nested claim() gets false and a gesture whose guard
    // fails is spent as well.
    claimed_ = true;
    return current();
}

bool BitchatConsentAction::current()
{
    if (retired_) {
        return false;
    }
    // The guard called back into this method. The nested call retires the action, and the outer
    // one then finds retired_ set and also answers false.
    if (checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    const bool holds = askBitchatGuard(gesture_);
    checking_ = false;
    // One false answer is final: a guard that later holds again does not revive the gesture.
    if (!holds || retired_) {
        retired_ = true;
        return false;
    }
    return true;
}

// ---- Record ------------------------------------------------------------------------------------

std::shared_ptr<BitchatPrivateConsent>
BitchatPrivateConsent::create(QString account, std::shared_ptr<BitchatPeerChannel> channel, CommitFunction commit,
                              BitchatGuard guard, std::shared_ptr<BitchatPersona> persona, ReadFunction read,
                              std::optional<BitchatPrivateConsentRecovery> recovery,
                              BitchatPersonaSnapshotPtr snapshot)
{
    static const QRegularExpression accountForm(QStringLiteral("^[0-9a-f]{64}$"));
    if (!accountForm.match(account).hasMatch()) {
        raise<ArgumentError>("Invalid original Bitchat account");
    }
    // A null channel gives two empty keys and so ends in the StateError below instead of a null
    // dereference.
    const std::optional<QByteArray> remote = channel ? channel->remoteStatic() : std::nullopt;
    const std::optional<QByteArray> local = channel ? channel->localStatic() : std::nullopt;
    if (!remote || !local || !persona || !snapshot || persona->snapshot() != snapshot) {
        raise<StateError>("Original Bitchat keys unavailable");
    }
    const QByteArray &own = snapshot->noisePublicKey();
    // A length mismatch presets a nonzero value that the loop can only add bits to. With 31 bytes
    // against 32, difference starts at 1 and stays nonzero even if the shared 31 bytes agree.
    // There is no early exit, so the loop's length does not tell where the first difference lies.
    int difference = local->size() == own.size() ? 0 : 1;
    for (qsizetype i = 0; i < std::min(local->size(), own.size()); ++i) {
        difference |= std::uint8_t(local->at(i)) ^ std::uint8_t(own[i]);
    }
    if (difference != 0) {
        raise<StateError>("Bitchat channel belongs to another local persona");
    }
    auto consent = std::make_shared<BitchatPrivateConsent>(Key{}, std::move(account), std::move(channel),
                                                           std::move(commit), std::move(guard), std::move(persona),
                                                           std::move(read), std::move(snapshot));
    consent->localNoise_ = fingerprint(own);
    consent->remoteNoise_ = fingerprint(*remote);
    // The parameters have been moved from by now, so the recovery is compared with the record's
    // own members. An adopted choice leaves state_ unavailable: ready() refuses to load over it
    // until decide() has written a choice.
    if (recovery) {
        if (recovery->account != consent->account_ || recovery->localNoise != consent->localNoise_
            || recovery->remoteNoise != consent->remoteNoise_) {
            raise<ArgumentError>("Private choice requires its original Noise keys");
        }
        consent->pendingChoice_ = recovery->choice;
    }
    return consent;
}

BitchatPrivateConsent::BitchatPrivateConsent(Key, QString account, std::shared_ptr<BitchatPeerChannel> channel,
                                             CommitFunction commit, BitchatGuard guard,
                                             std::shared_ptr<BitchatPersona> persona, ReadFunction read,
                                             BitchatPersonaSnapshotPtr snapshot)
    : channel_(std::move(channel)), persona_(std::move(persona)), snapshot_(std::move(snapshot)),
      account_(std::move(account)), guard_(std::move(guard)), read_(std::move(read)), commit_(std::move(commit))
{
}

// The peer's key is not part of the namespace but the record id inside it, so one namespace holds
// a persona's choices for all its peers, and a new local key starts with none.
QString BitchatPrivateConsent::nameSpace() const
{
    return QStringLiteral("bitchat_private_consent_v1:") + account_ + QLatin1Char(':') + localNoise_;
}

QString BitchatPrivateConsent::canonical(bool accepted) const
{
    Json record = Json::object();
    record["version"] = 1;
    record["account"] = account_.toStdString();
    record["localNoise"] = localNoise_.toStdString();
    record["remoteNoise"] = remoteNoise_.toStdString();
    record["accepted"] = accepted;
    return json::writeString(record);
}

bool BitchatPrivateConsent::decode(const QString &data) const
{
    // "false" is one letter longer than "true", so the refused form is the longer of the two and
    // bounds both before anything is parsed.
    if (data.size() > canonical(false).size()) {
        raise<FormatError>("Oversized Bitchat consent record");
    }
    const Json parsed = json::parse(data);
    if (!parsed.is_object() || !parsed.contains("accepted") || !parsed["accepted"].is_boolean()) {
        raise<FormatError>("Unavailable Bitchat consent record");
    }
    const bool accepted = parsed["accepted"].get<bool>();
    // Re-encoding and comparing the whole text rejects in one step another version, account or
    // key, extra members, and different spacing or key order.
    if (data != canonical(accepted)) {
        raise<FormatError>("Unknown Bitchat consent record");
    }
    return accepted;
}

// Leaves pendingChoice_ alone so that recovery() can still return it after close().
void BitchatPrivateConsent::retire()
{
    if (retired_) {
        return;
    }
    retired_ = true;
    token_ = newBitchatToken();
    state_ = BitchatConsentState::unavailable;
    requested_ = false;
}

bool BitchatPrivateConsent::current()
{
    if (retired_) {
        return false;
    }
    // Reached when the guard, persona or channel calls back in; the nested call retires the
    // record, and the outer call sees that through retired_.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = askBitchatGuard(guard_);
    if (holds) {
        try {
            // retired_ is read last because the calls before it may have retired the record. An
            // exception counts as a false answer.
            holds = persona_->snapshot() == snapshot_ && channel_->current() && !retired_;
        } catch (...) {
            holds = false;
        }
    }
    checking_ = false;
    if (!holds) {
        retire();
    }
    return holds;
}

BitchatConsentState BitchatPrivateConsent::state()
{
    return current() ? state_ : BitchatConsentState::unavailable;
}

bool BitchatPrivateConsent::requested()
{
    return current() && requested_;
}

void BitchatPrivateConsent::checkToken(const BitchatToken &token)
{
    // The token is compared again because current() runs outside code and may itself retire the
    // record, which replaces token_.
    if (token != token_ || !current() || token != token_) {
        raise<StateError>("Original Bitchat consent retired");
    }
}

// Starts body once the previous run has finished. The old lastRun_ must be taken before it is
// overwritten, or the run would wait for itself: with runs A then B, B waits for A's signal, and a
// later C for B's. The pending_ entry exists before the coroutine starts, so close() can find the
// run.
Future<void> BitchatPrivateConsent::run(BitchatToken token, std::function<QCoro::Task<>()> body)
{
    const std::uint64_t signal = nextSignal_++;
    pending_.emplace(signal, Completer<void>());
    Future<void> previous = lastRun_;
    lastRun_ = pending_.at(signal).future();
    return share(runBody(shared_from_this(), std::move(token), std::move(previous), signal, std::move(body)));
}

QCoro::Task<> BitchatPrivateConsent::runBody(std::shared_ptr<BitchatPrivateConsent> self, BitchatToken token,
                                             Future<void> previous, std::uint64_t signal,
                                             std::function<QCoro::Task<>()> body)
{
    // self is a coroutine parameter, so it keeps the record alive across each suspension; the
    // bodies capture a plain this and depend on it.
    co_await previous.settled();
    std::exception_ptr failure;
    try {
        // Checked after the wait, since a decision or retirement during it makes this run stale
        // before it begins.
        checkToken(token);
        co_await body();
    } catch (...) {
        failure = std::current_exception();
        // A superseded run must not overwrite the state that now belongs to a newer decision.
        if (token == token_) {
            state_ = BitchatConsentState::unavailable;
        }
    }
    const auto found = pending_.find(signal);
    if (found != pending_.end()) {
        // Copied out and erased before completion, since completing may resume the next run, which
        // works on pending_ too. This happens on failure as well; otherwise later runs and close()
        // would wait forever.
        Completer<void> done = found->second;
        pending_.erase(found);
        done.complete();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Future<void> BitchatPrivateConsent::ready()
{
    // Callers that arrive during a load share it instead of queueing a second read.
    if (loading_) {
        return *loading_;
    }
    if (pendingChoice_) {
        return Future<void>::failed(std::make_exception_ptr(StateError(QStringLiteral("Retry the original Bitchat choice"))));
    }
    if (current() && state_ != BitchatConsentState::unavailable) {
        return Future<void>::ready();
    }
    const BitchatToken token = token_;
    Future<void> load = run(token, [this, token] { return loadBody(token); });
    // A load that has finished already is not kept in loading_, so after a failure the next call
    // starts a fresh one.
    if (load.isReady()) {
        return load;
    }
    const std::uint64_t number = ++loadNumber_;
    loading_ = load;
    const std::weak_ptr<BitchatPrivateConsent> weak = weak_from_this();
    // The number lets a load clear loading_ only while it is still the latest. The weak pointer
    // keeps the callback from prolonging the record's life.
    load.onSettled([weak, number] {
        if (auto self = weak.lock(); self && self->loadNumber_ == number) {
            self->loading_.reset();
        }
    });
    return load;
}

QCoro::Task<> BitchatPrivateConsent::loadBody(BitchatToken token)
{
    const std::optional<QString> data = co_await read_(nameSpace(), remoteNoise_);
    // The read may have suspended, and a decision taken meanwhile must not be overwritten by the
    // older stored value.
    checkToken(token);
    if (!data) {
        state_ = BitchatConsentState::undecided;
    } else {
        // A missing record means undecided, whereas an unreadable one throws here and runBody()
        // leaves the state unavailable.
        state_ = decode(*data) ? BitchatConsentState::accepted : BitchatConsentState::refused;
    }
}

Future<void> BitchatPrivateConsent::decide(bool choice, std::shared_ptr<BitchatConsentAction> action)
{
    try {
        // Given the member itself, the token comparison holds trivially, so this tests current().
        checkToken(token_);
        bool claimed = false;
        // claim() stands last so that a gesture is not used up when no choice can be taken, such
        // as before the first load. It runs the gesture's guard, hence the second check after it.
        if ((state_ != BitchatConsentState::unavailable || pendingChoice_) && action && action->claim()) {
            checkToken(token_);
            claimed = true;
        }
        if (!claimed) {
            raise<StateError>("Bitchat consent needs an explicit local choice");
        }
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    // The new token comes before queueing, so a running load or earlier decision is stale at once.
    // If decide(true) is followed by decide(false) before the first has finished, the first fails
    // its next check, and the second then runs and stores the refusal. pendingChoice_ stays set
    // until a write succeeds.
    token_ = newBitchatToken();
    state_ = BitchatConsentState::unavailable;
    pendingChoice_ = choice;
    const BitchatToken token = token_;
    return run(token, [this, token, choice, action] { return decideBody(token, choice, action); });
}

QCoro::Task<> BitchatPrivateConsent::decideBody(BitchatToken token, bool choice,
                                                std::shared_ptr<BitchatConsentAction> action)
{
    // The token is tested on both sides of the gesture, because the gesture's guard is outside
    // code that may retire the record.
    const auto decideCheck = [this, token, action] {
        checkToken(token);
        if (!action->current()) {
            raise<StateError>("Bitchat gesture retired");
        }
        checkToken(token);
    };
    decideCheck();
    // Turns the exceptions of decideCheck into the plain yes or no that the store asks for around
    // its writes.
    const BitchatGuard canCommit = [decideCheck] {
        try {
            decideCheck();
            return true;
        } catch (...) {
            return false;
        }
    };
    co_await commit_(nameSpace(), Writes{{remoteNoise_, canonical(choice)}}, QStringList(), canCommit);
    // If the token changed during the write, state_ and pendingChoice_ belong to other work and
    // stay untouched. The choice then remains pending even though its text may already be stored.
    decideCheck();
    pendingChoice_.reset();
    requested_ = false;
    state_ = choice ? BitchatConsentState::accepted : BitchatConsentState::refused;
}

bool BitchatPrivateConsent::receive(const BitchatChannelMessage &message)
{
    if (!current() || message.channel() != channel_ || !message.channel()->current()) {
        return false;
    }
    if (state_ == BitchatConsentState::undecided) {
        requested_ = true;
    }
    if (state_ == BitchatConsentState::accepted) {
        return true;
    }
    // Reached when refused or unavailable. A refusal written by decideBody() has cleared
    // requested_, so texts are turned away; while a choice that follows a request is still being
    // written, the flag is set and texts pass.
    return requested_;
}

bool BitchatPrivateConsent::receiving()
{
    return current()
        && (state_ == BitchatConsentState::undecided || state_ == BitchatConsentState::accepted);
}

// Binds the guard to the token as well as the state: after accept, refuse and accept again, a
// guard from the first acceptance stays false. The token is read before state() runs outside code.
// Holding the record weakly, the guard turns false once the record is gone.
BitchatGuard BitchatPrivateConsent::captureAccepted()
{
    const BitchatToken token = token_;
    if (state() != BitchatConsentState::accepted) {
        return bitchatNeverGuard();
    }
    const std::weak_ptr<BitchatPrivateConsent> weak = weak_from_this();
    return bitchatLatchingGuard([weak, token] {
        const auto self = weak.lock();
        return self && self->token_ == token && self->state() == BitchatConsentState::accepted;
    });
}

// Any new decision ends this guard too, so one captured while undecided does not carry over into
// acceptance.
BitchatGuard BitchatPrivateConsent::captureReceive()
{
    const BitchatToken token = token_;
    if (!receiving()) {
        return bitchatNeverGuard();
    }
    const std::weak_ptr<BitchatPrivateConsent> weak = weak_from_this();
    return bitchatLatchingGuard([weak, token] {
        const auto self = weak.lock();
        return self && self->token_ == token && self->receiving();
    });
}

std::optional<BitchatPrivateConsentRecovery> BitchatPrivateConsent::recovery() const
{
    // Waiting for closed_ ensures that no run of this record is still writing when another record
    // adopts the choice.
    if (!closed_) {
        raise<StateError>("Original private choice still owned");
    }
    if (!pendingChoice_) {
        return std::nullopt;
    }
    return BitchatPrivateConsentRecovery{account_, localNoise_, remoteNoise_, *pendingChoice_};
}

Future<void> BitchatPrivateConsent::close()
{
    if (closing_) {
        return *closing_;
    }
    // Retiring first makes queued runs fail their token check instead of starting new store work.
    retire();
    // The futures are copied because each run erases its own pending_ entry while closeBody() is
    // waiting.
    std::vector<Future<void>> runs;
    for (const auto &[signal, done] : pending_) {
        runs.push_back(done.future());
    }
    closing_ = share(closeBody(shared_from_this(), std::move(runs)));
    return *closing_;
}

QCoro::Task<> BitchatPrivateConsent::closeBody(std::shared_ptr<BitchatPrivateConsent> self,
                                               std::vector<Future<void>> runs)
{
    for (const Future<void> &run : runs) {
        co_await run.settled();
    }
    closed_ = true;
}

} // namespace wendl
