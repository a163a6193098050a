/*
 * Shows one snack bar at a time by calling the QML host's "show" and "hide" functions by name. The
 * host's signals come back through Buttons, which holds the current action; a press, a dismissal
 * and the timer all end in hide(). Showing another snack bar replaces both the action and the
 * timer.
 */
#include "app/shell/snack_bar_messenger.h"

#include "controller/theme_controller.h"

#include <QMetaMethod>
#include <QQmlEngine>
#include <QQuickItem>

namespace wendloper {

// Follows the host's "actionPressed()" and "dismissed()" signals for the snack bar on screen.
class SnackBarMessenger::Buttons final : public QObject {
    Q_OBJECT

public:
    Buttons(QQuickItem &host, SnackBarMessenger &messenger) : messenger_(messenger)
    {
        // The signals are looked up by name at run time; a host that lacks one is left unconnected
        // for it.
        const QMetaObject *meta = host.metaObject();
        const int action = meta->indexOfSignal("actionPressed()");
        const int dismissed = meta->indexOfSignal("dismissed()");
        if (action >= 0) {
            connect(&host, meta->method(action), this, metaObject()->method(metaObject()->indexOfSlot("pressed()")));
        }
        if (dismissed >= 0) {
            connect(&host, meta->method(dismissed), this,
                    metaObject()->method(metaObject()->indexOfSlot("dismissed()")));
        }
    }

    std::function<void()> action;

public Q_SLOTS:
    void pressed()
    {
        // The action is taken out first because hide() clears it, and it runs last so that a snack
        // bar it shows is not hidden straight away.
        std::function<void()> run = std::move(action);
        action = nullptr;
        messenger_.hide();
        if (run) {
            run();
        }
    }
    void dismissed()
    {
        action = nullptr;
        messenger_.hide();
    }

private:
    SnackBarMessenger &messenger_;
};

SnackBarMessenger::SnackBarMessenger(QQuickItem &host, wendl::TimeSource &time)
    : host_(&host), buttons_(std::make_unique<Buttons>(host, *this)), time_(time)
{
}

SnackBarMessenger::~SnackBarMessenger()
{
    // The timer's callback captures this messenger, so it must not fire after destruction.
    if (hideTimer_) {
        hideTimer_->cancel();
    }
}

void SnackBarMessenger::show(const SnackBar &snackBar)
{
    QQmlEngine *engine = host_ ? qmlEngine(host_.data()) : nullptr;
    if (!engine) {
        return;
    }
    const ColorScheme &scheme = ThemeController::of(*engine)->current().colorScheme;
    const QColor background = snackBar.backgroundColor.value_or(scheme.inverseSurface);
    const QColor foreground = snackBar.textColor.value_or(scheme.onInverseSurface);
    const QString actionLabel = snackBar.action ? snackBar.action->label : QString();
    buttons_->action = snackBar.action ? snackBar.action->onPressed : nullptr;
    QMetaObject::invokeMethod(host_.data(), "show", Q_ARG(QVariant, snackBar.title), Q_ARG(QVariant, snackBar.text),
                              Q_ARG(QVariant, background), Q_ARG(QVariant, foreground), Q_ARG(QVariant, actionLabel),
                              Q_ARG(QVariant, snackBar.untilDismissed));
    // Left running, the previous timer would hide the new snack bar early: with 4 s set and a
    // replacement after 3 s, the new one would vanish after 1 s.
    if (hideTimer_) {
        hideTimer_->cancel();
        hideTimer_.reset();
    }
    if (!snackBar.untilDismissed) {
        hideTimer_ = time_.singleShot(std::chrono::duration_cast<wendl::Micros>(snackBar.duration), [this] { hide(); });
    }
}

void SnackBarMessenger::hide()
{
    // Once hidden, a late press finds no action to run.
    buttons_->action = nullptr;
    if (host_) {
        QMetaObject::invokeMethod(host_.data(), "hide");
    }
}

} // namespace wendloper

#include "snack_bar_messenger.moc"
