/*
 * Decides for group, private and public talkie screens which messages belong to them and which
 * history erasures concern them. A group's address and message ids are joined with colons, and the
 * group checks compare against those prefixes. The private scope may also ask the caller's
 * `tracks` callback about a single erased message.
 */
#include "model/talkie_scope.h"

#include "core/errors.h"

namespace wendloper {

GroupTalkieScope::GroupTalkieScope(QString accountId, QString groupId)
    : TalkieScope(std::move(accountId)), groupId_(std::move(groupId))
{
    // A colon would blur the prefixes: a group "a:b" would have the address "group:a:b", which is
    // also the id of post "b" in group "a".
    if (groupId_.isEmpty() || groupId_.size() > maxGroupIdLength || groupId_.contains(QLatin1Char(':'))) {
        wendl::raise<wendl::ArgumentError>(QStringLiteral("Invalid argument (groupId): ") + groupId_);
    }
}

QString GroupTalkieScope::conversation() const
{
    return QStringLiteral("group:") + groupId_;
}

QString GroupTalkieScope::messageId(const QString &postId) const
{
    return conversation() + QLatin1Char(':') + postId;
}

bool GroupTalkieScope::contains(const Message &message) const
{
    return message.toDeviceId == conversation() && message.uniqueId.startsWith(conversation() + QLatin1Char(':')) &&
           message.fromDeviceId != accountId();
}

bool GroupTalkieScope::affectsHistory(const MessageHistoryScope &scope, const Tracks &) const
{
    if (!scope.groups) {
        return false;
    }
    if (scope.everything) {
        return true;
    }
    if (scope.messageId) {
        // The closing colon keeps group "a" from matching ids of group "ab".
        return scope.messageId->startsWith(conversation() + QLatin1Char(':'));
    }
    // The two ids of the scope may come in either order.
    const auto names = [&scope](const QString &id) { return scope.firstId == id || scope.secondId == id; };
    return names(accountId()) && names(conversation());
}

PrivateTalkieScope::PrivateTalkieScope(QString accountId, QString peerId)
    : TalkieScope(std::move(accountId)), peerId_(std::move(peerId))
{
}

bool PrivateTalkieScope::contains(const Message &message) const
{
    return message.fromDeviceId == peerId_ && message.toDeviceId == accountId();
}

bool PrivateTalkieScope::affectsHistory(const MessageHistoryScope &scope, const Tracks &tracks) const
{
    if (scope.everything) {
        return true;
    }
    if (scope.groups) {
        return false;
    }
    if (scope.affectsPrivate(accountId(), peerId_)) {
        return true;
    }
    // A message id alone does not tell the peer, so the playback queue is asked; an empty callback
    // counts as not tracked.
    if (scope.messageId) {
        return tracks && tracks(*scope.messageId);
    }
    return false;
}

bool PublicTalkieScope::contains(const Message &message) const
{
    return message.toDeviceId == publicVoice;
}

bool PublicTalkieScope::affectsHistory(const MessageHistoryScope &scope, const Tracks &) const
{
    return scope.publicArea;
}

} // namespace wendloper
