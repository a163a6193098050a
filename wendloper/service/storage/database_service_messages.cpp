// Message rows: each write counted as a message change, every statement in MessageRowStore.

#include "service/storage/database_service.h"

namespace wendloper {

// Forwards message calls to `messages_`, which does the actual work, and adds change tracking
// around the writes. Each write is a coroutine that runs the store call inside withMessageMutation
// and waits for it, so the change is tracked until the store has finished. The reads are plain
// functions that hand back the store's own task without tracking. This timestamp call is the one
// member here that answers directly instead of through a task. A new method that alters message
// rows belongs with the first group, or its change goes uncounted.
QString DatabaseService::messageCreationTimestamp() const
{
    return messages_.creationTimestamp();
}

// The lambda refers to the parameters by reference, which works because this is a coroutine: its
// frame keeps them alive until the co_await ends. The other writes below depend on the same thing,
// so turning one into a plain function that returns `pending` would leave the lambda with dangling
// references.
QCoro::Task<> DatabaseService::updateMessageByUniqueId(QString uniqueId, MessageStatus status, StatusUpdate options)
{
    auto pending = withMessageMutation([&]() { return messages_.updateMessageByUniqueId(uniqueId, status, options); });
    co_await std::move(pending);
}

QCoro::Task<> DatabaseService::updateMessageWithFile(QString uniqueId, QString filePath)
{
    auto pending = withMessageMutation([&]() { return messages_.updateMessageWithFile(uniqueId, filePath); });
    co_await std::move(pending);
}

QCoro::Task<> DatabaseService::updateMessageFilePayloadId(QString uniqueId, std::int64_t payloadId)
{
    auto pending = withMessageMutation([&]() { return messages_.updateMessageFilePayloadId(uniqueId, payloadId); });
    co_await std::move(pending);
}

QCoro::Task<> DatabaseService::updateRetryCount(QString uniqueId, int count)
{
    auto pending = withMessageMutation([&]() { return messages_.updateRetryCount(uniqueId, count); });
    co_await std::move(pending);
}

// The whole list goes through as one mutation, not one for each id.
QCoro::Task<> DatabaseService::markPrivateMessagesRead(std::vector<QString> uniqueIds)
{
    auto pending = withMessageMutation([&]() { return messages_.markPrivateMessagesRead(uniqueIds); });
    co_await std::move(pending);
}

// Although it answers a question, this goes the way of the writes, because a claim may change the
// message row. The store's answer is passed on unchanged.
QCoro::Task<bool> DatabaseService::claimTalkiePlayback(QString uniqueId, QString senderId, QString recipientId,
                                                       std::optional<QString> groupId)
{
    auto pending = withMessageMutation(
        [&]() { return messages_.claimTalkiePlayback(uniqueId, senderId, recipientId, groupId); });
    co_return co_await std::move(pending);
}

// Retention is wrapped like an update, so messages it drops count as a change too.
QCoro::Task<> DatabaseService::enforceMessageRetentionPolicy(QString firstId, QString secondId, int keep)
{
    auto pending = withMessageMutation(
        [&]() { return messages_.enforceMessageRetentionPolicy(firstId, secondId, keep); });
    co_await std::move(pending);
}

// ---- reads ---------------------------------------------------------------------------------

QCoro::Task<std::optional<Message>> DatabaseService::getMessageByUniqueId(QString uniqueId)
{
    // This is not a coroutine, so its parameters are gone soon after it returns, possibly before
    // the task has finished. Moving them hands the strings over to the store's call. The reads
    // below follow the same pattern; adding a co_await to one would make it a coroutine and then
    // need co_return.
    return messages_.getMessageByUniqueId(std::move(uniqueId));
}

QCoro::Task<std::optional<Message>> DatabaseService::getPrivateMessageByUniqueId(QString uniqueId)
{
    return messages_.getPrivateMessageByUniqueId(std::move(uniqueId));
}

QCoro::Task<std::vector<Message>> DatabaseService::getPrivateMessagesByIds(std::vector<QString> uniqueIds)
{
    return messages_.getPrivateMessagesByIds(std::move(uniqueIds));
}

QCoro::Task<std::vector<Message>> DatabaseService::getMessagesForChat(QString firstId, QString secondId, int limit,
                                                                      std::optional<ChatPageKey> before)
{
    return messages_.getMessagesForChat(std::move(firstId), std::move(secondId), limit, before);
}

QCoro::Task<std::vector<Message>> DatabaseService::getPendingMessages(QString senderId, QString recipientId)
{
    return messages_.getPendingMessages(std::move(senderId), std::move(recipientId));
}

QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateMessages(QString senderId)
{
    return messages_.pendingPrivateMessages(std::move(senderId));
}

QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateFiles(QString senderId,
                                                                       std::optional<QString> recipientId)
{
    return messages_.pendingPrivateFiles(std::move(senderId), std::move(recipientId));
}

QCoro::Task<std::int64_t> DatabaseService::queuedMessageCount(QString senderId, QString recipientId)
{
    return messages_.queuedMessageCount(std::move(senderId), std::move(recipientId));
}

QCoro::Task<std::vector<Message>> DatabaseService::incomingSos(QString ownId)
{
    return messages_.incomingSos(std::move(ownId));
}

QCoro::Task<std::vector<Message>> DatabaseService::endedIncomingSos(QString ownId)
{
    return messages_.endedIncomingSos(std::move(ownId));
}

QCoro::Task<std::vector<ConversationSummary>>
DatabaseService::getConversationPartners(QString currentUserId, std::vector<QString> hiddenMessageIds,
                                         std::vector<QString> mutedSenderIds)
{
    return messages_.getConversationPartners(std::move(currentUserId), std::move(hiddenMessageIds),
                                             std::move(mutedSenderIds));
}

QCoro::Task<bool> DatabaseService::hasConversation(QString a, QString b)
{
    return messages_.hasConversation(std::move(a), std::move(b));
}

QCoro::Task<std::set<QString>> DatabaseService::attachmentPaths()
{
    return messages_.attachmentPaths();
}

QCoro::Task<std::vector<QString>> DatabaseService::conversationAttachmentPaths(QString firstId, QString secondId,
                                                                               QString after, int limit)
{
    return messages_.conversationAttachmentPaths(std::move(firstId), std::move(secondId), std::move(after), limit);
}

QCoro::Task<std::map<QString, std::int64_t>> DatabaseService::getMessageStatistics(QString id)
{
    return messages_.getMessageStatistics(std::move(id));
}

QCoro::Task<std::optional<wendl::Timestamp>> DatabaseService::latestReceivedAt(QString peerId)
{
    return messages_.latestReceivedAt(std::move(peerId));
}

} // namespace wendloper
