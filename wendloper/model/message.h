#pragma once

#include "core/json.h"
#include "core/timestamp.h"
#include "mesh/area/author_update.h"
#include "safety/arrival_check_in.h"
#include "safety/shared_location.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace wendloper {

enum class MessageStatus {
    pending,
    encrypting,
    encrypted,
    sending,
    sent,
    delivered,
    read,
    failed,
    decrypted,
    waitingForFile,
    downloading,
    relayed,
    cancelled,
};

enum class MessageType { chat, ack, ping, pong, text, file };

// The stored names ("pending", "waitingForFile", "file", ...).
QString messageStatusName(MessageStatus status);
std::optional<MessageStatus> messageStatusFromName(const QString &name);
// "MessageStatus.pending": the form in logs and error contexts.
QString messageStatusText(MessageStatus status);
QString messageTypeName(MessageType type);
std::optional<MessageType> messageTypeFromName(const QString &name);

// Message times travel and are stored as UTC text with six fractional digits and "Z".
QString encodeMessageTimestamp(wendl::Timestamp time);
// Strict ISO-8601; malformed text throws FormatError.
wendl::Timestamp decodeMessageTimestamp(const QString &text);

// Lowercase hex SHA-256 of the text's UTF-8 bytes: the digest a stored row keeps of its text.
QString messageTextHash(const QString &text);

// The fields copyWith may replace; a field left out keeps its value.
struct MessageChanges {
    std::optional<bool> sent;
    std::optional<std::int64_t> id;
    std::optional<bool> isDelivered;
    std::optional<bool> isRead;
    std::optional<int> retryCount;
    std::optional<MessageStatus> status;
    std::optional<wendl::Timestamp> deliveredAt;
    std::optional<wendl::Timestamp> readAt;
    std::optional<QString> fileName;
    std::optional<QString> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<QString> fileHash;
    std::optional<std::int64_t> filePayloadId;
};

// A private message: the stored row, the JSON payload between devices and what the screens show.
// The optional fields are set after construction and then normalize() applies the constructor's
// rules again; every later change goes through copyWith.
struct Message {
    // Empty names become "Unknown Sender" / "Unknown Recipient"; a uniqueId is generated.
    Message(wendl::Timestamp dateTime, QString fromDeviceId, QString fromDisplayName, bool sent,
            QString toDeviceId, QString toDisplayName);
    // As above with the uniqueId already known (a stored row, a payload): one is generated only
    // when it is empty.
    Message(wendl::Timestamp dateTime, QString fromDeviceId, QString fromDisplayName, bool sent,
            QString toDeviceId, QString toDisplayName, QString uniqueId);

    bool sent = false;
    QString toDeviceId;
    QString fromDeviceId;
    QString fromDisplayName;
    QString toDisplayName;
    std::optional<QString> message;
    std::optional<wendl::SharedLocation> location;
    std::optional<wendl::ArrivalCheckIn> arrival;
    bool sos = false;
    std::optional<wendl::AuthorUpdate> sosUpdate;
    // Local: set by the store when a closing update of this SOS arrived.
    std::optional<wendl::AuthorUpdateStatus> sosFinalStatus;
    std::optional<wendl::Timestamp> sosFinalAt;
    // Local: when the row was created.
    std::optional<wendl::Timestamp> storedAt;
    std::optional<std::int64_t> express;
    MessageType messageType = MessageType::text;
    std::optional<QString> fileName;
    std::optional<QString> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<QString> fileHash;
    std::optional<std::int64_t> filePayloadId;
    bool ptt = false;
    wendl::Timestamp dateTime;
    std::optional<std::int64_t> id;
    bool isDelivered = false;
    bool isRead = false;
    int retryCount = 0;
    std::optional<QString> messageHash;
    MessageStatus status = MessageStatus::pending;
    QString uniqueId;
    // Written as local times without a zone mark.
    std::optional<wendl::Timestamp> deliveredAt;
    std::optional<wendl::Timestamp> readAt;

    // Applies the constructor's rules after named fields were set: empty names become
    // "Unknown Sender" / "Unknown Recipient", ptt only for files, a missing uniqueId is generated.
    Message &normalize();

    Message copyWith(const MessageChanges &changes) const;

    // The two device ids in plain text order, joined with "@".
    QString conversationId() const;
    bool belongsToConversation(const QString &first, const QString &second) const;
    // An SOS whose final status is set and is not info.
    bool sosEnded() const { return sos && sosFinalStatus && *sosFinalStatus != wendl::AuthorUpdateStatus::info; }
    // The row's digest: messageTextHash of the text, of the empty text when there is none.
    QString textHash() const;

    // Keys in the wire order, the legacy keys last; at most one special kind is written.
    wendl::Json toJson() const;
    // FormatError "Invalid message field: <key>" for a missing or mistyped key;
    // FormatError for a time that is not ISO-8601.
    static Message fromJson(const wendl::Json &json);
    // A message a peer sent to this device, read from its payload as fromJson does, except that
    // what only this device knows of its own copy starts fresh whatever the payload holds: no row
    // id, not sent by this device, status pending, not delivered or read, no times of either, no
    // retries and no local file path.
    static Message incoming(const wendl::Json &payload);

    // For logs: the body shows only as its length.
    QString toString() const;

    // Identity: row id, direction, devices, text, ptt, SOS update reference and status, SOS
    // final status and time, and the instant of dateTime. Status and flags take no part.
    bool operator==(const Message &other) const;

private:
    static Message read(const wendl::Json &map, bool incoming);
    static QString generateUniqueId(const std::optional<QString> &text, wendl::Timestamp time);
};

std::size_t qHash(const Message &message, std::size_t seed = 0);

} // namespace wendloper

template<>
struct std::hash<wendloper::Message> {
    std::size_t operator()(const wendloper::Message &message) const noexcept { return wendloper::qHash(message); }
};
