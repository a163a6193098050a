/*
 * Runs one end of a WebSocket over a TCP socket that it owns. On the joining side upgrade() has to
 * be accepted before start(); it leaves any bytes that followed the answer in early_, which
 * start() reads first. From then on socket signals drive readFrames(), which puts the bytes
 * through reader_ and hands the events to readEvents() to be delivered or answered. finish()
 * reports the end of the stream at most once, and a null socket_ marks a connection dropped from
 * this side.
 */
#include "lan/hotspot_websocket_client.h"

#include "core/async.h"
#include "core/errors.h"
#include "crypto/random.h"

#include <QTcpSocket>

#include <algorithm>

namespace wendl {

// The reader expects the opposite side's frames, so a client end refuses masked frames and a
// server end refuses unmasked ones.
HotspotWebSocketClient::HotspotWebSocketClient(std::unique_ptr<QTcpSocket> socket, Role role)
    : socket_(std::move(socket)), role_(role),
      reader_(role == Role::client ? HotspotFrameReader::Sender::server : HotspotFrameReader::Sender::client)
{
}

HotspotWebSocketClient::~HotspotWebSocketClient()
{
    if (socket_) {
        // Detached first, since abort() can emit disconnected() and would then call back into an
        // object being destroyed.
        socket_->disconnect(this);
        socket_->abort();
    }
}

QCoro::Task<> HotspotWebSocketClient::upgrade(QString hostAndPort, QString path)
{
    const QByteArray key = crypto::randomBytes(16);
    HotspotUpgradeAnswer answer(key);
    socket_->write(hotspot_websocket::upgradeRequest(hostAndPort, path, key));
    for (;;) {
        if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
            raise<StateError>(socket_ ? "Hotspot connection failed" : "Hotspot closed");
        }
        if (socket_->bytesAvailable() > 0) {
            const auto status = answer.feed(socket_->readAll());
            if (status == HotspotUpgradeAnswer::Status::refused) {
                raise<FormatError>("Invalid hotspot upgrade");
            }
            if (status == HotspotUpgradeAnswer::Status::accepted) {
                early_ = answer.takeRest();
                co_return;
            }
            continue;
        }
        Completer<void> woken;
        // Several signals can fire for one wait, such as errorOccurred and then disconnected, so
        // only the first completes it.
        wake_ = [woken]() mutable {
            if (!woken.isCompleted()) {
                woken.complete();
            }
        };
        const auto readable = connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { wake_(); });
        const auto gone = connect(socket_.get(), &QTcpSocket::disconnected, this, [this] { wake_(); });
        const auto failed = connect(socket_.get(), &QTcpSocket::errorOccurred, this, [this] { wake_(); });
        const Future<void> step = woken.future();
        co_await step;
        // Each pass makes its own connections. Left in place they would add up and, after the
        // upgrade, call an empty wake_.
        disconnect(readable);
        disconnect(gone);
        disconnect(failed);
        wake_ = nullptr;
    }
}

void HotspotWebSocketClient::abort()
{
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        // Reset before the wake, so that the resumed upgrade() finds no socket and raises "Hotspot
        // closed" rather than "Hotspot connection failed".
        socket_.reset();
    }
    if (wake_) {
        wake_();
    }
}

void HotspotWebSocketClient::start(Handlers handlers)
{
    handlers_ = std::move(handlers);
    if (!socket_) {
        finish(QStringLiteral("Hotspot link closed"));
        return;
    }
    connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { readFrames(); });
    connect(socket_.get(), &QTcpSocket::disconnected, this, [this] { finish({}); });
    // Bytes that have already arrived would otherwise wait for the next readyRead.
    readFrames();
}

void HotspotWebSocketClient::readFrames()
{
    if (ended_ || !socket_) {
        return;
    }
    if (!early_.isEmpty()) {
        const QByteArray early = std::exchange(early_, {});
        if (!readEvents(reader_.feed(early))) {
            return;
        }
    }
    readEvents(reader_.feed(socket_->readAll()));
}

bool HotspotWebSocketClient::readEvents(std::vector<HotspotFrameReader::Event> events)
{
    for (HotspotFrameReader::Event &event : events) {
        switch (event.kind) {
        case HotspotFrameReader::Kind::message:
            if (handlers_.message) {
                handlers_.message(std::move(event.payload));
            }
            break;
        case HotspotFrameReader::Kind::ping:
            send(0xA, event.payload);
            break;
        case HotspotFrameReader::Kind::close:
            // Answered before finish(), whose handler may drop the connection.
            send(0x8, hotspot_websocket::closeAnswer(event.payload));
            finish({});
            hangUpAsServer();
            break;
        case HotspotFrameReader::Kind::text: // not passed on under the hotspot bounds
        case HotspotFrameReader::Kind::oversized:
        case HotspotFrameReader::Kind::failed:
            send(0x8, QByteArray("\x03\xea", 2)); // 1002, protocol error
            finish(QStringLiteral("Invalid hotspot frame"));
            hangUpAsServer();
            break;
        }
        // A handler may have called close() or abort(); the remaining events are then dropped.
        if (ended_ || !socket_) {
            return false;
        }
    }
    return true;
}

void HotspotWebSocketClient::hangUpAsServer()
{
    // The server ends the TCP connection once its close frame is out (RFC 6455, 7.1.1).
    if (role_ == Role::server && socket_) {
        socket_->disconnectFromHost();
    }
}

void HotspotWebSocketClient::send(std::uint8_t opcode, const QByteArray &payload)
{
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
        hotspot_websocket::writeFrame(*socket_, role_ == Role::client ? &masks_ : nullptr, opcode, payload);
    }
}

void HotspotWebSocketClient::sendBinary(const QByteArray &payload)
{
    send(0x2, payload);
}

void HotspotWebSocketClient::close()
{
    if (socket_) {
        send(0x8, QByteArray("\x03\xe8", 2)); // 1000, normal closure
        // abort() discards unsent data, so the close frame is pushed out first.
        socket_->flush();
        socket_->disconnect(this);
        socket_->abort();
        socket_.reset();
    }
    finish({});
}

void HotspotWebSocketClient::finish(const QString &error)
{
    // A received close is usually followed by disconnected(), and that second call stops here.
    if (ended_) {
        return;
    }
    ended_ = true;
    if (handlers_.ended) {
        handlers_.ended(error);
    }
}

} // namespace wendl
