/*
 * Turns private messages, receipts, peer states and files into Noise ciphertexts for one peer, and
 * received ciphertexts back into events. The record classes come in two forms: local ones, built
 * from checked input and able to encode, and received ones, parsed by tryDecode and refusing to
 * encode. BitchatPeerChannel::bind ties a channel to a completed session whose remote key matches
 * the expected peer ID. After that, receive and the send methods run between begin and end, with
 * the guards asked before and after the cipher works. A failed channel guard or an ended session
 * closes the channel for good.
 */
#include "bitchat/bitchat_peer_channel.h"

#include "core/utf8.h"
#include "crypto/crypto.h"

#include <exception>
#include <utility>

namespace wendl {

namespace {

constexpr char kIdField = 0x00;
// Shares the value 0x01 with kCapabilitiesField. The two cannot clash, because private messages
// and peer states are parsed by separate decoders.
constexpr char kContentField = 0x01;
constexpr char kCapabilitiesField = 0x01;
constexpr char kKeyField = 0x02;
constexpr char kPeerStateVersion = 0x01;
// The length of a field travels in one byte, so 255 is the largest value that fits.
constexpr qsizetype kMaxField = 255;

std::optional<QString> strictText(QByteArrayView bytes)
{
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()))) {
        return std::nullopt;
    }
    return utf8::decode(bytes);
}

// Writes type, length, value. The length is cut to one byte, so the caller must keep the value
// within kMaxField: 256 bytes would be written as length 0.
void appendField(QByteArray &out, char type, const QByteArray &value)
{
    out.append(type);
    out.append(char(value.size()));
    out.append(value);
}

// Runs a check handed to the cipher and keeps its error: the cipher reports any refusal under its
// own text, the channel under the check's.
struct CheckErrors {
    std::exception_ptr first;
    void run(const std::function<void()> &check)
    {
        try {
            check();
        } catch (...) {
            // A check may run more than once during one cipher call, and the earliest refusal is
            // the one reported.
            if (!first) {
                first = std::current_exception();
            }
            // The cipher must still see the failure, or it would carry on as if the check had
            // passed.
            throw;
        }
    }
};

} // namespace

QByteArray bitchatLocalField(const QString &text)
{
    // The length is worked out before encoding, so oversized text is refused without building its
    // bytes.
    const std::optional<std::size_t> length = utf8::encodedLength(text);
    if (!length || qsizetype(*length) > kMaxField) {
        raise<FormatError>("Invalid local Bitchat private field");
    }
    QByteArray bytes = utf8::encode(text);
    if (QString::fromUtf8(bytes) != text) {
        raise<FormatError>("Invalid local Bitchat private field");
    }
    return bytes;
}

// ---- Payload records ---------------------------------------------------------------------------

BitchatPrivateMessage BitchatPrivateMessage::local(const QString &content, const QString &messageId)
{
    const QByteArray id = bitchatLocalField(messageId);
    const QByteArray body = bitchatLocalField(content);
    QByteArray payload;
    // The 4 covers two headers of type and length. With ID "ab" and content "hi" the payload is 00
    // 02 61 62 01 02 68 69, which is 4 + 2 + 2 = 8 bytes.
    payload.reserve(4 + id.size() + body.size());
    appendField(payload, kIdField, id);
    appendField(payload, kContentField, body);
    return BitchatPrivateMessage(messageId, content, std::move(payload), true);
}

