/*
 * Opens the single WebSocket between two hotspot peers and wraps either end in a HotspotLink. The
 * joining side connects a TCP socket, directly or through a local proxy, performs the upgrade and
 * gets its link; the listening side lets LanHost take the request and turns the first upgraded
 * socket into its link. Callbacks from the socket fill a queue in the link's State, and next
 * empties it. Coroutines copy the shared State pointer before they wait, while callbacks hold it
 * weakly, so dropping an owner neither breaks a running call nor leaves a cycle.
 */
#include "lan/hotspot_sockets.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "lan/hotspot_websocket_client.h"
#include "lan/lan_host.h"
#include "lan/lan_log.h"

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>

namespace wendl {

namespace {

// Has to match the path HotspotParameters::websocket builds, or the joining side's request would
// miss the listener.
const QString hotspotPath = QStringLiteral("/wendl/v1/");

bool frameInBounds(qsizetype size)
{
    return size >= 1 && size <= hotspot_websocket::maxMessageBytes;
}

} // namespace

// ---- HotspotLink ----

struct HotspotLink::State {
    std::unique_ptr<HotspotWebSocketClient> client;
    std::deque<QByteArray> queue;
    // Concerns incoming messages only; closed below is what makes write refuse. A peer that ends
    // its stream therefore sets this one alone.
    bool ended = false;
    std::exception_ptr failure;
    std::optional<Completer<void>> waiting;
    bool closed = false;
    SharedTask<void> closing;

    void wake()
    {
        // Several messages can arrive before the reader resumes, so the completer may already be
        // completed.
        if (waiting && !waiting->isCompleted()) {
            waiting->complete();
        }
    }
    void received(QByteArray bytes)
    {
        if (ended) {
            return;
        }
        if (!frameInBounds(bytes.size())) {
            end(QStringLiteral("Invalid hotspot frame"));
            return;
        }
        // With 64 messages unread, the next one ends the link. Those already queued can still be
        // read.
        if (qsizetype(queue.size()) >= maxQueuedMessages) {
            end(QStringLiteral("Hotspot link overrun"));
            return;
        }
        queue.push_back(std::move(bytes));
        wake();
    }
    // Ends the incoming stream, with a failure unless `error` is empty.
    void end(const QString &error)
    {
        // The first ending wins: a normal close after a failure does not erase it, nor does a late
        // error replace a normal end.
        if (ended) {
            return;
        }
        ended = true;
        // The text selects the exception type, so this message must stay the same here, in
        // received and wherever the client reports it.
        if (error == QLatin1String("Invalid hotspot frame")) {
            failure = std::make_exception_ptr(FormatError(error));
        } else if (!error.isEmpty()) {
            failure = std::make_exception_ptr(StateError(error));
        }
        wake();
    }
};

HotspotLink::HotspotLink(std::unique_ptr<HotspotWebSocketClient> client) : state_(std::make_shared<State>())
{
    state_->client = std::move(client);
    // The State owns the client, which holds these callbacks; a strong pointer in them would keep
    // both alive for good.
    std::weak_ptr<State> weak = state_;
    state_->client->start({.message =
                               [weak](QByteArray bytes) {
                                   if (auto state = weak.lock()) {
                                       state->received(std::move(bytes));
                                   }
                               },
                           .ended =
                               [weak](const QString &error) {
                                   if (auto state = weak.lock()) {
                                       state->end(error);
                                   }
                               }});
}

HotspotLink::~HotspotLink() = default;

QCoro::Task<std::optional<QByteArray>> HotspotLink::next()
{
    std::shared_ptr<State> state = state_;
    for (;;) {
        // Queued messages come before the failure or the end, so what arrived in time is delivered
        // first. The failure is kept, and each later call throws it again.
        if (!state->queue.empty()) {
            QByteArray bytes = std::move(state->queue.front());
            state->queue.pop_front();
            co_return bytes;
        }
        if (state->failure) {
            std::rethrow_exception(state->failure);
        }
        if (state->ended) {
            co_return std::nullopt;
        }
        // Allows one waiting reader at a time: a second call would replace the completer, and wake
        // would no longer reach the first.
        state->waiting.emplace();
        const Future<void> woken = state->waiting->future();
        co_await woken;
    }
}

QCoro::Task<> HotspotLink::write(QByteArray bytes)
{
    if (state_->closed) {
        raise<StateError>("Hotspot link closed");
    }
    if (!frameInBounds(bytes.size())) {
        raise<FormatError>("Invalid hotspot frame");
    }
    std::shared_ptr<State> state = state_;
    if (state->client) {
        state->client->sendBinary(bytes);
    }
    // The socket drains as the peer reads; the writer waits rather than buffering the file, and
    // once over the bound goes on only when half of it has been sent.
    const auto unsent = [&state]() -> qint64 {
        // Reports nothing unsent once closed, which lets a waiting writer finish instead of
        // hanging.
        if (state->closed) {
            return 0;
        }
        QTcpSocket *tcp = state->client ? state->client->socket() : nullptr;
        return tcp ? tcp->bytesToWrite() : 0;
    };
    // The message has already been handed over, so this only delays the caller. With 5 MiB unsent,
    // the write completes when 2 MiB or less remain; with 3 MiB it completes at once.
    if (unsent() <= maxUnsentBytes) {
        co_return;
    }
    while (unsent() > maxUnsentBytes / 2) {
        if (QTcpSocket *tcp = state->client ? state->client->socket() : nullptr) {
            // The 100 ms limit makes the loop look again at the closed flag and the socket even
            // when no bytes move.
            co_await qCoro(tcp).waitForBytesWritten(100);
        }
    }
}

QCoro::Task<> HotspotLink::close()
{
    std::shared_ptr<State> state = state_;
    const Future<void> closed = state->closing.run([state]() -> QCoro::Task<> {
        state->closed = true;
        if (state->client) {
            state->client->close();
        }
        // Wakes a waiting next, which returns nothing once the queue is empty, unless a failure
        // was recorded earlier.
        state->end({});
        co_return;
    });
    co_await closed;
}

// ---- HotspotSocketHost ----

struct HotspotSocketHost::State {
    std::unique_ptr<LanHost> listener;
    Completer<std::shared_ptr<HotspotByteLink>> connection;
    std::shared_ptr<HotspotLink> link;
    SharedTask<void> closing;
    bool stopped = false;
    QString address;

