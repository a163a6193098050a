#pragma once

// One end of a hotspot WebSocket over a TCP socket that is already connected. The joining side's
// client (its socket may already carry the proxy's preface): the upgrade with its accept check,
// masked binary frames out, and the server's frames read against the message bound; Qt's own
// client can neither bind a source address nor start on a socket already written to. The hosting
// side's server, on a socket whose upgrade was answered: unmasked frames out, and the client's
// masked frames read against the same bound and unmasked a word at a time.

#include "lan/hotspot_websocket_codec.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

namespace wendl {

class HotspotWebSocketClient : public QObject {
    Q_OBJECT

public:
    struct Handlers {
        std::function<void(QByteArray)> message;
        // The stream failed ("Invalid hotspot frame") or ended (an empty error).
        std::function<void(QString error)> ended;
    };

    enum class Role { client, server };

    // Owns the socket from now on.
    explicit HotspotWebSocketClient(std::unique_ptr<QTcpSocket> socket, Role role = Role::client);
    ~HotspotWebSocketClient() override;

    // Sends the upgrade for `path` and waits for its answer: FormatError "Invalid hotspot upgrade"
    // for a refused answer; StateError "Hotspot connection failed" when the socket ends first.
    // `stopped` ends the wait with StateError "Hotspot closed".
    QCoro::Task<> upgrade(QString hostAndPort, QString path);
    // Fails a waiting upgrade with "Hotspot closed" and drops the connection.
    void abort();
    // From now on frames are read and passed on; frames that came with the answer go first.
    void start(Handlers handlers);
    void sendBinary(const QByteArray &payload);
    // What the socket still has to write; none once the connection is gone.
    QTcpSocket *socket() const { return socket_.get(); }
    // Sends a close frame and drops the connection.
    void close();

private:
    void readFrames();
    // Acts on the events read; false once the stream ended.
    bool readEvents(std::vector<HotspotFrameReader::Event> events);
    void send(std::uint8_t opcode, const QByteArray &payload);
    void finish(const QString &error);
    void hangUpAsServer();

    std::unique_ptr<QTcpSocket> socket_;
    Role role_;
    hotspot_websocket::MaskSource masks_;
    HotspotFrameReader reader_;
    QByteArray early_;
    Handlers handlers_;
    std::function<void()> wake_;
    bool ended_ = false;
};

} // namespace wendl
