/*
 * Turns the pairing transport's state into what the connection panel shows, and the panel's
 * buttons into transport calls. Once attached, a change in an observed transport property makes
 * the model take a full snapshot, compute a new view from it and emit one common signal, so the
 * getters return the last computed view. Until a transport is attached, the actions do nothing.
 * Transport calls are coroutines that run detached from the button that started them.
 */
#include "view/pages/pairing/connection_panel.h"

#include "controller/app_service_context.h"
#include "service/core/app_services.h"
#include "service/relay/android_discovery_service.h"
#include "view/pages/pairing/pairing_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

#include <algorithm>

namespace wendloper {

namespace {

QString bleSubtitle(BleStatus status)
{
    switch (status) {
    case BleStatus::starting:
        return QStringLiteral("bleStarting");
    case BleStatus::active:
        return QStringLiteral("bleActive");
    case BleStatus::centralOnly:
        return QStringLiteral("bleCentralOnly");
    case BleStatus::off:
        return QStringLiteral("bleOff");
    case BleStatus::denied:
        return QStringLiteral("bleDenied");
    case BleStatus::unavailable:
        return QStringLiteral("bleUnavailable");
    }
    // With no default above, a compiler can warn about an unhandled status; a value outside the
    // enumerators ends here.
    return QStringLiteral("bleUnavailable");
}

bool reachableHost(const QString &address)
{
    // A bare host name without a scheme parses as a path, so its host is empty and it does not
    // count. QUrl returns an IPv6 host without its brackets, hence the plain ::1 below.
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString host = url.host();
    return host != QLatin1String("127.0.0.1") && host != QLatin1String("::1");
}

} // namespace

ConnectionPanelView decideConnectionPanel(const ConnectionPanelState &state)
{
    ConnectionPanelView view;
    view.temporaryIdentity = !state.identityPersisted;
    view.bleSubtitleKey = bleSubtitle(state.ble);
    if (state.ble == BleStatus::off || state.ble == BleStatus::denied || state.ble == BleStatus::unavailable) {
        // Off with supported radios gives enableBluetoothAction; off without them, denied and
        // unavailable give bleRetry. The other states leave the key empty.
        view.bleActionKey = state.ble == BleStatus::off && state.radiosSupported ? QStringLiteral("enableBluetoothAction")
                                                                                 : QStringLiteral("bleRetry");
    }
    // A live session wins over hosting: one session without hosting still reads connectionActive.
    // Hosting with nothing but loopback addresses falls through to localWifiUnavailable, since
    // another device could not reach them.
    if (state.connectedLanSessions > 0) {
        view.wifiSubtitleKey = QStringLiteral("connectionActive");
    } else if (state.hosting && std::any_of(state.addresses.cbegin(), state.addresses.cend(), reachableHost)) {
        view.wifiSubtitleKey = QStringLiteral("connectionOfflineReady");
    } else {
        view.wifiSubtitleKey = QStringLiteral("localWifiUnavailable");
    }
    view.localDiscoveryOff = state.localDiscoveryOff;
    view.joinEnabled = !state.busy;
    view.contactUnavailable = state.connectionFailed;
    for (const QString &address : state.addresses) {
        view.addresses.append(sharedAddress(address, state.webClient));
    }
    view.inviteShown = !state.hosting;
    return view;
}

QString sharedAddress(const QString &address, bool webClient)
{
    if (!webClient) {
        return address;
    }
    QString shared = address;
    const qsizetype scheme = shared.indexOf(QLatin1String("ws://"));
    if (scheme >= 0) {
        shared.replace(scheme, 5, QStringLiteral("http://"));
    }
    const qsizetype path = shared.indexOf(QLatin1String("/wendl/v1"));
    if (path >= 0) {
        shared.replace(path, 9, QStringLiteral("/"));
    }
    return shared;
}

ConnectionPanelModel::ConnectionPanelModel(QObject *parent) : QObject(parent) {}

ConnectionPanelModel::~ConnectionPanelModel() = default;

void ConnectionPanelModel::begin(bool focusNearby)
{
    PageModel::attach(
        this, lcPages, "Failed to attach the connection panel to its services:",
        [&](AppServices &services) {
            // The discovery bridge is optional, so contains guards its read. The transport is read
            // without such a check and has to be registered in this scope.
            const bool radios = services.contains<AndroidDiscoveryService>() &&
                                services.read<AndroidDiscoveryService>().supported();
            attach(services.read<PairingTransport>(), radios, focusNearby);
        });
}

void ConnectionPanelModel::attach(PairingTransport &transport, bool radiosSupported, bool focusNearby)
{
    // Held without ownership: the transport must outlive the model's use of it.
    transport_ = &transport;
    radiosSupported_ = radiosSupported;
    // Needs no signal of its own, because the changed emitted by refresh below covers this
    // property too.
    advancedExpanded_ = focusNearby;
    // Dropping the old notifiers lets attach run again without the former transport still
    // triggering refresh.
    observers_.clear();
    const auto bump = [this] { refresh(); };
    // A notifier unsubscribes when it is destroyed, so it has to be kept in observers_.
    // Registering does not call back at once, hence the refresh at the end for the first values. A
    // property that refresh reads needs an entry here, or the view goes stale when it changes.
    observers_.push_back(transport.bindableBleStatus().addNotifier(bump));
    observers_.push_back(transport.bindableHosting().addNotifier(bump));
    observers_.push_back(transport.bindableConnectedLanSessions().addNotifier(bump));
    observers_.push_back(transport.bindableWebClientAvailable().addNotifier(bump));
    observers_.push_back(transport.bindableConnectionBusy().addNotifier(bump));
    observers_.push_back(transport.bindableLocalAddresses().addNotifier(bump));
    observers_.push_back(transport.bindableHostingUnavailable().addNotifier(bump));
    observers_.push_back(transport.bindableIdentityPersisted().addNotifier(bump));
    observers_.push_back(transport.bindableLocalDiscoveryOff().addNotifier(bump));
    refresh();
}

void ConnectionPanelModel::refresh()
{
    if (!transport_) {
        return;
    }
    ConnectionPanelState state;
    state.ble = transport_->bindableBleStatus().value();
    state.radiosSupported = radiosSupported_;
    state.hosting = transport_->bindableHosting().value();
    state.connectedLanSessions = transport_->bindableConnectedLanSessions().value();
    state.webClient = transport_->bindableWebClientAvailable().value();
    state.busy = transport_->bindableConnectionBusy().value();
    state.addresses = transport_->bindableLocalAddresses().value();
    state.connectionFailed = transport_->bindableHostingUnavailable().value();
    state.identityPersisted = transport_->bindableIdentityPersisted().value();
    state.localDiscoveryOff = transport_->bindableLocalDiscoveryOff().value();
    view_ = decideConnectionPanel(state);
    Q_EMIT changed();
}

void ConnectionPanelModel::setAddress(const QString &address)
{
    if (address == address_) {
        return;
    }
    address_ = address;
    Q_EMIT addressChanged();
}

void ConnectionPanelModel::startBluetooth()
{
    if (transport_) {
        wendl::runDetached(transport_->startBluetooth(), QStringLiteral("Bluetooth start from the connection panel"));
    }
}

void ConnectionPanelModel::startHosting()
{
    if (transport_) {
        wendl::runDetached(transport_->startHosting(), QStringLiteral("hosting from the connection panel"));
    }
}

void ConnectionPanelModel::copyAddress(int index)
{
    // The index comes from QML, and the list may have shrunk since the row was drawn.
    if (index < 0 || index >= view_.addresses.size()) {
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(view_.addresses.at(index));
    }
}

QCoro::Task<> ConnectionPanelModel::join()
{
    if (!transport_ || address_.trimmed().isEmpty()) {
        co_return;
    }
    // The coroutine does not keep the model alive. The panel may be closed during the wait, so
    // after it the model is reached through this guard alone.
    const QPointer<ConnectionPanelModel> self(this);
    // The transport trims and parses the text as typed.
    QCoro::Task<bool> connecting = transport_->connect(address_);
    const bool connected = co_await std::move(connecting);
    // When the transport reports no connection, the panel stays open and keeps the typed address.
    if (self && connected) {
        Q_EMIT self->closeRequested();
    }
}

void ConnectionPanelModel::startJoin()
{
    wendl::runDetached(join(), QStringLiteral("join from the connection panel"));
}

QCoro::Task<> showConnectionPanel(QObject *context, bool focusNearby)
{
    const QVariantMap properties{{QStringLiteral("focusNearby"), focusNearby}};
    co_await showPopup(context, QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/ConnectionPanel.qml")),
                       properties);
}

} // namespace wendloper
