// The app library's one exported entry point, called by the runner with the engine and window it
// hosts: it starts the application there.

#include "app/graph/bootstrap.h"
#include "app/host/app_host.h"
#include "platform/foreground_probe.h"
#include "platform/notification_facility.h"
#include "app/shell/app_log.h"

#include "core/async.h"
#include "core/process_heap.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace wendloper {

// Starts the application in `window`; the bootstrap belongs to the window from then on, and
// closing the window deletes it even while the start is still under way.
QCoro::Task<> main(QQmlEngine &engine, QQuickWindow &window, host::HostMessenger &messenger)
{
    BootstrapEnvironment environment = BootstrapEnvironment::standard();
    environment.hostMessenger = &messenger;
    auto *bootstrap = new Bootstrap(engine, window, std::move(environment), &window);
    return bootstrap->startApplication();
}

} // namespace wendloper

extern "C" Q_DECL_EXPORT int wendl_app_main(const WendlAppHost *host)
{
    if (!host || host->version != kWendlAppHostVersion || !host->engine || !host->window ||
        !host->messenger) {
        qCCritical(wendloper::lcApp) << "Unusable application host";
        return 1;
    }
    wendl::keepFreedHeap();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The foreground probe recognises the main window by this name.
    host->window->setObjectName(QLatin1String(wendloper::platform::kMainWindowName));
    wendl::runDetached(wendloper::main(*host->engine, *host->window, *host->messenger), QStringLiteral("start the application"));
    return 0;
}

// The host's tear-down: no notification callback reaches this library after it. Safe to call again.
extern "C" Q_DECL_EXPORT void wendl_close_notification_callbacks()
{
    wendloper::closeNotificationCallbacks();
}
