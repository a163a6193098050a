#pragma once

// Whether the nearby-connection radio is in manual use, so that automatic users (the fast lanes)
// stay away from it, and the one temporary use of it that may be held.

#include "core/async.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class NearbyRadioArbiter;

// One temporary use of the nearby radio: `started` yields the operation that ends it.
class NearbyRadioLease : public std::enable_shared_from_this<NearbyRadioLease> {
public:
    using Stop = std::function<QCoro::Task<>()>;

    NearbyRadioLease(std::weak_ptr<NearbyRadioArbiter> arbiter, wendl::Future<Stop> started);

    // Memoized: every call returns the first call's operation; a failing stop fails them all.
    wendl::Future<void> stop();

private:
    QCoro::Task<> stopping();

    std::weak_ptr<NearbyRadioArbiter> arbiter_;
    wendl::Future<Stop> started_;
    std::optional<wendl::Future<void>> stopping_;
};

class NearbyRadioArbiter : public std::enable_shared_from_this<NearbyRadioArbiter> {
public:
    using Check = std::function<bool()>;

    // `manualUse`: the radio is in manual use; `temporaryBusy`: a temporary network holds it.
    NearbyRadioArbiter(Check manualUse, Check temporaryBusy);

    bool manualInUse() const;
    bool isClosed() const { return closed_; }
    const std::shared_ptr<NearbyRadioLease> &temporaryLease() const { return lease_; }

    QCoro::Task<> close();
    QCoro::Task<> stopTemporary();

private:
    friend class NearbyRadioLease;

    Check manualUse_;
    Check temporaryBusy_;
    bool manual_ = false;
    wendl::Future<void> tail_ = wendl::Future<void>::ready();
    std::shared_ptr<NearbyRadioLease> lease_;
    bool closed_ = false;
};

} // namespace wendloper
