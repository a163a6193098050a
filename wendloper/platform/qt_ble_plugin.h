#pragma once

#include "platform/ble_plugin.h"

#include <chrono>
#include <memory>

namespace wendloper::platform {

// The system radio through Qt Bluetooth: the central role through the system stack (BlueZ on
// Linux), the peripheral role through Qt's peripheral controller where this process may run it.
// Qt has no hook for a notification to one central, for refusing a write or for per-central
// MTUs, so it reports no targeted notify, accepts every write and knows one MTU per link.
// A missing adapter or Bluetooth service is a normal state: queries answer at once, the problem
// is logged once per change, and nothing is retried here.
class QtBlePlugin final : public BlePlugin {
    Q_OBJECT

public:
    // The longest any system query may take.
    static constexpr std::chrono::milliseconds queryLimit{500};
    static constexpr std::chrono::seconds connectLimit{20};

    explicit QtBlePlugin(QObject *parent = nullptr);
    ~QtBlePlugin() override;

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

    struct Private;

private:
    std::unique_ptr<Private> d_;
};

} // namespace wendloper::platform
