#pragma once

// The connection panel: Bluetooth and local Wi-Fi state, the own addresses to share and a field to
// join a device by its address. It owns no connection logic: every action is a transport call and
// every state is read from the transport's signals.

#include "transport/ble/ble_mesh_transport.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPropertyNotifier>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace wendloper {

class PairingTransport;

// What the panel shows is decided from these.
struct ConnectionPanelState {
    BleStatus ble = BleStatus::starting;
    // The platform discovery bridge is registered and supported (never on the desktop).
    bool radiosSupported = false;
    bool hosting = false;
    int connectedLanSessions = 0;
    bool webClient = false;
    bool busy = false;
    QStringList addresses;
    bool connectionFailed = false;
    bool identityPersisted = true;
    // Hosting runs without DNS-SD browsing or announcement.
    bool localDiscoveryOff = false;
};

struct ConnectionPanelView {
    QString bleSubtitleKey;
    // None: no Bluetooth button.
    QString bleActionKey;
    QString wifiSubtitleKey;
    // The notice under the Wi-Fi row that local discovery is off.
    bool localDiscoveryOff = false;
    bool temporaryIdentity = false;
    bool joinEnabled = true;
    bool contactUnavailable = false;
    // The shared forms, in the transport's order.
    QStringList addresses;
    bool inviteShown = false;
};

ConnectionPanelView decideConnectionPanel(const ConnectionPanelState &state);

// The form an own address is shown, copied and shared in: with the web client, the browser's start
// page at the same host and port.
QString sharedAddress(const QString &address, bool webClient);

class ConnectionPanelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool temporaryIdentity READ temporaryIdentity NOTIFY changed)
    Q_PROPERTY(QString bleSubtitleKey READ bleSubtitleKey NOTIFY changed)
    Q_PROPERTY(QString bleActionKey READ bleActionKey NOTIFY changed)
    Q_PROPERTY(QString wifiSubtitleKey READ wifiSubtitleKey NOTIFY changed)
    Q_PROPERTY(bool localDiscoveryOff READ localDiscoveryOff NOTIFY changed)
    Q_PROPERTY(bool advancedExpanded READ advancedExpanded NOTIFY changed)
    Q_PROPERTY(bool joinEnabled READ joinEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool contactUnavailable READ contactUnavailable NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    Q_PROPERTY(bool inviteShown READ inviteShown NOTIFY changed)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)

public:
    explicit ConnectionPanelModel(QObject *parent = nullptr);
    ~ConnectionPanelModel() override;

    // Reads the transport from the registry of the panel's scope.
    Q_INVOKABLE void begin(bool focusNearby);
    // A transport of the caller's own (tests).
    void attach(PairingTransport &transport, bool radiosSupported, bool focusNearby);

    bool temporaryIdentity() const { return view_.temporaryIdentity; }
    QString bleSubtitleKey() const { return view_.bleSubtitleKey; }
    QString bleActionKey() const { return view_.bleActionKey; }
    QString wifiSubtitleKey() const { return view_.wifiSubtitleKey; }
    bool localDiscoveryOff() const { return view_.localDiscoveryOff; }
    bool advancedExpanded() const { return advancedExpanded_; }
    bool joinEnabled() const { return view_.joinEnabled; }
    bool busy() const { return !view_.joinEnabled; }
    bool contactUnavailable() const { return view_.contactUnavailable; }
    QStringList addresses() const { return view_.addresses; }
    bool inviteShown() const { return view_.inviteShown; }
    QString address() const { return address_; }
    void setAddress(const QString &address);

    // The Bluetooth button: starts Bluetooth again.
    Q_INVOKABLE void startBluetooth();
    // "Invite someone" while hosting does not run.
    Q_INVOKABLE void startHosting();
    // Puts the shared form of the address at `index` on the clipboard.
    Q_INVOKABLE void copyAddress(int index);
    // `_join`; the panel closes (`closeRequested`) when the transport connected.
    QCoro::Task<> join();
    Q_INVOKABLE void startJoin();

Q_SIGNALS:
    void changed();
    void addressChanged();
    void closeRequested();

private:
    void refresh();

    PairingTransport *transport_ = nullptr;
    bool radiosSupported_ = false;
    bool advancedExpanded_ = false;
    QString address_;
    ConnectionPanelView view_;
    std::vector<QPropertyNotifier> observers_;
};

// Opens the panel as a bottom sheet over the window of `context` (an item of the mounted
// application); completes when it closes. Closing it stops nothing the panel started.
QCoro::Task<> showConnectionPanel(QObject *context, bool focusNearby = false);

} // namespace wendloper
