/*
 * Admits a photo only after checking its length, its JPEG start marker, its pixel size and, if
 * given, its expected hash. The cheap checks come first, and the hash is computed over the stored
 * copy.
 */
#include "features/social/profile_thumbnail.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "features/social/encoded_image_size.h"

namespace wendl {

QString sha256Hex(QByteArrayView bytes)
{
    return hexEncode(crypto::sha256(bytes));
}

ProfileThumbnail::ProfileThumbnail(QByteArrayView bytes, const std::optional<QString> &expectedHash)
{
    // The length test comes first so that bytes 0 and 1 exist. The casts matter because a signed
    // char never equals 0xFF.
    if (bytes.size() < 12 || bytes.size() > maxBytes || std::uint8_t(bytes[0]) != 0xFF ||
        std::uint8_t(bytes[1]) != 0xD8) {
        raise<FormatError>("Invalid profile thumbnail");
    }
    const EncodedImageSize size = encodedImageSize(bytes);
    if (size.width > maxSide || size.height > maxSide) {
        raise<FormatError>("Oversized profile thumbnail");
    }
    bytes_ = bytes.toByteArray();
    hash_ = sha256Hex(bytes_);
    // The text comparison is exact, so an expected hash in uppercase does not match.
    if (expectedHash && *expectedHash != hash_) {
        raise<FormatError>("Profile thumbnail digest mismatch");
    }
}

void PrintTo(const ProfileThumbnail &thumbnail, std::ostream *os)
{
    *os << "ProfileThumbnail(" << thumbnail.bytes().size() << " bytes, " << thumbnail.hash().toStdString() << ")";
}

} // namespace wendl
