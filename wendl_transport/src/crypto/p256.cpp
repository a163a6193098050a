/*
 * Builds P-256 key pairs, derives ECDH secrets and expands compressed points. Both fromSeed() and
 * generate() end in fromPrivateKey(), which checks the scalar's range, computes the public point
 * and fills the private state, so the pairs from all three share the same checks. Bad input of our
 * own throws, whereas a peer key or compressed point that cannot be used gives nullopt. The group
 * object is created once and shared by the functions that need curve arithmetic.
 */
#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

namespace wendl::crypto {

using namespace detail;

namespace {

char kCurveName[] = "prime256v1";

const EC_GROUP *p256Group()
{
    static const EcGroupPtr group(checkPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)));
    return group.get();
}

// An EVP_PKEY on P-256 from an uncompressed public point and, for our own key, the private scalar.
PkeyPtr makeKey(QByteArrayView publicPoint, const BIGNUM *privateScalar)
{
    const ParamBldPtr builder(checkPtr(OSSL_PARAM_BLD_new()));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0));
    // The builder keeps pointers to the point and the scalar until OSSL_PARAM_BLD_to_param copies
    // them, so both must outlive that call.
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, bytesOf(publicPoint),
                                           static_cast<std::size_t>(publicPoint.size())));
    if (privateScalar != nullptr) {
        check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar));
    }
    const ParamsPtr params(checkPtr(OSSL_PARAM_BLD_to_param(builder.get())));
    const PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
    check(EVP_PKEY_fromdata_init(ctx.get()));
    EVP_PKEY *key = nullptr;
    // The selection must match what was pushed: a key pair when there is a scalar, otherwise the
    // public part alone.
    const int selection = privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    // A refusal gives null instead of an exception because the point may come from a peer.
    // sharedSecret() turns null into nullopt, while fromPrivateKey() treats it as a backend
    // failure, having computed the point itself.
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return PkeyPtr(key);
}

// The 65-byte SEC 1 form 04||X||Y of a point of the curve.
QByteArray uncompressed(const EC_POINT *point, BN_CTX *bnCtx)
{
    QByteArray bytes(kP256PublicKeyLength, Qt::Uninitialized);
    const std::size_t written =
        EC_POINT_point2oct(p256Group(), point, POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char *>(bytes.data()), static_cast<std::size_t>(bytes.size()),
                           bnCtx);
    // EC_POINT_point2oct returns the number of bytes written and 0 on failure, so one comparison
    // covers both an error and an unexpected length.
    if (written != kP256PublicKeyLength) {
        throwBackendFailure();
    }
    return bytes;
}

} // namespace

// The private scalar is held twice: as raw bytes for privateKey() and inside the EVP_PKEY that
// sharedSecret() derives with.
struct P256KeyPair::Private {
    SecretBytes privateKey;
    QByteArray publicKey;
    PkeyPtr key;
};

P256KeyPair::P256KeyPair(std::unique_ptr<Private> d)
    : d_(std::move(d))
{
}

// Defaulted here because destroying or replacing a unique_ptr to Private needs the complete type.
P256KeyPair::~P256KeyPair() = default;
P256KeyPair::P256KeyPair(P256KeyPair &&) noexcept = default;
P256KeyPair &P256KeyPair::operator=(P256KeyPair &&) noexcept = default;

P256KeyPair P256KeyPair::fromPrivateKey(QByteArrayView privateKey)
{
    requireLength(privateKey, kP256PrivateKeyLength, "P-256 private key");
    const EC_GROUP *group = p256Group();
    // BnPtr releases through BN_clear_free, so the scalar is wiped on every way out, including the
    // throws below.
    const BnPtr scalar(checkPtr(BN_secure_new()));
    checkPtr(BN_bin2bn(bytesOf(privateKey), static_cast<int>(privateKey.size()), scalar.get()));
    // SEC 1 §3.2.1: the private key is an integer in [1, n-1].
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
        throw ArgumentError(QStringLiteral("Invalid P-256 private key"));
    }

    const BnCtxPtr bnCtx(checkPtr(BN_CTX_secure_new()));
    const EcPointPtr point(checkPtr(EC_POINT_new(group)));
    // With the point and its factor null, this computes scalar times the curve's generator, which
    // is the public key.
    check(EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()));
    const QByteArray publicKey = uncompressed(point.get(), bnCtx.get());

    auto d = std::make_unique<Private>();
    d->privateKey = SecretBytes(privateKey);
    d->publicKey = publicKey;
    d->key = makeKey(publicKey, scalar.get());
    if (!d->key) {
        throwBackendFailure();
    }
    return P256KeyPair(std::move(d));
}

