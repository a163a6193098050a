// The LAN link's own WebSocket framing: its reader's bounds, and each side against Qt's WebSocket
// client and server over loopback.

#include "lan/hotspot_websocket_codec.h"
#include "lan/lan_web_socket.h"
#include "lan_node.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <set>

using namespace wendl;
using namespace wendl::test;

namespace {

using Kind = HotspotFrameReader::Kind;

// A frame as a client sends it, with a fixed mask so that its bytes are the same in each run. The
// opcodes used here are 0x0 for a continuation, 0x1 for text, 0x2 for binary and 0x8 for close.
QByteArray masked(std::uint8_t opcode, const QByteArray &payload, bool fin = true)
{
    QByteArray frame = hotspot_websocket::clientFrame(opcode, payload, {0x51, 0xa2, 0x03, 0xf4});
    if (!fin) {
        // The top bit of the first byte marks the last fragment: 0x82 becomes 0x02, a binary
        // message still to be continued.
        frame[0] = char(frame[0] & 0x7f);
    }
    return frame;
}

// `bytes` in pieces of `sizes`, then the rest as one.
std::vector<QByteArray> cut(const QByteArray &bytes, const std::vector<qsizetype> &sizes)
{
    std::vector<QByteArray> pieces;
    qsizetype at = 0;
    for (const qsizetype size : sizes) {
        // mid() shortens a piece that runs past the end, and `at` may then lie beyond it, so both
        // checks keep empty pieces out. Twenty bytes with sizes 16 and 14 give pieces of 16 and 4
        // and no rest.
        if (at < bytes.size()) {
            pieces.push_back(bytes.mid(at, size));
            at += size;
        }
    }
    if (at < bytes.size()) {
        pieces.push_back(bytes.mid(at));
    }
    return pieces;
}

// Reads what a client sends, so the frames must be masked. A message may have 65536 bytes, counted
// over all its fragments.
HotspotFrameReader lanReader()
{
    return HotspotFrameReader(HotspotFrameReader::Sender::client,
                              HotspotFrameReader::Bounds{65536, true, true, true});
}

TEST(LanWebSocketTest, TheLanBoundsPassTextsAndEmptyMessagesAndTellAnOversizedOneApart)
{
    const QByteArray big(65536, 'b');
    // Each case is the whole input of one reader and the full list of events it must give. The
    // cuts leave just a header: 65537 bytes need a 64-bit length, so 2 + 8 + 4 mask bytes make 14,
    // while a one-byte fragment has 2 + 4 = 6. A text frame inside an unfinished binary message
    // fails because only a continuation may carry that message on.
    const struct {
        const char *name;
        QByteArray bytes;
        std::vector<Kind> kinds;
        std::vector<QByteArray> payloads;
    } cases[] = {
        {"a text in fragments", masked(0x1, "hel", false) + masked(0x0, "lo"), {Kind::text}, {"hello"}},
        {"an empty message", masked(0x2, ""), {Kind::message}, {""}},
        {"a binary message after a text", masked(0x1, "t") + masked(0x2, "b"), {Kind::text, Kind::message}, {"t", "b"}},
        {"a text inside a binary message", masked(0x2, "a", false) + masked(0x1, "t"), {Kind::failed}, {""}},
        {"a message at the bound", masked(0x2, big), {Kind::message}, {big}},
        // Only the header of the frame that passes the bound is sent: it is refused there.
        {"a frame over the bound", masked(0x2, big + "x").left(14), {Kind::oversized}, {""}},
        {"fragments over the bound", masked(0x2, big, false) + masked(0x0, "x").left(6), {Kind::oversized}, {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A reader remembers open fragments and failures, so each case gets its own.
        HotspotFrameReader reader = lanReader();
        std::vector<Kind> kinds;
        std::vector<QByteArray> payloads;
        for (const auto &event : reader.feed(c.bytes)) {
            kinds.push_back(event.kind);
            payloads.push_back(event.payload);
        }
        // The whole lists are compared, so an extra event fails the test as much as a missing one.
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(payloads, c.payloads);
    }

    // A raised bound holds from the next frame on.
    HotspotFrameReader reader = lanReader();
    const QByteArray longer(65543, 'l');
    // The new bound is 65536 + 7 = 65543. The first frame fills it exactly, and the second
    // declares 65544 and is refused at its header, though both arrive in one feed().
    reader.setMaxMessageBytes(longer.size());
    const auto events = reader.feed(masked(0x2, longer) + masked(0x2, longer + "x").left(14));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::message);
    EXPECT_EQ(events[0].payload, longer);
    EXPECT_EQ(events[1].kind, Kind::oversized);
}

TEST(LanWebSocketTest, LengthsThatWrapTheBoundOrSetTheTopBitAreRefusedHoweverTheBytesArrive)
{
    // Opens a message and leaves 65536 - 10 = 65526 bytes of the bound for its continuation.
    const QByteArray ten = masked(0x2, QByteArray(10, 't'), false);
    // The same four bytes as in masked(), for the frames written by hand.
    const QByteArray mask("\x51\xa2\x03\xf4", 4);
    const QByteArray rest = masked(0x0, QByteArray(65526, 'r'));
    // These headers are written out because a frame built from a real payload cannot declare a
    // false length. In the second byte, 0xff is the mask bit plus 127, so a 64-bit length follows,
    // and 0xfe is the mask bit plus 126, for a 16-bit one. Thus fe ff f7 declares 65527, one more
    // than the 65526 left. The byte arrays are given their sizes because a zero byte would
    // otherwise end the string.
    const struct {
        const char *name;
        QByteArray bytes;
        Kind kind;
    } cases[] = {
        // With the ten bytes before it, 2^64 - 8 wraps to 2.
        {"a continuation declaring 2^64 - 8",
         ten + QByteArray("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xf8", 10) + mask + "x", Kind::failed},
        {"a continuation declaring 2^64 - 1", ten + QByteArray("\x80\xff", 2) + QByteArray(8, '\xff') + mask + "x",
         Kind::failed},
        // The top bit of a 64-bit length must be 0: a protocol error, not an oversized message.
        {"a first frame declaring 2^63 + 5", QByteArray("\x82\xff\x80\0\0\0\0\0\0\x05", 10) + mask + "abcde",
         Kind::failed},
        {"a continuation filling what is left", ten + rest, Kind::message},
        {"a continuation one byte over what is left", ten + QByteArray("\x80\xfe\xff\xf7", 4) + mask + "x",
         Kind::oversized},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, a byte at a time, and cut after the first frame and after the next header.
        const std::vector<qsizetype> whole;
        // Parentheses matter: this is one entry of 1 for each byte, where braces would make a list
        // of two numbers.
        const std::vector<qsizetype> bytewise(c.bytes.size(), 1);
        // The first frame has 2 + 4 + 10 = 16 bytes, and a header with a 64-bit length and a mask
        // has 14. In the case without a first frame, the cut at 16 falls two bytes into the
        // payload.
        const std::vector<qsizetype> headers{ten.size(), 14};
        for (const std::vector<qsizetype> &sizes : {whole, bytewise, headers}) {
            SCOPED_TRACE(sizes.size());
            HotspotFrameReader reader = lanReader();
            std::vector<Kind> kinds;
            for (const QByteArray &piece : cut(c.bytes, sizes)) {
                for (const auto &event : reader.feed(piece)) {
                    kinds.push_back(event.kind);
                }
            }
            // One event in total, however the input was cut: pieces fed after a refusal must not
            // add another.
            EXPECT_EQ(kinds, std::vector<Kind>{c.kind});
        }
    }
}

// A loopback listener whose connections are answered as upgrades by our server side.
struct FramedServer {
    // Reads the upgrade request itself, then hands the TCP socket to LanWebSocket::answer with the
    // client's key. It keeps one connection: a new one replaces the socket before it.
    FramedServer()
    {
        listener.listen(QHostAddress::LocalHost);
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            QTcpSocket *tcp = listener.nextPendingConnection();
            QObject::connect(tcp, &QTcpSocket::readyRead, tcp, [this, tcp] {
                // Peeking leaves the bytes in the socket. A head that arrives in parts is looked
                // at again on the next readyRead, and frames that came along with it are not lost.
                const QByteArray head = tcp->peek(tcp->bytesAvailable());
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                // The header name with its colon and space is 19 characters long, so this is where
                // the key starts.
                const qsizetype keyAt = head.indexOf("Sec-WebSocket-Key: ") + 19;
                const QByteArray key = head.mid(keyAt, head.indexOf("\r\n", keyAt) - keyAt);
                // Takes the head and its blank line and nothing more; what follows belongs to the
                // WebSocket.
                tcp->read(end + 4);
                // This is QObject's disconnect, not a hang-up: it drops the signal connections, so
                // this handler does not run again on the frames.
                tcp->disconnect();
                // The listener is the socket's parent and would delete it too; from here the
                // unique_ptr must be the only owner.
                tcp->setParent(nullptr);
                socket.reset(LanWebSocket::answer(std::unique_ptr<QTcpSocket>(tcp), key));
                QObject::connect(socket.get(), &LanWebSocket::binaryMessage,
                                 [this](const QByteArray &message) { binary.push_back(message); });
                QObject::connect(socket.get(), &LanWebSocket::textMessage,
                                 [this](const QString &message) { texts.push_back(message); });
                QObject::connect(socket.get(), &LanWebSocket::disconnected, [this] { ended = true; });
            });
        });
    }
    QUrl uri() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(listener.serverPort())); }

    QTcpServer listener;
    std::unique_ptr<LanWebSocket> socket;
    std::vector<QByteArray> binary;
    std::vector<QString> texts;
    bool ended = false;
};

