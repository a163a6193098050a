/*
 * Joins the feedback controller's works to the native feedback output through two adapters. One
 * presents a work to the bridge with its token, binding keys and remaining time; the other
 * presents the native output to the controller. A reservation creates the view, then the native
 * output, then links the view back to it. Data is pulled: the native side calls a function that
 * takes a fresh snapshot of the work, while retirement can travel from the work through the view
 * to the native output.
 */
#include "app/graph/finding_feedback_native.h"

#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"

namespace wendloper {

namespace {

// A feedback work as the bridge sees it.
class FeedbackWorkView final : public FindingNativeWork, public std::enable_shared_from_this<FeedbackWorkView> {
public:
    explicit FeedbackWorkView(std::shared_ptr<FindingFeedbackWork> work) : work_(std::move(work)) {}

    QString token() const override { return work_->token(); }
    QString account() const override { return work_->account(); }
    QVariantMap bindingKeys() const override
    {
        // The revision is brace-initialised as qlonglong, which refuses a narrowing conversion at
        // compile time.
        return {{QStringLiteral("id"), work_->id()},
                {QStringLiteral("key"), work_->key()},
                {QStringLiteral("grant"), work_->grant()},
                {QStringLiteral("revision"), qlonglong{work_->revision()}},
                {QStringLiteral("sound"), work_->sound()},
                {QStringLiteral("haptic"), work_->haptic()}};
    }
    // A feedback output follows no lease of its own.
    std::int64_t sequence() const override { return 0; }
    bool current() override { return work_->current(); }
    std::chrono::microseconds remaining() override
    {
        const std::optional<FindingFeedbackState> state = work_->snapshot();
        // A work without a snapshot has no time left, so zero is reported.
        return state ? state->remaining : std::chrono::microseconds(0);
    }
    void retire() override { work_->retire(); }
    bool bind(NativeResource resource) override
    {
        // Both links are weak: the callback held by the work keeps neither the view nor the native
        // output alive and does nothing once one of them is gone. weak_from_this needs the view to
        // be owned by a shared_ptr, as it is where the reservation creates it.
        return work_->bindNative(std::move(resource), [weak = weak_from_this()] {
            const auto view = weak.lock();
            if (const auto native = view ? view->native_.lock() : nullptr) {
                native->retire();
            }
        });
    }
    void release(const NativeResource &resource) override { work_->release(resource); }

    // Filled in after the reservation, because the native output cannot be made without the view.
    // Until then the retire callback has nothing to act on.
    std::weak_ptr<platform::NativeFindingFeedback> native_;

private:
    std::shared_ptr<FindingFeedbackWork> work_;
};

class NativeFeedbackOutput final : public FindingFeedbackOutput {
public:
    NativeFeedbackOutput(std::shared_ptr<platform::NativeFindingFeedback> native,
                         std::shared_ptr<FindingFeedbackWork> work)
        : native_(std::move(native)), work_(std::move(work))
    {
    }

    QCoro::Task<std::optional<wendl::FindingSignalBand>> update() override
    {
        // The local copy keeps the native output alive in the coroutine frame even if this object
        // is destroyed during the wait.
        const auto native = native_;
        const std::weak_ptr<FindingFeedbackWork> weak = work_;
        // Called by the native side when it wants a frame. Band and remaining time come from one
        // snapshot, so they belong together; a work that is gone or has no state gives no frame.
        co_return co_await native->update([weak]() -> std::optional<platform::NativeFeedbackFrame> {
            const auto work = weak.lock();
            const std::optional<FindingFeedbackState> state = work ? work->snapshot() : std::nullopt;
            if (!state) {
                return std::nullopt;
            }
            return platform::NativeFeedbackFrame{state->band, state->remaining};
        });
    }
    void retire() override { native_->retire(); }
    QCoro::Task<> close() override
    {
        // Held in the frame for the same reason as in update.
        const auto native = native_;
        co_await native->close();
    }
    bool released() const override { return native_->released(); }

private:
    std::shared_ptr<platform::NativeFindingFeedback> native_;
    std::shared_ptr<FindingFeedbackWork> work_;
};

} // namespace

FindingFeedbackController::Reserve nativeFindingFeedback(platform::FindingNativeHost &host)
{
    return [&host](std::shared_ptr<FindingFeedbackWork> work,
                   std::function<void()> stop) -> FindingFeedbackController::OutputPtr {
        auto view = std::make_shared<FeedbackWorkView>(work);
        // Wraps the plain stop function in the coroutine form the host takes; an empty one is
        // skipped.
        auto native = host.reserveFeedback(
            [stop = std::move(stop)]() -> QCoro::Task<> {
                if (stop) {
                    stop();
                }
                co_return;
            },
            view);
        // Must come before the return, which moves the pointer away and would leave an empty link.
        view->native_ = native;
        return std::make_shared<NativeFeedbackOutput>(std::move(native), std::move(work));
    };
}

} // namespace wendloper
