#include "sealing/sealed_payload.h"

#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include "core/utf8.h"

#include <array>
#include <cstdint>

namespace wendl {
namespace {

constexpr qsizetype keyLength = 32;
constexpr qsizetype maxKeyText = 44;

QByteArrayView utf8(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// Longest base64 text of `limit` + 28 bytes, as peers count it.
constexpr qsizetype maxDataText(qsizetype limit)
{
    return 4 * ((limit + 30) / 3);
}

crypto::SecretBytes deriveKey(const crypto::X25519KeyPair &ours, QByteArrayView theirs,
                              QByteArrayView context, std::string_view label)
{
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
    const QByteArray encoded = bytes.toByteArray().toBase64();
    return Json(std::string(encoded.constData(), std::size_t(encoded.size())));
}

constexpr std::array<std::int8_t, 256> base64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
    }
    return values;
}();

// Strict standard padded base64 (RFC 4648 §4), as base64Decode accepts it, in one pass: the
// data of a sealed map is up to 21,884 characters on every open.
std::optional<QByteArray> fromBase64Text(const std::string &text)
{
    const std::size_t size = text.size();
    if (size % 4 != 0) {
        return std::nullopt;
    }
    if (size == 0) {
        return QByteArray();
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t padding = in[size - 1] != '=' ? 0 : in[size - 2] != '=' ? 1 : 2;
    QByteArray out(qsizetype(size / 4 * 3 - padding), Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    const std::size_t full = padding == 0 ? size : size - 4;
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = base64Values[in[i]], b = base64Values[in[i + 1]],
                  c = base64Values[in[i + 2]], d = base64Values[in[i + 3]];
        if ((a | b | c | d) < 0) {
            return std::nullopt;
        }
        const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 |
                                std::uint32_t(c) << 6 | std::uint32_t(d);
        *o++ = std::uint8_t(v >> 16);
        *o++ = std::uint8_t(v >> 8);
        *o++ = std::uint8_t(v);
    }
    if (padding != 0) {
        const unsigned char *last = in + size - 4;
        const int a = base64Values[last[0]], b = base64Values[last[1]];
        const int c = padding == 1 ? base64Values[last[2]] : 0;
        if ((a | b | c) < 0) {
            return std::nullopt;
        }
        const std::uint32_t v =
            std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6;
        *o++ = std::uint8_t(v >> 16);
        if (padding == 1) {
            *o++ = std::uint8_t(v >> 8);
        }
    }
    return out;
}

// The length peers count: characters, not UTF-8 bytes.
qsizetype characters(const std::string &text)
{
    qsizetype count = 0;
    for (const char c : text) {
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
    const std::optional<QByteArray> data = fromBase64Text(*dataText);
    if (!data || data->size() < overhead || data->size() > limit + overhead) {
        raise<FormatError>("Invalid sealed packet");
    }
    const std::optional<QByteArray> ephemeral = fromBase64Text(*keyText);
    if (!ephemeral) {
        raise<FormatError>("Invalid recipient key");
    }
    const crypto::SecretBytes key = deriveKey(own.recipientKeyPair(), *ephemeral, context, label);
    const QByteArrayView bytes(*data);
    std::optional<QByteArray> plaintext =
        crypto::chachaPolyOpen(key.view(), bytes.first(crypto::kChaChaNonceLength),
                               bytes.sliced(crypto::kChaChaNonceLength), context);
    if (!plaintext) {
        raise<FormatError>("Invalid sealed packet authentication");
    }
    return std::move(*plaintext);
}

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
