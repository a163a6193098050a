/*
 * Runs one load-and-save pass for a stored voice clip and withdraws it when the page, its data or
 * the history no longer permit it. Page changes, guard changes and the reactive effect end in
 * _sync(), which compares active() with its last answer and, on the turn to inactive, retires the
 * pass and drains its jobs. start() hands the work to runStart(), which checks its generation and
 * action again after waiting. The object may be destroyed during a wait, so coroutines ask a
 * liveness watch before they touch members again.
 */
#include "controller/bitchat_voice_preview_controller.h"

#include "platform/save_dialog.h"
#include "service/attachments/attachment_export.h"
#include "service/messaging/message_history_guards.h"

#include "core/errors.h"
#include "core/failure_of.h"

#include <QPointer>

namespace wendloper {

namespace {

bool coversEverything(const MessageHistoryScope &scope)
{
    return scope.everything;
}

} // namespace

QCoro::Task<bool> saveBitchatVoiceExport(SaveDialog &dialog, QString title, wendl::BitchatVoiceClip clip,
                                         std::function<bool()> current)
{
    // A missing check counts as a refusal, so no dialog opens for a save that could not be
    // withdrawn.
    if (!current || !current()) {
        co_return false;
    }
    co_return co_await saveExport(dialog, clip.content(), QString::fromLatin1(kBitchatVoiceExportName),
                                  std::move(title), std::move(current));
}

BitchatVoicePreviewController::BitchatVoicePreviewController(Save save, MessageHistoryGuards &guards, Load load,
                                                             std::unique_ptr<NativeBitchatVoiceOutput> output,
                                                             Check dataGuard,
                                                             std::function<void(ReactiveEffect &)> follow)
    : save_(std::move(save)),
      guards_(guards),
      load_(std::move(load)),
      output_(std::move(output)),
      dataAction_(std::make_shared<wendl::SocialProfileAction>(std::move(dataGuard))),
      follow_(std::move(follow))
{
}

BitchatVoicePreviewController::~BitchatVoicePreviewController()
{
    // The effect calls _sync() through a plain this, so it must be silenced before the members go.
    // runClose() empties removeGuard_, which keeps the guard from being removed twice.
    if (effect_) {
        effect_->dispose();
    }
    disconnect(erasureEvents_);
    if (removeGuard_) {
        removeGuard_();
    }
}

void BitchatVoicePreviewController::recordFailure(std::exception_ptr error)
{
    // The first failure stays until start() clears it; a null pointer, the outcome of a wait that
    // went well, changes nothing.
    if (error && !failure_) {
        failure_ = std::move(error);
    }
}

bool BitchatVoicePreviewController::_data()
{
    return !closed_ && erasures_ == 0 && !guards_.erasingWhere(coversEverything) && dataAction_->current();
}

bool BitchatVoicePreviewController::active()
{
    return surface_ && routeCurrent_ && _data();
}

bool BitchatVoicePreviewController::canStart()
{
    return !startJob_ && !stopJob_ && active();
}

void BitchatVoicePreviewController::onInit()
{
    // The guard is shared with guards_, so it holds a QPointer. With the controller gone it still
    // calls next(), or the erasure would stop here.
    const QPointer<BitchatVoicePreviewController> self(this);
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [self](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            if (!self) {
                co_await next();
                co_return;
            }
            co_await self->_duringErasure(std::move(scope), std::move(next));
        });
    removeGuard_ = guards_.add(std::move(guard));
    erasureEvents_ = connect(&guards_, &MessageHistoryGuards::changes, this, [this] { _sync(); });
    effect_ = std::make_unique<ReactiveEffect>([this] { _sync(); });
    if (follow_) {
        follow_(*effect_);
    }
    // Takes in the state that holds already, which no change signal would announce.
    _sync();
}

void BitchatVoicePreviewController::context(bool surface, bool routeCurrent)
{
    surface_ = surface;
    routeCurrent_ = routeCurrent;
    _sync();
}

