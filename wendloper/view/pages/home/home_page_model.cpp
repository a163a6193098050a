/*
 * Runs the home page: it tracks the selected and visited tabs, supplies the layout, and starts the
 * transport and the notification offer once a frame has been shown with the page on top. That
 * start runs from attach through dependenciesChanged, waitForFrame and frameShown to
 * startCommunication and offerNotifications, with startScheduled_ keeping it from being queued
 * twice. Queued signals and coroutines can outlast the page, so later steps check closed_, and the
 * coroutines hold the model through a QPointer.
 */
#include "view/pages/home/home_page_model.h"

#include "controller/app_service_context.h"
#include "controller/settings_controller.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/shell/notification_readiness.h"
#include "transport/ports/transport_ports.h"
#include "view/pages/home/new_conversation_actions.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/common/idle_release.h"
#include "view/widgets/page_model.h"

#include "core/errors.h"

#include <QQuickWindow>

#include <algorithm>

namespace wendloper {

HomePageModel::HomePageModel(QObject *parent) : QObject(parent) {}

HomePageModel::~HomePageModel()
{
    close();
}

void HomePageModel::componentComplete()
{
    PageModel::attach(this, lcPages, "Failed to attach the home page to its services:",
                      [&](AppServices &services) { attach(services); });
}

void HomePageModel::attach(AppServices &services)
{
    // AppUi is read outright, while the services below may be null and are tested wherever they
    // are used.
    ui_ = services.readShared<AppUi>();
    notifications_ = registeredOrNone<NotificationReadiness>(services);
    transport_ = registeredOrNone<HomeTransport>(services);
    settings_ = registeredOrNone<SettingsController>(services);
    login_ = registeredOrNone<TransportLogin>(services);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    routes_ = registeredOrNone<HomeRoutes>(services);
    const auto bump = [this] { Q_EMIT changed(); };
    if (transport_) {
        observers_.push_back(transport_->bindableConnectionRequests().addNotifier(bump));
    }
    if (lifecycle_) {
        // Recorded before connecting, so the first state change is compared with the real starting
        // state.
        wasResumed_ = lifecycle_->resumed();
        connections_.push_back(connect(lifecycle_.get(), &ApplicationState::resumedChanged, this,
                                       &HomePageModel::applicationStateChanged));
    }
    dependenciesChanged();
    Q_EMIT changed();
}

// Makes any list usable: unknown indexes go, Chats is added if absent, and the rest is sorted. For
// example 3, 9, 1 becomes 0, 1, 3. A selected tab that is no longer offered gives way to Chats.
void HomePageModel::setAvailableTabs(QList<int> indexes)
{
    indexes.removeIf([](int index) { return homeTabTitleKey(index).isEmpty(); });
    if (!indexes.contains(int(HomeTab::chats))) {
        indexes.prepend(int(HomeTab::chats));
    }
    std::sort(indexes.begin(), indexes.end());
    availableTabs_ = indexes;
    if (!availableTabs_.contains(selectedIndex_)) {
        selectedIndex_ = int(HomeTab::chats);
    }
    Q_EMIT tabIndexesChanged();
    Q_EMIT changed();
}

QVariantList HomePageModel::tabs() const
{
    const int badge = requestBadge();
    QVariantList tabs;
    for (const int index : availableTabs_) {
        tabs.append(QVariantMap{{QStringLiteral("index"), index},
                                {QStringLiteral("titleKey"), homeTabTitleKey(index)},
                                {QStringLiteral("key"), homeTabKey(index)},
                                {QStringLiteral("visited"), visitedTabs_.contains(index)},
                                {QStringLiteral("badge"), homeTabBadge(index, badge)}});
    }
    return tabs;
}

QVariantList HomePageModel::extraTabs() const
{
    QVariantList extra;
    for (const int index : availableTabs_) {
        if (index != int(HomeTab::chats)) {
            extra.append(index);
        }
    }
    return extra;
}

// The selected index is not used here. A QML binding that passes it is evaluated again when the
// selection changes, which a plain call would not bring about.
bool HomePageModel::visited(int index, int selected) const
{
    Q_UNUSED(selected);
    return visitedTabs_.contains(index);
}

HomeLayout HomePageModel::layout() const
{
    HomeLayoutInputs inputs;
    inputs.width = width_;
    inputs.keyboardInset = keyboardInset_;
    inputs.textScale = textScale_;
    inputs.selectedIndex = selectedIndex_;
    inputs.tabCount = int(availableTabs_.size());
    inputs.newConversationAvailable = routes_ && newConversationAvailable(*routes_);
    return decideHomeLayout(inputs);
}

int HomePageModel::requestBadge() const
{
    return transport_ ? incomingRequestCount(transport_->bindableConnectionRequests().value()) : 0;
}

void HomePageModel::setPage(QQuickItem *page)
{
    if (page_ == page) {
        return;
    }
    page_ = page;
    // The start may already be waiting for a page. The flag is cleared first because waitForFrame
    // sets it again when this page has no window yet.
    if (frameAwaited_) {
        frameAwaited_ = false;
        waitForFrame();
    }
    Q_EMIT changed();
}

void HomePageModel::setRouteOnTop(bool onTop)
{
    if (routeOnTop_ == onTop) {
        return;
    }
    routeOnTop_ = onTop;
    // The page depends on the state of its own route.
    dependenciesChanged();
    Q_EMIT changed();
}

// Choosing the current tab again still drops the focus and emits changed; only leaving a tab
// schedules the idle release.
void HomePageModel::select(int index)
{
    if (closed_ || !availableTabs_.contains(index)) {
        return;
    }
    if (page_) {
        if (QQuickWindow *window = page_->window(); window && window->activeFocusItem()) {
            window->activeFocusItem()->setFocus(false);
        }
    }
    const bool left = index != selectedIndex_;
    selectedIndex_ = index;
    visitedTabs_.insert(index);
    Q_EMIT changed();
    if (left) {
        IdleRelease::schedule(page_);
    }
}

// Returns whether the page may close. On another tab it moves to Chats and returns false, so a
// second back is needed to leave.
bool HomePageModel::back()
{
    const HomeBackDecision decision = decideHomeBack(selectedIndex_);
    if (decision.select) {
        select(*decision.select);
    }
    return decision.closes;
}

void HomePageModel::setWidth(double width)
{
    width_ = width;
    Q_EMIT changed();
}

void HomePageModel::setKeyboardInset(double inset)
{
    keyboardInset_ = inset;
    Q_EMIT changed();
}

void HomePageModel::setTextScale(double scale)
{
    textScale_ = scale;
    Q_EMIT changed();
}

void HomePageModel::openNewConversation()
{
    // newShown() applies the same rule as the button, so a call is refused while the keyboard is
    // open or another tab is selected. The sheet is started last, and QML is asked to open it only
    // if that succeeded.
    if (closed_ || !newShown() || !sheet_.start(this, routes_, ui_)) {
        return;
    }
    Q_EMIT newConversationSheetRequested();
}

void HomePageModel::newConversationClosed(int choice)
{
    sheet_.finish(choice);
}

// Called by the destructor as well, so a second call must do nothing. closed_ is set before
// anything is torn down, so that calls arriving during the teardown are already refused.
void HomePageModel::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    for (const QMetaObject::Connection &connection : connections_) {
        disconnect(connection);
    }
    connections_.clear();
    observers_.clear();
    sheet_.finish(-1);
    // Another home page may have registered since. Only the page still registered reports the UI
    // as unavailable and clears the entry; otherwise this one would remove its successor's.
    if (ui_ && ui_->homePage() == this) {
        if (notifications_) {
            notifications_->uiUnavailable();
        }
        ui_->clearHomePage(this);
    }
}

