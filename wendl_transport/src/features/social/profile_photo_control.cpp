/*
 * Builds the photo controls to send and reads received ones, both as the list [1, method, id,
 * payload]. Each factory lays out its payload exactly as the matching case of readPayload expects
 * it, so the two must change together. In reading, a list of the wrong shape, version or method is
 * ignored, while a recognised one with bad values raises FormatError. Request windows pass
 * checkWindow in both directions.
 */
#include "features/social/profile_photo_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"

#include <bit>

namespace wendl {
namespace {

// An absent value fails like one out of range, so a caller may dereference the optional once this
// returns.
void checkPhotoSize(std::optional<std::int64_t> size)
{
    if (!size || *size < 1 || *size > ProfilePhotoDescriptor::maxSize) {
        raise<FormatError>("Invalid profile photo size");
    }
}

// Counts the wanted blocks: the bytes 0x05 and 0x80 give 2 + 1 = 3. std::popcount takes unsigned
// types only, hence the cast.
int setBits(const QByteArray &bitmap)
{
    int count = 0;
    for (const char byte : bitmap) {
        count += std::popcount(std::uint8_t(byte));
    }
    return count;
}

// The value must already be known to be binary, because get_binary throws on other types. The
// bytes are copied, so the result does not depend on the Json staying alive.
QByteArray bytesOf(const Json &binary)
{
    const auto &data = binary.get_binary();
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

} // namespace

ProfilePhotoControl::ProfilePhotoControl(ProfilePhotoMethod method, QString id, std::optional<Json> payload)
    : method_(method), id_(std::move(id)), payload_(std::move(payload))
{
    // Called only for its check; the packed result is dropped. It reads id_ because the parameter
    // has been moved from, and every factory gets the check through this constructor.
    InventoryIds::pack({id_});
}

ProfilePhotoControl ProfilePhotoControl::query(QString id)
{
    return ProfilePhotoControl(ProfilePhotoMethod::query, std::move(id));
}

ProfilePhotoControl ProfilePhotoControl::offer(QString id, const ProfilePhotoDescriptor &descriptor)
{
    return ProfilePhotoControl(ProfilePhotoMethod::offer, std::move(id), descriptor.toPayload());
}

ProfilePhotoControl ProfilePhotoControl::request(QString id, const FileChunkInventory &inventory)
{
    checkWindow(inventory);
    return ProfilePhotoControl(ProfilePhotoMethod::request, std::move(id),
                               Json::array({inventory.fileSize(), json::fromString(inventory.fileHash()),
                                            json::fromBytes(inventory.encode())}));
}

// The caller supplies a block-aligned offset and 1 to 6144 bytes, since readPayload refuses
// anything else on the receiving side.
ProfilePhotoControl ProfilePhotoControl::block(QString id, const QString &digest, qint64 offset,
                                               QByteArrayView bytes)
{
    return ProfilePhotoControl(ProfilePhotoMethod::block, std::move(id),
                               Json::array({json::fromString(digest), offset, json::fromBytes(bytes)}));
}

ProfilePhotoControl ProfilePhotoControl::absent(QString id)
{
    return ProfilePhotoControl(ProfilePhotoMethod::absent, std::move(id));
}

Json ProfilePhotoControl::toPayload() const
{
    // A missing payload is written as null rather than left out, because readPayload demands at
    // least four items.
    return Json::array({version, int(method_), json::fromString(id_), payload_ ? *payload_ : Json(nullptr)});
}

QByteArray ProfilePhotoControl::encode() const
{
    Json map = Json::object();
    map["type"] = "profilePhoto";
    map["payload"] = toPayload();
    QByteArray packet;
    try {
        packet = BinaryCodec::encodeMap(map);
    } catch (const FormatError &error) {
        // The codec stops at its own packet limit, which lies past this frame's.
        if (error.message() != QLatin1String("CBOR packet too large")) {
            // Other codec errors keep their own message; only the size error is renamed, so
            // callers see one message for both limits.
            throw;
        }
        raise<FormatError>("Oversized profile photo control");
    }
    // The frame header counts towards the limit, so the packet itself may take at most
    // maxFrameBytes less headerSize.
    if (BinaryCodec::headerSize + packet.size() > maxFrameBytes) {
        raise<FormatError>("Oversized profile photo control");
    }
    return BinaryCodec::frame(BinaryFrameType::application, packet);
}

void ProfilePhotoControl::checkWindow(const FileChunkInventory &inventory)
{
    checkPhotoSize(inventory.fileSize());
    // The set bits of the encoded inventory are the blocks asked for. At 6144 bytes a block, a
    // full window of 8 asks for at most 49,152 bytes.
    const int wanted = setBits(inventory.encode());
    if (inventory.blockBytes() != ProfilePhotoDescriptor::blockBytes || inventory.stopped() || inventory.failed() ||
        inventory.awaitingAcceptance() || wanted < 1 || wanted > maxWindowBlocks) {
        raise<FormatError>("Invalid profile photo window");
    }
}

std::optional<ReceivedProfilePhotoControl> ProfilePhotoControl::readPayload(const Json &item)
{
    // Items beyond the fourth are tolerated up to maxPayloadItems and never looked at.
    if (!item.is_array() || item.size() < 4 || qsizetype(item.size()) > maxPayloadItems ||
        json::integer(item[0]) != version || !item[2].is_string()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> position = json::integer(item[1]);
    // The range is tested before the cast to the enum, so the switch below meets named methods
    // only.
    if (!position || *position < 0 || *position >= profilePhotoMethodCount) {
        return std::nullopt;
    }
    QString id = json::toQString(item[2]);
    // A malformed id raises here instead of being ignored.
    InventoryIds::pack({id});
    ReceivedProfilePhotoControl control(ProfilePhotoMethod(int(*position)), std::move(id));
    const Json &payload = item[3];
    switch (control.method_) {
    case ProfilePhotoMethod::query:
    case ProfilePhotoMethod::absent:
        if (!payload.is_null()) {
            return std::nullopt;
        }
        return control;
    case ProfilePhotoMethod::offer:
        control.descriptor_ = ProfilePhotoDescriptor::read(payload);
        if (!control.descriptor_) {
            return std::nullopt;
        }
        return control;
    case ProfilePhotoMethod::request: {
        if (!payload.is_array() || payload.size() != 3 || !payload[0].is_number_integer() ||
            !payload[1].is_string() || !payload[2].is_binary()) {
            return std::nullopt;
        }
        const std::optional<std::int64_t> size = json::integer(payload[0]);
        // Must come before *size is read: an integer that does not fit leaves the optional empty.
        checkPhotoSize(size);
        FileChunkInventory inventory =
            FileChunkInventory::decode(json::toQString(payload[1]), bytesOf(payload[2]), *size);
        checkWindow(inventory);
        control.wanted_ = std::move(inventory);
        return control;
    }
    case ProfilePhotoMethod::block: {
        if (!payload.is_array() || payload.size() != 3 || !payload[0].is_string() ||
            !payload[1].is_number_integer() || !payload[2].is_binary()) {
            return std::nullopt;
        }
        const QString digest = json::toQString(payload[0]);
        const std::optional<std::int64_t> offset = json::integer(payload[1]);
        const std::size_t length = payload[2].get_binary().size();
        // The highest offset to pass is 42 × 6144 = 258,048, as the next multiple exceeds maxSize.
        // Whether offset and length fit the actual photo is decided later by
        // ProfilePhotoDescriptor::matchesBlock.
        if (!isLowerHex(digest, 64) || !offset || *offset < 0 || *offset >= ProfilePhotoDescriptor::maxSize ||
            *offset % ProfilePhotoDescriptor::blockBytes != 0 || length < 1 ||
            length > std::size_t(ProfilePhotoDescriptor::blockBytes)) {
            raise<FormatError>("Invalid profile photo block");
        }
        control.blockDigest_ = digest;
        control.blockOffset_ = *offset;
        control.blockBytes_ = bytesOf(payload[2]);
        return control;
    }
    }
    return std::nullopt;
}

} // namespace wendl
