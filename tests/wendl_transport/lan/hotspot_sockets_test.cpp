// Hotspot sockets and links: our client and our host against each other and against
// python3-websockets, both forms of the joined network (the proxy form through a test proxy on
// 127.0.0.1), the frame bounds both ways and the refusals. The tests that bind the hotspot
// addresses run in a network namespace of their own (tests/support/in_hotspot_namespace.sh).

#include "lan/hotspot_sockets.h"
#include "lan/hotspot_websocket_client.h"
#include "lan/hotspot_websocket_codec.h"
#include "lan_node.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace wendl;
using wendl::test::spinUntil;

namespace {

// 24 characters, the length that the WebSocket URL requires of a token; the tests for bad tokens
// pass their own.
const QString kToken = QStringLiteral("abcdefghijklmnopqrstuvwx");
const QString kHostAddress = QStringLiteral("192.168.49.1");
const QString kJoinedAddress = QStringLiteral("192.168.49.2");
// 32 bytes is the length the proxy form asks for; a secret of 31 is refused below.
const QByteArray kSecret(32, '\x5a');
// Upper limit in milliseconds for waits on sockets and processes. A wait ends as soon as its
// condition holds, so a passing test does not spend it.
constexpr int kWaitMs = 30000;

// The password and network name are fixed because the socket tests vary the address and port
// alone. The address must pass the HotspotParameters checks, so even tests that go through a
// loopback proxy name a hotspot address here.
HotspotParameters parametersFor(const QString &host, int port)
{
    return HotspotParameters(host, QStringLiteral("correct horse"), port, QStringLiteral("DIRECT-wendl"));
}

// Fills in the source address and leaves both proxy fields unset, since connect refuses a mix of
// the two forms.
HotspotJoinedNetwork boundForm(const QString &source = kJoinedAddress)
{
    HotspotJoinedNetwork joined;
    joined.sourceAddress = source;
    return joined;
}

// An int port lets a test pass 65536, which a quint16 would turn into 0.
HotspotJoinedNetwork proxyForm(int port, const QByteArray &secret = kSecret)
{
    HotspotJoinedNetwork joined;
    joined.proxyPort = port;
    joined.proxySecret = secret;
    return joined;
}

// Takes the next message, or nothing once the stream ended; a failure passes.
std::optional<QByteArray> nextOf(HotspotByteLink &link)
{
    return wendl::test::run(link.next());
}

// A local proxy as a platform offers one: reads the preface and then relays to `target`, or stays
// silent when there is none.
class TestProxy {
public:
    // Port 0 lets the system choose a free port, which port() then reports. One proxy serves one
    // client connection, because the received bytes, the outgoing socket and the forwarded count
    // are shared by whatever sockets connect.
    explicit TestProxy(std::optional<std::pair<QString, quint16>> target = std::nullopt) : target_(std::move(target))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket *in = server_.nextPendingConnection();
            QObject::connect(in, &QTcpSocket::readyRead, [this, in] { relay(in); });
            QObject::connect(in, &QTcpSocket::disconnected, [this] { ++disconnects_; });
        });
    }
    quint16 port() const { return server_.serverPort(); }
    const QByteArray &received() const { return received_; }
    int disconnects() const { return disconnects_; }

private:
    void relay(QTcpSocket *in)
    {
        // Appends to everything received so far, since a read may end inside the preface or carry
        // the preface and the request together.
        received_ += in->readAll();
        // Everything after the 36 preface bytes goes on to the host, however the bytes arrive.
        if (!target_ || received_.size() <= kPrefaceSize) {
            return;
        }
        if (!out_) {
            // Opened with the first byte after the preface. The incoming socket is its parent and
            // deletes it.
            out_ = new QTcpSocket(in);
            out_->connectToHost(target_->first, target_->second);
            QObject::connect(out_, &QTcpSocket::readyRead, [this, in] { in->write(out_->readAll()); });
            // Passes the host's close on, so the client sees its stream end as it would without
            // the proxy.
            QObject::connect(out_, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
        }
        // forwarded_ counts the bytes already passed on. If 136 bytes came first, 100 went out;
        // when 20 more arrive, mid(136) yields just those 20. Qt keeps bytes written while the
        // socket is still connecting and sends them afterwards.
        out_->write(received_.mid(kPrefaceSize + forwarded_));
        forwarded_ = received_.size() - kPrefaceSize;
    }

    // The 4 bytes "WLHP" and the 32 bytes of the secret.
    static constexpr qsizetype kPrefaceSize = 36;
    std::optional<std::pair<QString, quint16>> target_;
    QTcpServer server_;
    QTcpSocket *out_ = nullptr;
    QByteArray received_;
    qsizetype forwarded_ = 0;
    int disconnects_ = 0;
};

