// The LAN host's HTTP and upgrade answers, seen by curl and raw loopback sockets.

#include "support/expect_error.h"

#include "lan/lan_host.h"
#include "lan_node.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

// The sample key of RFC 6455. The accept value belonging to it is fixed by the protocol, which
// lets a test compare the answer with a constant.
constexpr const char *sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A host on 127.0.0.3 that serves two documents and closes every upgraded socket; on the real
// clock unless given one.
struct HostFixture {
    explicit HostFixture(std::function<QString(const QHostAddress &)> remote = {},
                         QString path = QString::fromLatin1(LanHost::mainPath), TimeSource *clock = nullptr,
                         LanHost::StreamContent stream = {}, LanHost::AcceptUpgrade acceptUpgrade = {})
    {
        LanHost::Options options;
        options.path = std::move(path);
        options.interfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("127.0.0.3")}; };
        options.bindAddresses = QSet<QString>{QStringLiteral("127.0.0.3")};
        // An empty function leaves the remote address as the socket reports it; a test passes one
        // to make requests appear to come from elsewhere.
        options.remoteAddress = std::move(remote);
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            if (uri.path() == QLatin1String("/wendl/discovery")) {
                co_return LanContent{QByteArray(R"({"id":"0123"})"), QStringLiteral("application/json")};
            }
            if (uri.path() != QLatin1String("/page")) {
                // No content for a path becomes a 404 answer.
                co_return std::nullopt;
            }
            co_return LanContent{QByteArray("hello"), QStringLiteral("text/plain")};
        };
        options.streamContent = std::move(stream);
        options.acceptUpgrade = std::move(acceptUpgrade);
        host = run(LanHost::start(
            [this](QWebSocket *socket, QString) {
                // Counts sockets that completed the host's own handshake, so tests can tell an
                // accepted upgrade from one that was refused or handed to a taker.
                ++accepted;
                socket->close();
                // The handler owns the socket. Deletion waits for the event loop, since the socket
                // may still be in use further up the call stack.
                socket->deleteLater();
            },
            std::move(options), clock ? *clock : time));
    }
    // Closing is awaited here, while the clock and the counter the host refers to still exist.
    ~HostFixture() { run(host->close()); }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.3:%1%2").arg(host->port()).arg(path); }

    // The answer head to one request written on a fresh socket (from `source` when given).
    QByteArray ask(const QByteArray &request, const QString &source = {}) const
    {
        QTcpSocket socket;
        if (!source.isEmpty()) {
            // Binding to another loopback address makes the host see a different source, which
            // matters for limits kept per source.
            socket.bind(QHostAddress(source));
        }
        socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), host->port());
        // Written before the connection is up; QTcpSocket buffers the bytes and sends them once
        // connected.
        socket.write(request);
        QByteArray answer;
        // Stops at the end of the answer's head or when the host hangs up, so the result may lack
        // part of the body and is empty if the host closed without answering.
        spinUntil([&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        });
        return answer;
    }

    QByteArray get(const QByteArray &path, const QByteArray &host = "127.0.0.3") const
    {
        return ask("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }

    // The extra text goes in just before the final blank line, so each header in it must bring its
    // own CRLF.
    QByteArray upgrade(const QByteArray &path, const QByteArray &extra = {}, const QByteArray &host = "127.0.0.3") const
    {
        return ask("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: " + sampleKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n");
    }

    // Declared before the host so that it is destroyed after it.
    RealTimeSource time;
    std::unique_ptr<LanHost> host;
    int accepted = 0;
};

TEST(LanHostTest, PlainRequestsGetSmallAnswersAndRefusals)
{
    HostFixture f;
    const QByteArray page = curl({f.url(QStringLiteral("/page"))});
    EXPECT_TRUE(page.startsWith("HTTP/1.1 200")) << page.toStdString();
    EXPECT_TRUE(page.contains("X-Content-Type-Options: nosniff"));
    // Lower-cased because header names may be written in any case; either directive will do.
    EXPECT_TRUE(page.toLower().contains("cache-control: no-cache") || page.toLower().contains("cache-control: no-store"))
        << page.toStdString();
    EXPECT_TRUE(page.endsWith("\r\n\r\nhello"));

    // A HEAD request gets the same status, but nothing may follow the blank line.
    const QByteArray head = curl({QStringLiteral("-I"), f.url(QStringLiteral("/page"))});
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_TRUE(head.endsWith("\r\n\r\n")) << head.toStdString();

    struct Case {
        QStringList arguments;
        const char *status;
    };
    // The --path-as-is option stops curl from folding /x/../page into /page, so the host sees the
    // dots itself and must not resolve them. The last two rows differ only in the Host header,
    // which decides between 403 and 200.
    const Case cases[] = {
        {{QStringLiteral("-X"), QStringLiteral("POST"), f.url(QStringLiteral("/page"))}, "HTTP/1.1 404"},
        {{f.url(QStringLiteral("/missing"))}, "HTTP/1.1 404"},
        {{QStringLiteral("--path-as-is"), f.url(QStringLiteral("/x/../page"))}, "HTTP/1.1 404"},
        {{QStringLiteral("-H"), QStringLiteral("Host: evil.example"), f.url(QStringLiteral("/page"))}, "HTTP/1.1 403"},
        {{QStringLiteral("-H"), QStringLiteral("Host: localhost"), f.url(QStringLiteral("/page"))}, "HTTP/1.1 200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        EXPECT_TRUE(curl(c.arguments).startsWith(c.status));
    }
}

TEST(LanHostTest, ARequestFromANonPrivateAddressIsRefusedFirst)
{
    HostFixture f([](const QHostAddress &) { return QStringLiteral("8.8.8.8"); });
    // The path exists and would give 200 to a private address, so the 403 comes from the address
    // check.
    EXPECT_TRUE(curl({f.url(QStringLiteral("/page"))}).startsWith("HTTP/1.1 403"));
    EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 403"));
    EXPECT_EQ(f.accepted, 0);
}

TEST(LanHostTest, TheLoopbackPortMustBeFree)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    RealTimeSource time;
    LanHost::Options options;
    options.port = taken.serverPort();
    // With no interface addresses, loopback is all the host has to listen on.
    options.interfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList{}; };
    EXPECT_THROW(run(LanHost::start([](QWebSocket *socket, QString) { socket->deleteLater(); }, options, time)),
                 StateError);
    // Port 0 lets the system choose a free one. The options were passed by copy above, so they can
    // be used again.
    options.port = 0;
    auto host = run(LanHost::start([](QWebSocket *socket, QString) { socket->deleteLater(); }, options, time));
    EXPECT_NE(host->port(), 0);
    run(host->close());
}

TEST(LanHostTest, UpgradesCheckTheOriginAndTheRate)
{
    HostFixture f;
    const QByteArray accepted = f.upgrade("/wendl/v1", "Origin: http://192.168.1.10:45821\r\n");
    EXPECT_TRUE(accepted.startsWith("HTTP/1.1 101")) << accepted.toStdString();
    // The accept value RFC 6455 gives for the sample key.
    EXPECT_TRUE(accepted.contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << accepted.toStdString();
    ASSERT_TRUE(spinUntil([&] { return f.accepted == 1; }));

    // An origin must be a bare private address: names, a path, a query, a fragment or a public
    // address are each refused.
    for (const char *origin : {"http://example.com", "http://localhost", "http://192.168.1.10/app",
                               "http://192.168.1.10?x=1", "http://192.168.1.10#f", "http://8.8.8.8"}) {
        SCOPED_TRACE(origin);
        EXPECT_TRUE(f.upgrade("/wendl/v1", QByteArray("Origin: ") + origin + "\r\n").startsWith("HTTP/1.1 403"));
    }
    EXPECT_TRUE(f.upgrade("/elsewhere").startsWith("HTTP/1.1 404"));

    // Twelve upgrades per address in a minute; the thirteenth is refused.
    for (qsizetype i = 1; i < LanHost::maxUpgradesPerAddress; ++i) {
        // Counting starts at 1 because the accepted upgrade at the top already used one. The
        // refused origins and the 404 use none, so 1 + 11 reaches the limit of twelve.
        EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 101")) << i;
    }
    EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 429"));
}

TEST(LanHostTest, AnUpgradeTakerGetsTheSocketUnansweredWithTheBytesAfterTheHead)
{
    std::vector<QByteArray> taken;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    HostFixture f({}, QString::fromLatin1(LanHost::mainPath), nullptr, {},
                  [&](std::unique_ptr<QTcpSocket> socket, QByteArray key, QString) {
                      // The taker receives the key and a socket without any handshake answer, so
                      // what it writes is the first thing the client reads.
                      taken.push_back(key);
                      socket->write("taken\r\n\r\n");
                      sockets.push_back(std::move(socket));
                  });
    // The bytes after the head ("early" and the last CRLF) stay for the taker to read.
    EXPECT_EQ(f.upgrade("/wendl/v1", "\r\nearly"), "taken\r\n\r\n");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], sampleKey);
    QByteArray after;
    spinUntil([&] {
        after += sockets[0]->readAll();
        // "early" is 5 bytes and the closing CRLF 2, which makes 7. They may arrive in pieces, so
        // they are collected until complete.
        return after.size() >= 7;
    });
    EXPECT_EQ(after, "early\r\n");
    // With a taker set, the ordinary socket handler is not called.
    EXPECT_EQ(f.accepted, 0);

    // The shared part is a valid upgrade so far; each ending leaves out or spoils the key or the
    // version. The 20-character key stands for 15 bytes where the protocol wants 16.
    const QByteArray head = "GET /wendl/v1 HTTP/1.1\r\nHost: 127.0.0.3\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    for (const QByteArray &rest : {QByteArray("Sec-WebSocket-Version: 13\r\n"),
                                   QByteArray("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\nSec-WebSocket-Version: 13\r\n"),
                                   QByteArray("Sec-WebSocket-Key: ") + sampleKey + "\r\nSec-WebSocket-Version: 8\r\n",
                                   QByteArray("Sec-WebSocket-Key: ") + sampleKey + "\r\n"}) {
        SCOPED_TRACE(rest.toStdString());
        EXPECT_TRUE(f.ask(head + rest + "\r\n").startsWith("HTTP/1.1 400"));
    }
    // Still the one from before: bad handshakes are answered by the host and never reach the
    // taker.
    EXPECT_EQ(taken.size(), 1u);
}

