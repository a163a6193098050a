/*
 * Keeps at most one native output in step with the signal band of the selected search session.
 * Client changes, native endings and calls from outside mark the state dirty and run a single
 * pump, whose passes close an output that no longer fits, reserve one for the wanted selection and
 * send band updates. Retiring takes effect at once, while closing is awaited inside the pump. A
 * failed close blocks the pump until a cleanup retry, so no second output is reserved while the
 * first may still be held.
 */
#include "service/finding/finding_feedback_controller.h"

#include "service/finding/finding_permission.h"
#include "service/storage/feature_store.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "features/finding/finding_control.h"
#include "features/social/social_profile_control.h"

namespace wendloper {

namespace {

// 20 s, the upper bound for a work's time left and the age at which a signal reading no longer
// counts.
constexpr std::int64_t freshMicros = 20'000'000;

} // namespace

FindingFeedbackWork::FindingFeedbackWork(std::function<bool()> live, QString key, QString grant, bool haptic,
                                         QString id, QString account, QString peer, ReadingSource reading,
                                         RemainingSource remaining, std::int64_t revision, bool sound)
    : live_(std::move(live)), key_(std::move(key)), grant_(std::move(grant)), haptic_(haptic), id_(std::move(id)),
      account_(std::move(account)), peer_(std::move(peer)), reading_(std::move(reading)),
      remaining_(std::move(remaining)), revision_(revision), sound_(sound),
      token_(wendl::SocialProfileControl::newToken())
{
    if (!wendl::isLowerHex(account_, 64) || !wendl::isLowerHex(key_, 64) || !LocalFindingPermission::validPeer(peer_) ||
        !(sound_ || haptic_)) {
        wendl::raise<wendl::ArgumentError>("Invalid finding feedback owner");
    }
    wendl::FindingControl::Options options;
    options.grant = grant_;
    // The object is dropped at once; constructing it lets the search control reject malformed ids
    // before an output is reserved for this work.
    wendl::FindingControl(id_, wendl::FindingMethod::search, revision_, options);
}

// The answer latches: the first failed check retires the work, and it never becomes current again.
// A time left of 0 or 20,000,001 microseconds fails, and so does an exception from either
// callback.
bool FindingFeedbackWork::current()
{
    if (retired_) {
        return false;
    }
    bool holds = false;
    try {
        if (live_ && live_()) {
            const std::int64_t left = remaining_().count();
            holds = left >= 1 && left <= freshMicros;
        }
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retire();
    }
    return holds;
}

std::optional<FindingFeedbackState> FindingFeedbackWork::snapshot()
{
    if (!current()) {
        return std::nullopt;
    }
    try {
        const std::optional<wendl::FindingSignalReading> reading = reading_();
        const std::int64_t left = remaining_().count();
        // Checked again because the session may have ended while the reading was fetched. A
        // missing or stale reading gives no snapshot but does not by itself retire the work.
        if (!reading || reading->age.count() < 0 || reading->age.count() >= freshMicros || left <= 0 ||
            left > freshMicros || !current()) {
            return std::nullopt;
        }
        // Valid until the session or the reading runs out, whichever is first: with 18 s left and
        // a reading 5 s old, min(18, 20 - 5) gives 15 s.
        return FindingFeedbackState{reading->band,
                                    wendl::Micros(std::min(left, freshMicros - reading->age.count()))};
    } catch (...) {
        retire();
        return std::nullopt;
    }
}

void FindingFeedbackWork::retire()
{
    if (retired_) {
        return;
    }
    // Set before the callback runs, and the callback is moved out first, so a nested retire()
    // returns early and the native side is told once.
    retired_ = true;
    if (const auto retireNative = std::exchange(retireNative_, nullptr)) {
        retireNative();
    }
}

bool FindingFeedbackWork::bindNative(NativeResource native, std::function<void()> retire)
{
    // A work takes one output at a time. On refusal the retire callback is not stored, so the
    // caller still has to clean up its own output.
    if (bound_ || !native || !current()) {
        return false;
    }
    native_ = native;
    bound_ = true;
    retireNative_ = std::move(retire);
    return true;
}

void FindingFeedbackWork::release(const NativeResource &native)
{
    // The empty handle is refused explicitly, since it would equal the null that lock() gives for
    // an expired output.
    if (!native || !bound_ || native != native_.lock()) {
        wendl::raise<wendl::StateError>("Foreign finding feedback owner");
    }
    // Retiring comes before the binding is cleared, while the native callback is still there to
    // run.
    retire();
    native_.reset();
    bound_ = false;
    retireNative_ = nullptr;
}

FindingFeedbackController::FindingFeedbackController(std::function<bool()> available,
                                                     std::shared_ptr<FindingSearchClient> client, Reserve reserve,
                                                     wendl::ProtocolNow now,
                                                     std::function<void(std::exception_ptr)> report,
                                                     std::function<QCoro::Task<bool>()> refreshNative)
    : available_(std::move(available)), client_(std::move(client)), reserve_(std::move(reserve)),
      now_(std::move(now)), report_(std::move(report)), refreshNative_(std::move(refreshNative))
{
    connect(client_.get(), &FindingSearchClient::changed, this, [this] { observe(); });
}

// Errors thrown by the reporter are swallowed, because this runs inside signal and completion
// callbacks that have nowhere to pass them.
void FindingFeedbackController::report(std::exception_ptr error) const
{
    try {
        if (report_) {
            report_(error);
        }
    } catch (...) {
    }
}

FindingFeedbackController::SelectionPtr FindingFeedbackController::start(FindingSearchClient::SessionPtr session,
                                                                         bool haptic, bool sound)
{
    if (closed_ || !session || !session->current()) {
        throw FeatureAdmissionCancelled();
    }
    if (!sound && !haptic) {
        wendl::raise<wendl::ArgumentError>("No feedback selected");
    }
    // An exception from the availability check counts as unavailable.
    bool available = false;
    try {
        available = available_ && available_();
    } catch (...) {
    }
    if (!available) {
        wendl::raise<wendl::UnsupportedError>("Finding feedback unavailable");
    }
    // The old selection is only marked here; observe() retires its output, and the pump closes
    // that before opening one for the new selection.
    if (selection_) {
        selection_->stopped_ = true;
    }
    selection_ = SelectionPtr(new FindingFeedbackSelection(std::move(session), sound, haptic));
    // observe() may already drop selection_ if the session has ended, so the caller's result is
    // kept separately.
    const SelectionPtr started = selection_;
    observe();
    return started;
}

QCoro::Task<> FindingFeedbackController::stop(SelectionPtr selection)
{
    selection->stopped_ = true;
    // A selection that was already replaced has no claim on the current output, so marking it is
    // enough.
    if (selection != selection_) {
        co_return;
    }
    selection_.reset();
    retireActive();
    // If a pump is already running, the flag makes it take another pass, and the await below then
    // covers the closing of this output.
    dirty_ = true;
    const wendl::Future<void> pumping = pump();
    co_await pumping;
}

QCoro::Task<> FindingFeedbackController::retryCleanup()
{
    // The block must be lifted first, or pump() would return the old failure without trying the
    // close again.
    blocked_ = false;
    cleanupFailure_ = nullptr;
    dirty_ = true;
    const wendl::Future<void> pumping = pump();
    co_await pumping;
}

QCoro::Task<> FindingFeedbackController::retrySelectionCleanup(SelectionPtr selection)
{
    // Does nothing unless the output still held belongs to this selection, so an old selection
    // cannot lift a block caused by another.
    if (!active_ || active_->selection != selection) {
        co_return;
    }
    co_await retryCleanup();
}

void FindingFeedbackController::observe()
{
    if (selection_ && !selection_->current()) {
        selection_->stopped_ = true;
        selection_.reset();
    }
    // Retired here rather than in the pump, so the output is told to stop without waiting for a
    // pass that may be suspended.
    if (active_ && (active_->selection != selection_ || !active_->work->current())) {
        try {
            retireActive();
        } catch (...) {
            report(std::current_exception());
        }
    }
    dirty_ = true;
    // While blocked, the change is just remembered in dirty_; the cleanup retry picks it up.
    if (!blocked_) {
        const std::weak_ptr<FindingFeedbackController> weakSelf = weak_from_this();
        pump().whenSettled([weakSelf](const wendl::Future<void> &settled) {
            const auto self = weakSelf.lock();
            if (self && settled.hasError()) {
                self->report(settled.error());
            }
        });
    }
}

void FindingFeedbackController::nativeEnded(const std::weak_ptr<Output> &output)
{
    const ActivePtr ended = output.lock();
    // A late end notice from an output that has been replaced must not stop the current selection.
    if (!ended || ended != active_) {
        return;
    }
    if (ended->selection == selection_ && selection_) {
        selection_->stopped_ = true;
        selection_.reset();
    }
    observe();
}

void FindingFeedbackController::retireActive()
{
    if (!active_) {
        return;
    }
    // The native output is retired even when retiring the work throws; the error is passed on
    // afterwards.
    std::exception_ptr failure;
    try {
        active_->work->retire();
    } catch (...) {
        failure = std::current_exception();
    }
    active_->native->retire();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> FindingFeedbackController::closeActive()
{
    const ActivePtr closing = active_;
    if (!closing) {
        co_return;
    }
    try {
        retireActive();
        co_await closing->native->close();
        // A close that returns without error is not enough: the output must also report itself
        // released. Otherwise active_ stays set, which keeps the output reachable for a retry.
        if (!closing->native->released()) {
            wendl::raise<wendl::StateError>("Finding feedback remains owned");
        }
    } catch (...) {
        blocked_ = true;
        cleanupFailure_ = std::current_exception();
        throw;
    }
    // Compared again because the await may have let other code change active_.
    if (active_ == closing) {
        active_.reset();
    }
    cleanupFailure_ = nullptr;
}

wendl::Future<void> FindingFeedbackController::pump()
{
    if (blocked_) {
        return wendl::Future<void>::failed(
            cleanupFailure_ ? cleanupFailure_
                            : std::make_exception_ptr(wendl::StateError(QStringLiteral("Finding feedback cleanup required"))));
    }
    if (pumping_) {
        return *pumping_;
    }
    wendl::Future<void> running = wendl::share(pumpLoop());
    // A loop that finished without suspending has already run its cleanup; storing its future
    // would make later calls return that old result instead of starting a new loop.
    if (!running.isReady()) {
        pumping_ = running;
    }
    return running;
}

QCoro::Task<> FindingFeedbackController::pumpLoop()
{
    // Keeps the controller alive across the awaits, even if its owner lets go.
    const std::shared_ptr<FindingFeedbackController> self = shared_from_this();
    const auto finish = [this] {
        opening_.reset();
        pumping_.reset();
    };
    do {
        dirty_ = false;
        // Failures are carried out of the handler in a variable because co_await is not allowed
        // inside a catch block.
        std::exception_ptr failure;
        try {
            co_await pass();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // In a do-while loop this jumps to the dirty_ test, so a change made during the pass
            // leads to another one.
            continue;
        }
        // When blocked_ is set, the failure came from closing, and closing again here would just
        // repeat it. Otherwise the selection at fault is stopped and its output closed; opening_
        // names it if no output exists yet.
        if (!blocked_) {
            const SelectionPtr concerned = active_ ? active_->selection : opening_;
            if (concerned) {
                concerned->stopped_ = true;
                if (concerned == selection_) {
                    selection_.reset();
                }
            }
            std::exception_ptr closeFailure;
            try {
                co_await closeActive();
            } catch (...) {
                closeFailure = std::current_exception();
            }
            if (closeFailure) {
                report(closeFailure);
                failure = closeFailure;
            }
        }
        // Clears pumping_ before the error leaves, so the next pump() starts afresh.
        finish();
        std::rethrow_exception(failure);
    } while (dirty_);
    finish();
}

QCoro::Task<> FindingFeedbackController::pass()
{
    if (active_ && (closed_ || active_->selection != selection_ || !active_->work->current())) {
        co_await closeActive();
    }
    const SelectionPtr selection = selection_;
    // Until the session is acknowledged there is nothing to open; a later client change runs the
    // pump again.
    if (closed_ || !selection || selection->stopped_ || !selection->session_->current() ||
        selection->session_->acknowledged() < 0) {
        co_return;
    }
    if (!active_) {
        opening_ = selection;
        if (refreshNative_) {
            co_await refreshNative_();
        }
        // The refresh may have taken a while, so the selection is checked again; if it changed,
        // another pass starts from the new state.
        if (closed_ || selection_ != selection || selection->stopped_ || !selection->session_->current()) {
            dirty_ = true;
            co_return;
        }
        if (!(available_ && available_())) {
            wendl::raise<wendl::UnsupportedError>("Finding feedback unavailable");
        }
        std::shared_ptr<FindingFeedbackWork> work =
            client_->feedback(selection->session_, selection->haptic_, selection->sound_);
        auto output = std::make_shared<Output>();
        const std::weak_ptr<FindingFeedbackController> weakSelf = weak_from_this();
        const std::weak_ptr<Output> weakOutput = output;
        output->selection = selection;
        output->work = work;
        // The callback holds weak references, since the output owns the native object and a strong
        // one could keep both alive in a cycle.
        output->native = reserve_(work, [weakSelf, weakOutput] {
            if (const auto self = weakSelf.lock()) {
                self->nativeEnded(weakOutput);
            }
        });
        // Set after the reservation succeeded; if that throws, opening_ still tells the pump which
        // selection to stop.
        active_ = output;
        opening_.reset();
    }
    const ActivePtr output = active_;
    const std::optional<FindingFeedbackState> snapshot = output->work->snapshot();
    const wendl::Timestamp now = now_();
    // Taking the snapshot can itself retire the work; the extra pass then closes its output.
    if (!output->work->current()) {
        if (output->selection == selection_ && selection_) {
            selection_->stopped_ = true;
            selection_.reset();
        }
        dirty_ = true;
        co_return;
    }
    const std::optional<wendl::FindingSignalBand> band =
        snapshot ? std::optional<wendl::FindingSignalBand>(snapshot->band) : std::nullopt;
    // An unchanged band is sent again once 10 s have passed since the last confirmation: at 9 s
    // the pass ends here, at 10 s it renews. With no snapshot and none confirmed, nothing needs
    // renewing.
    if (output->confirmedAt && band == output->confirmedBand &&
        (!snapshot || now.micros() - output->confirmedAt->micros() < renewMicros)) {
        co_return;
    }
    std::optional<wendl::FindingSignalBand> sent;
    std::exception_ptr failure;
    try {
        sent = co_await output->native->update();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // An error matters while the selection is still wanted, and the pump then stops it. If it
        // was dropped during the update, the output is closed and another pass runs.
        if (!closed_ && output->selection == selection_ && selection_ && !selection_->stopped_ &&
            selection_->session_->current()) {
            std::rethrow_exception(failure);
        }
        co_await closeActive();
        dirty_ = true;
        co_return;
    }
    // The confirmation carries the time taken before the send, so a slow update does not push back
    // the next renewal.
    if (output->work->current()) {
        output->confirmedAt = now;
        output->confirmedBand = sent;
    }
}

} // namespace wendloper
