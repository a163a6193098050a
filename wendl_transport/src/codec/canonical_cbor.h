#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCborValue>

#include <cstdint>
#include <optional>

namespace wendl {

// A byte string with its CBOR tag: 22 for bytes whose map field is a base64 text, 23 for a
// 32-byte identifier whose map field is 64 lowercase hex digits. In the value tree it is a
// QCborValue tag holding a byte array.
struct CborBytesTag {
    static constexpr std::uint64_t base64Tag = 22;
    static constexpr std::uint64_t identifierTag = 23;

    QByteArray bytes;
    std::uint64_t tag = base64Tag;

    QCborValue toCbor() const { return QCborValue(QCborTag(tag), QCborValue(bytes)); }
    // The tag of a tagged byte string, or nullopt for any other value.
    static std::optional<CborBytesTag> from(const QCborValue &value);

    friend bool operator==(const CborBytesTag &, const CborBytesTag &) = default;
};

// Strict deterministic CBOR (RFC 7049 §3.9 canonical form with length-first key order). Every
// signed or hashed body is this encoder's output; the decoder refuses every encoding it would
// not have produced. The value tree is QCborValue: null, booleans, integers, doubles, texts,
// byte arrays, tags 22/23 over byte arrays, arrays and maps with integer or text keys.
class CanonicalCbor {
public:
    static constexpr qsizetype maxBytes = 65535;
    static constexpr int maxDepth = 16;
    static constexpr int maxItems = 4096;
    static constexpr int maxEntries = 256;
    static constexpr std::int64_t maxExactInteger = (std::int64_t(1) << 53) - 1;

    // Throws FormatError with the exact message of the first violation.
    static QByteArray encode(const QCborValue &value);
    // Throws FormatError at the first violation; byte strings come back as copies.
    static QCborValue decode(QByteArrayView bytes);

    CanonicalCbor() = delete;
};

} // namespace wendl
