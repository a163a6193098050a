/*
 * Runs two real sessions against each other over a loopback TCP connection, with real time and the
 * Qt event loop in place of the in-memory link and manual clock. Each TcpFrameLink cuts the byte
 * stream of its socket back into frames and pushes them into its SessionIncoming, while the
 * session writes and closes through lambdas that point at the link. spinUntil moves everything
 * forward: it delivers socket events, then drains the deferred steps, until a condition holds. The
 * sessions must be destroyed before the links, sides and clock that their setups point to.
 */
#include "secure_session_fixture.h"

#include "core/microtask_queue.h"
#include "session/session_incoming.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// One end of a TCP connection carrying whole binary frames; the frame header gives each length.
class TcpFrameLink {
public:
    explicit TcpFrameLink(QTcpSocket *socket) : socket_(socket)
    {
        // The incoming object is the context of both connections, so Qt drops them when the link
        // is destroyed. The lambdas hold the link's address, so it must stay where it was built.
        QObject::connect(socket_, &QTcpSocket::readyRead, &incoming, [this] { read(); });
        QObject::connect(socket_, &QTcpSocket::disconnected, &incoming, [this] { incoming.end(); });
    }

    SessionIncoming incoming;

    QCoro::Task<> write(QByteArray frame)
    {
        // The socket buffers the bytes, so the task completes without waiting for them to reach
        // the peer.
        socket_->write(frame);
        co_return;
    }
    QCoro::Task<> close()
    {
        // Qt sends what is still buffered before it disconnects, so frames written just before a
        // close are not cut off.
        socket_->disconnectFromHost();
        co_return;
    }

private:
    // TCP keeps no message boundaries: one readyRead may bring part of a frame or several frames.
    // The loop pushes each complete frame and leaves the rest in the buffer for the next call.
    void read()
    {
        buffer_.append(socket_->readAll());
        while (buffer_.size() >= 8) {
            // The payload length is big-endian in bytes 4 to 7 of the 8-byte header. Bytes 00 00
            // 01 02 give 258, so that frame takes 266 bytes. The quint8 casts keep bytes from 0x80
            // up from being sign-extended.
            const quint32 size = (quint32(quint8(buffer_[4])) << 24) | (quint32(quint8(buffer_[5])) << 16) |
                                 (quint32(quint8(buffer_[6])) << 8) | quint32(quint8(buffer_[7]));
            if (buffer_.size() < qsizetype(8 + size)) {
                break;
            }
            incoming.push(buffer_.left(8 + size));
            buffer_.remove(0, 8 + size);
        }
    }

    // Not owned: the client socket lives in the test and the accepted one belongs to the server.
    QTcpSocket *socket_;
    QByteArray buffer_;
};

// Runs the event loop until `done` holds, for at most a few seconds of real time.
bool spinUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Runs the steps deferred by the events just delivered, so the next check of the condition
        // sees their effect.
        MicrotaskQueue::drain();
    }
    return done();
}

TEST(SecureSessionTcpTest, TwoSessionsConnectAndExchangeDataOverLoopback)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    // Both ends are awaited, since nextPendingConnection returns null while no connection is
    // pending.
    ASSERT_TRUE(spinUntil([&] {
        return server.hasPendingConnections() && client.state() == QAbstractSocket::ConnectedState;
    }));
    QTcpSocket *accepted = server.nextPendingConnection();

    RealTimeSource time;
    TcpFrameLink initiatorLink(&client);
    TcpFrameLink responderLink(accepted);
    SessionSide sides[2] = {SessionSide(QStringLiteral("Ada")), SessionSide(QStringLiteral("Bo"))};
    TcpFrameLink *links[2] = {&initiatorLink, &responderLink};
    // Declared after the clock, links and sides, so a failed assertion that leaves the test early
    // still destroys the sessions first.
    std::unique_ptr<SecureSession> sessions[2];
    for (int i = 0; i < 2; ++i) {
        SessionSide &s = sides[i];
        TcpFrameLink *link = links[i];
        SecureSessionSetup setup;
        setup.incoming = &link->incoming;
        setup.write = [link](QByteArray frame) { return link->write(std::move(frame)); };
        setup.close = [link] { return link->close(); };
        setup.now = [&time] { return time.now(); };
        setup.time = &time;
        setup.initiator = i == 0;
        setup.privateIdentity = s.ids.privateIdentity;
        setup.privateProfile = s.ids.privateProfile;
        setup.publicIdentity = s.ids.publicIdentity;
        setup.publicProfile = s.ids.publicProfile;
        setup.discoveryProof = [&s] {
            return SessionDiscoveryProof{1, s.ids.publicIdentity, s.ids.publicProfile};
        };
        setup.admitIdentity = [](PeerProfile, PeerProfile, bool) -> QCoro::Task<bool> { co_return true; };
        setup.autoConsentAllowed = [](const PeerProfile &) { return false; };
        setup.admitPeer = [](PeerProfile) -> QCoro::Task<bool> { co_return true; };
        setup.admitPublicPeer = [](const PeerProfile &) { return true; };
        sessions[i] = std::make_unique<SecureSession>(std::move(setup));
        QObject::connect(sessions[i].get(), &SecureSession::packets,
                         [&s](const QByteArray &data) { s.packets.push_back(data); });
    }

    Future<void> started[2] = {share(sessions[0]->start()), share(sessions[1]->start())};
    ASSERT_TRUE(spinUntil([&] {
        return sessions[0]->verificationCode() && sessions[1]->verificationCode();
    }));
    EXPECT_EQ(*sessions[0]->verificationCode(), *sessions[1]->verificationCode());
    // Approval, unlike plain consent, marks the session as verified, which is checked below.
    Future<void> consents[2] = {share(sessions[0]->approve()), share(sessions[1]->approve())};
    ASSERT_TRUE(spinUntil([&] {
        return sessions[0]->state() == SessionState::connected &&
               sessions[1]->state() == SessionState::connected;
    }));
    EXPECT_TRUE(sessions[0]->isVerified());

    // The largest packet may arrive in several reads, which exercises the reassembly in the link.
    // The reply travels the other way at the same time.
    const QByteArray big(SecureSession::maxPacket, 'z');
    Future<void> sent = share(sessions[0]->send(big));
    Future<void> reply = share(sessions[1]->send(QByteArray("pong")));
    ASSERT_TRUE(spinUntil([&] { return !sides[1].packets.empty() && !sides[0].packets.empty(); }));
    EXPECT_EQ(sides[1].packets[0], big);
    EXPECT_EQ(sides[0].packets[0], QByteArray("pong"));

    Future<void> closed = sessions[0]->close();
    ASSERT_TRUE(spinUntil([&] { return sessions[1]->state() == SessionState::closed; }));
    EXPECT_EQ(*sessions[1]->closeReason(), QStringLiteral("Connection closed"));
    sessions[0].reset();
    sessions[1].reset();
}

} // namespace
