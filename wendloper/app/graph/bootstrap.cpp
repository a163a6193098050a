/*
 * Brings the application up and takes it down with its window. startApplication sets up
 * cryptography and the bridge, then bootstrap() opens the preferences, settles the contrast, and
 * builds the local data reset and the runtime, in that order because each later step reads what
 * the earlier ones stored. From then on the runtime drives the work through the callbacks of
 * makeCallbacks: recovering local data, building the service graph, mounting screens and starting
 * communication. Any await may outlive the Bootstrap, so coroutines check a QPointer before
 * touching members, and detached work holds shared pointers of its own. A failure ends on the
 * error screen or in the log, depending on whether screens may be shown.
 */
#include "app/graph/bootstrap.h"

#include "app/shell/app_lifecycle_observers.h"
#include "service/core/app_services.h"
#include "app/shell/app_shell.h"
#include "app/shell/application_runtime.h"
#include "app/graph/transport_platform_parts.h"
#include "platform/app_cryptography.h"
#include "app/graph/host_channel_bridge.h"
#include "platform/platform_channels.h"
#include "platform/finding_native_host.h"
#include "service/attachments/attachment_directories.h"
#include "platform/application_state.h"
#include "controller/locale_controller.h"
#include "service/shell/shell_ports.h"
#include "platform/preference_store.h"
#include "platform/recording_permission_lookup.h"
#include "platform/private_folder.h"
#include "platform/secure_store_keychain.h"
#include "platform/settings_preference_store.h"
#include "platform/system_contrast_source.h"
#include "service/relay/android_discovery_service.h"
#include "service/shell/appearance_service.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QQuickWindow>

