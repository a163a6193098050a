/*
 * Builds private messages, turns them into JSON and back, and gives them their ids, equality and
 * hash. Construction, copyWith and reading all end in normalize, which fills empty names, clears
 * ptt on anything but a file and generates a missing uniqueId. fromJson and incoming share read;
 * the flag between them decides whether the fields that belong to this device's own copy are
 * looked at. The helpers at the top set the reading policy: absent and null count as the same,
 * while a value of the wrong type raises FormatError with the key's name.
 */
#include "model/message.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "crypto/random.h"

#include <QHashFunctions>
#include <QStringList>

#include <array>

namespace wendloper {

namespace {

using wendl::AuthorUpdate;
using wendl::AuthorUpdateStatus;
using wendl::Json;
namespace json = wendl::json;

// Indexed by the numeric value of MessageStatus, so the order must follow the enum:
// "waitingForFile" is at index 9, as is MessageStatus::waitingForFile. These names are also
// written to JSON; after a rename, older data holding the former name would be read as pending.
constexpr std::array<const char *, 13> kStatusNames = {
    "pending", "encrypting", "encrypted", "sending", "sent",      "delivered",   "read",
    "failed",  "decrypted",  "waitingForFile", "downloading", "relayed", "cancelled",
};
// In the order of MessageType, under the same rule as kStatusNames.
constexpr std::array<const char *, 6> kTypeNames = {"chat", "ack", "ping", "pong", "text", "file"};
constexpr int kUniqueIdRandomBytes = 8;

// The position of the name becomes the enum value, which works only while the enum counts up from
// 0 without gaps. The comparison is exact, so "Pending" or an empty text gives none.
template<typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char *, N> &names, const QString &name)
{
    for (std::size_t index = 0; index < N; ++index) {
        if (name == QLatin1String(names[index])) {
            return static_cast<Enum>(index);
        }
    }
    return std::nullopt;
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? json::fromString(*text) : Json(nullptr);
}

Json intOrNull(const std::optional<std::int64_t> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json localTimeOrNull(const std::optional<wendl::Timestamp> &time)
{
    return time ? json::fromString(time->toIsoLocal()) : Json(nullptr);
}

[[noreturn]] void invalidField(const char *key)
{
    wendl::raise<wendl::FormatError>(QStringLiteral("Invalid message field: ") + QLatin1String(key));
}

// The value of `key` unless it is absent or null.
const Json *present(const Json &map, const char *key)
{
    const Json *value = json::field(map, key);
    return value && !value->is_null() ? value : nullptr;
}

// The value of `key` as `read` gives it, none when absent or null; a value `read` refuses fails.
template<typename Read>
auto optionalField(const Json &map, const char *key, Read read) -> decltype(read(map))
{
    // Three outcomes are kept apart: absent or null gives none, a value that read accepts is
    // returned, and a value it refuses raises an error naming the key. Callers can therefore treat
    // none as "not given" without checking for a bad type.
    const Json *value = present(map, key);
    if (!value) {
        return std::nullopt;
    }
    auto parsed = read(*value);
    if (!parsed) {
        invalidField(key);
    }
    return parsed;
}

std::optional<QString> optionalText(const Json &map, const char *key)
{
    return optionalField(map, key, [](const Json &value) {
        return value.is_string() ? std::optional(json::toQString(value)) : std::nullopt;
    });
}

std::optional<std::int64_t> optionalInt(const Json &map, const char *key)
{
    return optionalField(map, key, [](const Json &value) { return json::integer(value); });
}

std::optional<bool> optionalBool(const Json &map, const char *key)
{
    // Only a JSON boolean is accepted; the number 1 or the text "true" raises the field error
    // instead of counting as true.
    return optionalField(map, key, [](const Json &value) {
        return value.is_boolean() ? std::optional(value.get<bool>()) : std::nullopt;
    });
}

// The first of `keys` that holds a text; a present value of another type fails.
std::optional<QString> firstText(const Json &map, std::initializer_list<const char *> keys)
{
    // Stops at the first key with a text, so a later key is not even type-checked then. An empty
    // text counts as found.
    for (const char *key : keys) {
        if (std::optional<QString> text = optionalText(map, key)) {
            return text;
        }
    }
    return std::nullopt;
}

QString requiredText(const Json &map, const char *key, const char *legacy)
{
    std::optional<QString> text = firstText(map, {key, legacy});
    if (!text) {
        // When both spellings are missing, the error names the current key, not the legacy one.
        invalidField(key);
    }
    return *text;
}

std::optional<wendl::Timestamp> optionalIsoTime(const Json &map, const char *key)
{
    // A value that is not a text fails with the field's name, whereas a text that is not a valid
    // time fails with "Invalid message time".
    std::optional<QString> text = optionalText(map, key);
    if (!text) {
        return std::nullopt;
    }
    return wendl::Timestamp::parseIsoOrThrow(*text, QStringLiteral("Invalid message time"));
}

bool nonNull(const Json &map, const char *key)
{
    return present(map, key) != nullptr;
}

// The JSON form writes a SOS update only on a text that is not an SOS or a check-in, and with a
// position only as an info update; the same rule drops it when reading.
bool sosUpdateAllowed(bool sos, bool hasArrival, bool isText, bool hasLocation, AuthorUpdateStatus status)
{
    // For example, a plain text with a location and status info passes, while the same text with
    // any other status does not. toJson and read both call this, so a change here affects what is
    // written and what is accepted alike.
    return !sos && !hasArrival && isText && (!hasLocation || status == AuthorUpdateStatus::info);
}

} // namespace

QString messageStatusName(MessageStatus status)
{
    // The lookup has no bounds check, so every enumerator needs its entry in kStatusNames.
    return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

std::optional<MessageStatus> messageStatusFromName(const QString &name)
{
    return fromName<MessageStatus>(kStatusNames, name);
}

QString messageStatusText(MessageStatus status)
{
    return QStringLiteral("MessageStatus.") + messageStatusName(status);
}

QString messageTypeName(MessageType type)
{
    return QString::fromLatin1(kTypeNames[static_cast<std::size_t>(type)]);
}

std::optional<MessageType> messageTypeFromName(const QString &name)
{
    return fromName<MessageType>(kTypeNames, name);
}

QString encodeMessageTimestamp(wendl::Timestamp time)
{
    return time.toIsoUtc();
}

wendl::Timestamp decodeMessageTimestamp(const QString &text)
{
    return wendl::Timestamp::parseIsoOrThrow(text, QStringLiteral("Invalid message time"));
}

Message::Message(wendl::Timestamp dateTime, QString fromDeviceId, QString fromDisplayName, bool sent,
                 QString toDeviceId, QString toDisplayName)
    : sent(sent),
      toDeviceId(std::move(toDeviceId)),
      fromDeviceId(std::move(fromDeviceId)),
      fromDisplayName(std::move(fromDisplayName)),
      toDisplayName(std::move(toDisplayName)),
      dateTime(dateTime)
{
    // message and fileName are still unset at this point, so the id generated here is built from
    // the random bytes and the time alone. Setting the text later does not change it.
    normalize();
}

Message::Message(wendl::Timestamp dateTime, QString fromDeviceId, QString fromDisplayName, bool sent,
                 QString toDeviceId, QString toDisplayName, QString uniqueId)
    : sent(sent),
      toDeviceId(std::move(toDeviceId)),
      fromDeviceId(std::move(fromDeviceId)),
      fromDisplayName(std::move(fromDisplayName)),
      toDisplayName(std::move(toDisplayName)),
      dateTime(dateTime),
      uniqueId(std::move(uniqueId))
{
    normalize();
}

// Safe to repeat: names and uniqueId are only filled when empty, so an existing id survives every
// further call. messageType must be set before the call, because ptt is cleared for good when the
// type is not yet file.
Message &Message::normalize()
{
    if (fromDisplayName.isEmpty()) {
        fromDisplayName = QStringLiteral("Unknown Sender");
    }
    if (toDisplayName.isEmpty()) {
        toDisplayName = QStringLiteral("Unknown Recipient");
    }
    if (messageType != MessageType::file) {
        ptt = false;
    }
    if (uniqueId.isEmpty()) {
        // A message without text, such as a file, uses its file name in the seed instead; with
        // neither, that part of the seed is empty.
        uniqueId = generateUniqueId(message ? message : fileName, dateTime);
    }
    return *this;
}

QString Message::generateUniqueId(const std::optional<QString> &text, wendl::Timestamp time)
{
    // The random bytes keep two messages with the same text and the same microsecond from sharing
    // an id. It also means that the id cannot be computed again from the message.
    const QByteArray random = wendl::crypto::randomBytes(kUniqueIdRandomBytes);
    QStringList numbers;
    for (char byte : random) {
        // char may be signed, so without the cast a byte of 0xFF could be written as -1 instead of
        // 255.
        numbers.append(QString::number(static_cast<unsigned char>(byte)));
    }
    // The seed has the form "12,0,255,7,91,3,44,200:hello:1700000000000000": eight byte values,
    // the text and the time in microseconds. Its SHA-256 gives an id of 64 hexadecimal characters.
    const QString seed = numbers.join(QLatin1Char(',')) + QLatin1Char(':') + text.value_or(QString()) +
                         QLatin1Char(':') + QString::number(time.micros());
    return wendl::hexEncode(wendl::crypto::sha256(seed.toUtf8()));
}

QString messageTextHash(const QString &text)
{
    return wendl::hexEncode(wendl::crypto::sha256(wendl::utf8::encode(text)));
}

QString Message::textHash() const
{
    return messageTextHash(message.value_or(QString()));
}

Message Message::copyWith(const MessageChanges &changes) const
{
    Message copy = *this;
    // An empty change leaves the field alone, so copyWith can set an optional field such as readAt
    // but cannot clear it back to none.
    auto replace = [](auto &field, const auto &change) {
        if (change) {
            field = *change;
        }
    };
    replace(copy.sent, changes.sent);
    replace(copy.id, changes.id);
    replace(copy.isDelivered, changes.isDelivered);
    replace(copy.isRead, changes.isRead);
    replace(copy.retryCount, changes.retryCount);
    replace(copy.status, changes.status);
    replace(copy.deliveredAt, changes.deliveredAt);
    replace(copy.readAt, changes.readAt);
    replace(copy.fileName, changes.fileName);
    replace(copy.filePath, changes.filePath);
    replace(copy.fileSize, changes.fileSize);
    replace(copy.fileHash, changes.fileHash);
    replace(copy.filePayloadId, changes.filePayloadId);
    // The copy already has its uniqueId, so normalize keeps it and the copy stays the same message
    // under that id.
    return copy.normalize();
}

QString Message::conversationId() const
{
    // Sorting the two ids makes both directions share one conversation: from "b" to "a" and from
    // "a" to "b" both give "a@b".
    const bool ordered = fromDeviceId <= toDeviceId;
    return (ordered ? fromDeviceId : toDeviceId) + QLatin1Char('@') + (ordered ? toDeviceId : fromDeviceId);
}

bool Message::belongsToConversation(const QString &first, const QString &second) const
{
    return (fromDeviceId == first && toDeviceId == second) || (fromDeviceId == second && toDeviceId == first);
}

// sosFinalStatus, sosFinalAt and storedAt are not written, so a message read back from this JSON
// has them empty. Some missing values are written as null and others leave their key out; read
// treats both forms alike.
Json Message::toJson() const
{
    const bool isText = messageType == MessageType::text;
    Json out = Json::object();
    out["sent"] = sent;
    out["toDeviceId"] = json::fromString(toDeviceId);
    out["fromDeviceId"] = json::fromString(fromDeviceId);
    out["fromDisplayName"] = json::fromString(fromDisplayName);
    out["toDisplayName"] = json::fromString(toDisplayName);
    out["message"] = textOrNull(message);
    if (location) {
        out["location"] = location->toJson();
    }
    if (arrival) {
        out["arrival"] = arrival->toJson();
    }
    if (sos) {
        out["sos"] = true;
    }
    if (sosUpdate && sosUpdateAllowed(sos, arrival.has_value(), isText, location.has_value(), sosUpdate->status)) {
        out["sosUpdate"] = sosUpdate->toJson();
    }
    // The mere presence of sosUpdate blocks express, even when the rule above kept that update out
    // of the output.
    if (express && isText && !sos && !sosUpdate && !location && !arrival) {
        out["express"] = *express;
    }
    out["dateTime"] = json::fromString(encodeMessageTimestamp(dateTime));
    out["id"] = intOrNull(id);
    out["isDelivered"] = isDelivered;
    out["isRead"] = isRead;
    out["retryCount"] = retryCount;
    out["messageHash"] = textOrNull(messageHash);
    out["status"] = json::fromString(messageStatusName(status));
    out["uniqueId"] = json::fromString(uniqueId);
    // These two are local times, unlike dateTime, which is written as UTC.
    out["deliveredAt"] = localTimeOrNull(deliveredAt);
    out["readAt"] = localTimeOrNull(readAt);
    out["messageType"] = json::fromString(messageTypeName(messageType));
    out["fileName"] = textOrNull(fileName);
    out["filePath"] = textOrNull(filePath);
    out["fileSize"] = intOrNull(fileSize);
    if (fileHash) {
        out["fileHash"] = json::fromString(*fileHash);
    }
    if (ptt) {
        out["ptt"] = true;
    }
    out["filePayloadId"] = intOrNull(filePayloadId);
    // The ids and names are repeated under the legacy keys, which read falls back to when the
    // current keys are absent or null.
    out["toId"] = json::fromString(toDeviceId);
    out["toUsername"] = json::fromString(toDisplayName);
    out["fromId"] = json::fromString(fromDeviceId);
    out["fromUsername"] = json::fromString(fromDisplayName);
    return out;
}

Message Message::fromJson(const Json &map)
{
    return read(map, false);
}

Message Message::incoming(const Json &payload)
{
    return read(payload, true);
}

Message Message::read(const Json &map, bool incoming)
{
    if (!map.is_object()) {
        wendl::raise<wendl::FormatError>("Invalid message");
    }
    const QString to = requiredText(map, "toDeviceId", "toId");
    const QString from = requiredText(map, "fromDeviceId", "fromId");
    // A payload from a peer is received by definition, so its own "sent" value is ignored and may
    // be missing. For a stored message the field is required.
    const std::optional<bool> sent = incoming ? std::optional<bool>(false) : optionalBool(map, "sent");
    const std::optional<QString> dateText = optionalText(map, "dateTime");
    if (!sent) {
        invalidField("sent");
    }
    if (!dateText) {
        invalidField("dateTime");
    }
    // An empty name takes the next fallback, as an absent one does.
    auto displayName = [&](const char *key, const char *legacy) {
        for (const char *name : {key, legacy}) {
            std::optional<QString> text = optionalText(map, name);
            if (text && !text->isEmpty()) {
                return *text;
            }
        }
        return QString();
    };
    // A missing id stays empty here and is generated in the end, so reading the same map twice
    // then gives two different ids.
    const QString uniqueId = optionalText(map, "uniqueId").value_or(QString());
    Message out(decodeMessageTimestamp(*dateText), from, displayName("fromDisplayName", "fromUsername"), *sent, to,
                displayName("toDisplayName", "toUsername"), uniqueId);

    // An incoming payload's local fields are not read at all: a peer's value for them, well
    // formed or not, counts for nothing.
    const bool local = !incoming;
    out.message = optionalText(map, "message");
    out.fileName = optionalText(map, "fileName");
    out.filePath = local ? optionalText(map, "filePath") : std::nullopt;
    out.fileHash = optionalText(map, "fileHash");
    out.messageHash = optionalText(map, "messageHash");
    out.id = local ? optionalInt(map, "id") : std::nullopt;
    out.fileSize = optionalInt(map, "fileSize");
    out.filePayloadId = optionalInt(map, "filePayloadId");
    // The test of local comes first, so for a peer's payload the field is not parsed and a
    // mistyped value cannot make the message fail.
    out.isDelivered = local && optionalBool(map, "isDelivered").value_or(false);
    out.isRead = local && optionalBool(map, "isRead").value_or(false);
    const std::optional<std::int64_t> retries = local ? optionalInt(map, "retryCount") : std::nullopt;
    // The JSON integer is 64 bits wide; this check keeps the conversion to int below from changing
    // the value. With a 32-bit int, 2147483648 is refused.
    if (retries && (*retries < std::numeric_limits<int>::min() || *retries > std::numeric_limits<int>::max())) {
        invalidField("retryCount");
    }
    out.retryCount = int(retries.value_or(0));
    out.sos = json::isTrue(map, "sos");
    out.ptt = json::isTrue(map, "ptt");
    const std::optional<QString> status = local ? optionalText(map, "status") : std::nullopt;
    // An unknown or absent status name becomes pending, and an unknown or absent type below
    // becomes text. Only a value that is not a text at all is an error.
    out.status = messageStatusFromName(status.value_or(QString())).value_or(MessageStatus::pending);
    const std::optional<QString> typeName = optionalText(map, "messageType");
    out.messageType = messageTypeFromName(typeName.value_or(QString())).value_or(MessageType::text);
    // Compares the name as given, not out.messageType: a map with an absent or unknown type is
    // read as a text message, yet its sosUpdate and express are dropped.
    const bool isText = typeName == QStringLiteral("text");

    if (const Json *location = present(map, "location")) {
        out.location = wendl::SharedLocation::tryParse(*location);
    }
    if (const Json *arrival = present(map, "arrival")) {
        out.arrival = wendl::ArrivalCheckIn::tryParse(*arrival);
    }
    // Asks whether the map holds the value, not whether it parsed. An arrival that tryParse could
    // not read leaves out.arrival empty but still rules out a SOS update and express.
    const bool hasArrival = nonNull(map, "arrival");
    const bool hasLocation = nonNull(map, "location");
    if (const Json *update = present(map, "sosUpdate")) {
        std::optional<AuthorUpdate> parsed = AuthorUpdate::tryParse(*update);
        if (parsed && sosUpdateAllowed(out.sos, hasArrival, isText, hasLocation, parsed->status)) {
            out.sosUpdate = parsed;
        }
    }
    // Goes through json::field instead of optionalInt, so an express value that is no integer is
    // skipped without an error. As above, a sosUpdate present in the map blocks express even if it
    // was dropped.
    if (const Json *express = json::field(map, "express")) {
        if (json::integer(*express) && !out.sos && !nonNull(map, "sosUpdate") && !hasLocation && !hasArrival &&
            isText) {
            out.express = json::integer(*express);
        }
    }
    out.deliveredAt = local ? optionalIsoTime(map, "deliveredAt") : std::nullopt;
    out.readAt = local ? optionalIsoTime(map, "readAt") : std::nullopt;
    // The constructor has already generated an id if the map had none, but before the text was
    // known. Putting the map's own value back lets normalize generate it again from the text or
    // file name, and changes nothing when the map had an id.
    out.uniqueId = uniqueId;
    return out.normalize();
}

QString Message::toString() const
{
    // A text of "hello" shows as "<5 characters>". The size counts UTF-16 units, so a character
    // outside the basic plane counts as two.
    const QString body = message ? QStringLiteral("<%1 characters>").arg(message->size()) : QStringLiteral("null");
    return QStringLiteral("Message{id: ") + (id ? QString::number(*id) : QStringLiteral("null")) +
           QStringLiteral(", sent: ") + (sent ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(", fromDisplayName: ") + fromDisplayName + QStringLiteral(", toDisplayName: ") +
           toDisplayName + QStringLiteral(", message: ") + body + QStringLiteral(", status: ") +
           messageStatusText(status) + QStringLiteral(", conversationId: ") + conversationId() + QLatin1Char('}');
}

bool Message::operator==(const Message &other) const
{
    // Of a SOS update only the reference and the status are compared; two updates that differ
    // elsewhere count as equal.
    auto updateRef = [](const Message &m) { return m.sosUpdate ? std::optional(m.sosUpdate->ref) : std::nullopt; };
    auto updateStatus = [](const Message &m) {
        return m.sosUpdate ? std::optional(m.sosUpdate->status) : std::nullopt;
    };
    return id == other.id && sent == other.sent && fromDeviceId == other.fromDeviceId &&
           toDeviceId == other.toDeviceId && message == other.message && ptt == other.ptt &&
           updateRef(*this) == updateRef(other) && updateStatus(*this) == updateStatus(other) &&
           sosFinalStatus == other.sosFinalStatus && sosFinalAt == other.sosFinalAt && dateTime == other.dateTime;
}

std::size_t qHash(const Message &m, std::size_t seed)
{
    // Uses the fields that operator== compares, so equal messages get equal hashes; a field may be
    // added here only if it is compared there too. Each has_value goes in beside its fallback,
    // which keeps a missing text apart from an empty one. The -1 for a missing time or status can
    // at worst cause a collision, which operator== then resolves.
    auto optionalMicros = [](const std::optional<wendl::Timestamp> &time) { return time ? time->micros() : -1; };
    return qHashMulti(seed, m.id.value_or(-1), m.id.has_value(), m.sent, m.fromDeviceId, m.toDeviceId,
                      m.message.value_or(QString()), m.message.has_value(), m.ptt,
                      m.sosUpdate ? m.sosUpdate->ref : QString(), m.sosUpdate ? int(m.sosUpdate->status) : -1,
                      m.sosFinalStatus ? int(*m.sosFinalStatus) : -1, optionalMicros(m.sosFinalAt),
                      m.dateTime.micros());
}

} // namespace wendloper
