/*
 * Signs one persona's outgoing public frames and turns other users' incoming frames into verified
 * events. Both directions pass through _operation, which hands out one lane for preparing and one
 * for receiving, registers the work in pending_ so that close() can wait for it, and gives it a
 * BitchatPublicScope. The scope travels on inside the prepared frame or event, so a later user can
 * still ask whether the channel, the purpose and the keys behind it hold. Retiring is final at
 * every level: keys, key reads and scopes that fail one check do not become current again, and a
 * channel whose check fails closes. Code that resumes after a co_await checks its scope again
 * before it uses the result, since these conditions can change while it is suspended.
 */
#include "bitchat/bitchat_public_channel.h"

#include "core/errors.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

#include <vector>

namespace wendl {

namespace {

constexpr int announceType = 1;
constexpr int messageType = 2;
constexpr int leaveType = 3;
constexpr int fileType = 34;

// A caller's purpose: none always holds; a throwing one does not.
bool holds(const BitchatGuard &guard)
{
    if (!guard) {
        return true;
    }
    try {
        return guard();
    } catch (...) {
        return false;
    }
}

// Runs in the initializer list, so a key of the wrong length throws before the object exists. The
// result is a deep copy and does not depend on the caller's buffer.
QByteArray checkedKey(QByteArrayView key)
{
    if (key.size() != BitchatAnnouncement::keyBytes) {
        raise<FormatError>("Invalid Bitchat public key");
    }
    return key.toByteArray();
}

bool strictText(QByteArrayView bytes)
{
    return utf8::isValid(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()));
}

} // namespace

// --- keys ----------------------------------------------------------------------------------------

BitchatPublicKeys::BitchatPublicKeys(BitchatGuard guard, QByteArrayView noiseKey, QByteArrayView signingKey)
    : guard_(std::move(guard)), noiseKey_(checkedKey(noiseKey)), signingKey_(checkedKey(signingKey))
{
}

