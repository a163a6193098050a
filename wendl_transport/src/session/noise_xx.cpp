/*
 * Runs a three-message Noise handshake in which both sides exchange ephemeral and static X25519
 * keys and end with one key per direction. write and read alternate by role and messageIndex_,
 * feeding public keys, ciphertexts and DH results into NoiseSymmetric, whose state must develop
 * identically on both sides. guarded wraps each step and destroys everything when one fails. After
 * the third message advance splits the chaining key into two ciphers or, if so chosen at creation,
 * into raw keys that takeSplitKeys gives out once.
 */
#include "session/noise_xx.h"

#include "core/errors.h"
#include "core/labels.h"

#include <utility>

namespace wendl {

// The symmetric state of the handshake: chaining key, handshake hash and the current cipher.
class NoiseSymmetric {
public:
    NoiseSymmetric(QByteArrayView protocolName, QByteArrayView prologue)
    {
        // Either way h_ starts with 32 bytes: a 20-byte name gets 12 zero bytes appended, a
        // 33-byte name is hashed.
        if (protocolName.size() > crypto::kSha256Length) {
            h_ = crypto::sha256(protocolName);
        } else {
            h_ = protocolName.toByteArray();
            h_.append(QByteArray(crypto::kSha256Length - protocolName.size(), '\0'));
        }
        ck_ = crypto::SecretBytes(QByteArrayView(h_));
        // The prologue enters only the hash. Two sides with different prologues therefore notice
        // it at the first encrypted field, where the hash is the associated data.
        mixHash(prologue);
    }

    // Chains the old hash with the new data, so both sides must mix the same items in the same
    // order.
    void mixHash(QByteArrayView data)
    {
        crypto::Sha256 hash;
        hash.update(h_);
        hash.update(data);
        h_ = hash.finish();
    }

    // Each DH result replaces both the chaining key and the cipher, so the nonce counter starts
    // again at 0 under a new key.
    void mixKey(QByteArrayView input)
    {
        auto [first, second] = hkdf(input);
        ck_ = std::move(first);
        cipher_ = std::make_unique<NoiseCipher>(second.view());
    }

    // Until the first mixKey there is no cipher and the bytes go out in clear, but they are still
    // hashed. Later the hash so far is the associated data, which ties each ciphertext to
    // everything before it.
    QByteArray encryptAndHash(QByteArrayView plaintext)
    {
        QByteArray ciphertext =
            cipher_ ? cipher_->encryptNow(plaintext, h_) : plaintext.toByteArray();
        mixHash(ciphertext);
        return ciphertext;
    }

    QByteArray decryptAndHash(QByteArrayView ciphertext)
    {
        QByteArray plaintext;
        if (!cipher_) {
            plaintext = ciphertext.toByteArray();
        } else {
            try {
                plaintext = cipher_->decryptNow(ciphertext, h_);
            } catch (const FormatError &error) {
                // A refusal by the cipher gets its own type, while the length check in read raises
                // FormatError.
                throw NoiseAuthenticationError(error.message());
            }
        }
        // The ciphertext is mixed, as on the writing side, and only once it has been accepted.
        mixHash(ciphertext);
        return plaintext;
    }

    std::pair<crypto::SecretBytes, crypto::SecretBytes> split() { return hkdf({}); }

    // Leaves h_ in place, so handshakeHash still answers after the handshake has finished or the
    // state is destroyed.
    void destroy()
    {
        if (cipher_) {
            cipher_->destroy();
            cipher_.reset();
        }
        ck_.wipe();
    }

    const QByteArray &hash() const { return h_; }

private:
    // Noise's HKDF(ck, input, 2); the derived block is wiped when it goes out of scope.
    std::pair<crypto::SecretBytes, crypto::SecretBytes> hkdf(QByteArrayView input) const
    {
        const crypto::SecretBytes out = crypto::hkdfSha256(input, ck_.view(), {}, 64);
        return {crypto::SecretBytes(out.view().first(32)), crypto::SecretBytes(out.view().sliced(32))};
    }

