#pragma once

#include "service/attachments/attachment_storage_preparation.h"

#include "groups/group_attachment.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace wendloper {

// A group attachment descriptor bound to its group, its message reference, its author and the
// local member that holds the copy. Immutable; an instance that exists is valid. Its id is the
// uniqueId of the message row and the key of every per-attachment record.
class GroupAttachmentBinding {
public:
    static constexpr qsizetype kMaxGroupLength = 64;
    static constexpr qsizetype kMaxTextBytes = 256;
    static constexpr qsizetype kMaxMemberLength = 128;

    // FormatError "Invalid group attachment group", "Invalid group attachment binding" or
    // "Invalid group attachment member" at the first broken rule.
    GroupAttachmentBinding(wendl::GroupAttachment attachment, QString author, QString group, QString recipient,
                           QString reference);

    const QString &group() const { return group_; }
    const QString &reference() const { return reference_; }
    const QString &author() const { return author_; }
    const QString &recipient() const { return recipient_; }
    const wendl::GroupAttachment &attachment() const { return attachment_; }

    // "group:" + group.
    QString conversation() const { return QStringLiteral("group:") + group_; }
    // "group:" + group + ":" + reference.
    QString id() const { return conversation() + u':' + reference_; }
    // The descriptor's JSON text, as its own encoder writes it.
    const QString &descriptorText() const { return descriptorText_; }

    // Same id, author, recipient and descriptor text.
    bool sameAs(const GroupAttachmentBinding &other) const;

private:
    QString group_;
    QString reference_;
    QString author_;
    QString recipient_;
    wendl::GroupAttachment attachment_;
    QString descriptorText_;
};

// A durable write intent: recorded before an owned file is written, removed with the commit that
// makes a message refer to the file or by a clean-up. `data` is the JSON text exactly as stored.
class GroupAttachmentWrite {
public:
    // Intents of received attachments, and of the local member's own posts.
    static inline const QString kReceivedNamespace = QStringLiteral("group_attachment_writes");
    static inline const QString kSourceNamespace = QStringLiteral("group_attachment_source_writes");
    // Intents one namespace holds at most.
    static constexpr int kMaxIntents = 2;

    // The compact JSON text of an intent for `binding` and `path`, keys in their stored order.
    static QString encode(const GroupAttachmentBinding &binding, const QString &path);
    // The intent of the stored text `data` of the row `id`, with `data` kept unchanged.
    // FormatError "Unavailable group write intent", "Unbound group write intent", and the
    // descriptor's and binding's own errors.
    static GroupAttachmentWrite restore(const QString &id, const QString &data);

    const GroupAttachmentBinding &binding() const { return binding_; }
    const QString &path() const { return path_; }
    const QString &data() const { return data_; }

    // The same destination path, author, recipient and descriptor text.
    bool matches(const GroupAttachmentBinding &binding, const QString &path) const;

private:
    GroupAttachmentWrite(GroupAttachmentBinding binding, QString path, QString data)
        : binding_(std::move(binding)), path_(std::move(path)), data_(std::move(data))
    {
    }
    GroupAttachmentBinding binding_;
    QString path_;
    QString data_;
};

// What the attachment directory's migration needs of an intent, read through restore.
GroupWriteIntent groupWriteIntentOf(const QString &id, const QString &data);

// The assembled bytes of an attachment whose SHA-256 matched its descriptor.
class VerifiedGroupAttachment {
public:
    VerifiedGroupAttachment(GroupAttachmentBinding binding, QByteArray bytes)
        : binding_(std::move(binding)), bytes_(std::move(bytes))
    {
    }

    const GroupAttachmentBinding &binding() const { return binding_; }
    QByteArrayView bytes() const { return bytes_; }
    // The same bytes as a shared (never modified) array, for writers that take one.
    const QByteArray &shared() const { return bytes_; }

private:
    GroupAttachmentBinding binding_;
    QByteArray bytes_;
};

} // namespace wendloper
