#pragma once

#include "service/shell/app_ui.h"

#include "core/time_source.h"

#include <QPointer>

#include <memory>

class QQuickItem;

namespace wendloper {

// The mounted application's snack-bar messenger over its QML host item: it decides the colours
// (the given ones, else the theme's inverse surface and its text colour), lays the snack bar out
// through the host and hides it when its duration has passed. A new snack bar replaces the one
// on screen. A snack bar with an action shows its button; pressing it runs the action and hides
// the snack bar, and one that stays until dismissed shows a dismiss button instead of a timer.
class SnackBarMessenger final : public AppMessenger {
public:
    SnackBarMessenger(QQuickItem &host, wendl::TimeSource &time);
    ~SnackBarMessenger() override;

    void show(const SnackBar &snackBar) override;

private:
    class Buttons;

    void hide();

    QPointer<QQuickItem> host_;
    std::unique_ptr<Buttons> buttons_;
    wendl::TimeSource &time_;
    std::unique_ptr<wendl::Timer> hideTimer_;
};

} // namespace wendloper