TEST(LanHostTest, UpgradingAddressesAreBounded)
{
    int next = 0;
    HostFixture f([&](const QHostAddress &) { return QStringLiteral("10.0.%1.%2").arg(next / 250).arg(next % 250 + 1); });
    for (qsizetype i = 0; i < LanHost::maxUpgradingAddresses; ++i, ++next) {
        ASSERT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 101")) << i;
    }
    // This address has not upgraded before, so its own rate cannot be the cause; the number of
    // remembered addresses is full.
    EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 429"));
}

TEST(LanHostTest, AnInvitationPathTakesNoQuery)
{
    HostFixture f({}, QStringLiteral("/wendl/v1/abcdefghijklmnopqrstuvwx"));
    // The same path without the query is accepted next, so the query alone causes the 404.
    EXPECT_TRUE(f.upgrade("/wendl/v1/abcdefghijklmnopqrstuvwx?x=1").startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(f.upgrade("/wendl/v1/abcdefghijklmnopqrstuvwx").startsWith("HTTP/1.1 101"));
}

TEST(LanHostTest, DroppedPartialHeadsLeaveNoBookkeepingBehind)
{
    // A head cut off by its client once left its fed count behind, which a later socket at the same
    // address read as its own: good requests got 400 or a read past their buffer.
    HostFixture f;
    // The last header is left open, so the host keeps waiting for the rest of the head.
    const QByteArray partial = "GET /wendl/discovery HTTP/1.1\r\nHost: 127.0.0.3\r\nX-Padding: ";
    for (int round = 0; round < 40; ++round) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), f.host->port());
        // Pads the request to 10000 bytes in all, still without the blank line that would end it.
        socket.write(partial + QByteArray(10000 - partial.size(), 'a'));
        // Closing earlier might drop the connection before the host has begun to read the head,
        // and then the round would test nothing.
        ASSERT_TRUE(spinUntil([&] { return socket.bytesToWrite() == 0 && f.host->requestsInProgress() == 1; }));
        settle();
        socket.close();
        // Each round waits until the host has forgotten the connection, so the next starts from
        // zero.
        ASSERT_TRUE(spinUntil([&] { return f.host->trackedConnections() == 0; })) << round;
    }
    int served = 0;
    // Many short connections in a row give later sockets ample chance to meet state left by the
    // dropped ones.
    for (int i = 0; i < 300; ++i) {
        const QByteArray answer = f.get("/wendl/discovery");
        served += answer.startsWith("HTTP/1.1 200");
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << i << ": " << answer.left(40).toStdString();
    }
    EXPECT_EQ(served, 300);
    EXPECT_TRUE(spinUntil([&] { return f.host->trackedConnections() == 0 && f.host->requestsInProgress() == 0; }));
}

