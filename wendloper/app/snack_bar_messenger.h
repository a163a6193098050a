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
// on screen.
class SnackBarMessenger final : public AppMessenger {
public:
    SnackBarMessenger(QQuickItem &host, wendl::TimeSource &time);
    ~SnackBarMessenger() override;

    void show(const SnackBar &snackBar) override;

private:
    void hide();

    QPointer<QQuickItem> host_;
    wendl::TimeSource &time_;
    std::unique_ptr<wendl::Timer> hideTimer_;
};

} // namespace wendloper