// A hostile host behind the local proxy's port: reads the preface and the upgrade, answers it and
// sends `frames` at once; `send` writes more. What our client sends back after its upgrade is kept.
class HostileHost {
public:
    explicit HostileHost(QByteArray frames) : frames_(std::move(frames))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            socket_ = server_.nextPendingConnection();
            QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
                received_ += socket_->readAll();
                const qsizetype end = received_.indexOf("\r\n\r\n");
                // The head may arrive in several reads, so the answer waits for the blank line;
                // the flag keeps later frame bytes from being treated as a request.
                if (!answered_ && end >= 0) {
                    answered_ = true;
                    // 19 is the length of "Sec-WebSocket-Key: ". Searching by name skips the
                    // preface, which stands before the request in the same buffer.
                    const qsizetype keyAt = received_.indexOf("Sec-WebSocket-Key: ") + 19;
                    const QByteArray key = received_.mid(keyAt, received_.indexOf("\r\n", keyAt) - keyAt);
                    // Drops the preface and the request, so that received_ starts at the client's
                    // first frame, as closePayload needs.
                    received_.remove(0, end + 4);
                    // Answer and frames go out in one write, so the client can find frame bytes
                    // behind the handshake head in the same read and must not lose them.
                    socket_->write(hotspot_websocket::upgradeAnswer(key) + frames_);
                }
            });
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // Needs a connected client, since socket_ is null until then.
    void send(const QByteArray &bytes) { socket_->write(bytes); }
    // The payload of the close frame our client sent, once one came.
    std::optional<QByteArray> closePayload() const
    {
        // A new reader parses the kept bytes from the start on each call, which makes polling
        // possible: a close frame that is still incomplete yields no event, and a later call sees
        // it with more bytes.
        HotspotFrameReader reader(HotspotFrameReader::Sender::client);
        for (const auto &event : reader.feed(received_)) {
            if (event.kind == HotspotFrameReader::Kind::close) {
                return event.payload;
            }
        }
        return std::nullopt;
    }

private:
    QByteArray frames_;
    QTcpServer server_;
    QTcpSocket *socket_ = nullptr;
    QByteArray received_;
    bool answered_ = false;
};

// python3-websockets as the other end.
class Peer {
public:
    explicit Peer(const QStringList &arguments)
    {
        // Connected before the process starts. canReadLine holds back a partial line until its end
        // has come.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                lines_.push_back(QString::fromUtf8(process_.readLine().trimmed()));
            }
        });
        process_.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{QStringLiteral(WENDL_SOURCE_DIR "/tests/wendl_transport/lan/hotspot_peer.py")} +
                           arguments);
    }
    ~Peer()
    {
        // Closes the helper's input and gives it time to exit by itself. After that it is killed,
        // and waitForFinished keeps the QProcess from being destroyed while its process runs.
        process_.closeWriteChannel();
        if (!spinUntil([&] { return process_.state() == QProcess::NotRunning; }, kWaitMs)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // The first line that starts with `prefix`, without it.
    std::optional<QString> line(const QString &prefix)
    {
        // Searches from the first collected line each time and removes nothing, so lines may be
        // asked for in any order, and asking twice for a prefix gives the same line. The result is
        // empty if the process ends or the time runs out before a match.
        std::optional<QString> found;
        spinUntil(
            [&] {
                for (const QString &line : lines_) {
                    if (line.startsWith(prefix)) {
                        found = line.mid(prefix.size());
                        return true;
                    }
                }
                // Ends the wait early instead of using up the whole limit on a process that has
                // exited. The lines are searched first, so one collected before the exit is still
                // found.
                return process_.state() == QProcess::NotRunning;
            },
            kWaitMs);
        return found;
    }
    std::string errors() { return process_.readAllStandardError().toStdString(); }

private:
    QProcess process_;
    QStringList lines_;
};

// Runs only inside the namespace that the test script makes.
class HotspotNamespaceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can rely on the hotspot
        // addresses being there. The second variable, when set, adds its text to the skip message
        // as the reason.
        if (qgetenv("WENDL_HOTSPOT_NAMESPACE") != "1") {
            const QByteArray reason = qgetenv("WENDL_HOTSPOT_NAMESPACE_REFUSED");
            GTEST_SKIP() << "runs only in a network namespace of its own (tests/support/in_hotspot_namespace.sh)"
                         << (reason.isEmpty() ? "" : ": ") << reason.toStdString();
        }
    }

    std::unique_ptr<HotspotSocketHost> listen(QSet<QString> addresses = {kHostAddress})
    {
        return wendl::test::run(sockets.listen(kToken, std::move(addresses)));
    }
    std::shared_ptr<HotspotByteLink> connect(const HotspotParameters &parameters, const HotspotJoinedNetwork &joined)
    {
        return wendl::test::run(sockets.connect(kToken, parameters, joined));
    }
    // Waits on the host's future for the link of the client it took. The future can be fetched
    // before or after that client connects.
    std::shared_ptr<HotspotByteLink> accepted(HotspotSocketHost &host)
    {
        return wendl::test::run(wendl::toTask(host.connection()));
    }

    // Declared before `sockets`, which is built from it, so it is also destroyed later. Tests move
    // this clock by hand, so a timeout does not depend on how long a test really takes.
    ManualTimeSource time;
    PlatformHotspotSockets sockets{time};
};

