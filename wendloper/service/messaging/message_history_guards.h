#pragma once

#include "model/message_history_scope.h"

#include "core/async.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

// The rest of an erasure, handed to a guard: the next guard, or the erasing action itself.
using MessageHistoryNext = std::function<QCoro::Task<>()>;
// A guard wraps an erasure: it calls `next` exactly once to let the erasure go on and passes on
// its outcome. Registered by shared pointer, so the same guard registered twice is kept once.
using MessageHistoryGuard = std::function<QCoro::Task<>(MessageHistoryScope scope, MessageHistoryNext next)>;
using MessageHistoryGuardPtr = std::shared_ptr<const MessageHistoryGuard>;

// The registry through which every erasure of message history runs: each erasure is listed as
// pending while it runs and passes through every normal guard and then every storage guard, so
// every participant has stopped its work on the data before any stored data goes.
class MessageHistoryGuards : public QObject {
    Q_OBJECT

public:
    MessageHistoryGuards();
    ~MessageHistoryGuards() override;

    // Returns the function that removes the guard again (harmless once the registry is closed or
    // gone). StateError "Message history is closed" after close.
    std::function<void()> add(MessageHistoryGuardPtr guard, bool storage = false);

    // Runs `action` inside every guard registered now and returns its result; a guard that never
    // lets the erasure go on leaves the result value-initialised. StateError "Message history is
    // closed" after close.
    template<typename T>
    QCoro::Task<T> run(MessageHistoryScope scope, std::function<QCoro::Task<T>()> action)
    {
        if constexpr (std::is_void_v<T>) {
            return runGuarded(std::move(scope), std::move(action));
        } else {
            return runForResult<T>(std::move(scope), std::move(action));
        }
    }

    // True while a pending erasure has a scope that passes `test`.
    bool erasingWhere(const std::function<bool(const MessageHistoryScope &)> &test) const;

    // Refuses new guards and erasures, waits for the running erasures, then drops every guard and
    // every listener of changes. Later calls return the first call's completion.
    wendl::Future<void> close();
    bool isClosed() const { return closed_; }

Q_SIGNALS:
    // An erasure started or ended; delivered synchronously.
    void changes();

private:
    struct Pending {
        std::uint64_t id;
        MessageHistoryScope scope;
        wendl::Completer<void> done;
    };
    struct Guards {
        std::vector<MessageHistoryGuardPtr> normal;
        std::vector<MessageHistoryGuardPtr> storage;
    };

    template<typename T>
    QCoro::Task<T> runForResult(MessageHistoryScope scope, std::function<QCoro::Task<T>()> action)
    {
        auto result = std::make_shared<std::optional<T>>();
        auto pending = runGuarded(std::move(scope), [result, action]() { return storeResult<T>(result, action); });
        co_await std::move(pending);
        co_return result->has_value() ? std::move(**result) : T{};
    }
    template<typename T>
    static QCoro::Task<> storeResult(std::shared_ptr<std::optional<T>> result, std::function<QCoro::Task<T>()> action)
    {
        auto pending = action();
        *result = co_await std::move(pending);
    }

    QCoro::Task<> runGuarded(MessageHistoryScope scope, std::function<QCoro::Task<>()> action);
    QCoro::Task<> closeNow();
    void finish(std::uint64_t id);
    void checkOpen() const;

    std::shared_ptr<Guards> guards_ = std::make_shared<Guards>();
    std::vector<Pending> pending_;
    std::uint64_t lastErasure_ = 0;
    bool closed_ = false;
    std::optional<wendl::Future<void>> closing_;
};

} // namespace wendloper
