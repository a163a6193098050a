// One live monitoring session on loopback: a monitor's and a listener's local audio peers over two
// GStreamer media engines, offer, answer and candidates crossing in memory. The monitor's source
// is an impulse train the program sends itself as raw sound over UDP (the capture seam); the
// listener's output goes back to the program the same way. Beside it, in the same run, the same
// impulses through the encoder and decoder alone.
//
//     figure: mouth-to-ear median ms: the median of 100 impulses from their sending to their
//             detection at the listener's output (target <= 150);
//     figure: mouth-to-ear p95 ms: their 95th percentile (target <= 150);
//     figure: live session CPU vs codec alone: CPU seconds per second of the session over those of
//             the encoder and decoder alone, the two in turn in blocks (aim <= 1.5);
//     figure: live session with VP8 CPU vs codecs alone: the same with 640x480 VP8 video sent too.

#include "bench_app.h"

#include "platform/media/gst_media_engine.h"
#include "platform/media/local_audio_peer.h"

#include <gst/gst.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace wendloper::platform;

constexpr int kRate = 48000;
constexpr int kPacketSamples = kRate / 100;
// One impulse every 40 packets (400 ms), 5 ms long: each is told from the next up to that latency.
constexpr int kImpulseEvery = 40;
constexpr qint64 kImpulsePeriodNs = 400'000'000;
constexpr int kImpulseSamples = kRate / 200;
constexpr int kWarmUp = 5;
constexpr int kImpulses = 100;

const QString kRawCaps = QStringLiteral("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");

QString rawOutput(quint16 port)
{
    return QStringLiteral("audioconvert ! audioresample ! %1 ! udpsink host=127.0.0.1 port=%2 sync=true async=false")
        .arg(kRawCaps)
        .arg(port);
}

