/*
 * Wires the platform's facilities, the shell and the runtime together and starts them.
 * startApplication() creates the bridge and runs bootstrap(), which opens the preferences, settles
 * the contrast, and builds the local data reset and then the runtime. The runtime reaches the
 * shell and the service graph only through the callbacks set up here, and these read the members
 * at the time they are called. Start-up failures end on the shell's error screen, provided the
 * bridge reports a visible UI.
 */
#include "app/bootstrap.h"

#include "app/app_lifecycle_observers.h"
#include "service/app_services.h"
#include "app/app_shell.h"
#include "app/application_runtime.h"
#include "platform/application_state.h"
#include "controller/locale_controller.h"
#include "service/shell_ports.h"
#include "app/unsupported_discovery_bridge.h"
#include "platform/preference_store.h"
#include "platform/secure_store_keychain.h"
#include "platform/settings_preference_store.h"
#include "platform/system_contrast_source.h"
#include "service/appearance_service.h"

#include "core/errors.h"

#include <QDir>
#include <QQuickWindow>

namespace wendloper {

BootstrapEnvironment BootstrapEnvironment::standard()
{
    BootstrapEnvironment environment;
    // Only stored here; the preferences are opened when bootstrap() awaits the call, where a
    // failure can still be shown. buildServices is not set, so it keeps its default,
    // buildAppServices.
    environment.openPreferences = []() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
        co_return std::make_shared<SettingsPreferenceStore>(SettingsPreferenceStore::defaultFilePath());
    };
    environment.secureStore = std::make_shared<KeychainSecureStore>();
    environment.locations = LocalDataLocations::standard();
    environment.contrastSource = std::make_shared<DesktopSystemContrastSource>();
    environment.time = std::make_shared<wendl::RealTimeSource>();
    return environment;
}

// observers_ is built from applicationState_, so applicationState_ has to stay declared before it
// in the class. The shell in turn borrows the observers and the time source.
Bootstrap::Bootstrap(QQmlEngine &engine, QQuickWindow &window, BootstrapEnvironment environment, QObject *parent)
    : QObject(parent), engine_(engine), window_(window), environment_(std::move(environment)),
      applicationState_(std::make_unique<ApplicationState>()),
      observers_(std::make_unique<AppLifecycleObservers>(applicationState_.get()))
{
    shell_ = std::make_unique<AppShell>(engine_, window_, *observers_, environment_.time.get());
    if (LocaleController *locale = LocaleController::of(engine_)) {
        locale->resolve();
    }
    observers_->follow(&window_);
}

// Members are destroyed in reverse order of declaration, which would take runtime_, and with it
// the services, before shell_. The explicit reset turns that around.
Bootstrap::~Bootstrap()
{
    // Screens go before the services they show.
    shell_.reset();
}

QCoro::Task<> Bootstrap::startApplication()
{
    // The UI binding is the runner's engine, and the desktop keeps the default cryptography
    // provider; the discovery bridge has no native side here.
    bridge_ = std::make_unique<UnsupportedDiscoveryBridge>();
    std::exception_ptr error;
    try {
        co_await bootstrap();
    } catch (...) {
        error = std::current_exception();
    }
    // bridge_ is assigned before the try block, so it can be asked here whatever failed.
    if (error && bridge_->uiVisible()) {
        shell_->showError(error, ThemeMode::system, false);
    }
}

QCoro::Task<> Bootstrap::bootstrap()
{
    co_await bridge_->ready();
    preferences_ = co_await environment_.openPreferences();
    std::optional<bool> systemContrast;
    // The system is asked only when the preferences do not already call for high contrast and a
    // source exists.
    if (!AppearanceService::readContrast(*preferences_) && environment_.contrastSource) {
        systemContrast = co_await environment_.contrastSource->read();
    }
    // An optional without a value is not equal to true, so an unread system state counts as no
    // high contrast. A preference of false with a system state of true gives true.
    highContrast_ = AppearanceService::readContrast(*preferences_) || systemContrast == true;

    PlatformDiscoveryBridge *bridge = bridge_.get();
    const LocalDataLocations locations = environment_.locations;
    std::shared_ptr<wendl::SecureStore> secrets = environment_.secureStore;
    // The eraser callbacks hold the bridge as a plain pointer, which works because bridge_ is
    // declared before reset_ and so outlives it. The locations are copied and the secret store is
    // shared.
    reset_ = std::make_unique<LocalDataReset>(
        *preferences_, [bridge] { return bridge->eraseLocalState(); },
        [locations] { return eraseLocalFiles(locations); },
        [locations] { return eraseLocalDatabase(locations.databaseDirectory()); },
        [secrets] { return eraseLocalSecrets(*secrets); });

    RuntimeCallbacks callbacks;
    callbacks.buildServices = [this] {
        ServiceGraphBase base;
        base.bridge = bridge_.get();
        base.applicationState = applicationState_.get();
        base.preferences = preferences_;
        base.contrastSource = environment_.contrastSource.get();
        base.reset = reset_.get();
        // Read when the graph is built, not when the callback is created: runtime_ is still null
        // at that point and is assigned before initialize() can trigger a build.
        base.runtime = runtime_.get();
        // The directory is created when a service asks for the path, not during the wiring.
        base.databaseDirectory = [directory = environment_.locations.databaseDirectory()]() -> QCoro::Task<QString> {
            QDir().mkpath(directory);
            co_return directory;
        };
        base.time = environment_.time.get();
        return environment_.buildServices(std::move(base));
    };
    callbacks.mount = [this](AppServices &services) { shell_->mountUi(services); };
    callbacks.unmount = [this] { return shell_->unmount(); };
    callbacks.showLoading = [this] {
        shell_->showStartup(AppearanceService::readMode(*preferences_), highContrast_);
    };
    callbacks.afterStart = [this](AppServices &services) { return afterStart(services); };
    callbacks.recover = [this]() -> QCoro::Task<> {
        wendl::Future<void> recovered = reset_->recoverBeforeStartup();
        co_await recovered;
    };
    callbacks.onError = [this](std::exception_ptr error, const QString &) {
        if (bridge_->uiVisible()) {
            showInitializationError(error);
        }
    };
    runtime_ = std::make_unique<ApplicationRuntime>(*bridge_, std::move(callbacks), *environment_.time);

    std::exception_ptr error;
    try {
        co_await runtime_->initialize();
    } catch (...) {
        error = std::current_exception();
    }
    // An error from a runtime step has already gone through onError and arrives here again,
    // because the step rethrows it. This also covers failures ahead of the first wake, such as the
    // bridge's ready().
    if (error && bridge_->uiVisible()) {
        showInitializationError(error);
    }
}

void Bootstrap::showInitializationError(std::exception_ptr error)
{
    shell_->showError(error, AppearanceService::readMode(*preferences_), highContrast_);
}

// Starts the network side only for a complete profile that may communicate. Visibility is read
// again after the first wait: if the UI appears while the transport starts in the background, the
// discovery refresh still runs in the same call.
QCoro::Task<> Bootstrap::afterStart(AppServices &services)
{
    if (!services.contains<ProfileGate>()) {
        co_return;
    }
    ProfileGate &login = services.read<ProfileGate>();
    if (!login.bindableUserInfoComplete().value() || !login.canCommunicate()) {
        co_return;
    }
    if (!bridge_->uiVisible() && services.contains<ShellTransport>()) {
        co_await services.read<ShellTransport>().start();
    }
    if (bridge_->uiVisible() && services.contains<DiscoveryRefresh>()) {
        co_await services.read<DiscoveryRefresh>().refreshDiscovery();
    }
}

} // namespace wendloper
