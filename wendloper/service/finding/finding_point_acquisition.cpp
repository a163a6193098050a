/*
 * Runs a single position capture from permission check to native clean-up, and hands back the fix
 * only if the owner still wants it at the end. The acquisition owns the time window and the native
 * request. The work it passes to that request asks back, through weak callbacks, whether the
 * acquisition is live and how much time is left. A failed check on either side retires it
 * permanently. Closing retires the capture first, waits for it to finish and then cleans up.
 */
#include "service/finding/finding_point_acquisition.h"

#include "platform/finding_native_resource.h"
#include "service/safety/location_source.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

namespace {

constexpr std::int64_t maxWindowMicros = 20'000'000;

} // namespace

// ---- The work ----------------------------------------------------------------------------------

FindingPointCaptureWork::FindingPointCaptureWork(std::function<bool()> live, QString account,
                                                 std::function<wendl::Micros()> remaining)
    : live_(std::move(live)), account_(std::move(account)), remaining_(std::move(remaining)),
      id_(wendl::SocialProfileControl::newToken()), token_(wendl::SocialProfileControl::newToken())
{
    if (!wendl::isLowerHex(account_, 64)) {
        wendl::raise<wendl::ArgumentError>("Invalid local point owner");
    }
}

QVariantMap FindingPointCaptureWork::bindingKeys() const
{
    return {{QStringLiteral("id"), id_}};
}

