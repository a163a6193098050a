/*
 * Carries the LAN link's messages through two implementations of one interface: frames written and
 * read here over a plain TCP socket, and Qt's QWebSocket. In the framed one, readable() passes
 * incoming bytes to the upgrade answer while connecting and to the frame reader afterwards, and
 * handle() turns the reader's events into signals, a pong or a close. state_, stopped_ and ended_
 * steer this path: closeWith() stops the reading and sends the close frame, and finish() reports
 * the end once. A slot may delete the socket during a signal, so readable() checks a QPointer
 * before it goes on.
 */
#include "lan/lan_web_socket.h"

#include "crypto/random.h"
#include "lan/hotspot_websocket_codec.h"

#include <QPointer>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QWebSocket>

#include <optional>

namespace wendl {

namespace {

using hotspot_websocket::opBinary;
using hotspot_websocket::opClose;
using hotspot_websocket::opPong;
// A close frame's reason fits its 125 bytes beside the code.
constexpr qsizetype maxCloseReason = 123;

// Puts the code into two bytes, high byte first, and the UTF-8 reason after them. Code 1002 is
// 0x03EA and gives 03 EA; an empty reason leaves just these two bytes.
QByteArray closePayload(int code, const QString &reason)
{
    QByteArray payload(2, Qt::Uninitialized);
    payload[0] = char((code >> 8) & 0xFF);
    payload[1] = char(code & 0xFF);
    payload += reason.toUtf8().left(maxCloseReason);
    return payload;
}

// The WebSocket framed here over a TCP socket: a client masks each frame with four fresh random
// bytes, a server reads the client's masked frames and unmasks them as it copies them out.
class FramedLanWebSocket final : public LanWebSocket {
public:
    // The role decides whether outgoing frames are masked, whose frames the reader expects and
    // whether open() does anything.
    enum class Role { client, server };

    // A socket handed in is past its upgrade request, so a connected one starts in ConnectedState
    // and its bytes go straight to the frame reader. A client passes null and gets its socket in
    // open().
    FramedLanWebSocket(std::unique_ptr<QTcpSocket> socket, Role role)
        : socket_(std::move(socket)), role_(role),
          reader_(role == Role::client ? HotspotFrameReader::Sender::server : HotspotFrameReader::Sender::client,
                  HotspotFrameReader::Bounds{hotspot_websocket::maxMessageBytes, true, true, true})
    {
        if (socket_) {
            // The unique_ptr is the owner; a QObject parent left in place would delete the socket
            // a second time.
            socket_->setParent(nullptr);
            wire();
            if (socket_->state() == QAbstractSocket::ConnectedState) {
                state_ = QAbstractSocket::ConnectedState;
            }
        }
    }

    ~FramedLanWebSocket() override
    {
        if (socket_) {
            // Disconnected first, because abort() changes the socket's state and would otherwise
            // call finish() and emit from an object being destroyed.
            socket_->disconnect(this);
            socket_->abort();
        }
    }

    // Reads what the socket already holds once the caller has had its turn to listen.
    void readSoon()
    {
        // Bytes that arrived before wire() connected readyRead may bring no further signal, so
        // they need a read of their own. The queued call runs from the event loop and is dropped
        // if this object is deleted first.
        QMetaObject::invokeMethod(this, [this] { readable(); }, Qt::QueuedConnection);
    }

