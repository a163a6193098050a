/*
 * Turns the Qt event loop by hand, so that a test and the servers it talks to can share one
 * thread. A LanNode joins a real LanTransport to plain fields that the test may change while it
 * runs, and gathers the sessions it announces. RawWebSocketClient and curl() reach a server from
 * outside the transport, as bytes on a socket or as another process. Every wait in these helpers
 * goes through spinUntil, since nothing arrives while the loop stands still.
 */
#pragma once

// LAN transports on their own loopback addresses, and the small doubles they host.

#include "support/async_test_support.h"
#include "support/secure_session_harness.h"

#include "lan/app_invitation.h"
#include "lan/hotspot_websocket_codec.h"
#include "lan/lan_transport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>

namespace wendl::test {

// Asks done() once more after the loop, so a condition met in the last turn counts even if the
// time has just run out. The limit is looked at between turns only: a handler that blocks can
// overrun it.
inline bool spinUntil(const std::function<bool()> &done, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        MicrotaskQueue::drain();
    }
    return done();
}

// One node on its own loopback address. The flags are read by the callbacks as they are asked.
struct LanNode {
    // The callbacks hold `this`, so a node must stay where it was built. A clock passed in is not
    // owned and must outlive the node.
    LanNode(const QString &name, QString address, TimeSource *clock = nullptr)
        : ids(name), address(std::move(address)), time(clock ? clock : &realTime)
    {
        LanTransportSetup s;
        s.admissionGate = [this] { return gate; };
        // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's
        // frame. This body ends without suspending; with a co_await added, the lambda would have
        // to outlive the task.
        s.peerAdmission = [this](PeerProfile) -> QCoro::Task<bool> { co_return admitPeers; };
        s.clock = [this] { return time->now(); };
        s.admissionProofBuilder = [this](QString contact, QString alias, QByteArray hash) -> std::optional<Json> {
            // Calling an empty std::function throws, so each optional hook is tested first and an
            // unset one gives the "none" answer.
            return proofBuilder ? proofBuilder(contact, alias, hash) : std::nullopt;
        };
        s.sociableSessionFactory = [this] { return sociable ? sociable() : nullptr; };
        s.discoveryProof = [this] { return SessionDiscoveryProof{1, ids.publicIdentity, ids.publicProfile}; };
        s.privateIdentity = ids.privateIdentity;
        s.inPersonAdditionActive = [this] { return inPerson; };
        s.recognised = [](const PeerProfile &) { return false; };
        s.privateProfile = [this] { return ids.privateProfile; };
        s.publicIdentity = [this] { return std::shared_ptr<const MeshIdentity>(ids.publicIdentity); };
        s.publicProfile = [this] { return ids.publicProfile; };
        s.profileForPeer = [this](QString contact) {
            // A contact that is not listed gets this node's own public profile, so a test that
            // needs another one must fill contactProfiles.
            return contactProfiles.count(contact) ? contactProfiles.at(contact) : ids.publicProfile;
        };
        s.admissionCheck = [this](QByteArray hash, Json map) -> std::optional<LanDiscovery::LanAdmitted> {
            return check ? check(hash, map) : std::nullopt;
        };
        s.privatePeerCheck = [](PeerProfile, PeerProfile, bool) -> QCoro::Task<std::optional<bool>> {
            co_return true;
        };
        s.time = time;
        s.remoteAddress = [this](const QHostAddress &peer) {
            return remote ? remote(peer) : peer.toString();
        };
        // The parameter of the same name has been moved from by now; only the member still holds
        // the address.
        const QString own = this->address;
        s.interfaceAddresses = [own]() -> QCoro::Task<QStringList> { co_return QStringList{own}; };
        transport = std::make_unique<LanTransport>(std::move(s));
        QObject::connect(transport.get(), &LanTransport::sessions,
                         [this](SecureSession *session) { sessions.push_back(session); });
    }

    // Reads the port unchecked: hosting must have given one before this is called.
    QString target() const { return address + QStringLiteral(":%1").arg(*transport->port()); }