    // Answers the upgrade and frames the socket's WebSocket here: Qt's server unmasks the client's
    // frames a byte at a time.
    void accept(std::unique_ptr<QTcpSocket> socket, const QByteArray &key)
    {
        // Written on the raw socket before the framing takes it over. A surplus socket gets this
        // answer too, and is then closed as a WebSocket.
        socket->write(hotspot_websocket::upgradeAnswer(key));
        auto end = std::make_unique<HotspotWebSocketClient>(std::move(socket), HotspotWebSocketClient::Role::server);
        if (stopped || link) {
            end->close();
            return;
        }
        // Stored before the connection completes, so code that runs on completion already finds
        // the link in place and a second socket is turned away.
        link = std::make_shared<HotspotLink>(std::move(end));
        connection.complete(std::shared_ptr<HotspotByteLink>(link));
    }

    QCoro::Task<> closeNow()
    {
        // Set before the first wait, so a socket accepted during the close is refused.
        stopped = true;
        if (!connection.isCompleted()) {
            connection.fail(StateError(QStringLiteral("Hotspot closed")));
        }
        std::exception_ptr linkFailure;
        if (link) {
            try {
                co_await link->close();
            } catch (...) {
                // Kept until the listener has closed too; thrown here, it would leave the port
                // listening.
                linkFailure = std::current_exception();
            }
        }
        if (listener) {
            const Future<void> closed = listener->close();
            co_await closed;
        }
        if (linkFailure) {
            std::rethrow_exception(linkFailure);
        }
    }
};

HotspotSocketHost::HotspotSocketHost() : state_(std::make_shared<State>())
{
    // Nobody may ever ask for the connection; its failure is not an unhandled one.
    state_->connection.future().onSettled([] {});
}

HotspotSocketHost::~HotspotSocketHost()
{
    if (!state_->stopped) {
        // The close copies the State pointer before it first waits, so it can finish after this
        // object is gone.
        runDetached(close(), QStringLiteral("Closing a dropped hotspot host"));
    }
}

Future<std::shared_ptr<HotspotByteLink>> HotspotSocketHost::connection() const
{
    return state_->connection.future();
}

const QString &HotspotSocketHost::address() const
{
    return state_->address;
}

quint16 HotspotSocketHost::port() const
{
    // Reports 0 until listen has stored its listener.
    return state_->listener ? state_->listener->port() : 0;
}

QCoro::Task<> HotspotSocketHost::close()
{
    std::shared_ptr<State> state = state_;
    const Future<void> closed = state->closing.run([state] { return state->closeNow(); });
    co_await closed;
}

// ---- PlatformHotspotSockets ----

namespace {

// One connect attempt; shared by the attempt itself and the time-out that may give it up.
struct Attempt {
    bool givenUp = false;
    // These only observe: ownership passes from open to the client and then to the link, and the
    // pointers turn null if the object is destroyed.
    QPointer<QTcpSocket> socket;
    QPointer<HotspotWebSocketClient> client;
    std::optional<Completer<void>> connecting;

