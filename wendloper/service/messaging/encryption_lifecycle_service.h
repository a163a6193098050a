#pragma once

// The older per-device key exchange over the nearby-connections link: each side sends its public
// key as "KEY_EXCHANGE:" and a JSON Web Key, and a device that takes neither the secure transport
// nor has a known mesh identity is ready to send once a shared key exists. Keys are taken only
// from links the nearby service reports as authenticated, and a device keeps its first key until
// it is lost: the exchange itself authenticates nobody.

#include "service/core/app_lifecycle.h"
#include "service/core/logging_service.h"

#include "core/liveness.h"
#include "core/time_source.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>

#include <optional>
#include <vector>

namespace wendloper {

class ConnectionHealthManager;
class ConnectionService;
class ErrorHandlerService;
class MessagingTransport;
class NearbyService;
class WebCryptoEncryptionService;

class EncryptionLifecycleService final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr const char *kKeyExchangePrefix = "KEY_EXCHANGE:";
    // The protocol generation announced beside the key ("wendl_mesh").
    static constexpr int kMeshGeneration = 4;
    static constexpr int kReadyChecks = 20;
    static constexpr wendl::Micros kReadyCheckInterval = std::chrono::milliseconds(250);

    // Every reference must outlive the service.
    struct Collaborators {
        WebCryptoEncryptionService &encryption;
        ConnectionService &connections;
        ConnectionHealthManager &health;
        ErrorHandlerService &errors;
        MessagingTransport &transport;
        // None where the platform has no nearby-connections link (the desktop).
        NearbyService *nearby = nullptr;
        wendl::TimeSource &time;
        Logger log;
    };

    explicit EncryptionLifecycleService(Collaborators collaborators);
    ~EncryptionLifecycleService() override;

    // Follows the connection events.
    void onInit() override;
    QCoro::Task<> onClose() override;

    // Whether an envelope for the device can be sent now; waits up to 20 checks 250 ms apart for
    // a key exchange it starts. Never fails.
    QCoro::Task<bool> ensureEncryptionReady(QString deviceId);
    // Sends the own key to the device's nearby endpoint; failures are reported, never raised.
    QCoro::Task<> initiateKeyExchange(QString deviceId);
    // Whether the text received from the device was consumed: every text of a device with a known
    // mesh identity, and every key-exchange text. Never fails.
    QCoro::Task<bool> handleRawMessage(QString deviceId, QString text);

private:
    void onDeviceReady(const QString &deviceId);
    void onDeviceLost(const QString &deviceId);
    std::optional<QString> endpointOf(const QString &deviceId) const;
    QCoro::Task<> sendOwnKey(QString deviceId, QString endpointId);
    QCoro::Task<> takeKey(QString deviceId, QString text);

    Collaborators c_;
    std::vector<QMetaObject::Connection> subscriptions_;
    wendl::Liveness alive_;
};

} // namespace wendloper