// Asks both callbacks afresh on each call, and a single failed answer latches: 0 microseconds left
// retires the work even if the window is extended later.
bool FindingPointCaptureWork::current()
{
    if (retired_) {
        return false;
    }
    bool holds = false;
    try {
        if (live_ && live_() && remaining_) {
            const std::int64_t left = remaining_().count();
            holds = left >= 1 && left <= maxWindowMicros;
        }
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return !retired_;
}

wendl::Micros FindingPointCaptureWork::remaining()
{
    if (!current()) {
        return wendl::Micros(0);
    }
    try {
        return remaining_();
    } catch (...) {
        retire();
        return wendl::Micros(0);
    }
}

void FindingPointCaptureWork::retire()
{
    if (retired_) {
        return;
    }
    // Set before the callback runs, so a native request that calls back into this method returns
    // at once.
    retired_ = true;
    if (const std::function<void()> retireNative = std::move(retireNative_)) {
        retireNative_ = nullptr;
        retireNative();
    }
}

bool FindingPointCaptureWork::bindNative(NativeResource native, std::function<void()> retireNative)
{
    if (bound_ || !native || !current()) {
        return false;
    }
    native_ = native;
    bound_ = true;
    // Replaces any callback set earlier, and bind() passes an empty one, so setRetireNative() has
    // to come after binding.
    retireNative_ = std::move(retireNative);
    return true;
}

void FindingPointCaptureWork::release(const NativeResource &native)
{
    if (!native || !bound_ || native != native_.lock()) {
        wendl::raise<wendl::StateError>("Foreign local point owner");
    }
    // Retires while the callback is still held, so the native request hears of it. The work stays
    // retired, so it cannot be bound again.
    retire();
    native_.reset();
    bound_ = false;
    retireNative_ = nullptr;
}

// ---- The acquisition ---------------------------------------------------------------------------

FindingPointAcquisition::FindingPointAcquisition(FindingPointAcquisitionInputs inputs) : in_(std::move(inputs)) {}

std::shared_ptr<FindingPointAcquisition> FindingPointAcquisition::open(FindingPointAcquisitionInputs inputs)
{
    auto acquisition = std::make_shared<FindingPointAcquisition>(std::move(inputs));
    // Started here and not in the constructor because runCapture() calls shared_from_this(), which
    // needs an owning shared_ptr.
    acquisition->running_ = wendl::share(acquisition->runCapture());
    return acquisition;
}

void FindingPointAcquisition::report(std::exception_ptr error) const
{
    if (!in_.reporter) {
        return;
    }
    try {
        in_.reporter(std::move(error));
    } catch (...) {
        // A failing reporter must not turn a recorded failure into another one.
    }
}

bool FindingPointAcquisition::live()
{
    if (fenced_) {
        return false;
    }
    bool holds = false;
    try {
        holds = in_.ownerGate && in_.ownerGate();
        // Until the window opens only the owner gate counts. After that the end is exclusive:
        // opened at 0 s, the capture is live just before 20 s and retired at 20 s.
        if (holds && opened_ && until_) {
            const wendl::Timestamp at = now();
            holds = at >= *opened_ && at < *until_;
        }
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return !fenced_;
}

wendl::Micros FindingPointAcquisition::remaining()
{
    if (!live() || !until_) {
        return wendl::Micros(0);
    }
    return wendl::Micros(until_->micros() - now().micros());
}

void FindingPointAcquisition::retire()
{
    // Marks the result as unwanted, which fence() alone does not: runCapture() also fences after a
    // success and must keep its fix.
    retired_ = true;
    fence();
}

void FindingPointAcquisition::fence()
{
    fenced_ = true;
    renewal_.reset();
    if (work_) {
        work_->retire();
    }
    if (native_) {
        native_->retire();
    }
}

QCoro::Task<std::optional<wendl::SharedLocation>> FindingPointAcquisition::runCapture()
{
    const auto self = shared_from_this();
    std::optional<wendl::SharedLocation> fix;
    try {
        fix = co_await capture();
    } catch (...) {
        report(std::current_exception());
        fix.reset();
    }
    renewal_.reset();
    fence();
    // Joins a renewal still in progress, or runs an empty task, so that clean-up does not close
    // the native request during a renewal. The fence above keeps new ones from starting.
    const wendl::Future<void> refreshing = refreshing_.run([] { return []() -> QCoro::Task<> { co_return; }(); });
    co_await refreshing.settled();
    try {
        co_await cleanup();
    } catch (...) {
        report(std::current_exception());
    }
    bool gate = false;
    try {
        // Asks the gate directly because live() is false once fenced.
        gate = in_.ownerGate && in_.ownerGate();
    } catch (...) {
        gate = false;
    }
    if (retired_ || !gate) {
        fix.reset();
    }
    co_return fix;
}

QCoro::Task<std::optional<wendl::SharedLocation>> FindingPointAcquisition::capture()
{
    if (!live()) {
        co_return std::nullopt;
    }
    if (!in_.positions || !co_await in_.positions->authorized()) {
        co_return std::nullopt;
    }
    // Each wait may outlast the owner's interest, so liveness is tested again after it.
    if (!live()) {
        co_return std::nullopt;
    }
    co_await in_.nativeRefresh();
    if (!live() || !in_.captureGate || !in_.captureGate()) {
        co_return std::nullopt;
    }
    // The window opens only now, so the waits above use none of it. It must be set before the work
    // is used: without an end, remaining() gives 0 and the work would retire for good.
    opened_ = now();
    until_ = opened_->plusMicros(window.count());
    const std::weak_ptr<FindingPointAcquisition> weak = weak_from_this();
    work_ = std::make_shared<FindingPointCaptureWork>(
        [weak] {
            const auto self = weak.lock();
            return self && self->live();
        },
        in_.account,
        [weak] {
            const auto self = weak.lock();
            return self ? self->remaining() : wendl::Micros(0);
        });
    native_ = in_.reserve(work_, [weak]() -> QCoro::Task<> {
        if (const auto self = weak.lock()) {
            self->retire();
        }
        co_return;
    });
    const std::weak_ptr<platform::NativeFindingPointCapture> weakNative = native_;
    // Lets the work stop the native request when its own check fails. The weak pointer avoids
    // keeping the request alive through its work.
    work_->setRetireNative([weakNative] {
        if (const auto native = weakNative.lock()) {
            native->retire();
        }
    });
    renewal_ = in_.time->periodic(renewalInterval, [weak] {
        if (const auto self = weak.lock()) {
            self->refresh();
        }
    });
    const std::shared_ptr<platform::NativeFindingPointCapture> native = native_;
    const wendl::SharedLocation got = co_await native->capture();
    if (!live()) {
        co_return std::nullopt;
    }
    co_return got;
}

void FindingPointAcquisition::refresh()
{
    if (!live() || !native_ || native_->released() || refreshing_.isPending()) {
        return;
    }
    refreshing_.run([this] { return runRefresh(); });
}

QCoro::Task<> FindingPointAcquisition::runRefresh()
{
    const auto self = shared_from_this();
    try {
        co_await in_.nativeRefresh();
        if (live() && native_ && !native_->released()) {
            // Counts from now, not from the old end: a renewal at 10 s moves the end from 20 s to
            // 30 s. Adding to the old end would give 40 s, and the 30 s left would exceed the
            // work's limit.
            until_ = now().plusMicros(window.count());
            const std::shared_ptr<platform::NativeFindingPointCapture> native = native_;
            co_await native->renew();
        }
    } catch (...) {
        report(std::current_exception());
        // A failed renewal ends the whole acquisition, so a fix that arrives later is dropped.
        retire();
    }
}

wendl::Future<void> FindingPointAcquisition::cleanup()
{
    if (closed_) {
        return wendl::Future<void>::ready();
    }
    // A failure is remembered and returned without another attempt until close() clears it.
    if (cleanupFailure_) {
        return wendl::Future<void>::failed(cleanupFailure_);
    }
    return cleaning_.run([this] { return runCleanup(); });
}

QCoro::Task<> FindingPointAcquisition::runCleanup()
{
    const auto self = shared_from_this();
    try {
        // Null when the capture ended before reserving; the acquisition then counts as closed
        // straight away.
        if (native_) {
            const std::shared_ptr<platform::NativeFindingPointCapture> native = native_;
            co_await native->close();
        }
    } catch (...) {
        cleanupFailure_ = std::current_exception();
        throw;
    }
    closed_ = true;
    if (in_.onClosed) {
        in_.onClosed();
    }
}

wendl::Future<void> FindingPointAcquisition::close()
{
    retire();
    if (closed_) {
        return wendl::Future<void>::ready();
    }
    if (closing_.isPending()) {
        return closing_.run({});
    }
    // The first call keeps a failure left by the capture's own clean-up and reports it to the
    // caller; a later call clears it and tries again.
    if (closeRequested_) {
        cleanupFailure_ = nullptr;
    }
    closeRequested_ = true;
    return closing_.run([this] { return runClose(); });
}

QCoro::Task<> FindingPointAcquisition::runClose()
{
    const auto self = shared_from_this();
    const wendl::Future<std::optional<wendl::SharedLocation>> running = running_;
    // The capture does its own clean-up before it ends, so the call below usually finds the work
    // done or its failure stored.
    co_await running;
    co_await cleanup();
}

} // namespace wendloper
