/*
 * Takes LanTransport through address parsing, a full session between two nodes, plain HTTP
 * requests and the hosting pause. The session test follows a fixed order: host, read the port,
 * connect, wait for both verification codes, approve on both sides, then send. Transports are
 * disposed of while their nodes still exist, because their callbacks point into the nodes.
 */
#include "support/expect_error.h"

#include "lan/lan_hosting_pause.h"
#include "lan_node.h"

#include <QPointer>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

TEST(LanTransportTest, ParseAddressGivesTheSessionPath)
{
    EXPECT_EQ(LanTransport::parseAddress(QStringLiteral("[fd00::1]:45821")).toString(),
              QStringLiteral("ws://[fd00::1]:45821/wendl/v1"));
    // A given path is replaced and http becomes ws; a missing port stays missing.
    EXPECT_EQ(LanTransport::parseAddress(QStringLiteral("http://h/x")).toString(), QStringLiteral("ws://h/wendl/v1"));
    EXPECT_EQ(LanTransport::parseAddress(QStringLiteral(" 192.168.1.10:45821 ")).toString(),
              QStringLiteral("ws://192.168.1.10:45821/wendl/v1"));
    // In turn: user info, a query, a fragment, a foreign scheme and an empty host.
    for (const char *bad : {"ws://u@h:1", "h:1/?q=1", "h:1/#f", "ftp://h", "ws://:1"}) {
        SCOPED_TRACE(bad);
        expectError<FormatError>([&] { LanTransport::parseAddress(QString::fromLatin1(bad)); },
                                 QStringLiteral("Use an address such as 192.168.1.10:45821"));
    }
}

TEST(LanTransportTest, TwoTransportsOnLoopbackConnectAndCarryAPacket)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"));
    // The second call is made before the first is waited for, so overlapping calls to host() must
    // both complete.
    Future<QStringList> first = share(b.transport->host());
    Future<QStringList> second = share(b.transport->host());
    run(first);
    run(second);
    ASSERT_TRUE(b.transport->port());
    const QString target = QStringLiteral("127.0.0.3:%1").arg(*b.transport->port());
    Future<SecureSession *> connected = share(a.transport->connect(target));
    SecureSession *outgoing = run(connected);
    // The incoming session is announced on its own, apart from the result of connect(), so it
    // needs its own wait.
    ASSERT_TRUE(spinUntil([&] { return b.sessions.size() == 1 && b.sessions[0]; }));
    ASSERT_EQ(a.sessions.size(), 1u);
    SecureSession *incoming = b.sessions[0];
    ASSERT_TRUE(spinUntil([&] { return outgoing->verificationCode() && incoming->verificationCode(); }));
    // Both approvals are started before either side's state is waited for, and the array keeps
    // their futures until the test ends.
    Future<void> approvals[2] = {share(outgoing->approve()), share(incoming->approve())};
    ASSERT_TRUE(spinUntil([&] {
        return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
    }));
    std::vector<QByteArray> received;
    QObject::connect(incoming, &SecureSession::packets, [&](const QByteArray &data) { received.push_back(data); });
    const QByteArray packet(32768, 'p');
    run(outgoing->send(packet));
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0], packet);

    // The discovery document and the refusals of plain HTTP.
    const QString base = QStringLiteral("http://127.0.0.3:%1").arg(*b.transport->port());
    const QByteArray document = curl({base + QStringLiteral("/wendl/discovery")});
    EXPECT_TRUE(document.startsWith("HTTP/1.1 200")) << document.toStdString();
    EXPECT_TRUE(document.contains("content-type: application/json"));
    EXPECT_TRUE(document.contains("X-Content-Type-Options: nosniff"));
    EXPECT_TRUE(document.contains("{\"id\":\"" + b.ids.publicIdentity->id().toLatin1() + "\"}"));
    // The right path with another method is a 404, while a Host header that does not name this
    // server is a 403.
    EXPECT_TRUE(curl({QStringLiteral("-X"), QStringLiteral("POST"), base + QStringLiteral("/wendl/discovery")})
                    .startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(curl({QStringLiteral("-H"), QStringLiteral("Host: evil.example"), base + QStringLiteral("/wendl/discovery")})
                    .startsWith("HTTP/1.1 403"));

    // The transport may delete a closed session: watched through a guard, not the raw pointer.
    const QPointer<SecureSession> closing(outgoing);
    run(b.transport->dispose());
    // The news of b's disposal has to cross the socket, so a learns of it some turns later.
    EXPECT_TRUE(spinUntil([&] { return !closing || closing->state() == SessionState::closed; }));
    expectError<StateError>([&] { run(b.transport->host()); }, QStringLiteral("Local hosting unavailable"));
    run(a.transport->dispose());
    // The condition never holds: this just turns the loop for 300 ms, so that late events run
    // while both nodes exist.
    spinUntil([] { return false; }, 300);
    // Calls to processEvents() outside a running event loop leave deleteLater() objects waiting,
    // so they are deleted here by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(LanTransportTest, PausingIsRefusedWhileConnectedAndHostingIsRefusedWhilePaused)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    // The pause lasts as long as its handle is unreleased, and during it both hosting and a second
    // pause are refused.
    auto pause = run(a.transport->pauseForTemporaryNetwork());
    expectError<StateError>([&] { run(a.transport->host()); }, QStringLiteral("Local hosting unavailable"));
    expectError<StateError>([&] { run(a.transport->pauseForTemporaryNetwork()); },
                            QStringLiteral("Local network is in use"));
    pause->release();
    // A second release must do no harm: hosting has to work right after it.
    pause->release();
    run(a.transport->host());
    run(a.transport->dispose());
}

} // namespace
