#pragma once

// One WebSocket of the LAN link as its session link uses it: binary and text messages in, binary
// messages out, a bound on incoming messages, and a close with a code and a reason.

#include <QAbstractSocket>
#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QTcpSocket;
class QWebSocket;

namespace wendl {

class LanWebSocket : public QObject {
    Q_OBJECT

public:
    // The close code of a socket that closed without one of its own.
    static constexpr int normalClosure = 1000;
    static constexpr int protocolError = 1002;
    static constexpr int invalidText = 1007;
    static constexpr int tooMuchData = 1009;

    // A client for `uri`, not open yet: "ws" framed here (a word at a time), any other scheme
    // Qt's client.
    static LanWebSocket *client(const QUrl &uri);
    // The server side of a TCP socket whose upgrade request carried `key` and was read off but not
    // answered: the answer is written and the client's frames are read here.
    static LanWebSocket *answer(std::unique_ptr<QTcpSocket> socket, QByteArrayView key);
    // Qt's socket, owned from now on.
    static LanWebSocket *wrap(QWebSocket *socket);

    using QObject::QObject;

    // A client only: connects and upgrades; `connected` once the server's answer is accepted.
    virtual void open(const QUrl &uri) = 0;
    virtual QAbstractSocket::SocketState state() const = 0;
    // Refuses a longer message (close code 1009) at the header of the frame that passes it.
    virtual void setMaxMessageSize(qsizetype bytes) = 0;
    virtual void setReadBufferSize(qint64 bytes) = 0;
    virtual void sendBinary(const QByteArray &message) = 0;
    virtual qint64 bytesToWrite() const = 0;
    // The code of the close sent or received; 1000 before either.
    virtual int closeCode() const = 0;
    // Sends a close frame and ends the connection; an unopened socket is dropped.
    virtual void close(int code, const QString &reason) = 0;
    virtual void abort() = 0;

Q_SIGNALS:
    void connected();
    void disconnected();
    void binaryMessage(const QByteArray &message);
    void textMessage(const QString &message);
    void bytesWritten();
};

} // namespace wendl
