#pragma once

// Bitchat file packets: TLV entries, big-endian. Name (0x01), size (0x02, 4 bytes) and MIME type
// (0x03) have a 2-byte length; the content (0x04) a 4-byte one.

#include "core/time_source.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

class BitchatFilePacket {
public:
    static constexpr qsizetype maxContentBytes = 1'048'576;
    static constexpr qsizetype maxPacketBytes = 1'179'760;

    // FormatError "Invalid local Bitchat file size" (content outside 1..1048576 bytes), "Invalid
    // local Bitchat file field" (a name or MIME type over 65535 UTF-8 bytes or with a lone
    // surrogate).
    static BitchatFilePacket local(QByteArrayView content, const std::optional<QString> &fileName,
                                   const QString &mimeType);
    // A received packet, or none.
    static std::optional<BitchatFilePacket> tryDecode(QByteArrayView payload);
    // The same for the packet that fills `buffer` from `from` on; a decoded packet takes the
    // buffer over without a copy, else `buffer` is left as it was. `buffer` must own its bytes.
    static std::optional<BitchatFilePacket> tryDecode(QByteArray &buffer, qsizetype from);

    // StateError "A received Bitchat file cannot encode" on a received packet.
    QByteArray encode() const;

    const std::optional<QString> &fileName() const { return fileName_; }
    const std::optional<QString> &mimeType() const { return mimeType_; }
    qsizetype size() const { return size_; }
    QByteArrayView content() const { return QByteArrayView(contentBuffer_).sliced(contentOffset_, contentSize_); }
    QByteArrayView bytes() const { return QByteArrayView(bytes_).sliced(bytesOffset_); }
    bool local() const { return local_; }

private:
    BitchatFilePacket() = default;

    std::optional<QString> fileName_;
    std::optional<QString> mimeType_;
    qsizetype size_ = 0;
    // The packet's own bytes when one entry holds the content, else the joined entries.
    QByteArray contentBuffer_;
    qsizetype contentOffset_ = 0;
    qsizetype contentSize_ = 0;
    QByteArray bytes_;
    qsizetype bytesOffset_ = 0;
    bool local_ = false;
};

class BitchatImageClip {
public:
    // FormatError "Bitchat image size exceeds budget", "Unsupported Bitchat image format" and the
    // image header's own errors.
    static BitchatImageClip inspect(QByteArrayView bytes);
    // Also "Inconsistent Bitchat image size" and "Bitchat image MIME and content differ".
    static BitchatImageClip inspectFile(const BitchatFilePacket &packet);

    const QByteArray &content() const { return content_; }
    const QString &mimeType() const { return mimeType_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    BitchatImageClip(QByteArray content, QString mimeType, std::uint32_t width, std::uint32_t height)
        : content_(std::move(content)), mimeType_(std::move(mimeType)), width_(width), height_(height)
    {
    }

    QByteArray content_;
    QString mimeType_;
    std::uint32_t width_;
    std::uint32_t height_;
};

class BitchatVoiceClip {
public:
    // The AAC container check's format errors.
    static BitchatVoiceClip inspect(QByteArrayView bytes);
    // Also "Unsupported Bitchat voice file".
    static BitchatVoiceClip inspectFile(const BitchatFilePacket &packet);
    // 120 s of samples at the rate plus 3136.
    static std::int64_t maximumRawSamples(int sampleRate);

    int sampleRate() const { return sampleRate_; }
    std::int64_t sampleCount() const { return sampleCount_; }
    Micros duration() const { return duration_; }
    const QByteArray &content() const { return content_; }

private:
    BitchatVoiceClip(int sampleRate, std::int64_t sampleCount, Micros duration, QByteArray content)
        : sampleRate_(sampleRate), sampleCount_(sampleCount), duration_(duration), content_(std::move(content))
    {
    }

    int sampleRate_;
    std::int64_t sampleCount_;
    Micros duration_;
    QByteArray content_;
};

struct BitchatPrivateMediaIdentity {
    // "media-" and 32 hex digits naming a private photo ("img_…<UUID>.jpg") or voice clip
    // ("voice_…"); peers are 8-byte ids or 32-byte Noise keys. None for any other name or peer.
    static std::optional<QString> stableId(const QString &fileName, QByteArrayView recipient,
                                           QByteArrayView sender);
};

} // namespace wendl