TEST(LanHostTest, HostAndOriginAreAddressLiteralsAsWritten)
{
    // Every connection from its own address, so the upgrade rate stays out of the way.
    int next = 0;
    HostFixture f([&](const QHostAddress &) {
        ++next;
        return QStringLiteral("10.2.%1.%2").arg(next / 250).arg(next % 250 + 1);
    });
    const QByteArray port = QByteArray::number(f.host->port());
    struct Case {
        QByteArray host;
        bool passes;
    };
    const Case hosts[] = {
        {"0x0a.0.0.1", false}, {"127.1", false}, {"2130706433", false}, {"evil.example", false},
        {"192.168.001.010", false}, {"010.0.0.1", false}, {"8.8.8.8", false}, {"10.0.0.1:99999", false},
        {"10.0.0.1:", false}, {"10.0.0.1:8o", false}, {"user@10.0.0.1", false}, {"fd00::5", false},
        {"[fd00::5%25eth0]", false}, {"[fe80::1]", false}, {"[::ffff:10.0.0.1]", false}, {"[fd00:0:0:0:0:0:0:5]", false},
        {"localhost.", false}, {"", false},
        {"127.0.0.3", true}, {"127.0.0.3:" + port, true}, {"10.0.0.1", true}, {"192.168.1.10:45821", true},
        {"[fd00::5]:45821", true}, {"[FD00::5]", true}, {"[::1]", true}, {"localhost", true}, {"LocalHost:80", true},
    };
    for (const Case &c : hosts) {
        SCOPED_TRACE("Host: " + c.host.toStdString());
        EXPECT_TRUE(f.get("/page", c.host).startsWith(c.passes ? "HTTP/1.1 200" : "HTTP/1.1 403"));
        // Plain requests and upgrades must apply the same Host rule.
        EXPECT_TRUE(f.upgrade("/wendl/v1", {}, c.host).startsWith(c.passes ? "HTTP/1.1 101" : "HTTP/1.1 403"));
    }
    // A missing Host header is refused just like an empty one.
    EXPECT_TRUE(f.ask("GET /page HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 403"));

    // The host field holds a whole origin here. Localhost passes as a Host but not as an Origin,
    // and the scheme must be http or https in any letter case.
    const Case origins[] = {
        {"http://0x0a.0.0.1", false}, {"http://127.1", false}, {"http://2130706433", false},
        {"http://localhost", false}, {"http://192.168.001.010", false}, {"http://evil.example", false},
        {"http://user@10.0.0.1", false}, {"http://10.0.0.1/app", false}, {"http://10.0.0.1/?", false},
        {"http://10.0.0.1#f", false}, {"http://10.0.0.1:http", false}, {"ws://10.0.0.1", false},
        {"null", false}, {"http://[fe80::1]", false}, {"http://", false},
        {"http://10.0.0.1", true}, {"https://192.168.1.10:45821/", true}, {"http://[fd00::5]:8080", true},
        {"HTTP://10.0.0.1", true},
    };
    for (const Case &c : origins) {
        SCOPED_TRACE("Origin: " + c.host.toStdString());
        EXPECT_TRUE(f.upgrade("/wendl/v1", "Origin: " + c.host + "\r\n")
                        .startsWith(c.passes ? "HTTP/1.1 101" : "HTTP/1.1 403"));
    }
}

