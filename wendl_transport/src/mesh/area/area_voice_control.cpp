/*
 * Builds, writes and reads the controls by which voice blocks are asked for and handed over.
 * Locally made and received controls both go through the constructor, which packs the two ids and
 * checks the payload its action needs. Encoding writes the fields as one map inside an application
 * frame. Decoding goes back through frame, map, kind and version, then the ids, then the payload
 * of that kind. A well-formed packet of another kind or version gives none, while a bad field in a
 * recognised control raises FormatError.
 */
#include "mesh/area/area_voice_control.h"

#include "codec/binary_codec.h"
#include "codec/inventory_ids.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "mesh/area/area_voice.h"

#include <iterator>

namespace wendl {
namespace {

constexpr std::int64_t kVersion = 1;

// Matches the whole wire text, case included. An unknown kind gives none, which decode passes on
// as not being one of these controls.
std::optional<AreaVoiceAction> actionOfKind(const std::string &kind)
{
    for (const AreaVoiceActionKind &entry : areaVoiceActionKinds) {
        if (entry.kind == kind) {
            return entry.action;
        }
    }
    return std::nullopt;
}

// The bytes of a base64 field that must be in its one canonical form: the text base64Encode
// writes. Read from the field's UTF-8 in place; only a refused text is decoded a second time, to
// tell a noncanonical one from an invalid one.
QByteArray canonicalBytes(std::string_view text, const char *invalid, const char *noncanonical)
{
    if (std::optional<QByteArray> bytes = base64DecodeCanonical(text)) {
        return std::move(*bytes);
    }
    if (base64DecodeUtf8(text)) {
        raise<FormatError>(noncanonical);
    }
    raise<FormatError>(invalid);
}

// Counts by walking the missing offsets and subtracting: of 3 blocks with 1 missing, 2 are marked.
qint64 markedBlocks(const FileChunkInventory &inventory)
{
    const MissingOffsets missing = inventory.missingOffsets();
    return inventory.unitCount() - qint64(std::distance(missing.begin(), missing.end()));
}

} // namespace

AreaVoiceControl::AreaVoiceControl(AreaVoiceAction action, QString nonce, QString postId, Options options)
    : action_(action),
      current_(std::move(options.current)),
      nonce_(std::move(nonce)),
      postId_(std::move(postId)),
      inventory_(std::move(options.inventory)),
      offset_(options.offset)
{
    if (options.data) {
        // A deep copy: the caller's buffer may be raw data it goes on changing.
        data_ = QByteArray(options.data->constData(), options.data->size());
    }
    // Packed before the switch, so a bad id is refused for every action, and kept so that encode
    // need not pack again. The nonce goes first; decode takes the two back in that order.
    packedIds_ = InventoryIds::pack({nonce_, postId_});
    switch (action_) {
    case AreaVoiceAction::query:
        break;
    case AreaVoiceAction::offer:
    case AreaVoiceAction::request:
        if (!inventory_ || inventory_->fileSize() < 1 || inventory_->fileSize() > AreaVoiceDescriptor::maxFileSize
            || inventory_->blockBytes() != AreaVoiceDescriptor::blockSize) {
            raise<FormatError>("Invalid public voice inventory");
        }
        if (action_ == AreaVoiceAction::request) {
            // Only a request is held to the window, at most 8 blocks or 49152 bytes. An offer may
            // mark none of its blocks or all of them.
            const qint64 marked = markedBlocks(*inventory_);
            if (marked < 1 || marked > maxRequestBlocks) {
                raise<FormatError>("Public voice request window exceeded");
            }
        }
        break;
    case AreaVoiceAction::block:
        // The highest offset that passes is 258048, the start of block 42. The clip's size is not
        // known here, so a short block is accepted at every valid offset;
        // AreaVoiceDescriptor::matchesBlock is what checks the exact length.
        if (!offset_ || *offset_ < 0 || *offset_ >= AreaVoiceDescriptor::maxFileSize
            || *offset_ % AreaVoiceDescriptor::blockSize != 0 || !data_ || data_->isEmpty()
            || data_->size() > AreaVoiceDescriptor::blockSize) {
            raise<FormatError>("Invalid public voice block");
        }
        break;
    }
}

AreaVoiceControl AreaVoiceControl::request(QString nonce, QString postId, FileChunkInventory inventory)
{
    return AreaVoiceControl(AreaVoiceAction::request, std::move(nonce), std::move(postId),
                            Options{.inventory = std::move(inventory)});
}

AreaVoiceControl AreaVoiceControl::offer(QString nonce, QString postId, FileChunkInventory inventory)
{
    return AreaVoiceControl(AreaVoiceAction::offer, std::move(nonce), std::move(postId),
                            Options{.inventory = std::move(inventory)});
}

QByteArray AreaVoiceControl::encode() const
{
    Json map = Json::object();
    map["version"] = kVersion;
    map["kind"] = std::string(wireKind(action_));
    map["packedIds"] = json::fromString(packedIds_);
    // From here on a field is written when its value is held, whatever the action; decode reads
    // only the fields that belong to the kind.
    if (inventory_) {
        map["fileSize"] = inventory_->fileSize();
        map["fileHash"] = json::fromString(inventory_->fileHash());
        map["receivedChunks"] = base64EncodeUtf8(inventory_->encode());
    }
    if (offset_) {
        map["offset"] = *offset_;
    }
    if (data_) {
        map["data"] = base64EncodeUtf8(*data_);
    }
    return BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(map));
}

