#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class QWindow;

namespace wendloper {

class ApplicationState;

// The application's lifecycle as the UI sees it. The window moves through them in this order:
// resumed (active), inactive (shown without focus), hidden, paused (minimised or not shown).
enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };

QString appLifecycleStateName(AppLifecycleState state);

class AppLifecycleObserver {
public:
    virtual ~AppLifecycleObserver() = default;
    virtual void didChangeAppLifecycleState(AppLifecycleState state) = 0;
};

// The UI's lifecycle observers. It follows the application's focus and the main window's
// visibility, steps through every state between the old and the new one (minimising an active
// window passes inactive and hidden before paused), tells each observer, emits stateChanged()
// and keeps ApplicationState's resumed flag in line.
class AppLifecycleObservers : public QObject {
    Q_OBJECT

public:
    explicit AppLifecycleObservers(ApplicationState *applicationState = nullptr, QObject *parent = nullptr);
    ~AppLifecycleObservers() override;

    // Follows the application state and `window`'s visibility from now on.
    void follow(QWindow *window);

    void addObserver(AppLifecycleObserver *observer);
    void removeObserver(AppLifecycleObserver *observer);
    int observerCount() const { return static_cast<int>(observers_.size()); }

    AppLifecycleState state() const { return state_; }
    // Moves to `target` through the states in between.
    void moveTo(AppLifecycleState target);

Q_SIGNALS:
    void stateChanged(wendloper::AppLifecycleState state);

private:
    void followInputs();
    void enter(AppLifecycleState state);

    QPointer<QWindow> window_;
    QPointer<ApplicationState> applicationState_;
    std::vector<AppLifecycleObserver *> observers_;
    AppLifecycleState state_ = AppLifecycleState::resumed;
};

} // namespace wendloper
