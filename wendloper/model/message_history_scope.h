#pragma once

#include <QString>

#include <optional>

namespace wendloper {

// What one erasure of history covers.
struct MessageHistoryScope {
    // The whole private history and everything a full wipe removes.
    bool everything = false;
    bool groups = false;
    bool publicArea = false;
    // The two participants of the erased conversation or message.
    std::optional<QString> firstId;
    std::optional<QString> secondId;
    // The uniqueId of a single erased message.
    std::optional<QString> messageId;

    static MessageHistoryScope allHistory() { return {true, true, true, std::nullopt, std::nullopt, std::nullopt}; }
    static MessageHistoryScope publicAreaOnly() { return {false, false, true, std::nullopt, std::nullopt, std::nullopt}; }
    static MessageHistoryScope conversation(QString ownId, QString peerId)
    {
        return {false, false, false, std::move(ownId), std::move(peerId), std::nullopt};
    }
    static MessageHistoryScope message(std::optional<QString> fromId, std::optional<QString> toId, QString uniqueId)
    {
        return {false, false, false, std::move(fromId), std::move(toId), std::move(uniqueId)};
    }

    // Whether the erasure touches the private history between a and b, in either direction.
    bool affectsPrivate(const QString &a, const QString &b) const
    {
        if (everything) {
            return true;
        }
        if (groups) {
            return false;
        }
        return (firstId == a && secondId == b) || (firstId == b && secondId == a);
    }
    // As affectsPrivate, but a single-message erasure never counts as the whole conversation.
    bool affectsPrivateConversation(const QString &a, const QString &b) const
    {
        return !messageId && affectsPrivate(a, b);
    }

    bool operator==(const MessageHistoryScope &) const = default;
};

} // namespace wendloper
