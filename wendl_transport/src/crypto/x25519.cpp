/*
 * Creates X25519 key pairs, derives shared secrets and lets the private half be destroyed before
 * the object is. generate() draws random bytes and hands them to fromPrivateKey(), which stores
 * them and has OpenSSL compute the public key. destroy() empties the private bytes, and
 * holdsSecret() reads that emptiness as the sign of a destroyed pair, which sharedSecret() checks
 * before it derives anything.
 */
#include "crypto/crypto.h"
#include "crypto/key_destruction_p.h"
#include "crypto/openssl_handles.h"
#include "core/errors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace wendl::crypto {

using namespace detail;

struct X25519KeyPair::Private {
    SecretBytes privateKey;
    QByteArray publicKey;
    PkeyPtr key;
};

X25519KeyPair::X25519KeyPair(std::unique_ptr<Private> d)
    : d_(std::move(d))
{
}

X25519KeyPair::~X25519KeyPair() = default;
X25519KeyPair::X25519KeyPair(X25519KeyPair &&) noexcept = default;
X25519KeyPair &X25519KeyPair::operator=(X25519KeyPair &&) noexcept = default;

X25519KeyPair X25519KeyPair::fromPrivateKey(QByteArrayView privateKey)
{
    requireLength(privateKey, kX25519KeyLength, "X25519 private key");
    auto d = std::make_unique<Private>();
    d->privateKey = SecretBytes(privateKey);
    // OpenSSL copies the raw bytes, so from here the secret exists both in privateKey and inside
    // the EVP_PKEY.
    d->key.reset(checkPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, d->privateKey.data(), d->privateKey.size())));
    d->publicKey = QByteArray(kX25519KeyLength, Qt::Uninitialized);
    // Passed in as the buffer's capacity and overwritten with the number of bytes written.
    std::size_t length = static_cast<std::size_t>(d->publicKey.size());
    check(EVP_PKEY_get_raw_public_key(d->key.get(), reinterpret_cast<unsigned char *>(d->publicKey.data()), &length));
    Q_ASSERT_X(length == kX25519KeyLength, "X25519KeyPair", "an X25519 public key is 32 bytes");
    return X25519KeyPair(std::move(d));
}

X25519KeyPair X25519KeyPair::generate()
{
    const SecretBytes privateKey = SecretBytes::random(kX25519KeyLength);
    return fromPrivateKey(privateKey.view());
}

const SecretBytes &X25519KeyPair::privateKey() const
{
    return d_->privateKey;
}

QByteArray X25519KeyPair::publicKey() const
{
    return d_->publicKey;
}

std::optional<SecretBytes> X25519KeyPair::sharedSecret(QByteArrayView peerPublicKey) const
{
    // destroy() leaves the EVP_PKEY null, so the derivation below needs this check first. Using a
    // destroyed pair is a caller's mistake and throws, while an unusable peer key gives nullopt.
    if (!holdsSecret()) {
        raise<StateError>("Destroyed key pair");
    }
    if (peerPublicKey.size() != kX25519KeyLength) {
        return std::nullopt;
    }
    const PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublicKey),
                                                   static_cast<std::size_t>(peerPublicKey.size())));
    if (!peer) {
        ERR_clear_error();
        return std::nullopt;
    }
    const PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, d_->key.get(), nullptr)));
    check(EVP_PKEY_derive_init(ctx.get()));
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    SecretBytes secret(static_cast<std::size_t>(kX25519KeyLength));
    std::size_t length = secret.size();
    // OpenSSL already fails the derivation when the result is all zero; the explicit check below
    // keeps the refusal of low-order points (RFC 7748 §6.1) independent of the backend.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    static const std::uint8_t zeros[kX25519KeyLength] = {};
    // CRYPTO_memcmp returns 0 for equal buffers and takes the same time wherever they differ, so
    // the test reveals nothing about the secret.
    if (CRYPTO_memcmp(secret.data(), zeros, secret.size()) == 0) {
        return std::nullopt;
    }
    return secret;
}

void X25519KeyPair::destroy()
{
    // A moved-from pair has nothing to destroy. After a refusal the secret stays in place and
    // holdsSecret() remains true, which is how a caller can notice it.
    if (!d_ || keyDestructionRefused()) {
        return;
    }
    // Both copies of the secret have to go; the public key is kept, so publicKey() still works
    // afterwards.
    d_->privateKey.wipe();
    d_->key.reset();
}

bool X25519KeyPair::holdsSecret() const
{
    // The null check makes a moved-from pair report false instead of dereferencing nothing.
    return d_ && !d_->privateKey.empty();
}

} // namespace wendl::crypto