std::optional<AreaVoiceControl> AreaVoiceControl::decode(QByteArrayView bytes)
{
    const BinaryFrame frame = BinaryCodec::parse(bytes);
    if (frame.type != BinaryFrameType::application) {
        return std::nullopt;
    }
    const Json map = BinaryCodec::decodeMap(frame.payload);
    const std::string *kind = json::rawTextField(map, "kind");
    const std::optional<AreaVoiceAction> action = kind ? actionOfKind(*kind) : std::nullopt;
    // A missing version compares unequal as well. Both cases answer none instead of raising,
    // because other packets share the application frame type.
    if (!action || json::intField(map, "version") != kVersion) {
        return std::nullopt;
    }

    const std::optional<QString> packed = json::textField(map, "packedIds");
    if (!packed || packed->size() != packedIdsLength) {
        raise<FormatError>("Invalid public voice references");
    }
    const QStringList ids = InventoryIds::unpack(*packed);
    // The constructor call at the end reads ids 0 and 1 without a further check, so exactly two
    // must have come out.
    if (ids.size() != 2) {
        raise<FormatError>("Invalid public voice references");
    }

    Options options;
    switch (*action) {
    case AreaVoiceAction::query:
        break;
    case AreaVoiceAction::block: {
        const std::optional<std::int64_t> offset = json::intField(map, "offset");
        const std::string *data = json::rawTextField(map, "data");
        // The length is limited before any decoding. A full block of 6144 bytes is exactly 8192
        // base64 characters, so the limit refuses no valid block. The offset's range is left to
        // the constructor.
        if (!offset || !data || qsizetype(data->size()) > maxDataLength) {
            raise<FormatError>("Invalid public voice data");
        }
        options.offset = *offset;
        options.data = canonicalBytes(*data, "Invalid public voice data", "Noncanonical public voice data");
        break;
    }
    case AreaVoiceAction::offer:
    case AreaVoiceAction::request: {
        const std::optional<std::int64_t> fileSize = json::intField(map, "fileSize");
        const std::optional<QString> fileHash = json::textField(map, "fileHash");
        const std::string *bitmap = json::rawTextField(map, "receivedChunks");
        // The size must be in range before the inventory is decoded with it. The largest clip has
        // 43 blocks, at one bit each 6 bytes, which fill the 8 characters allowed.
        if (!fileSize || *fileSize < 1 || *fileSize > AreaVoiceDescriptor::maxFileSize || !fileHash || !bitmap
            || qsizetype(bitmap->size()) > maxBitmapLength) {
            raise<FormatError>("Invalid public voice bitmap");
        }
        const QByteArray bits =
            canonicalBytes(*bitmap, "Invalid public voice bitmap", "Noncanonical public voice bitmap");
        options.inventory = FileChunkInventory::decode(*fileHash, bits, *fileSize);
        break;
    }
    }
    // Applies the same bounds as for a control made locally, such as the request window and the
    // block offset. The current callback stays empty, since it is not carried on the wire.
    return AreaVoiceControl(*action, ids.at(0), ids.at(1), std::move(options));
}

} // namespace wendl
