/*
 * Handles one photo for exactly one purpose: revealing a received original, or picking, preparing
 * and sending one. User actions pass through _work(), which lets one body run at a time and gives
 * it the generation it started in. A route change, a full erasure and closing raise that number,
 * so results arriving late are dropped. _sync() recomputes whether the page is active and hides
 * the photo when it no longer is. Full erasure and closing both wait in _drain() for running work
 * and display reports before they go on.
 */
#include "controller/bitchat_image_controller.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/messaging/message_history_guards.h"

#include "core/errors.h"
#include "core/failure_of.h"

#include <QPointer>

namespace wendloper {

namespace {

// Selects erasures of the whole history; narrower ones do not affect this controller.
bool coversEverything(const MessageHistoryScope &scope)
{
    return scope.everything;
}

} // namespace

BitchatImageController::BitchatImageController(Inputs inputs, MessageHistoryGuards &guards)
    : inputs_(std::move(inputs)), guards_(guards)
{
    const bool receive = static_cast<bool>(inputs_.load);
    const bool sending = static_cast<bool>(inputs_.pick);
    const bool complete =
        !sending || (inputs_.preparer && !inputs_.fileName.isEmpty() && inputs_.readMaximumFrameBytes && inputs_.admit);
    // Equal flags mean that both purposes or neither were given. With load alone, receive is true,
    // sending is false and complete is true, so the inputs pass; with pick but no admit, complete
    // is false and the constructor throws.
    if (receive == sending || !complete) {
        wendl::raise<wendl::ArgumentError>("One original receive or send purpose required");
    }
    // Wrapped in an action of its own so that runClose() can retire it.
    gate_ = std::make_shared<wendl::SocialProfileAction>(inputs_.gate);
}

// Also covers destruction without onClose(). After a finished onClose() removeGuard_ is null, so
// the guard is not removed twice.
BitchatImageController::~BitchatImageController()
{
    if (effect_) {
        effect_->dispose();
    }
    disconnect(erasureEvents_);
    if (removeGuard_) {
        removeGuard_();
    }
}

// Whether photo data may be held at all, regardless of focus or route. Longer operations test this
// and the route instead of active(), so they survive a loss of visibility.
bool BitchatImageController::_data()
{
    return !closed_ && erasures_ == 0 && !guards_.erasingWhere(coversEverything) && gate_->current();
}

bool BitchatImageController::active()
{
    return visible_ && route_ && _data();
}

// True while the page is active and nothing has abandoned the work that began in this generation.
bool BitchatImageController::_current(std::uint64_t generation)
{
    return generation == generation_ && active();
}

// Hands out nothing while inactive, even if _sync() has not yet cleared clip_.
std::optional<wendl::BitchatImageClip> BitchatImageController::clip()
{
    return active() ? clip_ : std::nullopt;
}

// A photo that is on display or already sent blocks another reveal.
bool BitchatImageController::canReveal()
{
    return active() && !work_ && !sent_ && !clip_;
}

// prepared_ is set on the picking path alone, so a received photo cannot be sent from here.
bool BitchatImageController::canSend()
{
    return active() && !work_ && !sent_ && prepared_ && prepared_->current();
}

bool BitchatImageController::canSave()
{
    return active() && !work_ && clip_.has_value();
}

void BitchatImageController::onInit()
{
    // The guard holds a QPointer because it can be called after the controller is gone.
    const QPointer<BitchatImageController> self(this);
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [self](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            // next() continues the erasure, so it has to run even without a controller to protect.
            if (!self) {
                co_await next();
                co_return;
            }
            co_await self->_duringErasure(std::move(scope), std::move(next));
        });
    removeGuard_ = guards_.add(std::move(guard));
    erasureEvents_ = connect(&guards_, &MessageHistoryGuards::changes, this, [this] { _sync(); });
    effect_ = std::make_unique<ReactiveEffect>([this] { _sync(); });
    if (inputs_.follow) {
        inputs_.follow(*effect_);
    }
    _sync();
}

void BitchatImageController::context(bool visible, bool route)
{
    // Compared before route_ is overwritten. Losing visibility alone leaves generation 4 at 4 and
    // an open picker goes on; losing the route makes it 5 and the picked file is discarded.
    const bool routeChanged = route != route_;
    visible_ = visible;
    route_ = route;
    if (routeChanged) {
        // A new route state abandons what runs.
        ++generation_;
    }
    _sync();
}