void BitchatVoicePreviewController::_sync()
{
    // A nested call is dropped by syncing_, so a change raised while this one works cannot start a
    // second drain.
    if (closed_ || syncing_) {
        return;
    }
    syncing_ = true;
    const bool now = active();
    if (now != lastActive_) {
        lastActive_ = now;
        // Only the turn to inactive needs work. Becoming active again starts nothing by itself;
        // that takes a new start().
        if (!now) {
            // A save goes on when only the surface was lost (a save dialog took the focus).
            _retire(!(routeCurrent_ && _data()));
            const QPointer<BitchatVoicePreviewController> self(this);
            // The coroutine lambda takes what it needs as parameters, which live in its frame.
            // Captures would be lost with the temporary closure once it suspends.
            wendl::runDetached(
                [](QPointer<BitchatVoicePreviewController> self, wendl::Liveness::Watch watch) -> QCoro::Task<> {
                    const std::exception_ptr failed = (co_await wendl::failureOf(self->_drain(watch))).error;
                    if (watch.alive() && self) {
                        self->recordFailure(failed);
                        self->update();
                    }
                }(self, alive_.watch()),
                QStringLiteral("Bitchat voice preview drain"));
        }
    }
    syncing_ = false;
    update();
}

void BitchatVoicePreviewController::_retire(bool saveToo)
{
    // Makes _current() fail for a run that began earlier, whatever its action says: a run started
    // under 3 no longer matches when this becomes 4.
    ++generation_;
    if (startAction_) {
        startAction_->retire();
    }
    if (saveToo && saveAction_) {
        saveAction_->retire();
    }
}

wendl::Future<void> BitchatVoicePreviewController::_stop()
{
    // Callers that arrive while a stop is running share its future, so the output is not told to
    // stop twice at once.
    if (stopJob_) {
        return *stopJob_;
    }
    if (!output_) {
        return wendl::Future<void>::ready();
    }
    const wendl::Future<void> stopping = output_->stop();
    // A stop that has already settled is not stored, so stopping() stays false and only its error
    // is kept.
    if (stopping.isReady()) {
        recordFailure(stopping.error());
        return stopping;
    }
    stopJob_ = stopping;
    const QPointer<BitchatVoicePreviewController> self(this);
    stopping.whenSettled([self](const wendl::Future<void> &settled) {
        // stopJob_ is cleared before update(), so a listener that asks canStart() then finds the
        // stop over.
        if (self) {
            self->stopJob_.reset();
            self->recordFailure(settled.error());
            self->update();
        }
    });
    return stopping;
}

QCoro::Task<> BitchatVoicePreviewController::_drain(wendl::Liveness::Watch watch)
{
    const wendl::Future<void> stopping = _stop();
    co_await stopping;
    if (!watch.alive()) {
        co_return;
    }
    if (startJob_) {
        // The copy is needed because runStart() resets startJob_ before the future completes.
        const wendl::Future<void> running = *startJob_;
        co_await running.settled();
    }
}

bool BitchatVoicePreviewController::_current(std::uint64_t generation, const Action &action)
{
    if (generation != generation_ || !active() || !action->current()) {
        return false;
    }
    // The action's check may run code that changes this controller, so the generation and the page
    // are tested again after it.
    return generation == generation_ && active();
}

wendl::Future<void> BitchatVoicePreviewController::start(Action action)
{
    // A refused call gives a future that is already ready and leaves the state as it was. The data
    // check is not made here but by _current() in runStart(), before anything is loaded.
    if (closed_ || startJob_ || stopJob_ || !surface_ || !routeCurrent_ || !action) {
        return wendl::Future<void>::ready();
    }
    wendl::Completer<void> done;
    // Set before the run begins, so a second start() is refused and _drain() has something to wait
    // for.
    startJob_ = done.future();
    const std::uint64_t generation = generation_;
    startAction_ = action;
    loading_ = true;
    saving_ = false;
    saved_ = false;
    failure_ = nullptr;
    update();
    wendl::runDetached(
        [](BitchatVoicePreviewController *self, wendl::Liveness::Watch watch, std::uint64_t generation, Action action,
           wendl::Completer<void> done) -> QCoro::Task<> {
            co_await self->runStart(watch, generation, std::move(action));
            // done lives in this frame, so waiters are released even when the controller went away
            // during the run.
            done.complete();
        }(this, alive_.watch(), generation, action, done),
        QStringLiteral("Bitchat voice preview start"));
    return done.future();
}

