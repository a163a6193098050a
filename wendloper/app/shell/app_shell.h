#pragma once

#include "service/shell/appearance_service.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace wendloper {

class AppLifecycleObservers;
class AppServices;

// The error screen's detail line: the catalogue's label for "Error", ": " and the error's type and
// message.
QString initializationErrorDetail(const QString &errorLabel, const std::exception_ptr &error);

// What the window shows: the start-up screen, the initialization error screen, the application
// root over one registry, or nothing. Each call replaces whatever was on screen.
class AppShell : public QObject {
    Q_OBJECT

public:
    enum class Screen { none, startup, error, application };

    // `time` runs the UI's timers (a snack bar's duration); without one, real time.
    AppShell(QQmlEngine &engine, QQuickWindow &window, AppLifecycleObservers &observers,
             wendl::TimeSource *time = nullptr, QObject *parent = nullptr);
    ~AppShell() override;

    // The start-up screen in the given appearance. Throws StateError when it fails to load, and
    // then leaves nothing on screen.
    void showStartup(ThemeMode mode, bool highContrast);
    // The initialization error screen with the error's text; StateError as showStartup.
    void showError(std::exception_ptr error, ThemeMode mode, bool highContrast);
    // The application root bound to `services`: a new element tree with its own dependency scope
    // and lifecycle watcher. Throws StateError when the application fails to load.
    void mountUi(AppServices &services);
    // Leaves nothing on screen and waits until the removed tree is gone.
    QCoro::Task<> unmount();

    Screen screen() const { return screen_; }
    // The item on screen, or nullptr.
    QQuickItem *content() const;

private:
    class Mounted;

    // Creates `file` in `mounted`'s context and puts it on the window; StateError when it fails to load.
    QQuickItem *create(Mounted &mounted, const QString &file, const QVariantMap &properties);
    void showStandalone(const QString &file, const QVariantMap &properties, Screen screen, ThemeMode mode,
                        bool highContrast);

    QQmlEngine &engine_;
    QQuickWindow &window_;
    AppLifecycleObservers &observers_;
    std::unique_ptr<wendl::TimeSource> ownTime_;
    wendl::TimeSource &time_;
    std::unique_ptr<Mounted> mounted_;
    Screen screen_ = Screen::none;
};

} // namespace wendloper
