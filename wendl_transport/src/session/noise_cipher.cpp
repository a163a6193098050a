/*
 * Seals and opens messages with ChaCha20-Poly1305 under one key, taking the nonce from a counter.
 * encryptNow and decryptNow run under a Guard, which refuses overlapping use and destroys the
 * cipher when an exception leaves the operation; the counter advances only after success. openAt
 * takes its nonce from the caller and changes no state. The coroutine forms only wrap the direct
 * ones.
 */
#include "session/noise_cipher.h"

#include "core/errors.h"
#include "crypto/crypto.h"

#include <cstring>

namespace wendl {

// Marks the cipher busy for one operation; leaving by an exception destroys it.
class NoiseCipher::Guard {
public:
    explicit Guard(NoiseCipher &cipher) : cipher_(cipher)
    {
        if (cipher.busy_ || cipher.destroyed_) {
            // A throwing constructor means the destructor never runs, so a refused call does not
            // clear the busy flag of the operation in progress.
            throw StateError(QStringLiteral("Noise cipher unavailable"));
        }
        cipher.busy_ = true;
        exceptions_ = std::uncaught_exceptions();
    }
    ~Guard()
    {
        cipher_.busy_ = false;
        // Compared with the count at entry, not with zero: an operation that runs and succeeds
        // during the unwinding of another exception starts and ends at 1 and keeps the cipher.
        if (std::uncaught_exceptions() > exceptions_) {
            cipher_.destroy();
        }
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    NoiseCipher &cipher_;
    int exceptions_ = 0;
};

NoiseCipher::NoiseCipher(QByteArrayView key) : key_(key)
{
    if (key.size() != crypto::kChaChaKeyLength) {
        throw ArgumentError(QStringLiteral("Invalid Noise key length"));
    }
    aead_ = std::make_unique<crypto::ChaChaPolyContext>(key);
}

NoiseCipher::~NoiseCipher() = default;

void NoiseCipher::nonceBytes(char out[12]) const
{
    // Stops before the counter could wrap to 0 and repeat a nonce under the same key. Thrown under
    // a guard, it also destroys the cipher.
    if (n_ == reservedNonce) {
        throw StateError(QStringLiteral("Noise nonce exhausted"));
    }
    std::memset(out, 0, 4);
    // Four zero bytes, then the counter in little-endian order: 258 gives 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) {
        out[4 + i] = char((n_ >> (8 * i)) & 0xff);
    }
}

QByteArray NoiseCipher::encryptNow(QByteArrayView plaintext, QByteArrayView aad)
{
    // Checked before the guard: an oversized write is the caller's mistake, not a broken link.
    if (plaintext.size() > maxPlaintext) {
        throw ArgumentError(QStringLiteral("Noise packet too large"));
    }
    Guard guard(*this);
    char nonce[12];
    nonceBytes(nonce);
    QByteArray out = aead_->seal(QByteArrayView(nonce, 12), plaintext, aad);
    ++n_;
    return out;
}

QByteArray NoiseCipher::decryptNow(QByteArrayView ciphertext, QByteArrayView aad,
                                   std::optional<std::int64_t> nonce)
{
    Guard guard(*this);
    if (nonce) {
        // Checked before the cast, which would turn -1 into the reserved top value.
        if (*nonce < 0) {
            throw FormatError(QStringLiteral("Invalid Noise nonce"));
        }
        n_ = std::uint64_t(*nonce);
    }
    // Exactly 16 bytes is allowed: a tag alone, for an empty plaintext.
    if (ciphertext.size() < tagLength || ciphertext.size() > maxCiphertext) {
        throw FormatError(QStringLiteral("Invalid Noise ciphertext length"));
    }
    char nonceData[12];
    nonceBytes(nonceData);
    std::optional<QByteArray> plaintext =
        aead_->open(QByteArrayView(nonceData, 12), ciphertext, aad);
    if (!plaintext) {
        throw FormatError(QStringLiteral("Invalid Noise ciphertext"));
    }
    ++n_;
    return std::move(*plaintext);
}

std::optional<QByteArray> NoiseCipher::openAt(QByteArrayView ciphertext, QByteArrayView aad,
                                              std::uint64_t nonce) const
{
    if (busy_ || destroyed_) {
        throw StateError(QStringLiteral("Noise cipher unavailable"));
    }
    if (nonce == reservedNonce || ciphertext.size() < tagLength ||
        ciphertext.size() > maxCiphertext) {
        return std::nullopt;
    }
    // Same layout as nonceBytes, but built from the argument so that the counter is not involved.
    char nonceData[12] = {};
    for (int i = 0; i < 8; ++i) {
        nonceData[4 + i] = char((nonce >> (8 * i)) & 0xff);
    }
    return aead_->open(QByteArrayView(nonceData, 12), ciphertext, aad);
}

QCoro::Task<QByteArray> NoiseCipher::encrypt(QByteArray plaintext, QByteArray aad)
{
    co_return encryptNow(plaintext, aad);
}

QCoro::Task<QByteArray> NoiseCipher::decrypt(QByteArray ciphertext, QByteArray aad,
                                             std::optional<std::int64_t> nonce)
{
    co_return decryptNow(ciphertext, aad, nonce);
}

void NoiseCipher::destroy()
{
    // Each use of aead_ first checks this flag, which keeps the released context from being
    // dereferenced.
    destroyed_ = true;
    key_.wipe();
    aead_.reset();
}

} // namespace wendl
