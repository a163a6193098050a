#include "sealing/sealed_payload.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

#include "codec/utf8_text.h"

#include <cstring>

namespace wendl {
namespace {

constexpr qsizetype keyLength = 32;
constexpr qsizetype maxKeyText = 44;

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromLatin1(message));
}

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
        fail("Invalid recipient key");
    }
    std::optional<crypto::SecretBytes> shared = ours.sharedSecret(theirs);
    if (!shared) {
        fail("Invalid shared secret");
    }
    return crypto::hkdfSha256(shared->view(), context, utf8(label), crypto::kChaChaKeyLength);
}

std::optional<QString> textField(const Json &map, const char *field)
{
    if (!map.is_object()) {
        return std::nullopt;
    }
    const auto it = map.find(field);
    if (it == map.end() || !it->is_string()) {
        return std::nullopt;
    }
    return json::toQString(*it);
}

} // namespace

Json SealedPayload::sealNow(const Json &recipient, QByteArrayView plaintext,
                            QByteArrayView context, std::string_view label, qsizetype limit)
{
    if (plaintext.size() > limit) {
        throw ArgumentError(QStringLiteral("Sealed packet too large"));
    }
    const crypto::X25519KeyPair ephemeral = crypto::X25519KeyPair::generate();
    const std::optional<QString> recipientText = textField(recipient, "recipient");
    const std::optional<QByteArray> recipientKey =
        recipientText ? base64Decode(*recipientText) : std::nullopt;
    if (!recipientKey) {
        fail("Invalid recipient key");
    }
    const crypto::SecretBytes key = deriveKey(ephemeral, *recipientKey, context, label);

    QByteArray data(crypto::kChaChaNonceLength, Qt::Uninitialized);
    crypto::fillRandom(reinterpret_cast<std::uint8_t *>(data.data()), std::size_t(data.size()));
    data += crypto::chachaPolySeal(key.view(), data, plaintext, context);

    Json sealed = Json::object();
    sealed["key"] = json::fromString(base64Encode(ephemeral.publicKey()));
    sealed["data"] = json::fromString(base64Encode(data));
    return sealed;
}

QByteArray SealedPayload::openNow(const MeshIdentity &own, const Json &sealed,
                                  QByteArrayView context, std::string_view label, qsizetype limit)
{
    const std::optional<QString> dataText = textField(sealed, "data");
    const std::optional<QString> keyText = textField(sealed, "key");
    if (!dataText || !keyText || dataText->size() > maxDataText(limit) ||
        keyText->size() > maxKeyText) {
        fail("Invalid sealed packet");
    }
    const std::optional<QByteArray> data = base64Decode(*dataText);
    if (!data || data->size() < overhead || data->size() > limit + overhead) {
        fail("Invalid sealed packet");
    }
    const std::optional<QByteArray> ephemeral = base64Decode(*keyText);
    if (!ephemeral) {
        fail("Invalid recipient key");
    }
    const crypto::SecretBytes key = deriveKey(own.recipientKeyPair(), *ephemeral, context, label);
    const QByteArrayView bytes(*data);
    std::optional<QByteArray> plaintext =
        crypto::chachaPolyOpen(key.view(), bytes.first(crypto::kChaChaNonceLength),
                               bytes.sliced(crypto::kChaChaNonceLength), context);
    if (!plaintext) {
        fail("Invalid sealed packet authentication");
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
        fail("Invalid sealed text");
    }
    co_return QString::fromUtf8(bytes);
}

QCoro::Task<QByteArray> SealedPayload::openGroupMedia(const MeshIdentity &own, Json sealed,
                                                      QString context)
{
    co_return openNow(own, sealed, context.toUtf8(), labels::groupMedia, groupLimit);
}

} // namespace wendl
