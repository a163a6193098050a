/*
 * Follows one outgoing private message, a text, image or voice clip, from encryption to its stored
 * receipt. dispatch encrypts through the channel and gives the writer the ciphertext with two
 * guards; passing the second marks the message as sent, and only then does receive accept receipts
 * for it. Both paths rely on current(), where one failed check retires the part for good. At most
 * one dispatch and one receipt run at a time, and pending_ lets close wait for them. The derived
 * classes supply the encryption, and files add checks on the peer and the payload.
 */
#include "bitchat/bitchat_outgoing_parts.h"

#include "core/errors.h"
#include "crypto/crypto.h"

#include <exception>
#include <utility>

namespace wendl {

namespace {

// Reports a refusal through the future, so callers of dispatch and receive meet it where they meet
// later failures.
template<typename T>
Future<T> refused(const StateError &error)
{
    return Future<T>::failed(std::make_exception_ptr(error));
}

QString hexDigest(QByteArrayView bytes)
{
    return QString::fromLatin1(crypto::sha256(bytes).toHex());
}

} // namespace

// ---- Part --------------------------------------------------------------------------------------

BitchatOutgoingPart::BitchatOutgoingPart(ReceiptWriter receiptWriter,
                                         const std::shared_ptr<BitchatPrivateConsent> &consent,
                                         BitchatGuard ownerGuard, QString messageId)
    : channel_(consent->channel()), messageId_(std::move(messageId)), acceptedGuard_(consent->captureAccepted()),
      ownerGuard_(std::move(ownerGuard)), receiptWriter_(std::move(receiptWriter))
{
    // receive matches receipts by this id, so a part without one could not be told apart.
    if (messageId_.isEmpty()) {
        raise<FormatError>("An outgoing Bitchat UID must not be empty");
    }
}

// A false answer is final, because it retires the part. The guards run outside code that may
// retire the part meanwhile, so retired_ is read again between them.
bool BitchatOutgoingPart::current()
{
    if (retired_) {
        return false;
    }
    // A guard that asks this part again from within its own check retires it. The outer call then
    // sees retired_ and answers false too.
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        holds = askBitchatGuard(ownerGuard_) && !retired_ && askBitchatGuard(acceptedGuard_) && !retired_
            && channel_->current() && kindCurrent() && !retired_;
    } catch (...) {
        // A guard that raises counts as a refusal.
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
    }
    return holds;
}

void BitchatOutgoingPart::check()
{
    if (!current()) {
        raise<StateError>("Original Bitchat outgoing part retired");
    }
}

// Sets the busy flag and registers the operation before its coroutine starts, so a second call
// made from inside it is refused and close can find it. Each begin needs one end with the same
// arguments.
std::uint64_t BitchatOutgoingPart::begin(bool receipt)
{
    (receipt ? receiving_ : sending_) = true;
    const std::uint64_t operation = nextOperation_++;
    pending_.emplace(operation, Completer<void>());
    return operation;
}

void BitchatOutgoingPart::end(bool receipt, std::uint64_t operation)
{
    (receipt ? receiving_ : sending_) = false;
    const auto found = pending_.find(operation);
    if (found != pending_.end()) {
        // Copied out first, since erase destroys the stored completer. The flag and the entry are
        // gone before waiters resume, so they find the part free.
        Completer<void> done = found->second;
        pending_.erase(found);
        done.complete();
    }
}

// May be called again after an earlier dispatch has ended, as long as no receipt has been stored.
// An overlapping call is refused, not queued.
Future<void> BitchatOutgoingPart::dispatch(Writer writer)
{
    if (retired_ || sending_) {
        return refused<void>(StateError(QStringLiteral("Original Bitchat part still owned")));
    }
    const std::uint64_t operation = begin(false);
    // Passing shared_from_this keeps the part alive until the operation ends, even if the caller
    // drops it.
    return share(dispatchBody(shared_from_this(), operation, std::move(writer)));
}