QString rawSource(quint16 port)
{
    return QStringLiteral("udpsrc address=127.0.0.1 port=%1 caps=\"%2\"").arg(port).arg(kRawCaps);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sleeps in the event loop between events: a loop that polled would spend a core of its own, which
// the CPU figures would count as the session's and the codecs'.
void waitFor(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer waited;
    waited.start();
    QTimer wake;
    wake.start(10);
    while (!done() && waited.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

template<typename T>
std::optional<T> settle(wendl::Future<T> future)
{
    waitFor([&] { return future.isReady(); }, 30'000);
    if (!future.isReady() || future.hasError()) {
        return std::nullopt;
    }
    return future.result();
}

bool settle(wendl::Future<void> future)
{
    waitFor([&] { return future.isReady(); }, 30'000);
    return future.isReady() && !future.hasError();
}

// Sends the impulse train to `sourcePort` and times each impulse heard back on `outputPort`.
class ImpulseLoop {
public:
    ImpulseLoop(quint16 sourcePort, quint16 outputPort) : sourcePort_(sourcePort)
    {
        heard_.bind(QHostAddress::LocalHost, outputPort);
        QObject::connect(&heard_, &QUdpSocket::readyRead, [this] { read(); });
        QObject::connect(&ticks_, &QTimer::timeout, [this] { send(); });
        ticks_.setTimerType(Qt::PreciseTimer);
        clock_.start();
    }

    // Runs until `count` impulses after the warm-up were heard, or the limit; their latencies in ms.
    std::vector<double> run(int count, int limitMs)
    {
        latencies_.clear();
        sent_.clear();
        packet_ = 0;
        ticks_.start(10);
        waitFor([&] { return int(latencies_.size()) >= count + kWarmUp; }, limitMs);
        ticks_.stop();
        if (int(latencies_.size()) < count + kWarmUp) {
            return {};
        }
        return {latencies_.begin() + kWarmUp, latencies_.begin() + kWarmUp + count};
    }
    // Keeps the train going without timing it (for the CPU windows).
    void start() { ticks_.start(10); }
    void stop() { ticks_.stop(); }

private:
    void send()
    {
        QByteArray samples(kPacketSamples * 2, '\0');
        if (packet_ % kImpulseEvery == 0) {
            auto *data = reinterpret_cast<qint16 *>(samples.data());
            for (int i = 0; i < kImpulseSamples; ++i) {
                data[i] = qint16(20000 * std::sin(2 * M_PI * 1000 * i / kRate));
            }
            sent_.push_back(clock_.nsecsElapsed());
        }
        ++packet_;
        out_.writeDatagram(samples, QHostAddress::LocalHost, sourcePort_);
    }
    void read()
    {
        while (heard_.hasPendingDatagrams()) {
            QByteArray samples(int(heard_.pendingDatagramSize()), '\0');
            heard_.readDatagram(samples.data(), samples.size());
            const qint64 now = clock_.nsecsElapsed();
            const auto *data = reinterpret_cast<const qint16 *>(samples.constData());
            bool loud = false;
            for (int i = 0; i < samples.size() / 2 && !loud; ++i) {
                loud = std::abs(int(data[i])) > 3000;
            }
            // One detection per impulse.
            if (!loud || now - lastHeard_ < kImpulsePeriodNs / 2) {
                continue;
            }
            lastHeard_ = now;
            // The impulse sent last before it; older ones were lost while the path came up.
            while (sent_.size() > 1 && sent_[1] <= now) {
                sent_.pop_front();
            }
            if (!sent_.empty() && sent_.front() <= now) {
                latencies_.push_back(double(now - sent_.front()) / 1e6);
                sent_.pop_front();
            }
        }
    }

    quint16 sourcePort_;
    QUdpSocket out_;
    QUdpSocket heard_;
    QTimer ticks_;
    QElapsedTimer clock_;
    std::deque<qint64> sent_;
    std::vector<double> latencies_;
    qint64 lastHeard_ = 0;
    int packet_ = 0;
};

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

// CPU seconds per second while the train runs for `ms`.
double cpuRate(ImpulseLoop &loop, int ms)
{
    loop.start();
    const double before = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    waitFor([&] { return wall.elapsed() >= ms; }, ms + 1000);
    const double used = cpuSeconds() - before;
    loop.stop();
    return used / (double(wall.elapsed()) / 1000);
}

// The encoders and decoders alone, as the session's capture encodes and its listener decodes.
struct CodecAlone {
    CodecAlone(quint16 source, quint16 output, bool video)
    {
        QString description =
            rawSource(source)
            + QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1"
                             " ! opusenc bitrate=20000 ! opusdec ! ")
            + rawOutput(output);
        if (video) {
            description += QStringLiteral(
                " videotestsrc is-live=true ! videoconvert ! videoscale ! videorate"
                " ! video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! vp8enc deadline=1"
                " keyframe-max-dist=60 ! vp8dec ! videoconvert ! video/x-raw,format=RGBA ! fakesink sync=false");
        }
        GError *error = nullptr;
        pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        g_clear_error(&error);
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
        }
    }
    ~CodecAlone()
    {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
    GstElement *pipeline = nullptr;
};

// The two peers of one live session, connected.
struct LiveSession {
    LiveSession(quint16 source, quint16 output, bool video)
        : monitorEngine(GstMediaSources{.audio = rawSource(source),
                                        .video = QStringLiteral("videotestsrc is-live=true"),
                                        .localAddresses = {QStringLiteral("127.0.0.1")}}),
          listenerEngine(GstMediaSources{.audioOutput = rawOutput(output),
                                         .localAddresses = {QStringLiteral("127.0.0.1")}})
    {
        const auto live = [] { return true; };
        monitor = LocalAudioPeer::create(monitorEngine, video, live, LocalAudioRole::monitor);
        listener = LocalAudioPeer::create(listenerEngine, video, live, LocalAudioRole::listener);
        cross(monitor, listener);
        cross(listener, monitor);
        const std::optional<QString> offer = settle(monitor->startLocalMonitor(video));
        const std::optional<QString> answer = offer ? settle(listener->acceptMonitorOffer(*offer)) : std::nullopt;
        if (answer && settle(monitor->acceptListenerAnswer(*answer))) {
            waitFor([this] { return connected >= 2; }, 30'000);
        }
        if (video && up() && !settle(monitor->setVideoSending(true))) {
            connected = 0;
        }
    }
    ~LiveSession()
    {
        for (const auto &peer : {monitor, listener}) {
            if (peer) {
                settle(peer->close());
            }
        }
    }
    void cross(const std::shared_ptr<LocalAudioPeer> &from, const std::shared_ptr<LocalAudioPeer> &to)
    {
        std::weak_ptr<LocalAudioPeer> target = to;
        from->events().listen([this, target](const LocalAudioEvent &event) {
            if (const auto *candidate = std::get_if<LocalAudioCandidate>(&event)) {
                if (const auto peer = target.lock()) {
                    peer->addCandidate(candidate->candidate, candidate->mid, candidate->lineIndex);
                }
            } else if (const auto *state = std::get_if<LocalAudioConnection>(&event)) {
                connected += state->state == MediaConnectionState::connected ? 1 : 0;
            }
        });
    }
    bool up() const { return connected >= 2; }

    GstMediaEngine monitorEngine;
    GstMediaEngine listenerEngine;
    std::shared_ptr<LocalAudioPeer> monitor;
    std::shared_ptr<LocalAudioPeer> listener;
    int connected = 0;
};

// The session's CPU rate and the codecs' alone, each pipeline built afresh for its block and
// measured after a warm-up, the two in turn for kCpuRounds rounds (which goes first alternates), so
// that load on the machine falls on both alike: the medians of each side's rates and of the
// rounds' ratios; all 0 when a pipeline did not come up.
constexpr int kCpuRounds = 7;
constexpr int kCpuWarmUpMs = 1000;
constexpr int kCpuWindowMs = 2000;

struct CpuInTurn {
    double ours = 0;
    double floor = 0;
    double ratio = 0;
};

CpuInTurn cpuInTurn(ImpulseLoop &loop, quint16 source, quint16 output, bool video)
{
    const auto measure = [&loop] {
        cpuRate(loop, kCpuWarmUpMs);
        return cpuRate(loop, kCpuWindowMs);
    };
    const auto codecBlock = [&]() -> double {
        CodecAlone codec(source, output, video);
        return codec.pipeline ? measure() : 0.0;
    };
    const auto sessionBlock = [&]() -> double {
        LiveSession session(source, output, video);
        return session.up() ? measure() : 0.0;
    };
    std::vector<double> ours;
    std::vector<double> floors;
    std::vector<double> ratios;
    for (int round = 0; round < kCpuRounds; ++round) {
        double session = 0;
        double codec = 0;
        if (round % 2 == 0) {
            codec = codecBlock();
            session = sessionBlock();
        } else {
            session = sessionBlock();
            codec = codecBlock();
        }
        if (session <= 0 || codec <= 0) {
            return {};
        }
        ours.push_back(session);
        floors.push_back(codec);
        ratios.push_back(session / codec);
    }
    return {wendl::bench::median(ours), wendl::bench::median(floors), wendl::bench::median(std::move(ratios))};
}

} // namespace

int main(int argc, char **argv)
{
    wendl::bench::BenchApp app(argc, argv);
    gst_init(nullptr, nullptr);
    wendl::bench::Figures figures;
    // Two loopback ports free at the start.
    const auto freePort = [] {
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        return probe.localPort();
    };
    const quint16 source = freePort();
    const quint16 output = freePort();
    ImpulseLoop loop(source, output);

    std::vector<double> alone;
    {
        CodecAlone codec(source, output, false);
        alone = codec.pipeline ? loop.run(kImpulses, 120'000) : std::vector<double>{};
    }
    std::vector<double> live;
    {
        LiveSession session(source, output, false);
        if (session.up()) {
            live = loop.run(kImpulses, 120'000);
        }
    }
    const CpuInTurn audio = cpuInTurn(loop, source, output, false);
    const CpuInTurn video = cpuInTurn(loop, source, output, true);
    const double aloneCpu = audio.floor;
    const double liveCpu = audio.ours;
    const double aloneVideoCpu = video.floor;
    const double liveVideoCpu = video.ours;
    if (!alone.empty()) {
        std::printf("codec alone: mouth-to-ear median %.1f ms, p95 %.1f ms, %.3f CPU s/s\n",
                    wendl::bench::median(alone), percentile(alone, 0.95), aloneCpu);
    }
    if (!live.empty()) {
        std::printf("live session: mouth-to-ear median %.1f ms, p95 %.1f ms, %.3f CPU s/s\n",
                    wendl::bench::median(live), percentile(live, 0.95), liveCpu);
    }
    figures.atMost("mouth-to-ear median ms", live.empty() ? 0.0 : wendl::bench::median(live), 150.0);
    figures.atMost("mouth-to-ear p95 ms", live.empty() ? 0.0 : percentile(live, 0.95), 150.0);
    std::printf("with 640x480 VP8: live session %.3f CPU s/s, codecs alone %.3f CPU s/s\n", liveVideoCpu, aloneVideoCpu);
    figures.atMost("live session CPU vs codec alone", audio.ratio, 1.5);
    figures.atMost("live session with VP8 CPU vs codecs alone", video.ratio, 1.5);
    return figures.exitCode();
}