TEST_F(HotspotNamespaceTest, TheBoundFormReachesOurHostAndFramesKeepTheirBounds)
{
    auto host = listen();
    EXPECT_EQ(host->address(), kHostAddress);
    // The joining end finishes its handshake before the hosting end is fetched, because the host
    // keeps the link in its future until someone asks.
    auto joining = connect(parametersFor(kHostAddress, host->port()), boundForm());
    auto hosting = accepted(*host);

    // The smallest and the largest message, in both directions. The next loop checks that 0 and
    // 65537 bytes, one outside each bound, are refused at the write on both ends.
    for (const qsizetype size : {qsizetype(1), qsizetype(65536)}) {
        wendl::test::run(joining->write(QByteArray(size, 'j')));
        EXPECT_EQ(nextOf(*hosting), QByteArray(size, 'j'));
        wendl::test::run(hosting->write(QByteArray(size, 'h')));
        EXPECT_EQ(nextOf(*joining), QByteArray(size, 'h'));
    }
    for (HotspotByteLink *link : {joining.get(), hosting.get()}) {
        for (const qsizetype size : {qsizetype(0), qsizetype(65537)}) {
            wendl::test::expectError<FormatError>([&] { wendl::test::run(link->write(QByteArray(size, 'x'))); },
                                                  QStringLiteral("Invalid hotspot frame"));
        }
    }

    // A second socket on the path is closed; the first stays the link.
    auto second = connect(parametersFor(kHostAddress, host->port()), boundForm());
    // Its connect succeeded, so the extra socket is turned away by ending its stream and not by
    // refusing the upgrade.
    EXPECT_EQ(nextOf(*second), std::nullopt);
    wendl::test::run(joining->write(QByteArray("still here")));
    EXPECT_EQ(nextOf(*hosting), QByteArray("still here"));

    // Closing one end is an orderly end for the other: the hosting side reads an ended stream, not
    // an error. A write on a closed link fails, which is checked for the hosting side after the
    // host itself is closed.
    wendl::test::run(joining->close());
    EXPECT_EQ(nextOf(*hosting), std::nullopt);
    wendl::test::expectError<StateError>([&] { wendl::test::run(joining->write(QByteArray("late"))); },
                                         QStringLiteral("Hotspot link closed"));
    wendl::test::run(host->close());
    wendl::test::expectError<StateError>([&] { wendl::test::run(hosting->write(QByteArray("late"))); },
                                         QStringLiteral("Hotspot link closed"));
}

TEST_F(HotspotNamespaceTest, TheProxyFormSendsThePrefaceFirst)
{
    auto host = listen();
    TestProxy proxy(std::pair{kHostAddress, host->port()});
    // The parameters name the host, yet the socket goes to the proxy's port; the request inside
    // still asks for the host's path.
    auto joining = connect(parametersFor(kHostAddress, host->port()), proxyForm(proxy.port()));
    auto hosting = accepted(*host);
    // The 4 + 32 bytes stand before the first byte of HTTP, so a proxy can take them off by length
    // alone.
    EXPECT_EQ(proxy.received().left(36), QByteArray("WLHP") + kSecret);
    EXPECT_TRUE(proxy.received().mid(36).startsWith("GET /wendl/v1/" + kToken.toLatin1() + " HTTP/1.1\r\n"));
    wendl::test::run(joining->write(QByteArray("through the proxy")));
    EXPECT_EQ(nextOf(*hosting), QByteArray("through the proxy"));
    wendl::test::run(host->close());
}