    void open(const QUrl &uri) override
    {
        // A client opens once: a second call, or a call on the server side, has no effect.
        if (role_ != Role::client || socket_) {
            return;
        }
        socket_ = std::make_unique<QTcpSocket>();
        // A limit set before open() had no socket to go to and was kept in readBuffer_ until now.
        if (readBuffer_) {
            socket_->setReadBufferSize(*readBuffer_);
        }
        wire();
        const QString host = uri.host();
        const quint16 port = quint16(uri.port(80));
        // An IPv6 host needs brackets to keep its colons apart from the port's: host fe80::1 with
        // port 8080 becomes [fe80::1]:8080.
        hostAndPort_ = (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
                       QLatin1Char(':') + QString::number(port);
        resource_ = uri.path(QUrl::FullyEncoded);
        if (resource_.isEmpty()) {
            resource_ = QStringLiteral("/");
        }
        if (uri.hasQuery()) {
            resource_ += QLatin1Char('?') + uri.query(QUrl::FullyEncoded);
        }
        // A TCP connection alone does not make this socket connected: state_ stays ConnectingState
        // until readable() has accepted the server's answer.
        connect(socket_.get(), &QTcpSocket::connected, this, [this] { sendUpgrade(); });
        state_ = QAbstractSocket::ConnectingState;
        socket_->connectToHost(host, port);
    }

    QAbstractSocket::SocketState state() const override { return state_; }

    void setMaxMessageSize(qsizetype bytes) override { reader_.setMaxMessageBytes(bytes); }

    void setReadBufferSize(qint64 bytes) override
    {
        readBuffer_ = bytes;
        if (socket_) {
            socket_->setReadBufferSize(bytes);
        }
    }

    void sendBinary(const QByteArray &message) override
    {
        // In any other state the message is dropped without an error, so a caller that must not
        // lose it waits for `connected`.
        if (state_ == QAbstractSocket::ConnectedState) {
            send(opBinary, message);
        }
    }

    qint64 bytesToWrite() const override { return socket_ ? socket_->bytesToWrite() : 0; }

    int closeCode() const override { return closeCode_; }

    void close(int code, const QString &reason) override
    {
        switch (state_) {
        case QAbstractSocket::ConnectedState:
            closeWith(code, closePayload(code, reason));
            return;
        case QAbstractSocket::UnconnectedState:
        case QAbstractSocket::ClosingState:
            return;
        default:
            // Before the upgrade is accepted no close frame can be sent, so the attempt is dropped
            // and closeCode() keeps its earlier value.
            abort();
            return;
        }
    }

    void abort() override
    {
        if (socket_) {
            socket_->abort();
        }
        // Needed beside the stateChanged handler: without a socket, or with one already
        // unconnected, no state change comes to report the end. If the handler did run, ended_
        // makes this call a no-op.
        finish();
    }

private:
    void wire()
    {
        connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { readable(); });
        connect(socket_.get(), &QTcpSocket::bytesWritten, this, [this] { Q_EMIT bytesWritten(); });
        connect(socket_.get(), &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState next) {
            if (next == QAbstractSocket::UnconnectedState) {
                finish();
            }
        });
    }

    void sendUpgrade()
    {
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        const QByteArray key = crypto::randomBytes(16);
        // Set before the request is written, since the answer is checked against this key and
        // readable() ignores bytes that come while connecting without it.
        answer_.emplace(key);
        socket_->write(hotspot_websocket::upgradeRequest(hostAndPort_, resource_, key));
    }

    void readable()
    {
        // After a close or the end, late readyRead signals and the queued call from readSoon()
        // stop here.
        if (!socket_ || ended_ || stopped_) {
            return;
        }
        QByteArray bytes = socket_->readAll();
        if (state_ == QAbstractSocket::ConnectingState) {
            if (!answer_) {
                return;
            }
            const HotspotUpgradeAnswer::Status status = answer_->feed(bytes);
            // An answer may arrive in pieces; answer_ keeps what it was fed and continues with the
            // next read.
            if (status == HotspotUpgradeAnswer::Status::needMore) {
                return;
            }
            if (status == HotspotUpgradeAnswer::Status::refused) {
                abort();
                return;
            }
            // The server may send its first frames right behind the answer, in the same read. They
            // are taken out before answer_ is reset and go to the frame reader below.
            bytes = answer_->takeRest();
            answer_.reset();
            state_ = QAbstractSocket::ConnectedState;
            QPointer<FramedLanWebSocket> self(this);
            Q_EMIT connected();
            // A slot of `connected` may have deleted this object or closed it; in both cases the
            // remaining bytes are not read.
            if (!self || state_ != QAbstractSocket::ConnectedState) {
                return;
            }
        }
        if (bytes.isEmpty()) {
            return;
        }
        QPointer<FramedLanWebSocket> self(this);
        for (HotspotFrameReader::Event &event : reader_.feed(bytes)) {
            handle(event);
            // One read can hold several frames. Those behind a close are dropped, and after a
            // deletion no member may be touched.
            if (!self || stopped_ || ended_) {
                return;
            }
        }
    }

