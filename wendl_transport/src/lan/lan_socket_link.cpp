/*
 * Adapts a WebSocket to what a session needs: a stream of incoming messages, a writer that waits
 * when the socket falls behind, and a close that works in any socket state. Socket signals feed
 * received(), ended() and releaseWriter(). The first message gets a separate future, so admission
 * can look at it before a session exists, and it still goes into the stream for that session to
 * read. Whichever way the link ends, a pending first message is failed and a waiting writer
 * released, so neither hangs.
 */
#include "lan/lan_socket_link.h"

#include "core/errors.h"
#include "lan/lan_web_socket.h"

namespace wendl {

namespace {

// A free coroutine, so the pointer and the frame live in its own state. A lambda coroutine would
// read its captures from the lambda object, which may be gone after a suspension.
QCoro::Task<> writeTo(QPointer<LanSocketLink> link, QByteArray frame)
{
    if (!link) {
        raise<StateError>("Link closed");
    }
    co_await link->write(std::move(frame));
}

} // namespace

LanSocketLink::LanSocketLink(QWebSocket *socket, bool connecting, QObject *parent)
    : LanSocketLink(LanWebSocket::wrap(socket), connecting, parent)
{
}

LanSocketLink::LanSocketLink(LanWebSocket *socket, bool connecting, QObject *parent)
    : QObject(parent), socket_(socket)
{
    socket->setParent(this);
    // A frame declaring more than the message limit is refused at its header instead of being
    // buffered whole before the limit applies.
    socket->setMaxMessageSize(maxFirstMessage);
    socket->setReadBufferSize(readBufferBytes);
    connect(socket, &LanWebSocket::binaryMessage, this,
            [this](const QByteArray &message) { received(message, message.size()); });
    connect(socket, &LanWebSocket::textMessage, this,
            [this](const QString &message) { received(message, message.size()); });
    connect(socket, &LanWebSocket::disconnected, this, [this] { ended(); });
    connect(socket, &LanWebSocket::bytesWritten, this, [this] {
        if (socket_ && socket_->bytesToWrite() <= maxQueuedWrite) {
            releaseWriter();
        }
    });
    // A socket already closed may have sent its disconnected signal before the connection above
    // was made, so the end is reported here. A connecting client is also unconnected at first and
    // must not be taken for closed.
    if (!connecting && socket->state() == QAbstractSocket::UnconnectedState) {
        ended();
    }
}

LanSocketLink::~LanSocketLink()
{
    releaseWriter();
    if (socket_) {
        // Disconnected first, so that the abort cannot call ended() on an object being destroyed.
        socket_->disconnect(this);
        socket_->abort();
    }
}

// Call it before the first message arrives: received() settles only a completer that exists at
// that moment. Repeated calls share one future, and a link already cancelled or ended gives a
// failed one.
Future<SessionLinkMessage> LanSocketLink::firstMessage()
{
    if (!first_) {
        first_.emplace();
        if (cancelled_) {
            first_->fail(StateError(QStringLiteral("Admission cancelled")));
        } else if (incoming.isEnded()) {
            first_->fail(StateError(QStringLiteral("Connection closed")));
        }
    }
    return first_->future();
}

void LanSocketLink::received(SessionLinkMessage message, qsizetype size)
{
    if (cancelled_) {
        return;
    }
    if (!sawFirst_) {
        sawFirst_ = true;
        // 65536 passes and 65537 closes the socket with 1009. Only the first message is measured
        // here; later ones fall under the socket's own limit, which admitted() raises.
        if (size > maxFirstMessage) {
            if (first_ && !first_->isCompleted()) {
                first_->fail(FormatError(QStringLiteral("Invalid session frame size")));
            }
            closeSocket(1009);
            return;
        }
        if (first_ && !first_->isCompleted()) {
            first_->complete(message);
        }
    }
    incoming.push(message);
}

void LanSocketLink::releaseWriter()
{
    if (drained_) {
        // Moved out and cleared before completing, because the resumed writer may call write()
        // again and needs an empty slot for its next wait.
        Completer<void> waiting = std::move(*drained_);
        drained_.reset();
        waiting.complete();
    }
}

void LanSocketLink::ended()
{
    releaseWriter();
    if (first_ && !first_->isCompleted()) {
        // The socket closes with 1009 ("too much data") when a message passes the size limit.
        const bool oversized = socket_ && socket_->closeCode() == LanWebSocket::tooMuchData;
        if (oversized) {
            first_->fail(FormatError(QStringLiteral("Invalid session frame size")));
        } else {
            first_->fail(StateError(QStringLiteral("Connection closed")));
        }
    }
    incoming.end();
}

// Stops delivery but leaves the socket open; the caller closes it separately. Messages arriving
// afterwards are dropped in received().
void LanSocketLink::cancel()
{
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    if (first_ && !first_->isCompleted()) {
        first_->fail(StateError(QStringLiteral("Admission cancelled")));
    }
    incoming.end();
}

void LanSocketLink::admitted()
{
    if (socket_) {
        socket_->setMaxMessageSize(maxSessionMessage);
    }
}

QCoro::Task<> LanSocketLink::write(QByteArray frame)
{
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        raise<StateError>("Link closed");
    }
    socket_->sendBinary(frame);
    // With 262144 bytes queued the write returns at once; with 262145 it waits for
    // releaseWriter(). A socket that closes also releases the wait, without an error, and the next
    // write then raises "Link closed".
    if (socket_->bytesToWrite() <= maxQueuedWrite) {
        co_return;
    }
    // One write at a time reaches here: the session writes in order.
    if (!drained_) {
        drained_.emplace();
    }
    const Future<void> drained = drained_->future();
    co_await drained;
}

std::function<QCoro::Task<>(QByteArray frame)> LanSocketLink::writer()
{
    return [link = QPointer<LanSocketLink>(this)](QByteArray frame) { return writeTo(link, std::move(frame)); };
}

void LanSocketLink::closeSocket(int code, const QString &reason)
{
    if (!socket_) {
        return;
    }
    switch (socket_->state()) {
    case QAbstractSocket::UnconnectedState:
    case QAbstractSocket::ClosingState:
        return;
    case QAbstractSocket::ConnectedState:
        socket_->close(code, reason);
        return;
    default:
        // Not open yet: there is no one to send a close frame to (writing it would reach a
        // socket that is still connecting), so the attempt is dropped.
        socket_->abort();
        // An attempt that never opened may end without a disconnected signal, so the end is
        // reported here unless it has been already. The pointer is tested again because the abort
        // runs signal handlers.
        if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState && !incoming.isEnded()) {
            ended();
        }
        return;
    }
}

bool LanSocketLink::isConnected() const
{
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

} // namespace wendl
