/*
 * Runs a small HTTP and WebSocket server on the private addresses of this device. A new connection
 * waits in `pending` under a timer until its head is read, then counts in `handling` while the
 * request is answered, streamed or upgraded. Listeners follow the system's addresses through
 * refreshNow, which keeps one port for all of them. Requests run as coroutines that hold the
 * shared State, while signal and timer callbacks hold it weakly. Closing sets `closed` first, ends
 * the tracked sockets and then waits until `handling` is zero, so code that has waited must test
 * `closed` and its socket again.
 */
#include "lan/lan_host.h"

#include "core/errors.h"
#include "lan/lan_address_policy.h"
#include "lan/lan_http_request.h"
#include "lan/lan_log.h"

#include <QCoro/QCoroAbstractSocket>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

namespace wendl {

namespace {

// A streamed download keeps at most this much written but not yet sent before it pulls again.
constexpr qint64 streamWriteBuffer = 256 * 1024;

// A status without a case of its own gets the phrase for 503, so a new status needs a case here.
QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    default:
        return "Service Unavailable";
    }
}

QString defaultRemote(const QHostAddress &peer)
{
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    if (mapped && peer.protocol() == QAbstractSocket::IPv6Protocol) {
        return QHostAddress(v4).toString();
    }
    return peer.toString();
}

bool validPath(const QString &path)
{
    // Besides the main path, a path may be the fixed prefix followed by exactly 24 base64url
    // characters.
    static const QRegularExpression invitation(QStringLiteral("^/wendl/v1/[A-Za-z0-9_-]{24}$"));
    return path == QLatin1String(LanHost::mainPath) || invitation.match(path).hasMatch();
}

// An "origin" an upgrade may carry: http(s), a private address literal, no user info, path,
// query or fragment. It is read as written, by the same reader as "Host", so a numeric form that
// some reader would take for another address is refused rather than reinterpreted.
bool acceptableOrigin(QByteArrayView origin)
{
    const qsizetype separator = origin.indexOf("://");
    if (separator < 0) {
        return false;
    }
    const QByteArray scheme = origin.first(separator).toByteArray().toLower();
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    const QByteArrayView rest = origin.sliced(separator + 3);
    if (rest.contains('?') || rest.contains('#')) {
        return false;
    }
    const qsizetype slash = rest.indexOf('/');
    if (slash >= 0 && rest.sliced(slash) != "/") {
        return false;
    }
    const auto host = authorityHost(slash < 0 ? rest : rest.first(slash));
    return host && isCanonicalPrivateLanLiteral(*host);
}

// Every request must name this host by a private address literal or "localhost", so a page that
// rebinds a public name to a LAN address can neither read our answers nor open a socket.
bool acceptableHost(const std::optional<QByteArray> &header)
{
    // A request without the header is treated like one with an unreadable host.
    const auto host = header ? authorityHost(*header) : std::nullopt;
    if (!host) {
        return false;
    }
    return host->compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || isCanonicalPrivateLanLiteral(*host);
}

QString uriHost(const QString &address)
{
    // Brackets keep the colons of the address apart from the one before the port: "fd00::1"
    // becomes "[fd00::1]".
    return address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
}

} // namespace

// Owned through shared_ptr so that a request still waiting can finish after the LanHost itself is
// destroyed.
struct LanHost::State : std::enable_shared_from_this<State> {
    struct Pending {
        QString remote;
        std::unique_ptr<LanHttpRequestReader> reader;
        std::unique_ptr<Timer> timer;
        // Bytes of the socket's buffer already handed to the reader.
        qsizetype fed = 0;
    };

