// The limits a neighbour meets: other processes (python3-websockets, curl, raw sockets) against a
// transport on a loopback address.

#include "support/expect_error.h"
#include "support/message_watch.h"

#include "lan/lan_socket_link.h"
#include "lan_node.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The LAN folder's log lines while it lives, debug included.
class LanLog {
public:
    LanLog()
    {
        // Debug lines are filtered out before they reach a message handler unless their category
        // is enabled, so the rule has to be set for count() to see them.
        QLoggingCategory::setFilterRules(QStringLiteral("wendl.lan.debug=true"));
        // A Qt message handler is a plain function and carries no object, so the static pointer
        // leads it to this one. It is set before the handler is installed and cleared after the
        // handler is removed. Only one LanLog may live at a time, as a second would take over the
        // pointer.
        instance_ = this;
        previous_ = qInstallMessageHandler(&LanLog::handle);
    }
    ~LanLog()
    {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    int count(const QString &text) const
    {
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const QString &line) { return line.contains(text); }));
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        // The category may be null, so it is checked before the comparison. Lines of other
        // categories are dropped, not passed on to the previous handler.
        if (instance_ && context.category && QByteArrayView(context.category) == "wendl.lan") {
            instance_->lines_.push_back(message);
        }
    }
    static inline LanLog *instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    std::vector<QString> lines_;
};

// A neighbour process opening WebSocket sockets from given loopback sources.
class Neighbour {
public:
    // Each spec opens one socket: a loopback source address, optionally followed by a colon and
    // the size of a first message. The script's output names sockets by their position in this
    // list, counted from 0.
    Neighbour(const QString &uri, const QStringList &specs)
    {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            // Only whole lines are taken; half a line stays in the process buffer until its end
            // arrives, so count() never sees a cut prefix.
            while (process_.canReadLine()) {
                lines_.push_back(process_.readLine().trimmed());
            }
        });
        const QString script = QStringLiteral(WENDL_SOURCE_DIR "/tests/wendl_transport/lan/lan_neighbour.py");
        process_.start(QStringLiteral("/usr/bin/python3"), QStringList{script, uri} + specs);
    }
    ~Neighbour() { finish(); }

    // Matches by prefix, so "closed 0 1009" is enough whatever reason text follows the code.
    bool saw(const QByteArray &line, int limitMs = 20000)
    {
        return spinUntil([&] { return count(line) > 0; }, limitMs);
    }
    int count(const QByteArray &prefix) const
    {
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const QByteArray &l) { return l.startsWith(prefix); }));
    }
    // The newline and the closed input ask the script to end, and kill() is the fallback when it
    // does not. The destructor relies on this: lines_ is destroyed before process_, so no output
    // may still arrive by then.
    void finish()
    {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.write("\n");
        process_.closeWriteChannel();
        if (!spinUntil([&] { return process_.state() == QProcess::NotRunning; })) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    std::string output() const
    {
        std::string out;
        for (const QByteArray &line : lines_) {
            out += line.toStdString() + "\n";
        }
        return out + process_.readAllStandardError().toStdString();
    }

private:
    // Mutable because output() is const but reading the error stream consumes it. A second
    // output() call therefore lacks the error text the first one returned.
    mutable QProcess process_;
    std::vector<QByteArray> lines_;
};

QString socketUri(LanNode &node)
{
    return QStringLiteral("ws://%1/wendl/v1").arg(node.target());
}

// The limits run on a manual clock, so the handshake timeout passes only when the test advances
// it, however long the neighbour process takes to start.
TEST(LanLimitsTest, PendingSocketsMeetTheirLimitsAndTheHandshakeTimeout)
{
    ManualTimeSource clock;
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"), &clock);
    run(b.transport->host());
    LanLog log;
    {
        // Two pending per source (the third is refused), six pending in all (the seventh is).
        Neighbour silent(socketUri(b), {QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.5"),
                                        QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6"),
                                        QStringLiteral("127.0.0.6"), QStringLiteral("127.0.0.7"),
                                        QStringLiteral("127.0.0.7"), QStringLiteral("127.0.0.8")});
        ASSERT_TRUE(silent.saw("closed 2 4008 Session limit")) << silent.output();
        ASSERT_TRUE(silent.saw("closed 7 4008 Session limit")) << silent.output();
        EXPECT_EQ(silent.count("closed"), 2) << silent.output();
        EXPECT_EQ(log.count(QStringLiteral("Too many connections")), 2);

        // Eight silent seconds end every pending handshake.
        clock.advance(LanTransport::handshakeTimeout - std::chrono::milliseconds(1));
        settle();
        EXPECT_EQ(log.count(QStringLiteral("Handshake timed out")), 0);
        clock.advance(std::chrono::milliseconds(1));
        // Eight closed lines are the two refused sockets plus the six that timed out, which is why
        // the log counts six timeouts.
        EXPECT_TRUE(spinUntil([&] { return silent.count("closed") == 8; })) << silent.output();
        EXPECT_EQ(log.count(QStringLiteral("Handshake timed out")), 6);
    }
    {
        // 65,537 bytes is one over 64 KiB. WebSocket close code 1009 means the message is too big.
        Neighbour large(socketUri(b), {QStringLiteral("127.0.0.9:65537")});
        EXPECT_TRUE(large.saw("closed 0 1009")) << large.output();
        EXPECT_EQ(log.count(QStringLiteral("Invalid session frame size")), 1);
    }
    {
        // The first message may be as large as the limit itself.
        Neighbour fits(socketUri(b), {QStringLiteral("127.0.0.10:65536")});
        ASSERT_TRUE(fits.saw("open 0")) << fits.output();
        // The result is ignored on purpose, because the host may close this socket for its
        // content. What matters is that the size error count stays at 1, left from the larger
        // message above.
        spinUntil([&] { return fits.count("closed") > 0; }, 500);
        EXPECT_EQ(log.count(QStringLiteral("Invalid session frame size")), 1);
    }
    run(b.transport->dispose());
}

