#include "transport/ble/bitchat_send_queue.h"

#include "core/errors.h"
#include "core/microtask_queue.h"

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

namespace wendloper {

// --- write scope ---------------------------------------------------------------------------------

// One write's record, kept in its submitting coroutine's frame: the scheduler runs the step only
// while the transmission is queued, and the submission waits for its end (or for the running
// action) before the frame goes, so the step and the running set may point at it.
struct BitchatWriteScope::Run {
    BitchatWriteScope *scope = nullptr;
    BitchatWriteAction action;
    bool started = false;
    bool finished = false;
    std::exception_ptr error;                // the action's own failure once it finished
    std::optional<wendl::Completer<void>> waiting; // made only for someone awaiting the action
    // An admitted write's submission, suspended until its action ends, its scope retires or its
    // queue closes (each wakes it as a deferred step, after the scheduler has settled the write).
    std::coroutine_handle<> submission;
    std::uint64_t transmission = 0; // the scheduler's id of an admitted write, for its withdrawal
    Run *previous = nullptr;
    Run *next = nullptr;

    void wake()
    {
        if (submission) {
            const std::coroutine_handle<> handle = std::exchange(submission, {});
            wendl::MicrotaskQueue::post([handle] { handle.resume(); });
        }
    }

    // Settles with the action's result once it has left the running writes.
    wendl::Future<void> outcome()
    {
        if (finished) {
            return error ? wendl::Future<void>::failed(error) : wendl::Future<void>::ready();
        }
        if (!waiting) {
            waiting.emplace();
        }
        return waiting->future();
    }
};

// Suspends a submission until its run is woken; a settled write does not suspend.
struct BitchatWriteScope::Wake {
    Run *run;
    const wendl::Future<void> &admitted;
    bool await_ready() const noexcept { return admitted.isReady(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { run->submission = handle; }
    void await_resume() const noexcept {}
};

BitchatWriteScope::BitchatWriteScope(std::shared_ptr<BitchatSendQueue> queue) : queue_(std::move(queue)) {}

BitchatWriteScope::~BitchatWriteScope()
{
    // A scope dropped without close still leaves its queue.
    scope_.retire();
    queue_->_release(this);
}

QCoro::Task<> BitchatWriteScope::send(std::int64_t size, wendl::TransmissionPriority priority,
                                      BitchatWriteAction action)
{
    co_await _submit(size, priority, true, std::move(action));
}

QCoro::Task<bool> BitchatWriteScope::trySend(std::int64_t size, wendl::TransmissionPriority priority,
                                             BitchatWriteAction action)
{
    return _submit(size, priority, false, std::move(action));
}

void BitchatWriteScope::retire()
{
    if (!scope_.isRetired()) {
        scope_.retire();
        // The admitted writes were taken without the scope: they are withdrawn here instead.
        const std::exception_ptr retired =
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Transmission purpose retired")));
        for (Run *run = admitted_; run; run = run->next) {
            queue_->scheduler().withdraw(run->transmission, retired);
        }
        _wakeAdmitted();
    }
}

void BitchatWriteScope::_wakeAdmitted()
{
    for (Run *run = admitted_; run; run = run->next) {
        run->wake();
    }
}

QCoro::Task<bool> BitchatWriteScope::_runAction(Run *run)
{
    BitchatWriteScope &self = *run->scope;
    self.running_.push_back(run);
    run->started = true;
    try {
        if (run->action) {
            co_await run->action();
        }
    } catch (...) {
        run->error = std::current_exception();
    }
    // The running set has no order: the last entry takes this one's place.
    const auto entry = std::find(self.running_.begin(), self.running_.end(), run);
    *entry = self.running_.back();
    self.running_.pop_back();
    run->finished = true;
    // The submission resumes only after this step, so `run` is still there below.
    run->wake();
    const std::exception_ptr error = run->error;
    if (run->waiting) {
        if (error) {
            run->waiting->fail(error);
        } else {
            run->waiting->complete();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    co_return true;
}

QCoro::Task<bool> BitchatWriteScope::_submit(std::int64_t size, wendl::TransmissionPriority priority, bool wait,
                                             BitchatWriteAction action)
{
    const std::shared_ptr<BitchatWriteScope> keep = shared_from_this();
    BitchatSendQueue &queue = *queue_;
    Run run;
    run.scope = this;
    run.action = std::move(action);
    // A plain pointer keeps the step within the function's own storage; it runs once.
    wendl::TransmissionScheduler::RepeatingStep step = [record = &run] { return _runAction(record); };
    std::exception_ptr failure;
    try {
        if (wait) {
            co_await queue.scheduler().schedule(size, {}, priority, std::move(step),
                                                wendl::TransmissionDomain::bitchat, scope_);
        } else {
            // A live scope withdraws its admitted writes itself when it retires, which spares each
            // write a retirement hook of its own; a retired one gets the scheduler's answer.
            std::optional<wendl::Future<void>> admitted =
                scope_.isRetired() ? queue.scheduler().trySchedule(size, priority, scope_, std::move(step))
                                   : queue.scheduler().trySchedule(size, priority, run.transmission, std::move(step));
            if (!admitted) {
                co_return false;
            }
            // Waiting on the run itself spares the future a waiter of its own; the wake-ups come
            // only once the scheduler has settled the write.
            run.next = admitted_;
            if (admitted_) {
                admitted_->previous = &run;
            }
            admitted_ = &run;
            co_await Wake{&run, *admitted};
            (run.previous ? run.previous->next : admitted_) = run.next;
            if (run.next) {
                run.next->previous = run.previous;
            }
            if (!admitted->isReady()) {
                co_await *admitted;
            } else if (admitted->hasError()) {
                std::rethrow_exception(admitted->error());
            }
        }
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A write already on the air finishes first; its own failure wins over the scheduler's.
    if (run.started) {
        wendl::Future<void> outcome = run.outcome();
        co_await outcome.settled();
        if (outcome.hasError()) {
            std::rethrow_exception(outcome.error());
        }
    }
    std::rethrow_exception(failure);
}

wendl::Future<void> BitchatWriteScope::close()
{
    if (!closing_) {
        closing_ = wendl::share(_close());
    }
    return *closing_;
}

QCoro::Task<> BitchatWriteScope::_close()
{
    std::shared_ptr<BitchatWriteScope> self = shared_from_this();
    retire();
    while (!running_.empty()) {
        std::vector<wendl::Future<void>> running;
        for (Run *run : running_) {
            running.push_back(run->outcome());
        }
        for (const wendl::Future<void> &one : running) {
            co_await one.settled();
        }
    }
    queue_->_release(this);
}

// --- send queue ----------------------------------------------------------------------------------

BitchatSendQueue::BitchatSendQueue(std::weak_ptr<BleBitchatHost> host,
                                   std::function<void(BitchatSendQueue &)> onClosed)
    : host_(std::move(host)), onClosed_(std::move(onClosed)),
      scheduler_(std::make_unique<wendl::TransmissionScheduler>(capacity, largestTransmission,
                                                                [this] { return _waitForPrincipal(); },
                                                                [this] { return _principalIdle(); }))
{
    if (auto owner = host_.lock()) {
        listener_ = owner->addWritePriorityListener([this] { _wake(); });
    }
}

BitchatSendQueue::~BitchatSendQueue()
{
    if (listener_) {
        if (auto owner = host_.lock()) {
            owner->removeWritePriorityListener(*listener_);
        }
    }
    closed_ = true;
    _wake();
}

std::shared_ptr<BitchatWriteScope> BitchatSendQueue::open()
{
    if (closed_) {
        wendl::raise<wendl::StateError>("Original foreign queue closed");
    }
    auto scope = std::make_shared<BitchatWriteScope>(shared_from_this());
    scopes_.insert(scope.get());
    return scope;
}

bool BitchatSendQueue::_principalIdle() const
{
    if (closed_) {
        return true;
    }
    auto owner = host_.lock();
    return !owner || !owner->hasPendingWendlWrites();
}

QCoro::Task<> BitchatSendQueue::_waitForPrincipal()
{
    std::shared_ptr<BitchatSendQueue> keep = shared_from_this();
    while (!_principalIdle()) {
        wendl::Completer<void> waiter;
        const std::uint64_t id = ++waiterId_;
        waiter_ = waiter;
        std::exception_ptr failure;
        try {
            co_await waiter.future();
        } catch (...) {
            failure = std::current_exception();
        }
        if (waiterId_ == id) {
            waiter_.reset();
        }
        if (failure) {
            // The scheduler closes on this failure and fails the admitted writes.
            _wakeAdmitted();
            std::rethrow_exception(failure);
        }
    }
}

void BitchatSendQueue::_wake()
{
    if (waiter_ && !waiter_->isCompleted()) {
        waiter_->complete();
    }
}

void BitchatSendQueue::_wakeAdmitted()
{
    for (BitchatWriteScope *scope : scopes_) {
        scope->_wakeAdmitted();
    }
}

void BitchatSendQueue::_release(BitchatWriteScope *scope)
{
    if (scopes_.erase(scope) == 0 || !scopes_.empty() || closed_) {
        return;
    }
    std::shared_ptr<BitchatSendQueue> keep = weak_from_this().lock();
    closed_ = true;
    if (listener_) {
        if (auto owner = host_.lock()) {
            owner->removeWritePriorityListener(*listener_);
        }
        listener_.reset();
    }
    _wake();
    scheduler_->close();
    _wakeAdmitted();
    if (onClosed_) {
        onClosed_(*this);
    }
}

} // namespace wendloper