    Accept accept;
    Options options;
    TimeSource &time;
    // Upgrade times are counted from here, in the clock of the given TimeSource.
    Micros started;
    // Starts as the requested port and takes the real one after a successful bind, so later
    // listeners reuse it.
    quint16 port = 0;
    // The listeners are owned by this list through plain pointers; whoever removes an entry must
    // also delete its server.
    std::vector<std::pair<QString, QTcpServer *>> servers;
    std::unique_ptr<QWebSocketServer> upgrader;
    // Times of the granted upgrades per remote address, oldest first; refused attempts are not
    // recorded.
    std::map<QString, std::deque<Micros>> upgrades;
    std::map<QTcpSocket *, Pending> pending;
    // Number of entries in `pending` per remote address. Both maps must change together, and a
    // count that reaches zero is erased.
    std::map<QString, qsizetype> pendingPerAddress;
    std::vector<QPointer<QTcpSocket>> streaming;
    // Sockets handed to the upgrader: the upgraded WebSocket does not own its TCP socket, so each
    // one is parented to its WebSocket when that comes out.
    std::vector<QPointer<QTcpSocket>> handshaking;
    // Requests whose head was taken and whose handling has not ended; closeNow waits for this to
    // reach zero.
    qsizetype handling = 0;
    // Present only while closeNow waits; settleIfIdle completes it.
    std::optional<Completer<void>> idle;
    SharedTask<void> refresh;
    SharedTask<void> closing;
    bool closed = false;

    // Members are initialised in declaration order, so `port` reads the options after they were
    // moved into place.
    State(Accept acceptCallback, Options hostOptions, TimeSource &source)
        : accept(std::move(acceptCallback)), options(std::move(hostOptions)), time(source),
          started(source.elapsed()), port(options.port)
    {
        if (!options.remoteAddress) {
            options.remoteAddress = defaultRemote;
        }
    }

    ~State() { shutDownSockets(); }

    // Stops listening and ends every connection whose head was not taken.
    void shutDownSockets()
    {
        for (auto &[address, server] : servers) {
            server->close();
            delete server;
        }
        servers.clear();
        // Each drop erases its entry, so the loop takes the first one anew instead of walking the
        // map.
        while (!pending.empty()) {
            drop(pending.begin()->first, true);
        }
        for (const QPointer<QTcpSocket> &socket : streaming) {
            if (socket) {
                socket->abort();
            }
        }
        streaming.clear();
        for (const QPointer<QTcpSocket> &socket : handshaking) {
            if (socket) {
                socket->abort();
                socket->deleteLater();
            }
        }
        handshaking.clear();
    }

    void setUpUpgrader()
    {
        // This server does not listen; it only performs handshakes on sockets handed to it. The
        // set-up is separate from the constructor because weak_from_this gives nothing until a
        // shared_ptr owns the State.
        upgrader = std::make_unique<QWebSocketServer>(QString(), QWebSocketServer::NonSecureMode);
        std::weak_ptr<State> weak = weak_from_this();
        QObject::connect(upgrader.get(), &QWebSocketServer::newConnection, upgrader.get(), [weak] {
            if (auto self = weak.lock()) {
                self->takeUpgraded();
            }
        });
    }

    void takeUpgraded()
    {
        while (upgrader->hasPendingConnections()) {
            QWebSocket *socket = upgrader->nextPendingConnection();
            // Detached from the upgrader, which would otherwise delete the WebSocket together with
            // itself.
            socket->setParent(nullptr);
            adoptTcpSocket(socket);
            // The frame limit refuses an oversized frame at its header; the message limit alone
            // would let one frame be buffered whole first.
            socket->setMaxAllowedIncomingFrameSize(quint64(admissionMessageLimit));
            socket->setMaxAllowedIncomingMessageSize(quint64(admissionMessageLimit));
            // The head's bound on buffering ends here; a frame is read only once it is whole.
            socket->setReadBufferSize(upgradedReadBuffer);
            // The host may have closed while the handshake was running; such a socket is ended and
            // not passed on.
            if (closed) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // From here the WebSocket is in the hands of the callback. The host keeps no list of
            // opened ones, so shutDownSockets does not reach them.
            accept(socket, options.remoteAddress(socket->peerAddress()));
        }
    }

