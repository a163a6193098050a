/*
 * Shows one QML tree at a time in the window: the startup screen, the error screen or the
 * application. Each switch destroys the old Mounted first, points the theme at its new source, and
 * builds a new Mounted whose create() loads the screen and fits it to the window. Only the
 * application is also bound to the services and given a navigator and messenger. mounted_ and
 * screen_ are set last, so when a screen fails to load the exception leaves the shell with no tree
 * and Screen::none. unmount() removes the tree and gives the event loop a turn to delete it.
 */
#include "app/app_shell.h"

#include "app/app_lifecycle_observers.h"
#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "app/application_runtime.h"
#include "app/layout_settler.h"
#include "app/lifecycle_watcher.h"
#include "controller/locale_controller.h"
#include "controller/qml_module.h"
#include "service/shell/shell_ports.h"
#include "app/snack_bar_messenger.h"
#include "app/stack_navigator.h"
#include "service/shell/app_ui.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "app/app_log.h"

#include "core/async.h"
#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace wendloper {
namespace {

QUrl screenUrl(const QString &file)
{
    return QUrl(QStringLiteral("qrc:/Wendloper/qml/app/") + file);
}

} // namespace

// With the label "Error" and an exception described as "disk full", the result is "Error: disk
// full".
QString initializationErrorDetail(const QString &errorLabel, const std::exception_ptr &error)
{
    return errorLabel + QStringLiteral(": ") + wendl::describeException(error);
}

// One tree on screen with what belongs to it: its QML context, the dependency scope and the
// lifecycle watcher of a mounted application, and the application's own lifecycle reaction.
class AppShell::Mounted {
public:
    // The context is a child of the engine's root context: the tree sees what is set there, while
    // values set on this context end with the tree.
    Mounted(QQmlEngine &engine, AppLifecycleObservers &observers) : observers_(observers)
    {
        context_ = std::make_unique<QQmlContext>(engine.rootContext());
    }

    // Takes the tree down in dependency order, and also copes with a half-built one: a standalone
    // screen has no watcher or scope, and a failed load leaves no item.
    ~Mounted()
    {
        // The UI state outlives this object and holds plain pointers to the navigator and
        // messenger, so it must let go of them before they are destroyed.
        if (ui_) {
            ui_->detach();
        }
        navigator_.reset();
        messenger_.reset();
        if (watcher_) {
            observers_.removeObserver(watcher_.get());
        }
        QObject::disconnect(resumed_);
        // The window is the item's QObject parent and may have deleted it already; the QPointer is
        // null then.
        if (item_) {
            // The tree leaves the window without following its size: resized before it is deleted,
            // its layouts would lay out rows deleted since the last frame.
            if (QQuickItem *content = item_->parentItem()) {
                // Removes the two size connections that create() made from the window's content to
                // this item.
                QObject::disconnect(content, nullptr, item_, nullptr);
            }
            item_->setParentItem(nullptr);
            item_->setVisible(false);
            item_->deleteLater();
        }
        // The engine may already be gone when the window tears everything down.
        if (context_->isValid()) {
            // Clears the context's reference before the scope it points to is deleted.
            AppServiceContext::provide(*context_, nullptr);
        }
        if (scope_) {
            scope_->deleteLater();
        }
        // Objects still referring to the context are deleted with the item; the context goes
        // after them.
        context_.release()->deleteLater();
    }

    // Must run before create(), so that the screen finds the services in its context while it
    // loads. The services are held by reference and have to outlive this object.
    void bind(AppServices &services)
    {
        scope_ = new AppServiceContext(services);
        AppServiceContext::provide(*context_, scope_);
        watcher_ = std::make_unique<LifecycleWatcher>(services);
        observers_.addObserver(watcher_.get());
        // While mounted, every return to the foreground refreshes the system contrast, the age
        // gate and the platform state.
        std::weak_ptr<bool> alive = alive_;
        // The connection belongs to the observers, not to this object, so it does not end by
        // itself: the destructor disconnects it, and the weak pointer makes the handler do nothing
        // once this object is gone.
        resumed_ = QObject::connect(&observers_, &AppLifecycleObservers::stateChanged, &observers_,
                                    [&services, alive](AppLifecycleState state) {
                                        if (state != AppLifecycleState::resumed || alive.expired()) {
                                            return;
                                        }
                                        refreshOnResume(services);
                                    });
    }

