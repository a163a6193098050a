#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <ostream>

namespace wendl {

// A profile photo: one JPEG of at most 262,144 bytes and 448 × 448 pixels, with its SHA-256.
class ProfileThumbnail {
public:
    static constexpr qsizetype maxBytes = 262'144;
    static constexpr std::uint32_t maxSide = 448;

    // FormatError "Invalid profile thumbnail" (size or not a JPEG), the errors of
    // encodedImageSize, "Oversized profile thumbnail" and "Profile thumbnail digest mismatch".
    explicit ProfileThumbnail(QByteArrayView bytes, const std::optional<QString> &expectedHash = std::nullopt);

    const QByteArray &bytes() const { return bytes_; }
    // Lowercase hexadecimal SHA-256 of the bytes.
    const QString &hash() const { return hash_; }

    friend bool operator==(const ProfileThumbnail &, const ProfileThumbnail &) = default;

private:
    QByteArray bytes_;
    QString hash_;
};

void PrintTo(const ProfileThumbnail &thumbnail, std::ostream *os);

// The lowercase hexadecimal SHA-256 of bytes.
QString sha256Hex(QByteArrayView bytes);

} // namespace wendl
