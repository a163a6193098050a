/*
 * Runs the three messages of a Noise XX handshake, then seals and opens messages under the two
 * keys it yields. Session calls pass through operation, which hands one step at a time to
 * writeBody or readBody; advance counts the steps and builds the ciphers after the third. Cipher
 * calls pass through runEncrypt or runDecrypt in the same way. Both classes mark a running
 * operation in inFlight_, ask their owner before and after the work, and share one closing future
 * that waits for that operation. A failed handshake step closes the session, while a rejected
 * ciphertext leaves the cipher open.
 */
#include "bitchat/bitchat_noise_session.h"

#include "core/errors.h"
#include "session/noise_xx.h"

#include <exception>
#include <utility>

namespace wendl {

namespace {

constexpr char protocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
// Indexed by step_, for empty payloads: a 32-byte ephemeral key; then 32 + (32 + 16) + 16 = 96
// with the sealed static key and payload tag; then (32 + 16) + 16 = 64.
constexpr qsizetype minimumHandshake[3] = {32, 96, 64};
// An empty framed message is 4 + 16 = 20 bytes.
constexpr qsizetype framedMinimum = BitchatNoiseCipher::prefixLength + BitchatNoiseCipher::tagLength;

// 4 zero bytes, then the nonce as a 64-bit little-endian integer.
void nonceBytes(std::uint64_t n, char out[crypto::kChaChaNonceLength])
{
    for (int i = 0; i < 4; ++i) {
        out[i] = 0;
    }
    // For n = 258, out[4] is 2, out[5] is 1 and the rest stay 0.
    for (int i = 0; i < 8; ++i) {
        out[4 + i] = char((n >> (8 * i)) & 0xff);
    }
}

// Big-endian, unlike nonceBytes: 258 becomes 0, 0, 1, 2. Dropping the high half loses nothing,
// because encryptBody refuses nonces that need more than 32 bits.
void prefixOf(std::uint64_t n, char out[BitchatNoiseCipher::prefixLength])
{
    const auto low = std::uint32_t(n);
    for (int i = 0; i < 4; ++i) {
        out[i] = char((low >> (8 * (3 - i))) & 0xff);
    }
}

// Drops a plaintext, overwriting it when this is its only copy. A buffer still shared with the
// caller is only released: wiping it would first copy it, and the caller's bytes would remain.
void release(QByteArray &plaintext)
{
    if (plaintext.isDetached()) {
        crypto::cleanse(plaintext);
    } else {
        plaintext.clear();
    }
}

// Inverse of prefixOf. The message must hold at least 4 bytes, which the length checks in decrypt
// and decryptWithPrivateFile ensure before runDecrypt.
std::uint32_t readPrefix(const QByteArray &message)
{
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        // The unsigned cast matters where char is signed: a byte of 0x80 would otherwise extend to
        // 0xffffff80 and overwrite the bytes already read.
        n = (n << 8) | std::uint8_t(message[i]);
    }
    return n;
}

// Turns a raising check into a yes or no, so that checkIngress can look at the cipher's own state
// before it reports the ingress as gone.
bool answers(const BitchatIngressCheck &check)
{
    try {
        check();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Cipher ------------------------------------------------------------------------------------

BitchatNoiseCipher::BitchatNoiseCipher(crypto::SecretBytes key, BitchatGuard ownerCurrent, bool framed)
    : framed_(framed), ownerCurrent_(std::move(ownerCurrent)), key_(std::move(key))
{
    // Raising from a constructor skips the class's destructor, so the key is wiped here and not
    // left to destroyKey.
    if (key_.size() != std::size_t(crypto::kChaChaKeyLength)) {
        key_.wipe();
        raise<FormatError>("Invalid Bitchat cipher key");
    }
    aead_ = std::make_unique<crypto::ChaChaPolyContext>(key_.view());
}

BitchatNoiseCipher::~BitchatNoiseCipher()
{
    destroyKey();
}

void BitchatNoiseCipher::check()
{
    if (closed_) {
        raise<StateError>("Bitchat cipher retired");
    }
    // A cipher whose owner has gone closes itself, so later calls stop at closed_ and do not ask
    // the guard again.
    if (!askBitchatGuard(ownerCurrent_)) {
        close();
        raise<StateError>("Bitchat cipher retired");
    }
}

// Runs once before opening, with no plaintext, and once after it. The cipher is checked again
// after each outside check, since that check may have closed it; a retired cipher is then reported
// in preference to a retired ingress.
void BitchatNoiseCipher::checkIngress(const Checks &checks, const QByteArray *plaintext)
{
    check();
    if (checks.originalIngress) {
        const bool current = answers(checks.originalIngress);
        check();
        if (!current) {
            raise<StateError>("Bitchat original ingress retired");
        }
    }
    // Before opening, the type byte is unknown, so only an oversized ciphertext asks
    // originalPrivateFile. Afterwards a small message whose first byte is 0x20 asks it too.
    const bool carriesFile = plaintext && !plaintext->isEmpty() && plaintext->at(0) == privateFileType;
    if (checks.originalPrivateFile && (checks.oversized || carriesFile)) {
        const bool current = answers(checks.originalPrivateFile);
        check();
        if (!current) {
            raise<StateError>("Bitchat original private file retired");
        }
    }
}

QCoro::Task<QByteArray> BitchatNoiseCipher::encrypt(QByteArray plaintext, QByteArray aad)
{
    // The limit fits both forms: 65,519 + 16 = 65,535 for a handshake ciphertext, and 4 more bytes
    // of prefix make the framed maximum of 65,539.
    if (plaintext.size() > maxPlaintext) {
        release(plaintext);
        raise<ArgumentError>("Bitchat Noise plaintext too large");
    }
    co_return co_await runEncrypt(std::move(plaintext), std::move(aad));
}

// Goes straight to runEncrypt, because the size limit in encrypt would refuse larger files. The
// largest packet gives 1,179,707 + 1 type byte + 20 = 1,179,728 bytes, which is what
// decryptWithPrivateFile accepts.
QCoro::Task<QByteArray> BitchatNoiseCipher::encryptPrivateFile(BitchatFilePacket packet)
{
    if (!framed_) {
        raise<StateError>("Private files require a transport cipher");
    }
    QByteArray encoded = packet.encode();
    if (encoded.size() > maxEncodedFilePacket) {
        raise<FormatError>("Bitchat private file too large");
    }
    QByteArray plaintext;
    // Reserving the full size keeps the appends from reallocating, which would leave a partial
    // plaintext behind in freed memory.
    plaintext.reserve(encoded.size() + 1);
    plaintext.append(privateFileType);
    plaintext.append(encoded);
    crypto::cleanse(encoded);
    co_return co_await runEncrypt(std::move(plaintext), QByteArray());
}

QCoro::Task<QByteArray> BitchatNoiseCipher::runEncrypt(QByteArray plaintext, QByteArray aad)
{
    if (closed_ || inFlight_) {
        release(plaintext);
        raise<StateError>("Bitchat cipher unavailable");
    }
    Completer<void> done;
    // Set before the first check, because the guard may call back into this cipher: a second
    // operation is then refused, and a close waits for this one.
    inFlight_ = done;
    QByteArray out;
    std::exception_ptr failure;
    try {
        check();
        out = encryptBody(plaintext, aad);
        // If the owner left during sealing, the ciphertext is dropped. Its nonce is already spent,
        // so the next message does not reuse it.
        check();
    } catch (...) {
        failure = std::current_exception();
        crypto::cleanse(out);
    }
    release(plaintext);
    inFlight_.reset();
    // A close made during the operation left the key in place for it; the key goes now, before
    // waiters are told.
    if (closed_) {
        destroyKey();
    }
    // Completing may resume a waiter that lets the cipher go, so nothing below touches a member.
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return out;
}

QByteArray BitchatNoiseCipher::encryptBody(const QByteArray &plaintext, const QByteArray &aad)
{
    // Reusing a nonce under one key breaks ChaCha20-Poly1305, so the cipher closes for good and
    // does not wrap. Nonce 4,294,967,294 is still used; the next call fails. The close does not
    // block here: it waits for runEncrypt to end.
    if (nonce_ > maximumSendNonce) {
        close();
        raise<StateError>("Bitchat Noise nonce exhausted");
    }
    char nonce[crypto::kChaChaNonceLength];
    nonceBytes(nonce_, nonce);
    const QByteArrayView nonceView(nonce, crypto::kChaChaNonceLength);
    if (!framed_) {
        QByteArray sealed = aead_->seal(nonceView, plaintext, aad);
        // The counter moves only after sealing succeeds, so an exception from seal leaves it
        // unchanged.
        ++nonce_;
        return sealed;
    }
    char prefix[prefixLength];
    prefixOf(nonce_, prefix);
    QByteArray out = aead_->sealAfter(QByteArrayView(prefix, prefixLength), nonceView, plaintext, aad);
    ++nonce_;
    return out;
}

QCoro::Task<QByteArray> BitchatNoiseCipher::decrypt(QByteArray ciphertext, QByteArray aad,
                                                    BitchatIngressCheck originalIngress)
{
    // Framed input must be 20 to 65,539 bytes long, handshake input 16 to 65,535.
    const qsizetype minimum = framed_ ? framedMinimum : tagLength;
    const qsizetype maximum = framed_ ? maxFramedCiphertext : maxHandshakeCiphertext;
    if (ciphertext.size() < minimum || ciphertext.size() > maximum) {
        raise<FormatError>("Invalid Bitchat ciphertext");
    }
    co_return co_await runDecrypt(std::move(ciphertext), std::move(aad),
                                  Checks{std::move(originalIngress), {}, false});
}

QCoro::Task<QByteArray> BitchatNoiseCipher::decryptWithPrivateFile(QByteArray ciphertext,
                                                                   BitchatIngressCheck originalIngress,
                                                                   BitchatIngressCheck originalPrivateFile)
{
    if (!framed_) {
        raise<StateError>("Private files require a transport cipher");
    }
    if (ciphertext.size() < framedMinimum || ciphertext.size() > maxPrivateFileCiphertext) {
        raise<FormatError>("Invalid Bitchat ciphertext");
    }
    // Length alone decides this: from 65,540 bytes upwards the message can only be a private file,
    // which decryptBody confirms once it has the type byte.
    const bool oversized = ciphertext.size() > maxFramedCiphertext;
    co_return co_await runDecrypt(std::move(ciphertext), QByteArray(),
                                  Checks{std::move(originalIngress), std::move(originalPrivateFile), oversized});
}

QCoro::Task<QByteArray> BitchatNoiseCipher::runDecrypt(QByteArray ciphertext, QByteArray aad, Checks checks)
{
    if (closed_ || inFlight_) {
        raise<StateError>("Bitchat cipher unavailable");
    }
    Completer<void> done;
    inFlight_ = done;
    QByteArray out;
    std::exception_ptr failure;
    try {
        checkIngress(checks, nullptr);
        std::uint64_t used = 0;
        out = decryptBody(ciphertext, aad, checks.oversized, used);
        // The ingress is asked again now that the plaintext shows whether this is a file. A
        // refusal here wipes the plaintext and leaves the nonce unmarked.
        checkIngress(checks, &out);
        if (framed_) {
            // The window moves only for a message that authenticated and passed the checks.
            // Marking earlier would let a forged prefix push the window ahead and shut out genuine
            // messages. The cast is lossless, as a framed nonce comes from 4 bytes.
            mark(std::uint32_t(used));
        }
        ++nonce_;
    } catch (...) {
        failure = std::current_exception();
        crypto::cleanse(out);
    }
    inFlight_.reset();
    if (closed_) {
        destroyKey();
    }
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return out;
}

QByteArray BitchatNoiseCipher::decryptBody(const QByteArray &ciphertext, const QByteArray &aad,
                                           bool oversized, std::uint64_t &used)
{
    std::uint64_t n = 0;
    qsizetype offset = 0;
    if (framed_) {
        n = readPrefix(ciphertext);
        // A repeated or too old nonce is turned away before the cost of decryption; this only
        // looks at the window and does not change it.
        if (!fresh(n)) {
            raise<FormatError>("Bitchat Noise replay");
        }
        // The prefix is not part of the additional data, but it picks the nonce, so a changed
        // prefix makes the tag check fail.
        offset = prefixLength;
    } else {
        if (nonce_ > maximumSendNonce) {
            close();
            raise<StateError>("Bitchat Noise nonce exhausted");
        }
        n = nonce_;
    }
    char nonce[crypto::kChaChaNonceLength];
    nonceBytes(n, nonce);
    std::optional<QByteArray> plaintext = aead_->open(QByteArrayView(nonce, crypto::kChaChaNonceLength),
                                                      QByteArrayView(ciphertext).sliced(offset), aad);
    if (!plaintext) {
        raise<FormatError>("Invalid Bitchat ciphertext");
    }
    // A 65,540-byte ciphertext opens to 65,520 bytes, more than an ordinary message may hold, so
    // it passes only with the file type byte in front.
    if (oversized && (plaintext->isEmpty() || plaintext->at(0) != privateFileType ||
                      plaintext->size() > maxPrivateFilePlaintext)) {
        crypto::cleanse(*plaintext);
        raise<FormatError>("Oversized Bitchat non-file payload");
    }
    used = n;
    return std::move(*plaintext);
}

// Bit d of the window stands for nonce highest_ - d. With highest_ at 2000, nonce 977 has d = 1023
// and is looked up in word 15, bit 63; nonce 976 has d = 1024 and is refused as too old. Before
// the first message, a nonce of whatever value is fresh.
bool BitchatNoiseCipher::fresh(std::uint64_t n) const
{
    if (!highest_ || n > *highest_) {
        return true;
    }
    const std::uint64_t d = *highest_ - n;
    if (d >= std::uint64_t(windowBits)) {
        return false;
    }
    return (window_[d / 64] & (std::uint64_t(1) << (d % 64))) == 0;
}

// The nonce must have passed fresh with no mark in between; otherwise d could reach 1024 and index
// past the window.
void BitchatNoiseCipher::mark(std::uint64_t n)
{
    if (!highest_) {
        highest_ = std::uint32_t(n);
        window_ = {};
        window_[0] = 1;
        return;
    }
    if (n <= *highest_) {
        // A late message sets its own bit and leaves highest_ alone: with highest_ at 10, nonce 7
        // sets bit 3 of word 0.
        const std::uint64_t d = *highest_ - n;
        window_[d / 64] |= std::uint64_t(1) << (d % 64);
        return;
    }
    const std::uint64_t s = n - *highest_;
    // A jump of 1024 or more leaves no old nonce inside the window.
    if (s >= std::uint64_t(windowBits)) {
        window_ = {};
    } else {
        // Bit i moves to bit i + s; what passes bit 1023 falls off.
        const std::size_t words = std::size_t(s / 64);
        const unsigned bits = unsigned(s % 64);
        // Works from the top word down, so each word reads lower words that are not yet
        // overwritten. For s = 70, words is 1 and bits is 6: the old bit 0 ends up in word 1, bit
        // 6, which is bit 70.
        for (std::size_t i = window_.size(); i-- > 0;) {
            std::uint64_t value = 0;
            if (i >= words) {
                value = window_[i - words] << bits;
                // With bits at 0 the shift would be by 64, which is undefined for a 64-bit value.
                if (bits != 0 && i >= words + 1) {
                    value |= window_[i - words - 1] >> (64 - bits);
                }
            }
            window_[i] = value;
        }
    }
    // Bit 0 now stands for the new highest nonce.
    window_[0] |= 1;
    highest_ = std::uint32_t(n);
}

Future<void> BitchatNoiseCipher::close()
{
    // Set before closeBody starts, so new operations are refused at once and a running one fails
    // its next check.
    closed_ = true;
    if (!closing_) {
        closing_ = share(closeBody());
    }
    return *closing_;
}

QCoro::Task<> BitchatNoiseCipher::closeBody()
{
    if (inFlight_) {
        // The operation destroys the key as it ends; the cipher may be gone by the time this resumes.
        const std::weak_ptr<const bool> alive = alive_;
        // Held in a local, because the operation resets inFlight_ before it completes.
        const Future<void> running = inFlight_->future();
        co_await running;
        if (alive.expired()) {
            co_return;
        }
    }
    destroyKey();
}

// Reached from the end of an operation, from closeBody and from the destructor, so repeat calls
// must do nothing. Afterwards nonce() reports 0.
void BitchatNoiseCipher::destroyKey()
{
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    aead_.reset();
    key_.wipe();
    nonce_ = 0;
    window_ = {};
    highest_.reset();
}

// ---- Session -----------------------------------------------------------------------------------

BitchatNoiseSession::BitchatNoiseSession(bool initiator,
                                         std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                                         std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                                         BitchatGuard ownerCurrent)
    : BitchatNoiseSession(initiator, std::move(staticKeys), std::move(ephemeralKeys),
                          std::move(ownerCurrent), QByteArray())
{
}

BitchatNoiseSession::BitchatNoiseSession(bool initiator,
                                         std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                                         std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                                         BitchatGuard ownerCurrent, QByteArray prologue)
    : initiator_(initiator), staticKeys_(std::move(staticKeys)), ephemeralKeys_(std::move(ephemeralKeys)),
      ownerCurrent_(std::move(ownerCurrent))
{
    // Checked before the engine is built, since it borrows both pairs.
    if (!staticKeys_ || !ephemeralKeys_) {
        raise<ArgumentError>("Bitchat Noise key pairs required");
    }
    engine_ = NoiseXX::createBorrowing(ephemeralKeys_, initiator_, prologue, staticKeys_,
                                       QByteArrayView(protocolName), true);
}

BitchatNoiseSession::~BitchatNoiseSession() = default;

std::unique_ptr<BitchatNoiseSession>
BitchatNoiseSession::withPrologueForTesting(bool initiator,
                                            std::shared_ptr<const crypto::X25519KeyPair> staticKeys,
                                            std::shared_ptr<const crypto::X25519KeyPair> ephemeralKeys,
                                            BitchatGuard ownerCurrent, QByteArray prologue)
{
    // The constructor with a prologue is private, so make_unique could not reach it.
    std::unique_ptr<BitchatNoiseSession> session(
        new BitchatNoiseSession(initiator, std::move(staticKeys), std::move(ephemeralKeys),
                                std::move(ownerCurrent), std::move(prologue)));
    session->testSeam_ = true;
    return session;
}

QByteArray BitchatNoiseSession::handshakeHashForTesting() const
{
    return engine_ ? engine_->handshakeHash() : QByteArray(32, '\0');
}

// Also the owner guard of both ciphers. Asking has an effect: once the owner is gone it closes the
// session, so even complete() and expectsWrite() can close it. closed_ is read again at the end
// because the guard may itself have closed the session.
bool BitchatNoiseSession::live()
{
    if (closed_) {
        return false;
    }
    if (!askBitchatGuard(ownerCurrent_)) {
        close();
        return false;
    }
    return !closed_;
}

void BitchatNoiseSession::check()
{
    if (!live()) {
        raise<StateError>("Bitchat Noise session retired");
    }
}

bool BitchatNoiseSession::writersTurn() const
{
    // The initiator writes messages 0 and 2, the responder message 1.
    return initiator_ ? (step_ == 0 || step_ == 2) : step_ == 1;
}

bool BitchatNoiseSession::complete()
{
    // advance sets complete_ while the third step is still running, so the ciphers and static keys
    // stay hidden until that operation has passed its last check and ended.
    return live() && complete_ && !inFlight_;
}

bool BitchatNoiseSession::expectsWrite()
{
    return live() && !complete_ && step_ < 3 && writersTurn();
}

BitchatNoiseCipher *BitchatNoiseSession::sendCipher()
{
    return complete() ? sendCipher_.get() : nullptr;
}

BitchatNoiseCipher *BitchatNoiseSession::receiveCipher()
{
    return complete() ? receiveCipher_.get() : nullptr;
}

std::optional<QByteArray> BitchatNoiseSession::localStatic()
{
    return complete() ? localStatic_ : std::nullopt;
}

std::optional<QByteArray> BitchatNoiseSession::remoteStatic()
{
    if (!complete() || !remoteStatic_) {
        return std::nullopt;
    }
    // Builds a separate copy of the bytes, so the caller's array shares no storage with the
    // session's.
    return QByteArray(remoteStatic_->constData(), remoteStatic_->size());
}

QCoro::Task<QByteArray> BitchatNoiseSession::writeMessage()
{
    co_return co_await operation(true, QByteArray());
}

QCoro::Task<QByteArray> BitchatNoiseSession::readMessage(QByteArray message)
{
    if (message.size() > maxHandshakeMessage) {
        raise<FormatError>("Bitchat handshake too large");
    }
    co_return co_await operation(false, std::move(message));
}

QCoro::Task<QByteArray> BitchatNoiseSession::operation(bool write, QByteArray message)
{
    // A refusal here leaves the session open. Errors inside the try block, a message out of turn
    // included, close it.
    if (closed_ || complete_ || step_ > 2 || inFlight_) {
        raise<StateError>("Bitchat handshake unavailable");
    }
    Completer<void> done;
    inFlight_ = done;
    QByteArray out;
    std::exception_ptr failure;
    try {
        check();
        // A close that arrives during this wait cannot take the engine away, because closeBody
        // waits for inFlight_; the check after the step then discards the result.
        co_await afterCurrentStep();
        out = write ? writeBody() : readBody(message);
        check();
    } catch (...) {
        failure = std::current_exception();
        crypto::cleanse(out);
        // A handshake cannot resume after a failed step. The teardown itself runs once done
        // completes below.
        close();
    }
    inFlight_.reset();
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return out;
}

QByteArray BitchatNoiseSession::writeBody()
{
    if (!writersTurn()) {
        raise<StateError>("Unexpected Bitchat Noise write");
    }
    QByteArray payload;
    // Only a session made by withPrologueForTesting sends a payload, and each one is used once;
    // otherwise the payload is empty.
    if (testSeam_ && testPayload_) {
        payload = std::move(*testPayload_);
        testPayload_.reset();
    }
    const int step = step_;
    QByteArray message;
    try {
        message = engine_->writeMessageNow(payload);
    } catch (const NoiseDhError &) {
        raise<FormatError>("Invalid Bitchat Noise DH");
    } catch (const ArgumentError &) {
        raise<ArgumentError>("Bitchat handshake message too large");
    }
    if (message.size() > maxHandshakeMessage) {
        crypto::cleanse(message);
        raise<ArgumentError>("Bitchat handshake message too large");
    }
    // Message 0 carries just the ephemeral key. Our static key goes out with the responder's
    // message 1 or the initiator's message 2.
    if (step > 0) {
        localStatic_ = staticKeys_->publicKey();
    }
    advance();
    return message;
}

QByteArray BitchatNoiseSession::readBody(const QByteArray &message)
{
    // The bound on step_ also protects the array index below.
    if (step_ > 2 || writersTurn()) {
        raise<StateError>("Unexpected Bitchat Noise read");
    }
    if (message.size() < minimumHandshake[step_]) {
        raise<FormatError>("Invalid Bitchat handshake length");
    }
    const int step = step_;
    QByteArray payload;
    try {
        payload = engine_->readMessageNow(message);
    } catch (const NoiseDhError &) {
        raise<FormatError>("Invalid Bitchat Noise DH");
    } catch (const NoiseAuthenticationError &) {
        raise<FormatError>("Invalid Bitchat ciphertext");
    }
    // The peer's static key arrives in message 1 for the initiator and in message 2 for the
    // responder.
    if (step > 0) {
        remoteStatic_ = engine_->remoteStatic();
    }
    advance();
    return payload;
}

void BitchatNoiseSession::advance()
{
    ++step_;
    if (step_ < 3) {
        return;
    }
    auto [send, receive] = engine_->takeSplitKeys();
    // The raw pointer holds because the session owns both ciphers and gives out plain pointers to
    // them, so they do not outlive it.
    const BitchatGuard owner = [this] { return live(); };
    sendCipher_ = std::make_unique<BitchatNoiseCipher>(std::move(send), owner, true);
    receiveCipher_ = std::make_unique<BitchatNoiseCipher>(std::move(receive), owner, true);
    complete_ = true;
}

Future<void> BitchatNoiseSession::close()
{
    closed_ = true;
    if (!closing_) {
        closing_ = share(closeBody());
    }
    return *closing_;
}

// The order matters: the handshake step still uses the engine, so it ends first. Each cipher then
// waits for its own operation. The lent key pairs are left as they are.
QCoro::Task<> BitchatNoiseSession::closeBody()
{
    if (inFlight_) {
        const Future<void> running = inFlight_->future();
        co_await running;
    }
    if (sendCipher_) {
        const Future<void> closed = sendCipher_->close();
        co_await closed;
    }
    if (receiveCipher_) {
        const Future<void> closed = receiveCipher_->close();
        co_await closed;
    }
    if (engine_) {
        engine_->destroy();
        engine_.reset();
    }
    remoteStatic_.reset();
    localStatic_.reset();
}

} // namespace wendl
