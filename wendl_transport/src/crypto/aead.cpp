#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <exception>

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

// A context for `cipher` under `key`, its IV length fixed to `ivLength`; each message then
// re-initialises only the IV.
CipherCtxPtr keyed(const EVP_CIPHER *cipher, QByteArrayView key, qsizetype ivLength)
{
    CipherCtxPtr ctx(checkPtr(EVP_CIPHER_CTX_new()));
    std::size_t length = static_cast<std::size_t>(ivLength);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &length),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, 1, params));
    check(EVP_CipherInit_ex2(ctx.get(), nullptr, bytesOf(key), nullptr, 1, nullptr));
    return ctx;
}

// Starts one message on a keyed context: its direction and IV, then the associated data.
void begin(EVP_CIPHER_CTX *ctx, Direction direction, QByteArrayView iv, QByteArrayView associatedData)
{
    const int encrypt = direction == Direction::Seal ? 1 : 0;
    check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, bytesOf(iv), encrypt, nullptr));
    // Associated data goes in with a null output buffer.
    feed(ctx, associatedData, nullptr);
}

// A context for one message under `key` and `iv`, in its direction, the associated data fed: one
// initialisation when the IV has the cipher's default length, else the IV length is set first.
CipherCtxPtr oneMessage(const EVP_CIPHER *cipher, Direction direction, QByteArrayView key, QByteArrayView iv,
                        QByteArrayView associatedData)
{
    CipherCtxPtr ctx(checkPtr(EVP_CIPHER_CTX_new()));
    const int encrypt = direction == Direction::Seal ? 1 : 0;
    if (iv.size() == EVP_CIPHER_get_iv_length(cipher)) {
        check(EVP_CipherInit_ex2(ctx.get(), cipher, bytesOf(key), bytesOf(iv), encrypt, nullptr));
    } else {
        std::size_t length = static_cast<std::size_t>(iv.size());
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &length),
            OSSL_PARAM_construct_end(),
        };
        check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt, params));
        check(EVP_CipherInit_ex2(ctx.get(), nullptr, bytesOf(key), bytesOf(iv), encrypt, nullptr));
    }
    feed(ctx.get(), associatedData, nullptr);
    return ctx;
}

// A ChaCha20-Poly1305 context for one message under a key not kept, borrowed from this thread:
// set up once for the cipher, then only the key and nonce are set per message, without a context
// made and freed for each. The key is overwritten once the message is done; a context that an
// OpenSSL failure may have left half set up is dropped.
class ChaChaOneShot {
public:
    ChaChaOneShot(Direction direction, QByteArrayView key, QByteArrayView nonce, QByteArrayView associatedData)
        : exceptions_(std::uncaught_exceptions())
    {
        CipherCtxPtr &ctx = slot();
        if (!ctx) {
            ctx.reset(checkPtr(EVP_CIPHER_CTX_new()));
            check(EVP_CipherInit_ex2(ctx.get(), chachaPolyCipher(), nullptr, nullptr, 1, nullptr));
        }
        ctx_ = ctx.get();
        const int encrypt = direction == Direction::Seal ? 1 : 0;
        try {
            check(EVP_CipherInit_ex2(ctx_, nullptr, bytesOf(key), bytesOf(nonce), encrypt, nullptr));
            feed(ctx_, associatedData, nullptr);
        } catch (...) {
            ctx.reset();
            throw;
        }
    }
    ~ChaChaOneShot()
    {
        static const unsigned char zeroKey[kChaChaKeyLength] = {};
        if (std::uncaught_exceptions() > exceptions_ ||
            EVP_CipherInit_ex2(ctx_, nullptr, zeroKey, nullptr, -1, nullptr) != 1) {
            slot().reset();
        }
    }
    ChaChaOneShot(const ChaChaOneShot &) = delete;
    ChaChaOneShot &operator=(const ChaChaOneShot &) = delete;

    EVP_CIPHER_CTX *get() const { return ctx_; }

private:
    static CipherCtxPtr &slot()
    {
        thread_local CipherCtxPtr ctx;
        return ctx;
    }

    EVP_CIPHER_CTX *ctx_ = nullptr;
    int exceptions_ = 0;
};

// The rest of a message begun on `ctx`: the ciphertext and its tag.
// `head` is copied in front of them, in the same buffer.
QByteArray sealMessage(EVP_CIPHER_CTX *ctx, QByteArrayView plaintext, QByteArrayView head = {})
{
    QByteArray out(head.size() + plaintext.size() + kAeadTagLength, Qt::Uninitialized);
    if (!head.isEmpty()) {
        std::memcpy(out.data(), head.data(), std::size_t(head.size()));
    }
    auto *bytes = reinterpret_cast<unsigned char *>(out.data() + head.size());
    feed(ctx, plaintext, bytes);
    int written = 0;
    check(EVP_EncryptFinal_ex(ctx, bytes + plaintext.size(), &written));
    Q_ASSERT_X(written == 0, "aead seal", "stream AEAD modes buffer nothing");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, bytes + plaintext.size()));
    return out;
}

QByteArray seal(EVP_CIPHER_CTX *ctx, QByteArrayView iv, QByteArrayView plaintext, QByteArrayView associatedData)
{
    begin(ctx, Direction::Seal, iv, associatedData);
    return sealMessage(ctx, plaintext);
}

