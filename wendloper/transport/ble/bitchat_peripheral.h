#pragma once

// The GATT server side of Bitchat: a host serving the Bitchat characteristic to the centrals that
// subscribe to it, one client per subscribed central, and the native Bitchat service and
// advertisement behind them, claimed and released over the channel
// "wendloper_app.ble.bitchat.advertising". Nothing starts the role here: the backend never makes a
// host, so these run only where a caller builds one.

#include "core/async.h"
#include "platform/platform_channels.h"
#include "transport/ble/ble_event.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendloper {

class BitchatPeripheralHost;

// What a host reaches of the backend that holds it.
class BitchatPeripheralBackend {
public:
    virtual ~BitchatPeripheralBackend() = default;
    virtual bool holdsBitchatHost(const BitchatPeripheralHost *host) const = 0;
    virtual bool isDisposed() const = 0;
    virtual bool gattServerRunning() const = 0;
    virtual int availabilityEpoch() const = 0;
    // Whether the central subscribed to the own characteristic.
    virtual bool hasPeripheralSubscription(const QString &device) const = 0;
    virtual void emitEvent(const BleEvent &event) = 0;
    // The central's notification length from the plug-in; none when it gives none.
    virtual QCoro::Task<std::optional<int>> maximumNotificationLength(QString device) = 0;
    // A notification of the Bitchat characteristic to one central.
    virtual QCoro::Task<> notify(QString device, QByteArray value) = 0;
};

enum class BitchatAdvertisementService { production };

// Operations and requests still running; a close waits until none is left.
struct BitchatPending {
    std::map<std::uint64_t, wendl::Future<void>> entries;
    std::uint64_t next = 0;
};

class BitchatAdvertisement : public std::enable_shared_from_this<BitchatAdvertisement> {
public:
    static const QString channelName;

    BitchatAdvertisement(platform::MethodChannel channel, std::function<bool()> guard, QString serviceToken,
                         bool flag);

    const QString &token() const { return token_; }
    const QString &serviceToken() const { return serviceToken_; }
    void retire() { retired_ = true; }
    bool isRetired() const { return retired_; }
    wendl::Future<void> close() { return closeWith(false); }
    wendl::Future<void> retryClose() { return closeWith(true); }

private:
    wendl::Future<void> closeWith(bool retry);
    static QCoro::Task<> closeBody(std::shared_ptr<BitchatAdvertisement> self, wendl::Completer<void> done,
                                   bool again);
    wendl::Future<void> stopNative(bool retry);

    BitchatAdvertisementService service_ = BitchatAdvertisementService::production;
    platform::MethodChannel channel_;
    bool flag_;
    QString token_;
    QString serviceToken_;
    std::function<bool()> guard_;
    std::shared_ptr<BitchatPending> pending_ = std::make_shared<BitchatPending>();
    std::optional<wendl::Future<void>> start_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> stop_;
    bool retired_ = false;
    bool secondFlag_ = false;
    bool advertisingStarted_ = false;
    bool closeFailed_ = false;
};

class BitchatPeripheral : public std::enable_shared_from_this<BitchatPeripheral> {
public:
    BitchatPeripheral(platform::MethodChannel channel, std::function<bool()> guard);

    const QString &token() const { return token_; }
    bool current();
    void retire();
    bool isClosed() const { return closed_; }
    wendl::Future<void> close() { return closeWith(false); }
    wendl::Future<void> retryClose() { return closeWith(true); }
    // A call on the channel, tracked until it ends.
    QCoro::Task<QVariant> request(QString method, QVariantMap arguments);
    BitchatAdvertisement &advertisement() { return *advertisement_; }

private:
    wendl::Future<void> closeWith(bool retry);
    static QCoro::Task<> closeBody(std::shared_ptr<BitchatPeripheral> self, wendl::Completer<void> done, bool retry,
                                   bool again);
    wendl::Future<void> closeService(bool retry);