TEST_F(HotspotNamespaceTest, OurClientAgainstAnIndependentServer)
{
    Peer server({QStringLiteral("server"), kHostAddress, QStringLiteral("/wendl/v1/") + kToken});
    // The helper reports the port it listens on, so the connect has to wait for this line.
    const std::optional<QString> port = server.line(QStringLiteral("port "));
    ASSERT_TRUE(port) << server.errors();
    auto link = connect(parametersFor(kHostAddress, port->toInt()), boundForm());
    // The address that the server saw shows that the socket was really bound to the source
    // address.
    EXPECT_EQ(server.line(QStringLiteral("remote ")), kJoinedAddress);

    for (const int size : {1, 65536}) {
        // "send N" asks the helper for a message of N bytes 's'. The large message of 'e' further
        // down comes back unchanged.
        wendl::test::run(link->write("send " + QByteArray::number(size)));
        EXPECT_EQ(nextOf(*link), QByteArray(size, 's'));
    }
    wendl::test::run(link->write(QByteArray(65536, 'e')));
    EXPECT_EQ(nextOf(*link), QByteArray(65536, 'e')); // our masked frames read back as sent
    wendl::test::run(link->write("send 65537"));
    wendl::test::expectError<FormatError>([&] { nextOf(*link); }, QStringLiteral("Invalid hotspot frame"));

    // The first link has failed by now, so the text case needs a link of its own.
    auto text = connect(parametersFor(kHostAddress, port->toInt()), boundForm());
    wendl::test::run(text->write("text"));
    wendl::test::expectError<FormatError>([&] { nextOf(*text); }, QStringLiteral("Invalid hotspot frame"));
    wendl::test::run(text->close());
    wendl::test::run(link->close());
}

TEST_F(HotspotNamespaceTest, OurHostAgainstAnIndependentClient)
{
    auto host = listen();
    const QString uri = QStringLiteral("ws://%1:%2/wendl/v1/%3").arg(kHostAddress).arg(host->port()).arg(kToken);
    // The numbers are the sizes of the messages the client sends in turn: both bounds, then one
    // byte over.
    Peer client({QStringLiteral("client"), uri, QStringLiteral("1"), QStringLiteral("65536"), QStringLiteral("65537")});
    auto hosting = accepted(*host);
    EXPECT_EQ(nextOf(*hosting), QByteArray(1, 'c'));
    EXPECT_EQ(nextOf(*hosting), QByteArray(65536, 'c'));
    // The message over the bound never arrives: the stream ends or fails.
    try {
        // What matters is that no bytes come out; if the stream fails instead of ending, it must
        // still carry the usual message.
        EXPECT_EQ(nextOf(*hosting), std::nullopt);
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid hotspot frame"));
    }
    EXPECT_TRUE(client.line(QStringLiteral("closed ")).has_value()) << client.errors();
    wendl::test::run(host->close());
}

TEST_F(HotspotNamespaceTest, ATextMessageFailsTheHostsStream)
{
    auto host = listen();
    const QString uri = QStringLiteral("ws://%1:%2/wendl/v1/%3").arg(kHostAddress).arg(host->port()).arg(kToken);
    Peer client({QStringLiteral("client"), uri, QStringLiteral("1"), QStringLiteral("text")});
    auto hosting = accepted(*host);
    EXPECT_EQ(nextOf(*hosting), QByteArray(1, 'c'));
    // The valid message before this one came through, so the failure belongs to the text message
    // and not to the link's setup.
    wendl::test::expectError<FormatError>([&] { nextOf(*hosting); }, QStringLiteral("Invalid hotspot frame"));
    EXPECT_TRUE(client.line(QStringLiteral("closed ")).has_value()) << client.errors();
    wendl::test::run(host->close());
}

TEST_F(HotspotNamespaceTest, AHostStoppedFirstFailsItsConnection)
{
    auto host = listen({kHostAddress, kJoinedAddress});
    // Taken before the close, while no client has come, so the close has to fail a pending future
    // instead of leaving its waiter hanging. The second close at the end must pass without an
    // error.
    const Future<std::shared_ptr<HotspotByteLink>> connection = host->connection();
    wendl::test::run(host->close());
    wendl::test::expectError<StateError>([&] { wendl::test::run(wendl::toTask(connection)); },
                                         QStringLiteral("Hotspot closed"));
    wendl::test::run(host->close());
}

