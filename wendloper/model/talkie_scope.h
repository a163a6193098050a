#pragma once

#include "model/message.h"
#include "model/message_history_scope.h"

#include <QString>

#include <functional>

namespace wendloper {

// Which received messages belong to one talkie screen, and which erasures of history concern it.
class TalkieScope {
public:
    // Whether the playback queue holds or plays a message unique id.
    using Tracks = std::function<bool(const QString &uniqueId)>;

    explicit TalkieScope(QString accountId) : accountId_(std::move(accountId)) {}
    virtual ~TalkieScope() = default;

    const QString &accountId() const { return accountId_; }

    virtual bool contains(const Message &message) const = 0;
    virtual bool affectsHistory(const MessageHistoryScope &scope, const Tracks &tracks) const = 0;
    virtual bool isPublic() const { return false; }

private:
    QString accountId_;
};

class GroupTalkieScope final : public TalkieScope {
public:
    static constexpr qsizetype maxGroupIdLength = 64;

    // ArgumentError naming groupId for an id that is empty, longer than 64 characters or holds ":".
    GroupTalkieScope(QString accountId, QString groupId);

    const QString &groupId() const { return groupId_; }
    // "group:" and the group id.
    QString conversation() const;
    // The unique id under which the group's post is stored.
    QString messageId(const QString &postId) const;

    bool contains(const Message &message) const override;
    bool affectsHistory(const MessageHistoryScope &scope, const Tracks &tracks) const override;

private:
    QString groupId_;
};

class PrivateTalkieScope final : public TalkieScope {
public:
    PrivateTalkieScope(QString accountId, QString peerId);

    const QString &peerId() const { return peerId_; }

    bool contains(const Message &message) const override;
    bool affectsHistory(const MessageHistoryScope &scope, const Tracks &tracks) const override;

private:
    QString peerId_;
};

class PublicTalkieScope final : public TalkieScope {
public:
    // The address of public voice clips presented as messages.
    static inline const QString publicVoice = QStringLiteral("public:voice");

    using TalkieScope::TalkieScope;

    bool contains(const Message &message) const override;
    bool affectsHistory(const MessageHistoryScope &scope, const Tracks &tracks) const override;
    bool isPublic() const override { return true; }
};

} // namespace wendloper
