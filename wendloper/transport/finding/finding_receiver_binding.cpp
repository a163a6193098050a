/*
 * Runs the attached receiver for incoming controls and keeps a future for each running receive, so
 * that closing can wait for them. Closing first bars new receives and then waits until the map is
 * empty; a receive caught in between runs to its end but fails with StateError.
 */
#include "transport/finding/finding_receiver_binding.h"

#include "core/errors.h"

namespace wendloper {

namespace {

bool holds(const std::function<bool()> &check)
{
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

} // namespace

FindingReceiverBinding::FindingReceiverBinding(FindingTransport::Receiver receiver) : receiver_(std::move(receiver))
{
}

QCoro::Task<> FindingReceiverBinding::receive(FindingContactPort port, wendl::FindingControl control)
{
    if (closed_ || !holds(port.allowed)) {
        wendl::raise<wendl::StateError>("Finding receiver retired");
    }
    // Kept alive until the receiver has ended, so that close can wait for it.
    const std::shared_ptr<FindingReceiverBinding> self = weak_from_this().lock();
    wendl::Completer<void> done;
    const std::uint64_t id = ++nextRun_;
    running_.emplace(id, done.future());
    std::exception_ptr failure;
    try {
        // Copied before the port is moved into the receiver, because the check is needed again
        // afterwards.
        const std::function<bool()> allowed = port.allowed;
        co_await receiver_(std::move(port), std::move(control));
        if (closed_ || !holds(allowed)) {
            wendl::raise<wendl::StateError>("Finding receive retired before completion");
        }
    } catch (...) {
        // Held back until the entry is erased and the future completed, so that a failing receiver
        // cannot leave close waiting forever.
        failure = std::current_exception();
    }
    running_.erase(id);
    done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> FindingReceiverBinding::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<> FindingReceiverBinding::closeNow()
{
    const std::shared_ptr<FindingReceiverBinding> self = weak_from_this().lock();
    closed_ = true;
    while (!running_.empty()) {
        const wendl::Future<void> next = running_.begin()->second;
        // A receive takes itself off the list before it signals its end.
        co_await next.settled();
    }
}

} // namespace wendloper
