/*
 * Builds, checks and converts the two values that describe a file posted to a group: its
 * descriptor, carried as JSON, and its blocks, carried as canonical CBOR. Both have private
 * constructors, so fromJson and decode test only shapes and types and then hand the fields to
 * make, which holds the value rules and raises FormatError before an instance is returned.
 * checkBlock ties the two together by size and hash. Hashes are kept as lowercase hex text and
 * become 32 raw bytes only inside an encoded block.
 */
#include "groups/group_attachment.h"

#include "codec/canonical_cbor.h"
#include "core/errors.h"

#include <QCborArray>
#include <QCborValue>

#include <algorithm>

namespace wendl {

namespace {

// Refuses control characters, both path separators, so that a name can't carry a directory part,
// and the bidirectional controls U+202A to U+202E and U+2066 to U+2069, which can make a name
// display in another order than it is stored.
bool forbiddenInFileName(char16_t c)
{
    return c <= 0x1f || c == 0x7f || c == u'/' || c == u'\\' || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// ASCII only, and without the semicolon, space and equals sign, so a type with parameters such as
// "text/plain; charset=utf-8" is refused.
bool mimeCharacter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           QStringView(u"!#$&^_.+-").contains(QChar(c));
}

bool isMimeType(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    // Covers a missing slash (-1), an empty type ("/mp4") and an empty subtype ("audio/").
    if (slash <= 0 || slash == text.size() - 1) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Only the first slash is exempt. In "a/b/c" the second one fails here, because a slash is
        // not a mimeCharacter.
        if (i != slash && !mimeCharacter(text.at(i).unicode())) {
            return false;
        }
    }
    return true;
}

} // namespace

