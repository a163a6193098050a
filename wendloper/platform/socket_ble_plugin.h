#pragma once

// The program's Bluetooth LE radio on an air shared with other processes: each call and signal a
// line on the Unix socket of the air's host (platform/socket_ble_wire.h). Only test builds have
// it: elsewhere the class is declared and nothing builds it.

#include "platform/ble_plugin.h"

#include "core/async.h"
#include "core/json.h"

#include <map>

class QLocalSocket;

namespace wendloper::platform {

class SocketBlePlugin final : public BlePlugin {
    Q_OBJECT

public:
    // Connects to the host's socket at `path`; every call fails once the host is gone.
    explicit SocketBlePlugin(const QString &path, QObject *parent = nullptr);
    ~SocketBlePlugin() override;

    bool connected() const;

    QCoro::Task<bool> requestPermissions() override;
    void configure(BlePluginSettings settings) override;
    QString canonicalDeviceId(const QString &device) const override;
    QCoro::Task<BleAdapterState> adapterState() override;
    QCoro::Task<> startScan(QStringList services, BleScanMode mode) override;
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
    QCoro::Task<> startAdvertising(QStringList services) override;
    QCoro::Task<> stopAdvertising() override;
    QCoro::Task<QStringList> subscribedCentrals(QString characteristic) override;
    QCoro::Task<> notify(QString characteristic, std::optional<QString> device, QByteArray value) override;
    QCoro::Task<std::optional<int>> maximumNotificationLength(QString device) override;
    void setWriteRequestHandler(WriteHandler handler) override;

private:
    QCoro::Task<wendl::Json> call(const char *name, wendl::Json args);
    void send(const wendl::Json &line);
    void readLines();
    void take(const wendl::Json &line);
    void failPending();

    QLocalSocket *socket_ = nullptr;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, wendl::Completer<wendl::Json>> pending_;
    WriteHandler writeHandler_;
};

// The shared radio the program is started on: the host's socket named by the environment
// variable "WENDL_BLE_AIR_SOCKET", in builds that have the shared radio; none otherwise.
std::unique_ptr<BlePlugin> sharedAirRadioFromEnvironment();

} // namespace wendloper::platform
