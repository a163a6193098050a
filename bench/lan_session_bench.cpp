// Throughput of a SecureSession over the loopback LAN WebSocket against raw loopback TCP carrying
// the same bytes with the same ChaCha20-Poly1305 seal and open per packet on one thread, in the
// same run: the session must keep at least half that rate. Plain raw TCP is measured beside them
// to show what the cryptography alone costs.

#include "bench_app.h"

#include "lan_node.h"

#include "crypto/crypto.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Seconds to move the bytes from one loopback socket to another; -1 when they did not all arrive.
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
    if (!spinUntil([&] { return received == totalBytes; }, 60000)) {
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

// The nonce of packet `n`: a 64-bit little-endian counter after four zero bytes.
QByteArray nonceOf(quint64 n)
{
    QByteArray nonce(crypto::kChaChaNonceLength, '\0');
    qToLittleEndian(n, nonce.data() + 4);
    return nonce;
}

// Seconds to move the bytes as sealed packets (a 4-byte length, ciphertext and tag) from one
// loopback socket to another, each opened on arrival; sealing and opening share this thread. -1
// when they did not all arrive.
double sealedTcpSeconds(const QByteArray &bytes)
{
    const QByteArray key(crypto::kChaChaKeyLength, '\x5a');
    crypto::ChaChaPolyContext sealer(key);
    crypto::ChaChaPolyContext opener(key);
    QTcpServer server;
    server.listen(QHostAddress(QStringLiteral("127.0.0.5")));
    QTcpSocket client;
    qint64 received = 0;
    quint64 opened = 0;
    QByteArray pending;
    QTcpSocket *peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            pending += peer->readAll();
            qsizetype at = 0;
            while (pending.size() - at >= 4) {
                const qsizetype length = qFromBigEndian<quint32>(pending.constData() + at);
                if (pending.size() - at - 4 < length) {
                    break;
                }
                const std::optional<QByteArray> plain =
                    opener.open(nonceOf(opened++), QByteArrayView(pending).sliced(at + 4, length));
                if (!plain) {
                    std::abort();
                }
                received += plain->size();
                at += 4 + length;
            }
            pending.remove(0, at);
        });
    });
    client.connectToHost(server.serverAddress(), server.serverPort());
    spinUntil([&] { return peer != nullptr && client.state() == QAbstractSocket::ConnectedState; });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < packetCount; ++i) {
        // One write per packet, as the session writes one frame: a separate 4-byte write would wait
        // on the peer's delayed acknowledgement.
        const QByteArray sealed = sealer.seal(nonceOf(quint64(i)), bytes);
        QByteArray frame(4, Qt::Uninitialized);
        qToBigEndian(quint32(sealed.size()), frame.data());
        frame += sealed;
        client.write(frame);
    }
    if (!spinUntil([&] { return received == totalBytes; }, 60000)) {
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

QCoro::Task<> sendAll(SecureSession *session, QByteArray bytes)
{
    for (int i = 0; i < packetCount; ++i) {
        co_await session->send(bytes);
    }
}

// Seconds to move the same bytes as session packets between two LAN transports; -1 when they did
// not all arrive.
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
    const bool arrived = spinUntil([&] { return received == totalBytes; }, 120000);
    const double seconds = arrived ? double(timer.nsecsElapsed()) / 1e9 : -1;
    run(sent);
    run(a.transport->dispose());
    run(b.transport->dispose());
    return seconds;
}

// Five passes, each moving the same bytes over raw TCP, sealed TCP and the session in turn; the
// ratio is the median of the passes' session rate over the sealed rate, so that a burst of load
// in one pass moves the figure little.
void BM_SessionOverLanWebSocketAgainstSealedTcp(benchmark::State &state)
{
    const QByteArray bytes = packet();
    std::vector<double> ratios;
    for (auto _ : state) {
        const double raw = rawTcpSeconds(bytes);
        const double sealed = sealedTcpSeconds(bytes);
        const double session = sessionSeconds(bytes);
        if (raw <= 0 || sealed <= 0 || session <= 0) {
            // A rate from a transfer that stalled would make any ratio meaningless.
            state.SkipWithError("a transfer did not complete");
            return;
        }
        const double rawRate = double(totalBytes) / raw / 1e6;
        const double sealedRate = double(totalBytes) / sealed / 1e6;
        const double sessionRate = double(totalBytes) / session / 1e6;
        state.counters["raw_tcp_MBps"] = rawRate;
        state.counters["sealed_tcp_MBps"] = sealedRate;
        state.counters["session_MBps"] = sessionRate;
        ratios.push_back(sessionRate / sealedRate);
        std::printf("%lld bytes: raw loopback TCP %.1f MB/s, sealed and opened over TCP %.1f MB/s, "
                    "SecureSession over LAN WebSocket %.1f MB/s\n",
                    static_cast<long long>(totalBytes), rawRate, sealedRate, sessionRate);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_SessionOverLanWebSocketAgainstSealedTcp)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string run = "BM_SessionOverLanWebSocketAgainstSealedTcp/iterations:5";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    wendl::bench::Figures figures;
    figures.atLeast("LAN session vs sealed + opened raw TCP", reporter.counter(run, "ratio"), 0.5);
    return figures.exitCode();
}