// Retires without resetting; the save body clears saveAction_ itself when it returns.
void BitchatImageController::retireSave()
{
    if (saveAction_) {
        saveAction_->retire();
    }
}

void BitchatImageController::_sync()
{
    // syncing_ turns a nested call into a no-op, so the transition below is not handled twice.
    if (closed_ || syncing_) {
        return;
    }
    syncing_ = true;
    _syncPicker();
    const bool now = active();
    // Clean-up happens on the change to inactive, not on each call while inactive.
    if (now != active_) {
        active_ = now;
        if (!now) {
            _hide();
            // Lost visibility hides the photo but leaves running work valid. Without route or data
            // access, that work and a running save are abandoned too.
            if (!route_ || !_data()) {
                ++generation_;
                retireSave();
            }
        }
    }
    syncing_ = false;
    update();
}

// Actions are retired before they are dropped, because coroutines and checks may hold copies that
// must turn stale as well. pickAction_ is left alone: the picker's own dialog can hide the page
// and must not cancel the pick.
void BitchatImageController::_hide()
{
    if (revealAction_) {
        revealAction_->retire();
        revealAction_.reset();
    }
    if (displayAction_) {
        displayAction_->retire();
        displayAction_.reset();
    }
    if (prepared_) {
        prepared_->retire();
        prepared_.reset();
    }
    clip_.reset();
}

void BitchatImageController::_syncPicker()
{
    if (!pickAction_) {
        return;
    }
    if (closed_ || !pickAction_->current()) {
        pickAction_->retire();
    }
    // Releases revealBody() in two cases: the page is active again, or the operation is over.
    // Without the second case, work waiting for focus would not end and _drain() would wait with
    // it.
    if ((!pickAction_->current() || active()) && pickWaiter_ && !pickWaiter_->isCompleted()) {
        pickWaiter_->complete();
    }
}

// Returns a ready future when something is already running or the page is inactive. The future
// does not carry the body's failure, which goes to error_ instead.
wendl::Future<void> BitchatImageController::_work(Body body)
{
    if (work_ || !active()) {
        return wendl::Future<void>::ready();
    }
    wendl::Completer<void> done;
    // Stored before runWork() is called, since a body that finishes without suspending resets
    // work_ during that call.
    work_ = done.future();
    saved_ = false;
    error_ = nullptr;
    update();
    runWork(alive_.watch(), generation_, std::move(body), done);
    return done.future();
}

