/*
 * Makes Ed25519 key pairs from a 32-byte seed, signs with them and checks signatures. The seed,
 * the public key derived from it and the OpenSSL key object are set together in fromSeed, which
 * generate also goes through. After destroy the seed and key object are gone while the public key
 * remains, and sign asks holdsSecret before touching the key. Verification needs no key pair and
 * goes through the process-wide key cache.
 */
#include "crypto/crypto.h"
#include "crypto/ed25519_verify_keys.h"
#include "crypto/key_destruction_p.h"
#include "crypto/openssl_handles.h"
#include "core/errors.h"

namespace wendl::crypto {

using namespace detail;

struct Ed25519KeyPair::Private {
    SecretBytes seed;
    QByteArray publicKey;
    PkeyPtr key;
};

Ed25519KeyPair::Ed25519KeyPair(std::unique_ptr<Private> d)
    : d_(std::move(d))
{
}

Ed25519KeyPair::~Ed25519KeyPair() = default;
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair &&) noexcept = default;
Ed25519KeyPair &Ed25519KeyPair::operator=(Ed25519KeyPair &&) noexcept = default;

Ed25519KeyPair Ed25519KeyPair::fromSeed(QByteArrayView seed)
{
    requireLength(seed, kEd25519SeedLength, "Ed25519 seed");
    auto d = std::make_unique<Private>();
    d->seed = SecretBytes(seed);
    d->key.reset(checkPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, d->seed.data(), d->seed.size())));
    d->publicKey = QByteArray(kEd25519PublicKeyLength, Qt::Uninitialized);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // assertion afterwards.
    std::size_t length = static_cast<std::size_t>(d->publicKey.size());
    check(EVP_PKEY_get_raw_public_key(d->key.get(), reinterpret_cast<unsigned char *>(d->publicKey.data()), &length));
    Q_ASSERT_X(length == kEd25519PublicKeyLength, "Ed25519KeyPair", "an Ed25519 public key is 32 bytes");
    return Ed25519KeyPair(std::move(d));
}

Ed25519KeyPair Ed25519KeyPair::generate()
{
    const SecretBytes seed = SecretBytes::random(kEd25519SeedLength);
    return fromSeed(seed.view());
}

const SecretBytes &Ed25519KeyPair::seed() const
{
    return d_->seed;
}

QByteArray Ed25519KeyPair::publicKey() const
{
    return d_->publicKey;
}

QByteArray Ed25519KeyPair::sign(QByteArrayView message) const
{
    // Also catches a moved-from pair, whose d_ is null and must not be dereferenced below.
    if (!holdsSecret()) {
        raise<StateError>("Destroyed key pair");
    }
    // Ed25519 is one-shot (RFC 8032 §5.1.6 hashes the message twice), so no digest is named.
    const MdCtxPtr ctx(checkPtr(EVP_MD_CTX_new()));
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, d_->key.get(), nullptr));
    QByteArray signature(kEd25519SignatureLength, Qt::Uninitialized);
    std::size_t length = static_cast<std::size_t>(signature.size());
    check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, bytesOf(message),
                         static_cast<std::size_t>(message.size())));
    Q_ASSERT_X(length == kEd25519SignatureLength, "Ed25519KeyPair::sign", "an Ed25519 signature is 64 bytes");
    return signature;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    return Ed25519VerifyKeys::shared().verify(publicKey, message, signature);
}

void Ed25519KeyPair::destroy()
{
    // A moved-from pair has nothing to wipe and returns before the refusal is consulted. When
    // refused, seed and key both stay, so holdsSecret remains true and sign keeps working.
    if (!d_ || keyDestructionRefused()) {
        return;
    }
    d_->seed.wipe();
    d_->key.reset();
}

bool Ed25519KeyPair::holdsSecret() const
{
    // An empty seed is the mark of a destroyed pair; the key object is not consulted.
    return d_ && !d_->seed.empty();
}

} // namespace wendl::crypto