// The second field of statm is the number of resident pages, so 25,000 pages of 4,096 bytes give
// 102,400,000. Returns -1 when the file cannot be opened or has too few fields.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// The client upgrades first and sends its oversized frame only after a newline on its input. That
// gap lets the test take a memory reading between the two steps.
TEST(LanLimitsTest, AFrameDeclaringFiftyMegabytesIsRefusedAtItsHeader)
{
    ManualTimeSource clock; // the first-frame wait does not end it
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"), &clock);
    run(b.transport->host());
    LanLog log;
    QProcess client;
    QByteArray output;
    QObject::connect(&client, &QProcess::readyReadStandardOutput, [&] { output += client.readAllStandardOutput(); });
    client.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/wendl_transport/lan/lan_raw_frame.py"), b.address,
                  QString::number(*b.transport->port()), QString::number(50 * 1024 * 1024)});
    // Both conditions are needed: the client has printed the upgrade answer, and the host counts
    // the connection.
    ASSERT_TRUE(spinUntil([&] { return output.contains("\n") && b.transport->hasConnections(); }, 20000))
        << output.toStdString() << client.readAllStandardError().toStdString();
    ASSERT_TRUE(output.startsWith("HTTP/1.1 101")) << output.toStdString();
    settle();

    // Read after the upgrade has settled, so the connection's own setup is not counted as growth.
    const qint64 before = residentBytes();
    client.write("\n");
    ASSERT_TRUE(spinUntil([&] { return client.state() == QProcess::NotRunning; }, 60000));
    const qint64 grown = residentBytes() - before;
    // Buffering the declared 50 MiB would exceed this 1 MiB allowance many times over, so passing
    // means the payload was not collected before the refusal.
    EXPECT_LT(grown, 1024 * 1024) << output.toStdString();
    EXPECT_TRUE(output.contains("sent ")) << output.toStdString();
    EXPECT_TRUE(spinUntil([&] { return !b.transport->hasConnections(); }));
    EXPECT_EQ(log.count(QStringLiteral("Invalid session frame size")), 1);
    run(b.transport->dispose());
}

TEST(LanLimitsTest, AContinuationWhoseLengthWouldWrapTheBoundIsAProtocolError)
{
    ManualTimeSource clock; // the first-frame wait does not end it
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"), &clock);
    run(b.transport->host());
    RawWebSocketClient client(b.address, *b.transport->port(), QStringLiteral("127.0.0.5"));
    ASSERT_TRUE(client.upgraded()) << client.head.toStdString();

    // Ten bytes of a message, then a continuation declaring 2^64 - 8 bytes: with the ten they
    // wrap to 2 and pass a bound compared as a sum. One more byte follows on its own.
    QByteArray first = hotspot_websocket::clientFrame(0x2, QByteArray(10, 'm'), {1, 2, 3, 4});
    // Overwrites the first byte to clear the final-fragment bit while keeping the binary opcode.
    // The message stays open, which makes a continuation frame legal next.
    first[0] = char(0x02);
    // 0x80 is a final continuation, and 0xff sets the mask bit with length 127, meaning eight
    // length bytes follow. Those hold 2^64 - 8, and the last four bytes are the mask, 14 in all.
    client.send(first + QByteArray("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xf8\x01\x02\x03\x04", 14));
    client.send(QByteArray(1, 'x'));
    ASSERT_TRUE(spinUntil([&] { return client.ended; }));
    // 0x03ea is 1002, the WebSocket code for a protocol error.
    EXPECT_EQ(client.closePayload(), QByteArray("\x03\xea", 2));

    // The host goes on serving.
    RawWebSocketClient next(b.address, *b.transport->port(), QStringLiteral("127.0.0.6"));
    EXPECT_TRUE(next.upgraded()) << next.head.toStdString();
    run(b.transport->dispose());
}