    void giveUp()
    {
        // Set first, so open sees it at its next check whatever the aborts below trigger.
        givenUp = true;
        if (client) {
            client->abort();
        }
        if (socket) {
            socket->abort();
        }
        // Wakes an open that still waits for the TCP connection.
        if (connecting && !connecting->isCompleted()) {
            connecting->fail(StateError(QStringLiteral("Hotspot closed")));
        }
    }
    void checkGivenUp() const
    {
        if (givenUp) {
            raise<StateError>("Hotspot closed");
        }
    }
};

struct Target {
    QUrl url; // the socket's: the proxy's address in the proxy form
    QString host;
    quint16 port = 0;
    std::optional<QString> source;
    std::optional<QByteArray> secret;
    QString hostAndPort; // of the URL, for the Host header
    QString path;
};

// Connects, sends the proxy preface if there is one, upgrades and wraps the result. Giving up can
// happen during each wait, so the attempt is checked after each of them.
QCoro::Task<std::shared_ptr<HotspotByteLink>> open(std::shared_ptr<Attempt> attempt, Target target)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    PlatformHotspotSockets::checkSocketTarget(target.url, QStringLiteral("http"), target.host, target.port,
                                              socket->proxy());
    // Binding to the device's own hotspot address fixes the source of the connection; port 0 lets
    // the system choose the local port.
    if (target.source && !socket->bind(QHostAddress(*target.source), 0)) {
        raise<StateError>("Hotspot connection failed");
    }
    attempt->socket = socket.get();
    Completer<void> connected;
    // A copy that shares its result with the one the signal handlers complete, so giveUp can fail
    // the same wait.
    attempt->connecting = connected;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [connected]() mutable {
        if (!connected.isCompleted()) {
            connected.complete();
        }
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [connected]() mutable {
        if (!connected.isCompleted()) {
            connected.fail(StateError(QStringLiteral("Hotspot connection failed")));
        }
    });
    socket->connectToHost(target.host, target.port);
    const Future<void> reached = connected.future();
    co_await reached;
    // Drops the signal connections made above, not the TCP connection, before the socket goes to
    // the client.
    socket->disconnect();
    attempt->checkGivenUp();
    if (target.secret) {
        // The proxy expects this ahead of the HTTP upgrade: 4 bytes of tag and 32 of secret, 36 in
        // all.
        const QByteArray preface = QByteArray("WLHP") + *target.secret;
        if (socket->write(preface) != preface.size() || !socket->flush()) {
            raise<StateError>("Hotspot connection failed");
        }
        attempt->checkGivenUp();
    }
    auto client = std::make_unique<HotspotWebSocketClient>(std::move(socket));
    attempt->client = client.get();
    co_await client->upgrade(target.hostAndPort, target.path);
    attempt->checkGivenUp();
    std::shared_ptr<HotspotByteLink> link = std::make_shared<HotspotLink>(std::move(client));
    co_return link;
}

} // namespace