    // Each service is optional and looked up separately, so a missing one does not keep the others
    // from refreshing. Nothing is awaited; the refreshes may still be running when this returns.
    static void refreshOnResume(AppServices &services)
    {
        if (services.contains<AppearanceService>()) {
            wendl::runDetached(services.read<AppearanceService>().refreshSystemContrast(),
                               QStringLiteral("refresh the system contrast"));
        }
        if (services.contains<AgeAccessGate>()) {
            wendl::runDetached(services.read<AgeAccessGate>().refresh(), QStringLiteral("refresh the age gate"));
        }
        if (services.contains<PlatformDiscoveryBridge>()) {
            wendl::runDetached(services.read<PlatformDiscoveryBridge>().refresh(),
                               QStringLiteral("refresh the platform discovery state"));
        }
    }

    // Hands the registry's UI state the application's navigator and messenger.
    void attachUi(AppServices &services, wendl::TimeSource &time)
    {
        // Needs the item that create() has set. The navigator and messenger hosts are found by
        // object name, so renaming either in the QML leaves that part unattached without an error.
        if (!item_ || !services.contains<AppUi>()) {
            return;
        }
        // Shared ownership keeps the UI state alive until the destructor has detached from it,
        // even if the registry lets go earlier.
        ui_ = services.readShared<AppUi>();
        if (auto *stack = item_->findChild<QQuickItem *>(QStringLiteral("navigator"))) {
            navigator_ = std::make_unique<StackNavigator>(*item_, *stack);
            ui_->attachNavigator(navigator_.get());
        }
        if (auto *host = item_->findChild<QQuickItem *>(QStringLiteral("messenger"))) {
            messenger_ = std::make_unique<SnackBarMessenger>(*host, time);
            ui_->attachMessenger(messenger_.get());
        }
    }