TEST(HotspotSocketsTest, RefusesJoinedNetworksAndScopesOutsideTheRules)
{
    ManualTimeSource time;
    PlatformHotspotSockets sockets(time);
    const HotspotParameters parameters = parametersFor(kHostAddress, 8443);
    // These two start from a valid form and add the one field that must not go with it.
    HotspotJoinedNetwork both = proxyForm(4711);
    both.sourceAddress = kJoinedAddress;
    HotspotJoinedNetwork boundWithSecret = boundForm();
    boundWithSecret.proxySecret = kSecret;
    const struct {
        const char *name;
        HotspotJoinedNetwork joined;
        const char *message;
    } cases[] = {
        {"both forms", both, "Invalid local hotspot proxy"},
        {"a 31-byte secret", proxyForm(4711, QByteArray(31, 's')), "Invalid local hotspot proxy"},
        {"no secret", proxyForm(4711, {}), "Invalid local hotspot proxy"},
        {"port 65536", proxyForm(65536), "Invalid local hotspot proxy"},
        {"neither form", HotspotJoinedNetwork{}, "Missing hotspot interface binding"},
        {"a loopback source", boundForm(QStringLiteral("127.0.0.1")), "Missing hotspot interface binding"},
        {"a source with a secret", boundWithSecret, "Missing hotspot interface binding"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HotspotJoinedNetwork joined = c.joined;
        // The row holds an empty secret; the reset makes it absent, so this tests a missing value
        // and not one of the wrong length.
        if (std::string_view(c.name) == "no secret") {
            joined.proxySecret.reset();
        }
        wendl::test::expectError<FormatError>(
            [&] { wendl::test::run(sockets.connect(kToken, parameters, joined)); }, QString::fromLatin1(c.message));
    }
    wendl::test::expectError<FormatError>(
        [&] { wendl::test::run(sockets.connect(QStringLiteral("short"), parameters, boundForm())); },
        QStringLiteral("Invalid hotspot transfer token"));

    // An empty set, a loopback address, and a good address beside a malformed one: a single bad
    // entry refuses the whole set.
    const QSet<QString> scopes[] = {{}, {QStringLiteral("127.0.0.1")}, {kHostAddress, QStringLiteral("10.0.0")}};
    for (const QSet<QString> &scope : scopes) {
        wendl::test::expectError<FormatError>([&] { wendl::test::run(sockets.listen(kToken, scope)); },
                                              QStringLiteral("Invalid hotspot socket scope"));
    }
    wendl::test::expectError<FormatError>(
        [&] { wendl::test::run(sockets.listen(QStringLiteral("not a token"), {kHostAddress})); },
        QStringLiteral("Invalid hotspot socket scope"));
}

TEST(HotspotSocketsTest, ASilentProxyEndsTheConnectAtFifteenSeconds)
{
    ManualTimeSource time;
    PlatformHotspotSockets sockets(time);
    // With no target the proxy keeps what it receives and sends nothing back.
    TestProxy silent;
    bool done = false;
    std::exception_ptr failure;
    auto attempt = [&]() -> QCoro::Task<> {
        try {
            co_await sockets.connect(kToken, parametersFor(kHostAddress, 8443), proxyForm(silent.port()));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    }();
    // The upgrade request went out after the preface; the proxy answers nothing.
    ASSERT_TRUE(spinUntil([&] { return silent.received().contains("\r\n\r\n"); }, kWaitMs));
    // Stops one millisecond short of the limit. The request has been seen by then, so the connect
    // is already waiting for its answer when the clock moves.
    time.advance(PlatformHotspotSockets::connectTimeout - std::chrono::milliseconds(1));
    // Gives a timeout that fires too early the chance to show. The result is left unused, because
    // running out of time is the expected outcome here.
    spinUntil([&] { return done; }, 50);
    EXPECT_FALSE(done);
    time.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return done; }, kWaitMs));
    EXPECT_THROW(std::rethrow_exception(failure), TimeoutError);
    EXPECT_TRUE(spinUntil([&] { return silent.disconnects() == 1; }, kWaitMs)); // the socket was closed
}

