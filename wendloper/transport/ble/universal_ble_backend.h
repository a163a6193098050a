#pragma once

#include "core/async.h"
#include "core/protocol_clock.h"
#include "transport/ble/bitchat_peripheral.h"
#include "transport/ble/ble_event.h"
#include "transport/ble/power_schedule.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

namespace platform {
class BlePlugin;
}

// The radio of the Bluetooth LE links, over the platform plug-in: the node's own GATT service as a
// peripheral, central connections to it, and Bitchat central connections on the same radio. Each
// address belongs to one protocol at a time; neither protocol writes on the other's connection.
// Every operation runs on the event loop; the plug-in must outlive the backend.
class UniversalBleBackend : public QObject, public BitchatPeripheralBackend {
    Q_OBJECT

public:
    static constexpr int defaultPacketLength = 20;
    static constexpr int maxPacketLength = 512;
    static constexpr int requestedMtu = 517;
    static constexpr int attInvalidAttributeValueLength = 13;
    static constexpr wendl::Micros peripheralTimeout = std::chrono::seconds(10);

    static const QString ownService;
    static const QString ownCharacteristic;
    static const QString bitchatService;
    static const QString bitchatCharacteristic;

    // True while the owner of a connection still wants it.
    using OwnerCheck = std::function<bool()>;

    UniversalBleBackend(wendl::ProtocolNow now, platform::BlePlugin &plugin, QObject *parent = nullptr);
    ~UniversalBleBackend() override;

    // The first call also sets the plug-in's queues and time-out and wires its streams.
    QCoro::Task<BleCapabilities> capabilities();
    QCoro::Task<BleAvailability> availability();
    // Asks the user for the Bluetooth permissions where the system has them; true when granted.
    QCoro::Task<bool> requestPermissions();
    QCoro::Task<> startScan();
    QCoro::Task<> stopScan();

    // Completes once the connection's `ready` was emitted, or at once while the own protocol already
    // holds the device. Throws StateError ("BLE backend disposed", "Original foreign close still owns
    // this address", "BLE connection retired during startup", "Missing original BLE service",
    // "Original BLE address is already owned") or the plug-in's error.
    QCoro::Task<> connect(QString device);
    // Concurrent calls for one device share one operation; nothing for the peripheral role.
    wendl::Future<void> disconnect(QString device, BleRole role);
    // Throws StateError "The original writer belongs to another BLE domain" for a Bitchat address.
    QCoro::Task<> send(QString device, BleRole role, QByteArray fragment);
    QCoro::Task<int> maximumPacketLength(QString device, BleRole role);

    // Throws StateError "BLE peripheral unavailable" or "Radio changed during peripheral startup".
    QCoro::Task<> startPeripheral();
    QCoro::Task<> stopPeripheral();
    bool hasPeripheralSubscription(const QString &device) const override;

    // Throws StateError "Original foreign reservations still own this backend" while Bitchat holds an
    // address.
    QCoro::Task<> dispose();

    // Bitchat links, central role only on this platform.
    QCoro::Task<> connectBitchat(QString device, OwnerCheck live);
    // Always fails: no Bitchat peripheral host runs here ("Foreign peripheral unavailable").
    QCoro::Task<> acceptBitchat(QString device, OwnerCheck live);
    QCoro::Task<> disconnectBitchat(QString device, BleRole role);
    QCoro::Task<> sendBitchat(QString device, BleRole role, QByteArray bytes);
    QCoro::Task<int> maximumBitchatPacketLength(QString device, BleRole role);
    // Reports false: the Bitchat peripheral role never starts here.
    QCoro::Task<bool> startBitchatPeripheral(std::function<void()> onChange);
    QCoro::Task<> stopBitchatPeripheral(bool retry = false);

    void setBitchatDiscovery(bool enabled);
    bool bitchatDiscovery() const;
    void setScanPower(BleScanPower power);
    BleScanPower scanPower() const;
    int radioGeneration() const;
    bool isAdvertising() const;
    bool isDisposed() const override;

    // The Bitchat peripheral host's view of the radio. No host is ever held here; the GATT server
    // runs while the own service is advertised, and the epoch is the radio generation.
    bool holdsBitchatHost(const BitchatPeripheralHost *host) const override;
    bool gattServerRunning() const override;
    int availabilityEpoch() const override;
    void emitEvent(const BleEvent &event) override;
    QCoro::Task<std::optional<int>> maximumNotificationLength(QString device) override;
    // Only to `device`, never to every subscriber of the characteristic.
    QCoro::Task<> notify(QString device, QByteArray value) override;

    struct State;

Q_SIGNALS:
    void events(const wendloper::BleEvent &event);
    // The event stream has ended (disposal).
    void eventsClosed();

private:
    std::shared_ptr<State> state_;
};

} // namespace wendloper