std::optional<BitchatPrivateMessage> BitchatPrivateMessage::tryDecode(QByteArrayView payload)
{
    if (payload.size() > maxPayload) {
        return std::nullopt;
    }
    std::optional<QString> id;
    std::optional<QString> content;
    qsizetype at = 0;
    // A header needs two bytes, so a single byte left at the end stops the loop and is ignored.
    // BitchatPeerState::tryDecode refuses such a byte instead.
    while (payload.size() - at >= 2) {
        const char type = payload[at];
        const qsizetype length = std::uint8_t(payload[at + 1]);
        // An unknown type refuses the whole message. The length is compared with what remains
        // after the header, so the slice below stays inside the payload.
        if ((type != kIdField && type != kContentField) || length > payload.size() - at - 2) {
            return std::nullopt;
        }
        // The fields may come in either order, and a repeated field replaces the earlier one.
        // Malformed UTF-8 stores an empty optional, which fails the final test unless a later
        // field of the same type is valid.
        std::optional<QString> value = strictText(payload.sliced(at + 2, length));
        (type == kIdField ? id : content) = std::move(value);
        at += 2 + length;
    }
    if (!id || !content) {
        return std::nullopt;
    }
    // The received bytes are copied out of the view, so the record does not depend on the caller's
    // buffer.
    return BitchatPrivateMessage(std::move(*id), std::move(*content), payload.toByteArray(), false);
}

QByteArray BitchatPrivateMessage::encode() const
{
    if (!local_) {
        raise<StateError>("A received Bitchat private message cannot encode");
    }
    return payload_;
}

char bitchatReceiptType(BitchatReceiptKind kind)
{
    // Any kind other than read is sent as delivered.
    return kind == BitchatReceiptKind::read ? bitchat_private::readType : bitchat_private::deliveredType;
}

BitchatReceipt BitchatReceipt::local(BitchatReceiptKind kind, const QString &messageId)
{
    // The payload is the bare message ID, without a type or length byte; the kind travels in the
    // plaintext's type byte.
    return BitchatReceipt(kind, messageId, bitchatLocalField(messageId), true);
}

std::optional<BitchatReceipt> BitchatReceipt::tryDecode(BitchatReceiptKind kind, QByteArrayView payload)
{
    if (payload.size() > maxPayload) {
        return std::nullopt;
    }
    std::optional<QString> id = strictText(payload);
    if (!id) {
        return std::nullopt;
    }
    return BitchatReceipt(kind, std::move(*id), payload.toByteArray(), false);
}

QByteArray BitchatReceipt::encode() const
{
    if (!local_) {
        raise<StateError>("A received Bitchat receipt cannot encode");
    }
    return payload_;
}

BitchatPeerState BitchatPeerState::local(std::uint64_t capabilities, QByteArrayView key)
{
    if (key.size() != keyLength) {
        raise<FormatError>("Invalid local Bitchat peer state");
    }
    QByteArray value;
    std::uint64_t rest = capabilities;
    // The loop body runs at least once, so zero capabilities become one 00 byte, as the decoder
    // refuses an empty field. The lowest byte goes first: 0x300 gives 00 03 and the loop stops
    // there, which also keeps the value minimal.
    do {
        value.append(char(rest & 0xff));
        rest >>= 8;
    } while (rest != 0);
    QByteArray payload;
    payload.reserve(1 + 2 + value.size() + 2 + keyLength);
    payload.append(kPeerStateVersion);
    appendField(payload, kCapabilitiesField, value);
    appendField(payload, kKeyField, key.toByteArray());
    // Parsing its own output puts a local state under the same rules as a received one and finds
    // the key offset. For capabilities 0x300 the offset is 1 + 2 + 2 + 2 = 7.
    std::optional<BitchatPeerState> parsed = tryDecode(payload);
    if (!parsed) {
        raise<FormatError>("Invalid local Bitchat peer state");
    }
    parsed->local_ = true;
    return std::move(*parsed);
}