QCoro::Task<> BitchatOutgoingPart::dispatchBody(std::shared_ptr<BitchatOutgoingPart> self, std::uint64_t operation,
                                                Writer writer)
{
    std::exception_ptr failure;
    try {
        check();
        if (acknowledged_ != BitchatAcknowledged::pending) {
            raise<StateError>("Bitchat part already acknowledged");
        }
        const QByteArray ciphertext = co_await encrypt();
        // Encryption can suspend, and the owner, consent or channel may have gone in the meantime.
        check();
        // State of this one dispatch, shared with the guards. They hold the part weakly, so a
        // writer that keeps them neither keeps the part alive nor can use them after the window
        // closes.
        auto window = std::make_shared<Window>();
        const std::weak_ptr<BitchatOutgoingPart> weak = self;
        const BitchatGuard original = [weak, window] {
            const auto part = weak.lock();
            return part && window->active && part->current();
        };
        // The writer must ask this right before it sends. It can succeed once: the first ask
        // spends the gate even when the answer is no.
        const BitchatGuard beforeDispatch = [weak, window] {
            if (!window->active || window->gateUsed) {
                return false;
            }
            window->gateUsed = true;
            const auto part = weak.lock();
            // active is read again after current(), because the guards asked there may run code
            // that ends this dispatch.
            if (!part || !window->active || !part->current() || !window->active) {
                return false;
            }
            window->sent = true;
            // Set at the gate and not after the writer returns, so a receipt that arrives while
            // the writer is still finishing is accepted.
            part->dispatched_ = true;
            return true;
        };
        try {
            co_await writer(ciphertext, original, beforeDispatch);
            check();
        } catch (...) {
            // Closes the window on failure, so guards the writer kept answer false from here on.
            window->active = false;
            throw;
        }
        window->active = false;
        // A writer that returns without passing the gate has sent nothing as far as this part
        // knows, so the dispatch fails.
        if (!window->sent) {
            raise<StateError>("Original Bitchat writer did not dispatch");
        }
        check();
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and failure alike; without it sending_ would stay set and close would wait
    // forever.
    end(false, operation);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The part is asked again after the channel, in case answering for the channel retired it.
bool BitchatOutgoingPart::receiptChecks()
{
    return current() && channel_->current() && current();
}

Future<bool> BitchatOutgoingPart::receive(const BitchatChannelReceipt &receipt)
{
    // A receipt for another channel or message, or one that comes before dispatch, is answered
    // with false and not with an error. The cheap comparisons come first, as a failed current()
    // retires the part.
    if (receipt.channel() != channel_ || receipt.receipt().messageId() != messageId_ || !dispatched_
        || !receipt.current() || !current()) {
        return Future<bool>::ready(false);
    }
    const bool read = receipt.receipt().kind() == BitchatReceiptKind::read;
    // The state only moves up. Delivered followed by read stores both; read followed by delivered,
    // or the same kind twice, gives false the second time.
    if (acknowledged_ == BitchatAcknowledged::read || (!read && acknowledged_ == BitchatAcknowledged::delivered)) {
        return Future<bool>::ready(false);
    }
    if (retired_ || receiving_) {
        return refused<bool>(StateError(QStringLiteral("Original Bitchat part still owned")));
    }
    // Registered apart from a dispatch, so a receipt can be stored while the writer is still
    // running.
    const std::uint64_t operation = begin(true);
    return share(receiptBody(shared_from_this(), operation, read));
}

QCoro::Task<bool> BitchatOutgoingPart::receiptBody(std::shared_ptr<BitchatOutgoingPart> self, std::uint64_t operation,
                                                   bool read)
{
    std::exception_ptr failure;
    bool stored = false;
    try {
        check();
        if (!receiptChecks()) {
            raise<StateError>("Original Bitchat receipt retired");
        }
        const std::weak_ptr<BitchatOutgoingPart> weak = self;
        // Lets the receipt writer ask, just before it commits, whether the part and its channel
        // still hold.
        const BitchatGuard canCommit = [weak] {
            const auto part = weak.lock();
            return part && part->current() && part->channel_->current();
        };
        stored = co_await receiptWriter_(read, canCommit);
        if (!receiptChecks()) {
            raise<StateError>("Original Bitchat receipt retired");
        }
        // If the writer reports that nothing was stored, the state stays as it was and a later
        // receipt of the same kind can try again.
        if (stored) {
            acknowledged_ = read ? BitchatAcknowledged::read : BitchatAcknowledged::delivered;
        }
        // acknowledged_ is already set here, so if this raises, the caller gets an error while the
        // stored receipt stays counted.
        check();
    } catch (...) {
        failure = std::current_exception();
    }
    end(true, operation);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return stored;
}

Future<void> BitchatOutgoingPart::close()
{
    if (closing_) {
        return *closing_;
    }
    // Retiring first makes running operations fail at their next check and stops new ones from
    // joining the list below.
    retire();
    std::vector<Future<void>> operations;
    // Taken as a copy, because each operation removes its entry from pending_ as it ends.
    for (const auto &[operation, done] : pending_) {
        operations.push_back(done.future());
    }
    closing_ = share(closeBody(shared_from_this(), std::move(operations)));
    return *closing_;
}

QCoro::Task<> BitchatOutgoingPart::closeBody(std::shared_ptr<BitchatOutgoingPart> self,
                                             std::vector<Future<void>> operations)
{
    for (const Future<void> &operation : operations) {
        // end completes these without an error even when the operation failed; that failure goes
        // to the caller of dispatch or receive.
        co_await operation.settled();
    }
}

// ---- Text --------------------------------------------------------------------------------------

std::shared_ptr<BitchatOutgoingReceipt>
BitchatOutgoingReceipt::create(ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                               BitchatGuard ownerGuard, QString content, QString messageId)
{
    // Parts must live in a shared_ptr, since dispatch, receive and close call shared_from_this.
    return std::make_shared<BitchatOutgoingReceipt>(Key{}, std::move(receiptWriter), consent, std::move(ownerGuard),
                                                    std::move(content), std::move(messageId));
}

BitchatOutgoingReceipt::BitchatOutgoingReceipt(Key, ReceiptWriter receiptWriter,
                                               const std::shared_ptr<BitchatPrivateConsent> &consent,
                                               BitchatGuard ownerGuard, QString content, QString messageId)
    : BitchatOutgoingPart(std::move(receiptWriter), consent, std::move(ownerGuard), std::move(messageId)),
      content_(std::move(content))
{
    // The result is dropped. Text or an id that this call rejects by raising stops construction,
    // before a dispatch can start.
    BitchatPrivateMessage::local(content_, this->messageId());
}

QCoro::Task<QByteArray> BitchatOutgoingReceipt::encrypt()
{
    // Each dispatch sends the same id, so a receipt for an earlier attempt still matches after a
    // retry.
    co_return co_await channel()->sendMessage(content_, messageId());
}

// ---- Files -------------------------------------------------------------------------------------

BitchatOutgoingFileReceipt::BitchatOutgoingFileReceipt(ReceiptWriter receiptWriter,
                                                       const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                       BitchatGuard ownerGuard, const BitchatFilePacket &packet,
                                                       QString messageId)
    : BitchatOutgoingPart(std::move(receiptWriter), consent, std::move(ownerGuard), std::move(messageId)),
      fileName_(packet.fileName().value_or(QString())), sha256_(hexDigest(packet.content())),
      mimeType_(packet.mimeType().value_or(QString())), contentSize_(packet.content().size()),
      peerState_(consent->channel()->peerState())
{
}

// Asked from current(), so a file part retires as soon as the channel has a different peer state
// object, or the peer no longer lists private files.
bool BitchatOutgoingFileReceipt::kindCurrent()
{
    return peerState_ && channel()->peerState() == peerState_
        && (peerState_->capabilities() & BitchatPeerState::privateFiles) != 0;
}

bool BitchatOutgoingFileReceipt::supportsAutomaticRetry()
{
    return current() && peerState_ && (peerState_->capabilities() & BitchatPeerState::automaticRetry) != 0;
}

// The part keeps only the name, type, size and SHA-256 of the file, so the caller brings the
// packet for each attempt and it must match what the part was made with. A missing name or type
// counts as empty.
Future<void> BitchatOutgoingFileReceipt::dispatchFile(BitchatFilePacket packet, Writer writer)
{
    // Checked before the packet is stored, because a dispatch still running reads its own packet
    // from dispatching_.
    if (sendInFlight() || isRetired()) {
        return refused<void>(StateError(QStringLiteral("Original outgoing voice still owned")));
    }
    // The hash comes last, so a difference in name, type or size is found without hashing the
    // content.
    if (!packet.local() || packet.fileName().value_or(QString()) != fileName_
        || packet.mimeType().value_or(QString()) != mimeType_ || packet.content().size() != contentSize_
        || hexDigest(packet.content()) != sha256_) {
        return Future<void>::failed(std::make_exception_ptr(FormatError(QStringLiteral("Original voice bytes changed"))));
    }
    const BitchatToken token = newBitchatToken();
    // Must be in place before dispatch, since encrypt reads it and can run within that call.
    dispatching_ = std::move(packet);
    dispatchToken_ = token;
    Future<void> result = dispatch(std::move(writer));
    const std::weak_ptr<BitchatOutgoingPart> weak = weak_from_this();
    // Frees the file bytes when the attempt ends. The token ties this to its own dispatch: if a
    // newer one has stored its packet by then, the tokens differ and that packet stays.
    result.onSettled([weak, token] {
        const auto part = std::static_pointer_cast<BitchatOutgoingFileReceipt>(weak.lock());
        if (part && part->dispatchToken_ == token) {
            part->dispatching_.reset();
            part->dispatchToken_.reset();
        }
    });
    return result;
}

QCoro::Task<QByteArray> BitchatOutgoingFileReceipt::encrypt()
{
    if (!dispatching_) {
        raise<StateError>("Original voice payload unavailable");
    }
    const std::weak_ptr<BitchatOutgoingPart> weak = weak_from_this();
    // The guard holds the part weakly and answers false once it is retired or gone, so sending can
    // stop partway through a file.
    co_return co_await channel()->sendFile(*dispatching_, [weak] {
        const auto part = weak.lock();
        return part && part->current();
    });
}

std::shared_ptr<BitchatOutgoingImageReceipt>
BitchatOutgoingImageReceipt::create(ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                                    BitchatGuard ownerGuard, const BitchatFilePacket &packet)
{
    // Found before construction, so a packet that is not a prepared image, or a channel without
    // both static keys, fails without making a part.
    QString id = imageId(consent, packet);
    return std::make_shared<BitchatOutgoingImageReceipt>(Key{}, std::move(receiptWriter), consent,
                                                         std::move(ownerGuard), packet, std::move(id));
}

BitchatOutgoingImageReceipt::BitchatOutgoingImageReceipt(Key, ReceiptWriter receiptWriter,
                                                         const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                         BitchatGuard ownerGuard, const BitchatFilePacket &packet,
                                                         QString messageId)
    : BitchatOutgoingFileReceipt(std::move(receiptWriter), consent, std::move(ownerGuard), packet, std::move(messageId))
{
}

// The extension is compared in lower case but the prefix is not: img_1.JPG passes and IMG_1.jpg is
// refused.
QString BitchatOutgoingImageReceipt::imageId(const std::shared_ptr<BitchatPrivateConsent> &consent,
                                             const BitchatFilePacket &packet)
{
    const std::optional<QString> &name = packet.fileName();
    const QString lower = name ? name->toLower() : QString();
    if (!packet.local() || packet.content().size() > maxPreparedBytes || !name
        || !name->startsWith(QLatin1String("img_")) || !(lower.endsWith(QLatin1String(".jpg"))
                                                         || lower.endsWith(QLatin1String(".jpeg")))) {
        raise<FormatError>("A local prepared Bitchat image is required");
    }
    const BitchatImageClip clip = BitchatImageClip::inspectFile(packet);
    // The type comes from inspecting the file, not from its name. Each side may be up to 448
    // pixels: 448 by 300 passes, 449 by 300 does not.
    if (clip.mimeType() != QLatin1String("image/jpeg") || clip.width() > 448 || clip.height() > 448) {
        raise<FormatError>("A prepared bounded JPEG is required");
    }
    const std::optional<QByteArray> remote = consent->channel()->remoteStatic();
    const std::optional<QByteArray> local = consent->channel()->localStatic();
    // The id is derived from the file name and the two static keys, not from the image bytes.
    // Without both keys there is no id and the image is refused.
    const std::optional<QString> id =
        remote && local ? BitchatPrivateMediaIdentity::stableId(*name, *remote, *local) : std::nullopt;
    if (!id) {
        raise<FormatError>("A stable original image identity is required");
    }
    return *id;
}

std::shared_ptr<BitchatOutgoingVoiceReceipt>
BitchatOutgoingVoiceReceipt::create(ReceiptWriter receiptWriter, const std::shared_ptr<BitchatPrivateConsent> &consent,
                                    BitchatGuard ownerGuard, const BitchatFilePacket &packet)
{
    QString id = voiceId(consent, packet);
    return std::make_shared<BitchatOutgoingVoiceReceipt>(Key{}, std::move(receiptWriter), consent,
                                                         std::move(ownerGuard), packet, std::move(id));
}

BitchatOutgoingVoiceReceipt::BitchatOutgoingVoiceReceipt(Key, ReceiptWriter receiptWriter,
                                                         const std::shared_ptr<BitchatPrivateConsent> &consent,
                                                         BitchatGuard ownerGuard, const BitchatFilePacket &packet,
                                                         QString messageId)
    : BitchatOutgoingFileReceipt(std::move(receiptWriter), consent, std::move(ownerGuard), packet, std::move(messageId))
{
}

// Unlike an image, a voice clip needs no name prefix or extension here; a missing name goes to
// stableId as an empty string.
QString BitchatOutgoingVoiceReceipt::voiceId(const std::shared_ptr<BitchatPrivateConsent> &consent,
                                             const BitchatFilePacket &packet)
{
    if (!packet.local() || packet.content().size() > maxPreparedBytes) {
        raise<FormatError>("A local prepared Bitchat voice is required");
    }
    // Called for its checks alone: a clip it rejects by raising ends here, before an id is made.
    BitchatVoiceClip::inspectFile(packet);
    const std::optional<QByteArray> remote = consent->channel()->remoteStatic();
    const std::optional<QByteArray> local = consent->channel()->localStatic();
    const std::optional<QString> id = remote && local
        ? BitchatPrivateMediaIdentity::stableId(packet.fileName().value_or(QString()), *remote, *local)
        : std::nullopt;
    if (!id) {
        raise<FormatError>("A stable original voice identity is required");
    }
    return *id;
}

} // namespace wendl
