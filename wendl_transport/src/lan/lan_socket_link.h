#pragma once

#include "core/async.h"
#include "session/session_incoming.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace wendl {

class LanWebSocket;

// One WebSocket as a session link: binary and text messages in arrival order on `incoming`, the
// end when the socket closes. Owns the socket.
class LanSocketLink : public QObject {
    Q_OBJECT

public:
    // The longest first message of an incoming socket (its admission frame); the socket refuses a
    // longer frame at its header, before buffering it.
    static constexpr qsizetype maxFirstMessage = 65536;
    // Header and the largest payload of one session frame.
    static constexpr qsizetype maxSessionMessage = 65543;
    // Bytes the socket buffers ahead of the session: a few whole WebSocket frames at that limit,
    // each with its longest header (14 bytes).
    static constexpr qint64 readBufferBytes = 4 * (maxSessionMessage + 14);
    // Bytes a write may leave queued in the socket; beyond them it completes once the socket has
    // written them down to this, so a fast writer reuses a few buffers instead of queueing all.
    static constexpr qint64 maxQueuedWrite = 256 * 1024;

    // `connecting`: a client socket that has not opened yet.
    explicit LanSocketLink(LanWebSocket *socket, bool connecting = false, QObject *parent = nullptr);
    // Qt's socket.
    explicit LanSocketLink(QWebSocket *socket, bool connecting = false, QObject *parent = nullptr);
    ~LanSocketLink() override;

    SessionIncoming incoming;

    // The first message, as the admission reads it; watching starts here. FormatError "Invalid
    // session frame size", StateError "Connection closed" or "Admission cancelled".
    Future<SessionLinkMessage> firstMessage();
    // Fails a pending first message with "Admission cancelled" and ends the stream. Once.
    void cancel();
    // The session was admitted: messages up to a whole session frame may arrive.
    void admitted();

    // Queues one binary message; waits while more than maxQueuedWrite bytes are queued.
    QCoro::Task<> write(QByteArray frame);
    // write() for a holder that may outlive the link: StateError "Link closed" once it is gone.
    std::function<QCoro::Task<>(QByteArray frame)> writer();
    // Closes the socket (normal closure, or `code` and `reason`); later calls do nothing.
    void closeSocket(int code = 1000, const QString &reason = {});
    bool isConnected() const;

private:
    void received(SessionLinkMessage message, qsizetype size);
    void ended();
    void releaseWriter();

    QPointer<LanWebSocket> socket_;
    std::optional<Completer<SessionLinkMessage>> first_;
    std::optional<Completer<void>> drained_; // a write waiting for the queue to go down
    bool sawFirst_ = false;
    bool cancelled_ = false;
};

} // namespace wendl
