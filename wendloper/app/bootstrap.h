#pragma once

#include "app/service_graph.h"
#include "service/local_data_reset.h"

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

// Where the bootstrap finds the platform's facilities; standard() gives the real ones.
struct BootstrapEnvironment {
    std::function<QCoro::Task<std::shared_ptr<PreferenceStore>>()> openPreferences;
    std::shared_ptr<wendl::SecureStore> secureStore;
    LocalDataLocations locations;
    // The platform's high-contrast state, for the start-up screens and the appearance service.
    std::shared_ptr<SystemContrastSource> contrastSource;
    std::function<QCoro::Task<std::shared_ptr<AppServices>>(ServiceGraphBase)> buildServices = buildAppServices;
    std::shared_ptr<wendl::TimeSource> time;

    static BootstrapEnvironment standard();
};

// The application logic's start: creates the platform discovery bridge, reads the appearance
// needed before any service exists, builds the local data reset and the runtime, and wakes it.
// Owns what the start created for the life of the window.
class Bootstrap : public QObject {
    Q_OBJECT

public:
    Bootstrap(QQmlEngine &engine, QQuickWindow &window, BootstrapEnvironment environment, QObject *parent = nullptr);
    ~Bootstrap() override;

    // The program's start; no error escapes it. A failure before the runtime exists shows the
    // initialization error screen in the system theme without high contrast.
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
    QCoro::Task<> afterStart(AppServices &services);
    void showInitializationError(std::exception_ptr error);

    QQmlEngine &engine_;
    QQuickWindow &window_;
    BootstrapEnvironment environment_;
    std::unique_ptr<ApplicationState> applicationState_;
    std::unique_ptr<AppLifecycleObservers> observers_;
    std::unique_ptr<AppShell> shell_;
    std::unique_ptr<PlatformDiscoveryBridge> bridge_;
    std::shared_ptr<PreferenceStore> preferences_;
    bool highContrast_ = false;
    std::unique_ptr<LocalDataReset> reset_;
    std::unique_ptr<ApplicationRuntime> runtime_;
};

} // namespace wendloper
