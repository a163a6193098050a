#pragma once

// One node's radio on a FakeBleAir: both roles, with every knob a test needs to make the radio
// misbehave. Addresses are six bytes in upper-case hex with colons ("AA:BB:CC:00:00:01"); any
// spelling of them (lower case, dashes, no separators) is accepted and canonicalised.

#include "platform/ble_plugin.h"
#include "testing/fake_ble_air.h"

#include "core/async.h"

#include <QSet>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace wendloper::platform {

// Central steps at which a test can have the link drop.
enum class FakeBleStep { connect, discover, mtu, subscribe, write };

class FakeBlePlugin final : public BlePlugin {
    Q_OBJECT

public:
    FakeBlePlugin(FakeBleAir &air, QString address);
    ~FakeBlePlugin() override;

    const QString &address() const { return address_; }

    // --- knobs -----------------------------------------------------------------------------
    // Emits the change; any state but poweredOn drops every link, scan and advertisement.
    void setAdapterState(BleAdapterState state);
    BleAdapterState state() const { return state_; }
    // adapterState() and peripheralAdapterState() throw while set.
    bool failAvailabilityQuery = false;
    // Answered by peripheralAdapterState() in place of the adapter state.
    std::optional<BleAdapterState> peripheralState;
    bool permissionsGranted = true;

    bool peripheralSupported = true;
    bool targetedNotifySupported = true;
    // The largest ATT MTU this node takes (23, 185, 517, ...); the smaller side wins.
    int maxMtu = 185;
    bool failMtuRequest = false;
    // The MTU request answers nothing.
    bool mtuUnknown = false;
    // The longest notification per central, in place of its MTU minus 3; nullopt: unknown.
    std::map<QString, std::optional<int>> notificationLengths;
    bool failScanStart = false;
    bool failAdvertising = false;
    // As central: the link drops when this step runs.
    std::optional<FakeBleStep> dropAt;
    // As central: writes are sent but never complete, until releaseStalledWrites().
    bool stallWrites = false;

    // --- test actions ----------------------------------------------------------------------
    // Reports a scan result as if heard, whatever is advertised (ids as given).
    void injectScanResult(BleScanResult result);
    // Runs the write handler as a remote central's write would.
    BleWriteAnswer deliverWrite(const BleWriteRequest &request);
    // A remote central (not on the air) subscribes or unsubscribes.
    void setSubscribed(const QString &central, const QString &characteristic, bool subscribed);
    // The central is gone without any signal (a notification to it then finds no device).
    void loseSilently(const QString &central);
    // The advertiser fails: advertising stops and an error state is emitted.
    void raiseAdvertisingError();
    // Lets the stalled writes end (after the air's latency), so that none waits for ever.
    void releaseStalledWrites();

    // --- what happened ---------------------------------------------------------------------
    BlePluginSettings settings;
    bool configured = false;
    bool scanning() const { return scanTimer_ != nullptr; }
    QStringList scanFilter;
    BleScanMode scanMode = BleScanMode::balanced;
    int scanStarts = 0;
    bool advertising() const { return advertising_; }
    QStringList advertised;
    std::vector<BleGattService> services;
    int addedServices = 0;
    std::vector<std::pair<BleWriteRequest, BleWriteAnswer>> writeAnswers;
    int disconnectCalls = 0;
    int writes = 0;
    bool hasWriteHandler() const { return bool(writeHandler_); }
    // Central links to these peripherals.
    QStringList connectedPeripherals() const;
    // Centrals connected to this node.
    QStringList connectedCentrals() const;

    // --- BlePlugin -------------------------------------------------------------------------
    QCoro::Task<bool> requestPermissions() override;
    void configure(BlePluginSettings value) override;
    QString canonicalDeviceId(const QString &device) const override;
    QCoro::Task<BleAdapterState> adapterState() override;
    QCoro::Task<> startScan(QStringList filter, BleScanMode mode) override;
    QCoro::Task<> stopScan() override;
    QCoro::Task<> connectDevice(QString device) override;
    QCoro::Task<std::vector<BleServiceInfo>> discoverServices(QString device) override;
    QCoro::Task<std::optional<int>> requestMtu(QString device, int mtu) override;
    QCoro::Task<> setNotify(QString device, QString service, QString characteristic, bool enabled) override;
    QCoro::Task<bool> isConnected(QString device) override;
    QCoro::Task<> disconnectDevice(QString device) override;
    QCoro::Task<> writeWithoutResponse(QString device, QString service, QString characteristic,
                                       QByteArray value) override;
    QCoro::Task<BlePeripheralCapabilities> peripheralCapabilities() override;
    QCoro::Task<BleAdapterState> peripheralAdapterState() override;
    QCoro::Task<std::vector<BleGattService>> publishedServices() override;
    QCoro::Task<> addService(BleGattService service) override;
    QCoro::Task<> removeService(QString service) override;
    QCoro::Task<> startAdvertising(QStringList uuids) override;
    QCoro::Task<> stopAdvertising() override;
    QCoro::Task<QStringList> subscribedCentrals(QString characteristic) override;
    QCoro::Task<> notify(QString characteristic, std::optional<QString> device, QByteArray value) override;
    QCoro::Task<std::optional<int>> maximumNotificationLength(QString device) override;
    void setWriteRequestHandler(WriteHandler handler) override;

private:
    // This node's central link to a peripheral.
    struct Link {
        std::optional<int> mtu;
        QSet<QString> notifying; // characteristic uuids, lower case
    };
    // A central connected to this node.
    struct Client {
        std::optional<int> mtu;
        QSet<QString> subscriptions;
        bool onAir = true;
    };

    QCoro::Task<> step(std::optional<FakeBleStep> drop, const QString &peer);
    FakeBlePlugin &peripheral(const QString &device, const char *what);
    void dropLink(const QString &peripheral);
    void lostCentral(const QString &central);
    void scanTick();
    int packetLimit(std::optional<int> mtu) const;
    const BleGattCharacteristic *findCharacteristic(const QString &characteristic) const;
    QString serviceOf(const QString &characteristic) const;
    friend class FakeBleAir;

    FakeBleAir &air_;
    QString address_;
    BleAdapterState state_ = BleAdapterState::poweredOn;
    bool advertising_ = false;
    std::map<QString, Link> links_;
    std::map<QString, Client> clients_;
    std::unique_ptr<wendl::Timer> scanTimer_;
    WriteHandler writeHandler_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<wendl::Completer<void>> stalledWrites_;
};

} // namespace wendloper::platform