QByteArray seal(const EVP_CIPHER *cipher, QByteArrayView key, QByteArrayView iv, QByteArrayView plaintext,
                QByteArrayView associatedData)
{
    const CipherCtxPtr ctx = oneMessage(cipher, Direction::Seal, key, iv, associatedData);
    return sealMessage(ctx.get(), plaintext);
}

// The rest of a message begun on `ctx`, at least a tag long: decrypts the ciphertext into `out`
// (which may be the ciphertext itself) and checks the tag; false, `out` cleansed, when it does not
// match.
bool openInto(EVP_CIPHER_CTX *ctx, QByteArrayView ciphertextAndTag, unsigned char *out)
{
    const qsizetype ciphertextLength = ciphertextAndTag.size() - kAeadTagLength;
    unsigned char tag[kAeadTagLength];
    std::memcpy(tag, ciphertextAndTag.data() + ciphertextLength, kAeadTagLength);
    feed(ctx, ciphertextAndTag.first(ciphertextLength), out);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag));
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx, out + ciphertextLength, &written) != 1) {
        // Release nothing of an unauthenticated plaintext.
        OPENSSL_cleanse(out, static_cast<std::size_t>(ciphertextLength));
        ERR_clear_error();
        return false;
    }
    return true;
}

std::optional<QByteArray> openMessage(EVP_CIPHER_CTX *ctx, QByteArrayView ciphertextAndTag)
{
    QByteArray out(ciphertextAndTag.size() - kAeadTagLength, Qt::Uninitialized);
    if (!openInto(ctx, ciphertextAndTag, reinterpret_cast<unsigned char *>(out.data()))) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> open(EVP_CIPHER_CTX *ctx, QByteArrayView iv, QByteArrayView ciphertextAndTag,
                               QByteArrayView associatedData)
{
    if (ciphertextAndTag.size() < kAeadTagLength) {
        return std::nullopt;
    }
    begin(ctx, Direction::Open, iv, associatedData);
    return openMessage(ctx, ciphertextAndTag);
}

std::optional<QByteArray> open(const EVP_CIPHER *cipher, QByteArrayView key, QByteArrayView iv,
                               QByteArrayView ciphertextAndTag, QByteArrayView associatedData)
{
    if (ciphertextAndTag.size() < kAeadTagLength) {
        return std::nullopt;
    }
    const CipherCtxPtr ctx = oneMessage(cipher, Direction::Open, key, iv, associatedData);
    return openMessage(ctx.get(), ciphertextAndTag);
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
    const ChaChaOneShot ctx(Direction::Seal, key, nonce, associatedData);
    return sealMessage(ctx.get(), plaintext);
}

std::optional<QByteArray> chachaPolyOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                                         QByteArrayView associatedData)
{
    requireChaChaSizes(key, nonce);
    if (ciphertextAndTag.size() < kAeadTagLength) {
        return std::nullopt;
    }
    const ChaChaOneShot ctx(Direction::Open, key, nonce, associatedData);
    return openMessage(ctx.get(), ciphertextAndTag);
}

bool chachaPolyOpenInPlace(QByteArrayView key, QByteArrayView nonce, QByteArray &ciphertextAndTag,
                           QByteArrayView associatedData)
{
    requireChaChaSizes(key, nonce);
    if (ciphertextAndTag.size() < kAeadTagLength) {
        ciphertextAndTag.clear();
        return false;
    }
    const ChaChaOneShot ctx(Direction::Open, key, nonce, associatedData);
    auto *bytes = reinterpret_cast<unsigned char *>(ciphertextAndTag.data());
    const bool opened = openInto(ctx.get(), QByteArrayView(bytes, ciphertextAndTag.size()), bytes);
    if (opened) {
        ciphertextAndTag.truncate(ciphertextAndTag.size() - kAeadTagLength);
    } else {
        ciphertextAndTag.clear();
    }
    return opened;
}

struct ChaChaPolyContext::Private {
    CipherCtxPtr ctx;
};

ChaChaPolyContext::ChaChaPolyContext(QByteArrayView key)
{
    requireLength(key, kChaChaKeyLength, "ChaCha20-Poly1305 key");
    d_ = std::make_unique<Private>(Private{keyed(chachaPolyCipher(), key, kChaChaNonceLength)});
}

ChaChaPolyContext::~ChaChaPolyContext() = default;

QByteArray ChaChaPolyContext::seal(QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView associatedData)
{
    requireLength(nonce, kChaChaNonceLength, "ChaCha20-Poly1305 nonce");
    return wendl::crypto::seal(d_->ctx.get(), nonce, plaintext, associatedData);
}

QByteArray ChaChaPolyContext::sealAfter(QByteArrayView head, QByteArrayView nonce, QByteArrayView plaintext,
                                        QByteArrayView associatedData)
{
    requireLength(nonce, kChaChaNonceLength, "ChaCha20-Poly1305 nonce");
    begin(d_->ctx.get(), Direction::Seal, nonce, associatedData);
    return sealMessage(d_->ctx.get(), plaintext, head);
}

std::optional<QByteArray> ChaChaPolyContext::open(QByteArrayView nonce, QByteArrayView ciphertextAndTag,
                                                  QByteArrayView associatedData)
{
    requireLength(nonce, kChaChaNonceLength, "ChaCha20-Poly1305 nonce");
    return wendl::crypto::open(d_->ctx.get(), nonce, ciphertextAndTag, associatedData);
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