    BitchatAdvertisementService service_ = BitchatAdvertisementService::production;
    platform::MethodChannel channel_;
    QString token_;
    bool flag_ = false;
    std::function<bool()> guard_;
    std::shared_ptr<BitchatAdvertisement> advertisement_;
    std::shared_ptr<BitchatPending> pending_ = std::make_shared<BitchatPending>();
    std::optional<wendl::Future<void>> start_;
    std::optional<wendl::Future<void>> closing_;
    std::optional<wendl::Future<void>> serviceClosing_;
    bool retired_ = false;
    bool checking_ = false;
    bool serviceOpened_ = false;
    bool closeFailed_ = false;
    bool closed_ = false;
};

// One central subscribed to the Bitchat characteristic and accepted as a Bitchat link.
class BitchatPeripheralClient : public std::enable_shared_from_this<BitchatPeripheralClient> {
public:
    BitchatPeripheralClient(const std::shared_ptr<BitchatPeripheralHost> &host, QString device,
                            std::shared_ptr<void> token, std::function<bool()> guard);

    // Runs once; later calls share its outcome.
    wendl::Future<void> claim();
    bool current();
    const std::optional<QString> &clientId() const { return clientId_; }
    void retire() { retired_ = true; }
    bool closeFailed() const { return closeFailed_; }
    QCoro::Task<int> maximumPacketLength();
    QCoro::Task<> send(QByteArray bytes);
    wendl::Future<void> close(bool retry = false);

private:
    static QCoro::Task<> claimBody(std::shared_ptr<BitchatPeripheralClient> self, wendl::Completer<void> done);
    static QCoro::Task<> closeBody(std::shared_ptr<BitchatPeripheralClient> self, wendl::Completer<void> done,
                                   bool retry);
    static QCoro::Task<int> packetLength(std::shared_ptr<BitchatPeripheralClient> self);
    static QCoro::Task<> sendBody(std::shared_ptr<BitchatPeripheralClient> self, QByteArray bytes);
    void check();

    std::weak_ptr<BitchatPeripheralHost> host_;
    std::shared_ptr<BitchatPeripheral> service_;
    QString device_;
    std::shared_ptr<void> token_;
    std::function<bool()> guard_;
    std::optional<wendl::Future<void>> claim_;
    std::shared_ptr<BitchatPending> pending_ = std::make_shared<BitchatPending>();
    std::optional<wendl::Future<void>> closing_;
    std::optional<QString> clientId_;
    bool retired_ = false;
    bool closeFailed_ = false;
    bool checking_ = false;
    bool claimed_ = false;
};

class BitchatPeripheralHost : public std::enable_shared_from_this<BitchatPeripheralHost> {
public:
    BitchatPeripheralHost(BitchatPeripheralBackend &backend, platform::MethodChannel channel,
                          std::function<bool()> guard);

    bool current();
    void retire();
    wendl::Future<void> close(bool retry = false);
    // Makes the subscribed central a client and claims it.
    wendl::Future<void> accept(const QString &device, std::function<bool()> guard);
    // The answer to a write request: none for success, else the ATT status.
    std::optional<int> receive(const QString &device, int offset, const QByteArray &bytes);
    void subscription(const QString &device, bool subscribed);
    void principalSubscribed(const QString &device) { subscription(device, false); }

    BitchatPeripheral &service();
    BitchatPeripheralBackend &backend() { return backend_; }
    std::shared_ptr<BitchatPeripheralClient> client(const QString &device) const;
    std::shared_ptr<void> subscriptionToken(const QString &device) const;
    void forget(const QString &device, const BitchatPeripheralClient *client);

private:
    friend class BitchatPeripheralClient;
    static QCoro::Task<> closeBody(std::shared_ptr<BitchatPeripheralHost> self, wendl::Completer<void> done,
                                   bool retry);
    std::shared_ptr<BitchatPeripheral> serviceShared();
    void emitLink(BleEventType type, const QString &device, std::optional<QByteArray> value = std::nullopt);

    BitchatPeripheralBackend &backend_;
    platform::MethodChannel channel_;
    std::function<bool()> guard_;
    int epoch_;
    std::map<QString, std::shared_ptr<BitchatPeripheralClient>> clients_;
    std::map<QString, std::shared_ptr<void>> subscriptions_;
    std::shared_ptr<BitchatPeripheral> service_;
    std::optional<wendl::Future<void>> closing_;
    bool retired_ = false;
    bool checking_ = false;
    bool closeFailed_ = false;
};

} // namespace wendloper
