/*
 * Fetches the clip of one public voice post on request and passes it to a save callback while the
 * screen, the permission callback and the state of public erasures allow it. start() launches
 * _run() under a new generation number; a later generation or a false _wanted() makes that
 * coroutine drop its clip. _sync() answers changed inputs by updating the listening scope and,
 * when nothing is wanted, stopping the output. Cancel, erasure and close all wait in settle() for
 * the stop and the run to end.
 */
#include "controller/public_voice_preview_controller.h"

#include "controller/controller_log.h"
#include "service/area/area_voice_service.h"
#include "service/messaging/message_history_guards.h"

#include "core/errors.h"

#include <QPointer>

namespace wendloper {

PublicVoicePreviewController::PublicVoicePreviewController(Save save, MessageHistoryGuards &guards,
                                                           std::unique_ptr<TalkieAudioOutput> output,
                                                           std::function<bool()> allowed, wendl::AreaPost post,
                                                           AreaVoiceService &voice,
                                                           std::function<void(ReactiveEffect &)> follow)
    : save_(std::move(save)),
      guards_(guards),
      output_(std::move(output)),
      allowed_(std::move(allowed)),
      post_(std::move(post)),
      follow_(std::move(follow)),
      scope_(voice.listen(false))
{
}

// Does the synchronous part of the close for a controller destroyed without onClose(). After a
// finished close removeGuard_ is null, so the guard is not removed twice.
PublicVoicePreviewController::~PublicVoicePreviewController()
{
    if (scope_) {
        scope_->close();
    }
    if (effect_) {
        effect_->dispose();
    }
    disconnect(erasureEvents_);
    if (removeGuard_) {
        removeGuard_();
    }
}

// A missing `allowed_` callback counts as a refusal.
bool PublicVoicePreviewController::_wanted() const
{
    if (closed_ || erasures_ > 0 || !foreground_ || !visible_) {
        return false;
    }
    // erasures_ rises only once this controller's own guard is entered, so the registry is asked
    // as well.
    if (guards_.erasingWhere([](const MessageHistoryScope &scope) { return scope.publicArea; })) {
        return false;
    }
    return allowed_ && allowed_();
}

void PublicVoicePreviewController::context(bool foreground, bool visible)
{
    foreground_ = foreground;
    visible_ = visible;
    _sync();
}

void PublicVoicePreviewController::_sync()
{
    const bool wanted = _wanted();
    if (scope_ && !scope_->isClosed()) {
        scope_->context(wanted);
    }
    if (!wanted) {
        // A run in progress must stay dropped even if the screen returns before it resumes. Run 4
        // is hidden (generation 5) and shown again (still 5), so current(4) stays false.
        ++generation_;
        const wendl::Future<void> stopping = _stop();
        const QPointer<PublicVoicePreviewController> self(this);
        stopping.whenSettled([self](const wendl::Future<void> &settled) {
            if (self && settled.hasError() && !self->closed_) {
                self->failure_ = settled.error();
                self->update();
            }
        });
    }
    update();
}

wendl::Future<void> PublicVoicePreviewController::_stop()
{
    if (stopping_) {
        return *stopping_;
    }
    if (!output_) {
        return wendl::Future<void>::ready();
    }
    const wendl::Future<void> stopping = output_->stop();
    // A stop that has already finished is not stored; otherwise canStart() would see a pending
    // stop that is over.
    if (stopping.isReady()) {
        return stopping;
    }
    stopping_ = stopping;
    const QPointer<PublicVoicePreviewController> self(this);
    stopping.whenSettled([self](const wendl::Future<void> &) {
        if (self) {
            self->stopping_.reset();
            self->update();
        }
    });
    return stopping;
}

bool PublicVoicePreviewController::canStart() const
{
    return _wanted() && !running_ && !stopping_;
}

wendl::Future<void> PublicVoicePreviewController::start()
{
    if (!canStart()) {
        return wendl::Future<void>::ready();
    }
    failure_ = nullptr;
    saved_ = false;
    fetching_ = true;
    // The new number also outdates anything still holding an earlier one; the failure and saved
    // flags were reset just before, so they describe this run alone.
    const std::uint64_t generation = ++generation_;
    const wendl::Future<void> run = wendl::share(_run(generation));
    running_ = run;
    const QPointer<PublicVoicePreviewController> self(this);
    run.whenSettled([self, run](const wendl::Future<void> &) {
        if (!self) {
            return;
        }
        if (self->running_ && self->running_->isReady()) {
            self->running_.reset();
        }
        // Cleared here and not in _run(), so that its early returns and failures end the busy
        // state too.
        self->fetching_ = false;
        self->saving_ = false;
        self->update();
    });
    update();
    return run;
}

QCoro::Task<> PublicVoicePreviewController::_run(std::uint64_t generation)
{
    // The controller may be destroyed during any co_await below, so the watch is checked before
    // members are touched again.
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        const wendl::Future<wendl::TalkieClip> requested = scope_->request(post_);
        const wendl::TalkieClip clip = co_await requested;
        // An empty clip ends the run without setting failure_.
        if (!alive.alive() || !clip || !current(generation)) {
            co_return;
        }
        fetching_ = false;
        saving_ = true;
        update();
        const QPointer<PublicVoicePreviewController> self(this);
        const bool wrote = co_await save_(clip, [self, generation] { return self && self->current(generation); });
        if (!alive.alive()) {
            co_return;
        }
        const bool erasing = erasures_ > 0 ||
                             guards_.erasingWhere([](const MessageHistoryScope &scope) { return scope.publicArea; });
        // The generation is not compared here: a file written while the screen went to the
        // background still counts as saved. Only a close, a public erasure or a lost permission
        // keeps the flag down.
        if (!closed_ && !erasing && allowed_ && allowed_()) {
            saved_ = wrote;
        }
    } catch (...) {
        // The error of a superseded or unwanted run is dropped, so it cannot appear on a screen
        // that has moved on.
        if (alive.alive() && current(generation)) {
            failure_ = std::current_exception();
            qCInfo(lcController).noquote() << "A public voice clip was not fetched:"
                                           << wendl::describeException(failure_);
        }
    }
}

