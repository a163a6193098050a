#include "model/message.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"

#include <array>

namespace wendloper {

namespace {

constexpr std::array<const char *, 13> kStatusNames = {
    "pending", "encrypting", "encrypted", "sending", "sent",      "delivered",   "read",
    "failed",  "decrypted",  "waitingForFile", "downloading", "relayed", "cancelled",
};
constexpr std::array<const char *, 6> kTypeNames = {"chat", "ack", "ping", "pong", "text", "file"};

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

} // namespace

QString messageStatusName(MessageStatus status)
{
    return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

std::optional<MessageStatus> messageStatusFromName(const QString &name)
{
    return fromName<MessageStatus>(kStatusNames, name);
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
    : dateTime(dateTime),
      fromDeviceId(std::move(fromDeviceId)),
      fromDisplayName(std::move(fromDisplayName)),
      sent(sent),
      toDeviceId(std::move(toDeviceId)),
      toDisplayName(std::move(toDisplayName))
{
    normalize();
}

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
        uniqueId = wendl::SocialProfileControl::newToken();
    }
    return *this;
}

} // namespace wendloper
