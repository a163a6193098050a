// One WebSocket as a session link, against Qt's WebSocket server over loopback.

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "lan/lan_socket_link.h"
#include "lan_node.h"

#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <memory>

using namespace wendl;
using namespace wendl::test;

namespace {

// The session holds the link's writer past the link: it must not reach a link that is gone.
TEST(LanSocketLinkTest, TheWriterSendsWhileTheLinkLivesAndRefusesOnceItIsGone)
{
    QWebSocketServer server(QStringLiteral("link test"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    std::vector<QByteArray> received;
    std::unique_ptr<QWebSocket> peer;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        QObject::connect(peer.get(), &QWebSocket::binaryMessageReceived,
                         [&](const QByteArray &message) { received.push_back(message); });
    });
    auto *socket = new QWebSocket;
    auto link = std::make_unique<LanSocketLink>(socket, true);
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
    ASSERT_TRUE(spinUntil([&] { return link->isConnected() && peer; }));

    const std::function<QCoro::Task<>(QByteArray)> write = link->writer();
    run(write(QByteArray("frame")));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], "frame");

    link.reset();
    expectError<StateError>([&] { run(write(QByteArray("late"))); }, QStringLiteral("Link closed"));
    EXPECT_EQ(received.size(), 1u);
}

} // namespace
