#pragma once

#include "app/shell/application_runtime.h"
#include "app/graph/service_graph.h"
#include "service/shell/local_data_reset.h"
#include "service/core/logging_service.h"

#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace wendl {
class SecureStore;
}

namespace wendloper {

class AppLifecycleObservers;
class AppServices;
class AppShell;
class ApplicationRuntime;
class ApplicationState;
class PlatformDiscoveryBridge;
class PreferenceStore;
class SystemContrastSource;
class TransportPlatformParts;
enum class ThemeMode;

namespace platform {
class InProcessPlatformChannels;
}
namespace host {
class HostMessenger;
}

// The platform discovery bridge of a platform without a native discovery side: the desktop's.
std::shared_ptr<PlatformDiscoveryBridge> createUnsupportedDiscoveryBridge();

// Where the bootstrap finds the platform's facilities; standard() gives the real ones.
struct BootstrapEnvironment {
    std::function<std::shared_ptr<PlatformDiscoveryBridge>()> createBridge = createUnsupportedDiscoveryBridge;
    std::function<QCoro::Task<std::shared_ptr<PreferenceStore>>()> openPreferences;
    std::shared_ptr<wendl::SecureStore> secureStore;
    LocalDataLocations locations;
    // The platform's high-contrast state, for the start-up screens and the appearance service.
    std::shared_ptr<SystemContrastSource> contrastSource;
    std::function<QCoro::Task<std::shared_ptr<AppServices>>(ServiceGraphBase)> buildServices = buildAppServices;
    std::shared_ptr<wendl::TimeSource> time;
    // The machine under the transport; none: an in-memory one over `secureStore` (no radio,
    // DNS-SD on a private network, the LAN host on loopback on a free port).
    std::shared_ptr<TransportPlatformParts> transport;
    // Where start-up failures that no screen shows are written.
    Logger logger{QStringLiteral("Bootstrap")};
    // The runner's messenger, which answers the desktop channels; none: nothing answers them.
    host::HostMessenger *hostMessenger = nullptr;

    static BootstrapEnvironment standard();
};

// The application logic's start: creates the platform discovery bridge, reads the appearance
// needed before any service exists, builds the local data reset and the runtime, and wakes it.
// Owns what the start created for the life of the window.
//
// The window may close, and delete the bootstrap, while the start is suspended: its coroutines
// re-check it after every await, and the work they started (a graph being built, a local data
// recovery) holds what it uses, so nothing of a deleted bootstrap is touched.
class Bootstrap : public QObject {
    Q_OBJECT

public:
    Bootstrap(QQmlEngine &engine, QQuickWindow &window, BootstrapEnvironment environment, QObject *parent = nullptr);
    ~Bootstrap() override;

    // The program's start; no error escapes it. A failure before the runtime exists shows the
    // initialization error screen in the system theme without high contrast. While screens may
    // not be shown, or once the window is gone, a failure is logged instead.
    QCoro::Task<> startApplication();

    AppShell &shell() const { return *shell_; }
    AppLifecycleObservers &lifecycleObservers() const { return *observers_; }
    PlatformDiscoveryBridge *bridge() const { return bridge_.get(); }
    ApplicationRuntime *runtime() const { return runtime_.get(); }
    LocalDataReset *localDataReset() const { return reset_.get(); }
    PreferenceStore *preferences() const { return preferences_.get(); }
    bool highContrast() const { return highContrast_; }

private:
    QCoro::Task<> bootstrap();
    // The program's end, while its event loop can still run: the runtime closes its graph before
    // the window and the bootstrap go, within the runtime's limit.
    void closeOnQuit();
    RuntimeCallbacks makeCallbacks();
    // The error screen while screens may be shown, else a log entry.
    void reportStartFailure(std::exception_ptr error, ThemeMode mode, bool highContrast);
    void showInitializationError(std::exception_ptr error, ThemeMode mode, bool highContrast);

    QQmlEngine &engine_;
    QQuickWindow &window_;
    BootstrapEnvironment environment_;
    std::shared_ptr<ApplicationState> applicationState_;
    std::unique_ptr<AppLifecycleObservers> observers_;
    std::unique_ptr<AppShell> shell_;
    std::shared_ptr<PlatformDiscoveryBridge> bridge_;
    std::shared_ptr<PreferenceStore> preferences_;
    bool highContrast_ = false;
    std::shared_ptr<LocalDataReset> reset_;
    std::unique_ptr<ApplicationRuntime> runtime_;
    // The platform channels of the services; nothing answers them on the desktop yet.
    std::shared_ptr<platform::InProcessPlatformChannels> channels_;
};

} // namespace wendloper