TEST(HotspotSocketsTest, AHostileHostsWrappingLengthFailsTheLinkWithAProtocolError)
{
    ManualTimeSource time;
    PlatformHotspotSockets sockets(time);
    // Ten bytes of a message, then a continuation declaring 2^64 - 8 bytes, which the ten would
    // wrap to 2; a byte more once the link is up.
    HostileHost host(QByteArray("\x02\x0a", 2) + QByteArray(10, 'h') +
                     QByteArray("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xf8", 10));
    // The connect succeeds although bad frames may already follow the answer: they fail the link
    // when it is read, not the handshake.
    auto link = wendl::test::run(sockets.connect(kToken, parametersFor(kHostAddress, 8443), proxyForm(host.port())));
    host.send(QByteArray(1, 'x'));
    wendl::test::expectError<FormatError>([&] { nextOf(*link); }, QStringLiteral("Invalid hotspot frame"));
    ASSERT_TRUE(spinUntil([&] { return host.closePayload().has_value(); }, kWaitMs));
    // 0x03ea is 1002, the WebSocket close code for a protocol error.
    EXPECT_EQ(host.closePayload(), QByteArray("\x03\xea", 2));
    wendl::test::run(link->close());
}

TEST(HotspotSocketsTest, AHandshakeAsksOnlyForTheDirectConnectionToTheUrl)
{
    const QUrl url = parametersFor(kHostAddress, 8443).websocket(kToken);
    const QNetworkProxy direct(QNetworkProxy::NoProxy);
    // Must pass without throwing. It is the base case: each row below changes one thing in it, so
    // a refusal can be traced to that change.
    PlatformHotspotSockets::checkSocketTarget(url, QStringLiteral("http"), kHostAddress, 8443, direct);
    QUrl secure = url;
    secure.setScheme(QStringLiteral("wss"));
    // A default-constructed QNetworkProxy stands for the application's proxy setting, not for a
    // direct connection, so it is refused like a named proxy.
    const struct {
        const char *name;
        QUrl url;
        QString scheme;
        QString host;
        int port;
        QNetworkProxy proxy;
    } cases[] = {
        {"another host", url, QStringLiteral("http"), kJoinedAddress, 8443, direct},
        {"another port", url, QStringLiteral("http"), kHostAddress, 8444, direct},
        {"https", url, QStringLiteral("https"), kHostAddress, 8443, direct},
        {"a wss url", secure, QStringLiteral("http"), kHostAddress, 8443, direct},
        {"a proxy", url, QStringLiteral("http"), kHostAddress, 8443,
         QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128)},
        {"the default proxy", url, QStringLiteral("http"), kHostAddress, 8443, QNetworkProxy()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wendl::test::expectError<FormatError>(
            [&] { PlatformHotspotSockets::checkSocketTarget(c.url, c.scheme, c.host, c.port, c.proxy); },
            QStringLiteral("Unexpected hotspot socket target"));
    }
}

TEST(HotspotWebSocketCodecTest, TheServerSideAnswersACloseCodeNoCloseMayCarryWithAProtocolError)
{
    // A close code travels as two bytes, high byte first: 4000 is 0x0fa0 and becomes 0x0f, 0xa0.
    const auto codeBytes = [](int code) {
        QByteArray bytes(2, Qt::Uninitialized);
        bytes[0] = char(code >> 8);
        bytes[1] = char(code & 0xff);
        return bytes;
    };
    // Each pair is the code sent and the code expected back. RFC 6455 forbids 1005 in a close
    // frame and defines no range above 4999, so both are answered with 1002; 4000 lies in the
    // private range and is echoed.
    for (const auto &[code, answer] : std::vector<std::pair<int, int>>{{1005, 1002}, {5000, 1002}, {4000, 4000}}) {
        SCOPED_TRACE(code);
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
        std::unique_ptr<HotspotWebSocketClient> server;
        // Answered as the host answers: the upgrade here, the frames by our server end.
        QObject::connect(&listener, &QTcpServer::newConnection, [&] {
            QTcpSocket *tcp = listener.nextPendingConnection();
            QObject::connect(tcp, &QTcpSocket::readyRead, tcp, [&, tcp] {
                // peek leaves the bytes in the socket, so an incomplete head is looked at again on
                // the next read signal.
                const qsizetype end = tcp->peek(tcp->bytesAvailable()).indexOf("\r\n\r\n");
                if (server || end < 0) {
                    return;
                }
                // Takes exactly the request head; frame bytes that came with it stay in the socket
                // for the server end.
                tcp->read(end + 4);
                // This is QObject::disconnect, which removes the handlers connected to the
                // socket's signals and leaves the network connection open. Without it this handler
                // would go on running beside the server end.
                tcp->disconnect();
                // The listener is the socket's parent; without this line both the listener and the
                // unique_ptr would delete the socket.
                tcp->setParent(nullptr);
                // The accept value comes from a fixed key and not from the client's request, so
                // this relies on a raw client that does not compare it.
                tcp->write(hotspot_websocket::upgradeAnswer(QByteArray(16, 'k').toBase64()));
                server = std::make_unique<HotspotWebSocketClient>(std::unique_ptr<QTcpSocket>(tcp),
                                                                  HotspotWebSocketClient::Role::server);
                server->start({});
            });
        });
        wendl::test::RawWebSocketClient client(QStringLiteral("127.0.0.1"), listener.serverPort());
        ASSERT_TRUE(client.upgraded());
        client.send(hotspot_websocket::clientFrame(0x8, codeBytes(code), {9, 8, 7, 6}));
        ASSERT_TRUE(spinUntil([&] { return client.ended; }, kWaitMs));
        EXPECT_EQ(client.closePayload(), codeBytes(answer));
    }
}