// Uppercase digits are refused so that one hash has one spelling: checkBlock and the equality
// operators compare the text as it stands.
bool isGroupFileHash(const QString &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

GroupAttachment GroupAttachment::make(QString fileName, std::int64_t fileSize, QString fileHash,
                                      std::optional<QString> mimeType, bool ptt)
{
    auto invalid = [] { raise<FormatError>("Invalid group attachment"); };
    const QString trimmed = fileName.trimmed();
    // The trimmed copy only detects blank names; the name is stored with its outer spaces. The
    // limit counts UTF-8 bytes: 1000 characters of three bytes each make 3000 and exceed 2048.
    if (trimmed.isEmpty() || fileName == u"." || fileName == u".." || fileName.toUtf8().size() > maxTextBytes) {
        invalid();
    }
    for (QChar c : fileName) {
        if (forbiddenInFileName(c.unicode())) {
            invalid();
        }
    }
    // A size of 0 is valid here, while a block needs at least 1, so an empty file has a descriptor
    // but no blocks.
    if (fileSize < 0 || fileSize > maxFileSize || !isGroupFileHash(fileHash)) {
        invalid();
    }
    if (mimeType && (mimeType->toUtf8().size() > maxTextBytes || !isMimeType(*mimeType))) {
        invalid();
    }
    // An absent type compares unequal to the text, so a voice clip must state its type, in exactly
    // this spelling.
    if (ptt && (mimeType != QStringLiteral("audio/mp4") || fileSize < 1 || fileSize > maxVoiceClipSize)) {
        invalid();
    }
    GroupAttachment attachment;
    attachment.fileName_ = std::move(fileName);
    attachment.fileSize_ = fileSize;
    attachment.fileHash_ = std::move(fileHash);
    attachment.mimeType_ = std::move(mimeType);
    attachment.ptt_ = ptt;
    return attachment;
}

GroupAttachment GroupAttachment::fromJson(const Json &map)
{
    auto invalid = [] { raise<FormatError>("Invalid group attachment descriptor"); };
    const std::optional<std::int64_t> version = json::intField(map, "version");
    const std::optional<QString> fileName = json::textField(map, "fileName");
    const std::optional<std::int64_t> fileSize = json::intField(map, "fileSize");
    const std::optional<QString> fileHash = json::textField(map, "fileHash");
    // An empty optional never equals 1, so a missing version fails just as a different one does.
    if (version != 1 || !fileName || !fileSize || !fileHash) {
        invalid();
    }
    std::optional<QString> mimeType;
    // An absent or null member means no type; any other non-text value is an error rather than
    // being ignored.
    if (const Json *mime = json::field(map, "mimeType"); mime && !mime->is_null()) {
        if (!mime->is_string()) {
            invalid();
        }
        mimeType = json::toQString(*mime);
    }
    bool ptt = false;
    if (const Json *value = json::field(map, "ptt"); value && !value->is_null()) {
        if (!value->is_boolean()) {
            invalid();
        }
        ptt = value->get<bool>();
    }
    return make(*fileName, *fileSize, *fileHash, std::move(mimeType), ptt);
}

Json GroupAttachment::toJson() const
{
    Json map = Json::object();
    map["version"] = 1;
    map["fileName"] = json::fromString(fileName_);
    map["fileSize"] = fileSize_;
    map["fileHash"] = json::fromString(fileHash_);
    // Optional members are left out instead of being written as null or false; fromJson reads
    // their absence back as the same values.
    if (mimeType_) {
        map["mimeType"] = json::fromString(*mimeType_);
    }
    if (ptt_) {
        map["ptt"] = true;
    }
    return map;
}

void GroupAttachment::checkBlock(const GroupAttachmentBlock &block) const
{
    if (block.fileSize() != fileSize_ || block.fileHash() != fileHash_) {
        raise<FormatError>("Group attachment descriptor changed");
    }
}

GroupAttachmentBlock GroupAttachmentBlock::make(QByteArray data, QString fileHash, std::int64_t offset,
                                                QString reference, std::int64_t fileSize)
{
    GroupAttachmentBlock block;
    // This constructor copies the bytes, so the block owns its data even if the argument only
    // wrapped a caller's buffer.
    block.data_ = QByteArray(data.constData(), data.size());
    auto invalid = [] { raise<FormatError>("Invalid group attachment block"); };
    if (reference.isEmpty() || reference.toUtf8().size() > maxReferenceBytes || reference.contains(u'|')) {
        invalid();
    }
    if (fileSize < 1 || fileSize > GroupAttachment::maxFileSize || !isGroupFileHash(fileHash)) {
        invalid();
    }
    // Keeping the offset below the file size leaves at least one byte for the length computed
    // next.
    if (offset < 0 || offset >= fileSize || offset % blockSize != 0) {
        invalid();
    }
    // Every block is full except possibly the last. A file of 15000 bytes has blocks at 0, 6144
    // and 12288, and the last must hold exactly 15000 - 12288 = 2712 bytes.
    if (block.data_.size() != std::min(blockSize, fileSize - offset)) {
        invalid();
    }
    block.fileHash_ = std::move(fileHash);
    block.offset_ = offset;
    block.reference_ = std::move(reference);
    block.fileSize_ = fileSize;
    return block;
}

QByteArray GroupAttachmentBlock::encode() const
{
    QCborArray array;
    array.append(1);
    array.append(reference_);
    array.append(qint64(fileSize_));
    array.append(QByteArray::fromHex(fileHash_.toLatin1()));
    array.append(qint64(offset_));
    array.append(data_);
    QByteArray bytes = CanonicalCbor::encode(QCborValue(array));
    if (bytes.size() > maxEncodedBytes) {
        raise<FormatError>("Group attachment block too large");
    }
    return bytes;
}

GroupAttachmentBlock GroupAttachmentBlock::decode(QByteArrayView bytes)
{
    // Tested before parsing, so oversized input costs no decoding work.
    if (bytes.size() > maxEncodedBytes) {
        raise<FormatError>("Group attachment block too large");
    }
    auto invalid = [] { raise<FormatError>("Invalid group attachment block"); };
    QCborValue value;
    try {
        value = CanonicalCbor::decode(bytes);
    } catch (const FormatError &) {
        invalid();
    }
    if (!value.isArray()) {
        invalid();
    }
    const QCborArray array = value.toArray();
    // The length must be exactly 6, so extra elements are refused. A 32-byte hash gives the 64 hex
    // digits make asks for, and toHex writes them in lowercase.
    if (array.size() != 6 || !array.at(0).isInteger() || array.at(0).toInteger() != 1 || !array.at(1).isString() ||
        !array.at(2).isInteger() || !array.at(3).isByteArray() || array.at(3).toByteArray().size() != 32 ||
        !array.at(4).isInteger() || !array.at(5).isByteArray()) {
        invalid();
    }
    // The argument order of make differs from the array order: data is element 5 and the file size
    // element 2.
    return make(array.at(5).toByteArray(), QString::fromLatin1(array.at(3).toByteArray().toHex()),
                array.at(4).toInteger(), array.at(1).toString(), array.at(2).toInteger());
}

} // namespace wendl
