/*
 * Turns application messages and group frame texts into the bytes that travel, and reads
 * application frames back. An ApplicationEnvelope holds a JSON map whose "type" is one of the
 * known names, while the application_map functions answer questions about a bare map that may not
 * be valid. A GroupFrame holds prefixed text and works out its inner kind once, at construction.
 * OutgoingEnvelope joins the two: fromText decides which one a text is, and the later questions
 * and encode follow that choice.
 */
#include "transport/wire/application_envelope.h"

#include "codec/binary_codec.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

// Counted in QString units (UTF-16), not in bytes.
constexpr qsizetype kMaxCustodyReference = 128;
const QString kGroupPrefix = QStringLiteral("GROUP:");

// Indexed by the numeric value of ApplicationType, so the order must follow the enum: value 0 is
// "chat" and value 2 is "ack". Too many names fail to compile, but too few leave null pointers at
// the end, so add the name together with the type.
constexpr std::array<const char *, kApplicationTypes.size()> kTypeNames{
    "chat",    "text",         "ack",         "ping",        "pong",       "file",
    "moment",  "profile",      "profilePublic", "profilePhoto", "finding", "babyMonitor",
    "talkieFloor", "groupMedia", "noiseSessionLost",
};

// The JSON object a text holds, or none when it holds anything else or no JSON at all.
std::optional<wendl::Json> objectOf(QStringView text)
{
    try {
        wendl::Json value = wendl::json::parse(text.toString());
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace

QString applicationTypeName(ApplicationType type)
{
    return QString::fromLatin1(kTypeNames[std::size_t(type)]);
}

// The match is exact, including case: "ack" is found, "Ack" is not.
std::optional<ApplicationType> applicationTypeFromName(QStringView name)
{
    for (ApplicationType type : kApplicationTypes) {
        if (name == QLatin1String(kTypeNames[std::size_t(type)])) {
            return type;
        }
    }
    return std::nullopt;
}

namespace application_map {

// The object test comes first, so an array or a bare string is simply no receipt.
bool isReceipt(const wendl::Json &map)
{
    const std::optional<QString> type = map.is_object() ? wendl::json::textField(map, "type") : std::nullopt;
    return type && (*type == QLatin1String("ping") || *type == QLatin1String("pong") || *type == QLatin1String("ack"));
}

// A map that cannot be ranked is treated as an ordinary message, so ranking does not stop a send.
wendl::TransmissionPriority priority(const wendl::Json &map)
{
    try {
        return wendl::applicationTransmissionPriority(map);
    } catch (const std::exception &) {
        return wendl::TransmissionPriority::message;
    }
}

// Only "chat" and "text" messages with an object as payload have a reference: its "uniqueId", of 1
// to 128 units. An id of 129 units gives none; it is not cut short.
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
    if (!id || id->isEmpty() || id->size() > kMaxCustodyReference) {
        return std::nullopt;
    }
    return id;
}

bool carriesDiskSegment(const wendl::Json &map)
{
    const wendl::Json *payload = map.is_object() ? wendl::json::field(map, "payload") : nullptr;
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

// A null payload leaves the key out altogether, so a ping without one becomes {"type":"ping"}.
ApplicationEnvelope::ApplicationEnvelope(ApplicationType type, wendl::Json payload) : type_(type), map_(wendl::Json::object())
{
    map_["type"] = wendl::json::fromString(applicationTypeName(type));
    if (!payload.is_null()) {
        map_["payload"] = std::move(payload);
    }
}

// The unnamed bool only tells this constructor from the one above. It takes the whole map as it
// is, so the caller must have matched type to the map's "type" first, as fromMap does.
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
    // The name is read before the map is moved, because type points into it.
    const std::optional<ApplicationType> known = applicationTypeFromName(wendl::json::toQString(*type));
    if (!known) {
        wendl::raise<wendl::FormatError>("Invalid message type");
    }
    return ApplicationEnvelope(*known, std::move(map), true);
}

// The frame type is checked before the payload is decoded, so other kinds of frame are refused
// without reading their content.
ApplicationEnvelope ApplicationEnvelope::fromFrame(QByteArrayView bytes)
{
    const wendl::BinaryFrame frame = wendl::BinaryCodec::parse(bytes);
    if (frame.type != wendl::BinaryFrameType::application) {
        wendl::raise<wendl::FormatError>("Invalid private mesh application data");
    }
    return fromMap(wendl::BinaryCodec::decodeMap(frame.payload, true));
}

// Sets or replaces any key but "type", which must stay equal to type_. Returns the envelope
// itself, so calls can be chained.
ApplicationEnvelope &ApplicationEnvelope::with(const char *key, wendl::Json value)
{
    if (qstrcmp(key, "type") == 0) {
        wendl::raise<wendl::ArgumentError>("An envelope keeps its type");
    }
    map_[key] = std::move(value);
    return *this;
}

// An envelope without a payload gives a reference to a shared null value, static so that it
// outlives the call. Otherwise the reference points into map_ and lasts only as long as that
// entry.
const wendl::Json &ApplicationEnvelope::payload() const
{
    static const wendl::Json none;
    const wendl::Json *payload = wendl::json::field(map_, "payload");
    return payload ? *payload : none;
}

// The kind lies two layers deep: the frame is a JSON object whose "body" is a string that holds
// JSON again. For GROUP:{"body":"{\"kind\":\"receipt\"}"} the kind is "receipt". A layer that does
// not fit leaves kind_ empty instead of failing. The text must begin with the prefix, which parse
// and fromFrame see to.
GroupFrame::GroupFrame(QString text) : text_(std::move(text))
{
    const std::optional<wendl::Json> frame = objectOf(this->frame());
    const wendl::Json *body = frame ? wendl::json::field(*frame, "body") : nullptr;
    if (body && body->is_string()) {
        const std::optional<wendl::Json> inner = objectOf(wendl::json::toQString(*body));
        kind_ = inner ? wendl::json::textField(*inner, "kind") : std::nullopt;
    }
}

bool GroupFrame::is(QStringView text)
{
    return text.startsWith(kGroupPrefix);
}

std::optional<GroupFrame> GroupFrame::parse(QString text)
{
    if (!is(text)) {
        return std::nullopt;
    }
    return GroupFrame(std::move(text));
}

GroupFrame GroupFrame::fromFrame(QStringView frame)
{
    return GroupFrame(kGroupPrefix + frame.toString());
}

// A view into text_, valid only while this frame lives unchanged. For the bare text "GROUP:" it is
// empty.
QStringView GroupFrame::frame() const
{
    return QStringView(text_).sliced(kGroupPrefix.size());
}

QByteArray GroupFrame::frameBytes() const
{
    return wendl::utf8::encode(frame());
}

QByteArray GroupFrame::encode() const
{
    return wendl::utf8::encode(text_);
}

wendl::TransmissionPriority GroupFrame::priority() const
{
    return isReceipt() ? wendl::TransmissionPriority::control : wendl::TransmissionPriority::message;
}

// The group prefix is tested before any JSON parsing. JSON that is no object, such as [1], is
// stored too, so isJson is true while map gives none.
OutgoingEnvelope OutgoingEnvelope::fromText(const QString &text)
{
    OutgoingEnvelope envelope;
    if (std::optional<GroupFrame> group = GroupFrame::parse(text)) {
        envelope.group_ = std::move(group);
        return envelope;
    }
    try {
        envelope.parsed_ = wendl::json::parse(text);
    } catch (const std::exception &) {
        // no JSON: kept for the step that needs it to refuse
    }
    return envelope;
}

OutgoingEnvelope::OutgoingEnvelope(ApplicationEnvelope envelope) : parsed_(std::move(envelope).takeMap()) {}

OutgoingEnvelope::OutgoingEnvelope(GroupFrame frame) : group_(std::move(frame)) {}

// Bulk wins over everything, even a receipt. A text without a map still gets a priority here;
// encode is the step that refuses it.
wendl::TransmissionPriority OutgoingEnvelope::priority(bool bulk) const
{
    if (bulk) {
        return wendl::TransmissionPriority::media;
    }
    if (group_) {
        return group_->priority();
    }
    const wendl::Json *map = this->map();
    return map ? application_map::priority(*map) : wendl::TransmissionPriority::message;
}

bool OutgoingEnvelope::isReceipt() const
{
    if (group_) {
        return group_->isReceipt();
    }
    return map() && application_map::isReceipt(*map());
}

// A group frame has no map and therefore no reference.
std::optional<QString> OutgoingEnvelope::custodyReference() const
{
    return map() ? application_map::custodyReference(*map()) : std::nullopt;
}

// The two forms differ on the wire: a group frame goes out as plain UTF-8 text, an application map
// inside a binary frame.
QByteArray OutgoingEnvelope::encode() const
{
    if (group_) {
        return group_->encode();
    }
    if (!map()) {
        wendl::raise<wendl::FormatError>("Invalid JSON");
    }
    return application_map::encode(*map());
}

} // namespace wendloper
