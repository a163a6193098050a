// Throughput and memory of an authenticated fast lane over the hotspot sockets: 100 MB of 16 KiB
// file-segment packets from the joining side (192.168.49.2) to the hosting side (192.168.49.1),
// against raw TCP between the same addresses moving the same bytes with a ChaCha20-Poly1305 seal
// and open of each packet, in the same run. The lane must keep at least half the reference's
// rate and grow resident memory by less than 64 MB. Run it inside the hotspot network namespace:
// tests/support/in_hotspot_namespace.sh build/bench/bench/fast_lane_bench (where the script finds
// namespaces refused, the figures are reported skipped with its reason).

#include "bench_app.h"

#include "support/secure_session_harness.h"
#include "wendl_transport/lan/lan_node.h"
#include "transport/features/authenticated_fast_lane.h"
#include "transport/features/hotspot_fast_lane_backend.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "lan/hotspot_sockets.h"
#include "support/async_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace wendl;

namespace {

constexpr qint64 kTotal = 100'000'000;
constexpr qsizetype kSegment = 16'384;
const QString kHost = QStringLiteral("192.168.49.1");
const QString kJoiner = QStringLiteral("192.168.49.2");
const QString kToken = QStringLiteral("benchbenchbenchbenchbenc");

constexpr int kLimitMs = 300'000;
constexpr int kSampleMs = 2;

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// The file-segment packets of the whole file, as the transport frames them.
std::vector<QByteArray> segmentPackets()
{
    std::vector<QByteArray> packets;
    QByteArray segment(kSegment, Qt::Uninitialized);
    for (qsizetype i = 0; i < segment.size(); ++i) {
        segment[i] = char((i * 131) ^ (i >> 7));
    }
    for (qint64 offset = 0; offset < kTotal; offset += kSegment) {
        const QByteArray bytes = segment.left(qsizetype(std::min<qint64>(kSegment, kTotal - offset)));
        Json payload = Json{{"uniqueId", "bench"}, {"offset", offset}, {"fileSegment", base64EncodeUtf8(bytes)}};
        const Json map = Json{{"type", "file"}, {"payload", std::move(payload)}};
        packets.push_back(BinaryCodec::frame(BinaryFrameType::application, BinaryCodec::encodeMap(map)));
    }
    return packets;
}

qint64 totalOf(const std::vector<QByteArray> &packets)
{
    qint64 total = 0;
    for (const QByteArray &packet : packets) {
        total += packet.size();
    }
    return total;
}

QByteArray nonceOf(quint64 counter)
{
    QByteArray nonce(crypto::kChaChaNonceLength, '\0');
    qToBigEndian(counter, nonce.data() + 4);
    return nonce;
}

// Seconds to seal, move (length-prefixed) and open every packet over raw TCP.
double rawSeconds(const std::vector<QByteArray> &packets)
{
    const QByteArray key = crypto::randomBytes(crypto::kChaChaKeyLength);
    crypto::ChaChaPolyContext sealer(key);
    crypto::ChaChaPolyContext opener(key);
    QTcpServer server;
    if (!server.listen(QHostAddress(kHost))) {
        std::fprintf(stderr, "cannot listen on %s: run in the hotspot network namespace\n", qPrintable(kHost));
        std::exit(2);
    }
    QTcpSocket client;
    client.bind(QHostAddress(kJoiner));
    QTcpSocket *peer = nullptr;
    QByteArray buffer;
    qint64 opened = 0;
    quint64 received = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, [&] {
            buffer += peer->readAll();
            qsizetype at = 0;
            while (buffer.size() - at >= 4) {
                const quint32 length = qFromBigEndian<quint32>(buffer.constData() + at);
                if (buffer.size() - at - 4 < qsizetype(length)) {
                    break;
                }
                const std::optional<QByteArray> plain =
                    opener.open(nonceOf(received++), QByteArrayView(buffer.constData() + at + 4, length));
                opened += plain ? plain->size() : 0;
                at += 4 + length;
            }
            buffer.remove(0, at);
        });
    });
    client.connectToHost(server.serverAddress(), server.serverPort());
    test::spinUntil([&] { return peer != nullptr && client.state() == QAbstractSocket::ConnectedState; });
    const qint64 total = totalOf(packets);
    QElapsedTimer timer;
    timer.start();
    quint64 sent = 0;
    for (const QByteArray &packet : packets) {
        const QByteArray sealed = sealer.seal(nonceOf(sent++), packet);
        QByteArray length(4, '\0');
        qToBigEndian(quint32(sealed.size()), length.data());
        client.write(length + sealed);
        // Bounded like the lane: the socket drains as the peer reads.
        while (client.bytesToWrite() > 4 * 1024 * 1024) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    if (!test::spinUntil([&] { return opened == total; }, kLimitMs)) {
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

struct Side {
    explicit Side(const QString &name) : ids(name) {}
    test::SessionIdentities ids;
    std::shared_ptr<wendloper::AuthenticatedFastLane> lane;
    qint64 received = 0;
};

QCoro::Task<> openInto(Side *side, wendloper::AuthenticatedFastLane::Setup setup)
{
    side->lane = co_await wendloper::AuthenticatedFastLane::open(std::move(setup));
}

QCoro::Task<> sendAll(std::shared_ptr<wendloper::AuthenticatedFastLane> lane, const std::vector<QByteArray> *packets)
{
    for (const QByteArray &packet : *packets) {
        co_await lane->send(packet, false, TransmissionPriority::media);
    }
}

struct LaneRun {
    // Negative when the packets did not all arrive in time.
    double seconds = -1;
    qint64 residentStart = 0;
    qint64 residentGrowth = 0;
};

// Seconds to move every packet over an authenticated lane on the hotspot sockets, and resident
// memory at the start and its growth meanwhile.
LaneRun laneRun(const std::vector<QByteArray> &packets)
{
    RealTimeSource time;
    PlatformHotspotSockets sockets(time);
    Side joiner(QStringLiteral("Ada"));
    Side host(QStringLiteral("Bo"));
    std::unique_ptr<HotspotSocketHost> listener = test::run(sockets.listen(kToken, QSet<QString>{kHost}));
    const HotspotParameters parameters(listener->address(), QStringLiteral("bench-hotspot-pass"), listener->port(),
                                       QStringLiteral("DIRECT-bench"));
    HotspotJoinedNetwork joined;
    joined.sourceAddress = kJoiner;
    Future<std::shared_ptr<HotspotByteLink>> connecting = share(sockets.connect(kToken, parameters, joined));
    test::spinUntil([&] { return connecting.isReady() && listener->connection().isReady(); });
    const std::shared_ptr<FastLaneLink> out = wendloper::hotspotFastLaneLink(connecting.result());
    const std::shared_ptr<FastLaneLink> in = wendloper::hotspotFastLaneLink(listener->connection().result());

    const auto setupFor = [&time](Side &self, const Side &peer, std::shared_ptr<FastLaneLink> link, bool initiator) {
        wendloper::AuthenticatedFastLane::Setup setup;
        setup.now = [&time] { return time.now(); };
        setup.time = &time;
        setup.currentDiscoveryProof = [&self] {
            return SessionDiscoveryProof{3, self.ids.publicIdentity, self.ids.publicProfile};
        };
        setup.privateIdentity = self.ids.privateIdentity;
        setup.privateProfile = self.ids.privateProfile;
        setup.proof = setup.currentDiscoveryProof();
        setup.access = [] { return true; };
        setup.initiator = initiator;
        setup.link = std::move(link);
        setup.peerId = peer.ids.privateProfile.id;
        setup.fingerprint = peer.ids.privateIdentity->id();
        setup.peerDiscovery = peer.ids.publicProfile;
        setup.onData = [&self](QByteArray bytes) -> QCoro::Task<> {
            self.received += bytes.size();
            co_return;
        };
        setup.onClosed = [] {};
        return setup;
    };
    runDetached(openInto(&joiner, setupFor(joiner, host, out, true)), QStringLiteral("open"));
    runDetached(openInto(&host, setupFor(host, joiner, in, false)), QStringLiteral("open"));
    if (!test::spinUntil([&] { return joiner.lane && host.lane; }, 30'000)) {
        std::fprintf(stderr, "the lane did not open\n");
        std::exit(2);
    }
    const qint64 total = totalOf(packets);
    const qint64 before = residentBytes();
    qint64 peak = before;
    QElapsedTimer timer;
    timer.start();
    Future<void> sent = share(sendAll(joiner.lane, &packets));
    // Memory is sampled every few milliseconds, not on every turn of the loop: opening and reading
    // /proc on each turn cost the lane's run several percent that the raw run does not pay.
    QElapsedTimer sampled;
    sampled.start();
    const bool arrived = test::spinUntil([&] {
        if (sampled.elapsed() >= kSampleMs) {
            peak = std::max(peak, residentBytes());
            sampled.restart();
        }
        return host.received >= total;
    }, kLimitMs);
    peak = std::max(peak, residentBytes());
    const double seconds = arrived ? double(timer.nsecsElapsed()) / 1e9 : -1;
    test::spinUntil([&] { return sent.isReady(); }, kLimitMs);
    test::run(joiner.lane->close());
    test::run(host.lane->close());
    test::run(listener->close());
    return {seconds, before, peak - before};
}

void BM_FastLaneOverHotspotSocketsAgainstSealedRawTcp(benchmark::State &state)
{
    const std::vector<QByteArray> packets = segmentPackets();
    const qint64 total = totalOf(packets);
    for (auto _ : state) {
        const double raw = rawSeconds(packets);
        const LaneRun lane = laneRun(packets);
        if (raw <= 0 || lane.seconds <= 0) {
            // A rate from a transfer that stalled would make any ratio meaningless.
            state.SkipWithError("a transfer did not complete");
            break;
        }
        const double rawRate = double(total) / raw / 1e6;
        const double laneRate = double(total) / lane.seconds / 1e6;
        state.counters["raw_sealed_tcp_MBps"] = rawRate;
        state.counters["lane_MBps"] = laneRate;
        state.counters["ratio"] = laneRate / rawRate;
        state.counters["rss_start_MB"] = double(lane.residentStart) / 1e6;
        state.counters["rss_growth_MB"] = double(lane.residentGrowth) / 1e6;
        std::printf("%lld bytes in %zu packets: sealed raw TCP %.1f MB/s, authenticated lane %.1f MB/s; resident "
                    "memory grew %.1f MB\n",
                    static_cast<long long>(total), packets.size(), rawRate, laneRate, double(lane.residentGrowth) / 1e6);
    }
}

BENCHMARK(BM_FastLaneOverHotspotSocketsAgainstSealedRawTcp)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    wendl::bench::Figures figures;
    const std::string rate = "authenticated fast lane vs sealed raw TCP";
    const std::string memory = "fast lane resident peak vs start + 64 MB";
    if (qgetenv("WENDL_HOTSPOT_NAMESPACE") != "1") {
        const QByteArray refused = qgetenv("WENDL_HOTSPOT_NAMESPACE_REFUSED");
        if (!refused.isEmpty()) {
            figures.skipped(rate, refused.toStdString());
            figures.skipped(memory, refused.toStdString());
            return figures.exitCode();
        }
    }
    wendl::bench::TimeReporter reporter;
    if (app.run(&reporter) != 0) {
        return 1;
    }
    const std::string run = "BM_FastLaneOverHotspotSocketsAgainstSealedRawTcp/iterations:1";
    if (!reporter.ran(run)) {
        return 0; // a filter left it out
    }
    figures.atLeast(rate, reporter.counter(run, "ratio"), 0.5);
    // The peak against the start plus the bound: a ratio that stays positive when nothing grew.
    const double startMb = reporter.counter(run, "rss_start_MB");
    figures.atMost(memory, startMb > 0 ? (startMb + reporter.counter(run, "rss_growth_MB")) / (startMb + 64.0) : 0.0,
                   1.0);
    return figures.exitCode();
}
