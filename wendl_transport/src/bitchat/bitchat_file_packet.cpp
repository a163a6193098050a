/*
 * Serialises and decodes TLV file packets, checks their content as an image or a voice clip, and
 * derives a repeatable id for private media names. Decoding keeps the whole buffer and describes
 * the content by offset and length, joining bytes only when several entries carry content. The
 * declared size and MIME type are stored as received; the inspectFile methods compare them with
 * the content or a list of accepted types before they build a clip.
 */
#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_wire_integers_p.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "features/social/encoded_image_size.h"
#include "talkie/aac_container_check.h"

#include <QList>

namespace wendl {

namespace {

using bitchat_wire::readBig;
using bitchat_wire::writeBig;

constexpr std::uint8_t kNameEntry = 0x01;
constexpr std::uint8_t kSizeEntry = 0x02;
constexpr std::uint8_t kMimeEntry = 0x03;
constexpr std::uint8_t kContentEntry = 0x04;
// The largest length that the 2-byte field can hold.
constexpr qsizetype kMaxFieldBytes = 65'535;

QByteArray field(const QString &text)
{
    const auto length = utf8::encodedLength(text);
    if (!length || qsizetype(*length) > kMaxFieldBytes) {
        raise<FormatError>("Invalid local Bitchat file field");
    }
    return utf8::encode(text);
}

// Malformed text gives none, so the decoder loses just that name or MIME type and not the packet.
std::optional<QString> strictText(QByteArrayView bytes)
{
    if (!utf8::isValid(reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()))) {
        return std::nullopt;
    }
    return utf8::decode(bytes);
}

// The size test must come first, since sliced() requires a range inside the view.
bool startsWith(QByteArrayView bytes, QByteArrayView prefix, qsizetype at = 0)
{
    return bytes.size() >= at + prefix.size() && bytes.sliced(at, prefix.size()) == prefix;
}

QString sniffImage(QByteArrayView bytes)
{
    if (startsWith(bytes, "\xFF\xD8\xFF")) {
        return QStringLiteral("image/jpeg");
    }
    if (startsWith(bytes, QByteArrayView("\x89PNG\r\n\x1A\n", 8))) {
        return QStringLiteral("image/png");
    }
    if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
        return QStringLiteral("image/gif");
    }
    if (startsWith(bytes, "BM")) {
        return QStringLiteral("image/bmp");
    }
    // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are skipped.
    if (bytes.size() >= 12 && startsWith(bytes, "RIFF") && startsWith(bytes, "WEBP", 8)) {
        return QStringLiteral("image/webp");
    }
    raise<FormatError>("Unsupported Bitchat image format");
}

bool isHex(QStringView text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Accepts digits grouped 8-4-4-4-12 in either case, without checking the version or variant
// digits.
bool isUuid(QStringView text)
{
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i : {8, 13, 18, 23}) {
        if (text[i] != u'-') {
            return false;
        }
    }
    return isHex(text.sliced(0, 8)) && isHex(text.sliced(9, 4)) && isHex(text.sliced(14, 4)) &&
           isHex(text.sliced(19, 4)) && isHex(text.sliced(24, 12));
}

// A 32-byte key is reduced to the first 8 bytes of its SHA-256, as in
// BitchatAnnouncement::peerId(), so a peer gives the same text whether named by key or by id.
std::optional<QString> shortHex(QByteArrayView peer)
{
    if (peer.size() == 8) {
        return hexEncode(peer);
    }
    if (peer.size() == 32) {
        return hexEncode(QByteArrayView(crypto::sha256(peer)).first(8));
    }
    return std::nullopt;
}

// The length prefix keeps field boundaries distinct: without it, "ab" then "c" would hash the same
// as "a" then "bc".
void appendPrefixed(crypto::Sha256 &hash, QByteArrayView bytes)
{
    QByteArray length;
    writeBig(length, std::uint64_t(bytes.size()), 4);
    hash.update(length);
    hash.update(bytes);
}

} // namespace