    QQmlContext &context() { return *context_; }
    void setItem(QQuickItem *item) { item_ = item; }
    QQuickItem *item() const { return item_; }

private:
    AppLifecycleObservers &observers_;
    std::unique_ptr<QQmlContext> context_;
    QPointer<QQuickItem> item_;
    // Not owned by a smart pointer: the destructor deletes it through the event loop, after
    // clearing it from the context.
    AppServiceContext *scope_ = nullptr;
    std::unique_ptr<LifecycleWatcher> watcher_;
    std::unique_ptr<StackNavigator> navigator_;
    std::unique_ptr<SnackBarMessenger> messenger_;
    std::shared_ptr<AppUi> ui_;
    QMetaObject::Connection resumed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A passed time source is borrowed and must outlive the shell; without one the shell creates its
// own. time_ is bound to *ownTime_, so ownTime_ has to be initialised first.
AppShell::AppShell(QQmlEngine &engine, QQuickWindow &window, AppLifecycleObservers &observers,
                   wendl::TimeSource *time, QObject *parent)
    : QObject(parent), engine_(engine), window_(window), observers_(observers),
      ownTime_(time ? nullptr : std::make_unique<wendl::RealTimeSource>()), time_(time ? *time : *ownTime_)
{
    ensureAppQmlModule(engine_);
    new LayoutSettler(window_, this);
}

AppShell::~AppShell() = default;

QQuickItem *AppShell::content() const
{
    return mounted_ ? mounted_->item() : nullptr;
}

QQuickItem *AppShell::create(Mounted &mounted, const QString &file, const QVariantMap &properties)
{
    QQmlComponent component(&engine_, screenUrl(file));
    QObject *object = component.createWithInitialProperties(properties, &mounted.context());
    auto *item = qobject_cast<QQuickItem *>(object);
    // Covers both a failed load, where object is null, and a root that is not a visual item, which
    // is deleted here because nothing owns it yet.
    if (!item) {
        const QString errors = component.errorString();
        delete object;
        throw wendl::StateError(QStringLiteral("Screen failed to load: ") + file + QStringLiteral(": ") + errors);
    }
    // Recorded before the item is placed in the window, so that the Mounted destructor can remove
    // it from here on.
    mounted.setItem(item);
    QQuickItem *content = window_.contentItem();
    // Two parents with different roles: the window owns the item's lifetime, while its content
    // item makes it visible.
    item->setParent(&window_);
    item->setParentItem(content);
    item->setSize(content->size());
    // With the item as context object, both connections also end when the item is deleted.
    connect(content, &QQuickItem::widthChanged, item, [item, content] { item->setWidth(content->width()); });
    connect(content, &QQuickItem::heightChanged, item, [item, content] { item->setHeight(content->height()); });
    return item;
}

void AppShell::showStandalone(const QString &file, const QVariantMap &properties, Screen screen, ThemeMode mode,
                              bool highContrast)
{
    mounted_.reset();
    screen_ = Screen::none;
    ThemeController *theme = ThemeController::of(engine_);
    // These screens run without services, so the theme is detached from any appearance service
    // before it takes the given mode and contrast.
    theme->attach(nullptr);
    theme->setStoredAppearance(mode, highContrast);
    auto mounted = std::make_unique<Mounted>(engine_, observers_);
    create(*mounted, file, properties);
    mounted_ = std::move(mounted);
    screen_ = screen;
}

void AppShell::showStartup(ThemeMode mode, bool highContrast)
{
    showStandalone(QStringLiteral("StartupApp.qml"), {}, Screen::startup, mode, highContrast);
}

void AppShell::showError(std::exception_ptr error, ThemeMode mode, bool highContrast)
{
    // An error can come before the locale controller exists; the fixed English label is used then.
    LocaleController *locale = LocaleController::of(engine_);
    const QString label = locale ? locale->catalogue()->error() : QStringLiteral("Error");
    showStandalone(QStringLiteral("InitializationErrorScreen.qml"),
                   {{QStringLiteral("detail"), initializationErrorDetail(label, error)}}, Screen::error, mode,
                   highContrast);
}

void AppShell::mountUi(AppServices &services)
{
    mounted_.reset();
    screen_ = Screen::none;
    ThemeController *theme = ThemeController::of(engine_);
    // The theme keeps following this registry's service until another attach() call, so unmount()
    // has to come before the services are destroyed.
    theme->attach(services.contains<AppearanceService>() ? &services.read<AppearanceService>() : nullptr);
    auto mounted = std::make_unique<Mounted>(engine_, observers_);
    // The order matters: bind() supplies what the screen reads while loading, create() sets the
    // item, and attachUi() searches that item for its hosts.
    mounted->bind(services);
    create(*mounted, QStringLiteral("MyApp.qml"), {});
    mounted->attachUi(services, time_);
    mounted_ = std::move(mounted);
    screen_ = Screen::application;
    const QString name = QStringLiteral("AppShell");
    const Logger log = services.contains<LoggingService>() ? services.read<LoggingService>().createLogger(name, lcApp())
                                                           : Logger(name, kDevelopmentBuild, {}, lcApp());
    log.debug(QStringLiteral("Application screens mounted"));
}

QCoro::Task<> AppShell::unmount()
{
    mounted_.reset();
    screen_ = Screen::none;
    // Detached here as well, so that after the wait neither the theme nor the deleted tree refers
    // to the services.
    ThemeController::of(engine_)->attach(nullptr);
    // One turn of the event loop, in which the removed tree is deleted.
    wendl::Completer<void> turn;
    // The reset above has already queued its deferred deletions when this timer is armed. The
    // lambda's copy of the completer settles the future taken from the local one.
    QTimer::singleShot(0, this, [turn]() mutable { turn.complete(); });
    wendl::Future<void> done = turn.future();
    co_await done;
}

} // namespace wendloper