namespace wendloper {
namespace {

using GraphBuilder = std::function<QCoro::Task<std::shared_ptr<AppServices>>(ServiceGraphBase)>;

// What a graph under construction refers to besides its own registry. The construction holds
// it, so a window closed meanwhile frees none of it under the build.
struct GraphInputs {
    // ServiceGraphBase receives the bridge, application state, contrast source, reset and time as
    // raw pointers. The shared copies here keep those pointers valid while buildGraph is
    // suspended.
    std::shared_ptr<PlatformDiscoveryBridge> bridge;
    std::shared_ptr<ApplicationState> applicationState;
    std::shared_ptr<PreferenceStore> preferences;
    std::shared_ptr<SystemContrastSource> contrastSource;
    std::shared_ptr<LocalDataReset> reset;
    std::shared_ptr<wendl::TimeSource> time;
    std::shared_ptr<platform::InProcessPlatformChannels> channels;
};

// A graph finished after its bootstrap is gone has nobody left to show or close it: it is reset
// at once, and the build fails the way its runtime's operations do.
QCoro::Task<std::shared_ptr<AppServices>> buildGraph(QPointer<Bootstrap> owner, GraphBuilder build,
                                                     ServiceGraphBase base, [[maybe_unused]] GraphInputs inputs)
{
    QCoro::Task<std::shared_ptr<AppServices>> building = build(std::move(base));
    std::shared_ptr<AppServices> services = co_await building;
    // The QPointer turns null when the Bootstrap is destroyed, which can happen only while the
    // build above is suspended. The check therefore has to come after the await.
    if (!owner) {
        // The reset is awaited before the error is raised, so the abandoned services finish
        // closing while the inputs they point to are still held by this coroutine.
        wendl::Future<void> reset = services->reset();
        co_await reset;
        wendl::raise<wendl::StateError>(ApplicationRuntime::kClosedMessage);
    }
    co_return services;
}

// Holds the reset, and the preference store it writes, until the recovery has finished.
QCoro::Task<> recoverLocalData(std::shared_ptr<LocalDataReset> reset,
                               [[maybe_unused]] std::shared_ptr<PreferenceStore> preferences)
{
    // Both arguments are taken by value and so live in the coroutine's frame. Passing them by
    // reference would leave them dangling if the window closed during the recovery.
    wendl::Future<void> recovered = reset->recoverBeforeStartup();
    co_await recovered;
}

// Communication starts after a start only for a complete profile that may communicate: the
// transport while no screen may be shown, a discovery refresh while one may.
QCoro::Task<> runAfterStart(std::shared_ptr<PlatformDiscoveryBridge> bridge, std::shared_ptr<AppServices> services)
{
    // The gate is looked up with contains() before read(), and a graph without one starts no
    // communication at all.
    if (!services->contains<ProfileGate>()) {
        co_return;
    }
    ProfileGate &login = services->read<ProfileGate>();
    if (!login.bindableUserInfoComplete().value() || !login.canCommunicate()) {
        co_return;
    }
    // Visibility is read again for the second test below, not remembered. If the screen appears
    // while the transport is starting, both steps run: first the start, then the refresh.
    if (!bridge->uiVisible() && services->contains<ShellTransport>()) {
        QCoro::Task<> starting = services->read<ShellTransport>().start();
        co_await starting;
    }
    if (bridge->uiVisible() && services->contains<DiscoveryRefresh>()) {
        QCoro::Task<> refreshing = services->read<DiscoveryRefresh>().refreshDiscovery();
        co_await refreshing;
    }
}

QString startFailure(const std::exception_ptr &error)
{
    return QStringLiteral("Failed to start the application: ") + wendl::describeException(error);
}

// A start that ends after its window closed has nobody to show a failure to. That its runtime
// closed with the window is no failure.
void logAbandonedStart(const Logger &logger, const std::exception_ptr &error)
{
    if (!ApplicationRuntime::isClosedError(error)) {
        logger.error(startFailure(error));
    }
}

// The application's own folders that others could read from an earlier start lose those rights:
// the configuration, support and cache folders, and the organization's folder around each.
void keepFoldersPrivate(const LocalDataLocations &locations, const Logger &logger)
{
    const QString organization = QCoreApplication::organizationName();
    QStringList folders;
    for (const QString &folder : {locations.configDirectory, locations.supportDirectory, locations.cacheDirectory}) {
        if (folder.isEmpty()) {
            continue;
        }
        // absolutePath() of a folder's path names its parent. With the organization "Org", the
        // folder /home/u/.config/Org/App gives the parent /home/u/.config/Org, which is listed
        // before the folder itself.
        const QFileInfo parent(QFileInfo(folder).absolutePath());
        // The parent is taken only when it bears the organization's name. For /home/u/.cache/App
        // the parent is .cache, which other programs share, so its rights must stay as they are.
        if (!organization.isEmpty() && parent.fileName() == organization) {
            folders << parent.absoluteFilePath();
        }
        folders << folder;
    }
    for (const OpenFolder &folder : narrowFoldersToOwner(folders)) {
        logger.warning(folder.narrowed
                           ? QStringLiteral("Folder %1 was open to other users (%2); it is now the owner's alone")
                                 .arg(folder.path, octalMode(folder.previousMode))
                           : QStringLiteral("Folder %1 is open to other users (%2) and could not be narrowed")
                                 .arg(folder.path, octalMode(folder.previousMode)));
    }
}

// Awaits one start-up step. Its failure goes to `report` while the bootstrap exists; once the
// window closed it is only logged, and `report` (which uses the bootstrap) is never called.
QCoro::Task<> reportingFailure(QCoro::Task<> step, QPointer<Bootstrap> self, Logger logger,
                               std::function<void(std::exception_ptr)> report)
{
    // The exception is stored and dealt with after the catch block, so one path serves both
    // outcomes: a null pointer here means the step succeeded.
    std::exception_ptr error;
    try {
        co_await step;
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        co_return;
    }
    // This must precede the call of `report`, whose lambdas capture the bare `this` of the
    // Bootstrap.
    if (!self) {
        logAbandonedStart(logger, error);
        co_return;
    }
    report(std::move(error));
}

} // namespace

std::shared_ptr<PlatformDiscoveryBridge> createUnsupportedDiscoveryBridge()
{
    return std::make_shared<AndroidDiscoveryService>();
}

// Fields not set here keep their defaults from the struct: the bridge factory, the graph builder,
// the logger, and no host messenger.
BootstrapEnvironment BootstrapEnvironment::standard()
{
    BootstrapEnvironment environment;
    environment.openPreferences = []() -> QCoro::Task<std::shared_ptr<PreferenceStore>> {
        // The lambda captures nothing, so its coroutine does not depend on how long the function
        // object lives.
        co_return std::make_shared<SettingsPreferenceStore>(SettingsPreferenceStore::defaultFilePath());
    };
    environment.secureStore = std::make_shared<KeychainSecureStore>();
    environment.locations = LocalDataLocations::standard();
    environment.contrastSource = std::make_shared<DesktopSystemContrastSource>();
    environment.time = std::make_shared<wendl::RealTimeSource>();
    // The transport is given the same secure store as the environment, so this line has to follow
    // the assignment of secureStore.
    environment.transport = TransportPlatformParts::system(environment.secureStore);
    return environment;
}

// The observers take a raw pointer to the application state. Members are initialized in the order
// the class declares them, so applicationState_ must stay declared before observers_.
Bootstrap::Bootstrap(QQmlEngine &engine, QQuickWindow &window, BootstrapEnvironment environment, QObject *parent)
    : QObject(parent), engine_(engine), window_(window), environment_(std::move(environment)),
      applicationState_(std::make_shared<ApplicationState>()),
      observers_(std::make_unique<AppLifecycleObservers>(applicationState_.get())),
      channels_(std::make_shared<platform::InProcessPlatformChannels>())
{
    if (!environment_.transport) {
        environment_.transport = TransportPlatformParts::inMemory(environment_.secureStore);
    }
    // The messenger is optional and not owned. What is attached here is detached again in the
    // destructor, so the messenger has to outlive the Bootstrap.
    if (environment_.hostMessenger) {
        platform::attachHostMessenger(channels_, *environment_.hostMessenger);
    }
    shell_ = std::make_unique<AppShell>(engine_, window_, *observers_, environment_.time.get());
    if (LocaleController *locale = LocaleController::of(engine_)) {
        locale->resolve();
    }
    observers_->follow(&window_);
    if (QCoreApplication *application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, &Bootstrap::closeOnQuit);
    }
}

