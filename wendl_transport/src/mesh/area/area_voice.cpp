/*
 * Builds the descriptor of a voice clip and proves bytes against it. A descriptor comes either
 * from a local clip, hashed block by block, or from received JSON that is checked field by field.
 * Both ways end in the one private constructor, which derives the packed digests and their base64
 * text from the hex hashes. Block checks then compare against the packed digests, and blocks that
 * passed are kept for a while in a small store that copies of the descriptor share.
 */
#include "mesh/area/area_voice.h"

#include "core/bytes.h"
#include "crypto/crypto.h"
#include "talkie/local_aac_clip.h"

#include <array>
#include <mutex>
#include <ostream>
#include <utility>

namespace wendl {
namespace {

// Rounds up, so a short last block counts: 6144 bytes give 1 block, 6145 give 2 and the largest
// clip of 262144 gives 43.
qint64 blockCountFor(qint64 fileSize)
{
    return (fileSize + AreaVoiceDescriptor::blockSize - 1) / AreaVoiceDescriptor::blockSize;
}

QString digestHex(QByteArrayView bytes)
{
    return hexEncode(crypto::sha256(bytes));
}

} // namespace

// Blocks proved by hashing, each kept until it is checked once more: a block is checked by the
// holder's store and again by its transfer, and by the downloader's pull and again by its store.
struct AreaVoiceDescriptor::Proven {
    static constexpr int slots = 2;

    std::mutex mutex;
    std::array<std::optional<std::pair<qint64, QByteArray>>, slots> blocks;
    int next = 0;

    // Takes the kept block at `offset` when it holds exactly `bytes`.
    bool take(qint64 offset, QByteArrayView bytes)
    {
        const std::lock_guard lock(mutex);
        for (std::optional<std::pair<qint64, QByteArray>> &block : blocks) {
            // The bytes are compared as well as the offset, so a differing block at the same
            // offset is not answered from here and goes on to be hashed.
            if (block && block->first == offset && QByteArrayView(block->second) == bytes) {
                block.reset();
                return true;
            }
        }
        return false;
    }
    // Fills the slots in turn, overwriting what is there: with two slots a third block replaces
    // the first. The bytes are copied because the view's memory belongs to the caller.
    void keep(qint64 offset, QByteArrayView bytes)
    {
        const std::lock_guard lock(mutex);
        blocks[std::size_t(next)].emplace(offset, QByteArray(bytes.data(), bytes.size()));
        next = (next + 1) % slots;
    }
};

AreaVoiceDescriptor::AreaVoiceDescriptor(qint64 fileSize, QString fileHash, QStringList blockHashes)
    : fileSize_(fileSize), fileHash_(std::move(fileHash)), blockHashes_(std::move(blockHashes)),
      proven_(std::make_shared<Proven>())
{
    digests_.reserve(blockHashes_.size() * digestBytes);
    for (const QString &hash : blockHashes_) {
        // Both callers pass text that hexEncode wrote, so there is a decoded value to dereference.
        digests_.append(*hexDecode(hash));
    }
    voiceBlocks_ = base64Encode(digests_);
}

std::optional<AreaVoiceDescriptor> AreaVoiceDescriptor::tryParse(const Json &value)
{
    const std::optional<std::int64_t> version = json::intField(value, "version");
    const std::optional<std::int64_t> fileSize = json::intField(value, "fileSize");
    const std::optional<QString> fileHash = json::textField(value, "fileHash");
    const std::optional<QString> blocks = json::textField(value, "voiceBlocks");
    // An absent version compares unequal to 1 and is refused too. The size range must hold before
    // the block count is derived from it.
    if (version != 1 || !fileSize || *fileSize < 1 || *fileSize > maxFileSize || !fileHash
        || !isLowerHex(*fileHash, 2 * digestBytes) || !blocks) {
        return std::nullopt;
    }
    const qint64 digestLength = blockCountFor(*fileSize) * digestBytes;
    // Checked before decoding, so a text of the wrong length is never decoded: 6145 bytes mean 2
    // blocks, 64 digest bytes and exactly 88 characters.
    if (blocks->size() != 4 * ((digestLength + 2) / 3)) {
        return std::nullopt;
    }
    const std::optional<QByteArray> digests = base64Decode(*blocks);
    // Re-encoding refuses non-zero bits after the last digest byte.
    if (!digests || digests->size() != digestLength || base64Encode(*digests) != *blocks) {
        return std::nullopt;
    }
    QStringList blockHashes;
    blockHashes.reserve(qsizetype(blockCountFor(*fileSize)));
    for (qsizetype offset = 0; offset < digests->size(); offset += digestBytes) {
        blockHashes.append(hexEncode(QByteArrayView(*digests).sliced(offset, digestBytes)));
    }
    return AreaVoiceDescriptor(*fileSize, *fileHash, std::move(blockHashes));
}

Json AreaVoiceDescriptor::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["fileSize"] = fileSize_;
    map["fileHash"] = json::fromString(fileHash_);
    map["voiceBlocks"] = json::fromString(voiceBlocks_);
    return map;
}

AreaVoiceDescriptor AreaVoiceDescriptor::fromClip(const LocalAacClip &clip)
{
    const QByteArrayView content = clip.content();
    QStringList blockHashes;
    for (qsizetype offset = 0; offset < content.size(); offset += blockSize) {
        // The last block takes what is left: a clip of 12300 bytes is hashed as 6144, 6144 and 12.
        blockHashes.append(digestHex(content.sliced(offset, std::min<qsizetype>(blockSize, content.size() - offset))));
    }
    return AreaVoiceDescriptor(content.size(), digestHex(content), std::move(blockHashes));
}

qint64 AreaVoiceDescriptor::blockLength(qint64 index) const
{
    if (index < 0 || index >= blockCount()) {
        return 0;
    }
    return std::min(blockSize, fileSize_ - index * blockSize);
}

bool AreaVoiceDescriptor::matchesBlock(qint64 offset, QByteArrayView bytes) const
{
    if (offset < 0 || offset >= fileSize_ || offset % blockSize != 0) {
        return false;
    }
    const qint64 index = offset / blockSize;
    if (bytes.size() != blockLength(index)) {
        return false;
    }
    if (proven_->take(offset, bytes)) {
        return true;
    }
    const QByteArray digest = crypto::sha256(bytes);
    // Block 1, at offset 6144, is compared with digest bytes 32 to 63.
    if (QByteArrayView(digest) != QByteArrayView(digests_).sliced(qsizetype(index) * digestBytes, digestBytes)) {
        return false;
    }
    // Only a block whose digest matched is kept, which is what lets take answer for it without
    // hashing.
    proven_->keep(offset, bytes);
    return true;
}

bool AreaVoiceDescriptor::matchesFile(QByteArrayView bytes) const
{
    // The size is compared first, so bytes of another length are refused without being hashed.
    return bytes.size() == fileSize_ && digestHex(bytes) == fileHash_;
}

void PrintTo(const AreaVoiceDescriptor &descriptor, std::ostream *os)
{
    *os << "AreaVoiceDescriptor{" << descriptor.fileSize() << " bytes, " << descriptor.fileHash().toStdString()
        << ", " << descriptor.blockCount() << " blocks}";
}

} // namespace wendl