// Without a lifecycle service the application counts as resumed, so prompts are not blocked for
// lack of it.
bool HomePageModel::resumed() const
{
    return !lifecycle_ || lifecycle_->resumed();
}

bool HomePageModel::canPrompt() const
{
    return !closed_ && selectedIndex_ == int(HomeTab::chats) && routeOnTop_ && resumed() && login_ &&
           login_->communicationAllowed();
}

// Registers the page again on each call, but schedules the start only once and only while the
// route is on top. A page attached under another route registers at once and starts when
// setRouteOnTop(true) calls this again.
void HomePageModel::dependenciesChanged()
{
    if (closed_ || !ui_) {
        return;
    }
    // The callback is handed to AppUi and may be called after this model is gone, hence the
    // guarded pointer instead of a bare this.
    const QPointer<HomePageModel> self(this);
    ui_->setHomePage(this, [self] {
        if (self) {
            self->select(int(HomeTab::aroundMe));
        }
    });
    if (startScheduled_ || !routeOnTop_) {
        return;
    }
    // Set before waiting, so further dependency changes do not queue a second start.
    startScheduled_ = true;
    waitForFrame();
    Q_EMIT changed();
}

void HomePageModel::waitForFrame()
{
    QQuickWindow *window = page_ ? page_->window() : nullptr;
    if (!window) {
        // Waits for a page in a window; setPage and the window change retry.
        frameAwaited_ = true;
        if (page_) {
            // setPage and this handler share frameAwaited_: whichever resumes first clears it, and
            // the other then does nothing.
            connections_.push_back(connect(page_, &QQuickItem::windowChanged, this, [this](QQuickWindow *shown) {
                if (shown && frameAwaited_) {
                    frameAwaited_ = false;
                    waitForFrame();
                }
            }, Qt::SingleShotConnection));
        }
        return;
    }
    // frameSwapped can be emitted on the render thread, so the call is queued onto this object's
    // thread. It fires for every frame, so the connection is single-shot.
    connections_.push_back(connect(window, &QQuickWindow::frameSwapped, this, &HomePageModel::frameShown,
                                   static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection)));
    // An idle window may not draw by itself; without this request the awaited frame might not
    // come.
    window->update();
}