// body is taken by value so that the lambda and its captures live in this frame until the
// coroutine it started has ended.
QCoro::Task<> BitchatImageController::runWork(wendl::Liveness::Watch watch, std::uint64_t generation, Body body,
                                              wendl::Completer<void> done)
{
    std::exception_ptr failure;
    try {
        co_await body(watch, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!watch.alive()) {
        done.complete();
        co_return;
    }
    // A failure of abandoned work is dropped, and an error already set by a display report is not
    // overwritten.
    if (failure && _current(generation) && !error_) {
        error_ = failure;
    }
    saving_ = false;
    revealing_ = false;
    // Cleared before done completes, so code waiting on the future finds the controller free for
    // the next action.
    work_.reset();
    update();
    done.complete();
}

wendl::Future<void> BitchatImageController::reveal(Action action)
{
    if (!canReveal() || !action) {
        return wendl::Future<void>::ready();
    }
    return _work([this, action](wendl::Liveness::Watch watch, std::uint64_t generation) {
        return revealBody(watch, generation, action);
    });
}

QCoro::Task<> BitchatImageController::revealBody(wendl::Liveness::Watch watch, std::uint64_t generation,
                                                 Action action)
{
    if (!action->claim() || !_current(generation)) {
        co_return;
    }
    const QPointer<BitchatImageController> self(this);
    // Survives a mere loss of window focus (the picker's dialog).
    const Action operation = std::make_shared<wendl::SocialProfileAction>(
        [self, generation] { return self && self->generation_ == generation && self->route_ && self->_data(); });
    revealing_ = true;
    update();
    std::shared_ptr<PreparedBitchatImage> photo;
    std::exception_ptr failure;
    try {
        if (inputs_.pick) {
            // Set before the dialog opens, so _syncPicker() can retire the operation while the
            // user is still choosing.
            pickAction_ = operation;
            const AttachmentFilePtr file = co_await inputs_.pick();
            // No file means nothing was picked; this is not an error, and the cleanup below
            // retires the operation.
            if (watch.alive() && file) {
                if (!active() && operation->current()) {
                    // The picker's dialog took the focus: wait until the page is active again.
                    pickWaiter_.emplace();
                    const wendl::Future<void> waiting = pickWaiter_->future();
                    co_await waiting;
                }
                if (watch.alive() && pickAction_ == operation && operation->current() && _current(generation)) {
                    photo = co_await PreparedBitchatImage::prepare([operation] { return operation->current(); },
                                                                   inputs_.fileName, inputs_.preparer, file);
                    if (watch.alive() && operation->current() && _current(generation)) {
                        const qint64 frame = co_await inputs_.readMaximumFrameBytes();
                        if (watch.alive() && operation->current() && _current(generation)) {
                            // Checked before prepared_ is assigned: if it throws, the photo does
                            // not become sendable and is retired below.
                            photo->requireBudget(!inputs_.isPublic, frame);
                            prepared_ = photo;
                            clip_ = photo->clip();
                            displayAction_ = operation;
                        }
                    }
                }
            }
        } else {
            const Action loading = std::make_shared<wendl::SocialProfileAction>(
                [self, action, generation] { return self && action->current() && self->_current(generation); });
            const std::optional<wendl::BitchatImageClip> loaded =
                co_await inputs_.load([loading] { return loading->current(); });
            if (watch.alive()) {
                // The photo is published only if the action that asked for it and the generation
                // are still current.
                if (loading->current() && loaded) {
                    displayAction_ = loading;
                    revealAction_ = action;
                    clip_ = loaded;
                } else {
                    loading->retire();
                    // A missing photo is an error just for a run that still counts; an abandoned
                    // one ends quietly.
                    if (!loaded && _current(generation)) {
                        wendl::raise<wendl::StateError>("Original photo unavailable");
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive()) {
        if (pickAction_ == operation) {
            pickAction_.reset();
            if (pickWaiter_ && !pickWaiter_->isCompleted()) {
                pickWaiter_->complete();
            }
        }
        // Whatever was not stored in a member is retired. After a successful pick, operation is
        // the display action and stays, while action is retired. After a successful load it is the
        // reverse: action is kept in revealAction_ and the unused operation is retired.
        if (displayAction_ != operation) {
            operation->retire();
        }
        if (revealAction_ != action) {
            action->retire();
        }
        if (photo && prepared_ != photo) {
            photo->retire();
        }
    }
    // Rethrown after the cleanup so that runWork() can record it.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

wendl::Future<void> BitchatImageController::send(Action action)
{
    if (!canSend() || !action) {
        return wendl::Future<void>::ready();
    }
    return _work([this, action](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
        if (!action->current() || !_current(generation)) {
            co_return;
        }
        const bool admitted = co_await inputs_.admit(prepared_, action);
        // If the page was left or the history erased during admission, the result is ignored and
        // the state stays as that event left it.
        if (!watch.alive() || !_current(generation)) {
            co_return;
        }
        // prepared_ is kept on refusal, so the same photo can be sent again while it is current.
        if (!admitted) {
            wendl::raise<wendl::StateError>("Original photo was not admitted");
        }
        // Retires the prepared photo now that it has been admitted; sent_ then blocks further
        // reveals and sends.
        _hide();
        sent_ = true;
    });
}

wendl::Future<void> BitchatImageController::save(Action action)
{
    if (!canSave() || !action) {
        return wendl::Future<void>::ready();
    }
    // Copied because _hide() may clear clip_ while the copy is being written.
    const wendl::BitchatImageClip shown = *clip_;
    return _work([this, action, shown](wendl::Liveness::Watch watch, std::uint64_t generation) -> QCoro::Task<> {
        std::exception_ptr failure;
        if (action->claim() && _current(generation)) {
            const QPointer<BitchatImageController> self(this);
            // Depends on route and data, not on visibility, so a file dialog that takes the focus
            // does not cancel the save.
            saveAction_ = std::make_shared<wendl::SocialProfileAction>(
                [self, generation] { return self && self->generation_ == generation && self->route_ && self->_data(); });
            const Action saving = saveAction_;
            saving_ = true;
            update();
            try {
                const bool wrote = co_await inputs_.saveCopy(shown, [saving] { return saving->current(); });
                // A save retired meanwhile does not report success, even if the write finished.
                if (watch.alive() && saving->current()) {
                    saved_ = wrote;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            saving->retire();
            if (watch.alive() && saveAction_ == saving) {
                saveAction_.reset();
            }
        }
        action->retire();
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
}

void BitchatImageController::displayed(Check visible)
{
    // Reports apply to received photos only, and one display action has at most one report under
    // way.
    if (!inputs_.load || !inputs_.onDisplayed || !displayAction_ || !clip_ || reportingAction_ == displayAction_) {
        return;
    }
    const QPointer<BitchatImageController> self(this);
    const Action display = displayAction_;
    const QByteArray content = clip_->content();
    // Ties the report to this display and this content, so a photo replaced meanwhile does not
    // pass. active() is asked again after visible(), since that call runs outside code.
    const Check valid = [self, display, content, visible] {
        return self && self->active() && self->displayAction_ == display && self->clip_ &&
               self->clip_->content() == content && display->current() && visible && visible() && self->active();
    };
    if (!valid()) {
        return;
    }
    reportingAction_ = display;
    wendl::Completer<void> done;
    reports_.push_back(done.future());
    // Everything is passed as parameters, not captures: the lambda object is a temporary and is
    // gone after the first suspension, while parameters live in the coroutine frame.
    wendl::runDetached(
        [](QPointer<BitchatImageController> self, wendl::Liveness::Watch watch, Check valid, Action display,
           wendl::Completer<void> done) -> QCoro::Task<> {
            std::exception_ptr failure = (co_await wendl::failureOf(self->inputs_.onDisplayed(valid))).error;
            if (watch.alive() && self) {
                if (failure && valid() && !self->error_) {
                    self->error_ = failure;
                }
                // Removes reports that finished earlier. This one is not ready until done
                // completes, so the list is swept again after that.
                std::erase_if(self->reports_, [&](const wendl::Future<void> &f) { return f.isReady(); });
                if (self->reportingAction_ == display) {
                    self->reportingAction_.reset();
                }
                self->update();
            }
            done.complete();
            if (watch.alive() && self) {
                std::erase_if(self->reports_, [](const wendl::Future<void> &f) { return f.isReady(); });
            }
        }(self, alive_.watch(), valid, display, done),
        QStringLiteral("Bitchat photo display report"));
}

QCoro::Task<> BitchatImageController::_drain(wendl::Liveness::Watch watch)
{
    if (work_) {
        // Copied because runWork() resets work_ before it completes the future.
        const wendl::Future<void> running = *work_;
        co_await running.settled();
        if (!watch.alive()) {
            co_return;
        }
    }
    // Repeats because a report can be added while earlier ones are awaited. The loop walks a copy,
    // as finishing reports erase entries from reports_.
    while (true) {
        std::erase_if(reports_, [](const wendl::Future<void> &f) { return f.isReady(); });
        if (reports_.empty()) {
            break;
        }
        const std::vector<wendl::Future<void>> pending = reports_;
        for (const wendl::Future<void> &report : pending) {
            co_await report.settled();
        }
        if (!watch.alive()) {
            co_return;
        }
    }
}

QCoro::Task<> BitchatImageController::_duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<>()> next)
{
    if (!coversEverything(scope)) {
        co_await next();
        co_return;
    }
    const wendl::Liveness::Watch watch = alive_.watch();
    // Raised before draining, so _data() is false and no new work starts meanwhile. It is a count
    // because erasures can overlap: with two running it is 2, and after the first ends 1 still
    // blocks the page.
    ++erasures_;
    ++generation_;
    _hide();
    retireSave();
    _sync();
    // Running work has to finish before next() continues the erasure, or it could still use photo
    // data during it.
    co_await _drain(watch);
    std::exception_ptr failure;
    try {
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    // Lowered after a failed erasure too, otherwise the page would stay blocked.
    if (watch.alive()) {
        --erasures_;
        _sync();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The first call starts the closing and later calls await the same run.
QCoro::Task<> BitchatImageController::onClose()
{
    if (!closing_) {
        closing_ = wendl::share(runClose(alive_.watch()));
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> BitchatImageController::runClose(wendl::Liveness::Watch watch)
{
    closed_ = true;
    ++generation_;
    gate_->retire();
    // Called directly because _sync() returns early once closed_ is set. It releases a reveal
    // waiting for focus, which _drain() would otherwise wait for.
    _syncPicker();
    _hide();
    retireSave();
    if (effect_) {
        effect_->dispose();
    }
    co_await _drain(watch);
    if (!watch.alive()) {
        co_return;
    }
    // The guard stays registered while draining, so an erasure starting in that time still waits
    // for the running work.
    disconnect(erasureEvents_);
    if (removeGuard_) {
        removeGuard_();
        removeGuard_ = nullptr;
    }
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