TEST(LanWebSocketTest, TheServerSideSpeaksWithQtsClient)
{
    FramedServer server;
    QWebSocket client;
    std::vector<QByteArray> received;
    QObject::connect(&client, &QWebSocket::binaryMessageReceived,
                     [&](const QByteArray &message) { received.push_back(message); });
    int pongs = 0;
    // The comparison adds 1 only if the pong carries the ping's own payload back.
    QObject::connect(&client, &QWebSocket::pong, [&](quint64, const QByteArray &payload) { pongs += payload == "p"; });
    // Sent at once on opening, so the first frames may come with the upgrade's head.
    QObject::connect(&client, &QWebSocket::connected, [&] {
        client.sendBinaryMessage("first");
        client.sendTextMessage(QStringLiteral("h\u00e9"));
    });
    client.open(server.uri());
    ASSERT_TRUE(spinUntil([&] { return server.binary.size() == 1 && server.texts.size() == 1; }));
    EXPECT_EQ(server.binary[0], "first");
    // The accented letter is two bytes in UTF-8, so a text decoded byte by byte would come out
    // different.
    EXPECT_EQ(server.texts[0], QStringLiteral("h\u00e9"));

    // Exactly the bound, which must pass in both directions.
    const QByteArray whole(65536, 'w');
    client.sendBinaryMessage(whole);
    client.ping("p");
    server.socket->sendBinary(whole);
    // An empty message is still a message and must reach the client as one.
    server.socket->sendBinary("");
    // The two directions and the pong have no order among themselves, so all three are waited for
    // together.
    ASSERT_TRUE(spinUntil([&] { return server.binary.size() == 2 && received.size() == 2 && pongs == 1; }));
    EXPECT_EQ(server.binary[1], whole);
    EXPECT_EQ(received, (std::vector<QByteArray>{whole, ""}));

    server.socket->close(4008, QStringLiteral("Session limit"));
    ASSERT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState && server.ended; }));
    EXPECT_EQ(int(client.closeCode()), 4008);
    EXPECT_EQ(client.closeReason(), QStringLiteral("Session limit"));
    // The side that closes reports the code it gave, not only the one it is sent.
    EXPECT_EQ(server.socket->closeCode(), 4008);
}

