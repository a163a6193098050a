/*
 * Passes each application lifecycle change on to services looked up afresh in the graph: the
 * transport learns whether the UI is in front, then the connection power mode is switched. Errors
 * from the power mode part end in a log warning and do not reach the caller.
 */
#include "app/shell/lifecycle_watcher.h"

#include "app/shell/app_log.h"
#include "service/core/app_services.h"
#include "service/shell/shell_ports.h"

namespace wendloper {
namespace {

// A graph without a LoggingService still gets a logger, built directly under the same name.
Logger watcherLogger(const AppServices &services)
{
    const QString name = QStringLiteral("LifecycleWatcher");
    return services.contains<LoggingService>() ? services.read<LoggingService>().createLogger(name, lcApp())
                                                 : Logger(name, kDevelopmentBuild, {}, lcApp());
}

} // namespace

LifecycleWatcher::LifecycleWatcher(AppServices &services) : services_(services), logger_(watcherLogger(services)) {}

void LifecycleWatcher::didChangeAppLifecycleState(AppLifecycleState state)
{
    // Only resumed counts as foreground; the other four states report false.
    if (services_.contains<ShellTransport>()) {
        services_.read<ShellTransport>().setUiForeground(state == AppLifecycleState::resumed);
    }
    try {
        ConnectionPowerModes &health = services_.read<ConnectionPowerModes>();
        switch (state) {
        case AppLifecycleState::paused:
            health.enterPowerSavingMode();
            break;
        case AppLifecycleState::resumed:
            health.enterPerformanceMode();
            break;
        // These states keep the current mode: going from resumed to inactive stays in performance
        // mode until paused arrives.
        case AppLifecycleState::detached:
        case AppLifecycleState::inactive:
        case AppLifecycleState::hidden:
            break;
        }
        logger_.debug(QStringLiteral("App lifecycle state changed to ") + appLifecycleStateName(state));
    } catch (...) {
        logger_.warning(QStringLiteral("ConnectionHealthManager not found: ") +
                        wendl::describeException(std::current_exception()));
    }
}

} // namespace wendloper
