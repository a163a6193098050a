#pragma once

#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace wendl {

// One direction's Noise cipher state (ChaChaPoly): a 32-byte key and a 64-bit nonce counter.
// One bad message destroys it: a failed check or authentication inside an operation destroys the
// key before the error is passed on, and every later call fails with "Noise cipher unavailable".
// Only an oversized plaintext is refused without destroying it: it is the local writer's mistake.
class NoiseCipher {
public:
    static constexpr qsizetype maxCiphertext = 65535;
    static constexpr qsizetype tagLength = 16;
    static constexpr qsizetype maxPlaintext = maxCiphertext - tagLength; // 65519
    // Noise reserves the top counter value.
    static constexpr std::uint64_t reservedNonce = UINT64_MAX;

    explicit NoiseCipher(QByteArrayView key); // copies the 32 key bytes
    ~NoiseCipher();
    NoiseCipher(const NoiseCipher &) = delete;
    NoiseCipher &operator=(const NoiseCipher &) = delete;

    // Ciphertext || tag under the current counter, then the counter advances.
    QCoro::Task<QByteArray> encrypt(QByteArray plaintext, QByteArray aad = {});
    // With `nonce` (datagrams), the counter first takes that value; afterwards it is the used
    // nonce plus one. An authentication failure raises FormatError "Invalid Noise ciphertext".
    QCoro::Task<QByteArray> decrypt(QByteArray ciphertext, QByteArray aad = {},
                                    std::optional<std::int64_t> nonce = std::nullopt);

    // The same operations without a coroutine frame (they never wait).
    QByteArray encryptNow(QByteArrayView plaintext, QByteArrayView aad = {});
    QByteArray decryptNow(QByteArrayView ciphertext, QByteArrayView aad = {},
                          std::optional<std::int64_t> nonce = std::nullopt);

    // Opens a datagram sealed at `nonce` without moving the counter. A failed authentication, the
    // reserved nonce or a bad length gives none and leaves the cipher intact: datagrams cross
    // untrusted relays, and one forged frame must not end the direction. StateError "Noise cipher
    // unavailable" once destroyed.
    std::optional<QByteArray> openAt(QByteArrayView ciphertext, QByteArrayView aad,
                                     std::uint64_t nonce) const;

    void destroy(); // idempotent; zero-fills the key
    bool isDestroyed() const { return destroyed_; }

    std::uint64_t nonce() const { return n_; }
    // Moves the counter (restoring a state, or tests at the end of the range).
    void setNonce(std::uint64_t n) { n_ = n; }

private:
    class Guard;
    void nonceBytes(char out[12]) const;

    crypto::SecretBytes key_;
    // The key set up once for every message of the direction; gone once destroyed.
    std::unique_ptr<crypto::ChaChaPolyContext> aead_;
    std::uint64_t n_ = 0;
    bool busy_ = false;
    bool destroyed_ = false;
};

} // namespace wendl