TEST(LanHostTest, SourcesFillingTheCapLeaveRoomForAFreshSource)
{
    // Time stands still unless the test moves it.
    ManualTimeSource clock; // the held heads never time out
    HostFixture f({}, QString::fromLatin1(LanHost::mainPath), &clock);
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    // A socket the host turned away ends up unconnected, while a held one stays open.
    const auto refused = [&] {
        return qsizetype(std::count_if(slow.begin(), slow.end(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        }));
    };
    // Thirty sources, ten slow heads each, opened a source at a time so no backlog overflows.
    for (int source = 0; source < 30; ++source) {
        for (int i = 0; i < 10; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + source)));
            socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), f.host->port());
            // Without the closing blank line the request stays pending and keeps its place.
            socket->write("GET /page HTTP/1.1\r\n");
            slow.push_back(std::move(socket));
        }
        // Every socket opened so far must be either held or refused before the next source begins.
        ASSERT_TRUE(spinUntil([&] { return f.host->requestsInProgress() + refused() == qsizetype(slow.size()); }))
            << source;
    }
    // Sources that already hold connections may not use up the part of the cap kept for new ones,
    // apart from a margin of 8.
    EXPECT_LE(f.host->requestsInProgress(), LanHost::maxPendingConnections - LanHost::reservedForFreshSources + 8);
    // Of the 300 attempts no more than the cap can be held, so at least the remainder must have
    // been refused.
    EXPECT_GE(refused(), 300 - LanHost::maxPendingConnections);

    // A source that already holds connections finds the cap full; a fresh one is served.
    EXPECT_TRUE(f.ask("GET /page HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n", QStringLiteral("127.0.0.10")).isEmpty());
    const QByteArray fresh = f.ask("GET /page HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n", QStringLiteral("127.0.0.200"));
    EXPECT_TRUE(fresh.startsWith("HTTP/1.1 200")) << fresh.toStdString();
}

