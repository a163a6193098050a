/*
 * Computes HMAC-SHA256 tags and HKDF-SHA256 output through OpenSSL's EVP_MAC and EVP_KDF
 * interfaces. Both functions borrow the shared algorithm handle from hmacMac() or hkdfKdf(),
 * create a context for the one call and describe their settings in an OSSL_PARAM list closed by an
 * end marker. An OpenSSL failure leaves as the StateError that check() and checkPtr() raise.
 */
#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

#include <openssl/core_names.h>

namespace wendl::crypto {

using namespace detail;

namespace {

// RFC 5869 §2.3: L <= 255 * HashLen.
constexpr qsizetype kHkdfMaxLength = 255 * kSha256Length;

// A mutable array because OSSL_PARAM_construct_utf8_string takes a plain char pointer; the size 0
// passed with it makes OpenSSL measure the string itself.
char kSha256Name[] = "SHA2-256";

// The parameter borrows the bytes instead of copying them, so the view must stay valid until the
// derivation has run.
OSSL_PARAM octets(const char *name, QByteArrayView bytes)
{
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char *>(bytesOf(bytes)),
                                             static_cast<std::size_t>(bytes.size()));
}

} // namespace

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    const MacCtxPtr ctx(checkPtr(EVP_MAC_CTX_new(hmacMac())));
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
        OSSL_PARAM_construct_end(),
    };
    // A non-null pointer even for an empty key: a null key means "keep the previous key".
    check(EVP_MAC_init(ctx.get(), bytesOf(key), static_cast<std::size_t>(key.size()), params));
    check(EVP_MAC_update(ctx.get(), bytesOf(data), static_cast<std::size_t>(data.size())));
    QByteArray mac(kSha256Length, Qt::Uninitialized);
    std::size_t length = 0;
    check(EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char *>(mac.data()), &length,
                        static_cast<std::size_t>(mac.size())));
    Q_ASSERT_X(length == kSha256Length, "hmacSha256", "an HMAC-SHA256 tag is 32 bytes");
    return mac;
}

SecretBytes hkdfSha256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info,
                       qsizetype length)
{
    if (length < 1 || length > kHkdfMaxLength) {
        throw ArgumentError(QStringLiteral("Invalid HKDF output length"));
    }
    const KdfCtxPtr ctx(checkPtr(EVP_KDF_CTX_new(hkdfKdf())));
    // Room for the longest list: digest, key, salt, info and the end marker. With salt and info
    // both empty, the marker lands in the third slot.
    OSSL_PARAM params[5];
    OSSL_PARAM *p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0);
    *p++ = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
    // An absent salt is HashLen zero bytes (RFC 5869 §2.2), which is what OpenSSL uses when none is set.
    if (!salt.isEmpty()) {
        *p++ = octets(OSSL_KDF_PARAM_SALT, salt);
    }
    if (!info.isEmpty()) {
        *p++ = octets(OSSL_KDF_PARAM_INFO, info);
    }
    *p = OSSL_PARAM_construct_end();
    SecretBytes out(static_cast<std::size_t>(length));
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params));
    return out;
}

} // namespace wendl::crypto