TEST(LanWebSocketTest, TheServerSideClosesWithTooMuchDataAtTheBound)
{
    FramedServer server;
    QWebSocket client;
    // One byte over the bound of 65536.
    QObject::connect(&client, &QWebSocket::connected, [&] { client.sendBinaryMessage(QByteArray(65537, 'o')); });
    client.open(server.uri());
    ASSERT_TRUE(spinUntil([&] { return server.ended; }));
    // No part of the refused message may be delivered.
    EXPECT_TRUE(server.binary.empty());
    EXPECT_EQ(server.socket->closeCode(), LanWebSocket::tooMuchData);
    ASSERT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    // The client knows the code as well, so a close frame reached it before the connection ended.
    EXPECT_EQ(int(client.closeCode()), LanWebSocket::tooMuchData);
}

// A close code as it stands in the frame, high byte first: 1002 is 0x03 0xea.
QByteArray codeBytes(int code)
{
    QByteArray bytes(2, Qt::Uninitialized);
    bytes[0] = char(code >> 8);
    bytes[1] = char(code & 0xff);
    return bytes;
}

TEST(LanWebSocketTest, ACloseIsAnsweredWithItsOwnCodeOnlyWhenACloseMayCarryIt)
{
    // Pairs of the close payload sent and the one expected back. A close without a code is
    // answered without one. A single byte cannot hold a code, which takes two, so it is answered
    // with 1002, a protocol error.
    std::vector<std::pair<QByteArray, QByteArray>> cases{{{}, {}}, {QByteArray(1, '\x03'), codeBytes(1002)}};
    for (const int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
        // The answer repeats the code alone, without the reason text.
        cases.emplace_back(codeBytes(code) + "bye", codeBytes(code));
    }
    // Never sent in a close (1005, 1006, 1015), reserved, or outside 1000 to 4999.
    for (const int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        cases.emplace_back(codeBytes(code) + "bye", codeBytes(1002));
    }
    for (const auto &[sent, answer] : cases) {
        SCOPED_TRACE(sent.toHex().toStdString());
        // A close ends the connection, so each case needs a new server and client.
        FramedServer server;
        RawWebSocketClient client(QStringLiteral("127.0.0.1"), server.listener.serverPort());
        ASSERT_TRUE(client.upgraded());
        client.send(masked(0x8, sent));
        // Waits for both ends: the client must have the whole answer, and the server must have
        // settled its close code.
        ASSERT_TRUE(spinUntil([&] { return client.ended && server.ended; }));
        EXPECT_EQ(client.closePayload(), answer);
        // The server reports the code of its answer, so a bad code sent shows as 1002 here, and a
        // close without one as a normal closure. The casts keep a byte such as 0xea from turning
        // negative where char is signed.
        const int code = answer.isEmpty() ? LanWebSocket::normalClosure
                                          : (std::uint8_t(answer[0]) << 8) | std::uint8_t(answer[1]);
        EXPECT_EQ(server.socket->closeCode(), code);
    }
}