TEST(LanLimitsTest, HeadsThatAreTooLargeOrTooSlowAreRefused)
{
    ManualTimeSource clock;
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"), &clock);
    run(b.transport->host());
    const QString base = QStringLiteral("http://%1").arg(b.target());
    // The header value alone is 17 KiB, and the refusal is an HTTP answer with status 400, not a
    // silent close.
    const QByteArray large = curl({QStringLiteral("-H"), QStringLiteral("X-Padding: ") + QString(17 * 1024, QLatin1Char('a')),
                                   base + QStringLiteral("/wendl/discovery")});
    EXPECT_TRUE(large.startsWith("HTTP/1.1 400")) << large.left(200).toStdString();

    QTcpSocket trickle;
    trickle.connectToHost(QHostAddress(b.address), *b.transport->port());
    ASSERT_TRUE(spinUntil([&] { return trickle.state() == QAbstractSocket::ConnectedState; }));
    // There is no blank line at the end, so the head stays unfinished and the host keeps waiting
    // for more.
    trickle.write("GET /wendl/discovery HTTP/1.1\r\nHost: 127.0.0.3\r\n");
    // Real time for the bytes to reach the host, so that it is already waiting on the head when
    // the manual clock moves.
    spinUntil([] { return false; }, 200);
    clock.advance(LanHost::headTimeout - std::chrono::milliseconds(1));
    // Another header line just before the deadline must not extend it: one more millisecond still
    // ends the connection, so a client cannot hold it by trickling bytes.
    trickle.write("X-Slow: 1\r\n");
    spinUntil([] { return false; }, 200);
    EXPECT_EQ(trickle.state(), QAbstractSocket::ConnectedState);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(spinUntil([&] { return trickle.state() == QAbstractSocket::UnconnectedState; }));
    run(b.transport->dispose());
}

// Connects `a` to `b` and has both approve the code; the outgoing session.
SecureSession *pair(LanNode &a, LanNode &b)
{
    // The count is taken before connecting, so the helper also works when b already has sessions,
    // as in the loop that fills the session limit.
    const std::size_t before = b.sessions.size();
    SecureSession *outgoing = run(a.transport->connect(b.target()));
    // EXPECT is used throughout because GoogleTest's ASSERT macros return without a value and so
    // do not compile in a function that returns one.
    EXPECT_TRUE(spinUntil([&] { return b.sessions.size() == before + 1 && b.sessions.back(); }));
    SecureSession *incoming = b.sessions.back();
    EXPECT_TRUE(spinUntil([&] { return outgoing->verificationCode() && incoming->verificationCode(); }));
    share(outgoing->approve());
    share(incoming->approve());
    EXPECT_TRUE(spinUntil([&] {
        return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
    }));
    return outgoing;
}

TEST(LanLimitsTest, StrangersInPairingAndTheSessionLimit)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"));
    // Every connection from its own address, so the upgrade rate per address stays out of the way.
    int connections = 0;
    b.remote = [&](const QHostAddress &) {
        ++connections;
        return QStringLiteral("10.9.%1.%2").arg(connections / 250).arg(connections % 250 + 1);
    };
    run(b.transport->host());

    // Four strangers may pair at once; the fifth is refused.
    std::vector<QPointer<SecureSession>> waiting;
    for (int i = 0; i < LanTransport::maxStrangersPairing; ++i) {
        waiting.push_back(run(a.transport->connect(b.target())));
        // A verification code shows that this stranger has reached pairing, so each one holds its
        // place before the next connects.
        ASSERT_TRUE(spinUntil([&] { return waiting.back()->verificationCode().has_value(); }));
    }
    QPointer<SecureSession> fifth = run(a.transport->connect(b.target()));
    // The refused session may already be deleted when the test looks, so a null QPointer counts as
    // ended just like the closed state.
    EXPECT_TRUE(spinUntil([&] { return !fifth || fifth->state() == SessionState::closed; }));
    for (const QPointer<SecureSession> &session : waiting) {
        EXPECT_TRUE(session && session->state() != SessionState::closed);
    }
    run(a.transport->dispose());
    // The strangers must be gone from b first, or they would take places among the sixteen
    // sessions counted next.
    ASSERT_TRUE(spinUntil([&] { return !b.transport->hasConnections(); }));

    // Sixteen sessions fill both sides.
    LanNode c(QStringLiteral("Cy"), QStringLiteral("127.0.0.4"));
    // pair() finishes both approvals before it returns, so only one stranger is pairing at a time
    // and the limit of four is not met here.
    for (qsizetype i = 0; i < LanTransport::sessionLimit; ++i) {
        ASSERT_TRUE(pair(c, b));
    }
    {
        Neighbour late(socketUri(b), {QStringLiteral("127.0.0.5")});
        EXPECT_TRUE(late.saw("closed 0 4008 Session limit")) << late.output();
    }
    // The other side of the limit: c has sixteen sessions of its own, and its connect() fails with
    // an error instead of returning a session that closes later.
    expectError<StateError>([&] { run(c.transport->connect(b.target())); }, QStringLiteral("Too many connections"));
    run(c.transport->dispose());
    run(b.transport->dispose());
}