BitchatFilePacket BitchatFilePacket::local(QByteArrayView content, const std::optional<QString> &fileName,
                                           const QString &mimeType)
{
    if (content.size() < 1 || content.size() > maxContentBytes) {
        raise<FormatError>("Invalid local Bitchat file size");
    }
    const QByteArray name = fileName ? field(*fileName) : QByteArray();
    const QByteArray mime = field(mimeType);
    QByteArray out;
    // Entry headers take 3 bytes, or 5 for the content, and the size entry is 7 in full. A 5-byte
    // name, 10-byte MIME type and 100-byte content make 8 + 7 + 13 + 105 = 133, with the content
    // at offset 33.
    out.reserve((fileName ? 3 + name.size() : 0) + 7 + 3 + mime.size() + 5 + content.size());
    if (fileName) {
        out.append(char(kNameEntry));
        writeBig(out, std::uint64_t(name.size()), 2);
        out.append(name);
    }
    out.append(char(kSizeEntry));
    writeBig(out, 4, 2);
    writeBig(out, std::uint64_t(content.size()), 4);
    out.append(char(kMimeEntry));
    writeBig(out, std::uint64_t(mime.size()), 2);
    out.append(mime);
    out.append(char(kContentEntry));
    writeBig(out, std::uint64_t(content.size()), 4);
    out.append(content);

    BitchatFilePacket packet;
    packet.fileName_ = fileName;
    packet.mimeType_ = mimeType;
    packet.size_ = content.size();
    // Computed before `out` is moved away; the content is the last entry, so it ends where the
    // packet ends.
    packet.contentOffset_ = out.size() - content.size();
    packet.contentSize_ = content.size();
    packet.bytes_ = std::move(out);
    packet.contentBuffer_ = packet.bytes_;
    packet.local_ = true;
    return packet;
}

std::optional<BitchatFilePacket> BitchatFilePacket::tryDecode(QByteArrayView payload)
{
    if (payload.size() > maxPacketBytes) {
        return std::nullopt;
    }
    QByteArray buffer = payload.toByteArray();
    return tryDecode(buffer, 0);
}

// Values are views into `buffer` while the loop runs. The buffer is moved only after the last
// check that can refuse the packet, which leaves it untouched on failure.
std::optional<BitchatFilePacket> BitchatFilePacket::tryDecode(QByteArray &buffer, qsizetype from)
{
    if (from < 0 || from > buffer.size() || buffer.size() - from > maxPacketBytes) {
        return std::nullopt;
    }
    BitchatFilePacket packet;
    const char *p = buffer.constData() + from;
    const qsizetype size = buffer.size() - from;
    std::optional<qsizetype> declared;
    QList<QByteArrayView> parts;
    qsizetype contentBytes = 0;
    qsizetype pos = 0;
    while (pos < size) {
        const std::uint8_t type = std::uint8_t(p[pos]);
        const qsizetype after = size - pos - 1;
        qsizetype start = 0;
        qsizetype length = 0;
        // Content may also come with a 2-byte length, used when the 4-byte reading does not fit
        // the remaining bytes. For 04 00 03 61 62 63 the 4-byte reading is 221538 with 1 byte left
        // after it, so the length becomes 3.
        if (type == kContentEntry && after >= 4 && readBig(p + pos + 1, 4) <= std::uint64_t(after - 4)) {
            start = pos + 5;
            length = qsizetype(readBig(p + pos + 1, 4));
        } else {
            if (after < 2) {
                return std::nullopt;
            }
            start = pos + 3;
            length = qsizetype(readBig(p + pos + 1, 2));
            if (length > after - 2) {
                return std::nullopt;
            }
        }
        const QByteArrayView value(p + start, length);
        switch (type) {
        case kNameEntry:
            packet.fileName_ = strictText(value);
            break;
        case kMimeEntry:
            packet.mimeType_ = strictText(value);
            break;
        case kSizeEntry:
            if (length == 4 || length == 8) {
                // Compared as 64-bit unsigned, before the cast, so a huge 8-byte size cannot turn
                // negative.
                const std::uint64_t value64 = readBig(value.data(), int(length));
                if (value64 > std::uint64_t(maxContentBytes)) {
                    return std::nullopt;
                }
                declared = qsizetype(value64);
            }
            break;
        case kContentEntry:
            // The limit applies to the sum of all content entries, not to each one.
            contentBytes += length;
            if (contentBytes > maxContentBytes) {
                return std::nullopt;
            }
            parts.append(value);
            break;
        default:
            break;
        }
        pos = start + length;
    }
    if (contentBytes == 0) {
        return std::nullopt;
    }
    if (parts.size() == 1) {
        // Counted from the start of the buffer, not from `from`, because contentBuffer_ will share
        // the whole of it.
        packet.contentOffset_ = parts.front().data() - buffer.constData();
    } else {
        packet.contentBuffer_.reserve(contentBytes);
        for (QByteArrayView part : parts) {
            packet.contentBuffer_.append(part);
        }
    }
    packet.bytes_ = std::move(buffer);
    packet.bytesOffset_ = from;
    if (parts.size() == 1) {
        packet.contentBuffer_ = packet.bytes_;
    }
    packet.contentSize_ = contentBytes;
    // A declared size that differs from the content is kept here; inspectFile() refuses it.
    packet.size_ = declared ? *declared : contentBytes;
    return packet;
}

