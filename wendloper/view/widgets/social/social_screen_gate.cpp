/*
 * Decides whether a gesture counts now and retires issued actions when the screen loses its
 * standing. The route, the lifecycle and close() all lead to retireAll() and the retired() signal.
 * Leaving the route and closing also raise the generation, while a lifecycle change does not.
 * Closing is final.
 */
#include "view/widgets/social/social_screen_gate.h"

#include "platform/application_state.h"

namespace wendloper {

SocialScreenGate::SocialScreenGate(Surroundings surroundings, QObject *parent)
    : QObject(parent), surroundings_(std::move(surroundings))
{
    if (surroundings_.lifecycle) {
        connect(surroundings_.lifecycle, &ApplicationState::resumedChanged, this, &SocialScreenGate::lifecycleChanged);
    }
}

SocialScreenGate::~SocialScreenGate()
{
    close();
}

bool SocialScreenGate::current() const
{
    if (closed_ || !routeCurrent_) {
        return false;
    }
    if (surroundings_.lifecycle && !surroundings_.lifecycle->resumed()) {
        return false;
    }
    try {
        return !surroundings_.foreground || surroundings_.foreground();
    } catch (...) {
        // A foreground check that throws counts as not focused.
        return false;
    }
}

void SocialScreenGate::setRouteCurrent(bool current)
{
    // Only the step from current to not current retires; repeating false does not raise the
    // generation again.
    const bool left = routeCurrent_ && !current;
    routeCurrent_ = current;
    if (left) {
        ++generation_;
        retireAll();
        Q_EMIT retired();
    }
    Q_EMIT changed();
}

SocialProfileActionPtr SocialScreenGate::issue(std::function<bool()> valid)
{
    auto action = std::make_shared<SocialProfileAction>(std::move(valid));
    // After closing, callers still get a valid pointer, but to an action already retired.
    if (closed_) {
        action->retire();
        return action;
    }
    live_.insert(action);
    return action;
}

void SocialScreenGate::retire(const SocialProfileActionPtr &action)
{
    if (action) {
        action->retire();
        live_.erase(action);
    }
}

void SocialScreenGate::retireAll()
{
    for (const SocialProfileActionPtr &action : live_) {
        action->retire();
    }
}

void SocialScreenGate::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    ++generation_;
    retireAll();
    live_.clear();
    Q_EMIT retired();
}

void SocialScreenGate::lifecycleChanged()
{
    // Connected only when a lifecycle was given, so the pointer needs no null test.
    if (!surroundings_.lifecycle->resumed()) {
        retireAll();
        Q_EMIT retired();
    }
    Q_EMIT changed();
}

} // namespace wendloper