TEST(LanWebSocketTest, TheClientSideSpeaksWithQtsServer)
{
    QWebSocketServer server(QString(), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QWebSocket *peer = nullptr;
    std::vector<QByteArray> atServer;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        // The server owns the connection and deletes it at the end of the test, so the plain
        // pointer needs no cleanup.
        peer->setParent(&server);
        QObject::connect(peer, &QWebSocket::binaryMessageReceived,
                         [&](const QByteArray &message) { atServer.push_back(message); });
    });
    std::unique_ptr<LanWebSocket> client(
        LanWebSocket::client(QUrl(QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(server.serverPort()))));
    std::vector<QByteArray> binary;
    std::vector<QString> texts;
    bool connected = false;
    bool ended = false;
    QObject::connect(client.get(), &LanWebSocket::connected, [&] { connected = true; });
    QObject::connect(client.get(), &LanWebSocket::disconnected, [&] { ended = true; });
    QObject::connect(client.get(), &LanWebSocket::binaryMessage, [&](const QByteArray &m) { binary.push_back(m); });
    QObject::connect(client.get(), &LanWebSocket::textMessage, [&](const QString &m) { texts.push_back(m); });
    // Making the client does not connect it. The handlers above are in place before open(), so no
    // signal is missed.
    EXPECT_EQ(client->state(), QAbstractSocket::UnconnectedState);
    client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(server.serverPort())));
    // Each end learns of the opening on its own, so one being ready does not mean that the other
    // is.
    ASSERT_TRUE(spinUntil([&] { return connected && peer; }));
    EXPECT_EQ(client->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(peer->requestUrl().path(), QStringLiteral("/wendl/v1"));

    const QByteArray whole(65536, 'c');
    client->sendBinary(whole);
    client->sendBinary("odd");
    peer->sendBinaryMessage(whole);
    peer->sendTextMessage(QStringLiteral("text"));
    ASSERT_TRUE(spinUntil([&] { return atServer.size() == 2 && binary.size() == 1 && texts.size() == 1; }));
    // Messages must arrive whole and in the order sent, a full-size one before a short one.
    EXPECT_EQ(atServer, (std::vector<QByteArray>{whole, "odd"}));
    EXPECT_EQ(binary[0], whole);
    EXPECT_EQ(texts[0], QStringLiteral("text"));

    peer->close(QWebSocketProtocol::CloseCodeTooMuchData);
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    // The client takes over the code that the peer closed with.
    EXPECT_EQ(client->closeCode(), LanWebSocket::tooMuchData);
    EXPECT_EQ(client->state(), QAbstractSocket::UnconnectedState);
}