TEST(LanLimitsTest, RestrictedAccessAdmitsOnlyAContactWithAValidProof)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"));
    // With the gate shut, entry depends on the check below accepting a proof.
    b.gate = false;
    const PeerProfile lanProfile = profileOf(*b.ids.publicIdentity, QStringLiteral("Bo for Ada"));
    b.contactProfiles[QStringLiteral("contact-ada")] = lanProfile;
    // The proof is just the hash in hex, and the check accepts it only if it equals the hash
    // computed on b's side. Both nodes must therefore arrive at the same hash for the contact to
    // get in.
    a.proofBuilder = [](QString, QString, QByteArray hash) -> std::optional<Json> {
        return Json{{"proof", hash.toHex().toStdString()}};
    };
    b.check = [&](QByteArray hash, Json map) -> std::optional<LanDiscovery::LanAdmitted> {
        // The default value makes a missing proof a failed comparison instead of an exception.
        if (map.value("proof", std::string()) != hash.toHex().toStdString()) {
            return std::nullopt;
        }
        return LanDiscovery::LanAdmitted{a.ids.publicProfile.id, QStringLiteral("contact-ada")};
    };
    run(b.transport->host());
    LanLog log;
    {
        Neighbour stranger(socketUri(b), {QStringLiteral("127.0.0.5:32")});
        // Code 1000 is an ordinary closure and says nothing about permission, so the log line is
        // what shows why the stranger was turned away.
        EXPECT_TRUE(stranger.saw("closed 0 1000")) << stranger.output();
        EXPECT_EQ(log.count(QStringLiteral("Contact permission required")), 1);
    }
    SecureSession *contact =
        run(a.transport->connect(b.target(), b.ids.privateProfile.id, a.ids.publicProfile.id));
    ASSERT_TRUE(spinUntil([&] { return !contact->publicPeer().id.isEmpty(); }));
    // The name comes from the profile stored under contact-ada, not from the node's own "Bo",
    // which shows that the admitted contact id selected it.
    EXPECT_EQ(contact->publicPeer().name, QStringLiteral("Bo for Ada"));
    EXPECT_NE(contact->state(), SessionState::closed);
    run(a.transport->dispose());
    run(b.transport->dispose());
}

// Closes the link at two stages of an outgoing attempt: before the TCP connection is up, and after
// it while the upgrade answer is outstanding. In both, the link must end its incoming stream by
// itself, since the peer never closes.
TEST(LanLimitsTest, AnOutgoingSocketClosedBeforeItOpenedWritesNothingAndEnds)
{
    // A listener that takes the connection and never answers the upgrade.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QUrl uri(QStringLiteral("ws://127.0.0.1:%1/wendl/v1").arg(silent.serverPort()));
    for (const bool tcpConnected : {false, true}) {
        SCOPED_TRACE(tcpConnected ? "upgrade pending" : "still connecting");
        // Collects messages that mention Qt's socket engine, which complains when a socket is used
        // in the wrong state. The check for no lines at the end therefore shows that closing wrote
        // nothing to an unopened socket.
        MessageWatch log({QStringLiteral("QNativeSocketEngine")});
        auto *socket = new QWebSocket;
        LanSocketLink link(socket, true);
        socket->open(uri);
        // Without this wait the event loop has not turned since open(), so the close meets a
        // socket that is still connecting.
        if (tcpConnected) {
            // Kept open (the listener owns it), so only the link can end the attempt.
            ASSERT_TRUE(spinUntil([&] { return silent.hasPendingConnections(); }));
            ASSERT_NE(silent.nextPendingConnection(), nullptr);
        }
        link.closeSocket(4008, QStringLiteral("Session limit"));
        EXPECT_TRUE(spinUntil([&] { return link.incoming.isEnded(); }));
        EXPECT_EQ(socket->state(), QAbstractSocket::UnconnectedState);
        EXPECT_FALSE(link.isConnected());
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    }
}

} // namespace
