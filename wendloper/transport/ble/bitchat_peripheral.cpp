/*
 * Runs the peripheral role of Bitchat links over a native method channel. The host keeps a
 * subscription token per device and, once accept() is called, a client that claims the device and
 * sends to it; host and clients share one service, which owns the advertisement. When current()
 * finds a condition broken, it retires the object for good. Closing goes from the clients to the
 * advertisement and then to the native service, and waits for calls under way. Repeated closes
 * share one future, and a new attempt starts only as a retry after a failure.
 */
#include "transport/ble/bitchat_peripheral.h"

#include "core/errors.h"
#include "crypto/random.h"
#include "transport/ble/universal_ble_backend.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace wendloper {

using wendl::Completer;
using wendl::Future;
using wendl::FormatError;
using wendl::StateError;

const QString BitchatAdvertisement::channelName = QStringLiteral("wendloper_app.ble.bitchat.advertising");

namespace {

// 18 secure random bytes as 24 characters of base64url.
QString freshToken()
{
    // 18 bytes are 144 bits, which at 6 bits a character gives 24 characters without padding.
    return QString::fromLatin1(wendl::crypto::randomBytes(18).toBase64(QByteArray::Base64UrlEncoding));
}

bool answersNone(const QVariant &result)
{
    return !result.isValid() || result.isNull();
}

// A missing guard and a guard that throws both count as a no.
bool asks(const std::function<bool()> &guard)
{
    try {
        return guard && guard();
    } catch (...) {
        return false;
    }
}

// The task, registered in `pending` until it ends either way.
template<typename T>
QCoro::Task<T> tracked(std::shared_ptr<BitchatPending> pending, QCoro::Task<T> task)
{
    Completer<void> ended;
    const std::uint64_t id = pending->next++;
    pending->entries.emplace(id, ended.future());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        // The entry is removed before `ended` completes, so a drain() that wakes finds the map
        // without it; the failure is held back until both are done.
        pending->entries.erase(id);
        ended.complete();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<T> value;
        try {
            value = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        pending->entries.erase(id);
        ended.complete();
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return std::move(*value);
    }
}

// Until nothing is pending, awaiting each entry and ignoring its failure.
QCoro::Task<> drain(std::shared_ptr<BitchatPending> pending)
{
    // Entries are erased while this waits, so each round works on a copy. Another round follows
    // for tasks added in the meantime: with 0 and 1 pending and 2 started during the wait, the
    // second round takes 2.
    while (!pending->entries.empty()) {
        std::vector<Future<void>> running;
        for (const auto &entry : pending->entries) {
            running.push_back(entry.second);
        }
        for (const Future<void> &one : running) {
            try {
                co_await one;
            } catch (...) {
            }
        }
    }
}

QCoro::Task<> settledQuietly(std::optional<Future<void>> result)
{
    if (!result) {
        co_return;
    }
    try {
        co_await *result;
    } catch (...) {
    }
}

QCoro::Task<> expectNone(QCoro::Task<QVariant> call, const char *failure)
{
    const QVariant result = co_await std::move(call);
    if (!answersNone(result)) {
        wendl::raise<FormatError>(failure);
    }
}

} // namespace

// --- advertisement ---

BitchatAdvertisement::BitchatAdvertisement(platform::MethodChannel channel, std::function<bool()> guard,
                                           QString serviceToken, bool flag)
    : channel_(std::move(channel)), flag_(flag), token_(freshToken()), serviceToken_(std::move(serviceToken)),
      guard_(std::move(guard))
{
}

Future<void> BitchatAdvertisement::stopNative(bool retry)
{
    // A stop still under way is joined; a finished one is not, so a later call asks the native
    // side again. A retry does not join and uses its own method name.
    if (!retry && stop_ && !stop_->isReady()) {
        return *stop_;
    }
    QVariantMap arguments{{QStringLiteral("token"), token_}};
    stop_ = wendl::share(tracked(pending_, expectNone(channel_.invokeMethod(retry ? QStringLiteral("retryStop")
                                                                                   : QStringLiteral("stop"),
                                                                             arguments),
                                                       "Invalid BLE advertising closure")));
    return *stop_;
}

