/*
 * Ends temporary use of the radio in order: a lease waits until its start has finished, runs the
 * stop function that start produced, and then takes itself out of the arbiter.
 */
#include "transport/ble/nearby_radio_arbiter.h"

namespace wendloper {

NearbyRadioLease::NearbyRadioLease(std::weak_ptr<NearbyRadioArbiter> arbiter, wendl::Future<Stop> started)
    : arbiter_(std::move(arbiter)), started_(std::move(started))
{
}

wendl::Future<void> NearbyRadioLease::stop()
{
    // Repeated calls share one run, so the stop function is not called twice.
    if (!stopping_) {
        stopping_ = wendl::share(stopping());
    }
    return *stopping_;
}

QCoro::Task<> NearbyRadioLease::stopping()
{
    std::shared_ptr<NearbyRadioLease> keep = shared_from_this();
    Stop stop = co_await started_;
    if (stop) {
        co_await stop();
    }
    // The lease is cleared only if it is still this one, so a newer lease stays in place.
    if (auto arbiter = arbiter_.lock(); arbiter && arbiter->lease_.get() == this) {
        arbiter->lease_.reset();
    }
}

NearbyRadioArbiter::NearbyRadioArbiter(Check manualUse, Check temporaryBusy)
    : manualUse_(std::move(manualUse)), temporaryBusy_(std::move(temporaryBusy))
{
}

bool NearbyRadioArbiter::manualInUse() const
{
    return manual_ || (manualUse_ && manualUse_());
}

QCoro::Task<> NearbyRadioArbiter::close()
{
    closed_ = true;
    co_await stopTemporary();
}

QCoro::Task<> NearbyRadioArbiter::stopTemporary()
{
    std::shared_ptr<NearbyRadioArbiter> keep = shared_from_this();
    // lease_ is read after the tail has settled, so a lease set during that wait is stopped too.
    wendl::Future<void> tail = tail_;
    co_await tail.settled();
    if (std::shared_ptr<NearbyRadioLease> lease = lease_) {
        wendl::Future<void> stopped = lease->stop();
        co_await stopped;
    }
}

} // namespace wendloper
