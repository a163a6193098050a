/*
 * Seals plaintext for a recipient's public key and opens it again; sealNow and openNow do the
 * work, and the coroutine methods fix a label and a limit for them. Both directions reach the same
 * symmetric key through deriveKey: the sealer joins a fresh ephemeral pair with the recipient's
 * key, the opener joins its own pair with the ephemeral key read from the map. Context, label and
 * limit are not stored in the map, so both ends have to pass matching values.
 */
#include "sealing/sealed_payload.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include "core/utf8.h"

#include <cstdint>

namespace wendl {
namespace {

constexpr qsizetype keyLength = 32;
// Base64 length of a 32-byte key: 11 groups of 4 characters, the last one padded.
constexpr qsizetype maxKeyText = 44;

QByteArrayView utf8(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// Longest base64 text of `limit` + 28 bytes, as peers count it.
constexpr qsizetype maxDataText(qsizetype limit)
{
    // The 28 is nonce plus tag, and 2 more round the division up: for 16384 that is 16414 / 3 =
    // 5471 groups, or 21884 characters.
    return 4 * ((limit + 30) / 3);
}

// The label enters only here, as the HKDF info, so opening under another label derives a different
// key and fails at the tag check.
crypto::SecretBytes deriveKey(const crypto::X25519KeyPair &ours, QByteArrayView theirs,
                              QByteArrayView context, std::string_view label)
{
    // Decoding base64 does not fix the length, so a key of the wrong size, from a recipient map or
    // a sealed one, stops here.
    if (theirs.size() != keyLength) {
        raise<FormatError>("Invalid recipient key");
    }
    std::optional<crypto::SecretBytes> shared = ours.sharedSecret(theirs);
    if (!shared) {
        raise<FormatError>("Invalid shared secret");
    }
    return crypto::hkdfSha256(shared->view(), context, utf8(label), crypto::kChaChaKeyLength);
}

// Base64 straight between bytes and the UTF-8 text of a JSON value: sealed data is up to 16 KiB,
// and a detour through UTF-16 would triple what each seal and open allocates.
Json base64Text(QByteArrayView bytes)
{
    return Json(base64EncodeUtf8(bytes));
}

std::optional<QByteArray> fromBase64Text(const std::string &text)
{
    return base64DecodeUtf8(text);
}

// The length peers count: characters, not UTF-8 bytes.
qsizetype characters(const std::string &text)
{
    qsizetype count = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count
        // as one character.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

} // namespace

Json SealedPayload::sealNow(const Json &recipient, QByteArrayView plaintext,
                            QByteArrayView context, std::string_view label, qsizetype limit)
{
    if (plaintext.size() > limit) {
        throw ArgumentError(QStringLiteral("Sealed packet too large"));
    }
    const crypto::X25519KeyPair ephemeral = crypto::X25519KeyPair::generate();
    const std::string *recipientText = json::rawTextField(recipient, "recipient");
    const std::optional<QByteArray> recipientKey =
        recipientText ? fromBase64Text(*recipientText) : std::nullopt;
    if (!recipientKey) {
        raise<FormatError>("Invalid recipient key");
    }
    const crypto::SecretBytes key = deriveKey(ephemeral, *recipientKey, context, label);

    QByteArray data(crypto::kChaChaNonceLength, Qt::Uninitialized);
    crypto::fillRandom(reinterpret_cast<std::uint8_t *>(data.data()), std::size_t(data.size()));
    // The seal call finishes before anything is appended, so it reads data as exactly the 12 nonce
    // bytes; an empty plaintext still yields 28 bytes in total.
    data += crypto::chachaPolySeal(key.view(), data, plaintext, context);

    Json sealed = Json::object();
    sealed["key"] = base64Text(ephemeral.publicKey());
    sealed["data"] = base64Text(data);
    return sealed;
}

QByteArray SealedPayload::openNow(const MeshIdentity &own, const Json &sealed,
                                  QByteArrayView context, std::string_view label, qsizetype limit)
{
    const std::string *dataText = json::rawTextField(sealed, "data");
    const std::string *keyText = json::rawTextField(sealed, "key");
    // A text longer in bytes than the limit is either too many characters or not base64.
    if (!dataText || !keyText || qsizetype(dataText->size()) > maxDataText(limit) ||
        characters(*keyText) > maxKeyText) {
        raise<FormatError>("Invalid sealed packet");
    }
    // The nonce is the data's first 16 characters (12 bytes, no padding); the rest, decoded into
    // one buffer, is opened in place.
    constexpr qsizetype nonceText = crypto::kChaChaNonceLength / 3 * 4;
    const std::string_view text(*dataText);
    std::optional<QByteArray> nonce;
    std::optional<QByteArray> sealedBytes;
    if (qsizetype(text.size()) >= nonceText) {
        nonce = base64DecodeUtf8(text.substr(0, std::size_t(nonceText)));
        sealedBytes = base64DecodeUtf8(text.substr(std::size_t(nonceText)));
    }
    // The text limit is rounded up to whole groups: at 16384 it admits 21884 characters, up to
    // 16413 bytes, one more than nonce, plaintext and tag may take. The exact bound is therefore
    // checked on the decoded bytes. Text shorter than the nonce arrives here with both values
    // unset.
    if (!nonce || nonce->size() != crypto::kChaChaNonceLength || !sealedBytes ||
        sealedBytes->size() < crypto::kAeadTagLength || sealedBytes->size() > limit + crypto::kAeadTagLength) {
        raise<FormatError>("Invalid sealed packet");
    }
    const std::optional<QByteArray> ephemeral = fromBase64Text(*keyText);
    if (!ephemeral) {
        raise<FormatError>("Invalid recipient key");
    }
    const crypto::SecretBytes key = deriveKey(own.recipientKeyPair(), *ephemeral, context, label);
    if (!crypto::chachaPolyOpenInPlace(key.view(), *nonce, *sealedBytes, context)) {
        raise<FormatError>("Invalid sealed packet authentication");
    }
    // Decrypted in place, so this buffer is now the plaintext; a dereferenced optional is not
    // moved implicitly.
    return std::move(*sealedBytes);
}

// The body never suspends and a QCoro task starts at once, so the work is done before the call
// returns; errors surface when the task is awaited.
QCoro::Task<Json> SealedPayload::sealBytes(Json recipient, QByteArray plaintext, QString context)
{
    co_return sealNow(recipient, plaintext, context.toUtf8(), labels::privateSealed,
                      privateLimit);
}

QCoro::Task<Json> SealedPayload::seal(Json recipient, QString text, QString context)
{
    co_return sealNow(recipient, text.toUtf8(), context.toUtf8(), labels::groupSealed,
                      groupLimit);
}

QCoro::Task<Json> SealedPayload::sealGroupMedia(Json recipient, QByteArray bytes,
                                                QString context)
{
    co_return sealNow(recipient, bytes, context.toUtf8(), labels::groupMedia, groupLimit);
}

QCoro::Task<QByteArray> SealedPayload::openBytes(const MeshIdentity &own, Json sealed,
                                                 QString context)
{
    co_return openNow(own, sealed, context.toUtf8(), labels::privateSealed, privateLimit);
}

QCoro::Task<QString> SealedPayload::open(const MeshIdentity &own, Json sealed, QString context)
{
    const QByteArray bytes =
        openNow(own, sealed, context.toUtf8(), labels::groupSealed, groupLimit);
    // The tag has been verified by now, so a failure here means the sealer put in bytes that are
    // not text.
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                       std::size_t(bytes.size()))) {
        raise<FormatError>("Invalid sealed text");
    }
    co_return utf8::decode(bytes);
}

QCoro::Task<QByteArray> SealedPayload::openGroupMedia(const MeshIdentity &own, Json sealed,
                                                      QString context)
{
    co_return openNow(own, sealed, context.toUtf8(), labels::groupMedia, groupLimit);
}

} // namespace wendl
