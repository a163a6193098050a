#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendl {

class GroupAttachmentBlock;

// The descriptor of a file posted to a group. Immutable; an instance that exists is valid.
class GroupAttachment {
public:
    static constexpr std::int64_t maxFileSize = 33554432;
    static constexpr std::int64_t maxVoiceClipSize = 262144;
    static constexpr qsizetype maxTextBytes = 2048;

    // FormatError "Invalid group attachment" at the first broken rule.
    static GroupAttachment make(QString fileName, std::int64_t fileSize, QString fileHash,
                                std::optional<QString> mimeType, bool ptt);
    // FormatError "Invalid group attachment descriptor" for a wrong type or version, then the
    // rules of make.
    static GroupAttachment fromJson(const Json &map);
    Json toJson() const;

    // FormatError "Group attachment descriptor changed" unless the block's size and hash are ours.
    void checkBlock(const GroupAttachmentBlock &block) const;

    const QString &fileName() const { return fileName_; }
    std::int64_t fileSize() const { return fileSize_; }
    const QString &fileHash() const { return fileHash_; }
    const std::optional<QString> &mimeType() const { return mimeType_; }
    bool ptt() const { return ptt_; }

    friend bool operator==(const GroupAttachment &, const GroupAttachment &) = default;

private:
    GroupAttachment() = default;
    QString fileName_;
    std::int64_t fileSize_ = 0;
    QString fileHash_;
    std::optional<QString> mimeType_;
    bool ptt_ = false;
};

// One block of a group file: 6144 bytes at a multiple of 6144, the last one short.
class GroupAttachmentBlock {
public:
    static constexpr std::int64_t blockSize = 6144;
    static constexpr qsizetype maxEncodedBytes = 8164;
    static constexpr qsizetype maxReferenceBytes = 256;

    // FormatError "Invalid group attachment block" at the first broken rule.
    static GroupAttachmentBlock make(QByteArray data, QString fileHash, std::int64_t offset,
                                     QString reference, std::int64_t fileSize);
    // Canonical CBOR [1, reference, fileSize, hash bytes, offset, data].
    QByteArray encode() const;
    // FormatError "Group attachment block too large" above 8164 bytes, "Invalid group attachment
    // block" for any other shape or rule.
    static GroupAttachmentBlock decode(QByteArrayView bytes);

    const QByteArray &data() const { return data_; }
    const QString &fileHash() const { return fileHash_; }
    std::int64_t offset() const { return offset_; }
    const QString &reference() const { return reference_; }
    std::int64_t fileSize() const { return fileSize_; }

    friend bool operator==(const GroupAttachmentBlock &, const GroupAttachmentBlock &) = default;

private:
    GroupAttachmentBlock() = default;
    QByteArray data_;
    QString fileHash_;
    std::int64_t offset_ = 0;
    QString reference_;
    std::int64_t fileSize_ = 0;
};

// True for 64 lowercase hexadecimal characters.
bool isGroupFileHash(const QString &text);

} // namespace wendl
