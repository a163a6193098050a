#pragma once

// The platform's Bluetooth LE radio, central and peripheral roles: what the link backend asks of it.
// Device ids are the plug-in's own spelling; canonicalDeviceId() gives the one form per device.

#include "core/errors.h"
#include "core/time_source.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper::platform {

// The adapter as the system reports it; every state but these four is `other`.
enum class BleAdapterState { poweredOn, unauthorized, unsupported, other };

enum class BleScanMode { balanced, lowPower, lowLatency };

enum class BleAdvertisingState { idle, advertising, error };

// A characteristic as a central finds it on a remote device.
struct BleCharacteristicInfo {
    QString uuid;
    bool write = false;
    bool writeWithoutResponse = false;
    bool notify = false;
};

struct BleServiceInfo {
    QString uuid;
    std::vector<BleCharacteristicInfo> characteristics;
};

// A characteristic of a service this node publishes as a peripheral.
struct BleGattCharacteristic {
    QString uuid;
    bool write = false;
    bool writeWithoutResponse = false;
    bool notify = false;
    bool writeable = false;
};

struct BleGattService {
    QString uuid;
    bool primary = true;
    std::vector<BleGattCharacteristic> characteristics;
};

struct BleScanResult {
    QString device;
    QStringList services;
    int rssi = 0;
};

// A remote central's write on a characteristic this node publishes.
struct BleWriteRequest {
    QString device;
    QString characteristic;
    int offset = 0;
    QByteArray value;
};

// Accepted when `attError` is empty; otherwise refused with that ATT error code.
struct BleWriteAnswer {
    std::optional<int> attError;
};

struct BlePeripheralCapabilities {
    bool peripheral = false;
    // A notification can go to one chosen central instead of every subscriber.
    bool targetedNotify = false;
};

struct BlePluginSettings {
    bool centralQueuePerDevice = false;
    bool peripheralQueueGlobal = false;
    wendl::Micros peripheralTimeout{0};
};

// A failure of the radio, with a short code callers may act on ("device-not-found" when a
// notification names a central that is not subscribed).
class BlePluginError : public wendl::WendlError {
public:
    BlePluginError(QString code, QString message) : WendlError(std::move(message)), code_(std::move(code)) {}
    const QString &code() const noexcept { return code_; }
    const char *typeName() const noexcept override { return "BlePluginError"; }

private:
    QString code_;
};

inline constexpr const char *kBleDeviceNotFound = "device-not-found";

// The per-device signals carry the device id in the plug-in's canonical form.
class BlePlugin : public QObject {
    Q_OBJECT

public:
    using WriteHandler = std::function<BleWriteAnswer(const BleWriteRequest &)>;

    explicit BlePlugin(QObject *parent = nullptr) : QObject(parent) {}
    ~BlePlugin() override = default;

    // Asks the user for the Bluetooth permissions where the system has them; true when granted.
    virtual QCoro::Task<bool> requestPermissions() = 0;
    virtual void configure(BlePluginSettings settings) = 0;
    virtual QString canonicalDeviceId(const QString &device) const = 0;

    virtual QCoro::Task<BleAdapterState> adapterState() = 0;

    // Central role.
    virtual QCoro::Task<> startScan(QStringList services, BleScanMode mode) = 0;
    virtual QCoro::Task<> stopScan() = 0;
    virtual QCoro::Task<> connectDevice(QString device) = 0;
    virtual QCoro::Task<std::vector<BleServiceInfo>> discoverServices(QString device) = 0;
    // The MTU granted, or empty when the platform does not tell.
    virtual QCoro::Task<std::optional<int>> requestMtu(QString device, int mtu) = 0;
    virtual QCoro::Task<> setNotify(QString device, QString service, QString characteristic, bool enabled) = 0;
    virtual QCoro::Task<bool> isConnected(QString device) = 0;
    virtual QCoro::Task<> disconnectDevice(QString device) = 0;
    virtual QCoro::Task<> writeWithoutResponse(QString device, QString service, QString characteristic,
                                               QByteArray value) = 0;

    // Peripheral role.
    virtual QCoro::Task<BlePeripheralCapabilities> peripheralCapabilities() = 0;
    virtual QCoro::Task<BleAdapterState> peripheralAdapterState() = 0;
    virtual QCoro::Task<std::vector<BleGattService>> publishedServices() = 0;
    virtual QCoro::Task<> addService(BleGattService service) = 0;
    virtual QCoro::Task<> removeService(QString service) = 0;
    virtual QCoro::Task<> startAdvertising(QStringList services) = 0;
    virtual QCoro::Task<> stopAdvertising() = 0;
    virtual QCoro::Task<QStringList> subscribedCentrals(QString characteristic) = 0;
    // To `device` alone, or to every subscribed central when it is empty.
    virtual QCoro::Task<> notify(QString characteristic, std::optional<QString> device, QByteArray value) = 0;
    // The longest notification that central takes, or empty when unknown.
    virtual QCoro::Task<std::optional<int>> maximumNotificationLength(QString device) = 0;
    // An empty handler removes it; writes without a handler are refused.
    virtual void setWriteRequestHandler(WriteHandler handler) = 0;

Q_SIGNALS:
    void adapterStateChanged(wendloper::platform::BleAdapterState state);
    void scanResult(const wendloper::platform::BleScanResult &result);
    void connectionChanged(const QString &device, bool connected);
    void characteristicValue(const QString &device, const QString &service, const QString &characteristic,
                             const QByteArray &value);
    void subscriptionChanged(const QString &device, const QString &characteristic, bool subscribed);
    void peripheralConnectionChanged(const QString &device, bool connected);
    void advertisingStateChanged(wendloper::platform::BleAdvertisingState state);
};

} // namespace wendloper::platform