TEST(HotspotWebSocketCodecTest, AnswerChecksAndFrameReading)
{
    // RFC 6455, 1.3: the key "dGhlIHNhbXBsZSBub25jZQ==" answers "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
    const QByteArray key = QByteArray::fromBase64("dGhlIHNhbXBsZSBub25jZQ==");
    // acceptFor takes the raw key bytes, while upgradeAnswer takes the base64 text as it stands in
    // the request header.
    EXPECT_EQ(hotspot_websocket::acceptFor(key), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    const QByteArray good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    // The altered answers each differ from the good one in one part. The long head has no end:
    // with 9000 bytes it is refused, while 40 bytes of a good head just ask for more.
    const struct {
        const char *name;
        QByteArray answer;
        HotspotUpgradeAnswer::Status status;
    } answers[] = {
        {"the RFC's answer", good, HotspotUpgradeAnswer::Status::accepted},
        {"a wrong accept", QByteArray(good).replace("s3pP", "s3pQ"), HotspotUpgradeAnswer::Status::refused},
        {"not 101", QByteArray(good).replace("101", "200"), HotspotUpgradeAnswer::Status::refused},
        {"no upgrade", QByteArray(good).replace("Upgrade: websocket\r\n", ""), HotspotUpgradeAnswer::Status::refused},
        {"an extension", QByteArray(good).replace("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
         HotspotUpgradeAnswer::Status::refused},
        {"a head too long", "HTTP/1.1 101 x\r\n" + QByteArray(9000, 'a'), HotspotUpgradeAnswer::Status::refused},
        {"half a head", good.left(40), HotspotUpgradeAnswer::Status::needMore},
    };
    for (const auto &c : answers) {
        SCOPED_TRACE(c.name);
        HotspotUpgradeAnswer answer(key);
        EXPECT_EQ(answer.feed(c.answer), c.status);
    }

    // A client frame masked a word at a time reads back (unmasked by hand) as sent.
    const QByteArray payload(1000, 'p');
    const QByteArray frame = hotspot_websocket::clientFrame(0x2, payload, {1, 2, 3, 4});
    // 1000 bytes do not fit the 7-bit length, so the header is 2 bytes plus a 16-bit length, 4 in
    // all; the 4 mask bytes follow and the payload starts at 8.
    ASSERT_EQ(frame.size(), 4 + 4 + 1000);
    QByteArray unmasked = frame.mid(8);
    for (qsizetype i = 0; i < unmasked.size(); ++i) {
        // Masking is an XOR with key byte i % 4, so applying it a second time restores the byte.
        unmasked[i] = char(unmasked[i] ^ "\x01\x02\x03\x04"[i % 4]);
    }
    EXPECT_EQ(unmasked, payload);

    // Writes the size into one byte, so a body may have at most 125 bytes; 126 and 127 would
    // announce a longer length field.
    const auto serverFrame = [](std::uint8_t first, QByteArray body) {
        QByteArray out(1, char(first));
        out.append(char(body.size()));
        return out + body;
    };
    using Kind = HotspotFrameReader::Kind;
    // A control frame may stand between fragments, so the ping is reported before the message that
    // was begun earlier. The length row declares 0x10001, that is 65537, and fails on the header
    // alone, with no payload behind it. After a close, later frames give no event.
    const struct {
        const char *name;
        QByteArray bytes;
        std::vector<Kind> kinds;
    } frames[] = {
        {"fragments joined", serverFrame(0x02, "ab") + serverFrame(0x89, "") + serverFrame(0x80, "c"),
         {Kind::ping, Kind::message}},
        {"an empty message", serverFrame(0x82, ""), {Kind::failed}},
        {"text", serverFrame(0x81, "hi"), {Kind::failed}},
        {"a masked server frame", QByteArray("\x82\x81\0\0\0\0a", 7), {Kind::failed}},
        {"a reserved bit", serverFrame(0xC2, "a"), {Kind::failed}},
        {"a length over the bound", QByteArray("\x82\x7f\0\0\0\0\0\x01\0\x01", 10), {Kind::failed}},
        {"close ends it", serverFrame(0x88, "") + serverFrame(0x82, "a"), {Kind::close}},
    };
    for (const auto &c : frames) {
        SCOPED_TRACE(c.name);
        // Without an argument the reader expects the server's unmasked frames, which is why the
        // masked row fails.
        HotspotFrameReader reader;
        std::vector<Kind> kinds;
        for (const auto &event : reader.feed(c.bytes)) {
            kinds.push_back(event.kind);
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST(HotspotWebSocketCodecTest, TheServerSideAnswersAndReadsMaskedFrames)
{
    // Our answer to the RFC's key is the RFC's, and our client's check accepts it.
    const QByteArray key = QByteArray::fromBase64("dGhlIHNhbXBsZSBub25jZQ==");
    const QByteArray answer = hotspot_websocket::upgradeAnswer(key.toBase64());
    EXPECT_TRUE(answer.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    HotspotUpgradeAnswer check(key);
    EXPECT_EQ(check.feed(answer), HotspotUpgradeAnswer::Status::accepted);

    using Kind = HotspotFrameReader::Kind;
    const auto masked = [](std::uint8_t opcode, const QByteArray &payload, bool fin = true) {
        QByteArray frame = hotspot_websocket::clientFrame(opcode, payload, {0x9c, 0x01, 0xfe, 0x37});
        if (!fin) {
            // Clears the top bit, which marks the last fragment: 0x82 becomes 0x02.
            frame[0] = char(frame[0] & 0x7f);
        }
        return frame;
    };
    QByteArray big(65536, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) {
        // A pattern in which a lost, moved or wrongly unmasked byte shows. i * 7 alone repeats
        // every 256 bytes; the shifted term changes every 512, so byte 512 is 1 where byte 0 is 0.
        big[i] = char(i * 7 + (i >> 9));
    }
    // 3, 300 and 65536 bytes need the 7-bit, 16-bit and 64-bit length, as 16 bits end at 65535.
    // The bound holds for the joined message: 65536 bytes plus a fragment of 1 fail, although
    // neither frame is too long by itself.
    const struct {
        const char *name;
        QByteArray bytes;
        std::vector<Kind> kinds;
        std::vector<QByteArray> messages;
    } frames[] = {
        {"frames of each length form", masked(0x2, "abc") + masked(0x2, big.left(300)) + masked(0x2, big),
         {Kind::message, Kind::message, Kind::message},
         {"abc", big.left(300), big}},
        {"fragments and a ping between", masked(0x2, "ab", false) + masked(0x9, "p") + masked(0x0, "cde"),
         {Kind::ping, Kind::message},
         {"abcde"}},
        {"an unmasked client frame", hotspot_websocket::serverFrame(0x2, "a"), {Kind::failed}, {}},
        {"text", masked(0x1, "hi"), {Kind::failed}, {}},
        {"a message over the bound", masked(0x2, big, false) + masked(0x0, "x"), {Kind::failed}, {}},
        {"close ends it", masked(0x8, "\x03\xe8") + masked(0x2, "a"), {Kind::close}, {}},
    };
    for (const auto &c : frames) {
        SCOPED_TRACE(c.name);
        // Whole, and cut into pieces of every size up to 17 bytes, the bytes give the same events.
        for (qsizetype piece : {c.bytes.size(), qsizetype(1), qsizetype(2), qsizetype(5), qsizetype(17)}) {
            SCOPED_TRACE(piece);
            // A fresh reader for each piece size, since a reader keeps unfinished input from one
            // feed to the next.
            HotspotFrameReader reader(HotspotFrameReader::Sender::client);
            std::vector<Kind> kinds;
            std::vector<QByteArray> messages;
            // The last piece may be shorter: 11 bytes in pieces of 5 are fed as 5, 5 and 1.
            for (qsizetype at = 0; at < c.bytes.size(); at += piece) {
                for (const auto &event : reader.feed(QByteArrayView(c.bytes).sliced(at).first(
                         std::min(piece, c.bytes.size() - at)))) {
                    kinds.push_back(event.kind);
                    if (event.kind == Kind::message) {
                        messages.push_back(event.payload);
                    }
                }
            }
            EXPECT_EQ(kinds, c.kinds);
            EXPECT_EQ(messages, c.messages);
        }
    }
}

} // namespace
