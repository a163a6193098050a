#pragma once

#include "model/message.h"

#include "core/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace wendloper {

class DatabaseService;

// The messages of the disk-size files being received, kept while no message row changes, so a
// segment costs no message read. At most two entries: one per receiver.
class IncomingFileMessageCache {
public:
    static constexpr std::size_t kCapacity = 2;

    using Reader = std::function<QCoro::Task<std::optional<Message>>(QString uniqueId)>;
    using AdmissionCheck = std::function<bool(const Message &)>;

    // `database` must outlive the cache.
    IncomingFileMessageCache(DatabaseService &database, Reader reader, AdmissionCheck admitted);

    // The message with `uniqueId`: the cached one while the message revision is unchanged and it
    // is still admitted, else read afresh (and cached when it is an admitted disk-size file that
    // is still being received).
    QCoro::Task<std::optional<Message>> readMessage(QString uniqueId);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Message message;
        std::int64_t revision;
    };

    // The message revision, or none while a message change runs or once the database is closed.
    std::optional<std::int64_t> revision() const;

    DatabaseService &database_;
    Reader reader_;
    AdmissionCheck admitted_;
    wendl::OrderedMap<QString, Entry> entries_;
};

} // namespace wendloper