Future<void> BitchatAdvertisement::closeWith(bool retry)
{
    // Only a retry after a failed close gets past this point with `closing_` set; other calls get
    // the earlier future, finished or not.
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    const bool again = closing_.has_value();
    closeFailed_ = false;
    retire();
    Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(closeBody(shared_from_this(), done, retry && again),
                       QStringLiteral("close Bitchat advertisement"));
    return *closing_;
}

QCoro::Task<> BitchatAdvertisement::closeBody(std::shared_ptr<BitchatAdvertisement> self, Completer<void> done,
                                              bool again)
{
    std::exception_ptr failure;
    if (self->advertisingStarted_) {
        try {
            co_await self->stopNative(again);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A failed stop does not cut the close short: the start and the tracked calls end before the
    // result is given.
    co_await settledQuietly(self->start_);
    co_await drain(self->pending_);
    if (failure) {
        // Set before the waiters are told, so one that retries at once gets past the test in
        // closeWith().
        self->closeFailed_ = true;
        done.fail(failure);
    } else {
        done.complete();
    }
}

// --- peripheral ---

BitchatPeripheral::BitchatPeripheral(platform::MethodChannel channel, std::function<bool()> guard)
    : channel_(std::move(channel)), token_(freshToken()), guard_(std::move(guard))
{
    advertisement_ = std::make_shared<BitchatAdvertisement>(channel_, [this] { return current(); }, token_, false);
}

bool BitchatPeripheral::current()
{
    // A guard that asks current() again while it is being asked gets a no instead of recursing,
    // and that no does not retire the peripheral.
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    const bool holds = asks(guard_);
    checking_ = false;
    if (!holds) {
        retire();
    }
    // The guard may have called retire() itself and still said yes, so the flag decides and not
    // `holds`.
    return !retired_;
}

void BitchatPeripheral::retire()
{
    retired_ = true;
    advertisement_->retire();
}

QCoro::Task<QVariant> BitchatPeripheral::request(QString method, QVariantMap arguments)
{
    // There is no current() test here, since closing calls must pass after retirement. Clients
    // send their claims and closures through this too, so the drain in closeBody() covers them.
    return tracked(pending_, channel_.invokeMethod(std::move(method), QVariant(std::move(arguments))));
}

Future<void> BitchatPeripheral::closeService(bool retry)
{
    if (!retry && serviceClosing_ && !serviceClosing_->isReady()) {
        return *serviceClosing_;
    }
    QVariantMap arguments{{QStringLiteral("token"), token_}};
    serviceClosing_ = wendl::share(expectNone(
        request(retry ? QStringLiteral("retryCloseService") : QStringLiteral("closeService"), arguments),
        "Invalid BLE service closure"));
    return *serviceClosing_;
}

Future<void> BitchatPeripheral::closeWith(bool retry)
{
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    const bool again = closing_.has_value();
    closeFailed_ = false;
    retire();
    Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(closeBody(shared_from_this(), done, retry, again), QStringLiteral("close Bitchat peripheral"));
    return *closing_;
}

// The advertisement goes first, and the native service is asked to close only if that succeeded; a
// failure there leaves the service to a retry.
QCoro::Task<> BitchatPeripheral::closeBody(std::shared_ptr<BitchatPeripheral> self, Completer<void> done, bool retry,
                                           bool again)
{
    std::exception_ptr failure;
    try {
        co_await (retry && again ? self->advertisement_->retryClose() : self->advertisement_->close());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await settledQuietly(self->start_);
    if (!failure && self->serviceOpened_) {
        try {
            // The retry name is used only if a closeService was sent before. When the first close
            // failed at the advertisement, `serviceClosing_` is still empty, and the retry sends a
            // plain closeService.
            co_await self->closeService(retry && self->serviceClosing_.has_value());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await drain(self->pending_);
    if (failure) {
        self->closeFailed_ = true;
        done.fail(failure);
    } else {
        self->closed_ = true;
        done.complete();
    }
}

// --- client ---

BitchatPeripheralClient::BitchatPeripheralClient(const std::shared_ptr<BitchatPeripheralHost> &host, QString device,
                                                 std::shared_ptr<void> token, std::function<bool()> guard)
    : host_(host), service_(host->serviceShared()), device_(std::move(device)), token_(std::move(token)),
      guard_(std::move(guard))
{
}

bool BitchatPeripheralClient::current()
{
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        const std::shared_ptr<BitchatPeripheralHost> host = host_.lock();
        // The subscription is compared by token identity: a device that unsubscribes and
        // subscribes again has a new token, and a client of the old one fails. The guard is
        // outside code that may retire the client or drop the subscription, hence the second look
        // at the host, the token and `retired_` after it.
        holds = host && host->client(device_).get() == this && host->subscriptionToken(device_) == token_ &&
                !host->backend().hasPeripheralSubscription(device_) && host->current() && guard_ && guard_() &&
                !retired_ && host->current() && host->subscriptionToken(device_) == token_;
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retired_ = true;
    }
    return holds;
}

// Used around the waits of a client's calls, since the client may have been retired meanwhile. It
// also raises until the claim has brought an id.
void BitchatPeripheralClient::check()
{
    if (!current() || !clientId_) {
        wendl::raise<StateError>("Original foreign client retired");
    }
}

Future<void> BitchatPeripheralClient::claim()
{
    if (!claim_) {
        Completer<void> done;
        claim_ = done.future();
        wendl::runDetached(claimBody(shared_from_this(), done), QStringLiteral("claim Bitchat peripheral client"));
    }
    return *claim_;
}

QCoro::Task<> BitchatPeripheralClient::claimBody(std::shared_ptr<BitchatPeripheralClient> self, Completer<void> done)
{
    static const QRegularExpression clientIdShape(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    try {
        if (!self->current()) {
            wendl::raise<StateError>("Original foreign client retired");
        }
        // Set before the request, because from here on the native side may hold a claim even if
        // its answer is lost or malformed; closeBody() relies on it.
        self->claimed_ = true;
        QVariantMap arguments{{QStringLiteral("token"), self->service_->token()},
                              {QStringLiteral("device"), self->device_}};
        const QVariant result = co_await self->service_->request(QStringLiteral("claimPeripheral"), arguments);
        if (result.typeId() != QMetaType::QString || !clientIdShape.match(result.toString()).hasMatch()) {
            wendl::raise<FormatError>("Invalid original peripheral claim");
        }
        // The id is stored before the check, so a client retired during the request can still
        // release its claim by id in closeBody().
        self->clientId_ = result.toString();
        self->check();
        done.complete();
    } catch (...) {
        self->retired_ = true;
        done.fail(std::current_exception());
    }
}

QCoro::Task<int> BitchatPeripheralClient::maximumPacketLength()
{
    return tracked(pending_, packetLength(shared_from_this()));
}

QCoro::Task<int> BitchatPeripheralClient::packetLength(std::shared_ptr<BitchatPeripheralClient> self)
{
    self->check();
    const std::shared_ptr<BitchatPeripheralHost> host = self->host_.lock();
    const std::optional<int> length = co_await host->backend().maximumNotificationLength(self->device_);
    self->check();
    // No answer or a value below the default gives the default, and a value above the maximum
    // gives the maximum.
    co_return std::clamp(length.value_or(UniversalBleBackend::defaultPacketLength),
                         UniversalBleBackend::defaultPacketLength, UniversalBleBackend::maxPacketLength);
}

QCoro::Task<> BitchatPeripheralClient::send(QByteArray bytes)
{
    bytes.detach();
    return tracked(pending_, sendBody(shared_from_this(), std::move(bytes)));
}

QCoro::Task<> BitchatPeripheralClient::sendBody(std::shared_ptr<BitchatPeripheralClient> self, QByteArray bytes)
{
    self->check();
    // The limit is asked for on every send, and packets are not split: a value one byte over it
    // raises before anything is notified.
    const int size = co_await self->maximumPacketLength();
    self->check();
    if (bytes.size() > size) {
        wendl::raise<StateError>("Foreign packet exceeds the original ATT value length");
    }
    const std::shared_ptr<BitchatPeripheralHost> host = self->host_.lock();
    co_await host->backend().notify(self->device_, std::move(bytes));
    // A client retired during the notification makes the send fail, although the bytes may have
    // gone out.
    self->check();
}

Future<void> BitchatPeripheralClient::close(bool retry)
{
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    retired_ = true;
    Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(closeBody(shared_from_this(), done, retry), QStringLiteral("close Bitchat peripheral client"));
    return *closing_;
}

QCoro::Task<> BitchatPeripheralClient::closeBody(std::shared_ptr<BitchatPeripheralClient> self, Completer<void> done,
                                                 bool retry)
{
    // The claim must be over first, as its answer tells which id to release.
    co_await settledQuietly(self->claim_);
    co_await drain(self->pending_);
    try {
        // An id is released by name. A claim without an id fails the close while the service is
        // open, so a retry can succeed once the service has closed. With no claim sent there is
        // nothing to release.
        if (self->clientId_) {
            QVariantMap arguments{{QStringLiteral("token"), self->service_->token()},
                                  {QStringLiteral("client"), *self->clientId_}};
            co_await expectNone(self->service_->request(retry ? QStringLiteral("retryClosePeripheral")
                                                              : QStringLiteral("closePeripheral"),
                                                        arguments),
                                "Invalid original client closure");
        } else if (self->claimed_ && !self->service_->isClosed()) {
            // The native side releases such a claim only with the whole service.
            wendl::raise<StateError>("Unknown original claim requires parent closure");
        }
        // Reached only on success. A client that failed to close keeps its place, so accept()
        // refuses the device and the host's close can find it again.
        if (const std::shared_ptr<BitchatPeripheralHost> host = self->host_.lock()) {
            host->forget(self->device_, self.get());
        }
        done.complete();
    } catch (...) {
        self->closeFailed_ = true;
        done.fail(std::current_exception());
    }
}

// --- host ---

BitchatPeripheralHost::BitchatPeripheralHost(BitchatPeripheralBackend &backend, platform::MethodChannel channel,
                                             std::function<bool()> guard)
    : backend_(backend), channel_(std::move(channel)), guard_(std::move(guard)), epoch_(backend.availabilityEpoch())
{
}

std::shared_ptr<BitchatPeripheral> BitchatPeripheralHost::serviceShared()
{
    if (!service_) {
        // The host owns the service, so a strong pointer in the service's guard would make a cycle
        // and neither would be freed.
        std::weak_ptr<BitchatPeripheralHost> weak = weak_from_this();
        service_ = std::make_shared<BitchatPeripheral>(channel_, [weak] {
            const auto host = weak.lock();
            return host && host->current();
        });
    }
    return service_;
}

BitchatPeripheral &BitchatPeripheralHost::service()
{
    return *serviceShared();
}

bool BitchatPeripheralHost::current()
{
    if (retired_ || checking_) {
        return false;
    }
    checking_ = true;
    // The availability epoch was taken when the host was made, so a change of it ends this host
    // for good, even if the backend comes back. The conditions are tested again after the guard,
    // which may have changed them.
    const auto conditions = [this] {
        return backend_.holdsBitchatHost(this) && !backend_.isDisposed() && backend_.gattServerRunning() &&
               backend_.availabilityEpoch() == epoch_;
    };
    const bool holds = conditions() && asks(guard_) && !retired_ && conditions();
    checking_ = false;
    if (!holds) {
        retire();
    }
    return holds;
}

void BitchatPeripheralHost::retire()
{
    retired_ = true;
    // service() makes the service if there is none yet, so that one asked for later is already
    // retired.
    service().retire();
    for (const auto &[device, client] : clients_) {
        client->retire();
    }
}

std::shared_ptr<BitchatPeripheralClient> BitchatPeripheralHost::client(const QString &device) const
{
    const auto found = clients_.find(device);
    return found == clients_.end() ? nullptr : found->second;
}

std::shared_ptr<void> BitchatPeripheralHost::subscriptionToken(const QString &device) const
{
    const auto found = subscriptions_.find(device);
    return found == subscriptions_.end() ? nullptr : found->second;
}

void BitchatPeripheralHost::forget(const QString &device, const BitchatPeripheralClient *client)
{
    // The pointer is compared too, so a late closure does not remove another client held for the
    // same device.
    const auto found = clients_.find(device);
    if (found != clients_.end() && found->second.get() == client) {
        clients_.erase(found);
    }
}

void BitchatPeripheralHost::emitLink(BleEventType type, const QString &device, std::optional<QByteArray> value)
{
    BleEvent event;
    event.type = type;
    event.device = device;
    event.role = BleRole::peripheral;
    event.protocol = BleProtocol::bitchat;
    event.value = std::move(value);
    backend_.emitEvent(event);
}

void BitchatPeripheralHost::subscription(const QString &device, bool subscribed)
{
    if (subscribed) {
        if (!current() || backend_.hasPeripheralSubscription(device)) {
            return;
        }
        // The int's value is unused; the pointer is the identity. A repeated subscribe keeps the
        // token, and with it the client, but emits ready again.
        if (!subscriptions_.count(device)) {
            subscriptions_.emplace(device, std::make_shared<int>(0));
        }
        emitLink(BleEventType::ready, device);
        return;
    }
    // An unknown device ends here, so disconnected is emitted once per subscription. The client is
    // retired below but stays in the map until it has closed.
    if (!subscriptions_.erase(device)) {
        return;
    }
    if (const std::shared_ptr<BitchatPeripheralClient> held = client(device)) {
        held->retire();
    }
    emitLink(BleEventType::disconnected, device);
}

// A refusal is a failed future and not a throw. A device whose earlier client has not closed yet
// is refused too.
Future<void> BitchatPeripheralHost::accept(const QString &device, std::function<bool()> guard)
{
    if (!current() || !subscriptions_.count(device) || clients_.count(device) ||
        backend_.hasPeripheralSubscription(device)) {
        return Future<void>::failed(
            std::make_exception_ptr(StateError(QStringLiteral("Original foreign subscription unavailable"))));
    }
    auto made = std::make_shared<BitchatPeripheralClient>(shared_from_this(), device, subscriptionToken(device),
                                                          std::move(guard));
    // Registered before the claim, because claimBody() tests current(), which looks the client up
    // in this map.
    clients_.emplace(device, made);
    return made->claim();
}

std::optional<int> BitchatPeripheralHost::receive(const QString &device, int offset, const QByteArray &bytes)
{
    const std::shared_ptr<BitchatPeripheralClient> held = client(device);
    // A nonzero offset, an oversized value and data that comes before the claim has brought an id
    // are refused with the same ATT error; no value means the write was taken.
    if (offset != 0 || bytes.size() > UniversalBleBackend::maxPacketLength || !held || !held->clientId() ||
        !held->current()) {
        return UniversalBleBackend::attInvalidAttributeValueLength;
    }
    QByteArray copy = bytes;
    copy.detach();
    emitLink(BleEventType::data, device, std::move(copy));
    return std::nullopt;
}

Future<void> BitchatPeripheralHost::close(bool retry)
{
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    closeFailed_ = false;
    retire();
    Completer<void> done;
    closing_ = done.future();
    wendl::runDetached(closeBody(shared_from_this(), done, retry), QStringLiteral("close Bitchat peripheral host"));
    return *closing_;
}

QCoro::Task<> BitchatPeripheralHost::closeBody(std::shared_ptr<BitchatPeripheralHost> self, Completer<void> done,
                                               bool retry)
{
    std::exception_ptr first;
    std::vector<std::shared_ptr<BitchatPeripheralClient>> clients;
    // A client that closes is erased from `clients_` through forget(), so the loop below works on
    // a copy.
    for (const auto &[device, client] : self->clients_) {
        clients.push_back(client);
    }
    for (const std::shared_ptr<BitchatPeripheralClient> &client : clients) {
        try {
            // Clients go before the service, whose token their closures carry. On a retry, those
            // whose close failed use the retry call, and one failure does not keep the others from
            // closing.
            co_await client->close(retry && client->closeFailed());
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    BitchatPeripheral &service = self->service();
    try {
        co_await (retry ? service.retryClose() : service.close());
    } catch (...) {
        if (!first) {
            first = std::current_exception();
        }
    }
    // Clients that could not close are dropped once the service has closed. The first failure is
    // still reported: with one client whose claim brought no id, the first close fails although
    // the service closed, and a retry finds no client left.
    if (service.isClosed()) {
        self->clients_.clear();
        self->subscriptions_.clear();
    }
    if (first) {
        self->closeFailed_ = true;
        done.fail(first);
    } else {
        done.complete();
    }
}

} // namespace wendloper
