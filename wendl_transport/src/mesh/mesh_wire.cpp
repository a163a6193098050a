#include "mesh/mesh_wire.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"

namespace wendl {
namespace {

bool isLocal(const std::string &key)
{
    return !key.empty() && key.front() == '_';
}

QByteArray signedInput(QByteArrayView canonicalBody)
{
    QByteArray input;
    input.reserve(qsizetype(labels::meshEnvelope.size()) + canonicalBody.size());
    input.append(labels::meshEnvelope.data(), qsizetype(labels::meshEnvelope.size()));
    input.append(canonicalBody);
    return input;
}

// The canonical body bytes an envelope holds, decoded from its base64 text as it stands.
std::optional<QByteArray> canonicalOf(const Json &envelope)
{
    const std::string *text = json::rawTextField(envelope, "_canonicalBody");
    if (!text || text->size() % 4 != 0) {
        return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text->data(), qsizetype(text->size())),
                                                 QByteArray::Base64Encoding |
                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        return std::nullopt;
    }
    return std::move(result.decoded);
}

} // namespace

QString MeshWire::normalizedBody(QByteArrayView canonicalBody)
{
    return json::writeString(BinaryCodec::decodeMap(canonicalBody));
}

Json MeshWire::body(const Json &envelope)
{
    const std::string *text = envelope.is_object() ? json::rawTextField(envelope, "body") : nullptr;
    if (!text) {
        raise<FormatError>("Invalid mesh body");
    }
    return json::parse(QByteArrayView(text->data(), qsizetype(text->size())), QStringLiteral("Invalid mesh body"));
}

QCoro::Task<Json> MeshWire::sign(QString body, const MeshIdentity &author)
{
    const Json parsed = json::parse(body, QStringLiteral("Invalid mesh body"));
    if (!parsed.is_object()) {
        raise<FormatError>("Invalid mesh body");
    }
    const QByteArray canonical = BinaryCodec::encodeMap(parsed);
    Json envelope = Json::object();
    envelope["body"] = json::fromString(normalizedBody(canonical));
    envelope["signature"] = json::fromString(author.signNow(signedInput(canonical)));
    envelope["_canonicalBody"] = json::fromString(base64Encode(canonical));
    envelope["hops"] = 0;
    co_return envelope;
}

QByteArray MeshWire::encode(const Json &envelope)
{
    if (!envelope.is_object()) {
        raise<FormatError>("Invalid mesh envelope");
    }
    const std::optional<QByteArray> canonical = canonicalOf(envelope);
    if (!canonical) {
        raise<FormatError>("Invalid mesh envelope");
    }
    BinaryFrameType type = envelopeType;
    if (const auto it = envelope.find("_wireType"); it != envelope.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
            it->get<std::int64_t>() > 255) {
            raise<FormatError>("Invalid mesh envelope");
        }
        type = BinaryFrameType(it->get<std::int64_t>());
    }
    Json wire = Json::object();
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        if (isLocal(it.key())) {
            continue;
        }
        wire[it.key()] = it.key() == "body" ? json::fromBytes(*canonical) : it.value();
    }
    if (!wire.contains("body")) {
        wire["body"] = json::fromBytes(*canonical);
    }
    return BinaryCodec::frame(type, BinaryCodec::encodeMap(wire));
}

Json MeshWire::decode(QByteArrayView bytes)
{
    if (!BinaryCodec::isBinary(bytes)) {
        throw UpdateRequiredError(QStringLiteral("Update required: incompatible mesh protocol"));
    }
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    if (!isEnvelopeType(frame.type)) {
        raise<FormatError>("Invalid mesh envelope");
    }
    const Json wire = BinaryCodec::decodeMap(frame.payload);
    const auto body = wire.find("body");
    if (body == wire.end() || !body->is_binary()) {
        raise<FormatError>("Invalid mesh body");
    }
    const auto &raw = body->get_binary();
    const QByteArrayView canonical(raw.data(), qsizetype(raw.size()));

    Json envelope = Json::object();
    for (auto it = wire.begin(); it != wire.end(); ++it) {
        if (!isLocal(it.key()) && it.key() != "body") {
            envelope[it.key()] = it.value();
        }
    }
    envelope["body"] = json::fromString(normalizedBody(canonical));
    envelope["_wireType"] = std::uint8_t(frame.type);
    envelope["_canonicalBody"] = json::fromString(base64Encode(canonical));
    return envelope;
}

bool MeshWire::verifyNow(const Json &envelope, const Json &authorKeys)
{
    if (!envelope.is_object()) {
        return false;
    }
    const std::optional<QString> canonicalText = json::textField(envelope, "_canonicalBody");
    const std::optional<QString> signature = json::textField(envelope, "signature");
    const std::optional<QString> body = json::textField(envelope, "body");
    if (!canonicalText || !signature || !body) {
        return false;
    }
    const std::optional<QByteArray> canonical = base64Decode(*canonicalText);
    if (!canonical) {
        return false;
    }
    try {
        if (normalizedBody(*canonical) != *body) {
            return false;
        }
    } catch (const WendlError &) {
        return false; // stored canonical bytes that no longer decode
    }
    return MeshIdentity::verifyNow(signedInput(*canonical), *signature, authorKeys);
}

QCoro::Task<bool> MeshWire::verify(Json envelope, Json authorKeys)
{
    co_return verifyNow(envelope, authorKeys);
}

Json MeshWire::restore(const QString &stored)
{
    Json envelope = json::parse(stored, QStringLiteral("Invalid mesh envelope"));
    if (!envelope.is_object()) {
        raise<FormatError>("Invalid mesh envelope");
    }
    const Json derived = decode(encode(envelope));
    for (auto it = derived.begin(); it != derived.end(); ++it) {
        envelope[it.key()] = it.value();
    }
    return envelope;
}

} // namespace wendl
