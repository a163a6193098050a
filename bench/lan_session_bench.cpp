// Throughput of a SecureSession over the loopback LAN WebSocket against raw loopback TCP, the
// same bytes in the same run: the session must keep at least half the raw rate.

#include "bench_app.h"

#include "lan_node.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace wendl;
using namespace wendl::test;

namespace {

constexpr int packetCount = 512;
constexpr qsizetype packetBytes = 32768;
constexpr qint64 totalBytes = qint64(packetCount) * packetBytes;

QByteArray packet()
{
    QByteArray bytes(packetBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 131) ^ (i >> 7));
    }
    return bytes;
}

// Seconds to move the bytes from one loopback socket to another.
double rawTcpSeconds(const QByteArray &bytes)
{
    QTcpServer server;
    server.listen(QHostAddress(QStringLiteral("127.0.0.4")));
    QTcpSocket client;
    qint64 received = 0;
    QTcpSocket *peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] { received += peer->readAll().size(); });
    });
    client.connectToHost(server.serverAddress(), server.serverPort());
    spinUntil([&] { return peer != nullptr && client.state() == QAbstractSocket::ConnectedState; });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < packetCount; ++i) {
        client.write(bytes);
    }
    spinUntil([&] { return received == totalBytes; }, 60000);
    return double(timer.nsecsElapsed()) / 1e9;
}

QCoro::Task<> sendAll(SecureSession *session, QByteArray bytes)
{
    for (int i = 0; i < packetCount; ++i) {
        co_await session->send(bytes);
    }
}

// Seconds to move the same bytes as session packets between two LAN transports.
double sessionSeconds(const QByteArray &bytes)
{
    LanNode a(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    LanNode b(QStringLiteral("Bo"), QStringLiteral("127.0.0.3"));
    run(b.transport->host());
    SecureSession *outgoing = run(a.transport->connect(b.target()));
    spinUntil([&] { return !b.sessions.empty() && b.sessions[0]; });
    SecureSession *incoming = b.sessions[0];
    spinUntil([&] { return outgoing->verificationCode() && incoming->verificationCode(); });
    share(outgoing->approve());
    share(incoming->approve());
    spinUntil([&] {
        return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
    });
    qint64 received = 0;
    QObject::connect(incoming, &SecureSession::packets, [&](const QByteArray &data) { received += data.size(); });
    QElapsedTimer timer;
    timer.start();
    Future<void> sent = share(sendAll(outgoing, bytes));
    spinUntil([&] { return received == totalBytes; }, 120000);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    run(sent);
    run(a.transport->dispose());
    run(b.transport->dispose());
    return seconds;
}

void BM_SessionOverLanWebSocketAgainstRawTcp(benchmark::State &state)
{
    const QByteArray bytes = packet();
    for (auto _ : state) {
        const double raw = rawTcpSeconds(bytes);
        const double session = sessionSeconds(bytes);
        const double rawRate = double(totalBytes) / raw / 1e6;
        const double sessionRate = double(totalBytes) / session / 1e6;
        state.counters["raw_tcp_MBps"] = rawRate;
        state.counters["session_MBps"] = sessionRate;
        state.counters["ratio"] = sessionRate / rawRate;
        std::printf("%lld bytes: raw loopback TCP %.1f MB/s, SecureSession over LAN WebSocket %.1f MB/s, "
                    "ratio %.2f (target at least 0.50: %s)\n",
                    static_cast<long long>(totalBytes), rawRate, sessionRate, sessionRate / rawRate,
                    sessionRate / rawRate >= 0.5 ? "met" : "MISSED");
    }
}

BENCHMARK(BM_SessionOverLanWebSocketAgainstRawTcp)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    return app.run();
}
