#pragma once

// Internal to the crypto wrapper: owning handles for OpenSSL objects and the shared checks.
// Never include this header outside wendl_transport/src/crypto/.

#include "core/errors.h"

#include <QByteArrayView>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>

namespace wendl::crypto::detail {

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const noexcept { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// An OpenSSL call that can only fail on exhausted memory or a broken installation.
[[noreturn]] void throwBackendFailure();

inline void check(int result)
{
    if (result != 1) {
        throwBackendFailure();
    }
}

template <typename T>
T *checkPtr(T *p)
{
    if (p == nullptr) {
        throwBackendFailure();
    }
    return p;
}

// Throws ArgumentError("Invalid <what> length") unless `bytes` has exactly `expected` bytes.
void requireLength(QByteArrayView bytes, qsizetype expected, const char *what);

inline const unsigned char *bytesOf(QByteArrayView view)
{
    // OpenSSL treats a null pointer as "absent" in places where an empty input is meant.
    static const unsigned char empty = 0;
    return view.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(view.data());
}

inline unsigned char *bytesOf(std::uint8_t *p)
{
    return reinterpret_cast<unsigned char *>(p);
}

// Algorithms fetched once per process from the default library context.
const EVP_MD *sha256Md();
const EVP_CIPHER *chachaPolyCipher();
const EVP_CIPHER *aes256GcmCipher();
EVP_MAC *hmacMac();
EVP_KDF *hkdfKdf();

} // namespace wendl::crypto::detail