// A listener that answers the upgrade by hand (or refuses it) and keeps what the client sends.
struct RawListener {
    // With a refusal text, that text is sent as it stands in place of a valid answer to the
    // client's key.
    explicit RawListener(QByteArray refusal = {}) : refusal(std::move(refusal))
    {
        listener.listen(QHostAddress::LocalHost);
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            tcp = listener.nextPendingConnection();
            QObject::connect(tcp, &QTcpSocket::readyRead, tcp, [this] {
                bytes += tcp->readAll();
                const qsizetype end = bytes.indexOf("\r\n\r\n");
                // Only the first blank line ends the head. Everything after it is kept as raw
                // frame bytes, still masked.
                if (head.isEmpty() && end >= 0) {
                    head = bytes.left(end + 4);
                    bytes.remove(0, end + 4);
                    const qsizetype keyAt = head.indexOf("Sec-WebSocket-Key: ") + 19;
                    const QByteArray key = head.mid(keyAt, head.indexOf("\r\n", keyAt) - keyAt);
                    // `this->` picks the member: the constructor's parameter has the same name and
                    // has been moved from.
                    tcp->write(this->refusal.isEmpty() ? hotspot_websocket::upgradeAnswer(key) : this->refusal);
                }
            });
        });
    }
    QUrl uri() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(listener.serverPort())); }

    QByteArray refusal;
    QTcpServer listener;
    QTcpSocket *tcp = nullptr;
    QByteArray head;
    QByteArray bytes;
};

TEST(LanWebSocketTest, EachClientFrameHasAFreshMask)
{
    RawListener raw;
    std::unique_ptr<LanWebSocket> client(LanWebSocket::client(raw.uri()));
    bool connected = false;
    QObject::connect(client.get(), &LanWebSocket::connected, [&] { connected = true; });
    client->open(raw.uri());
    ASSERT_TRUE(spinUntil([&] { return connected; }));
    EXPECT_TRUE(raw.head.startsWith("GET /wendl/v1 HTTP/1.1\r\n"));
    // The Host header must carry the port too, since it is not the default one.
    EXPECT_TRUE(raw.head.contains(QStringLiteral("\r\nHost: 127.0.0.1:%1\r\n").arg(raw.listener.serverPort()).toUtf8()));

    const QByteArray payload(300, 'm');
    constexpr int frames = 4;
    for (int i = 0; i < frames; ++i) {
        client->sendBinary(payload);
    }
    constexpr qsizetype frameSize = 4 + 4 + 300; // header with a 16-bit length, mask, payload
    // Each frame is 308 bytes, so four make 1232. Waiting for the exact sum also means that the
    // client sent nothing else in between.
    ASSERT_TRUE(spinUntil([&] { return raw.bytes.size() == frames * frameSize; }));
    std::set<QByteArray> masks;
    for (int i = 0; i < frames; ++i) {
        const QByteArray frame = raw.bytes.mid(i * frameSize, frameSize);
        EXPECT_EQ(std::uint8_t(frame[0]), 0x82);
        // The mask bit plus 126, which says that a 16-bit length follows; 300 is too long for the
        // short form, which ends at 125.
        EXPECT_EQ(std::uint8_t(frame[1]), 0x80 | 126);
        // The mask stands after the two header bytes and the two length bytes.
        masks.insert(frame.mid(4, 4));
        HotspotFrameReader reader(HotspotFrameReader::Sender::client);
        const auto events = reader.feed(frame);
        ASSERT_EQ(events.size(), 1u);
        // The reader undoes the mask, so the payload comes out right only if the frame was masked
        // with the bytes it carries.
        EXPECT_EQ(events[0].payload, payload);
    }
    // A set drops duplicates, so four entries mean that no two frames shared a mask.
    EXPECT_EQ(masks.size(), std::size_t(frames));
}

TEST(LanWebSocketTest, ARefusedUpgradeEndsTheClientUnopened)
{
    // The first answer refuses by its status. The second has the right status, but its accept
    // value is fixed and not worked out from the client's key, so the status alone must not open
    // the client.
    for (const QByteArray &refusal :
         {QByteArray("HTTP/1.1 403 Forbidden\r\n\r\n"),
          QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")}) {
        // Twelve characters reach to the end of the status code, enough to tell the two cases
        // apart.
        SCOPED_TRACE(refusal.left(12).toStdString());
        RawListener raw(refusal);
        std::unique_ptr<LanWebSocket> client(LanWebSocket::client(raw.uri()));
        bool connected = false;
        bool ended = false;
        QObject::connect(client.get(), &LanWebSocket::connected, [&] { connected = true; });
        QObject::connect(client.get(), &LanWebSocket::disconnected, [&] { ended = true; });
        client->open(raw.uri());
        ASSERT_TRUE(spinUntil([&] { return ended; }));
        // A refused client must report its end without ever having reported a connection.
        EXPECT_FALSE(connected);
        EXPECT_EQ(client->state(), QAbstractSocket::UnconnectedState);
    }
}

} // namespace
