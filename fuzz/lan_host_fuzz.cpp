// The LAN host's own bookkeeping under many connections: an input is a script of client events
// on loopback sockets from a few source addresses (open, send a piece of a request head, close,
// abort, let the event loop turn, move the clock past the head time-out). One host lives for the
// whole process. After each input every socket it opened is gone, and the host must then hold no
// entry for any of them: no head being read, no pending count of a source, no socket being
// upgraded or streamed to, no request being answered.

#include "fuzz_application.h"

#include "core/microtask_queue.h"
#include "core/time_source.h"
#include "lan/lan_host.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using wendl::LanHost;

// Pieces of heads the host must tell apart; raw input bytes can follow any of them.
const std::array<QByteArray, 14> kFragments{
    QByteArray("GET /page HTTP/1.1\r\n"),
    QByteArray("GET /wendl/v1 HTTP/1.1\r\n"),
    QByteArray("HEAD /download HTTP/1.1\r\n"),
    QByteArray("GET /download HTTP/1.1\r\n"),
    QByteArray("GET /broken HTTP/1.1\r\n"),
    QByteArray("Host: 127.0.0.1\r\n"),
    QByteArray("Host: 0x7f.1\r\n"),
    QByteArray("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n"),
    QByteArray("Origin: http://10.0.0.1\r\n"),
    QByteArray("\r\n"),
    QByteArray("X-Padding: ") + QByteArray(4000, 'a') + "\r\n",
    QByteArray("POST /page HTTP/1.1\r\n"),
    QByteArray("GET /wendl/disc"),
    QByteArray("\x82\x85\x01\x02\x03\x04hello", 11),
};

constexpr int kMaxSockets = 48;
constexpr int kMaxSteps = 256;

// Three bytes, one chunk.
class ShortSource final : public wendl::LanByteSource {
public:
    QCoro::Task<std::optional<QByteArray>> next() override
    {
        if (done_) {
            co_return std::nullopt;
        }
        done_ = true;
        co_return QByteArray("abc");
    }

private:
    bool done_ = false;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "lan_host_fuzz: %s\n", what);
        std::abort();
    }
}

// Turns the event loop once: whatever arrived, then the deferred steps and deletions.
void turn()
{
    QEventLoop loop;
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    wendl::MicrotaskQueue::drain();
}

struct Site {
    Site()
    {
        qInstallMessageHandler(quiet);
        LanHost::Options options;
        options.interfaceAddresses = []() -> QCoro::Task<QStringList> { co_return QStringList{}; };
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<wendl::LanContent>> {
            if (uri.path() != QLatin1String("/page")) {
                co_return std::nullopt;
            }
            co_return wendl::LanContent{QByteArray("hello"), QStringLiteral("text/plain")};
        };
        options.streamContent = [](QUrl uri) -> QCoro::Task<std::optional<wendl::LanStreamContent>> {
            if (uri.path() == QLatin1String("/download")) {
                co_return wendl::LanStreamContent{3, [] { return std::make_unique<ShortSource>(); }};
            }
            if (uri.path() == QLatin1String("/broken")) {
                co_return wendl::LanStreamContent{3, [] { return std::unique_ptr<wendl::LanByteSource>(); }};
            }
            co_return std::nullopt;
        };
        bool ready = false;
        auto start = [&]() -> QCoro::Task<> {
            try {
                host = co_await LanHost::start(
                    [](QWebSocket *socket, QString) {
                        socket->close();
                        socket->deleteLater();
                    },
                    std::move(options), clock);
            } catch (...) {
            }
            ready = true;
        };
        QCoro::Task<> starting = start();
        while (!ready) {
            turn();
        }
        require(host != nullptr, "the host did not start");
    }

    wendl::ManualTimeSource clock;
    std::unique_ptr<LanHost> host;
};

bool settled(const LanHost &host)
{
    return host.trackedConnections() == 0 && host.requestsInProgress() == 0;
}

} // namespace

// Each step is an operation byte and an argument byte; sends of raw bytes take a length byte and
// that many bytes more.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("lan_host_fuzz");
    LanHost &host = *site.host;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::size_t at = 0;
    const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const auto pick = [&](std::uint8_t arg) -> QTcpSocket * {
        return sockets.empty() ? nullptr : sockets[arg % sockets.size()].get();
    };
    for (int step = 0; step < kMaxSteps && at < size; ++step) {
        const std::uint8_t op = next() % 8;
        const std::uint8_t arg = next();
        switch (op) {
        case 0:
        case 1:
            if (int(sockets.size()) < kMaxSockets) {
                auto socket = std::make_unique<QTcpSocket>();
                socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + arg % 6)));
                socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), host.port());
                sockets.push_back(std::move(socket));
            }
            break;
        case 2:
            if (QTcpSocket *socket = pick(arg)) {
                socket->write(kFragments[next() % kFragments.size()]);
            }
            break;
        case 3: {
            const std::size_t length = std::min<std::size_t>(next(), size - at);
            if (QTcpSocket *socket = pick(arg)) {
                socket->write(reinterpret_cast<const char *>(data + at), qint64(length));
            }
            at += length;
            break;
        }
        case 4:
            if (QTcpSocket *socket = pick(arg)) {
                socket->disconnectFromHost();
            }
            break;
        case 5:
            if (QTcpSocket *socket = pick(arg)) {
                socket->abort();
            }
            break;
        case 6:
            for (int i = 0; i <= arg % 8; ++i) {
                turn();
            }
            break;
        case 7:
            site.clock.advance(std::chrono::milliseconds(100 * arg));
            break;
        }
    }
    for (int i = 0; i < 4; ++i) {
        turn();
    }
    sockets.clear(); // aborts what is still open
    // The host sees every close; a head it can no longer read ends with its time-out.
    for (int round = 0; round < 2000 && !settled(host); ++round) {
        turn();
        if (round == 20) {
            site.clock.advance(LanHost::headTimeout);
        }
    }
    require(host.requestsInProgress() == 0, "a request outlived its socket");
    require(host.trackedConnections() == 0, "an entry outlived its socket");
    return 0;
}