void HomePageModel::frameShown()
{
    // The queued call may have been posted before close() disconnected the signal.
    if (closed_) {
        return;
    }
    if (!routeOnTop_) {
        // Scheduled again at the next dependency change while the page is on top.
        startScheduled_ = false;
        Q_EMIT changed();
        return;
    }
    wendl::runDetached(startCommunication(this), QStringLiteral("Home start"));
}

// The caller must pass a live model, as self is read at once. Both services are copied into local
// shared pointers before the first wait, so they outlive a model destroyed while the transport
// starts. After that wait self is only passed on to offerNotifications, which checks it.
QCoro::Task<> HomePageModel::startCommunication(QPointer<HomePageModel> self)
{
    const std::shared_ptr<NotificationReadiness> notifications = self->notifications_;
    const std::shared_ptr<HomeTransport> transport = self->transport_;
    if (notifications) {
        notifications->uiReady();
    }
    if (transport) {
        QCoro::Task<> starting = transport->start();
        co_await std::move(starting);
    }
    QCoro::Task<> offering = offerNotifications(self);
    co_await std::move(offering);
}

// Reached both from the first start and on each later return to the foreground. The page may close
// or be destroyed during the Bluetooth wait, so self is tested again before the settings are read.
QCoro::Task<> HomePageModel::offerNotifications(QPointer<HomePageModel> self)
{
    if (!self || self->closed_) {
        co_return;
    }
    if (const std::shared_ptr<HomeTransport> transport = self->transport_) {
        QCoro::Task<> bluetooth = transport->pendingBluetoothStart();
        co_await std::move(bluetooth);
    }
    if (!self || self->closed_ || !self->settings_) {
        co_return;
    }
    const std::shared_ptr<SettingsController> settings = self->settings_;
    // canPrompt is passed as a function rather than as a result, so the tab, route, login and
    // application state can be judged when it is called. A destroyed model answers false.
    const wendl::Future<void> offer = settings->requestStartupNotifications([self] { return self && self->canPrompt(); });
    co_await offer;
}

// Acts only on a change from not resumed to resumed. Before a start is scheduled it does nothing
// further, since startCommunication will report readiness and make the offer itself. wasResumed_
// is updated ahead of the early return, so an ignored return is not acted on later.
void HomePageModel::applicationStateChanged()
{
    const bool nowResumed = resumed();
    const bool returned = nowResumed && !wasResumed_;
    wasResumed_ = nowResumed;
    if (!returned || closed_ || !startScheduled_) {
        return;
    }
    if (notifications_) {
        notifications_->uiReady();
    }
    wendl::runDetached(offerNotifications(this), QStringLiteral("Notification offer"));
}

} // namespace wendloper