    void adoptTcpSocket(QWebSocket *socket)
    {
        // Dead entries go first, because the search below dereferences each remaining one.
        std::erase_if(handshaking, [](const QPointer<QTcpSocket> &entry) { return !entry; });
        // QWebSocket does not give out its TCP socket, so the entry is found by the address and
        // port of both ends, which together identify one connection.
        const auto it = std::find_if(handshaking.begin(), handshaking.end(), [socket](const QPointer<QTcpSocket> &tcp) {
            return tcp->peerAddress() == socket->peerAddress() && tcp->peerPort() == socket->peerPort() &&
                   tcp->localAddress() == socket->localAddress() && tcp->localPort() == socket->localPort();
        });
        if (it == handshaking.end()) {
            return;
        }
        (*it)->setParent(socket);
        handshaking.erase(it);
    }

    QCoro::Task<> refreshNow()
    {
        // Keeps the State alive while the address list is awaited.
        auto self = shared_from_this();
        if (closed) {
            co_return;
        }
        QStringList listed = co_await options.interfaceAddresses();
        // Tested again after the wait; a listener opened after closing would stay open.
        if (closed) {
            co_return;
        }
        // Loopback comes first, so on a fresh host it is also the first address to be bound,
        // unless `bindAddresses` leaves it out.
        QStringList wanted{QStringLiteral("127.0.0.1")};
        for (const QString &address : listed) {
            // Public addresses are dropped here, and an address listed twice, with and without its
            // zone, is bound once.
            if (auto bind = privateLanBindAddress(address); bind && !wanted.contains(*bind)) {
                wanted.push_back(*bind);
            }
        }
        if (options.bindAddresses) {
            wanted.removeIf([this](const QString &address) { return !options.bindAddresses->contains(address); });
        }
        // Only listeners whose address has gone are closed; the others keep running without a gap.
        for (auto it = servers.begin(); it != servers.end();) {
            if (!wanted.contains(it->first)) {
                it->second->close();
                delete it->second;
                it = servers.erase(it);
            } else {
                ++it;
            }
        }
        for (const QString &address : wanted) {
            if (std::any_of(servers.begin(), servers.end(), [&](const auto &entry) { return entry.first == address; })) {
                continue;
            }
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress(address), port)) {
                const QString why = server->errorString();
                // With no listener at all, failure on loopback fails the whole refresh. Any other
                // address is skipped with a warning and tried again at the next refresh.
                if (address == QLatin1String("127.0.0.1") && servers.empty()) {
                    raise<StateError>(why);
                }
                qCWarning(lanLog) << "LAN host skips an address it cannot bind:" << why;
                continue;
            }
            // If port 0 was asked for, the first bind gets a port from the system, say 50123, and
            // the remaining addresses are then bound to 50123 too.
            port = server->serverPort();
            QTcpServer *raw = server.release();
            std::weak_ptr<State> weak = weak_from_this();
            QObject::connect(raw, &QTcpServer::newConnection, raw, [weak, raw] {
                if (auto self = weak.lock()) {
                    self->takeConnections(raw);
                }
            });
            servers.emplace_back(address, raw);
        }
    }

    void takeConnections(QTcpServer *server)
    {
        while (server->hasPendingConnections()) {
            QTcpSocket *socket = server->nextPendingConnection();
            // Detached from its listener, so that refreshNow can delete the listener without
            // ending connections it has accepted.
            socket->setParent(nullptr);
            const QString remote = options.remoteAddress(socket->peerAddress());
            const auto held = pendingPerAddress.find(remote);
            const qsizetype holds = held == pendingPerAddress.end() ? 0 : held->second;
            // A source that already has a connection waiting is stopped `reservedForFreshSources`
            // places before the limit. The remaining places stay open for sources with none, so
            // busy sources cannot fill the table by themselves.
            const qsizetype room = holds == 0 ? maxPendingConnections : maxPendingConnections - reservedForFreshSources;
            if (closed || qsizetype(pending.size()) >= room || holds >= maxPendingPerAddress) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Nothing past the longest head is buffered until the head is taken, so an upgraded
            // socket meets its frame limits before more than a head's worth of frames is read.
            socket->setReadBufferSize(LanHttpRequestReader::maxHeadBytes + 1);
            Pending entry;
            entry.remote = remote;
            entry.reader = std::make_unique<LanHttpRequestReader>();
            std::weak_ptr<State> weak = weak_from_this();
            // The timer may fire when the State or the socket is already gone, so it holds neither
            // strongly.
            QPointer<QTcpSocket> guard(socket);
            entry.timer = time.singleShot(headTimeout, [weak, guard] {
                auto self = weak.lock();
                if (self && guard) {
                    self->drop(guard, true);
                }
            });
            // Stored before the signals are connected and before readHead is called, since both
            // handlers look the socket up in this map.
            pending.emplace(socket, std::move(entry));
            ++pendingPerAddress[remote];
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak, socket] {
                if (auto self = weak.lock()) {
                    self->readHead(socket);
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak, socket] {
                if (auto self = weak.lock()) {
                    self->drop(socket, false);
                }
            });
            // Bytes that came in before the signal was connected cause no further signal by
            // themselves, so they are read at once.
            if (socket->bytesAvailable() > 0) {
                readHead(socket);
            }
        }
    }

    // Forgets a connection whose head was not taken; `abort` also ends it.
    void drop(QTcpSocket *socket, bool abort)
    {
        const auto it = pending.find(socket);
        if (it == pending.end()) {
            return;
        }
        // The entry and the signal connections go before the abort, so the abort cannot lead back
        // into drop for the same socket.
        forgetPending(it);
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        if (abort) {
            socket->abort();
        }
        socket->deleteLater();
        settleIfIdle();
    }

    void readHead(QTcpSocket *socket)
    {
        const auto it = pending.find(socket);
        if (it == pending.end()) {
            return;
        }
        Pending &entry = it->second;
        LanHttpRequestReader &reader = *entry.reader;
        // The head stays in the socket's buffer: an upgrade hands the socket on unread.
        const QByteArray buffered = socket->peek(LanHttpRequestReader::maxHeadBytes + 1);
        // Each peek returns the buffer from its beginning. If 100 bytes were fed and 250 are now
        // buffered, only the last 150 go to the reader.
        const qsizetype fed = std::min(entry.fed, buffered.size());
        const auto status = reader.feed(QByteArrayView(buffered).sliced(fed));
        entry.fed = std::max(entry.fed, buffered.size());
        if (status == LanHttpRequestReader::Status::needMore) {
            return;
        }
        // The waiting phase ends here: its handlers and its timer must not act on a socket that
        // the request now uses.
        QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        QObject::disconnect(socket, &QTcpSocket::disconnected, nullptr, nullptr);
        it->second.timer.reset();
        // The address, head length and request are copied out, because forgetPending destroys the
        // entry and the reader with it.
        const QString remote = it->second.remote;
        const qsizetype headLength = reader.headLength();
        std::optional<LanHttpRequest> request;
        if (status == LanHttpRequestReader::Status::complete) {
            request = reader.request();
        }
        forgetPending(it);
        // Raised right after the entry is forgotten, with no settleIfIdle in between, so closing
        // cannot take the host for idle at this moment.
        ++handling;
        // A reader that has stopped without completing has refused the head, which is answered
        // with 400.
        if (!request) {
            respond(socket, 400, {}, {}, false);
            --handling;
            settleIfIdle();
            return;
        }
        runDetached(handle(socket, std::move(*request), remote, headLength), QStringLiteral("LAN request"));
    }

    // Everything kept for a pending connection goes with its entry.
    void forgetPending(std::map<QTcpSocket *, Pending>::iterator it)
    {
        const auto count = pendingPerAddress.find(it->second.remote);
        // The count follows the entry down, and the address is dropped at zero so the map does not
        // keep old sources.
        if (count != pendingPerAddress.end() && --count->second <= 0) {
            pendingPerAddress.erase(count);
        }
        pending.erase(it);
    }

    static void respond(QTcpSocket *socket, int status, const std::vector<std::pair<QByteArray, QByteArray>> &headers,
                        const QByteArray &body, bool withBody, std::optional<qint64> length = std::nullopt)
    {
        // Without `length` the answer is complete and the socket is closed after it. With `length`
        // only the head is written, and the caller must send the body or call finish.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
        for (const auto &[name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
        // The size is stated even when the body is withheld, so a HEAD request learns the length a
        // GET would deliver.
        head += "content-length: " + QByteArray::number(length ? *length : body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        if (withBody) {
            socket->write(body);
        }
        if (!length) {
            finish(socket);
        }
    }

    static void finish(QTcpSocket *socket)
    {
        // Connected before the disconnect, which can complete at once. disconnectFromHost first
        // sends what is still buffered, and the socket deletes itself afterwards.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        // A socket that was already disconnected sends no further signal, so it is deleted here.
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
        }
    }

    static std::vector<std::pair<QByteArray, QByteArray>> contentHeaders(const QString &type)
    {
        return {{"content-type", type.toUtf8()},
                {"X-Content-Type-Options", "nosniff"},
                {"Cache-Control", "no-cache"}};
    }

    bool takeUpgrade(const QString &remote)
    {
        // A sliding window over granted upgrades. Addresses whose newest upgrade has left the
        // window are removed first, so old sources do not use up `maxUpgradingAddresses`.
        const Micros now = time.elapsed() - started;
        for (auto it = upgrades.begin(); it != upgrades.end();) {
            if (it->second.empty() || now - it->second.back() > upgradeWindow) {
                it = upgrades.erase(it);
            } else {
                ++it;
            }
        }
        // The lookup adds an entry for a new address, so the size tested below already includes
        // it. If it is refused, the empty entry is taken out again.
        std::deque<Micros> &recent = upgrades[remote];
        while (!recent.empty() && now - recent.front() > upgradeWindow) {
            recent.pop_front();
        }
        if (qsizetype(upgrades.size()) > maxUpgradingAddresses || qsizetype(recent.size()) >= maxUpgradesPerAddress) {
            if (recent.empty()) {
                upgrades.erase(remote);
            }
            return false;
        }
        recent.push_back(now);
        return true;
    }

    QCoro::Task<> handle(QTcpSocket *raw, LanHttpRequest request, QString remote, qsizetype headLength)
    {
        // Holds the State until the request ends, also when the LanHost is destroyed meanwhile.
        auto self = shared_from_this();
        QPointer<QTcpSocket> socket(raw);
        try {
            co_await serve(socket, std::move(request), std::move(remote), headLength);
        } catch (...) {
            qCWarning(lanLog).noquote() << "LAN request failed:" << describeException(std::current_exception());
            // Bytes still waiting to be sent mean an answer has begun, and a second head would
            // land inside it. The connection is then cut instead of answered with 503.
            if (socket && socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
                respond(socket, 503, {}, {}, false);
            } else if (socket) {
                socket->abort();
                socket->deleteLater();
            }
        }
        // Reached after success and failure alike, because the handler above swallows the
        // exception; closeNow depends on this count.
        --handling;
        settleIfIdle();
    }

    // Hands an upgrade request's socket to its taker, the head read off; refuses a request that
    // no WebSocket server may answer (RFC 6455, 4.2.1).
    void handOver(QTcpSocket *socket, const LanHttpRequest &request, const QString &remote, qsizetype headLength)
    {
        const std::optional<QByteArray> key = request.header("sec-websocket-key");
        const std::optional<QByteArray> version = request.header("sec-websocket-version");
        // The key must be base64 of 16 bytes, which is 24 characters. Encoding it again refuses
        // loose spellings that the decoder would let through.
        if (!key || QByteArray::fromBase64(*key).size() != 16 || QByteArray::fromBase64(*key).toBase64() != *key ||
            !version || version->trimmed() != "13") {
            respond(socket, 400, {}, {}, false);
            return;
        }
        // The head was only peeked at so far. Reading it off makes the first byte the taker sees
        // the first byte after the head.
        socket->read(headLength);
        socket->setParent(nullptr);
        // The head's bound on buffering ends here, as for an upgraded WebSocket.
        socket->setReadBufferSize(upgradedReadBuffer);
        // Ownership moves to the callback, and the host keeps no record of this socket.
        options.acceptUpgrade(std::unique_ptr<QTcpSocket>(socket), *key, remote);
    }

    QCoro::Task<> serve(QPointer<QTcpSocket> socket, LanHttpRequest request, QString remote, qsizetype headLength)
    {
        if (closed) {
            respond(socket, 503, {}, {}, false);
            co_return;
        }
        // The sender's address and the Host header are both tested before path or method, so a
        // refused client learns nothing about what exists here.
        if (!isPrivateLanAddress(remote) || !acceptableHost(request.header("host"))) {
            respond(socket, 403, {}, {}, false);
            co_return;
        }
        const bool onPath = request.path && *request.path == options.path;
        // On the main path a query is ignored. On an invitation path a query keeps the request
        // from being an upgrade, and it goes on as a plain request.
        if (onPath && (options.path == QLatin1String(mainPath) || !request.query) && request.isWebSocketUpgrade()) {
            // A missing origin is accepted, as clients other than browsers usually send none; one
            // that is present must pass.
            if (const auto origin = request.header("origin"); origin && !acceptableOrigin(*origin)) {
                respond(socket, 403, {}, {}, false);
                co_return;
            }
            // Counted after the other refusals, so a request with a bad origin does not use up the
            // sender's allowance.
            if (!takeUpgrade(remote)) {
                respond(socket, 429, {}, {}, false);
                co_return;
            }
            if (options.acceptUpgrade) {
                handOver(socket, request, remote, headLength);
                co_return;
            }
            // The upgrader deletes a socket whose handshake fails once it disconnects; its entry
            // goes with it.
            handshaking.push_back(socket);
            std::weak_ptr<State> weak = weak_from_this();
            QObject::connect(socket, &QObject::destroyed, upgrader.get(), [weak] {
                if (auto self = weak.lock()) {
                    std::erase_if(self->handshaking, [](const QPointer<QTcpSocket> &entry) { return !entry; });
                }
            });
            // The socket was listed first because takeUpgraded looks it up in `handshaking`. Its
            // head is still unread, and the upgrader parses it itself.
            upgrader->handleConnection(socket);
            co_return;
        }
        const bool head = request.method == "HEAD";
        if ((!head && request.method != "GET") || !request.path) {
            respond(socket, 404, {}, {}, false);
            co_return;
        }
        // The callbacks receive path and query only, without scheme or host.
        QUrl uri;
        uri.setPath(*request.path);
        if (request.query) {
            uri.setQuery(QString::fromLatin1(*request.query));
        }
        std::optional<LanStreamContent> stream;
        if (options.streamContent) {
            stream = co_await options.streamContent(uri);
        }
        // The client may have gone during the wait; the QPointer is then null and there is nobody
        // to answer.
        if (!socket) {
            co_return;
        }
        if (closed) {
            respond(socket, 503, {}, {}, false);
            co_return;
        }
        if (stream) {
            respond(socket, 200, contentHeaders(QStringLiteral("application/vnd.android.package-archive")), {},
                    false, stream->length);
            // A HEAD request ends here without opening the source. It must be finished explicitly,
            // since respond leaves the socket open when a length is given.
            if (head) {
                finish(socket);
                co_return;
            }
            co_await this->stream(socket, std::move(*stream));
            co_return;
        }
        // Asked only when there was no stream for this address; if this gives nothing either, the
        // answer is 404.
        std::optional<LanContent> content;
        if (options.content) {
            content = co_await options.content(uri);
        }
        if (!socket) {
            co_return;
        }
        if (closed) {
            respond(socket, 503, {}, {}, false);
            co_return;
        }
        if (!content) {
            respond(socket, 404, {}, {}, false);
            co_return;
        }
        respond(socket, 200, contentHeaders(content->contentType), content->bytes, !head);
    }

    QCoro::Task<> stream(QPointer<QTcpSocket> socket, LanStreamContent content)
    {
        // The source is a unique_ptr, so a second reader of one input (a shared stream) cannot be
        // handed in; an opener that gives no source at all is what this refusal is left to catch.
        std::unique_ptr<LanByteSource> input = content.open ? content.open() : nullptr;
        // The 200 head is already written, so no error status can follow it; the connection is cut
        // instead.
        if (!input) {
            socket->flush();
            socket->abort();
            socket->deleteLater();
            raise<ArgumentError>("Local download requires a single input owner");
        }
        // Listed so that shutDownSockets can abort a running download. The guard object takes the
        // socket off the list on every way out, exceptions included.
        streaming.push_back(socket);
        struct Unlist {
            std::vector<QPointer<QTcpSocket>> &streams;
            QTcpSocket *socket;
            ~Unlist()
            {
                std::erase_if(streams, [this](const QPointer<QTcpSocket> &entry) { return !entry || entry == socket; });
            }
        } unlist{streaming, socket.data()};
        qint64 remaining = content.length;
        // Holds the final bytes back. With a length of 10 and chunks of 4 and 6, the 4 are written
        // and the 6 wait until the source reports its end. If one more byte comes instead, the
        // download fails with only 4 of 10 sent.
        QByteArray held;
        // Does not return: it releases the source, cuts the connection and throws, so the code
        // after each call can rely on the condition it tested.
        auto fail = [&](const char *message) {
            input->cancel();
            if (socket) {
                socket->abort();
                socket->deleteLater();
            }
            raise<StateError>(message);
        };
        while (true) {
            if (!socket || closed) {
                input->cancel();
                co_return;
            }
            // The source is not asked for more while over 256 KiB wait to be sent, so a slow
            // client does not pile up the file in memory.
            while (socket->bytesToWrite() > streamWriteBuffer) {
                co_await qCoro(socket.data()).waitForBytesWritten(-1);
                if (!socket || closed) {
                    input->cancel();
                    co_return;
                }
            }
            std::optional<QByteArray> chunk = co_await input->next();
            if (!socket || closed) {
                input->cancel();
                co_return;
            }
            if (!chunk) {
                if (remaining != 0) {
                    fail("Local download ended before its declared length");
                }
                socket->write(held);
                finish(socket);
                co_return;
            }
            if (chunk->size() > remaining) {
                fail("Local download exceeded its declared length");
            }
            remaining -= chunk->size();
            // An empty chunk after the last bytes must not get in here, as it would replace the
            // held bytes with nothing.
            if (remaining == 0 && !chunk->isEmpty()) {
                // The last bytes wait for the input's end, so a longer input reaches the client short.
                held = std::move(*chunk);
                continue;
            }
            socket->write(*chunk);
        }
    }

    void settleIfIdle()
    {
        // `idle` is cleared before it is completed, because completing may resume closeNow at
        // once, and that may set a new one.
        if (idle && handling == 0 && pending.empty()) {
            Completer<void> done = *idle;
            idle.reset();
            done.complete();
        }
    }

    QCoro::Task<> closeNow()
    {
        auto self = shared_from_this();
        closed = true;
        // A running refresh is waited for before the listeners are deleted, whether it succeeds or
        // fails; having set `closed`, this makes it stop at its next check.
        if (refresh.isPending()) {
            Future<void> running = refresh.run([]() -> QCoro::Task<> { co_return; });
            co_await running.settled();
        }
        shutDownSockets();
        // Aborted sockets end their requests only when those resume, so the count is tested again
        // after each wait.
        while (handling > 0) {
            idle.emplace();
            Future<void> done = idle->future();
            co_await done;
        }
    }
};

LanHost::LanHost(Accept accept, Options options, TimeSource &time)
    : state_(std::make_shared<State>(std::move(accept), std::move(options), time))
{
    state_->setUpUpgrader();
}

LanHost::~LanHost()
{
    // Unlike close, this does not wait. Requests still running keep the State and stop when they
    // next test `closed`.
    state_->closed = true;
    state_->shutDownSockets();
}

QCoro::Task<std::unique_ptr<LanHost>> LanHost::start(Accept accept, Options options, TimeSource &time)
{
    if (!validPath(options.path)) {
        raise<ArgumentError>("Invalid LAN host argument: path");
    }
    if (options.bindAddresses) {
        // Each address must be private and already without a zone, since it is later compared as
        // text with the zone-free list; an empty list is refused.
        const bool valid = !options.bindAddresses->isEmpty() &&
                           std::all_of(options.bindAddresses->begin(), options.bindAddresses->end(),
                                       [](const QString &address) { return privateLanBindAddress(address) == address; });
        if (!valid) {
            raise<ArgumentError>("Invalid LAN host argument: bindAddresses");
        }
    }
    if (!options.interfaceAddresses) {
        // Link-local addresses are listed only when the caller names the addresses to bind.
        const bool linkLocal = options.bindAddresses.has_value();
        options.interfaceAddresses = [linkLocal]() -> QCoro::Task<QStringList> { co_return systemAddresses(linkLocal); };
    }
    std::unique_ptr<LanHost> host(new LanHost(std::move(accept), std::move(options), time));
    std::shared_ptr<State> state = host->state_;
    std::exception_ptr error;
    try {
        Future<void> refreshed = state->refresh.run([state] { return state->refreshNow(); });
        co_await refreshed;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A host that failed to start is closed completely before the error is passed on. This
        // stands after the handler because co_await is not allowed inside one.
        Future<void> closed = host->close();
        co_await closed.settled();
        std::rethrow_exception(error);
    }
    co_return host;
}

QCoro::Task<QStringList> LanHost::addresses()
{
    // From here the code uses this copy, not the object, which may be destroyed during the wait.
    std::shared_ptr<State> state = state_;
    if (state->closed) {
        co_return QStringList{};
    }
    Future<void> refreshed = state->refresh.run([state] { return state->refreshNow(); });
    co_await refreshed;
    QStringList out;
    if (state->closed) {
        co_return out;
    }
    for (const auto &[address, server] : state->servers) {
        // Loopback is bound but not listed, because another device cannot reach this one through
        // it.
        if (address == QLatin1String("::1") || address.startsWith(QLatin1String("127."))) {
            continue;
        }
        out.push_back(QStringLiteral("ws://%1:%2%3").arg(uriHost(address)).arg(state->port).arg(state->options.path));
    }
    co_return out;
}

Future<void> LanHost::close()
{
    std::shared_ptr<State> state = state_;
    // Set before the task runs, so connections arriving from now on are refused.
    state->closed = true;
    return state->closing.run([state] { return state->closeNow(); });
}

bool LanHost::isClosed() const
{
    return state_->closed;
}

quint16 LanHost::port() const
{
    return state_->port;
}

const QString &LanHost::path() const
{
    return state_->options.path;
}

qsizetype LanHost::requestsInProgress() const
{
    return state_->handling + qsizetype(state_->pending.size());
}

qsizetype LanHost::trackedConnections() const
{
    const State &s = *state_;
    // The per-address counters are included, so a single waiting connection counts as two; zero
    // means that these tables are all empty.
    return qsizetype(s.pending.size() + s.pendingPerAddress.size() + s.handshaking.size() + s.streaming.size());
}

QStringList LanHost::systemAddresses(bool linkLocal)
{
    QStringList out;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &entry : interfaces) {
        if (!entry.flags().testFlag(QNetworkInterface::IsUp) || !isLanInterface(entry.name())) {
            continue;
        }
        for (const QNetworkAddressEntry &address : entry.addressEntries()) {
            // Link-local means 169.254.x.x or fe80::. Even when listed, the fe80:: ones are
            // dropped in refreshNow, as they do not count as private there.
            if (address.ip().isLinkLocal() && !linkLocal) {
                continue;
            }
            out.push_back(address.ip().toString());
        }
    }
    return out;
}

} // namespace wendl