std::optional<BitchatPeerState> BitchatPeerState::tryDecode(QByteArrayView payload)
{
    // The empty test has to come before the version byte is read.
    if (payload.isEmpty() || payload.size() > maxPayload || payload[0] != kPeerStateVersion) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> capabilities;
    std::optional<qsizetype> keyOffset;
    qsizetype at = 1;
    while (at < payload.size()) {
        if (payload.size() - at < 2) {
            return std::nullopt;
        }
        const char type = payload[at];
        const qsizetype length = std::uint8_t(payload[at + 1]);
        const qsizetype value = at + 2;
        if (length > payload.size() - value) {
            return std::nullopt;
        }
        if (type == kCapabilitiesField) {
            // Refuses a second capabilities field, a length outside 1 to 8, and a longer form than
            // needed. 00 03 is accepted, 03 00 is not, since 03 alone says the same; a single 00
            // is the one way to write zero.
            if (capabilities || length == 0 || length > 8 || (length >= 2 && payload[value + length - 1] == 0)) {
                return std::nullopt;
            }
            std::uint64_t sum = 0;
            for (qsizetype i = 0; i < length; ++i) {
                // The byte is made unsigned before it is widened. Where char is signed, 0x80 would
                // otherwise set all the higher bits too. The bytes 00 03 give 0 | 3 << 8 = 0x300.
                sum |= std::uint64_t(std::uint8_t(payload[value + i])) << (8 * i);
            }
            capabilities = sum;
        } else if (type == kKeyField) {
            if (keyOffset || length != keyLength) {
                return std::nullopt;
            }
            // Only the offset is kept. key() slices the record's own payload copy, so the view it
            // returns lasts no longer than that record.
            keyOffset = value;
        }
        // Reached for unknown types as well, which are stepped over by their length.
        at = value + length;
    }
    if (!capabilities || !keyOffset) {
        return std::nullopt;
    }
    return BitchatPeerState(*capabilities, *keyOffset, payload.toByteArray(), false);
}

QByteArray BitchatPeerState::encode() const
{
    if (!local_) {
        raise<StateError>("A received Bitchat peer state cannot encode");
    }
    return payload_;
}

// ---- Events ------------------------------------------------------------------------------------

bool BitchatChannelEvent::current() const
{
    // Asking is not passive: the channel runs its guard again and closes itself if that fails.
    return channel_ && channel_->current();
}

// ---- Channel -----------------------------------------------------------------------------------

struct BitchatPeerChannel::Receive {
    QByteArray ciphertext;
    BitchatGuard ingress;
    BitchatGuard privateFile;
    // Set once the plaintext proves to be a file. From then on checkIngress asks the private-file
    // guard too.
    bool file = false;
    // A decoded peer state waits here until the last check has passed, so a receive that fails
    // leaves peerState_ as it was.
    std::optional<std::shared_ptr<const BitchatPeerState>> held;
};