    void handle(HotspotFrameReader::Event &event)
    {
        using Kind = HotspotFrameReader::Kind;
        switch (event.kind) {
        case Kind::message:
            Q_EMIT binaryMessage(event.payload);
            return;
        case Kind::text: {
            // The flag keeps a leading byte order mark in the text instead of stripping it.
            QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
            const QString text = decoder(event.payload);
            if (decoder.hasError()) {
                closeWith(invalidText, closePayload(invalidText, {}));
                return;
            }
            Q_EMIT textMessage(text);
            return;
        }
        case Kind::ping:
            send(opPong, event.payload);
            return;
        case Kind::close: {
            // The peer's code is answered with the same code, one no close may carry with 1002.
            const QByteArray answer = hotspot_websocket::closeAnswer(event.payload);
            // The code is read back from the answer's first two bytes: 03 E8 gives 3 * 256 + 232 =
            // 1000. The cast to an unsigned byte matters where char is signed, since E8 would
            // count as -24. An empty answer carries no code and is recorded as 1000.
            closeWith(answer.isEmpty() ? normalClosure
                                       : (int(std::uint8_t(answer[0])) << 8) | int(std::uint8_t(answer[1])),
                      answer);
            return;
        }
        case Kind::oversized:
            closeWith(tooMuchData, closePayload(tooMuchData, {}));
            return;
        case Kind::failed:
            closeWith(protocolError, closePayload(protocolError, {}));
            return;
        }
    }

    void send(std::uint8_t opcode, const QByteArray &payload)
    {
        // Asks the TCP socket and not state_, so that the close frame and pongs depend on the
        // connection itself. A null mask source makes the server's frames go out unmasked.
        if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
            hotspot_websocket::writeFrame(*socket_, role_ == Role::client ? &masks_ : nullptr, opcode, payload);
        }
    }

    // Sends one close frame (the first close only) and ends the connection once it is written.
    void closeWith(int code, const QByteArray &payload)
    {
        if (stopped_) {
            return;
        }
        // Set before anything is sent, so a second close, from either side, neither sends another
        // frame nor replaces closeCode_.
        stopped_ = true;
        closeCode_ = code;
        send(opClose, payload);
        state_ = QAbstractSocket::ClosingState;
        if (socket_) {
            // Written now: the owner may drop the socket right after closing it.
            socket_->flush();
            // Closes once pending bytes are written. With nothing pending the socket can become
            // unconnected within this call, so `disconnected` may be emitted before closeWith()
            // returns.
            socket_->disconnectFromHost();
        }
    }

    void finish()
    {
        if (ended_) {
            return;
        }
        // The flags and the state change before the signal, so a slot that asks state() sees
        // UnconnectedState and one that calls abort() causes no second `disconnected`.
        ended_ = true;
        stopped_ = true;
        state_ = QAbstractSocket::UnconnectedState;
        Q_EMIT disconnected();
    }

    std::unique_ptr<QTcpSocket> socket_;
    Role role_;
    HotspotFrameReader reader_;
    hotspot_websocket::MaskSource masks_;
    std::optional<HotspotUpgradeAnswer> answer_;
    // The limit last asked for; empty leaves the socket's own default.
    std::optional<qint64> readBuffer_;
    QString hostAndPort_;
    QString resource_;
    // The WebSocket's state, which lags behind the TCP socket's during the upgrade and runs ahead
    // of it once a close is sent.
    QAbstractSocket::SocketState state_ = QAbstractSocket::UnconnectedState;
    int closeCode_ = normalClosure;
    bool stopped_ = false; // a close was sent or received: nothing more is read
    bool ended_ = false;
};

