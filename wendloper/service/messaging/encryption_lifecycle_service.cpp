/*
 * Exchanges public keys with devices that are not on the secure transport and have no known mesh
 * identity. A connection event or a caller about to send starts the exchange; the own key goes out
 * as prefixed JSON, and a key text from the peer is turned into a shared key. The two directions
 * meet in initiateKeyExchange, which takeKey also calls to answer a peer's first key. Shared keys
 * live in the encryption service, not here. Coroutines take a liveness watch before they suspend
 * and ask it before they touch a member again, since the service may have ended in between.
 */
#include "service/messaging/encryption_lifecycle_service.h"

#include "service/messaging/messaging_peers.h"
#include "service/messaging/messaging_transport.h"
#include "service/messaging/nearby_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/shell/error_handler_service.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

namespace wendloper {

namespace {

// Builds the one-entry detail object of an error report. The key tells the direction: "deviceId"
// when the own key was being sent, "fromDeviceId" when a peer's key was being taken.
wendl::Json context(const char *key, const QString &deviceId)
{
    wendl::Json out = wendl::Json::object();
    out[key] = wendl::json::fromString(deviceId);
    return out;
}

} // namespace

EncryptionLifecycleService::EncryptionLifecycleService(Collaborators collaborators) : c_(std::move(collaborators)) {}

EncryptionLifecycleService::~EncryptionLifecycleService() = default;

void EncryptionLifecycleService::onInit()
{
    ConnectionService *connections = &c_.connections;
    // With `this` as the context object Qt drops the connection when the service is destroyed; the
    // stored handles let onClose cut it earlier.
    subscriptions_.push_back(QObject::connect(connections, &ConnectionService::deviceReady, this,
                                              [this](const QString &id) { onDeviceReady(id); }));
    subscriptions_.push_back(QObject::connect(connections, &ConnectionService::deviceLost, this,
                                              [this](const QString &id) { onDeviceLost(id); }));
}

QCoro::Task<> EncryptionLifecycleService::onClose()
{
    // The events are cut before the base class closes, so that no new exchange starts while that
    // close is awaited.
    for (const QMetaObject::Connection &subscription : subscriptions_) {
        QObject::disconnect(subscription);
    }
    subscriptions_.clear();
    co_await AppLifecycle::onClose();
}

void EncryptionLifecycleService::onDeviceReady(const QString &deviceId)
{
    // A device on the secure transport needs no shared key from here: ensureEncryptionReady asks
    // the transport about it instead.
    if (closed() || c_.transport.usesSecureTransport(deviceId)) {
        return;
    }
    c_.log.debug(QStringLiteral("EncryptionLifecycleService notified of connection with ") + deviceId);
    // A signal handler cannot wait, so the exchange runs detached; initiateKeyExchange reports its
    // own failures.
    wendl::runDetached(initiateKeyExchange(deviceId), QStringLiteral("initiate a key exchange"));
}

void EncryptionLifecycleService::onDeviceLost(const QString &deviceId)
{
    if (closed()) {
        return;
    }
    c_.log.debug(QStringLiteral("EncryptionLifecycleService notified of lost connection with ") + deviceId);
    // The key stays while the transport still has a nearby endpoint for the device. Once it is
    // removed, the next key from that device counts as a first key again and is answered by
    // takeKey.
    if (!c_.transport.nearbyEndpoint(deviceId)) {
        c_.encryption.removeSharedKey(deviceId);
    }
}

std::optional<QString> EncryptionLifecycleService::endpointOf(const QString &deviceId) const
{
    // The transport's endpoint wins, and the connection service is asked only when there is none.
    // Sending and the link check in takeKey both use this order, so they agree on which link
    // belongs to the device.
    std::optional<QString> endpoint = c_.transport.nearbyEndpoint(deviceId);
    return endpoint ? endpoint : c_.connections.getEndpointId(deviceId);
}

// ---- sending the own key -------------------------------------------------------------------

QCoro::Task<> EncryptionLifecycleService::initiateKeyExchange(QString deviceId)
{
    // A known mesh identity closes this exchange in both directions: nothing is sent here, and
    // handleRawMessage swallows what arrives.
    if (c_.transport.hasKnownIdentity(deviceId)) {
        co_return;
    }
    const std::optional<QString> endpoint = endpointOf(deviceId);
    // A missing endpoint is reported but ends the call normally, so ensureEncryptionReady still
    // goes on to wait for a key that the peer may send by itself.
    if (!endpoint) {
        c_.errors.handleEncryptionError(QStringLiteral("No endpoint ID found for device: ") + deviceId,
                                        context("deviceId", deviceId));
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr error;
    try {
        QCoro::Task<> sending = sendOwnKey(deviceId, *endpoint);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    // Liveness is asked before the error is reported: a send that broke off because the service
    // ended is no failure to tell the user about, and `c_` may no longer exist.
    if (!error || !alive.alive()) {
        co_return;
    }
    const QString text = QStringLiteral("Failed to initiate key exchange: ") + printedError(error);
    c_.log.warning(text);
    c_.errors.handleEncryptionError(text, context("deviceId", deviceId));
}

QCoro::Task<> EncryptionLifecycleService::sendOwnKey(QString deviceId, QString endpointId)
{
    // The watch must be taken before the first co_await, while the service surely exists.
    const wendl::Liveness::Watch alive = alive_.watch();
    QCoro::Task<QString> reading = c_.encryption.getPublicKeyJwk();
    const QString jwk = co_await std::move(reading);
    alive.ensure("Encryption lifecycle closed");
    // The key is parsed rather than pasted as text, so that the generation becomes one more member
    // of the same object. The text sent is KEY_EXCHANGE:{...,"wendl_mesh":4}.
    wendl::Json key = wendl::json::parse(jwk);
    key["wendl_mesh"] = kMeshGeneration;
    const QByteArray bytes = wendl::utf8::encode(QLatin1String(kKeyExchangePrefix) + wendl::json::writeString(key));
    NearbyService *nearby = c_.nearby;
    // Without a nearby service this raises, and initiateKeyExchange turns the exception into a
    // report.
    if (!nearby) {
        wendl::raise<wendl::UnsupportedError>("Nearby requires Android");
    }
    QCoro::Task<> sending = nearby->sendBytesPayload(endpointId, bytes);
    co_await std::move(sending);
    if (alive.alive()) {
        c_.log.debug(QStringLiteral("Key exchange sent to device: ") + deviceId);
    }
}

// ---- receiving -----------------------------------------------------------------------------

QCoro::Task<bool> EncryptionLifecycleService::handleRawMessage(QString deviceId, QString text)
{
    if (c_.transport.hasKnownIdentity(deviceId)) {
        co_return true;
    }
    // False leaves the text to the caller; the prefix alone decides, before the key is looked at.
    if (!text.startsWith(QLatin1String(kKeyExchangePrefix))) {
        co_return false;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr error;
    try {
        QCoro::Task<> taking = takeKey(deviceId, text);
        co_await std::move(taking);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && alive.alive()) {
        const QString message = QStringLiteral("Failed to handle key exchange: ") + printedError(error);
        c_.log.warning(message);
        c_.errors.handleEncryptionError(message, context("fromDeviceId", deviceId));
    }
    // True also after a refused or failed key: the prefix made it a key text, whatever became of
    // the key.
    co_return true;
}

QCoro::Task<> EncryptionLifecycleService::takeKey(QString deviceId, QString text)
{
    // The prefix is plain ASCII, so its byte count is also its length in a QString: 13. A text of
    // exactly 13 characters carries no key, and a longer one gives its JSON from position 13 on.
    const qsizetype prefix = qsizetype(qstrlen(kKeyExchangePrefix));
    if (text.size() <= prefix) {
        c_.log.warning(QStringLiteral("Received malformed key exchange message from ") + deviceId);
        co_return;
    }
    // Only a link both users confirmed may hand over a key; any other key text is dropped.
    const std::optional<QString> endpoint = endpointOf(deviceId);
    if (!c_.nearby || !endpoint || !c_.nearby->linkAuthenticated(*endpoint)) {
        c_.log.warning(QStringLiteral("Key exchange ignored on an unauthenticated link from ") + deviceId);
        co_return;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    // This must be read before deriving, since afterwards a first key looks like a repeated one.
    // Only a first key is answered, which ends the exchange: A sends, B has no key and answers, A
    // has none yet and answers once more, B now has one and stays silent.
    const bool hadKey = c_.encryption.hasSharedKey(deviceId);
    QCoro::Task<> deriving = c_.encryption.deriveSharedKey(deviceId, text.mid(prefix));
    co_await std::move(deriving);
    alive.ensure("Encryption lifecycle closed");
    if (!hadKey && c_.encryption.hasSharedKey(deviceId)) {
        QCoro::Task<> answering = initiateKeyExchange(deviceId);
        co_await std::move(answering);
        alive.ensure("Encryption lifecycle closed");
    }
    c_.log.debug(QStringLiteral("Key exchange completed with device: ") + deviceId);
    // Reached for a repeated key too, but not when deriving threw, so a device is not marked ready
    // on a key that failed.
    c_.connections.markDeviceAsReadyForHeartbeat(deviceId);
    c_.health.markDeviceReady(deviceId);
}

// ---- readiness -----------------------------------------------------------------------------

QCoro::Task<bool> EncryptionLifecycleService::ensureEncryptionReady(QString deviceId)
{
    MessagingTransport &transport = c_.transport;
    if (transport.usesSecureTransport(deviceId)) {
        // A message that can be queued sealed counts as ready as well, and no exchange is started
        // for this device.
        co_return transport.isSecureReady(deviceId) || transport.canQueueSealed(deviceId);
    }
    if (c_.encryption.hasSharedKey(deviceId)) {
        co_return true;
    }
    const wendl::Liveness::Watch alive = alive_.watch();
    try {
        c_.log.debug(QStringLiteral("No shared key for device ") + deviceId + QStringLiteral(", starting key exchange"));
        QCoro::Task<> initiating = initiateKeyExchange(deviceId);
        co_await std::move(initiating);
        alive.ensure("Encryption lifecycle closed");
        // Each check comes before its sleep, so a key that arrived during the send costs no wait.
        // With 20 checks 250 ms apart they fall at about 0, 250, and so on up to 4750 ms, and the
        // timeout is declared after about 5 seconds.
        for (int check = 1; check <= kReadyChecks; ++check) {
            c_.log.debug(QStringLiteral("Waiting for key exchange with ") + deviceId + QStringLiteral(": attempt ")
                         + QString::number(check) + QStringLiteral("/") + QString::number(kReadyChecks));
            if (c_.encryption.hasSharedKey(deviceId)) {
                c_.log.debug(QStringLiteral("Key exchange successful for device: ") + deviceId);
                co_return true;
            }
            QCoro::Task<> waiting = c_.time.sleep(kReadyCheckInterval);
            co_await std::move(waiting);
            // When the service has ended, this raises into the catch below, which then logs
            // nothing, and the caller gets false.
            alive.ensure("Encryption lifecycle closed");
        }
        c_.log.warning(QStringLiteral("Key exchange timeout for device: ") + deviceId);
    } catch (...) {
        if (alive.alive()) {
            c_.log.warning(QStringLiteral("Encryption readiness failed for device ") + deviceId + QStringLiteral(": ")
                           + printedError(std::current_exception()));
        }
    }
    co_return false;
}

} // namespace wendloper
