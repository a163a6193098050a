#include "mesh/mesh_wire.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/labels.h"
#include "core/utf8.h"
#include "identity/mesh_identity.h"

#include <algorithm>
#include <array>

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

// The canonical bodies this thread decoded or signed last, each beside its base64 text, its
// normalised text and that text parsed: the envelope is verified, read and encoded again by the
// next steps (a relay at once, a receipt when it comes back), and the base64 pass, the
// normalising and the parse are most of that work for a large frame.
struct RecentCanonical {
    std::string text;
    QByteArray bytes;
    std::string normalized;
    // As body() parses the normalised text. A decoded envelope's is parsed on first asking: its
    // receiver holds the body already, and in a crowd most slots are taken over unasked.
    std::optional<Json> body;
};
constexpr std::size_t kRecentCanonicals = 8;
thread_local std::array<RecentCanonical, kRecentCanonicals> recentCanonicals;
thread_local std::size_t nextRecentCanonical = 0;

// Copies only what it keeps: a relayed copy of a body already held costs a comparison.
void rememberCanonical(const std::string &text, QByteArray bytes, const std::string &normalized,
                       std::optional<Json> body)
{
    for (RecentCanonical &recent : recentCanonicals) {
        if (!recent.bytes.isEmpty() && recent.text == text && recent.normalized == normalized) {
            return; // a relayed copy of a body already held
        }
    }
    RecentCanonical &slot = recentCanonicals[nextRecentCanonical];
    nextRecentCanonical = (nextRecentCanonical + 1) % kRecentCanonicals;
    // Assigned field by field, so that the texts go into the room the slot's last ones had.
    slot.text = text;
    slot.bytes = std::move(bytes);
    slot.normalized = normalized;
    slot.body = std::move(body);
}

Json parseBody(const std::string &text)
{
    return json::parse(QByteArrayView(text.data(), qsizetype(text.size())), QStringLiteral("Invalid mesh body"));
}

// The parsed body held beside `normalized`, when this thread holds one.
const Json *recentBody(const std::string &normalized)
{
    for (RecentCanonical &recent : recentCanonicals) {
        if (!recent.bytes.isEmpty() && recent.normalized == normalized) {
            if (!recent.body) {
                recent.body = parseBody(recent.normalized);
            }
            return &*recent.body;
        }
    }
    return nullptr;
}

const RecentCanonical *recentCanonical(const std::string &text)
{
    for (const RecentCanonical &recent : recentCanonicals) {
        if (!recent.bytes.isEmpty() && recent.text == text) {
            return &recent;
        }
    }
    return nullptr;
}

// The canonical body bytes an envelope holds, decoded from its base64 text as it stands.
std::optional<QByteArray> canonicalOf(const Json &envelope)
{
    const std::string *text = json::rawTextField(envelope, "_canonicalBody");
    if (!text || text->size() % 4 != 0) {
        return std::nullopt;
    }
    if (const RecentCanonical *recent = recentCanonical(*text)) {
        return recent->bytes;
    }
    return base64DecodeUtf8(*text);
}

// The unpacked body as parsing its normalised text gives it back: that text holds no byte
// values (they are written as objects) and its non-negative integers read back unsigned. False
// for a body holding byte values, which only the text parse reads as it stands.
bool asParsedFromText(Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
        for (Json &item : value) {
            if (!asParsedFromText(item)) {
                return false;
            }
        }
        return true;
    case Json::value_t::binary:
        return false;
    case Json::value_t::number_integer:
        if (const std::int64_t number = value.get<std::int64_t>(); number >= 0) {
            value = std::uint64_t(number);
        }
        return true;
    default:
        return true;
    }
}

// The normalised text of an unpacked body, as the string value "body" holds: the UTF-8 text
// written once, through QString only where it holds invalid sequences (which that turns into
// U+FFFD). Large bodies went through two transient conversions per frame before.
Json normalizedText(const Json &body)
{
    std::string text = json::writeUtf8(body);
    if (utf8::isValid(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())) {
        return Json(std::move(text));
    }
    return json::fromString(utf8::decode(text));
}

struct Decoded {
    Json envelope;
    Json body; // unpacked from the canonical bytes
    QByteArray canonical; // only when asked for
};

Decoded decodeFrame(QByteArrayView bytes, bool keepCanonical)
{
    if (!BinaryCodec::isBinary(bytes)) {
        throw UpdateRequiredError(QStringLiteral("Update required: incompatible mesh protocol"));
    }
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    if (!MeshWire::isEnvelopeType(frame.type)) {
        raise<FormatError>("Invalid mesh envelope");
    }
    // The body is read in place, and the other fields stay where the decoder put them.
    std::optional<QByteArrayView> body;
    Decoded out;
    Json &envelope = out.envelope;
    envelope = BinaryCodec::decodeMapTakingBytes(frame.payload, "body", body);
    if (!body) {
        raise<FormatError>("Invalid mesh body");
    }
    const QByteArrayView canonical = *body;
    auto &fields = envelope.get_ref<Json::object_t &>();
    if (std::any_of(fields.begin(), fields.end(), [](const auto &field) { return isLocal(field.first); })) {
        Json::object_t travelling;
        for (auto &field : fields) {
            if (!isLocal(field.first)) {
                travelling.emplace(field.first, std::move(field.second));
            }
        }
        fields = std::move(travelling);
    }
    out.body = BinaryCodec::decodeMap(canonical);
    envelope["body"] = normalizedText(out.body);
    envelope["_wireType"] = std::uint8_t(frame.type);
    envelope["_canonicalBody"] = base64EncodeUtf8(canonical);
    if (keepCanonical) {
        out.canonical = canonical.toByteArray();
    }
    return out;
}