// Stops the output first, then waits for the run. Both waits use settled(), which does not pass on
// their errors.
QCoro::Task<> PublicVoicePreviewController::settle()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    const wendl::Future<void> stopping = _stop();
    co_await stopping.settled();
    if (!alive.alive()) {
        co_return;
    }
    if (running_) {
        // Copied out, because the run's settled callback resets running_ while this coroutine
        // waits.
        const wendl::Future<void> run = *running_;
        co_await run.settled();
    }
}

QCoro::Task<> PublicVoicePreviewController::cancel()
{
    // The generation goes up before the wait, so the run drops its clip. The scope is switched
    // back on only afterwards, and only if the clip could still be wanted.
    ++generation_;
    if (scope_ && !scope_->isClosed()) {
        scope_->context(false);
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    co_await settle();
    if (!alive.alive()) {
        co_return;
    }
    if (_wanted() && scope_ && !scope_->isClosed()) {
        scope_->context(true);
    }
    update();
}

void PublicVoicePreviewController::onInit()
{
    const QPointer<PublicVoicePreviewController> self(this);
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [self](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            if (!self) {
                // The guard can outlast its controller; next() must run even then, or the erasure
                // would stop here.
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
    _sync();
}

QCoro::Task<> PublicVoicePreviewController::_duringErasure(MessageHistoryScope scope,
                                                           std::function<QCoro::Task<>()> next)
{
    if (!scope.publicArea) {
        co_await next();
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // A count and not a flag, because erasures can overlap: with two running, the end of the first
    // leaves 1 and _wanted() stays false.
    ++erasures_;
    _sync();
    co_await settle();
    std::exception_ptr failure;
    try {
        co_await next();
    } catch (...) {
        // The error is held back so that the count is lowered before it is rethrown; otherwise the
        // controller would stay blocked after a failed erasure.
        failure = std::current_exception();
    }
    if (alive.alive()) {
        --erasures_;
        _sync();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> PublicVoicePreviewController::onClose()
{
    // Repeated calls await the same close.
    if (!closing_) {
        closing_ = wendl::share(_close());
    }
    const wendl::Future<void> closing = *closing_;
    co_await closing;
}

QCoro::Task<> PublicVoicePreviewController::_close()
{
    closed_ = true;
    ++generation_;
    if (scope_) {
        scope_->close();
    }
    if (effect_) {
        effect_->dispose();
    }
    disconnect(erasureEvents_);
    const wendl::Liveness::Watch alive = alive_.watch();
    co_await settle();
    if (!alive.alive()) {
        co_return;
    }
    if (output_) {
        const wendl::Future<void> closing = output_->close();
        co_await closing.settled();
    }
    // The guard stays registered until the run and the output have ended, so a public erasure that
    // starts during the close still waits for them.
    if (removeGuard_) {
        removeGuard_();
        removeGuard_ = nullptr;
    }
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
