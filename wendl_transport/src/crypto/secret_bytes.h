#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wendl::crypto {

// Key material: a move-only buffer that is zero-filled (OPENSSL_cleanse) when destroyed or reset.
// toByteArray() makes an ordinary copy that is no longer wiped; use it only where a caller needs one.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size); // zero-filled
    explicit SecretBytes(QByteArrayView bytes);
    static SecretBytes random(std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    SecretBytes clone() const;
    void wipe(); // zero-fills and empties

    std::uint8_t *data() { return data_.get(); }
    const std::uint8_t *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    QByteArrayView view() const { return QByteArrayView(data_.get(), static_cast<qsizetype>(size_)); }
    QByteArray toByteArray() const { return view().toByteArray(); }

    // Constant-time comparison.
    bool operator==(const SecretBytes &other) const;

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Zero-fills the bytes of `bytes` in place and empties it (for plaintexts and outputs that have
// served). A copy that shares its data is detached first, so only this buffer is cleansed.
void cleanse(QByteArray &bytes);
// Zero-fills the bytes of `bytes` in place and keeps its size (detached first, as cleanse).
void zeroFill(QByteArray &bytes);

} // namespace wendl::crypto
