/*
 * Gathers what a moment page needs from its surroundings and decides whether its controls and
 * asynchronous work still count. A page builds one state over a runtime or a plain predicate and
 * starts work under an action taken from it. That action answers as current while the page is in
 * the foreground under the generation the action was made with. A pause, a gesture outside the
 * foreground or closing the page raises the generation, which makes older controls and actions
 * inert. Closing is final.
 */
#include "view/pages/moments/moment_screen_context.h"

#include "service/moments/contact_moments.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/core/app_services.h"

#include "core/errors.h"

namespace wendloper {

MomentScreenContext MomentScreenContext::of(const AppServices &services, const QObject *context)
{
    MomentScreenContext screen;
    // A service that is not registered stays null, and the code below reads that as no obstacle:
    // without a lifecycle the page counts as resumed, without a gate as focused.
    screen.lifecycle = services.contains<ApplicationState>() ? &services.read<ApplicationState>() : nullptr;
    screen.foreground = services.contains<ForegroundGate>() ? &services.read<ForegroundGate>() : nullptr;
    screen.haptics = services.contains<Haptics>() ? services.readShared<Haptics>() : nullptr;
    if (LocaleController *locale = context ? LocaleController::of(context) : nullptr) {
        screen.texts = locale->catalogue();
    }
    if (!screen.texts) {
        screen.texts = lookupAppLocalizations(u"en");
    }
    return screen;
}

bool MomentScreenContext::focused() const
{
    return !foreground || foreground->appHasForegroundFocus();
}

void MomentScreenContext::click() const
{
    if (!haptics) {
        return;
    }
    try {
        haptics->selectionClick();
    } catch (...) {
        // Feedback is a courtesy.
    }
}


MomentScreenState::MomentScreenState(std::shared_ptr<ContactMomentRuntime> runtime, MomentScreenContext screen,
                                     QObject *parent)
    : QObject(parent), owner_(std::move(runtime)), screen_(std::move(screen))
{
    // A null runtime leaves `services` null and ends in the same error as a runtime the registry
    // does not hold, so the lines after the check can rely on `owner_`.
    AppServices *services = owner_ ? &owner_->services() : nullptr;
    if (!services || !services->contains<ContactMomentRuntime>() ||
        services->readShared<ContactMomentRuntime>() != owner_) {
        wendl::raise<wendl::ArgumentError>("Moment pages require their original runtime");
    }
    current_ = [owner = owner_.get()] { return owner->current(); };
    observeLifecycle();
}

MomentScreenState::MomentScreenState(std::function<bool()> current, MomentScreenContext screen, QObject *parent)
    : QObject(parent), current_(std::move(current)), screen_(std::move(screen))
{
    observeLifecycle();
}

void MomentScreenState::observeLifecycle()
{
    if (screen_.lifecycle) {
        // Retiring comes first, so listeners of `paused` already find the new generation.
        // Returning to resumed revives nothing: it only emits `changed`, and controls need the new
        // generation to work again.
        connect(screen_.lifecycle, &ApplicationState::resumedChanged, this, [this] {
            if (!screen_.lifecycle->resumed()) {
                retire();
                Q_EMIT paused();
            }
            Q_EMIT changed();
        });
    }
}

MomentScreenState::~MomentScreenState()
{
    close();
}

bool MomentScreenState::account() const
{
    return !closed_ && current_();
}

bool MomentScreenState::foreground() const
{
    const bool resumed = !screen_.lifecycle || screen_.lifecycle->resumed();
    return account() && route_.current() && resumed && screen_.focused();
}

bool MomentScreenState::gesture(int generation)
{
    // A stale generation is refused without any further effect. If the generation matches, say 3
    // on both sides, but the foreground is lost, the state moves on to 4 and emits `changed`, so
    // that the page can rebuild its controls.
    if (generation != generation_ || !account()) {
        return false;
    }
    if (foreground()) {
        return true;
    }
    retire();
    Q_EMIT changed();
    return false;
}

SocialProfileActionPtr MomentScreenState::action()
{
    const int generation = generation_;
    // The action can outlive this object; the guarded pointer then makes it answer false.
    const QPointer<MomentScreenState> self = this;
    auto made = std::make_shared<SocialProfileAction>(
        [self, generation] { return self && self->foreground() && self->generation_ == generation; });
    actions_.insert(made);
    return made;
}

void MomentScreenState::release(const SocialProfileActionPtr &action)
{
    action->retire();
    actions_.erase(action);
}

void MomentScreenState::retire()
{
    ++generation_;
    for (const SocialProfileActionPtr &action : actions_) {
        action->retire();
    }
    Q_EMIT retired();
}

QCoro::Task<std::optional<MomentScreenState::Recovery>> MomentScreenState::reconcileWithdrawal()
{
    const QPointer<MomentScreenState> self = this;
    const std::shared_ptr<ContactMomentRuntime> runtime = owner_;
    if (!runtime) {
        co_return std::nullopt;
    }
    const SocialProfileActionPtr made = action();
    Recovery recovery;
    try {
        co_await runtime->reconcileWithdrawal(made);
    } catch (...) {
        recovery.failed = true;
    }
    // The object may be gone by now, so `actions_` is not touched and the action is retired
    // directly.
    if (!self || self->closed_) {
        made->retire();
        co_return std::nullopt;
    }
    // Read before `release`, which retires the action.
    recovery.current = made->current();
    release(made);
    co_return recovery;
}

void MomentScreenState::setRouteCurrent(bool current)
{
    if (route_.update(current)) {
        retire();
    }
    Q_EMIT changed();
}

void MomentScreenState::close()
{
    if (closed_) {
        return;
    }
    retire();
    closed_ = true;
}

} // namespace wendloper