// True for a body that writing as text and parsing again gives back as it stands: no byte values
// or floating-point numbers (written in other forms), nesting within the parser's limit.
bool writesBackAsItself(const Json &value, int depth)
{
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
        if (depth >= json::kMaxDepth) {
            return false;
        }
        for (const Json &item : value) {
            if (!writesBackAsItself(item, depth + 1)) {
                return false;
            }
        }
        return true;
    case Json::value_t::binary:
    case Json::value_t::number_float:
    case Json::value_t::discarded:
        return false;
    default:
        return true;
    }
}

// The envelope of `canonical` signed by `author`; the thread keeps the body it holds as parsed
// from its normalised text.
Json signCanonical(const QByteArray &canonical, const MeshIdentity &author)
{
    Json unpacked = BinaryCodec::decodeMap(canonical);
    Json envelope = Json::object();
    envelope["body"] = normalizedText(unpacked);
    envelope["signature"] = json::fromString(author.signNow(signedInput(canonical)));
    envelope["_canonicalBody"] = base64EncodeUtf8(canonical);
    envelope["hops"] = 0;
    if (!asParsedFromText(unpacked)) {
        unpacked = MeshWire::body(envelope);
    }
    rememberCanonical(*json::rawTextField(envelope, "_canonicalBody"), canonical,
                      *json::rawTextField(envelope, "body"), std::move(unpacked));
    return envelope;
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
    if (const Json *recent = recentBody(*text)) {
        return *recent;
    }
    return parseBody(*text);
}

Json MeshWire::signMapNow(const Json &body, const MeshIdentity &author)
{
    if (!body.is_object()) {
        raise<FormatError>("Invalid mesh body");
    }
    if (!writesBackAsItself(body, 0)) {
        return signNow(json::writeString(body), author);
    }
    return signCanonical(BinaryCodec::encodeMap(body), author);
}

Json MeshWire::signNow(const QString &body, const MeshIdentity &author)
{
    const Json parsed = json::parse(body, QStringLiteral("Invalid mesh body"));
    if (!parsed.is_object()) {
        raise<FormatError>("Invalid mesh body");
    }
    return signCanonical(BinaryCodec::encodeMap(parsed), author);
}

QCoro::Task<Json> MeshWire::sign(QString body, const MeshIdentity &author)
{
    co_return signNow(body, author);
}

QByteArray MeshWire::encode(const Json &envelope)
{
    return encode(envelope, nullptr);
}

QByteArray MeshWire::encode(const Json &envelope, const Json *outer)
{
    if (!envelope.is_object() || (outer && !outer->is_object())) {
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
        if (it.key() == "body") {
            wire[it.key()] = json::fromBytes(*canonical);
        } else if (const auto given = outer ? outer->find(it.key()) : envelope.end();
                   outer && given != outer->end()) {
            wire[it.key()] = *given;
        } else {
            wire[it.key()] = it.value();
        }
    }
    // Fields of `outer` the envelope lacks follow its own, as setting them on it would place them.
    if (outer) {
        for (auto it = outer->begin(); it != outer->end(); ++it) {
            if (!isLocal(it.key()) && it.key() != "body" && !envelope.contains(it.key())) {
                wire[it.key()] = it.value();
            }
        }
    }
    if (!wire.contains("body")) {
        wire["body"] = json::fromBytes(*canonical);
    }
    return BinaryCodec::frame(type, BinaryCodec::encodeMap(wire));
}

Json MeshWire::decode(QByteArrayView bytes)
{
    return decodeFrame(bytes, false).envelope;
}

std::pair<Json, Json> MeshWire::decodeWithBody(QByteArrayView bytes)
{
    Decoded decoded = decodeFrame(bytes, true);
    if (!asParsedFromText(decoded.body)) {
        decoded.body = body(decoded.envelope);
    }
    rememberCanonical(*json::rawTextField(decoded.envelope, "_canonicalBody"), std::move(decoded.canonical),
                      *json::rawTextField(decoded.envelope, "body"), std::nullopt);
    return {std::move(decoded.envelope), std::move(decoded.body)};
}

bool MeshWire::verifyNow(const Json &envelope, const Json &authorKeys)
{
    if (!envelope.is_object()) {
        return false;
    }
    // The long texts are read as they stand; they become QStrings only where no recent body
    // matches them.
    const std::string *canonicalText = json::rawTextField(envelope, "_canonicalBody");
    const std::optional<QString> signature = json::textField(envelope, "signature");
    const std::string *body = json::rawTextField(envelope, "body");
    if (!canonicalText || !signature || !body) {
        return false;
    }
    // A body just decoded or signed here is checked against the normalised text made then.
    const RecentCanonical *recent = recentCanonical(*canonicalText);
    if (recent && recent->normalized == *body) {
        return MeshIdentity::verifyNow(signedInput(recent->bytes), *signature, authorKeys);
    }
    const std::optional<QByteArray> canonical = base64Decode(utf8::decode(*canonicalText));
    if (!canonical) {
        return false;
    }
    try {
        if (normalizedBody(*canonical) != utf8::decode(*body)) {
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
