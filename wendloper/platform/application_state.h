#pragma once

#include <QObject>
#include <QProperty>

namespace wendloper {

// Whether the application is in the lifecycle state "resumed" (its window active), as a
// bindable property. followApplication() tracks the Qt application state; tests set it.
class ApplicationState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool resumed READ resumed WRITE setResumed NOTIFY resumedChanged BINDABLE bindableResumed)

public:
    explicit ApplicationState(QObject *parent = nullptr);

    // Follows QGuiApplication::applicationState from now on.
    void followApplication();

    bool resumed() const { return resumed_.value(); }
    void setResumed(bool resumed) { resumed_ = resumed; }
    QBindable<bool> bindableResumed() { return &resumed_; }

Q_SIGNALS:
    void resumedChanged();

private:
    Q_OBJECT_BINDABLE_PROPERTY(ApplicationState, bool, resumed_, &ApplicationState::resumedChanged)
};

} // namespace wendloper
