#pragma once

#include "core/async.h"
#include "core/errors.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper {

// The file history was erased while the operation ran.
class FileHistoryErasedException final : public wendl::StateError {
public:
    FileHistoryErasedException() : StateError(QStringLiteral("File history erased")) {}
    const char *typeName() const noexcept override { return "FileHistoryErasedException"; }
};

// The user stopped this one transfer.
class FileTransferStoppedException final : public wendl::StateError {
public:
    FileTransferStoppedException() : StateError(QStringLiteral("File transfer stopped")) {}
    const char *typeName() const noexcept override { return "FileTransferStoppedException"; }
};

// One file operation admitted by the gate. File work calls check() between its steps and runs its
// network waits through network(), so a cancellation ends it at the next step or at once.
class FileHistoryOperation {
public:
    bool cancelled() const { return reason_ != nullptr; }
    // Records `reason` (default FileHistoryErasedException) once; a later cancel changes nothing.
    void cancel(std::exception_ptr reason = nullptr);
    // Raises the recorded reason once cancelled.
    void check() const;
    // The action's outcome, or the cancellation's error as soon as the operation is cancelled.
    template<typename T>
    QCoro::Task<T> network(std::function<QCoro::Task<T>()> action)
    {
        check();
        // Nothing here holds a future that may never settle: a stop hook lives in `stops_` only
        // while this wait runs, and `running` drops its callback once it settles.
        wendl::Completer<T> outcome;
        const auto stop = stops_.insert(stops_.end(), [outcome](const std::exception_ptr &reason) mutable {
            if (!outcome.isCompleted()) {
                outcome.fail(reason);
            }
        });
        wendl::Future<T> running = wendl::share(keepRunning<T>(std::move(action)));
        running.whenSettled([outcome](const wendl::Future<T> &settled) mutable {
            if (!outcome.isCompleted()) {
                outcome.completeFrom(settled);
            }
        });
        wendl::Future<T> result = outcome.future();
        try {
            if constexpr (std::is_void_v<T>) {
                co_await result;
                stops_.erase(stop);
                co_return;
            } else {
                auto value = co_await result;
                stops_.erase(stop);
                co_return value;
            }
        } catch (...) {
            stops_.erase(stop);
            throw;
        }
    }

    // Fires when the operation has ended.
    wendl::Future<void> done() const { return done_.future(); }

private:
    friend class FileHistoryGate;
    void finish() { done_.complete(); }

    // Owns `action` until its task ends: a cancelled wait returns while the action may still run.
    template<typename T>
    static QCoro::Task<T> keepRunning(std::function<QCoro::Task<T>()> action)
    {
        if constexpr (std::is_void_v<T>) {
            auto pending = action();
            co_await std::move(pending);
        } else {
            auto pending = action();
            co_return co_await std::move(pending);
        }
    }

    wendl::Completer<void> done_;
    // One hook per running network wait; cancel() fails each.
    std::list<std::function<void(const std::exception_ptr &)>> stops_;
    std::exception_ptr reason_;
};

using FileHistoryOperationPtr = std::shared_ptr<FileHistoryOperation>;

// Admits every file operation of private messaging, and erases the file history: the running
// operations are cancelled and awaited first, and operations born during the erasure are
// cancelled at birth.
class FileHistoryGate {
public:
    // Runs `action` as one admitted operation. Unless `allowParsingDuringErasure`, an operation
    // born during an erasure fails before its action starts.
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>(FileHistoryOperationPtr)> action,
                       bool allowParsingDuringErasure = false)
    {
        FileHistoryOperationPtr operation = admit();
        std::exception_ptr error;
        std::optional<wendl::detail::Stored<T>> result;
        try {
            if (!allowParsingDuringErasure) {
                operation->check();
            }
            if constexpr (std::is_void_v<T>) {
                auto pending = action(operation);
                co_await std::move(pending);
                result.emplace();
            } else {
                auto pending = action(operation);
                result.emplace(co_await std::move(pending));
            }
        } catch (...) {
            error = std::current_exception();
        }
        release(operation);
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*result);
        }
    }

    // Cancels every running operation, awaits `stop` and the end of those operations, then runs
    // `erasing` and returns its result. StateError "History erasure already in progress" while
    // one runs.
    template<typename T>
    QCoro::Task<T> erase(std::function<QCoro::Task<T>()> erasing, std::function<QCoro::Task<>()> stop)
    {
        if constexpr (std::is_void_v<T>) {
            return eraseNow(std::move(erasing), std::move(stop));
        } else {
            return eraseForResult<T>(std::move(erasing), std::move(stop));
        }
    }

    bool erasing() const { return erasing_; }
    // The end of the latest erasure; none before the first.
    std::optional<wendl::Future<void>> erasureDone() const { return erasureDone_; }

private:
    template<typename T>
    QCoro::Task<T> eraseForResult(std::function<QCoro::Task<T>()> erasing, std::function<QCoro::Task<>()> stop)
    {
        auto result = std::make_shared<std::optional<T>>();
        auto pending = eraseNow([result, erasing]() { return storeResult<T>(result, erasing); }, std::move(stop));
        co_await std::move(pending);
        co_return std::move(**result);
    }
    template<typename T>
    static QCoro::Task<> storeResult(std::shared_ptr<std::optional<T>> result, std::function<QCoro::Task<T>()> action)
    {
        auto pending = action();
        *result = co_await std::move(pending);
    }

    FileHistoryOperationPtr admit();
    void release(const FileHistoryOperationPtr &operation);
    QCoro::Task<> eraseNow(std::function<QCoro::Task<>()> erasing, std::function<QCoro::Task<>()> stop);

    std::vector<FileHistoryOperationPtr> running_;
    bool erasing_ = false;
    std::optional<wendl::Future<void>> erasureDone_;
};

} // namespace wendloper