    crypto::SecretBytes ck_;
    QByteArray h_;
    std::unique_ptr<NoiseCipher> cipher_;
};

namespace {

// Shortest message by index, with an empty payload: 32 for the ephemeral key; 32 + 48 + 16 = 96
// for ephemeral key, encrypted static key and payload tag; 48 + 16 = 64 without the ephemeral key.
constexpr qsizetype minimumLength[3] = {32, 96, 64};

} // namespace

QByteArrayView NoiseXX::defaultProtocolName()
{
    return QByteArrayView(labels::noiseProtocol.data(), qsizetype(labels::noiseProtocol.size()));
}

NoiseXX::NoiseXX(bool initiator, std::shared_ptr<const crypto::X25519KeyPair> staticKey,
                 std::shared_ptr<const crypto::X25519KeyPair> ephemeral,
                 std::unique_ptr<NoiseSymmetric> symmetric)
    : initiator_(initiator), static_(std::move(staticKey)), ephemeral_(std::move(ephemeral)),
      symmetric_(std::move(symmetric))
{
}

NoiseXX::~NoiseXX()
{
    destroy();
}

std::unique_ptr<NoiseXX> NoiseXX::createNow(std::optional<crypto::X25519KeyPair> ephemeral,
                                            bool initiator, QByteArrayView prologue,
                                            std::shared_ptr<const crypto::X25519KeyPair> staticKey,
                                            QByteArrayView protocolName)
{
    if (!staticKey) {
        throw ArgumentError(QStringLiteral("Noise static key required"));
    }
    auto symmetric = std::make_unique<NoiseSymmetric>(protocolName, prologue);
    auto local = std::make_shared<const crypto::X25519KeyPair>(
        ephemeral ? std::move(*ephemeral) : crypto::X25519KeyPair::generate());
    return std::unique_ptr<NoiseXX>(
        new NoiseXX(initiator, std::move(staticKey), std::move(local), std::move(symmetric)));
}

// Shares the caller's ephemeral pair instead of owning a new one; dropping it later releases only
// this object's reference. The choice of handing over the keys has to be made here, since advance
// acts on it when the third message is done.
std::unique_ptr<NoiseXX>
NoiseXX::createBorrowing(std::shared_ptr<const crypto::X25519KeyPair> ephemeral, bool initiator,
                         QByteArrayView prologue,
                         std::shared_ptr<const crypto::X25519KeyPair> staticKey,
                         QByteArrayView protocolName, bool handOverSplit)
{
    if (!staticKey || !ephemeral) {
        throw ArgumentError(QStringLiteral("Noise static key required"));
    }
    auto symmetric = std::make_unique<NoiseSymmetric>(protocolName, prologue);
    std::unique_ptr<NoiseXX> state(
        new NoiseXX(initiator, std::move(staticKey), std::move(ephemeral), std::move(symmetric)));
    state->handOverSplit_ = handOverSplit;
    return state;
}

// The pair is ordered as sending key, then receiving key, from this side's view. A second call, or
// one before the third message, gives an empty pair.
std::pair<crypto::SecretBytes, crypto::SecretBytes> NoiseXX::takeSplitKeys()
{
    if (!splitKeys_) {
        return {};
    }
    auto keys = std::move(*splitKeys_);
    splitKeys_.reset();
    return keys;
}

QCoro::Task<std::unique_ptr<NoiseXX>>
NoiseXX::create(std::optional<crypto::X25519KeyPair> ephemeral, bool initiator,
                QByteArray prologue, std::shared_ptr<const crypto::X25519KeyPair> staticKey,
                QByteArray protocolName)
{
    co_return createNow(std::move(ephemeral), initiator, prologue, std::move(staticKey), protocolName);
}

QCoro::Task<QByteArray> NoiseXX::writeMessage()
{
    co_return writeMessageNow();
}

QCoro::Task<QByteArray> NoiseXX::readMessage(QByteArray message)
{
    co_return readMessageNow(message);
}

QByteArray NoiseXX::writeMessageNow(QByteArrayView payload)
{
    return guarded([&] { return write(payload); });
}

QByteArray NoiseXX::readMessageNow(QByteArrayView message)
{
    return guarded([&] { return read(message); });
}

template<typename Step>
QByteArray NoiseXX::guarded(Step &&step)
{
    // Refused outside the try block, so a call that overlaps another or comes after the third
    // message leaves the state as it is. Errors inside the step, including a write out of turn or
    // an oversized payload, destroy it.
    if (busy_ || destroyed_ || messageIndex_ > 2) {
        throw StateError(QStringLiteral("Noise state unavailable"));
    }
    busy_ = true;
    try {
        QByteArray out = step();
        busy_ = false;
        return out;
    } catch (...) {
        busy_ = false;
        destroy();
        throw;
    }
}

void NoiseXX::mixDh(const crypto::X25519KeyPair &local, QByteArrayView remote)
{
    // The wrapper refuses an all-zero result (a low-order peer key) and wipes the secret.
    const std::optional<crypto::SecretBytes> shared = local.sharedSecret(remote);
    if (!shared) {
        throw NoiseDhError(QStringLiteral("Invalid Noise DH"));
    }
    symmetric_->mixKey(shared->view());
}

QByteArray NoiseXX::write(QByteArrayView payload)
{
    const int index = messageIndex_;
    // The initiator writes messages 0 and 2, the responder message 1; read accepts the complement.
    if (initiator_ ? (index != 0 && index != 2) : index != 1) {
        throw StateError(QStringLiteral("Unexpected Noise write"));
    }
    QByteArray message;
    if (index < 2) {
        const QByteArray e = ephemeral_->publicKey();
        message += e;
        symmetric_->mixHash(e);
    }
    if (index == 1) {
        // remoteEphemeral_ is set by now: the responder read message 0 before writing 1, and the
        // initiator read message 1 before writing 2.
        mixDh(*ephemeral_, *remoteEphemeral_);
    }
    if (index > 0) {
        // The static key is encrypted before the DH that uses it, because the reader must first
        // decrypt it to compute the same secret from its own ephemeral key.
        message += symmetric_->encryptAndHash(static_->publicKey());
        mixDh(*static_, *remoteEphemeral_);
    }
    // Message 0 has no cipher yet, so its payload carries no tag.
    if (message.size() + payload.size() + (index > 0 ? NoiseCipher::tagLength : 0) > maxMessage) {
        throw ArgumentError(QStringLiteral("Noise message too large"));
    }
    // An empty payload is processed too; from message 1 on its tag authenticates the whole
    // transcript so far.
    message += symmetric_->encryptAndHash(payload);
    advance();
    return message;
}

QByteArray NoiseXX::read(QByteArrayView message)
{
    const int index = messageIndex_;
    if (initiator_ ? index != 1 : (index != 0 && index != 2)) {
        throw StateError(QStringLiteral("Unexpected Noise read"));
    }
    // The lower bound also guarantees that the fixed-size slices below stay inside the message.
    if (message.size() < minimumLength[index] || message.size() > maxMessage) {
        throw FormatError(QStringLiteral("Invalid Noise message length"));
    }
    qsizetype offset = 0;
    if (index < 2) {
        remoteEphemeral_ = message.first(keyLength).toByteArray();
        symmetric_->mixHash(*remoteEphemeral_);
        offset = keyLength;
    }
    if (index == 1) {
        mixDh(*ephemeral_, *remoteEphemeral_);
    }
    if (index > 0) {
        const QByteArray key = symmetric_->decryptAndHash(message.sliced(offset, keyLength + 16));
        if (key.size() != keyLength) {
            throw FormatError(QStringLiteral("Invalid Noise static key"));
        }
        remoteStatic_ = key;
        offset += keyLength + 16;
        // Mirrors the writer's DH of its static key with this side's ephemeral key, so both mix
        // the same secret.
        mixDh(*ephemeral_, *remoteStatic_);
    }
    QByteArray payload = symmetric_->decryptAndHash(message.sliced(offset));
    // Reached only when the payload has authenticated, so the last message yields no transport
    // keys if it is forged.
    advance();
    return payload;
}

void NoiseXX::advance()
{
    ++messageIndex_;
    if (messageIndex_ < 3) {
        return;
    }
    // The first key belongs to the initiator's sending direction. The responder swaps the two, so
    // each side's sending key is the other's receiving key.
    auto [first, second] = symmetric_->split();
    if (handOverSplit_) {
        splitKeys_.emplace(initiator_ ? std::move(first) : std::move(second),
                           initiator_ ? std::move(second) : std::move(first));
        symmetric_->destroy();
        ephemeral_.reset();
        return;
    }
    sendCipher_ = std::make_unique<NoiseCipher>(initiator_ ? first.view() : second.view());
    receiveCipher_ = std::make_unique<NoiseCipher>(initiator_ ? second.view() : first.view());
    // The chaining key and the ephemeral key are dropped once the transport keys exist; the final
    // hash remains.
    symmetric_->destroy();
    ephemeral_.reset();
}

QByteArray NoiseXX::handshakeHash() const
{
    return symmetric_->hash();
}

// May run repeatedly, for instance after a failed step and again from the destructor. It relies on
// symmetric_ being set, which createNow and createBorrowing both do.
void NoiseXX::destroy()
{
    destroyed_ = true;
    symmetric_->destroy();
    if (sendCipher_) {
        sendCipher_->destroy();
    }
    if (receiveCipher_) {
        receiveCipher_->destroy();
    }
    remoteEphemeral_.reset();
    ephemeral_.reset();
    splitKeys_.reset();
}

} // namespace wendl
