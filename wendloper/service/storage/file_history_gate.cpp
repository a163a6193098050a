/*
 * Tracks running file operations so that an erasure can cancel them, wait for each to end and only
 * then run its own action. run() brackets an action with admit() and release(); that release
 * completes done(), which eraseNow() awaits.
 */
#include "service/storage/file_history_gate.h"

#include <algorithm>

namespace wendloper {

void FileHistoryOperation::cancel(std::exception_ptr reason)
{
    if (cancelled()) {
        return;
    }
    // Must end up non-null, since cancelled() and check() read a null reason as not cancelled.
    reason_ = reason ? std::move(reason) : std::make_exception_ptr(FileHistoryErasedException());
    // The hooks only post their waits' resumption, so none leaves the list while it is walked.
    for (const auto &stop : stops_) {
        stop(reason_);
    }
}

void FileHistoryOperation::check() const
{
    if (reason_) {
        std::rethrow_exception(reason_);
    }
}

FileHistoryOperationPtr FileHistoryGate::admit()
{
    auto operation = std::make_shared<FileHistoryOperation>();
    running_.push_back(operation);
    // eraseNow() won't await this one: its snapshot was taken earlier.
    if (erasing_) {
        operation->cancel();
    }
    return operation;
}

void FileHistoryGate::release(const FileHistoryOperationPtr &operation)
{
    running_.erase(std::remove(running_.begin(), running_.end(), operation), running_.end());
    operation->finish();
}

QCoro::Task<> FileHistoryGate::eraseNow(std::function<QCoro::Task<>()> erasing, std::function<QCoro::Task<>()> stop)
{
    if (erasing_) {
        wendl::raise<wendl::StateError>("History erasure already in progress");
    }
    erasing_ = true;
    wendl::Completer<void> ended;
    erasureDone_ = ended.future();
    // A copy, because release() shrinks running_ while this coroutine is suspended.
    const std::vector<FileHistoryOperationPtr> snapshot = running_;
    for (const FileHistoryOperationPtr &operation : snapshot) {
        operation->cancel();
    }
    std::exception_ptr error;
    try {
        auto stopping = stop();
        co_await std::move(stopping);
        for (const FileHistoryOperationPtr &operation : snapshot) {
            wendl::Future<void> done = operation->done();
            co_await done.settled();
        }
        auto erased = erasing();
        co_await std::move(erased);
    } catch (...) {
        // Held back so that a failure still clears the flag and completes the future; if stop()
        // throws, erasing() never starts.
        error = std::current_exception();
    }
    // Cleared first, so code resumed by the completion can start another erasure.
    erasing_ = false;
    ended.complete();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace wendloper
