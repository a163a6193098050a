/*
 * Runs each erasure as a chain of nested coroutines: a guard receives a callback that starts the
 * rest of the chain, and the innermost step is the erasing action. The guard lists and the list of
 * pending erasures are the shared state. An erasure enters the pending list before its first guard
 * runs and leaves it on success or failure, which is what closing waits for.
 */
#include "service/messaging/message_history_guards.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

namespace {

using GuardList = std::shared_ptr<const std::vector<MessageHistoryGuardPtr>>;

// Guard `index` around the rest of the chain; past the last guard, the action itself.
QCoro::Task<> step(GuardList guards, std::size_t index, MessageHistoryScope scope,
                   std::function<QCoro::Task<>()> action)
{
    if (index == guards->size()) {
        auto pending = action();
        co_await std::move(pending);
        co_return;
    }
    // With two normal guards and one storage guard, indexes 0 to 2 run guards and index 3 runs the
    // action. If a guard doesn't call this, nothing after it runs.
    MessageHistoryNext next = [guards, index, scope, action]() { return step(guards, index + 1, scope, action); };
    auto pending = (*(*guards)[index])(scope, next);
    co_await std::move(pending);
}

} // namespace

MessageHistoryGuards::MessageHistoryGuards() = default;
MessageHistoryGuards::~MessageHistoryGuards() = default;

void MessageHistoryGuards::checkOpen() const
{
    if (closed_) {
        wendl::raise<wendl::StateError>("Message history is closed");
    }
}

std::function<void()> MessageHistoryGuards::add(MessageHistoryGuardPtr guard, bool storage)
{
    checkOpen();
    Q_ASSERT_X(guard && *guard, "MessageHistoryGuards::add", "a guard is required");
    std::vector<MessageHistoryGuardPtr> &set = storage ? guards_->storage : guards_->normal;
    // Duplicates are checked per list, so a guard added as both normal and storage runs twice. Two
    // adds to one list share one entry, and either remover drops it.
    if (std::find(set.begin(), set.end(), guard) == set.end()) {
        set.push_back(guard);
    }
    std::weak_ptr<Guards> weak = guards_;
    return [weak, guard, storage]() {
        if (std::shared_ptr<Guards> guards = weak.lock()) {
            std::vector<MessageHistoryGuardPtr> &set = storage ? guards->storage : guards->normal;
            set.erase(std::remove(set.begin(), set.end(), guard), set.end());
        }
    };
}

QCoro::Task<> MessageHistoryGuards::runGuarded(MessageHistoryScope scope, std::function<QCoro::Task<>()> action)
{
    checkOpen();
    const std::uint64_t id = ++lastErasure_;
    pending_.push_back(Pending{id, scope, wendl::Completer<void>()});
    Q_EMIT changes();
    // Copied so that adding or removing guards midway can't shift the indexes of a running chain;
    // a guard removed meanwhile still runs.
    auto snapshot = std::make_shared<std::vector<MessageHistoryGuardPtr>>(guards_->normal);
    snapshot->insert(snapshot->end(), guards_->storage.begin(), guards_->storage.end());
    std::exception_ptr error;
    try {
        auto pending = step(std::move(snapshot), 0, std::move(scope), std::move(action));
        co_await std::move(pending);
    } catch (...) {
        // Held rather than rethrown here, so a failed erasure also leaves the pending list.
        error = std::current_exception();
    }
    // close waits for every pending erasure, so the registry is still here.
    finish(id);
    if (error) {
        std::rethrow_exception(error);
    }
}

void MessageHistoryGuards::finish(std::uint64_t id)
{
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending &p) { return p.id == id; });
    Q_ASSERT_X(it != pending_.end(), "MessageHistoryGuards::finish", "each erasure ends once");
    // Copied out because the erase destroys the entry.
    wendl::Completer<void> done = it->done;
    pending_.erase(it);
    done.complete();
    if (!closed_) {
        Q_EMIT changes();
    }
}

bool MessageHistoryGuards::erasingWhere(const std::function<bool(const MessageHistoryScope &)> &test) const
{
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending &p) { return test(p.scope); });
}

wendl::Future<void> MessageHistoryGuards::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> MessageHistoryGuards::closeNow()
{
    closed_ = true;
    // Futures are gathered first because finishing erasures alter pending_ while this coroutine is
    // suspended, which would invalidate a loop over it.
    std::vector<wendl::Future<void>> running;
    for (const Pending &p : pending_) {
        running.push_back(p.done.future());
    }
    for (const wendl::Future<void> &done : running) {
        co_await done;
    }
    guards_->normal.clear();
    guards_->storage.clear();
    disconnect(this, &MessageHistoryGuards::changes, nullptr, nullptr);
}

} // namespace wendloper