TEST(LanHostTest, ADownloadWithoutASourceIsRefused)
{
    LanHost::StreamContent stream = [](QUrl) -> QCoro::Task<std::optional<LanStreamContent>> {
        // Declares five bytes but hands over a null source, so the host learns that there is no
        // body only when it asks for one.
        co_return LanStreamContent{5, [] { return std::unique_ptr<LanByteSource>(); }};
    };
    HostFixture f({}, QString::fromLatin1(LanHost::mainPath), nullptr, std::move(stream));
    // Static because the message handler is a plain function pointer and cannot capture. It is
    // cleared below since it outlives a single run of the test.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        warnings.push_back(text);
    });
    // A raw socket instead of ask(), which would return at the end of the headers; this test has
    // to wait until the host closes.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), f.host->port());
    socket.write("GET /app.apk HTTP/1.1\r\nHost: 127.0.0.3\r\n\r\n");
    QByteArray answer;
    ASSERT_TRUE(spinUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
    // Bytes may still be buffered after the disconnect, and a stray body among them would have to
    // show.
    answer += socket.readAll();
    qInstallMessageHandler(previous);
    // At most the headers with the declared length went out; the body never comes.
    EXPECT_TRUE(answer.isEmpty() || (answer.startsWith("HTTP/1.1 200") && answer.endsWith("\r\n\r\n")))
        << answer.toStdString();
    // Exactly one warning, so the refusal is reported once.
    EXPECT_EQ(warnings.filter(QStringLiteral("Local download requires a single input owner")).size(), 1)
        << warnings.join(QLatin1Char('\n')).toStdString();
    // The failed download must release its connection and its request slot like any finished one.
    EXPECT_TRUE(spinUntil([&] { return f.host->trackedConnections() == 0 && f.host->requestsInProgress() == 0; }));
}

} // namespace
