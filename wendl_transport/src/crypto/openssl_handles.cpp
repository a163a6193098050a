/*
 * Gives the crypto wrapper its common failure path and its algorithm objects. Each getter fetches
 * its algorithm on the first call into a function-local static and lends out the raw pointer,
 * which callers must not free.
 */
#include "crypto/openssl_handles.h"

#include <openssl/err.h>

namespace wendl::crypto::detail {

void throwBackendFailure()
{
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // failure of a later call.
    ERR_clear_error();
    throw StateError(QStringLiteral("Cryptographic operation failed"));
}

void requireLength(QByteArrayView bytes, qsizetype expected, const char *what)
{
    if (bytes.size() != expected) {
        throw ArgumentError(QStringLiteral("Invalid %1 length").arg(QLatin1StringView(what)));
    }
}

const EVP_MD *sha256Md()
{
    // If the fetch fails, checkPtr throws before the static is initialised, so the next call tries
    // again.
    static const MdPtr md(checkPtr(EVP_MD_fetch(nullptr, "SHA2-256", nullptr)));
    return md.get();
}

const EVP_CIPHER *chachaPolyCipher()
{
    static const CipherPtr cipher(checkPtr(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)));
    return cipher.get();
}

const EVP_CIPHER *aes256GcmCipher()
{
    static const CipherPtr cipher(checkPtr(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)));
    return cipher.get();
}

EVP_MAC *hmacMac()
{
    static const MacPtr mac(checkPtr(EVP_MAC_fetch(nullptr, "HMAC", nullptr)));
    return mac.get();
}

EVP_KDF *hkdfKdf()
{
    static const KdfPtr kdf(checkPtr(EVP_KDF_fetch(nullptr, "HKDF", nullptr)));
    return kdf.get();
}

} // namespace wendl::crypto::detail
