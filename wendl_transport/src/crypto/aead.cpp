#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <climits>

namespace wendl::crypto {

using namespace detail;

namespace {

enum class Direction { Seal, Open };

// One AEAD pass over `input`; EVP_CipherUpdate takes int lengths, so long inputs go in chunks.
void feed(EVP_CIPHER_CTX *ctx, QByteArrayView input, unsigned char *out)
{
    const unsigned char *in = bytesOf(input);
    qsizetype remaining = input.size();
    while (remaining > 0) {
        const int chunk = remaining > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(remaining);
        int written = 0;
        check(EVP_CipherUpdate(ctx, out, &written, in, chunk));
        in += chunk;
        remaining -= chunk;
        if (out != nullptr) {
            out += written;
        }
    }
}

CipherCtxPtr start(const EVP_CIPHER *cipher, Direction direction, QByteArrayView key, QByteArrayView iv,
                   QByteArrayView associatedData)
{
    CipherCtxPtr ctx(checkPtr(EVP_CIPHER_CTX_new()));
    const int encrypt = direction == Direction::Seal ? 1 : 0;
    std::size_t ivLength = static_cast<std::size_t>(iv.size());
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLength),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt, params));
    check(EVP_CipherInit_ex2(ctx.get(), nullptr, bytesOf(key), bytesOf(iv), encrypt, nullptr));
    // Associated data goes in with a null output buffer.
    feed(ctx.get(), associatedData, nullptr);
    return ctx;
}

QByteArray seal(const EVP_CIPHER *cipher, QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext,
                QByteArrayView associatedData)
{
    const CipherCtxPtr ctx = start(cipher, Direction::Seal, key, iv, associatedData);
    QByteArray out(plaintext.size() + kAeadTagLength, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    feed(ctx.get(), plaintext, bytes);
    int written = 0;
    check(EVP_EncryptFinal_ex(ctx.get(), bytes + plaintext.size(), &written));
    Q_ASSERT_X(written == 0, "aead seal", "stream AEAD modes buffer nothing");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, bytes + plaintext.size()));
    return out;
}

std::optional<QByteArray> open(const EVP_CIPHER *cipher, QByteArrayView key, QByteArrayView iv,
                               QByteArrayView ciphertextAndTag, QByteArrayView associatedData)
{
    if (ciphertextAndTag.size() < kAeadTagLength) {
        return std::nullopt;
    }
    const qsizetype ciphertextLength = ciphertextAndTag.size() - kAeadTagLength;
    const QByteArrayView ciphertext = ciphertextAndTag.first(ciphertextLength);
    QByteArray tag = ciphertextAndTag.sliced(ciphertextLength).toByteArray();

    const CipherCtxPtr ctx = start(cipher, Direction::Open, key, iv, associatedData);
    QByteArray out(ciphertextLength, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    feed(ctx.get(), ciphertext, bytes);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag.data()));
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), bytes + ciphertextLength, &written) != 1) {
        // Release nothing of an unauthenticated plaintext.
        OPENSSL_cleanse(out.data(), static_cast<std::size_t>(out.size()));
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

void requireChaChaSizes(QByteArrayView key, QByteArrayView nonce)
{
    requireLength(key, kChaChaKeyLength, "ChaCha20-Poly1305 key");
    requireLength(nonce, kChaChaNonceLength, "ChaCha20-Poly1305 nonce");
}

void requireGcmSizes(QByteArrayView key, QByteArrayView iv)
{
    requireLength(key, kAes256KeyLength, "AES-256-GCM key");
    if (iv.isEmpty()) {
        throw ArgumentError(QStringLiteral("Invalid AES-256-GCM IV length"));
    }
}

} // namespace

QByteArray chachaPolySeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                          QByteArrayView associatedData)
{
    requireChaChaSizes(key, nonce);
    return seal(chachaPolyCipher(), key, nonce, plaintext, associatedData);
}

std::optional<QByteArray> chachaPolyOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                                         QByteArrayView associatedData)
{
    requireChaChaSizes(key, nonce);
    return open(chachaPolyCipher(), key, nonce, ciphertextAndTag, associatedData);
}

QByteArray aes256GcmSeal(QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext,
                         QByteArrayView associatedData)
{
    requireGcmSizes(key, iv);
    return seal(aes256GcmCipher(), key, iv, plaintext, associatedData);
}

std::optional<QByteArray> aes256GcmOpen(QByteArrayView key, QByteArrayView iv, QByteArrayView ciphertextAndTag,
                                        QByteArrayView associatedData)
{
    requireGcmSizes(key, iv);
    return open(aes256GcmCipher(), key, iv, ciphertextAndTag, associatedData);
}

} // namespace wendl::crypto
