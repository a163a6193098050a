/*
 * Implements the owning buffer for secrets and the wiping of ordinary byte arrays. A SecretBytes
 * either owns a buffer of size_ bytes or has a null pointer and size 0, and construction, moves
 * and wipe() keep these two members in step. Destruction and move assignment both go through
 * wipe(), so old contents are overwritten before their memory is freed.
 */
#include "crypto/secret_bytes.h"

#include "crypto/crypto.h"
#include "crypto/random.h"

#include <openssl/crypto.h>

#include <cstring>

namespace wendl::crypto {

SecretBytes::SecretBytes(std::size_t size)
    : data_(size > 0 ? std::make_unique<std::uint8_t[]>(size) : nullptr)
    , size_(size)
{
}

SecretBytes::SecretBytes(QByteArrayView bytes)
    : SecretBytes(static_cast<std::size_t>(bytes.size()))
{
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (size_ > 0) {
        std::memcpy(data_.get(), bytes.data(), size_);
    }
}

SecretBytes SecretBytes::random(std::size_t size)
{
    SecretBytes out(size);
    fillRandom(out.data(), out.size());
    return out;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : data_(std::move(other.data_))
    , size_(other.size_)
{
    // Moving the unique_ptr nulls the source's buffer but leaves its size, which would then
    // describe memory it no longer owns.
    other.size_ = 0;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        // Assigning data_ directly would free the old buffer with the secret still in it.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

SecretBytes SecretBytes::clone() const
{
    return SecretBytes(view());
}

void SecretBytes::wipe()
{
    if (data_) {
        OPENSSL_cleanse(data_.get(), size_);
    }
    data_.reset();
    size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes &other) const
{
    return constantTimeEquals(view(), other.view());
}

void zeroFill(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
}

void cleanse(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

} // namespace wendl::crypto