QCoro::Task<> BitchatVoicePreviewController::runStart(wendl::Liveness::Watch watch, std::uint64_t generation,
                                                      Action action)
{
    const QPointer<BitchatVoicePreviewController> self(this);
    std::exception_ptr failure;
    try {
        // A failed claim or an outdated run skips the load and goes straight to the clean-up
        // below.
        if (action->claim() && _current(generation, action)) {
            const std::optional<wendl::BitchatVoiceClip> clip = co_await load_(
                [self, generation, action] { return self && self->_current(generation, action); });
            // The watch comes first, because _current() reads members that may be gone after the
            // wait.
            if (watch.alive() && _current(generation, action)) {
                if (!clip) {
                    wendl::raise<wendl::StateError>("Original voice unavailable");
                }
                duration_ = clip->duration();
                loading_ = false;
                // This check leaves out surface_, the generation and the start action, so a save
                // outlives _retire(false); _retire(true) ends it through saveAction_.
                saveAction_ = std::make_shared<wendl::SocialProfileAction>(
                    [self] { return self && self->routeCurrent_ && self->_data(); });
                const Action saveAction = saveAction_;
                saving_ = true;
                update();
                const bool wrote = co_await save_(*clip, [saveAction] { return saveAction->current(); });
                // A save retired while it ran leaves saved_ false, whatever it returned. The local
                // saveAction keeps the action valid for this question.
                if (watch.alive() && saveAction->current()) {
                    saved_ = wrote;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive()) {
        co_return;
    }
    // The failure of a run that was cancelled or lost its page is dropped, as it would otherwise
    // show up in a later state.
    if (failure && generation == generation_ && active()) {
        recordFailure(failure);
    }
    saving_ = false;
    loading_ = false;
    if (saveAction_) {
        saveAction_->retire();
    }
    action->retire();
    if (startAction_ == action) {
        startAction_.reset();
    }
    startJob_.reset();
    update();
}

wendl::Future<void> BitchatVoicePreviewController::cancel()
{
    _retire(true);
    // Both actions are retired before this returns; the future stands only for the drain.
    return wendl::share([](BitchatVoicePreviewController *self, wendl::Liveness::Watch watch) -> QCoro::Task<> {
        co_await self->_drain(watch);
        if (watch.alive()) {
            self->update();
        }
    }(this, alive_.watch()));
}

QCoro::Task<> BitchatVoicePreviewController::_duringErasure(MessageHistoryScope scope,
                                                            std::function<QCoro::Task<>()> next)
{
    if (!coversEverything(scope)) {
        co_await next();
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    ++erasures_;
    // Needed besides _sync(), which does nothing when the page was inactive already, for instance
    // while a save goes on after the surface was lost.
    _retire(true);
    _sync();
    // A failed drain is recorded but does not hold up the erasure.
    const std::exception_ptr draining = (co_await wendl::failureOf(_drain(watch))).error;
    if (watch.alive()) {
        recordFailure(draining);
    }
    std::exception_ptr failure;
    try {
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    // The count drops after a failed erasure too, or _data() would stay false for good. With two
    // erasures running it goes from 2 to 1, and the preview stays blocked until the second ends.
    if (watch.alive()) {
        --erasures_;
        _sync();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> BitchatVoicePreviewController::onClose()
{
    // Repeated calls wait for the same close instead of running it twice.
    if (!closeJob_) {
        closeJob_ = wendl::share(runClose(alive_.watch()));
    }
    const wendl::Future<void> closing = *closeJob_;
    co_await closing;
}

QCoro::Task<> BitchatVoicePreviewController::runClose(wendl::Liveness::Watch watch)
{
    // From here _sync() returns at once, so the retiring and draining it would do are called
    // directly below.
    closed_ = true;
    dataAction_->retire();
    _retire(true);
    if (effect_) {
        effect_->dispose();
    }
    std::exception_ptr failure = (co_await wendl::failureOf(_drain(watch))).error;
    if (!watch.alive()) {
        co_return;
    }
    if (output_) {
        const std::exception_ptr closing = (co_await wendl::failureOf(wendl::toTask(output_->close()))).error;
        if (!watch.alive()) {
            co_return;
        }
        // The output is closed even when the drain failed, and the earlier failure is the one
        // reported.
        if (!failure) {
            failure = closing;
        }
    }
    // The guard stays until the output is closed, so an erasure that begins during the close still
    // waits for the drain.
    disconnect(erasureEvents_);
    if (removeGuard_) {
        removeGuard_();
        removeGuard_ = nullptr;
    }
    if (failure) {
        recordFailure(failure);
        std::rethrow_exception(failure);
    }
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