std::shared_ptr<BitchatPeerChannel> BitchatPeerChannel::bind(BitchatGuard guard, QByteArrayView expectedPeerId,
                                                             std::shared_ptr<BitchatNoiseSession> session)
{
    if (expectedPeerId.size() != peerIdLength) {
        raise<FormatError>("Invalid Bitchat expected peer ID");
    }
    // Copied before the guard runs, so the comparison below does not depend on the caller's
    // buffer.
    const QByteArray expected = expectedPeerId.toByteArray();
    if (!session || session->channelClaim() != BitchatNoiseSession::ChannelClaim::free) {
        raise<StateError>("Original Bitchat session already has a channel");
    }
    // Claimed before the guard is asked, so a second bind on this session, even one started from
    // inside the guard, is refused.
    session->setChannelClaim(BitchatNoiseSession::ChannelClaim::binding);
    struct Release {
        BitchatNoiseSession *session;
        // Gives the claim back on every throw below. After a successful bind the claim reads bound
        // and this does nothing.
        ~Release()
        {
            if (session->channelClaim() == BitchatNoiseSession::ChannelClaim::binding) {
                session->setChannelClaim(BitchatNoiseSession::ChannelClaim::free);
            }
        }
    } release{session.get()};

    if (!askBitchatGuard(guard) || !session->complete()) {
        raise<StateError>("Original Bitchat session unavailable");
    }
    const std::optional<QByteArray> remote = session->remoteStatic();
    const std::optional<QByteArray> local = session->localStatic();
    if (!remote || remote->size() != keyLength || !local || local->size() != keyLength) {
        raise<FormatError>("Invalid Bitchat remote static key");
    }
    // The peer ID must equal the first 8 bytes of the SHA-256 of the remote static key.
    const QByteArray digest = crypto::sha256(*remote);
    int difference = 0;
    for (qsizetype i = 0; i < peerIdLength; ++i) {
        // Differences are gathered over all 8 bytes instead of stopping at the first, so the time
        // taken does not show where a mismatch lies.
        difference |= std::uint8_t(digest[i]) ^ std::uint8_t(expected[i]);
    }
    if (difference != 0) {
        throw BitchatPeerIdentityMismatch();
    }
    BitchatNoiseCipher *send = session->complete() ? session->sendCipher() : nullptr;
    BitchatNoiseCipher *receive = session->receiveCipher();
    // Everything is asked again just before the channel is made, since the guard is outside code
    // and may change the session while it runs. The guard goes first, so the session and cipher
    // tests see the state it left.
    if (!askBitchatGuard(guard) || !session->complete() || !send || !receive || send->isClosed()
        || receive->isClosed()) {
        raise<StateError>("Original Bitchat session unavailable");
    }
    auto channel = std::make_shared<BitchatPeerChannel>(Key{}, session, send, receive, std::move(guard), expected,
                                                        *remote, *local);
    session->setChannelClaim(BitchatNoiseSession::ChannelClaim::bound);
    return channel;
}

// The constructor is public so that make_shared can reach it, and the private Key type marks it as
// meant for bind. The cipher pointers are not owned here; they come from the session, which the
// channel holds for its whole life.
BitchatPeerChannel::BitchatPeerChannel(Key, std::shared_ptr<BitchatNoiseSession> session,
                                       BitchatNoiseCipher *sendCipher, BitchatNoiseCipher *receiveCipher,
                                       BitchatGuard guard, QByteArray expectedPeerId, QByteArray remoteStatic,
                                       QByteArray localStatic)
    : session_(std::move(session)), sendCipher_(sendCipher), receiveCipher_(receiveCipher), guard_(std::move(guard)),
      expectedPeerId_(std::move(expectedPeerId)), remoteStatic_(std::move(remoteStatic)),
      localStatic_(std::move(localStatic))
{
}

// Starts the close without waiting for it. A check inside a receive or send must not wait, because
// close itself waits for that operation to end and neither would finish.
void BitchatPeerChannel::startClose()
{
    close();
}

void BitchatPeerChannel::check()
{
    if (closed_) {
        raise<StateError>("Bitchat peer channel retired");
    }
    bool holds = false;
    try {
        // An empty guard counts as a refusal.
        holds = guard_ && guard_();
    } catch (...) {
        startClose();
        throw;
    }
    if (!holds) {
        startClose();
        raise<StateError>("Bitchat peer channel retired");
    }
    // closed_ is tested again because the guard may have closed the channel while it ran.
    if (closed_ || !session_->complete()) {
        startClose();
        raise<StateError>("Bitchat peer channel retired");
    }
}

