/*
 * Turns the application state and the main window's visibility into one lifecycle state and
 * announces each change. Both Qt signals lead to followInputs(), which reads the inputs afresh and
 * picks a target; moveTo() walks to it one state at a time, and enter() publishes each stop.
 * enter() updates the stored state and the resumed flag before observers and signal receivers hear
 * of it, so they can read both while being told.
 */
#include "app/shell/app_lifecycle_observers.h"

#include "platform/application_state.h"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>

namespace wendloper {
namespace {

// Position on the path resumed - inactive - hidden - paused.
int depth(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return 0;
    case AppLifecycleState::inactive:
        return 1;
    case AppLifecycleState::hidden:
        return 2;
    case AppLifecycleState::paused:
        return 3;
    // Lies beyond the path and has no entry in kPath. moveTo() handles detached before it asks for
    // a depth, so this value is not used as an index.
    case AppLifecycleState::detached:
        return 4;
    }
    Q_UNREACHABLE();
    return 0;
}

// Indexed by depth(): kPath[depth(s)] is s for these four states, so a change to one order must be
// made in the other.
constexpr AppLifecycleState kPath[] = {AppLifecycleState::resumed, AppLifecycleState::inactive,
                                       AppLifecycleState::hidden, AppLifecycleState::paused};

} // namespace

QString appLifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::detached:
        return QStringLiteral("detached");
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        return QStringLiteral("paused");
    }
    Q_UNREACHABLE();
    return {};
}

AppLifecycleObservers::AppLifecycleObservers(ApplicationState *applicationState, QObject *parent)
    : QObject(parent), applicationState_(applicationState)
{
    // The flag starts in line with the starting state, which no move announces.
    if (applicationState_) {
        applicationState_->setResumed(state_ == AppLifecycleState::resumed);
    }
}

AppLifecycleObservers::~AppLifecycleObservers() = default;

// The window may be null, in which case the application state alone decides. The closing call
// brings the state in line at once instead of waiting for the first signal.
void AppLifecycleObservers::follow(QWindow *window)
{
    window_ = window;
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, &AppLifecycleObservers::followInputs);
    }
    if (window) {
        connect(window, &QWindow::visibilityChanged, this, &AppLifecycleObservers::followInputs);
    }
    followInputs();
}

void AppLifecycleObservers::followInputs()
{
    // The window is checked first and outranks the application: a minimised window means paused
    // even while the application is active.
    if (window_ && (!window_->isVisible() || window_->visibility() == QWindow::Minimized)) {
        moveTo(AppLifecycleState::paused);
        return;
    }
    const Qt::ApplicationState application = QGuiApplication::applicationState();
    switch (application) {
    case Qt::ApplicationActive:
        moveTo(AppLifecycleState::resumed);
        return;
    case Qt::ApplicationInactive:
        moveTo(AppLifecycleState::inactive);
        return;
    case Qt::ApplicationHidden:
        moveTo(AppLifecycleState::hidden);
        return;
    case Qt::ApplicationSuspended:
        moveTo(AppLifecycleState::paused);
        return;
    }
}

void AppLifecycleObservers::addObserver(AppLifecycleObserver *observer)
{
    // A second registration of the same observer is ignored, so each is told once per state. The
    // list holds plain pointers and does not own them; an observer has to be removed before it is
    // destroyed.
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void AppLifecycleObservers::removeObserver(AppLifecycleObserver *observer)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void AppLifecycleObservers::moveTo(AppLifecycleState target)
{
    if (target == state_) {
        return;
    }
    // Detached is entered and left in a single step, with no states in between.
    if (target == AppLifecycleState::detached || state_ == AppLifecycleState::detached) {
        enter(target);
        return;
    }
    // From resumed to paused the step is 1 and the loop enters inactive, hidden and paused
    // (indexes 1, 2, 3). From paused back to resumed the step is -1 and it enters indexes 2, 1 and
    // 0. enter() updates state_, which ends the loop.
    const int step = depth(target) > depth(state_) ? 1 : -1;
    for (int next = depth(state_) + step; state_ != target; next += step) {
        enter(kPath[next]);
    }
}

void AppLifecycleObservers::enter(AppLifecycleState state)
{
    state_ = state;
    if (applicationState_) {
        applicationState_->setResumed(state == AppLifecycleState::resumed);
    }
    // A copy: an observer may remove itself while being told.
    const std::vector<AppLifecycleObserver *> observers = observers_;
    // Working on the copy also means that an observer added during this round first hears of the
    // next state, and one removed during it is still told of this one.
    for (AppLifecycleObserver *observer : observers) {
        observer->didChangeAppLifecycleState(state);
    }
    Q_EMIT stateChanged(state);
}

} // namespace wendloper
