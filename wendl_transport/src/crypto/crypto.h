#pragma once

// The one wrapper over OpenSSL 3. No other code includes an OpenSSL header.
// Misuse of sizes (a 31-byte key, a 13-byte nonce) throws ArgumentError("Invalid <what> length");
// authentication failures are ordinary results (std::nullopt / false), since they come from peers.

#include "crypto/random.h"
#include "crypto/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

namespace wendl::crypto {

inline constexpr qsizetype kEd25519SeedLength = 32;
inline constexpr qsizetype kEd25519PublicKeyLength = 32;
inline constexpr qsizetype kEd25519SignatureLength = 64;
inline constexpr qsizetype kX25519KeyLength = 32;
inline constexpr qsizetype kChaChaKeyLength = 32;
inline constexpr qsizetype kChaChaNonceLength = 12;
inline constexpr qsizetype kAeadTagLength = 16;
inline constexpr qsizetype kSha256Length = 32;
inline constexpr qsizetype kAes256KeyLength = 32;
inline constexpr qsizetype kP256PrivateKeyLength = 32;
inline constexpr qsizetype kP256PublicKeyLength = 65; // uncompressed SEC1 point 04||X||Y
inline constexpr qsizetype kP256CompressedPointLength = 33; // compressed SEC1 point 02/03||X
inline constexpr qsizetype kP256SeedLength = 32;

// ---- Ed25519 (RFC 8032) ------------------------------------------------------------------------

class Ed25519KeyPair {
public:
    // From a 32-byte seed (the RFC 8032 "secret key").
    static Ed25519KeyPair fromSeed(QByteArrayView seed);
    static Ed25519KeyPair generate();
    ~Ed25519KeyPair();
    Ed25519KeyPair(Ed25519KeyPair &&) noexcept;
    Ed25519KeyPair &operator=(Ed25519KeyPair &&) noexcept;

    const SecretBytes &seed() const;
    QByteArray publicKey() const;              // 32 bytes
    // 64 bytes; StateError "Destroyed key pair" once the secret is gone.
    QByteArray sign(QByteArrayView message) const;

    // Cleanses the seed and frees the native key; the public key stays readable. Idempotent.
    void destroy();
    bool holdsSecret() const;

private:
    struct Private;
    explicit Ed25519KeyPair(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d_;
};

// False for a bad signature, a malformed key or wrong lengths (all come from peers).
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// ---- X25519 (RFC 7748) -------------------------------------------------------------------------

class X25519KeyPair {
public:
    static X25519KeyPair fromPrivateKey(QByteArrayView privateKey);
    static X25519KeyPair generate();
    ~X25519KeyPair();
    X25519KeyPair(X25519KeyPair &&) noexcept;
    X25519KeyPair &operator=(X25519KeyPair &&) noexcept;

    const SecretBytes &privateKey() const;
    QByteArray publicKey() const; // 32 bytes

    // The shared secret with a peer's 32-byte public key; std::nullopt when the result is all
    // zero (a low-order point) or the peer key has the wrong length. StateError "Destroyed key
    // pair" once the secret is gone.
    std::optional<SecretBytes> sharedSecret(QByteArrayView peerPublicKey) const;

    // Cleanses the private key and frees the native key; the public key stays readable.
    // Idempotent.
    void destroy();
    bool holdsSecret() const;

private:
    struct Private;
    explicit X25519KeyPair(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d_;
};

// Test seam: the next `count` destroy() calls of any key pair leave its secret in place, as a
// key holder that could not overwrite it would.
void failKeyDestructionsForTesting(int count);

// ---- AEAD --------------------------------------------------------------------------------------

// ChaCha20-Poly1305 (RFC 8439): returns ciphertext || 16-byte tag.
QByteArray chachaPolySeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                          QByteArrayView associatedData = {});
// std::nullopt when the tag does not verify or the input is shorter than a tag.
std::optional<QByteArray> chachaPolyOpen(QByteArrayView key, QByteArrayView nonce,
                                         QByteArrayView ciphertextAndTag,
                                         QByteArrayView associatedData = {});
// The same open without a second buffer: on success `ciphertextAndTag` holds the plaintext; on
// false (tag mismatch, shorter than a tag) it is left empty.
bool chachaPolyOpenInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray &ciphertextAndTag,
                           QByteArrayView associatedData = {});

// ChaCha20-Poly1305 under one key for many messages: the key is set up once in a cipher context
// and each call re-initialises only the nonce. Results equal chachaPolySeal/chachaPolyOpen. Not
// for concurrent use; destroying it cleanses the key material.
class ChaChaPolyContext {
public:
    explicit ChaChaPolyContext(QByteArrayView key);
    ~ChaChaPolyContext();
    ChaChaPolyContext(const ChaChaPolyContext &) = delete;
    ChaChaPolyContext &operator=(const ChaChaPolyContext &) = delete;

    QByteArray seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView associatedData = {});
    // head || seal(nonce, plaintext, associatedData), built in one buffer.
    QByteArray sealAfter(QByteArrayView head, QByteArrayView nonce, QByteArrayView plaintext,
                         QByteArrayView associatedData = {});
    std::optional<QByteArray> open(QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                                   QByteArrayView associatedData = {});

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

// AES-256-GCM (NIST SP 800-38D): any non-empty IV length; returns ciphertext || 16-byte tag.
QByteArray aes256GcmSeal(QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext,
                         QByteArrayView associatedData = {});
std::optional<QByteArray> aes256GcmOpen(QByteArrayView key, QByteArrayView iv,
                                        QByteArrayView ciphertextAndTag,
                                        QByteArrayView associatedData = {});

// ---- Hashes and key derivation -----------------------------------------------------------------

QByteArray sha256(QByteArrayView data);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;
    // A copy of the running state, so a common prefix is hashed once for many inputs.
    Sha256(const Sha256 &other);
    Sha256 &operator=(const Sha256 &other);
    void update(QByteArrayView data);
    QByteArray finish(); // 32 bytes; the object may not be updated afterwards

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);
// HKDF-SHA256 (RFC 5869); length at most 255 * 32.
SecretBytes hkdfSha256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info,
                       qsizetype length);

// ---- P-256 ECDH --------------------------------------------------------------------------------

class P256KeyPair {
public:
    static P256KeyPair fromPrivateKey(QByteArrayView privateKey); // 32-byte big-endian scalar
    // The key pair a 32-byte seed determines: the first HMAC-SHA256(seed, counter) output that is
    // a valid scalar (SEC 1 §3.2.1), so one seed always gives the same pair.
    static P256KeyPair fromSeed(QByteArrayView seed);
    static P256KeyPair generate();
    ~P256KeyPair();
    P256KeyPair(P256KeyPair &&) noexcept;
    P256KeyPair &operator=(P256KeyPair &&) noexcept;

    const SecretBytes &privateKey() const;
    QByteArray publicKey() const; // 65-byte uncompressed point
    // The 32-byte x coordinate of the shared point; std::nullopt for a point not on the curve.
    std::optional<SecretBytes> sharedSecret(QByteArrayView peerPublicKey) const;

private:
    struct Private;
    explicit P256KeyPair(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d_;
};

// The uncompressed point (04||X||Y) of a compressed one (SEC 1 §2.3.4); std::nullopt when the
// bytes are not a point of P-256 (wrong length or prefix, X without a square root, X >= p).
std::optional<QByteArray> p256DecompressPoint(QByteArrayView compressed);

// ---- Comparison --------------------------------------------------------------------------------

// Constant-time for equal lengths; different lengths compare unequal.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

} // namespace wendl::crypto