QCoro::Task<std::shared_ptr<HotspotByteLink>> PlatformHotspotSockets::connect(QString token,
                                                                           HotspotParameters parameters,
                                                                           HotspotJoinedNetwork joined)
{
    const QUrl url = parameters.websocket(token);
    Target target{url, url.host(), quint16(url.port()), {}, {}, url.host() + ':' + QString::number(url.port()),
                  url.path()};
    if (!joined.proxyPort) {
        if (!joined.isBoundForm()) {
            raise<FormatError>("Missing hotspot interface binding");
        }
        target.source = joined.sourceAddress;
    } else {
        if (!joined.isProxyForm()) {
            raise<FormatError>("Invalid local hotspot proxy");
        }
        target.host = QStringLiteral("127.0.0.1");
        target.port = quint16(*joined.proxyPort);
        target.secret = joined.proxySecret;
        target.url.setHost(target.host);
        target.url.setPort(target.port);
    }
    auto attempt = std::make_shared<Attempt>();
    Future<std::shared_ptr<HotspotByteLink>> opened = share(open(attempt, target));
    // A link that still arrives after the attempt was given up is closed at once.
    opened.whenSettled([attempt](const Future<std::shared_ptr<HotspotByteLink>> &settled) {
        if (attempt->givenUp && !settled.hasError()) {
            runDetached(settled.result()->close(), QStringLiteral("Closing a late hotspot link"));
        }
    });
    std::shared_ptr<HotspotByteLink> link;
    std::exception_ptr failure;
    try {
        link = co_await withTimeout(opened, connectTimeout, time_, QStringLiteral("Hotspot connection timed out"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The time-out ends only the wait above, so the attempt itself has to be stopped here.
        attempt->giveUp();
        std::rethrow_exception(failure);
    }
    co_return link;
}

void PlatformHotspotSockets::checkSocketTarget(const QUrl &url, const QString &scheme, const QString &host, int port,
                                               const QNetworkProxy &proxy)
{
    // A URL without an explicit port reports -1 and so fails against a real port number.
    if (proxy.type() != QNetworkProxy::NoProxy || url.scheme() != QLatin1String("ws") ||
        scheme != QLatin1String("http") || host != url.host() || port != url.port()) {
        raise<FormatError>("Unexpected hotspot socket target");
    }
}

QCoro::Task<std::unique_ptr<HotspotSocketHost>> PlatformHotspotSockets::listen(QString token, QSet<QString> addresses)
{
    bool valid = isToken(token) && !addresses.isEmpty();
    for (const QString &address : std::as_const(addresses)) {
        valid = valid && HotspotParameters::isHotspotAddress(address);
    }
    if (!valid) {
        raise<FormatError>("Invalid hotspot socket scope");
    }
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    std::unique_ptr<HotspotSocketHost> host(new HotspotSocketHost());
    // The State owns the listener, which keeps the handler, so a strong pointer here would form a
    // cycle.
    std::weak_ptr<HotspotSocketHost::State> weak = host->state_;
    LanHost::Options options;
    options.bindAddresses = addresses;
    options.path = hotspotPath + token;
    options.acceptUpgrade = [weak](std::unique_ptr<QTcpSocket> socket, QByteArray key, QString) {
        if (auto state = weak.lock()) {
            state->accept(std::move(socket), key);
        } else {
            socket->abort();
        }
    };
    std::exception_ptr failure;
    try {
        host->state_->listener = co_await LanHost::start(
            // Every upgrade goes to acceptUpgrade above.
            [](QWebSocket *socket, QString) {
                socket->close();
                socket->deleteLater();
            },
            std::move(options), time_);
        const QStringList listed = co_await host->state_->listener->addresses();
        if (listed.isEmpty()) {
            raise<StateError>("Hotspot interface unavailable");
        }
        // Takes the host part of the first URL the listener lists; any further addresses are not
        // reported.
        host->state_->address = QUrl(listed.front()).host();
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the catch block because co_await is not allowed inside one. Closing also
    // fails the connection future and stops a listener that had already started.
    if (failure) {
        co_await host->close();
        std::rethrow_exception(failure);
    }
    co_return host;
}

} // namespace wendl