    RealTimeSource realTime;
    SessionIdentities ids;
    QString address;
    TimeSource *time;
    bool gate = true;
    bool admitPeers = true;
    bool inPerson = false;
    std::function<std::shared_ptr<SociableSessionSetup>()> sociable;
    std::function<std::optional<Json>(QString, QString, QByteArray)> proofBuilder;
    std::function<std::optional<LanDiscovery::LanAdmitted>(QByteArray, Json)> check;
    std::map<QString, PeerProfile> contactProfiles;
    // How the host names a peer's address (its text unless set).
    std::function<QString(const QHostAddress &)> remote;
    // Members are destroyed in reverse order, so the hooks, flags and identities above outlast the
    // transport whose callbacks read them.
    std::unique_ptr<LanTransport> transport;
    // An entry turns null when its session is deleted, so check the entry as well as the count.
    std::vector<QPointer<SecureSession>> sessions;
};

// An invitation that stays live and unclaimed until told otherwise.
class FakeAppInvitation final : public AppInvitation {
public:
    QString token() const override { return QStringLiteral("abcdefghijklmnopqrstuvwx"); }
    bool live() const override { return isLive; }
    bool claimed() const override { return false; }
    std::shared_ptr<AppInvitationClaim> claim(const SecureSession &, const QString &) override { return nullptr; }
    void retire() override { isLive = false; }
    std::shared_ptr<AppInvitationQr> qrAt(const QUrl &) const override { return nullptr; }

    bool isLive = true;
};

// A WebSocket client written by hand on a loopback socket: it sends the upgrade once connected,
// then whatever bytes the test writes, and keeps what the server sends after its answer's head.
struct RawWebSocketClient {
    RawWebSocketClient(const QString &address, quint16 port, const QString &source = {})
    {
        if (!source.isEmpty()) {
            // The source address must be bound before connecting, or the system picks one.
            socket.bind(QHostAddress(source));
        }
        QObject::connect(&socket, &QTcpSocket::connected, [this, address, port] {
            socket.write(hotspot_websocket::upgradeRequest(address + QStringLiteral(":%1").arg(port),
                                                           QStringLiteral("/wendl/v1"), QByteArray(16, 'k')));
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            bytes += socket.readAll();
            const qsizetype end = bytes.indexOf("\r\n\r\n");
            // Split once only: a later blank line may be part of a frame. If 150 bytes are in and
            // the blank line starts at 125, the head takes 129 and 21 stay as frame bytes.
            if (head.isEmpty() && end >= 0) {
                head = bytes.left(end + 4);
                bytes.remove(0, end + 4);
            }
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { ended = true; });
        socket.connectToHost(address, port);
    }

    bool upgraded()
    {
        // A server that hangs up ends the wait at once instead of using up the whole limit.
        return spinUntil([this] { return !head.isEmpty() || ended; }) && head.startsWith("HTTP/1.1 101");
    }
    void send(const QByteArray &frames)
    {
        socket.write(frames);
        spinUntil([this] { return socket.bytesToWrite() == 0; });
    }
    // The payload of the server's close frame once one came.
    std::optional<QByteArray> closePayload() const
    {
        // A new reader takes all the bytes from the start, so this can be called repeatedly. An
        // empty payload is a close frame without a code; nullopt means that no close frame came.
        HotspotFrameReader reader(HotspotFrameReader::Sender::server, HotspotFrameReader::Bounds{1 << 20, true, true});
        for (const auto &event : reader.feed(bytes)) {
            if (event.kind == HotspotFrameReader::Kind::close) {
                return event.payload;
            }
        }
        return std::nullopt;
    }

    QTcpSocket socket;
    QByteArray head;
    QByteArray bytes;
    bool ended = false;
};

// Runs a program to its end while the event loop turns; its standard output.
inline QByteArray runProgram(const QString &program, const QStringList &arguments, int limitMs = 30000)
{
    QProcess process;
    process.start(program, arguments);
    // Blocking in waitForFinished() would stop a server in this process from answering the
    // program. One that cannot start is NotRunning too, and gives empty output.
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, limitMs);
    return process.readAllStandardOutput();
}

inline QByteArray curl(const QStringList &arguments)
{
    // With -i the status line and headers come before the body, so one result serves for checking
    // all three.
    return runProgram(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-i")} + arguments);
}

} // namespace wendl::test
