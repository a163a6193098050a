#pragma once

#include "core/json.h"
#include "core/timestamp.h"

#include <QString>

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
QString messageTypeName(MessageType type);
std::optional<MessageType> messageTypeFromName(const QString &name);

// The update an author attaches to an earlier post or SOS: the target's unique id and a status
// name ("info", "resolved", "falseAlarm", ...).
struct SosUpdate {
    QString ref;
    QString status;
    bool operator==(const SosUpdate &) const = default;
};

// Message times travel and are stored as UTC text with six fractional digits and "Z".
QString encodeMessageTimestamp(wendl::Timestamp time);
// Strict ISO-8601; malformed text throws FormatError.
wendl::Timestamp decodeMessageTimestamp(const QString &text);

// A private message or group post.
struct Message {
    Message(wendl::Timestamp dateTime, QString fromDeviceId, QString fromDisplayName, bool sent,
            QString toDeviceId, QString toDisplayName);

    wendl::Timestamp dateTime;
    QString fromDeviceId;
    QString fromDisplayName;
    bool sent = false;
    QString toDeviceId;
    QString toDisplayName;

    std::optional<std::int64_t> id;
    QString message;
    // A shared position and an arrival check-in, kept as the JSON objects their owners write.
    std::optional<wendl::Json> location;
    std::optional<wendl::Json> arrival;
    bool sos = false;
    std::optional<SosUpdate> sosUpdate;
    std::optional<QString> sosFinalStatus;
    std::optional<wendl::Timestamp> sosFinalAt;
    std::optional<wendl::Timestamp> storedAt;
    std::optional<std::int64_t> express;
    bool isDelivered = false;
    bool isRead = false;
    int retryCount = 0;
    std::optional<QString> messageHash;
    MessageStatus status = MessageStatus::pending;
    QString uniqueId;
    std::optional<wendl::Timestamp> deliveredAt;
    std::optional<wendl::Timestamp> readAt;
    MessageType messageType = MessageType::text;
    std::optional<QString> fileName;
    std::optional<QString> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<QString> fileHash;
    std::optional<std::int64_t> filePayloadId;
    bool ptt = false;

    // Applies the constructor's rules after named fields were set: empty names become
    // "Unknown Sender" / "Unknown Recipient", ptt only for files, a uniqueId is generated.
    Message &normalize();

    // An SOS whose final status is set and is not "info".
    bool sosEnded() const { return sos && sosFinalStatus && *sosFinalStatus != QLatin1String("info"); }
};

} // namespace wendloper
