/*
 * Shows a snack bar on the QML host item and arms a timer that hides it again. The host is reached
 * by method name, so the item must offer show with four arguments and hide with none. The timer's
 * callback holds this object, so the destructor cancels it.
 */
#include "app/snack_bar_messenger.h"

#include "controller/theme_controller.h"

#include <QQmlEngine>
#include <QQuickItem>

namespace wendloper {

SnackBarMessenger::SnackBarMessenger(QQuickItem &host, wendl::TimeSource &time) : host_(&host), time_(time) {}

SnackBarMessenger::~SnackBarMessenger()
{
    if (hideTimer_) {
        hideTimer_->cancel();
    }
}

void SnackBarMessenger::show(const SnackBar &snackBar)
{
    QQmlEngine *engine = host_ ? qmlEngine(host_.data()) : nullptr;
    // Without a live host and its engine there is no theme to read, so nothing is shown.
    if (!engine) {
        return;
    }
    const ColorScheme &scheme = ThemeController::of(*engine)->current().colorScheme;
    const QColor background = snackBar.backgroundColor.value_or(scheme.inverseSurface);
    const QColor foreground = snackBar.textColor.value_or(scheme.onInverseSurface);
    QMetaObject::invokeMethod(host_.data(), "show", Q_ARG(QVariant, snackBar.title), Q_ARG(QVariant, snackBar.text),
                              Q_ARG(QVariant, background), Q_ARG(QVariant, foreground));
    hideTimer_ = time_.singleShot(std::chrono::duration_cast<wendl::Micros>(snackBar.duration), [this] { hide(); });
}

void SnackBarMessenger::hide()
{
    if (host_) {
        QMetaObject::invokeMethod(host_.data(), "hide");
    }
}

} // namespace wendloper