// Runs inside aboutToQuit and returns only when the close has settled, timed out, or the nested
// loop has ended. A slow close thus delays the exit by about kRecoveryLimit at most.
void Bootstrap::closeOnQuit()
{
    // The runtime is created late in bootstrap(), so a quit during the earlier steps finds none
    // and has nothing to close.
    if (!runtime_) {
        return;
    }
    const wendl::Future<void> closed =
        wendl::withTimeout(runtime_->close(), ApplicationRuntime::kRecoveryLimit, *environment_.time,
                           QStringLiteral("Service shutdown timed out"));
    if (!closed.isReady()) {
        QEventLoop loop;
        // The callback can fire after this block has ended if something else stopped the loop. The
        // QPointer is null by then, so it does not call quit() on a destroyed stack object.
        const QPointer<QEventLoop> waiting(&loop);
        closed.onSettled([waiting] {
            if (waiting) {
                waiting->quit();
            }
        });
        // Timers and other events still run, which the close and its timeout need to make
        // progress. User input is held back, so nobody can operate screens that are going away.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Readiness is tested again because exec() may also return for another reason than the
    // callback, and error() is meaningful only for a settled future.
    if (closed.isReady() && closed.hasError()) {
        environment_.logger.warning(QStringLiteral("Shutdown failed: ") + wendl::describeException(closed.error()));
    }
}

Bootstrap::~Bootstrap()
{
    // Screens go before the services they show.
    shell_.reset();
    // Without an explicit reset, shell_ would outlive runtime_ and channels_, since members are
    // destroyed in reverse order of declaration.
    if (environment_.hostMessenger) {
        platform::detachHostMessenger(*channels_, *environment_.hostMessenger);
    }
}

QCoro::Task<> Bootstrap::startApplication()
{
    const QPointer<Bootstrap> self(this);
    // The logger is copied because reportingFailure may still need it after the Bootstrap, and its
    // environment_, are gone.
    const Logger logger = environment_.logger;
    // The UI binding is the runner's engine.
    QCoro::Task<> configuring = configureAppCryptography();
    co_await std::move(configuring);
    if (!self) {
        co_return;
    }
    // Set before bootstrap() runs, because both that coroutine and reportStartFailure dereference
    // bridge_ without a null check.
    bridge_ = environment_.createBridge();
    // A failure of runtime_->initialize() is already handled by the inner reportingFailure in
    // bootstrap(), so only errors from the steps before it arrive here.
    QCoro::Task<> starting = reportingFailure(bootstrap(), self, logger, [this](std::exception_ptr error) {
        reportStartFailure(std::move(error), ThemeMode::system, false);
    });
    co_await starting;
}

QCoro::Task<> Bootstrap::bootstrap()
{
    const QPointer<Bootstrap> self(this);
    const Logger logger = environment_.logger;
    keepFoldersPrivate(environment_.locations, logger);
    // The local copy keeps the bridge alive while ready() is suspended, even if the Bootstrap goes
    // meanwhile.
    const std::shared_ptr<PlatformDiscoveryBridge> bridge = bridge_;
    QCoro::Task<> bridgeReady = bridge->ready();
    co_await bridgeReady;
    if (!self) {
        co_return;
    }

    // Copied, so that what the opening runs on stays alive while it is suspended.
    const auto openPreferences = environment_.openPreferences;
    QCoro::Task<std::shared_ptr<PreferenceStore>> opening = openPreferences();
    std::shared_ptr<PreferenceStore> preferences = co_await opening;
    if (!self) {
        co_return;
    }
    // The awaited store lands in a local first and moves into the member only after the check of
    // `self`; assigning it directly would write into a deleted object.
    preferences_ = std::move(preferences);

    std::optional<bool> systemContrast;
    // The system is asked only when the stored setting is off, since a stored "on" already decides
    // the result and saves an await.
    if (!AppearanceService::readContrast(*preferences_) && environment_.contrastSource) {
        const std::shared_ptr<SystemContrastSource> contrast = environment_.contrastSource;
        QCoro::Task<std::optional<bool>> reading = contrast->read();
        systemContrast = co_await reading;
        if (!self) {
            co_return;
        }
    }
    // An empty optional compares unequal to true, so an unknown system state counts as no high
    // contrast. Stored off with an unknown system gives false; stored off with the system on gives
    // true.
    highContrast_ = AppearanceService::readContrast(*preferences_) || systemContrast == true;

    const LocalDataLocations locations = environment_.locations;
    std::shared_ptr<wendl::SecureStore> secrets = environment_.secureStore;
    // The erasing lambdas capture copies of the bridge, locations and secret store, never `this`,
    // because a recovery can go on after the Bootstrap is deleted.
    reset_ = std::make_shared<LocalDataReset>(
        *preferences_, [bridge] { return bridge->eraseLocalState(); },
        [locations] { return eraseLocalFiles(locations); },
        [locations] { return eraseLocalDatabase(locations.databaseDirectory()); },
        [secrets] { return eraseLocalSecrets(*secrets); });
    // Comes after reset_ and preferences_ are set: makeCallbacks copies them and bridge_ into the
    // afterStart and recover callbacks, which would otherwise hold null pointers.
    runtime_ = std::make_unique<ApplicationRuntime>(*bridge_, makeCallbacks(), *environment_.time);

    QCoro::Task<> initializing =
        reportingFailure(runtime_->initialize(), self, logger, [this](std::exception_ptr error) {
            reportStartFailure(std::move(error), AppearanceService::readMode(*preferences_), highContrast_);
        });
    co_await initializing;
}

// The runtime calls these only while it exists, and the bootstrap outlives its runtime.
RuntimeCallbacks Bootstrap::makeCallbacks()
{
    RuntimeCallbacks callbacks;
    // The members are read when the runtime calls this, not when the callbacks are made. runtime_
    // is still null while makeCallbacks runs, so its pointer could not be captured in advance.
    callbacks.buildServices = [this] {
        ServiceGraphBase base;
        base.bridge = bridge_.get();
        base.applicationState = applicationState_.get();
        base.preferences = preferences_;
        base.contrastSource = environment_.contrastSource.get();
        base.reset = reset_.get();
        base.runtime = runtime_.get();
        // The folder is made when the graph asks for its path, not while the base is being filled
        // in.
        base.databaseDirectory = [directory = environment_.locations.databaseDirectory()]() -> QCoro::Task<QString> {
            QString path = directory;
            makePrivateFolder(path);
            co_return path;
        };
        base.time = environment_.time.get();
        base.transport = environment_.transport;
        base.channels = channels_;
        // The runner keeps the permission under the messenger it hands over.
        base.recordingPermission = RecordingPermissionLookup::forProgram(environment_.hostMessenger);
        // The null test comes first, so the messenger is dereferenced only when the runner
        // supplied one. Without it the finding engine is reported as absent.
        base.findingEngine =
            environment_.hostMessenger &&
            platform::answersChannel(*environment_.hostMessenger,
                                     platform::FindingNativeHost::channelName().toStdString());
        const LocalDataLocations locations = environment_.locations;
        base.attachmentDirectories = [locations]() {
            AttachmentDirectoryOptions options;
            options.documents = [folder = locations.documentsDirectory]() -> QCoro::Task<QString> { co_return folder; };
            options.support = [folder = locations.supportDirectory]() -> QCoro::Task<QString> { co_return folder; };
            return resolveAttachmentDirectories(std::move(options));
        };
        // Built from the same members whose raw pointers went into `base`, so a new raw pointer
        // added there needs its owner added here and in GraphInputs.
        GraphInputs inputs{bridge_, applicationState_, preferences_, environment_.contrastSource, reset_,
                           environment_.time, channels_};
        return buildGraph(QPointer<Bootstrap>(this), environment_.buildServices, std::move(base), std::move(inputs));
    };
    callbacks.mount = [this](AppServices &services) { shell_->mountUi(services); };
    callbacks.unmount = [this] { return shell_->unmount(); };
    // The mode is read from the preferences at each showing, while the contrast stays as
    // bootstrap() settled it.
    callbacks.showLoading = [this] {
        shell_->showStartup(AppearanceService::readMode(*preferences_), highContrast_);
    };
    // Captures the bridge itself and not `this`, so the coroutine shares ownership of both bridge
    // and services while it is suspended.
    callbacks.afterStart = [bridge = bridge_](std::shared_ptr<AppServices> services) {
        return runAfterStart(bridge, std::move(services));
    };
    callbacks.recover = [reset = reset_, preferences = preferences_] { return recoverLocalData(reset, preferences); };
    callbacks.onError = [this](std::exception_ptr error, const QString &) {
        if (bridge_->uiVisible()) {
            showInitializationError(error, AppearanceService::readMode(*preferences_), highContrast_);
        }
    };
    return callbacks;
}

// Visibility is asked at the moment of the failure, so a start that began in the background still
// gets the error screen if the UI has appeared since.
void Bootstrap::reportStartFailure(std::exception_ptr error, ThemeMode mode, bool highContrast)
{
    if (bridge_->uiVisible()) {
        showInitializationError(error, mode, highContrast);
    } else {
        environment_.logger.error(startFailure(error));
    }
}

void Bootstrap::showInitializationError(std::exception_ptr error, ThemeMode mode, bool highContrast)
{
    // Nothing thrown by the shell leaves this method, so its callers, among them the runtime's
    // onError callback, need no handling of their own.
    try {
        shell_->showError(error, mode, highContrast);
    } catch (...) {
        // The last place a start-up failure can go: both it and the screen's own are logged.
        environment_.logger.error(startFailure(error));
        environment_.logger.error(QStringLiteral("Failed to show the initialization error: ") +
                                  wendl::describeException(std::current_exception()));
    }
}

} // namespace wendloper