// A guard that calls back into this method on the same object finds checking_ set and retires the
// keys. The outer call then returns false too, even if the guard itself answered true, because the
// result is read from retired_.
bool BitchatPublicKeys::current()
{
    if (retired_ || checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    // holds() accepts an empty guard, so the second operand is what makes keys without a guard
    // fail.
    const bool ok = holds(guard_) && guard_;
    checking_ = false;
    if (!ok) {
        retired_ = true;
    }
    return !retired_;
}

bool BitchatPublicKeys::matchesPeer(QByteArrayView peerId) const
{
    if (peerId.size() != BitchatPersonaSnapshot::peerIdLength) {
        return false;
    }
    return crypto::constantTimeEquals(peerId, crypto::sha256(noiseKey_).left(BitchatPersonaSnapshot::peerIdLength));
}

BitchatPublicKeyRead::BitchatPublicKeyRead(BitchatPublicKeysPtr keys, BitchatGuard guard)
    : keys_(std::move(keys)), guard_(std::move(guard))
{
}

// Follows the same one-way and re-entry rules as BitchatPublicKeys::current().
bool BitchatPublicKeyRead::current()
{
    if (retired_ || checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    bool ok = false;
    try {
        // Null keys are a valid answer, meaning the sender is unknown, and that answer also lasts
        // just as long as the guard holds. With keys present, both the read's guard and the keys'
        // own guard must hold.
        ok = guard_ && guard_() && (!keys_ || (keys_->current() && !keys_->isRetired()));
    } catch (...) {
        ok = false;
    }
    checking_ = false;
    if (!ok) {
        retired_ = true;
    }
    return !retired_;
}

// --- scope ---------------------------------------------------------------------------------------

BitchatPublicScope::BitchatPublicScope(std::shared_ptr<BitchatPublicChannel> channel, BitchatGuard purpose,
                                       bool exclusive)
    : channel_(std::move(channel)), purpose_(std::move(purpose)), exclusive_(exclusive)
{
}

// Asks the conditions before and after the key read, because each guard is foreign code that may
// change what an earlier one reported. May throw from fileGuard_, which current() turns into a
// failure.
bool BitchatPublicScope::evaluate()
{
    const auto conditions = [this] {
        // An empty purpose or file guard sets no condition. The publishing guard binds exclusive
        // scopes alone, so received events do not depend on it.
        return channel_->current() && holds(purpose_) && (!fileGuard_ || fileGuard_())
               && (!exclusive_ || channel_->_publishing());
    };
    if (!conditions()) {
        return false;
    }
    if (keyRead_ && !keyRead_->current()) {
        return false;
    }
    if (!conditions()) {
        return false;
    }
    // Reads plain flags without calling another guard, so nothing can change between this last
    // look and the answer. It catches a channel closed or keys retired by the second round of
    // conditions.
    return !channel_->closed_
           && !(keyRead_ && (keyRead_->isRetired() || (keyRead_->keys() && keyRead_->keys()->isRetired())));
}

// Turns evaluate() into a one-way answer: false or an exception retires the scope for good, and so
// does a guard that asks this same scope again while it is being checked.
bool BitchatPublicScope::current()
{
    if (retired_ || checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    bool ok = false;
    try {
        ok = evaluate();
    } catch (...) {
        ok = false;
    }
    checking_ = false;
    if (!ok) {
        retired_ = true;
    }
    return !retired_;
}

void BitchatPublicScope::check()
{
    if (!current()) {
        raise<StateError>("Retired original Bitchat public purpose");
    }
}

// --- channel -------------------------------------------------------------------------------------

BitchatPublicChannel::BitchatPublicChannel(Key, BitchatGuard liveness, BitchatGuard publishing,
                                           BitchatPublicKeyLookup lookup, BitchatPersonaSnapshotPtr snapshot,
                                           std::shared_ptr<BitchatPersona> persona, BitchatRejectionCallback onRejected)
    : onRejected_(std::move(onRejected)), persona_(std::move(persona)), snapshot_(std::move(snapshot)),
      liveness_(std::move(liveness)), publishing_(std::move(publishing)), lookup_(std::move(lookup))
{
}

// An empty liveness guard is accepted here, but the first call of current() then fails and closes
// the channel. The object must be owned by a shared_ptr, since close() and the operations call
// shared_from_this().
std::shared_ptr<BitchatPublicChannel> BitchatPublicChannel::create(BitchatGuard liveness, BitchatGuard publishing,
                                                                   BitchatPublicKeyLookup lookup,
                                                                   BitchatPersonaSnapshotPtr snapshot,
                                                                   std::shared_ptr<BitchatPersona> persona,
                                                                   BitchatRejectionCallback onRejected)
{
    if (!snapshot || !persona) {
        raise<ArgumentError>("Invalid Bitchat public channel: no persona");
    }
    return std::make_shared<BitchatPublicChannel>(Key{}, std::move(liveness), std::move(publishing), std::move(lookup),
                                                  std::move(snapshot), std::move(persona), std::move(onRejected));
}

// Has a side effect: a failed check closes the channel for good. A nested call from inside the
// liveness guard just gets false and closes nothing by itself.
bool BitchatPublicChannel::current()
{
    if (closed_ || checking_) {
        return false;
    }
    checking_ = true;
    bool ok = false;
    try {
        // The snapshot is compared with the one taken at creation, so replacing the persona's
        // snapshot ends this channel. closed_ is read again last because the liveness guard may
        // itself have called close().
        ok = liveness_ && liveness_() && persona_->snapshot() == snapshot_ && !closed_;
    } catch (...) {
        ok = false;
    }
    checking_ = false;
    if (!ok) {
        // The returned future is dropped on purpose of not waiting: this check often runs inside
        // an operation that close() would wait for.
        close();
    }
    return ok;
}

// A failing publishing guard retires the scopes of prepared frames but leaves the channel open, so
// receiving can go on.
bool BitchatPublicChannel::_publishing()
{
    return askBitchatGuard(publishing_);
}

namespace {

// Waits on a copied list of futures, because finishing operations erase themselves from pending_
// meanwhile, and asks again until the list is empty. The channel parameter keeps the channel alive
// until then.
QCoro::Task<> drainOperations(std::shared_ptr<BitchatPublicChannel> channel,
                              std::function<std::vector<Future<void>>()> pending)
{
    for (std::vector<Future<void>> running = pending(); !running.empty(); running = pending()) {
        for (const Future<void> &one : running) {
            co_await one.settled();
        }
    }
}

} // namespace

Future<void> BitchatPublicChannel::close()
{
    // Set before the drain starts, so _operation refuses new work and the pending list can only
    // shrink. An operation must not await this future itself, as its own entry is removed only
    // after its action ends.
    closed_ = true;
    if (!closing_) {
        std::weak_ptr<BitchatPublicChannel> weak = weak_from_this();
        closing_ = share(drainOperations(shared_from_this(), [weak] {
            std::vector<Future<void>> running;
            if (auto self = weak.lock()) {
                for (const auto &entry : self->pending_) {
                    running.push_back(entry.second.future());
                }
            }
            return running;
        }));
    }
    return *closing_;
}

// Runs one action in its lane and cleans up on success and failure alike. A second receive fails
// at once while one runs, and so does a second prepare, but a receive and a prepare may overlap.
// The preparing lane is a future rather than a flag so that prepareSosMessage can wait for it.
template<typename T>
QCoro::Task<T> BitchatPublicChannel::_operation(std::function<QCoro::Task<T>(BitchatPublicScopePtr)> action,
                                                BitchatGuard purpose, bool exclusive)
{
    // Keeps the channel alive across the suspensions below, even if the caller lets go of it.
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    if (closed_ || (exclusive ? preparing_.has_value() : receiving_)) {
        raise<StateError>("Bitchat public operation unavailable");
    }
    const std::uint64_t id = nextOperation_++;
    Completer<void> signal;
    pending_.emplace(id, signal);
    if (exclusive) {
        preparing_ = signal.future();
    } else {
        receiving_ = true;
    }
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        // Created and checked inside the try block, so a purpose that has already failed still
        // frees the lane and the pending entry.
        auto scope = std::make_shared<BitchatPublicScope>(self, std::move(purpose), exclusive);
        scope->check();
        value.emplace(co_await action(scope));
        // Drops a finished result whose purpose, keys or channel ended while the action ran.
        scope->check();
    } catch (...) {
        failure = std::current_exception();
    }
    // The lane and the pending entry are released before the signal completes. A waiter resumed by
    // the signal would otherwise still see the lane taken or the operation listed.
    if (exclusive) {
        preparing_.reset();
    } else {
        receiving_ = false;
    }
    pending_.erase(id);
    signal.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*value);
}

// The persona receives the scope's check as its guard, and the scope is checked again once the
// signature is there, so a frame signed for an ended purpose is not handed out.
QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::_signPrepared(BitchatPublicScopePtr scope, BitchatFrame frame)
{
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    scope->check();
    BitchatFrame signedFrame = co_await persona_->sign(std::move(frame), [scope] { return scope->current(); });
    scope->check();
    co_return BitchatPreparedPublic{scope, std::move(signedFrame)};
}

namespace {

QCoro::Task<BitchatPreparedPublic> buildAndSign(std::shared_ptr<BitchatPublicChannel> channel,
                                                BitchatPublicScopePtr scope, int type, std::uint64_t timestampMs,
                                                std::function<QByteArray()> payload, int hops,
                                                std::function<QCoro::Task<BitchatPreparedPublic>(
                                                    BitchatPublicScopePtr, BitchatFrame)> sign)
{
    if (hops < 0 || hops > BitchatPublicChannel::maxHops) {
        raise<FormatError>("Invalid original Bitchat hop budget");
    }
    // The payload is built here, inside the operation, so a FormatError from it passes through
    // _operation and frees the lane. Budgets from 0 to 7 hops are accepted.
    BitchatFrame frame = BitchatFrame::v1(payload(), channel->snapshot()->peerId(), timestampMs, hops, type);
    co_return co_await sign(std::move(scope), std::move(frame));
}

} // namespace

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::_prepare(int type, std::uint64_t timestampMs,
                                                                  std::function<QByteArray()> payload,
                                                                  BitchatGuard purpose, int hops)
{
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    std::function<QCoro::Task<BitchatPreparedPublic>(BitchatPublicScopePtr)> action =
        [self, type, timestampMs, payload = std::move(payload), hops](BitchatPublicScopePtr scope) {
            return buildAndSign(self, std::move(scope), type, timestampMs, payload, hops,
                                [self](BitchatPublicScopePtr s, BitchatFrame f) {
                                    return self->_signPrepared(std::move(s), std::move(f));
                                });
        };
    co_return co_await _operation<BitchatPreparedPublic>(std::move(action), std::move(purpose), true);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareAnnouncement(QString nickname, BitchatGuard purpose,
                                                                             std::optional<QByteArray> recognitionTag,
                                                                             std::uint64_t timestampMs)
{
    BitchatPersonaSnapshotPtr snapshot = snapshot_;
    co_return co_await _prepare(
        announceType, timestampMs,
        [nickname = std::move(nickname), tag = std::move(recognitionTag), snapshot] {
            // size() counts UTF-16 units, so a character outside the basic plane, such as most
            // emoji, uses two of the 25.
            if (nickname.size() > maxNicknameUnits) {
                raise<FormatError>("Bitchat nickname exceeds its byte bound");
            }
            return BitchatAnnouncement::local(nickname, snapshot->noisePublicKey(), tag, snapshot->signingPublicKey())
                .encode();
        },
        std::move(purpose), maxHops);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::_prepareMessage(QString text, std::uint64_t timestampMs,
                                                                         int hops, BitchatGuard originalPurpose)
{
    co_return co_await _prepare(
        messageType, timestampMs,
        [text = std::move(text)] {
            // A cheap first test: each UTF-16 unit needs at least one byte in UTF-8, so a text
            // with more units than the byte limit cannot fit and need not be encoded.
            if (text.size() > BitchatTextPlan::publicPartBytes) {
                raise<FormatError>("Bitchat public part exceeds its byte bound");
            }
            const QByteArray bytes = utf8::encode(text);
            // The byte count can exceed the unit count, for example two bytes for one "é", so the
            // limit is tested again. The round trip refuses text that UTF-8 cannot carry exactly,
            // such as a lone surrogate, instead of sending something altered.
            if (bytes.size() > BitchatTextPlan::publicPartBytes || !strictText(bytes) || utf8::decode(bytes) != text) {
                raise<FormatError>("Invalid exact Bitchat public text");
            }
            return bytes;
        },
        std::move(originalPurpose), hops);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareFile(BitchatFilePacket packet, BitchatGuard purpose,
                                                                     std::uint64_t timestampMs)
{
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    std::function<QCoro::Task<BitchatPreparedPublic>(BitchatPublicScopePtr)> action =
        [self, packet = std::move(packet), timestampMs](BitchatPublicScopePtr scope) {
            // No hop budget is passed, unlike for messages and announcements, so the frame keeps
            // whatever fileTransfer sets.
            BitchatFrame frame = BitchatFrame::fileTransfer(packet, self->snapshot_->peerId(), timestampMs);
            return self->_signPrepared(std::move(scope), std::move(frame));
        };
    co_return co_await _operation<BitchatPreparedPublic>(std::move(action), std::move(purpose), true);
}

QCoro::Task<BitchatPreparedPublic> BitchatPublicChannel::prepareSosMessage(QString text, BitchatGuard sosPurpose,
                                                                           int hops, std::uint64_t timestampMs)
{
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    // A loop, because several callers may wait for the same lane and another one can take it
    // first. The purpose is asked before each wait; once the lane is free, the scope checks it
    // again. While waiting, an empty purpose counts as failed.
    while (preparing_) {
        if (!sosPurpose || !holds(sosPurpose)) {
            raise<StateError>("Original SOS retired");
        }
        // Copied, since _operation resets preparing_ before it completes the signal this waits
        // for.
        Future<void> lane = *preparing_;
        co_await lane.settled();
    }
    co_return co_await _prepareMessage(std::move(text), timestampMs, hops, std::move(sosPurpose));
}

// Always returns none, so callers can return its result directly. The reason is reported just for
// file frames from other senders; refused frames of other types vanish silently.
std::optional<BitchatPublicEvent> BitchatPublicChannel::_reject(const BitchatFrame &frame,
                                                                BitchatIngressRejection reason)
{
    if (frame.type() == fileType && !crypto::constantTimeEquals(frame.sender(), snapshot_->peerId())) {
        reportBitchatIngressRejection(onRejected_, reason);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<BitchatPublicEvent>> BitchatPublicChannel::receive(BitchatFrame frame, std::int64_t nowMs,
                                                                             BitchatGuard purpose,
                                                                             BitchatGuard originalFile)
{
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    std::function<QCoro::Task<std::optional<BitchatPublicEvent>>(BitchatPublicScopePtr)> action =
        [self, frame = std::move(frame), nowMs, originalFile = std::move(originalFile)](BitchatPublicScopePtr scope) {
            return self->_receive(std::move(scope), frame, nowMs, originalFile);
        };
    co_return co_await _operation<std::optional<BitchatPublicEvent>>(std::move(action), std::move(purpose), false);
}

// Orders the tests from cheap to costly: route, presence of a signature, type, own echo and age
// come before the key lookup and the signature check. Returns none for a refused frame, and throws
// StateError when the scope has ended.
QCoro::Task<std::optional<BitchatPublicEvent>> BitchatPublicChannel::_receive(BitchatPublicScopePtr scope,
                                                                              BitchatFrame frame, std::int64_t nowMs,
                                                                              BitchatGuard originalFile)
{
    using R = BitchatIngressRejection;
    std::shared_ptr<BitchatPublicChannel> self = shared_from_this();
    if (!frame.isBroadcast() || frame.isRsr()) {
        co_return _reject(frame, R::publicRoute);
    }
    if (!frame.signature()) {
        co_return _reject(frame, R::signatureMissing);
    }
    const int type = frame.type();
    if (type != announceType && type != messageType && type != leaveType && type != fileType) {
        co_return std::nullopt;
    }
    if (crypto::constantTimeEquals(frame.sender(), snapshot_->peerId())) {
        co_return std::nullopt;
    }
    // Both sides are unsigned here, so the distance cannot overflow for any frame time.
    const std::uint64_t sent = frame.timestampMilliseconds();
    // Must come before the cast, which would turn -1 into the largest 64-bit value.
    if (nowMs < 0) {
        co_return _reject(frame, R::timestamp);
    }
    const std::uint64_t now = std::uint64_t(nowMs);
    // Allows two minutes in either direction, limit included. With now at 1,000,000, a frame sent
    // at 880,000 or 1,120,000 passes and one sent at 879,999 is refused.
    if ((sent > now ? sent - now : now - sent) > freshnessMs) {
        co_return _reject(frame, R::timestamp);
    }
    if (type == fileType) {
        if (!originalFile) {
            co_return _reject(frame, R::mediaPurpose);
        }
        // Stored in the scope rather than just asked once, so the file event stops being current
        // as soon as this guard fails, even long after it was delivered.
        scope->fileGuard_ = originalFile;
        scope->check();
    }
    std::optional<BitchatAnnouncement> announcement;
    if (type == announceType) {
        // Announcements are decoded before their signature is verified because they carry the
        // signing key themselves. The sender id must match the announced keys, or the frame is
        // dropped.
        const std::optional<QByteArray> payload = BitchatPayload::tryDecode(frame);
        if (payload) {
            announcement = BitchatAnnouncement::tryDecode(*payload);
        }
        if (!announcement || !announcement->matchesPeerId(frame.sender())) {
            co_return std::nullopt;
        }
    }
    const QByteArray sender = frame.sender().toByteArray();
    BitchatPublicKeyReadPtr read;
    if (lookup_) {
        read = co_await lookup_(sender);
    }
    // Attached before the check, so from here on a change of the sender's keys retires the scope,
    // including during the verification below and after the event is delivered.
    scope->keyRead_ = read;
    scope->check();
    const BitchatPublicKeysPtr keys = read ? read->keys() : nullptr;
    if (keys) {
        // The first announcement under a peer id pins its signing key, which nothing binds to the
        // Noise key behind the id; peers rely on that. Keys from an open Noise session come first
        // in the lookup, the announced ones after. A later announcement must repeat the keys.
        if (!keys->matchesPeer(sender)
            || (announcement
                && (!crypto::constantTimeEquals(announcement->noisePublicKey(), keys->noiseKey())
                    || !crypto::constantTimeEquals(announcement->signingPublicKey(), keys->signingKey())))) {
            co_return _reject(frame, R::senderKeyMismatch);
        }
    } else if (!announcement) {
        // Without known keys just an announcement can go on, as it brings its own signing key.
        co_return _reject(frame, R::senderKeyMissing);
    }
    // When both an announcement and known keys exist, the test above has shown their signing keys
    // equal, so either choice gives the same key.
    const QByteArray signingKey = announcement ? announcement->signingPublicKey() : keys->signingKey();
    const bool authentic = co_await BitchatSigning::verify(frame, signingKey);
    scope->check();
    if (!authentic) {
        co_return _reject(frame, R::signatureInvalid);
    }
    if (announcement) {
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::announce, std::move(announcement), {}, {}};
    }
    // For messages, files and leaves the payload is not decoded until the signature has proved
    // authentic.
    const std::optional<QByteArray> payload = BitchatPayload::tryDecode(frame);
    if (!payload) {
        // The choice of reason matters for files alone, since _reject stays silent for messages
        // and leaves.
        co_return _reject(frame, frame.isCompressed() ? R::compressedPayload : R::fileSyntax);
    }
    if (type == fileType) {
        std::optional<BitchatFilePacket> packet = BitchatFilePacket::tryDecode(*payload);
        scope->check();
        if (!packet) {
            co_return _reject(frame, R::fileSyntax);
        }
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::file, {}, {}, std::move(packet)};
    }
    if (type == leaveType) {
        // A leave carries no data, so one with a payload is dropped although its signature is
        // valid.
        if (!payload->isEmpty()) {
            co_return std::nullopt;
        }
        co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::leave, {}, {}, {}};
    }
    // Bytes that are not valid UTF-8 are refused here, so the text in the event is an exact
    // decoding of what was signed.
    if (payload->size() > maxMessageBytes || !strictText(*payload)) {
        co_return std::nullopt;
    }
    co_return BitchatPublicEvent{scope, frame, BitchatPublicKind::message, {}, utf8::decode(*payload), {}};
}

} // namespace wendl
