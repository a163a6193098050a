/*
 * Shuts the database down in order and tracks running Bitchat history erasures. An erasure is
 * registered in pendingBitchatErasures_ by the header's template, and finishBitchatErasure() takes
 * it out again. Closing waits for that list to empty before the connection goes.
 */
#include "service/storage/database_service.h"

#include "repository/repository_log.h"

#include <algorithm>

namespace wendloper {

DatabaseService::DatabaseService(std::unique_ptr<DatabaseConnection> connection, const wendl::TimeSource &time)
    : connection_(std::move(connection)),
      time_(time),
      clock_(time),
      messages_(*connection_, time, revision_, arrivalIngress_),
      history_(*connection_),
      peers_(*connection_, time),
      bitchatHistoryChanges_(std::make_unique<QProperty<std::int64_t>>(0))
{
}

DatabaseService::~DatabaseService() = default;

wendl::Future<void> DatabaseService::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> DatabaseService::closeNow()
{
    // Marking closed comes first, so that no new erasure can register while the running ones are
    // awaited below. The last tick goes out before the property is dropped, so observers still
    // learn of the new generation.
    auto pending = withMessageMutation([this]() -> QCoro::Task<> {
        connection_->markClosed();
        ++bitchatHistoryGeneration_;
        if (bitchatHistoryChanges_) {
            bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
            // Dropping the property drops its observers.
            bitchatHistoryChanges_.reset();
        }
        co_return;
    });
    co_await std::move(pending);
    co_await bitchatHistorySettled();
    co_await connection_->close();
}

QBindable<std::int64_t> DatabaseService::bitchatHistoryChanges()
{
    if (!bitchatHistoryChanges_) {
        return {};
    }
    return QBindable<std::int64_t>(bitchatHistoryChanges_.get());
}

void DatabaseService::retireBitchatHistory()
{
    // The generation moves even when closed, when no tick is sent: work that captured 4 finds 5
    // and is no longer current.
    ++bitchatHistoryGeneration_;
    if (!isClosed() && bitchatHistoryChanges_) {
        bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
    }
}

void DatabaseService::finishBitchatErasure(std::uint64_t erasure)
{
    auto found = std::find_if(pendingBitchatErasures_.begin(), pendingBitchatErasures_.end(),
                              [&](const PendingErasure &pending) { return pending.id == erasure; });
    Q_ASSERT_X(found != pendingBitchatErasures_.end(), "finishBitchatErasure",
               "every erasure is registered once");
    // The completer is copied out because erase() invalidates `found`, and it completes after the
    // removal so that a resumed waiter no longer finds this entry.
    wendl::Completer<void> done = found->done;
    pendingBitchatErasures_.erase(found);
    done.complete();
    if (!isClosed() && bitchatHistoryChanges_) {
        bitchatHistoryChanges_->setValue(bitchatHistoryChanges_->value() + 1);
    }
}

QCoro::Task<> DatabaseService::bitchatHistorySettled()
{
    while (!pendingBitchatErasures_.empty()) {
        // Iterates over a copy, since erasures ending during the await remove themselves from the
        // member. If 3 starts while 1 and 2 are awaited, the outer loop goes round again for 3.
        std::vector<PendingErasure> pending = pendingBitchatErasures_;
        for (const PendingErasure &erasure : pending) {
            co_await erasure.done.future().settled();
        }
    }
}

} // namespace wendloper
