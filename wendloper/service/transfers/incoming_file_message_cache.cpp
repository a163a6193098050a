/*
 * Keeps recently read messages of incoming disk-size files, each tagged with the database's
 * message revision. A lookup serves an entry only while that revision still holds and the
 * admission check passes; otherwise it drops the entry and asks the reader.
 */
#include "service/transfers/incoming_file_message_cache.h"

#include "service/storage/database_service.h"

#include "files/file_chunk_inventory.h"

namespace wendloper {

namespace {

bool isReceivingDiskFile(const Message &message)
{
    // A missing size counts as 0, so such a message is not cached.
    return !message.sent && message.messageType == MessageType::file &&
           (!message.filePath || message.filePath->isEmpty()) && message.status != MessageStatus::cancelled &&
           message.fileSize.value_or(0) > wendl::kSmallFileLimit;
}

} // namespace

IncomingFileMessageCache::IncomingFileMessageCache(DatabaseService &database, Reader reader,
                                                   AdmissionCheck admitted)
    : database_(database), reader_(std::move(reader)), admitted_(std::move(admitted))
{
}

std::optional<std::int64_t> IncomingFileMessageCache::revision() const
{
    return database_.messageRevision();
}

QCoro::Task<std::optional<Message>> IncomingFileMessageCache::readMessage(QString uniqueId)
{
    // Taken before the read, to be compared again after it; without a revision nothing is served
    // from the cache or stored.
    const std::optional<std::int64_t> before = revision();
    auto cached = entries_.find(uniqueId);
    if (before && cached != entries_.end() && cached->second.revision == *before &&
        admitted_(cached->second.message)) {
        Message hit = cached->second.message; // co_return moves from what it names
        co_return hit;
    }
    if (cached != entries_.end()) {
        entries_.erase(cached);
    }
    std::optional<Message> message = co_await reader_(uniqueId);
    // The read counts only when no message changed while it ran.
    if (message && before && revision() == before && isReceivingDiskFile(*message) && admitted_(*message)) {
        // Another call may have stored this message during the wait; removing it first keeps the
        // capacity check from evicting the other entry needlessly.
        entries_.erase(uniqueId);
        if (entries_.size() >= kCapacity) {
            entries_.erase(entries_.begin());
        }
        entries_.emplace(uniqueId, Entry{*message, *before});
    }
    co_return message;
}

} // namespace wendloper