// Qt's WebSocket behind the same face.
class QtLanWebSocket final : public LanWebSocket {
public:
    explicit QtLanWebSocket(QWebSocket *socket) : socket_(socket)
    {
        // Makes the QWebSocket a child that is deleted with this object. socket_ is a QPointer and
        // turns null if it is deleted earlier.
        socket->setParent(this);
        connect(socket, &QWebSocket::connected, this, &LanWebSocket::connected);
        connect(socket, &QWebSocket::disconnected, this, &LanWebSocket::disconnected);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &LanWebSocket::binaryMessage);
        connect(socket, &QWebSocket::textMessageReceived, this, &LanWebSocket::textMessage);
        // Qt's signal carries a byte count that this interface leaves out.
        connect(socket, &QWebSocket::bytesWritten, this, [this] { Q_EMIT bytesWritten(); });
    }

    ~QtLanWebSocket() override
    {
        if (socket_) {
            // Cut off before abort(), so its `disconnected` is not passed on from a half-destroyed
            // object.
            socket_->disconnect(this);
            socket_->abort();
        }
    }

    void open(const QUrl &uri) override { socket_->open(uri); }
    QAbstractSocket::SocketState state() const override
    {
        return socket_ ? socket_->state() : QAbstractSocket::UnconnectedState;
    }
    void setMaxMessageSize(qsizetype bytes) override
    {
        // The frame limit refuses an oversized frame at its header; the message limit alone would
        // let one frame be buffered whole first.
        socket_->setMaxAllowedIncomingFrameSize(quint64(bytes));
        socket_->setMaxAllowedIncomingMessageSize(quint64(bytes));
    }
    void setReadBufferSize(qint64 bytes) override { socket_->setReadBufferSize(bytes); }
    void sendBinary(const QByteArray &message) override { socket_->sendBinaryMessage(message); }
    qint64 bytesToWrite() const override { return socket_ ? socket_->bytesToWrite() : 0; }
    int closeCode() const override { return socket_ ? int(socket_->closeCode()) : normalClosure; }
    void close(int code, const QString &reason) override
    {
        if (socket_) {
            socket_->close(QWebSocketProtocol::CloseCode(code), reason);
        }
    }
    void abort() override
    {
        if (socket_) {
            socket_->abort();
        }
    }

private:
    QPointer<QWebSocket> socket_;
};

} // namespace

LanWebSocket *LanWebSocket::client(const QUrl &uri)
{
    // Only the plain scheme can be framed here, as the framed socket runs over unencrypted TCP;
    // "wss" goes to Qt's client. The result has no parent, so the caller owns it.
    if (uri.scheme() == QLatin1String("ws")) {
        return new FramedLanWebSocket(nullptr, FramedLanWebSocket::Role::client);
    }
    return new QtLanWebSocket(new QWebSocket);
}

LanWebSocket *LanWebSocket::answer(std::unique_ptr<QTcpSocket> socket, QByteArrayView key)
{
    // The answer must be the first bytes the client gets, so it is written before the wrapper
    // exists and could send a frame. `socket` must not be null.
    socket->write(hotspot_websocket::upgradeAnswer(key));
    auto *upgraded = new FramedLanWebSocket(std::move(socket), FramedLanWebSocket::Role::server);
    // The client may have sent frames already; reading them is put off until the caller has
    // connected its slots.
    upgraded->readSoon();
    return upgraded;
}

LanWebSocket *LanWebSocket::wrap(QWebSocket *socket)
{
    return new QtLanWebSocket(socket);
}

} // namespace wendl
