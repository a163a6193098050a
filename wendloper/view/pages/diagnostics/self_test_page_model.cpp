/*
 * Connects the self-test screen in QML to the controller, the probe session and the services
 * around them. attach builds the object graph once; the controller's change signal is then passed
 * on, and QML answers it by reading view again, which recomputes the whole state through decided.
 * Button actions run as detached tasks, so their effects come back through that same signal
 * instead of a return value. The session asks visible through a callback, which makes the
 * topPage_, foreground_ and closed_ flags part of its behaviour. Closing is final: attach does
 * nothing afterwards.
 */
#include "view/pages/diagnostics/self_test_page_model.h"

#include "controller/app_service_context.h"
#include "controller/settings_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/core/app_services.h"
#include "service/shell/notification_permissions.h"
#include "view/pages/diagnostics/diagnostics_ports.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/pairing/connection_panel.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"
#include "core/errors.h"
#include "mesh/mesh_self_test.h"

namespace wendloper {

namespace {

// The session's state as the decisions read it.
SelfTestPageInputs inputsOf(const SelfTestController &controller, bool restricted)
{
    // The values are copied out in one pass, so the decision works on a snapshot that later
    // session changes cannot alter.
    const wendl::MeshSelfTestSession &session = controller.session();
    SelfTestPageInputs in;
    in.checks = controller.checks();
    in.refreshing = controller.refreshing();
    in.correcting = controller.correcting();
    in.lastRunFailed = controller.lastRunFailed();
    in.restricted = restricted;
    in.started = session.startTime().has_value();
    in.heard = session.heard();
    in.timedOut = session.timedOut();
    in.roundsStopped = session.roundsStopped();
    in.relayMode = session.relayMode();
    in.stillDirect = session.stillDirect();
    in.error = session.error();
    in.expired = session.expired();
    in.direct = session.directResults();
    in.relay = session.relayResult();
    return in;
}

QVariantMap lineMap(const SelfTestLine &line)
{
    return {{QStringLiteral("shown"), line.shown},
            {QStringLiteral("ticked"), line.ticked},
            {QStringLiteral("title"), line.title},
            {QStringLiteral("text"), line.text}};
}

} // namespace

SelfTestPageModel::SelfTestPageModel(QObject *parent) : QObject(parent) {}

// Covers a page destroyed without an explicit close; a second close does nothing.
SelfTestPageModel::~SelfTestPageModel()
{
    close();
}

void SelfTestPageModel::begin()
{
    PageModel::attach(this, lcPages, "Failed to attach the self test to its services:",
                      [&](AppServices &services) { attach(services); });
}

// Builds the controller once. A repeated call, or one after close, returns before touching any
// service, so no second session is opened.
void SelfTestPageModel::attach(AppServices &services)
{
    if (controller_ || closed_) {
        return;
    }
    transport_ = services.readShared<DiagnosticsTransport>();
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    gate_ = registeredOrNone<ForegroundGate>(services);
    time_ = registeredOrNone<wendl::TimeSource>(services);
    // Without a registered time source the real clock is used, so the loader can dereference time_
    // without a check.
    if (!time_) {
        time_ = std::make_shared<wendl::RealTimeSource>();
    }
    const std::shared_ptr<SettingsController> settings = registeredOrNone<SettingsController>(services);
    const std::shared_ptr<NotificationPermissions> permissions = registeredOrNone<NotificationPermissions>(services);

    // Set before the session opens, because its visibility callback reads this flag. Where no
    // lifecycle service exists, the screen counts as being in the foreground.
    foreground_ = !lifecycle_ || lifecycle_->resumed();
    if (lifecycle_) {
        lifecycleSubscription_ = connect(lifecycle_.get(), &ApplicationState::resumedChanged, this,
                                         &SelfTestPageModel::lifecycleChanged);
    }

    // The session may ask after the page is gone; the guarded pointer then turns the answer into
    // false instead of a call on a destroyed object.
    const QPointer<SelfTestPageModel> self(this);
    std::shared_ptr<wendl::MeshSelfTestSession> session =
        transport_->openSelfTest([self] { return self && self->visible(); });

    // The checks may outlive the page: they follow the transport without holding it.
    const std::weak_ptr<DiagnosticsTransport> weak = transport_;
    SelfTestCheckSources sources;
    sources.bluetooth = [weak]() -> QCoro::Task<BluetoothSelfTestCheck> {
        // The locked pointer lives in the coroutine, so the transport stays alive until this check
        // ends. If it is already gone, the error fails the check run.
        const std::shared_ptr<DiagnosticsTransport> transport = weak.lock();
        if (!transport) {
            wendl::raise<wendl::StateError>("Session closed");
        }
        QCoro::Task<BluetoothSelfTestCheck> checking = transport->selfTestBluetoothCheck();
        co_return co_await std::move(checking);
    };
    // With no permission service the callback stays empty; the loader then skips that wait and
    // leaves the permission unknown.
    if (permissions) {
        sources.notifications = [permissions]() -> QCoro::Task<std::optional<bool>> {
            QCoro::Task<std::optional<bool>> asking = permissions->permissionGranted();
            co_return co_await std::move(asking);
        };
    }
    // Unlike the Bluetooth check, a transport that has gone is no error here: it reads as nothing
    // visible and, below, as zero connected sessions.
    sources.lanVisible = [weak] {
        const std::shared_ptr<DiagnosticsTransport> transport = weak.lock();
        return transport && transport->selfTestLanVisible();
    };
    sources.connectedLanSessions = [weak] {
        const std::shared_ptr<DiagnosticsTransport> transport = weak.lock();
        return transport ? transport->bindableConnectedLanSessions().value() : 0;
    };
    const std::shared_ptr<wendl::TimeSource> time = time_;
    // The closure shares ownership of the time source because the loader takes it by reference.
    auto loader = [sources, time]() { return loadSelfTestLocalChecks(sources, *time); };

    // A vanished transport makes this finish without doing anything, and the notification request
    // below does the same when no settings controller is registered.
    auto startBluetooth = [weak]() -> QCoro::Task<> {
        if (const std::shared_ptr<DiagnosticsTransport> transport = weak.lock()) {
            QCoro::Task<> starting = transport->startBluetooth();
            co_await std::move(starting);
        }
    };
    auto notificationPermission = [settings]() -> QCoro::Task<> {
        if (settings) {
            QCoro::Task<> asking = settings->updateNotificationPermissionNeeded();
            co_await std::move(asking);
        }
    };
    controller_ = std::make_unique<SelfTestController>(std::move(startBluetooth), std::move(notificationPermission),
                                                       std::move(loader), std::move(session));
    connect(controller_.get(), &SelfTestController::changed, this, &SelfTestPageModel::changed);
    // The controller did not exist when QML may first have read view, so this replaces the blank
    // state with the real one.
    Q_EMIT changed();
}

// Does nothing if attach never built a controller or the page closed before its first frame.
void SelfTestPageModel::open()
{
    if (controller_ && !closed_) {
        wendl::runDetached(controller_->refresh(), QStringLiteral("self-test check run"));
    }
}

void SelfTestPageModel::close()
{
    if (closed_) {
        return;
    }
    // Raised before the controller is disposed, so visible already answers false if the session
    // asks during the teardown. The controller object itself is kept, and view can still read it
    // after closing.
    closed_ = true;
    disconnect(lifecycleSubscription_);
    if (controller_) {
        controller_->dispose();
    }
}

// Coming back to the foreground starts a new check run, which picks up permissions or radios
// changed in the meantime. Going to the background just lowers the flag, which makes visible
// false.
void SelfTestPageModel::lifecycleChanged()
{
    foreground_ = lifecycle_ && lifecycle_->resumed();
    if (foreground_ && !closed_ && controller_) {
        wendl::runDetached(controller_->refresh(), QStringLiteral("self-test check run"));
    }
}

// Evaluated afresh at each question, with no signal of its own. All three flags must agree, and
// the focus gate is consulted last; without a gate the flags alone decide.
bool SelfTestPageModel::visible() const
{
    if (closed_ || !topPage_ || !foreground_) {
        return false;
    }
    return !gate_ || gate_->appHasForegroundFocus();
}

// The unchanged value returns early, so a repeated QML write sends no notification.
void SelfTestPageModel::setTopPage(bool top)
{
    if (top == topPage_) {
        return;
    }
    topPage_ = top;
    Q_EMIT topPageChanged();
}

void SelfTestPageModel::setPage(QQuickItem *page)
{
    if (page == page_) {
        return;
    }
    page_ = page;
    Q_EMIT pageChanged();
}

// Falls back to English when the page has no localizations. Before a controller exists it decides
// on default inputs, whose missing checks give the state before any check run.
SelfTestView SelfTestPageModel::decided() const
{
    const std::shared_ptr<const AppLocalizations> found = AppLocalizations::of(this);
    const std::shared_ptr<const AppLocalizations> texts = found ? found : lookupAppLocalizations(u"en");
    if (!controller_) {
        return decideSelfTestPage({}, *texts);
    }
    return decideSelfTestPage(inputsOf(*controller_, transport_ && transport_->restrictedContacts()), *texts);
}

// QML finds the values by these string keys, so a field added to or renamed in SelfTestView must
// be changed here too, or the page reads undefined. Each read decides the whole view again.
QVariantMap SelfTestPageModel::view() const
{
    const SelfTestView v = decided();
    return {
        {QStringLiteral("checksMissing"), v.checksMissing},
        {QStringLiteral("loadingShown"), v.loadingShown},
        {QStringLiteral("loadErrorShown"), v.loadErrorShown},
        {QStringLiteral("retryEnabled"), v.retryEnabled},
        {QStringLiteral("bluetooth"), lineMap(v.bluetooth)},
        {QStringLiteral("bluetoothPermission"), lineMap(v.bluetoothPermission)},
        {QStringLiteral("bluetoothFixShown"), v.bluetoothFixShown},
        {QStringLiteral("noBluetoothShown"), v.noBluetoothShown},
        {QStringLiteral("notifications"), lineMap(v.notifications)},
        {QStringLiteral("notificationFixShown"), v.notificationFixShown},
        {QStringLiteral("fixEnabled"), v.fixEnabled},
        {QStringLiteral("protectedShown"), v.protectedShown},
        {QStringLiteral("wifi"), lineMap(v.wifi)},
        {QStringLiteral("passed"), v.passed},
        {QStringLiteral("openOtherShown"), v.openOtherShown},
        {QStringLiteral("foundBeforeStart"), v.foundBeforeStart},
        {QStringLiteral("startShown"), v.startShown},
        {QStringLiteral("startLabel"), v.startLabel},
        {QStringLiteral("startEnabled"), v.startEnabled},
        {QStringLiteral("status"), v.status},
        {QStringLiteral("bluetoothResult"), lineMap(v.bluetoothResult)},
        {QStringLiteral("wifiOnlyWarningShown"), v.wifiOnlyWarningShown},
        {QStringLiteral("connectionOptionsShown"), v.connectionOptionsShown},
        {QStringLiteral("againShown"), v.againShown},
        {QStringLiteral("relayActionShown"), v.relayActionShown},
        {QStringLiteral("relayActionEnabled"), v.relayActionEnabled},
        {QStringLiteral("relayMode"), v.relayMode},
        {QStringLiteral("relayPassed"), v.relayPassed},
        {QStringLiteral("relayTime"), v.relayTime},
        {QStringLiteral("relayPath"), v.relayPath},
        {QStringLiteral("relayWaiting"), v.relayWaiting},
        {QStringLiteral("expiredShown"), v.expiredShown},
        {QStringLiteral("errorShown"), v.errorShown},
    };
}

// Runs the same check run as open; the view disables the button while one is refreshing before the
// first success.
void SelfTestPageModel::retry()
{
    if (controller_) {
        wendl::runDetached(controller_->refresh(), QStringLiteral("self-test check run"));
    }
}

void SelfTestPageModel::start()
{
    if (controller_) {
        wendl::runDetached(controller_->start(), QStringLiteral("self-test start"));
    }
}

// Goes straight to the session instead of through a controller action, so a disposed controller
// has to be ruled out here. leaveRelay does the same.
void SelfTestPageModel::tryRelay()
{
    if (controller_ && !controller_->disposed()) {
        wendl::runDetached(controller_->session().tryRelay(), QStringLiteral("self-test relay"));
    }
}

void SelfTestPageModel::leaveRelay()
{
    if (controller_ && !controller_->disposed()) {
        wendl::runDetached(controller_->session().leaveRelay(), QStringLiteral("self-test relay end"));
    }
}

void SelfTestPageModel::fixBluetooth()
{
    if (controller_) {
        wendl::runDetached(controller_->correctBluetooth(), QStringLiteral("self-test Bluetooth fix"));
    }
}

void SelfTestPageModel::fixNotifications()
{
    if (controller_) {
        wendl::runDetached(controller_->correctNotifications(), QStringLiteral("self-test notification fix"));
    }
}

// The panel needs the page item to find its window; if QML has not set it or it was destroyed,
// nothing opens.
void SelfTestPageModel::openConnectionOptions()
{
    if (page_) {
        wendl::runDetached(showConnectionPanel(page_.data()), QStringLiteral("connection panel"));
    }
}

} // namespace wendloper
