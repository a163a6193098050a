#pragma once

// Bitchat announcements (the payload of type-1 frames) and the plans that cut outgoing texts into
// message-sized parts.
//
// Announcement: TLV entries of one tag byte, one length byte and the value: 0x01 nickname
// (UTF-8, 1 to 25 bytes), 0x02 Noise static key (32), 0x03 Ed25519 signing key (32) and
// optionally 0xA1 recognition tag (8, with a nickname of at most 19 bytes).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace wendl {

class BitchatAnnouncement {
public:
    static constexpr qsizetype keyBytes = 32;
    static constexpr qsizetype tagBytes = 8;
    static constexpr qsizetype maxNicknameBytes = 25;
    static constexpr qsizetype maxTaggedNicknameBytes = 19;
    static constexpr qsizetype maxPayloadBytes = 4096;

    // FormatError "Invalid local Bitchat announcement".
    static BitchatAnnouncement local(const QString &nickname, QByteArrayView noisePublicKey,
                                     const std::optional<QByteArray> &recognitionTag, QByteArrayView signingPublicKey);
    // A received announcement (copied), or none.
    static std::optional<BitchatAnnouncement> tryDecode(QByteArrayView payload);

    // StateError "A received Bitchat announcement cannot encode".
    QByteArray encode() const;

    const QString &nickname() const { return nickname_; }
    QByteArrayView bytes() const { return bytes_; }
    const QByteArray &noisePublicKey() const { return noisePublicKey_; }
    const QByteArray &signingPublicKey() const { return signingPublicKey_; }
    const std::optional<QByteArray> &recognitionTag() const { return recognitionTag_; }
    bool local() const { return local_; }

    // The first 8 bytes of the SHA-256 of the Noise key: the id the frame's sender must carry.
    QByteArray peerId() const;
    bool matchesPeerId(QByteArrayView id) const;

private:
    BitchatAnnouncement() = default;
    static std::optional<BitchatAnnouncement> parse(QByteArray bytes, bool local);

    QString nickname_;
    QByteArray bytes_;
    QByteArray noisePublicKey_;
    QByteArray signingPublicKey_;
    std::optional<QByteArray> recognitionTag_;
    bool local_ = false;
};

struct BitchatTextPart {
    QString text;
};

class BitchatTextPlan {
public:
    static constexpr qsizetype publicPartBytes = 99;
    static constexpr qsizetype privatePartBytes = 255;
    static constexpr qsizetype maxInputUnits = 131'072;

    // FormatError "Bitchat preview input too long", "Invalid Bitchat preview text", "Bitchat
    // preview suffix too long", "Bitchat text grapheme too long".
    static BitchatTextPlan publicMessage(const QString &text) { return prepare(text, publicPartBytes); }
    static BitchatTextPlan privateMessage(const QString &text) { return prepare(text, privatePartBytes); }

    const QString &text() const { return text_; }
    qsizetype partBytes() const { return partBytes_; }
    const QList<BitchatTextPart> &parts() const { return parts_; }

private:
    BitchatTextPlan(QString text, qsizetype partBytes, QList<BitchatTextPart> parts)
        : text_(std::move(text)), partBytes_(partBytes), parts_(std::move(parts))
    {
    }
    static BitchatTextPlan prepare(const QString &text, qsizetype bound);

    QString text_;
    qsizetype partBytes_;
    QList<BitchatTextPart> parts_;
};

} // namespace wendl