bool BitchatPeerChannel::current()
{
    // Any failure becomes false, including an error thrown by the guard itself.
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

// The channel is checked on both sides of the guard, which may close it. The capabilities are read
// last, so they belong to a channel that is still live. Until a peer state has arrived they count
// as 0 and files are refused; 0x300 passes, 0x200 does not. A refusal here fails the operation but
// leaves the channel open.
void BitchatPeerChannel::checkPrivateFile(const BitchatGuard &guard)
{
    check();
    const bool allowed = askBitchatGuard(guard);
    check();
    const std::uint64_t capabilities = peerState_ ? peerState_->capabilities() : 0;
    if (!allowed || (capabilities & BitchatPeerState::privateFiles) == 0) {
        raise<StateError>("Original Bitchat private file unavailable");
    }
}

// A refused ingress guard fails this receive alone; only the channel's own check closes the
// channel.
void BitchatPeerChannel::checkIngress(Receive &receive)
{
    check();
    const bool holds = askBitchatGuard(receive.ingress);
    check();
    if (!holds) {
        raise<StateError>("Bitchat original ingress retired");
    }
    if (receive.file && receive.privateFile) {
        checkPrivateFile(receive.privateFile);
    }
}

std::optional<QByteArray> BitchatPeerChannel::remoteStatic()
{
    return current() ? std::optional<QByteArray>(remoteStatic_) : std::nullopt;
}

std::optional<QByteArray> BitchatPeerChannel::localStatic()
{
    return current() ? std::optional<QByteArray>(localStatic_) : std::nullopt;
}

std::shared_ptr<const BitchatPeerState> BitchatPeerChannel::peerState()
{
    // Null both when the channel is no longer current and when no peer state has been received
    // yet.
    return current() ? peerState_ : nullptr;
}

std::uint64_t BitchatPeerChannel::begin(bool receive)
{
    // Each direction has its own flag, so one receive and one send may overlap. Every successful
    // begin must be matched by end, or that direction stays blocked and close waits forever.
    if (closed_ || (receive ? receiving_ : sending_)) {
        raise<StateError>("Bitchat peer operation unavailable");
    }
    (receive ? receiving_ : sending_) = true;
    const std::uint64_t operation = nextOperation_++;
    pending_.emplace(operation, Completer<void>());
    return operation;
}

void BitchatPeerChannel::end(bool receive, std::uint64_t operation)
{
    (receive ? receiving_ : sending_) = false;
    const auto found = pending_.find(operation);
    if (found == pending_.end()) {
        return;
    }
    // The flag is cleared and the entry removed before completing, so code resumed by the
    // completion finds the operation gone and may start the next one. It completes without error
    // even when the operation failed: close waits for the end, not the outcome.
    Completer<void> done = found->second;
    pending_.erase(found);
    done.complete();
}

QCoro::Task<BitchatChannelEventPtr> BitchatPeerChannel::receive(QByteArray ciphertext, BitchatGuard ingress,
                                                                BitchatGuard privateFile)
{
    if (closed_ || receiving_) {
        raise<StateError>("Bitchat peer receive unavailable");
    }
    // The private-file guard decides the size limit before anything is decrypted, since the type
    // of the plaintext is not yet known.
    const qsizetype maximum = privateFile ? BitchatNoiseCipher::maxPrivateFileCiphertext
                                          : BitchatNoiseCipher::maxFramedCiphertext;
    if (ciphertext.size() < minCiphertext || ciphertext.size() > maximum) {
        raise<FormatError>("Invalid Bitchat ciphertext");
    }
    auto state = std::make_shared<Receive>();
    state->ciphertext = std::move(ciphertext);
    // A shared buffer never changes under the receive; raw bytes might, so only those are copied.
    if (!state->ciphertext.data_ptr().isMutable()) {
        state->ciphertext.detach();
    }
    state->ingress = std::move(ingress);
    state->privateFile = std::move(privateFile);
    // The shared pointer goes into the coroutine's frame and keeps the channel alive until the
    // receive ends, even if the caller lets go of it.
    co_return co_await runReceive(shared_from_this(), std::move(state));
}

QCoro::Task<BitchatChannelEventPtr> BitchatPeerChannel::runReceive(std::shared_ptr<BitchatPeerChannel> self,
                                                                   std::shared_ptr<Receive> state)
{
    const std::uint64_t operation = begin(true);
    BitchatChannelEventPtr event;
    std::exception_ptr failure;
    QByteArray plaintext;
    try {
        checkIngress(*state);
        CheckErrors errors;
        // Holds errors by reference, which is sound because both live in this coroutine's frame
        // until the cipher call has returned.
        const auto ingress = [this, state, &errors] { errors.run([&] { checkIngress(*state); }); };
        try {
            if (state->privateFile) {
                const auto file = [this, state, &errors] {
                    errors.run([&] { checkPrivateFile(state->privateFile); });
                };
                plaintext = co_await receiveCipher_->decryptWithPrivateFile(state->ciphertext, ingress, file);
            } else {
                plaintext = co_await receiveCipher_->decrypt(state->ciphertext, {}, ingress);
            }
        } catch (...) {
            if (errors.first) {
                std::rethrow_exception(errors.first);
            }
            throw;
        }
        // The guards may have changed during the wait, so nothing is parsed before they are asked
        // again.
        checkIngress(*state);
        const QByteArrayView bytes(plaintext);
        // Without a private-file guard a file plaintext falls through to the switch below, which
        // has no case for it, and gives no event.
        if (!bytes.isEmpty() && bytes[0] == bitchat_private::fileType && state->privateFile) {
            // Set before the later checkIngress calls, so that they cover the private-file guard
            // as well.
            state->file = true;
            checkPrivateFile(state->privateFile);
            std::optional<BitchatFilePacket> packet = BitchatFilePacket::tryDecode(plaintext, 1);
            checkIngress(*state);
            checkPrivateFile(state->privateFile);
            if (packet) {
                // Derived from the ciphertext, so the same ciphertext gives the same ID.
                const QString localId = QStringLiteral("local-")
                    + QString::fromLatin1(crypto::sha256(state->ciphertext).toHex());
                event = std::make_shared<BitchatChannelFile>(self, std::move(*packet), localId);
            }
        } else if (!bytes.isEmpty() && bytes.size() <= maxPlaintext) {
            const QByteArrayView payload = bytes.sliced(1);
            switch (bytes[0]) {
            case bitchat_private::messageType:
                if (auto message = BitchatPrivateMessage::tryDecode(payload)) {
                    event = std::make_shared<BitchatChannelMessage>(self, std::move(*message));
                }
                break;
            case bitchat_private::readType:
            case bitchat_private::deliveredType: {
                const BitchatReceiptKind kind = bytes[0] == bitchat_private::readType ? BitchatReceiptKind::read
                                                                                      : BitchatReceiptKind::delivered;
                if (auto receipt = BitchatReceipt::tryDecode(kind, payload)) {
                    event = std::make_shared<BitchatChannelReceipt>(self, std::move(*receipt));
                }
                break;
            }
            case bitchat_private::peerStateType: {
                std::optional<BitchatPeerState> peer = BitchatPeerState::tryDecode(payload);
                checkIngress(*state);
                // A malformed peer state is dropped and the earlier one stays in force. A valid
                // one gives no event either; it is seen through peerState().
                if (peer) {
                    state->held = std::make_shared<const BitchatPeerState>(std::move(*peer));
                }
                break;
            }
            default:
                break;
            }
        }
        checkIngress(*state);
        if (state->held) {
            peerState_ = *state->held;
        }
    } catch (...) {
        // The error is kept rather than thrown on, so that success and failure share the wipe and
        // the end call below.
        failure = std::current_exception();
        event.reset();
    }
    crypto::cleanse(plaintext);
    end(true, operation);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return event;
}

QCoro::Task<QByteArray> BitchatPeerChannel::runSend(std::shared_ptr<BitchatPeerChannel> self,
                                                    std::function<void()> check,
                                                    std::function<QCoro::Task<QByteArray>()> body)
{
    const std::uint64_t operation = begin(false);
    QByteArray out;
    std::exception_ptr failure;
    try {
        check();
        // The body may itself be a coroutine lambda whose captures live in the function object. It
        // is a parameter of this coroutine, so it stays alive across the wait.
        out = co_await body();
        // If the channel or a guard failed while encrypting, the ciphertext is wiped and the
        // caller gets the error instead.
        check();
    } catch (...) {
        failure = std::current_exception();
        crypto::cleanse(out);
    }
    end(false, operation);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return out;
}

QCoro::Task<QByteArray> BitchatPeerChannel::encrypt(char type, std::function<QByteArray()> payload)
{
    // The plaintext is moved into the cipher, which wipes it whether or not encryption succeeds.
    auto body = [this, type, payload = std::move(payload)]() -> QCoro::Task<QByteArray> {
        // Built only after begin and the first check, so on a closed or busy channel the caller
        // gets that error rather than one about the text.
        QByteArray encoded = payload();
        QByteArray plaintext;
        // Reserving the full size keeps the appends from moving the buffer and leaving an unwiped
        // copy of the plaintext behind.
        plaintext.reserve(encoded.size() + 1);
        plaintext.append(type);
        plaintext.append(encoded);
        crypto::cleanse(encoded);
        return sendCipher_->encrypt(std::move(plaintext));
    };
    co_return co_await runSend(shared_from_this(), [this] { check(); }, std::move(body));
}

QCoro::Task<QByteArray> BitchatPeerChannel::sendMessage(QString content, QString messageId)
{
    return encrypt(bitchat_private::messageType, [content = std::move(content), messageId = std::move(messageId)] {
        return BitchatPrivateMessage::local(content, messageId).encode();
    });
}

QCoro::Task<QByteArray> BitchatPeerChannel::sendReceipt(BitchatReceiptKind kind, QString messageId)
{
    return encrypt(bitchatReceiptType(kind), [kind, messageId = std::move(messageId)] {
        return BitchatReceipt::local(kind, messageId).encode();
    });
}

QCoro::Task<QByteArray> BitchatPeerChannel::sendPeerState(std::uint64_t capabilities, QByteArrayView key)
{
    // The key is copied into the payload here, so the caller's view need not outlive this call.
    const QByteArray encoded = BitchatPeerState::local(capabilities, key).encode();
    return encrypt(bitchat_private::peerStateType, [encoded] { return encoded; });
}

QCoro::Task<QByteArray> BitchatPeerChannel::sendFile(BitchatFilePacket packet, BitchatGuard privateFile)
{
    auto body = [this, packet = std::move(packet)]() { return sendCipher_->encryptPrivateFile(packet); };
    // Replaces the plain channel check, so the private-file guard and the peer's capability are
    // tested both before and after encryption.
    auto check = [this, privateFile = std::move(privateFile)] { checkPrivateFile(privateFile); };
    co_return co_await runSend(shared_from_this(), std::move(check), std::move(body));
}

Future<void> BitchatPeerChannel::close()
{
    // Set first, so any check from here on fails, including those of operations still in flight.
    closed_ = true;
    peerState_.reset();
    if (closing_) {
        return *closing_;
    }
    std::vector<Future<void>> waits;
    waits.push_back(session_->close());
    // Only operations in flight now are gathered; begin admits no new ones once closed_ is set.
    for (const auto &[operation, done] : pending_) {
        waits.push_back(done.future());
    }
    // Set before the body runs: a check that fails inside it asks for this close again.
    Completer<void> result;
    closing_ = result.future();
    // The futures are passed as parameters, not captured, because the lambda object is gone after
    // this statement while its coroutine may still be waiting.
    share([](std::vector<Future<void>> waits, Completer<void> result) -> QCoro::Task<> {
        std::exception_ptr failure;
        for (const Future<void> &wait : waits) {
            try {
                co_await wait;
            } catch (...) {
                // A failure does not cut the waiting short: the rest are still awaited, and the
                // first error is reported at the end.
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure) {
            result.fail(failure);
        } else {
            result.complete();
        }
    }(std::move(waits), result));
    return *closing_;
}

} // namespace wendl
