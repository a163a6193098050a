/*
 * Builds and reads typed application packets and holds the rules the send path applies to their
 * maps. Received bytes go from fromFrame through fromMap to the private constructor, so both ways
 * in share the same type check. An envelope holds its type twice, as type_ and as the map's
 * "type"; the constructors set both alike and with() refuses to change one alone. The rules in
 * application_map take plain maps, so they also have to cope with foreign types and with values
 * that are no objects.
 */
#include "model/application_envelope.h"

#include "codec/binary_codec.h"
#include "core/errors.h"

namespace wendloper {

namespace {

constexpr qsizetype kMaxCustodyReference = 128;

// Indexed by the enum's number, so the order must be that of ApplicationType. The size comes from
// kApplicationTypes: a name too many does not compile, but a name left out leaves a null pointer
// at the end.
constexpr std::array<const char *, kApplicationTypes.size()> kTypeNames{
    "chat",    "text",         "ack",         "ping",        "pong",       "file",
    "moment",  "profile",      "profilePublic", "profilePhoto", "finding", "babyMonitor",
    "talkieFloor", "groupMedia", "noiseSessionLost",
};

} // namespace

QString applicationTypeName(ApplicationType type)
{
    return QString::fromLatin1(kTypeNames[std::size_t(type)]);
}

std::optional<ApplicationType> applicationTypeFromName(QStringView name)
{
    for (ApplicationType type : kApplicationTypes) {
        // The match is exact and case-sensitive, so "Chat" finds nothing.
        if (name == QLatin1String(kTypeNames[std::size_t(type)])) {
            return type;
        }
    }
    return std::nullopt;
}

namespace application_map {

bool isReceipt(const wendl::Json &map)
{
    const std::optional<QString> type = map.is_object() ? wendl::json::textField(map, "type") : std::nullopt;
    return type && (*type == QLatin1String("ping") || *type == QLatin1String("pong") || *type == QLatin1String("ack"));
}

wendl::TransmissionPriority priority(const wendl::Json &map)
{
    // A map the scheduler's rule throws on must not stop the send, so it gets the ordinary message
    // priority.
    try {
        return wendl::applicationTransmissionPriority(map);
    } catch (const std::exception &) {
        return wendl::TransmissionPriority::message;
    }
}

// A chat map whose payload has "uniqueId" "a1" gives "a1"; the same payload under type "file"
// gives none.
std::optional<QString> custodyReference(const wendl::Json &map)
{
    if (!map.is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> type = wendl::json::textField(map, "type");
    const wendl::Json *payload = wendl::json::field(map, "payload");
    if (!type || (*type != QLatin1String("chat") && *type != QLatin1String("text")) || !payload ||
        !payload->is_object()) {
        return std::nullopt;
    }
    const std::optional<QString> id = wendl::json::textField(*payload, "uniqueId");
    // The size counts UTF-16 units, so a character outside the basic plane takes two of the 128.
    if (!id || id->isEmpty() || id->size() > kMaxCustodyReference) {
        return std::nullopt;
    }
    return id;
}

bool carriesDiskSegment(const wendl::Json &map)
{
    const wendl::Json *payload = map.is_object() ? wendl::json::field(map, "payload") : nullptr;
    // Only the key counts: neither its value nor the packet's type is looked at.
    return payload && payload->is_object() && payload->contains("fileSegment");
}

QByteArray encode(const wendl::Json &map)
{
    if (!map.is_object()) {
        wendl::raise<wendl::FormatError>("Invalid JSON"); // the text held no object
    }
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::application, wendl::BinaryCodec::encodeMap(map));
}

} // namespace application_map

ApplicationEnvelope::ApplicationEnvelope(ApplicationType type, wendl::Json payload) : type_(type), map_(wendl::Json::object())
{
    map_["type"] = wendl::json::fromString(applicationTypeName(type));
    // A null payload adds no key, so a ping without one is just {"type": "ping"}, and payload()
    // answers null for it.
    if (!payload.is_null()) {
        map_["payload"] = std::move(payload);
    }
}

// The unnamed bool carries no meaning. It only tells this constructor, which takes a finished map,
// from the public one, which would put that map under "payload".
ApplicationEnvelope::ApplicationEnvelope(ApplicationType type, wendl::Json map, bool)
    : type_(type), map_(std::move(map))
{
}

ApplicationEnvelope ApplicationEnvelope::fromMap(wendl::Json map)
{
    const wendl::Json *type = map.is_object() ? wendl::json::field(map, "type") : nullptr;
    if (!type || !type->is_string()) {
        wendl::raise<wendl::FormatError>("Invalid message envelope");
    }
    // The type is resolved to a registry value before the map is moved below, as `type` points
    // into that map. Members beside "type" and "payload" stay in the map.
    const std::optional<ApplicationType> known = applicationTypeFromName(wendl::json::toQString(*type));
    if (!known) {
        wendl::raise<wendl::FormatError>("Invalid message type");
    }
    return ApplicationEnvelope(*known, std::move(map), true);
}

ApplicationEnvelope ApplicationEnvelope::fromFrame(QByteArrayView bytes)
{
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    // Checked before decoding, so the payload of another frame type is never read as a map.
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application data");
    }
    return fromMap(wendl::BinaryCodec::decodeMap(frame.payload, true));
}

ApplicationEnvelope &ApplicationEnvelope::with(const char *key, wendl::Json value)
{
    // Overwriting "type" here would leave type_ behind. Any other key may be added or replaced,
    // "payload" included.
    if (qstrcmp(key, "type") == 0) {
        wendl::raise<wendl::ArgumentError>("An envelope keeps its type");
    }
    map_[key] = std::move(value);
    return *this;
}

const wendl::Json &ApplicationEnvelope::payload() const
{
    // A static null gives the returned reference something lasting to point to when there is no
    // payload. Otherwise the reference points into map_ and lives no longer than the envelope.
    static const wendl::Json none;
    const wendl::Json *payload = wendl::json::field(map_, "payload");
    return payload ? *payload : none;
}

wendl::Json ApplicationEnvelope::takePayload() &&
{
    const auto payload = map_.find("payload");
    // The key itself stays in map_ with its value moved out, so the envelope should not be sent
    // afterwards.
    return payload == map_.end() ? wendl::Json() : std::move(*payload);
}

} // namespace wendloper
