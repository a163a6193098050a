/*
 * Computes SHA-256 either in one call or piece by piece over an OpenSSL digest context. A Sha256
 * is ready for update once constructed, and finish ends it: both then throw StateError. Copies
 * carry the running state, so each can continue from a shared prefix independently.
 */
#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

namespace wendl::crypto {

using namespace detail;

QByteArray sha256(QByteArrayView data)
{
    QByteArray digest(kSha256Length, Qt::Uninitialized);
    unsigned int length = 0;
    check(EVP_Digest(bytesOf(data), static_cast<std::size_t>(data.size()),
                     reinterpret_cast<unsigned char *>(digest.data()), &length, sha256Md(), nullptr));
    Q_ASSERT_X(length == kSha256Length, "sha256", "a SHA-256 digest is 32 bytes");
    return digest;
}

struct Sha256::Private {
    MdCtxPtr ctx;
    bool finished = false;
};

Sha256::Sha256()
    : d_(std::make_unique<Private>())
{
    d_->ctx.reset(checkPtr(EVP_MD_CTX_new()));
    check(EVP_DigestInit_ex2(d_->ctx.get(), sha256Md(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

// Delegation supplies a context of its own, whose fresh state the assignment then replaces.
Sha256::Sha256(const Sha256 &other)
    : Sha256()
{
    *this = other;
}

Sha256 &Sha256::operator=(const Sha256 &other)
{
    Q_ASSERT_X(other.d_, "Sha256::operator=", "a moved-from hash is not copied");
    if (this == &other) {
        return *this;
    }
    // A moved-from target has lost its context. The new one needs no digest set up, since the copy
    // below brings the algorithm along with the state.
    if (!d_) {
        d_ = std::make_unique<Private>();
        d_->ctx.reset(checkPtr(EVP_MD_CTX_new()));
    }
    check(EVP_MD_CTX_copy_ex(d_->ctx.get(), other.d_->ctx.get()));
    // A copy of a finished hash is finished too.
    d_->finished = other.d_->finished;
    return *this;
}

void Sha256::update(QByteArrayView data)
{
    if (!d_ || d_->finished) {
        throw StateError(QStringLiteral("Hash already finished"));
    }
    check(EVP_DigestUpdate(d_->ctx.get(), bytesOf(data), static_cast<std::size_t>(data.size())));
}

QByteArray Sha256::finish()
{
    if (!d_ || d_->finished) {
        throw StateError(QStringLiteral("Hash already finished"));
    }
    // Set before finalising, so a failure there still bars further use of the context.
    d_->finished = true;
    QByteArray digest(kSha256Length, Qt::Uninitialized);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(d_->ctx.get(), reinterpret_cast<unsigned char *>(digest.data()), &length));
    Q_ASSERT_X(length == kSha256Length, "Sha256::finish", "a SHA-256 digest is 32 bytes");
    return digest;
}

} // namespace wendl::crypto
