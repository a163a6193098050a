#pragma once

#include "core/json.h"
#include "features/social/profile_photo_descriptor.h"
#include "files/file_chunk_inventory.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace wendl {

// Photo control methods with their wire position. `query` and `request` come from the reader of
// a photo; the other three are answers of the photo's owner.
enum class ProfilePhotoMethod : int { query = 0, offer = 1, request = 2, block = 3, absent = 4 };

inline constexpr int profilePhotoMethodCount = 5;

inline bool isPhotoReaderMethod(ProfilePhotoMethod method)
{
    return method == ProfilePhotoMethod::query || method == ProfilePhotoMethod::request;
}

class ReceivedProfilePhotoControl;

// A photo control to send: [1, method, id, payload or null], carried as the application packet
// {"type": "profilePhoto", "payload": ...} or inside the public and wave photo wires.
class ProfilePhotoControl {
public:
    static constexpr int version = 1;
    static constexpr qsizetype maxFrameBytes = 65'536;
    static constexpr qsizetype maxPayloadItems = 256;
    // A window asks for at most this many blocks.
    static constexpr int maxWindowBlocks = 8;

    // FormatError "Invalid inventory ID" for an id that is not a 24-character token.
    ProfilePhotoControl(ProfilePhotoMethod method, QString id, std::optional<Json> payload = std::nullopt);

    static ProfilePhotoControl query(QString id);
    static ProfilePhotoControl offer(QString id, const ProfilePhotoDescriptor &descriptor);
    // FormatError "Invalid profile photo size" or "Invalid profile photo window" for an inventory
    // that is not one window of 1 to 8 blocks.
    static ProfilePhotoControl request(QString id, const FileChunkInventory &inventory);
    static ProfilePhotoControl block(QString id, const QString &digest, qint64 offset, QByteArrayView bytes);
    static ProfilePhotoControl absent(QString id);

    ProfilePhotoMethod method() const { return method_; }
    const QString &id() const { return id_; }
    const std::optional<Json> &payload() const { return payload_; }

    Json toPayload() const;
    // The type-6 frame. FormatError "Oversized profile photo control" above 65,536 bytes.
    QByteArray encode() const;

    // The control in a received list; none for a message to ignore. FormatError "Invalid
    // inventory ID", the descriptor's errors, "Invalid profile photo size", the inventory's
    // errors, "Invalid profile photo window" and "Invalid profile photo block".
    static std::optional<ReceivedProfilePhotoControl> readPayload(const Json &item);

    // FormatError "Invalid profile photo size" or "Invalid profile photo window".
    static void checkWindow(const FileChunkInventory &inventory);

private:
    ProfilePhotoMethod method_;
    QString id_;
    std::optional<Json> payload_;
};

// A photo control as read. Offer carries a descriptor, request the wanted inventory, block the
// digest, offset and bytes of one block; query and absent carry nothing else.
class ReceivedProfilePhotoControl {
public:
    ReceivedProfilePhotoControl(ProfilePhotoMethod method, QString id) : method_(method), id_(std::move(id)) {}

    ProfilePhotoMethod method() const { return method_; }
    const QString &id() const { return id_; }
    const std::optional<ProfilePhotoDescriptor> &descriptor() const { return descriptor_; }
    const std::optional<FileChunkInventory> &wanted() const { return wanted_; }
    const QString &blockDigest() const { return blockDigest_; }
    qint64 blockOffset() const { return blockOffset_; }
    const QByteArray &blockBytes() const { return blockBytes_; }

private:
    friend class ProfilePhotoControl;

    ProfilePhotoMethod method_;
    QString id_;
    std::optional<ProfilePhotoDescriptor> descriptor_;
    std::optional<FileChunkInventory> wanted_;
    QString blockDigest_;
    qint64 blockOffset_ = 0;
    QByteArray blockBytes_;
};

} // namespace wendl