// Deterministic: the same seed gives the same pair, so changing the HMAC input or the counter's
// start would change the derived keys.
P256KeyPair P256KeyPair::fromSeed(QByteArrayView seed)
{
    requireLength(seed, kP256SeedLength, "P-256 seed");
    const BIGNUM *order = EC_GROUP_get0_order(p256Group());
    const BnPtr candidate(checkPtr(BN_secure_new()));
    // A candidate is out of range with probability below 2^-32, so the loop ends at once in
    // practice; the counter bounds it anyway.
    for (int counter = 0; counter < 256; ++counter) {
        // The counter is the whole HMAC message, as one byte: the first try authenticates 0x00,
        // the next 0x01, up to 0xFF for 255.
        const char block[1] = {static_cast<char>(counter)};
        QByteArray bytes = hmacSha256(seed, QByteArrayView(block, 1));
        checkPtr(BN_bin2bn(bytesOf(bytes), static_cast<int>(bytes.size()), candidate.get()));
        // The same range test as in fromPrivateKey(), made here so that an unsuitable candidate
        // leads to another try instead of an ArgumentError.
        const bool valid = !BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), order) < 0;
        if (valid) {
            P256KeyPair pair = fromPrivateKey(bytes);
            // The pair has its own copy of the scalar by now, so the temporary can be wiped.
            OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
            return pair;
        }
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    throwBackendFailure();
}

P256KeyPair P256KeyPair::generate()
{
    const PkeyPtr key(checkPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName)));
    BIGNUM *raw = nullptr;
    // With raw null on entry, OpenSSL allocates the number and the caller owns it; BnPtr takes it
    // over on the next line.
    check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw));
    const BnPtr scalar(raw);
    SecretBytes privateKey(static_cast<std::size_t>(kP256PrivateKeyLength));
    // Pads on the left to the full length. A scalar that fits in 31 bytes still yields 32, with a
    // leading 0x00, where an unpadded export would come out short and fail the length check.
    if (BN_bn2binpad(scalar.get(), privateKey.data(), static_cast<int>(privateKey.size())) != kP256PrivateKeyLength) {
        throwBackendFailure();
    }
    return fromPrivateKey(privateKey.view());
}

const SecretBytes &P256KeyPair::privateKey() const
{
    return d_->privateKey;
}

QByteArray P256KeyPair::publicKey() const
{
    return d_->publicKey;
}

std::optional<SecretBytes> P256KeyPair::sharedSecret(QByteArrayView peerPublicKey) const
{
    // Only the uncompressed form (0x04 || X || Y) is accepted; decoding checks the point is on the curve.
    if (peerPublicKey.size() != kP256PublicKeyLength || peerPublicKey[0] != '\x04') {
        return std::nullopt;
    }
    const PkeyPtr peer = makeKey(peerPublicKey, nullptr);
    if (!peer) {
        return std::nullopt;
    }
    const PkeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, d_->key.get(), nullptr)));
    check(EVP_PKEY_derive_init(ctx.get()));
    // The last argument asks OpenSSL to validate the peer's public key before accepting it.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    SecretBytes secret(32);
    // In: the capacity of the buffer. Out: the number of bytes written, which must fill it
    // completely. The result is the raw X coordinate of the shared point, with no key derivation
    // applied.
    std::size_t length = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return secret;
}

std::optional<QByteArray> p256DecompressPoint(QByteArrayView compressed)
{
    // The prefix carries the parity of Y, 0x02 for even and 0x03 for odd; decoding solves the
    // curve equation for Y and fails when no point has the given X.
    if (compressed.size() != kP256CompressedPointLength || (compressed[0] != '\x02' && compressed[0] != '\x03')) {
        return std::nullopt;
    }
    const EC_GROUP *group = p256Group();
    const BnCtxPtr bnCtx(checkPtr(BN_CTX_new()));
    const EcPointPtr point(checkPtr(EC_POINT_new(group)));
    if (EC_POINT_oct2point(group, point.get(), bytesOf(compressed), static_cast<std::size_t>(compressed.size()),
                           bnCtx.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return uncompressed(point.get(), bnCtx.get());
}

} // namespace wendl::crypto
