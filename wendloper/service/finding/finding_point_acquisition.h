#pragma once

// One capture of the device's own position for lost mode: the position source is asked first,
// then the native engine for one fix, kept alive with 20-second leases renewed every 10 seconds
// while the owner still wants it. The fix, or none, goes to the owner.

#include "model/finding_native_work.h"

#include "core/async.h"
#include "core/time_source.h"
#include "safety/shared_location.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

namespace platform {
class NativeFindingPointCapture;
}

class AuthorizedLocationSource;

// The lease that ties the native location fix to its acquisition's liveness and time window.
class FindingPointCaptureWork final : public FindingNativeWork {
public:
    // ArgumentError "Invalid local point owner" unless the account is 64 lower-case hexadecimal
    // characters.
    FindingPointCaptureWork(std::function<bool()> live, QString account, std::function<wendl::Micros()> remaining);

    QString token() const override { return token_; }
    const QString &id() const { return id_; }
    QString account() const override { return account_; }
    // "id".
    QVariantMap bindingKeys() const override;
    std::int64_t sequence() const override { return 0; }
    bool retired() const { return retired_; }

    // False for good once false; retires the work when the acquisition is not live or the
    // remaining time is below 1 microsecond or above 20 seconds (or either test throws).
    bool current() override;
    wendl::Micros remaining() override;
    // Once; runs the bound native request's retire callback.
    void retire() override;
    // False when something is bound already or the work is not current.
    bool bindNative(NativeResource native, std::function<void()> retireNative);
    bool bind(NativeResource resource) override { return bindNative(std::move(resource), {}); }
    // The retire callback of the request bound already.
    void setRetireNative(std::function<void()> retireNative) { retireNative_ = std::move(retireNative); }
    // StateError "Foreign local point owner" for another native request.
    void release(const NativeResource &native) override;

private:
    std::function<bool()> live_;
    QString account_;
    std::function<wendl::Micros()> remaining_;
    QString id_;
    QString token_;
    // Weak: the native request holds the work it plays, and its owner and host hold it.
    std::weak_ptr<const void> native_;
    std::function<void()> retireNative_;
    bool bound_ = false;
    bool retired_ = false;
};

struct FindingPointAcquisitionInputs {
    using Reservation = std::function<std::shared_ptr<platform::NativeFindingPointCapture>(
        std::shared_ptr<FindingPointCaptureWork> work, std::function<QCoro::Task<>()> stop)>;

    QString account;
    // The protocol clock and the renewal timer's time.
    wendl::TimeSource *time = nullptr;
    // The runtime live, its profile current, the transport in the finding foreground and the
    // caller's own test.
    std::function<bool()> ownerGate;
    // The runtime live, its profile current and the native bridge able to capture points.
    std::function<bool()> captureGate;
    std::function<QCoro::Task<bool>()> nativeRefresh;
    Reservation reserve;
    AuthorizedLocationSource *positions = nullptr;
    std::function<void(std::exception_ptr)> reporter;
    std::function<void()> onClosed;
};

class FindingPointAcquisition final : public std::enable_shared_from_this<FindingPointAcquisition> {
public:
    static constexpr wendl::Micros window = std::chrono::seconds(20);
    static constexpr wendl::Micros renewalInterval = std::chrono::seconds(10);

    // Starts the capture.
    static std::shared_ptr<FindingPointAcquisition> open(FindingPointAcquisitionInputs inputs);

    // The capture task: the fix, or none; it never fails.
    const wendl::Future<std::optional<wendl::SharedLocation>> &running() const { return running_; }
    const std::shared_ptr<FindingPointCaptureWork> &work() const { return work_; }
    const std::shared_ptr<platform::NativeFindingPointCapture> &native() const { return native_; }
    bool retired() const { return retired_; }
    bool fenced() const { return fenced_; }
    bool closed() const { return closed_; }

    // Marks the acquisition retired and fences it.
    void retire();
    // Ends when the native request is released; a failed clean-up is tried again by the next call.
    wendl::Future<void> close();
    // The renewal of the native request's lease.
    void refresh();

    explicit FindingPointAcquisition(FindingPointAcquisitionInputs inputs);

private:
    bool live();
    wendl::Micros remaining();
    QCoro::Task<std::optional<wendl::SharedLocation>> runCapture();
    QCoro::Task<std::optional<wendl::SharedLocation>> capture();
    QCoro::Task<> runRefresh();
    wendl::Future<void> cleanup();
    QCoro::Task<> runCleanup();
    QCoro::Task<> runClose();
    void fence();
    void report(std::exception_ptr error) const;
    wendl::Timestamp now() const { return in_.time->now(); }

    FindingPointAcquisitionInputs in_;
    wendl::Future<std::optional<wendl::SharedLocation>> running_ =
        wendl::Future<std::optional<wendl::SharedLocation>>::ready(std::nullopt);
    std::shared_ptr<FindingPointCaptureWork> work_;
    std::shared_ptr<platform::NativeFindingPointCapture> native_;
    std::optional<wendl::Timestamp> opened_;
    std::optional<wendl::Timestamp> until_;
    std::unique_ptr<wendl::Timer> renewal_;
    wendl::SharedTask<void> refreshing_;
    wendl::SharedTask<void> cleaning_;
    wendl::SharedTask<void> closing_;
    std::exception_ptr cleanupFailure_;
    bool fenced_ = false;
    bool retired_ = false;
    bool closed_ = false;
    bool closeRequested_ = false;
};

} // namespace wendloper
