#include "service/finding/finding_ring_operation.h"

#include "platform/finding_native_resource.h"

#include "core/errors.h"

namespace wendloper {

namespace {

bool asked(const std::function<bool()> &test)
{
    try {
        return test && test();
    } catch (...) {
        return false;
    }
}

} // namespace

FindingRingOperation::FindingRingOperation(std::function<bool()> live, std::shared_ptr<FindingRingJournal> journal,
                                           std::function<bool()> ownershipHeld,
                                           std::shared_ptr<platform::NativeFindingRing> ring,
                                           FindingRingJournal::Work work)
    : work_(std::move(work)), journal_(std::move(journal)), ownershipHeld_(std::move(ownershipHeld)),
      ring_(std::move(ring)), live_(std::move(live))
{
    if (!work_ || !journal_ || !ring_ || work_->account() != journal_->owner() ||
        !journal_->activeWorks().contains(work_) || work_->control().method() != wendl::FindingMethod::ring ||
        !asked(ownershipHeld_) || !journal_->bindRuntime(work_, this)) {
        wendl::raise<wendl::StateError>("Unbound finding ring operation");
    }
}

bool FindingRingOperation::isCurrent()
{
    return !stopped_ && !finished_ && asked(ownershipHeld_) && work_->current() && asked(live_);
}

wendl::Future<bool> FindingRingOperation::start()
{
    if (start_) {
        return *start_;
    }
    if (stopped_ || finished_) {
        return wendl::Future<bool>::ready(false);
    }
    start_ = wendl::share(runStart());
    return *start_;
}

QCoro::Task<> FindingRingOperation::soundSequence()
{
    const std::weak_ptr<FindingRingOperation> weak = weak_from_this();
    const auto check = [weak] {
        const std::shared_ptr<FindingRingOperation> self = weak.lock();
        return self && self->isCurrent();
    };
    co_await ring_->prepare(check);
    if (isCurrent()) {
        co_await ring_->sound(check, maximum, ramp);
    }
}

QCoro::Task<bool> FindingRingOperation::runStart()
{
    const std::shared_ptr<FindingRingOperation> self = shared_from_this();
    std::exception_ptr failure;
    bool result = false;
    try {
        if (isCurrent()) {
            co_await wendl::afterCurrentStep();
            if (isCurrent()) {
                sound_ = wendl::share(soundSequence());
                co_await *sound_;
                if (isCurrent()) {
                    const bool completed = co_await journal_->complete(work_);
                    result = completed && isCurrent();
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        result = false;
    }
    if (!result) {
        co_await stop();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

wendl::Future<void> FindingRingOperation::stop()
{
    stopped_ = true;
    ring_->retire();
    if (finished_) {
        return wendl::Future<void>::ready();
    }
    if (stopping_) {
        return *stopping_;
    }
    if (!retirement_) {
        retirement_ = wendl::share(journal_->retire(work_));
    }
    const std::uint64_t serial = ++stopSerial_;
    wendl::Future<void> stopping = wendl::share(runStop(serial));
    if (!stopping.isReady()) {
        stopping_ = stopping;
    }
    return stopping;
}

QCoro::Task<> FindingRingOperation::runStop(std::uint64_t serial)
{
    const std::shared_ptr<FindingRingOperation> self = shared_from_this();
    const auto forget = [this, serial] {
        if (stopSerial_ == serial) {
            stopping_.reset();
        }
    };
    try {
        if (sound_) {
            co_await sound_->settled();
        }
        co_await ring_->close();
        if (!ring_->released()) {
            wendl::raise<wendl::StateError>("Finding native release unconfirmed");
        }
        try {
            co_await *retirement_;
        } catch (...) {
            retirement_.reset();
            throw;
        }
        journal_->release(work_, this);
        finished_ = true;
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

} // namespace wendloper
