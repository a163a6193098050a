// The LAN host's HTTP and upgrade answers, seen by curl and raw loopback sockets.

#include "support/expect_error.h"

#include "lan/lan_host.h"
#include "lan_node.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

constexpr const char *sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A host on 127.0.0.3 that serves one document and closes every upgraded socket.
struct HostFixture {
    explicit HostFixture(std::function<QString(const QHostAddress &)> remote = {}, QString path = QString::fromLatin1(LanHost::mainPath))
    {
        LanHost::Options options;
        options.path = std::move(path);
        options.interfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList{QStringLiteral("127.0.0.3")}; };
        options.bindAddresses = QSet<QString>{QStringLiteral("127.0.0.3")};
        options.remoteAddress = std::move(remote);
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            if (uri.path() != QLatin1String("/page")) {
                co_return std::nullopt;
            }
            co_return LanContent{QByteArray("hello"), QStringLiteral("text/plain")};
        };
        host = run(LanHost::start(
            [this](QWebSocket *socket, QString) {
                ++accepted;
                socket->close();
                socket->deleteLater();
            },
            std::move(options), time));
    }
    ~HostFixture() { run(host->close()); }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.3:%1%2").arg(host->port()).arg(path); }

    // The answer head to one request written on a fresh socket.
    QByteArray ask(const QByteArray &request) const
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.3")), host->port());
        socket.write(request);
        QByteArray answer;
        spinUntil([&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
        });
        return answer;
    }

    QByteArray upgrade(const QByteArray &path, const QByteArray &extra = {}) const
    {
        return ask("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.3\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: " + sampleKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n");
    }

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
    EXPECT_TRUE(page.toLower().contains("cache-control: no-cache") || page.toLower().contains("cache-control: no-store"))
        << page.toStdString();
    EXPECT_TRUE(page.endsWith("\r\n\r\nhello"));

    const QByteArray head = curl({QStringLiteral("-I"), f.url(QStringLiteral("/page"))});
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_TRUE(head.endsWith("\r\n\r\n")) << head.toStdString();

    struct Case {
        QStringList arguments;
        const char *status;
    };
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
    options.interfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList{}; };
    EXPECT_THROW(run(LanHost::start([](QWebSocket *socket, QString) { socket->deleteLater(); }, options, time)),
                 StateError);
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
    EXPECT_TRUE(accepted.contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << accepted.toStdString();
    ASSERT_TRUE(spinUntil([&] { return f.accepted == 1; }));

    for (const char *origin : {"http://example.com", "http://localhost", "http://192.168.1.10/app",
                               "http://192.168.1.10?x=1", "http://192.168.1.10#f", "http://8.8.8.8"}) {
        SCOPED_TRACE(origin);
        EXPECT_TRUE(f.upgrade("/wendl/v1", QByteArray("Origin: ") + origin + "\r\n").startsWith("HTTP/1.1 403"));
    }
    EXPECT_TRUE(f.upgrade("/elsewhere").startsWith("HTTP/1.1 404"));

    // Twelve upgrades per address in a minute; the thirteenth is refused.
    for (qsizetype i = 1; i < LanHost::maxUpgradesPerAddress; ++i) {
        EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 101")) << i;
    }
    EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 429"));
}

TEST(LanHostTest, UpgradingAddressesAreBounded)
{
    int next = 0;
    HostFixture f([&](const QHostAddress &) { return QStringLiteral("10.0.%1.%2").arg(next / 250).arg(next % 250 + 1); });
    for (qsizetype i = 0; i < LanHost::maxUpgradingAddresses; ++i, ++next) {
        ASSERT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 101")) << i;
    }
    EXPECT_TRUE(f.upgrade("/wendl/v1").startsWith("HTTP/1.1 429"));
}

TEST(LanHostTest, AnInvitationPathTakesNoQuery)
{
    HostFixture f({}, QStringLiteral("/wendl/v1/abcdefghijklmnopqrstuvwx"));
    EXPECT_TRUE(f.upgrade("/wendl/v1/abcdefghijklmnopqrstuvwx?x=1").startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(f.upgrade("/wendl/v1/abcdefghijklmnopqrstuvwx").startsWith("HTTP/1.1 101"));
}

} // namespace
