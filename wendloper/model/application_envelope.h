#pragma once

// Application packets as they travel between devices: a string-keyed map with a "type" from one
// registry and a "payload". Read once where they arrive; messaging and the transport both work on
// this one type, and the send path reads its priority, custody and receipt rules here.

#include "core/json.h"
#include "session/transmission_scheduler.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace wendloper {

// The application "type" values. Append only: a value keeps its place once it has one.
enum class ApplicationType {
    chat,
    text,
    ack,
    ping,
    pong,
    file,
    moment,
    profile,
    profilePublic,
    profilePhoto,
    finding,
    babyMonitor,
    talkieFloor,
    groupMedia,
    noiseSessionLost,
};

inline constexpr std::array kApplicationTypes{
    ApplicationType::chat,         ApplicationType::text,         ApplicationType::ack,
    ApplicationType::ping,         ApplicationType::pong,         ApplicationType::file,
    ApplicationType::moment,       ApplicationType::profile,      ApplicationType::profilePublic,
    ApplicationType::profilePhoto, ApplicationType::finding,      ApplicationType::babyMonitor,
    ApplicationType::talkieFloor,  ApplicationType::groupMedia,   ApplicationType::noiseSessionLost,
};

// The wire name of a type, and the type a wire name names.
QString applicationTypeName(ApplicationType type);
std::optional<ApplicationType> applicationTypeFromName(QStringView name);

// The send path's rules on an application map, also for maps whose type is none of ours.
namespace application_map {
// "ping", "pong" and "ack" are receipts.
bool isReceipt(const wendl::Json &map);
// The priority an unprioritised send gets; a map that cannot be judged is a message.
wendl::TransmissionPriority priority(const wendl::Json &map);
// The "uniqueId" of a chat or text payload, of 1 to 128 characters, under which the mesh reports
// custody; none for everything else.
std::optional<QString> custodyReference(const wendl::Json &map);
// A payload object that holds the key "fileSegment": a disk segment of a file.
bool carriesDiskSegment(const wendl::Json &map);
// The bytes that travel: a binary application frame of the encoded map.
QByteArray encode(const wendl::Json &map);
} // namespace application_map

class ApplicationEnvelope {
public:
    // A packet of `type` with `payload` (omitted when null).
    ApplicationEnvelope(ApplicationType type, wendl::Json payload);

    // Reads an application map: a FormatError "Invalid message envelope" unless it is a map with a
    // text "type", "Invalid message type" when no registry entry has that name.
    static ApplicationEnvelope fromMap(wendl::Json map);
    // Reads the opened bytes of a private packet: a binary application frame whose map keeps its
    // file segments as bytes. Any other frame type fails with "Invalid private mesh application data".
    static ApplicationEnvelope fromFrame(QByteArrayView bytes);

    ApplicationType type() const { return type_; }
    const wendl::Json &map() const { return map_; }
    wendl::Json takeMap() && { return std::move(map_); }
    // The "payload" member, or null when there is none.
    const wendl::Json &payload() const;
    // The same, moved out (a disk segment's bytes, say).
    wendl::Json takePayload() &&;

    bool isReceipt() const { return application_map::isReceipt(map_); }
    wendl::TransmissionPriority priority() const { return application_map::priority(map_); }
    std::optional<QString> custodyReference() const { return application_map::custodyReference(map_); }
    bool carriesDiskSegment() const { return application_map::carriesDiskSegment(map_); }
    QByteArray encode() const { return application_map::encode(map_); }
    QString toJson() const { return wendl::json::writeString(map_); }
    // Adds a member beside "type" and "payload" ("session" of a loss notice, say).
    ApplicationEnvelope &with(const char *key, wendl::Json value);

private:
    ApplicationEnvelope(ApplicationType type, wendl::Json map, bool);

    ApplicationType type_;
    wendl::Json map_;
};

} // namespace wendloper