QByteArray BitchatFilePacket::encode() const
{
    if (!local_) {
        raise<StateError>("A received Bitchat file cannot encode");
    }
    return bytes_;
}

BitchatImageClip BitchatImageClip::inspect(QByteArrayView bytes)
{
    if (bytes.size() < 1 || bytes.size() > BitchatFilePacket::maxContentBytes) {
        raise<FormatError>("Bitchat image size exceeds budget");
    }
    QString mime = sniffImage(bytes);
    const EncodedImageSize size = encodedImageSize(bytes);
    return BitchatImageClip(bytes.toByteArray(), std::move(mime), size.width, size.height);
}

BitchatImageClip BitchatImageClip::inspectFile(const BitchatFilePacket &packet)
{
    if (packet.size() != packet.content().size()) {
        raise<FormatError>("Inconsistent Bitchat image size");
    }
    BitchatImageClip clip = inspect(packet.content());
    // Case is ignored but aliases are not: "IMAGE/PNG" matches PNG content, while "image/jpg"
    // fails against the detected "image/jpeg".
    if (!packet.mimeType() || packet.mimeType()->toLower() != clip.mimeType()) {
        raise<FormatError>("Bitchat image MIME and content differ");
    }
    return clip;
}

std::int64_t BitchatVoiceClip::maximumRawSamples(int sampleRate)
{
    return AacInspectionLimits::bitchatVoice().sampleBudget(sampleRate);
}

BitchatVoiceClip BitchatVoiceClip::inspect(QByteArrayView bytes)
{
    const AacContainerInspection inspection = AacContainerInspection::inspect(bytes, AacInspectionLimits::bitchatVoice());
    return BitchatVoiceClip(inspection.sampleRate(), inspection.samples(), inspection.duration(),
                            inspection.content().toByteArray());
}

BitchatVoiceClip BitchatVoiceClip::inspectFile(const BitchatFilePacket &packet)
{
    // A missing MIME type becomes an empty string, which matches none of the accepted types.
    const QString mime = packet.mimeType() ? packet.mimeType()->toLower() : QString();
    if (packet.size() != packet.content().size() ||
        (mime != u"audio/mp4" && mime != u"audio/m4a" && mime != u"audio/aac")) {
        raise<FormatError>("Unsupported Bitchat voice file");
    }
    return inspect(packet.content());
}

std::optional<QString> BitchatPrivateMediaIdentity::stableId(const QString &fileName, QByteArrayView recipient,
                                                             QByteArrayView sender)
{
    if (fileName.isEmpty() || fileName.contains(u'/')) {
        return std::nullopt;
    }
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot < 0) {
        return std::nullopt;
    }
    const QString stem = fileName.left(dot);
    const QString extension = fileName.mid(dot + 1).toLower();
    if (stem.startsWith(u"img_")) {
        if (extension != u"jpg" && extension != u"jpeg") {
            return std::nullopt;
        }
    } else if (stem.startsWith(u"voice_")) {
        if (extension != u"m4a") {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // A UUID contains no underscore, so it stays whole as the last piece, whatever stands between
    // the prefix and it.
    const QStringList pieces = stem.split(u'_', Qt::SkipEmptyParts);
    const bool uuid = !pieces.isEmpty() && isUuid(pieces.back());
    // Voice names may instead be the 6-character prefix and exactly 16 hex digits; image names
    // need the UUID.
    const bool voiceHex = stem.size() == 6 + 16 && stem.startsWith(u"voice_") && isHex(QStringView(stem).sliced(6));
    if (!uuid && !voiceHex) {
        return std::nullopt;
    }
    const auto to = shortHex(recipient);
    const auto from = shortHex(sender);
    if (!to || !from || !utf8::encodedLength(fileName)) {
        return std::nullopt;
    }
    crypto::Sha256 hash;
    hash.update("bitchat-private-media-message-v1");
    // Sender comes before recipient, so swapping the two peers changes the id. The name is hashed
    // as given: ".jpg" and ".JPG" both pass the check above but give different ids.
    appendPrefixed(hash, from->toLatin1());
    appendPrefixed(hash, to->toLatin1());
    appendPrefixed(hash, utf8::encode(fileName));
    return QStringLiteral("media-") + hexEncode(hash.finish()).left(32);
}

} // namespace wendl
