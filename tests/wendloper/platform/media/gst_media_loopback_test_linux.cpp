// Two local audio peers over two real engines in one process, on a private sound server: the
// monitor's microphone hears a fed tone, the listener plays what arrives to the default output.
// Offer, answer and candidates cross in memory.
#include "platform/local_recording_indication.h"
#include "platform/media/gst_media_engine.h"
#include "platform/media/gst_monitor_recorder.h"
#include "platform/media/local_audio_peer.h"
#include "platform/media/media_plugin_channel.h"
#include "platform/media/media_plugin_native.h"
#include "platform/recording_permission_lookup.h"

#include "recording_media_files.h"
#include "platform/media/media_video_sinks.h"

#include "monitor/local_media_policy.h"
#include "monitor/local_monitor_video_policy.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/audio_output_monitor.h"
#include "support/private_audio_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QProcess>
#include <QSet>
#include <QVideoFrame>
#include <QVideoSink>

#include <cmath>

namespace wendloper::platform {
namespace {

// Each test wires a monitor peer and a listener peer so that one peer's events feed the other,
// then judges the result from counters, stream facts or frames. The fixture keeps the engines, the
// peers and what the event handlers gather; the sound server is shared by the whole suite, while
// the tone and its feed are made anew per test. A test normally calls connect() first, because the
// byte counts, recording targets and received tracks it reads exist only once media flows. Results
// come asynchronously, so checks poll inside the event loop up to this bound in milliseconds.
constexpr int kWaitMs = 120'000;

// Turns a future into a plain value by moving it into a task and running that to its end, so a
// test reads as a straight sequence of steps. The future is spent afterwards.
template<typename T>
T await(wendl::Future<T> future)
{
    return wendl::test::run(wendl::toTask(std::move(future)));
}

// `candidates` counts every candidate that the wired peers emit, and `refused` keeps the text of
// those that are not local host candidates. A refused one is still passed on, so the test reports
// it at the end instead of stalling the connection.
struct Crossed {
    int candidates = 0;
    QStringList refused;
};

// Helpers that use ASSERT, such as connect(), leave only themselves on failure. Tests therefore
// wrap them in ASSERT_NO_FATAL_FAILURE, or they would run on with peers that never connected.
class GstMediaLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new wendl::test::PrivateAudioServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        // A server that failed to start is reported here with its own reason, before any test
        // spends its long waits on sound that cannot come.
        ASSERT_TRUE(server_->failure().isEmpty()) << server_->failure().toStdString();
        tone = server_->makeTone(QStringLiteral("tone.wav"), 600, 440);
        ASSERT_FALSE(tone.isEmpty());
        ASSERT_TRUE(server_->startFeed(tone));
    }
    void TearDown() override
    {
        // A peer is null when the test stopped before creating it or has already reset it. Closing
        // comes while the fixture is still whole, because the event handlers hold a bare `this`
        // and write to its members.
        for (const auto &peer : {monitor, listener}) {
            if (peer) {
                await(peer->close());
            }
        }
        server_->stopFeed();
        wendl::test::settle();
    }

    // Connects a monitor and a listener, `video` chosen on both.
    void connect(bool video)
    {
        const auto live = [] { return true; };
        monitor = LocalAudioPeer::create(monitorEngine, video, live, LocalAudioRole::monitor);
        listener = LocalAudioPeer::create(listenerEngine, video, live, LocalAudioRole::listener);
        // Both directions are wired before the offer is made, so candidates and state changes
        // raised during negotiation find a handler.
        wire(monitor, listener);
        wire(listener, monitor);
        const QString offer = await(monitor->startLocalMonitor(video));
        checkDescription(offer, true, video);
        const QString answer = await(listener->acceptMonitorOffer(offer));
        checkDescription(answer, false, video);
        await(monitor->acceptListenerAnswer(answer));
        // The handlers of both peers add to the same counter, so 2 stands for one connected event
        // from each side.
        ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return connected == 2; }, kWaitMs)) << "connected";
    }

    void wire(const std::shared_ptr<LocalAudioPeer> &from, const std::shared_ptr<LocalAudioPeer> &to)
    {
        // The handler belongs to `from` and refers to `to` weakly. With both directions wired,
        // strong pointers would make the peers keep each other alive. A candidate that comes after
        // the other peer is gone is counted and then dropped.
        std::weak_ptr<LocalAudioPeer> target = to;
        from->events().listen([this, target](const LocalAudioEvent &event) {
            if (const auto *candidate = std::get_if<LocalAudioCandidate>(&event)) {
                ++crossed.candidates;
                if (!candidateLocalHost(candidate->candidate)) {
                    crossed.refused.append(candidate->candidate);
                }
                if (const auto peer = target.lock()) {
                    peer->addCandidate(candidate->candidate, candidate->mid, candidate->lineIndex);
                }
            } else if (const auto *state = std::get_if<LocalAudioConnection>(&event)) {
                connected += state->state == MediaConnectionState::connected ? 1 : 0;
                failed += state->state == MediaConnectionState::failed ? 1 : 0;
            } else if (const auto *track = std::get_if<LocalAudioTrack>(&event)) {
                // Only the picture track is kept, for the renderer test, which needs its streams
                // and its id; a sound track passes without a trace.
                if (track->track && track->track->kind() == QLatin1String("video")) {
                    receivedVideo = *track;
                }
            } else if (std::holds_alternative<LocalVideoEnded>(event)) {
                // An ended video track counts as a failure, so the tests that expect `failures` to
                // be empty also prove that switching sending off pauses the track and does not end
                // it.
                failures.append(QStringLiteral("video ended"));
            } else if (const auto *failure = std::get_if<LocalAudioFailure>(&event)) {
                failures.append(wendl::test::errorText(failure->error));
            }
        });
    }

    static bool candidateLocalHost(const QString &candidate)
    {
        const QStringList fields = candidate.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return fields.size() >= 8 && fields[7] == QLatin1String("host") &&
               wendl::LocalMediaPolicy::localAddress(fields[4]);
    }

    void checkDescription(const QString &description, bool offer, bool video)
    {
        ++descriptions;
        EXPECT_TRUE(wendl::LocalMonitorVideoPolicy::accepts(description, offer, video)) << description.toStdString();
    }

    qint64 audioBytes()
    {
        // The id is gathered at each successful read, so a test can tell afterwards whether all
        // the counts came from one source. No answer yet gives -1, which keeps it apart from a
        // real count of 0.
        const std::optional<LocalAudioBytes> bytes = await(listener->receivedAudioBytes());
        if (bytes) {
            audioIds.insert(bytes->id);
        }
        return bytes ? bytes->bytes : -1;
    }
    qint64 videoFrames()
    {
        const std::optional<LocalVideoFrames> frames = await(listener->receivedVideoFrames());
        return frames ? frames->frames : -1;
    }
    // Waits until `read` grows past what it reads now.
    bool grows(const std::function<qint64()> &read)
    {
        // The starting value may be -1, and then a first count of 0 already passes as growth. A
        // caller that needs real data also waits for a value above a bound of its own.
        const qint64 before = read();
        return wendl::test::waitInEventLoop([&] { return read() > before; }, kWaitMs, 200);
    }
    // Waits for two reads a second apart that are equal.
    bool holds(const std::function<qint64()> &read)
    {
        qint64 last = read();
        QElapsedTimer since;
        since.start();
        // Reads are compared only when at least a second lies between them, and each unequal pair
        // starts a new second. With reads of 40, 55 and 55, the first pair differs, 55 becomes the
        // value to match, and the third read ends the wait about two seconds in.
        return wendl::test::waitInEventLoop(
            [&] {
                if (since.elapsed() < 1000) {
                    return false;
                }
                const qint64 now = read();
                const bool same = now == last;
                last = now;
                since.restart();
                return same;
            },
            kWaitMs, 100);
    }

    static wendl::test::PrivateAudioServer *server_;
    wendl::test::TempDir dir;
    QString tone;
    // Both engines are built from this value, so it must stay declared above them. The pictures
    // come from a generator, so no camera is needed.
    GstMediaSources sources{.audio = QStringLiteral("pulsesrc"),
                            .video = QStringLiteral("videotestsrc is-live=true"),
                            .localAddresses = {QStringLiteral("127.0.0.1")}};
    GstMediaEngine monitorEngine{sources};
    GstMediaEngine listenerEngine{sources};
    // Declared after the engines, so the fixture lets go of its peers before the engines they were
    // created on are destroyed.
    std::shared_ptr<LocalAudioPeer> monitor;
    std::shared_ptr<LocalAudioPeer> listener;
    Crossed crossed;
    int connected = 0;
    int failed = 0;
    int descriptions = 0;
    QStringList failures;
    QSet<QString> audioIds;
    std::optional<LocalAudioTrack> receivedVideo;
};

wendl::test::PrivateAudioServer *GstMediaLoopback::server_ = nullptr;

TEST_F(GstMediaLoopback, TheListenerPlaysTheMonitorsToneAndCountsItsBytes)
{
    // Measures the level of the first five seconds of the fed file as the reference for what is
    // heard. sox prints its statistics on the error stream, and the spaces inside the label are
    // part of its output.
    QProcess stat;
    stat.start(QStringLiteral("sox"), {tone, QStringLiteral("-n"), QStringLiteral("trim"), QStringLiteral("0"),
                                       QStringLiteral("5"), QStringLiteral("stat")});
    ASSERT_TRUE(stat.waitForFinished(kWaitMs));
    // Turns an amplitude into decibels, to match rmsDbfs(): an amplitude of 0.1 gives 20 *
    // log10(0.1) = -20.
    const double fed = 20 * std::log10(wendl::test::soxStatistic(QString::fromUtf8(stat.readAllStandardError()),
                                                                 QStringLiteral("RMS     amplitude")));

    ASSERT_NO_FATAL_FAILURE(connect(false));
    wendl::test::AudioOutputMonitor heard(*server_, dir.file(QStringLiteral("heard.wav")), kWaitMs);
    ASSERT_TRUE(grows([&] { return audioBytes(); }));
    // Four seconds of Opus at 20 kbit/s, headers aside.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return audioBytes() > 10'000; }, kWaitMs, 200));
    heard.stop();

    // The pitch may be off by 5 percent, 22 of 440. The level may differ by 6 dB, about a factor
    // of two in amplitude, so silence or heavy distortion fails while small gain changes pass.
    EXPECT_NEAR(heard.peakFrequency(), 440.0, 22.0);
    EXPECT_NEAR(heard.rmsDbfs(), fed, 6.0);
    EXPECT_EQ(audioIds.size(), 1);
    EXPECT_EQ(descriptions, 2);
    EXPECT_GT(crossed.candidates, 0);
    EXPECT_TRUE(crossed.refused.isEmpty()) << crossed.refused.join(u'\n').toStdString();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

TEST_F(GstMediaLoopback, VideoFramesStopWhileSendingIsOffAndResumeAfter)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    ASSERT_TRUE(monitor->hasVideo());
    // The count reads -1 before the track exists and 0 before its first frame: wait for a decoded frame.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return videoFrames() > 0; }, kWaitMs, 200)) << "frames decoded";

    await(monitor->setVideoSending(false));
    // Frames already under way can still be decoded after sending is switched off, so the count
    // must first settle before it is taken as the fixed value.
    ASSERT_TRUE(holds([&] { return videoFrames(); })) << "frames stop";
    const qint64 stopped = videoFrames();
    QElapsedTimer second;
    second.start();
    // Serves as a one-second pause that keeps the event loop running, so a late frame would still
    // be counted before the comparison.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return second.elapsed() >= 1000; }, kWaitMs));
    EXPECT_EQ(videoFrames(), stopped);

    await(monitor->setVideoSending(true));
    EXPECT_TRUE(grows([&] { return videoFrames(); })) << "frames resume";
    EXPECT_TRUE(grows([&] { return audioBytes(); })) << "the sound kept going";
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

// The listener's native recorder records the received tracks of `kind` into `path` until its 2 s
// cap; the streams ffprobe and gst-discoverer read there, as "codec (facts)" in stream order.
QStringList recordUntilTheCap(LocalAudioPeer &listener, bool video, const QString &path)
{
    // ASSERT cannot be used in a function that returns a value, so the checks here are EXPECT and
    // a missing target returns an empty list, which then fails the caller's comparison too.
    const std::shared_ptr<LocalAudioRecordingTarget> target =
        video ? listener.videoRecordingTarget() : listener.recordingTarget();
    const auto pictures = std::dynamic_pointer_cast<BorrowedAudioVideoTarget>(target);
    EXPECT_TRUE(target && (!video || pictures));
    if (!target || (video && !pictures))
        return {};
    // Must outlive `native`, which is built on it; being declared first, it is destroyed last.
    InProcessPlatformChannels channels;
    LinuxMediaPluginNative native(
        channels, std::make_shared<GstMonitorRecorder>(GstMonitorRecorderOptions{
                      .permission = std::make_shared<RecordingPermissionLookup>(
                          [](const LocalRecordingIndication &, MonitorRecordingKind) { return true; }),
                      .durationCap = std::chrono::seconds(2)}));
    // Identifies one recording. Start, state and stop all send these same values, and start adds
    // the limits, the path and the track ids to a copy.
    const QVariantMap binding{{"version", 5},
                              {"recorderId", qint64(11)},
                              {"wendlToken", QStringLiteral("token")},
                              {"fileId", QStringLiteral("recording")},
                              {"recordingKind", video ? QStringLiteral("audioVideo") : QStringLiteral("audio")}};
    const auto call = [&](const char *suffix, QVariantMap arguments) {
        return wendl::test::run(channels.invokeMethod(QString::fromLatin1(MediaPluginChannel::kChannel),
                                                      MediaPluginChannel::method(QString::fromLatin1(suffix)),
                                                      arguments))
            .toMap();
    };
    QVariantMap start = binding;
    start.insert({{"fileBudget", qint64(50'000'000)},
                  {"path", path},
                  {"peerConnectionId", target->peerConnectionId()},
                  {"receiverId", target->receiverId()},
                  {"trackId", target->trackId()}});
    if (video)
        start.insert({{"videoReceiverId", pictures->video()->receiverId()},
                      {"videoTrackId", pictures->video()->trackId()}});
    EXPECT_EQ(call("RecordingStart", start).value("started"), QVariant(true));
    QVariantMap state;
    EXPECT_TRUE(wendl::test::waitInEventLoop(
        [&] {
            state = call("RecordingState", binding);
            // Stops on failure as well as on success, so a broken recording shows at the checks
            // below at once and not after the full wait.
            return state.value("finalized").toBool() || state.value("failed").toBool();
        },
        kWaitMs, 100));
    EXPECT_EQ(state.value("completion").toString(), QStringLiteral("durationLimit"));
    // The cap ends the file but the recorder is still held, so the stop is sent even though
    // nothing is being recorded any more.
    EXPECT_EQ(call("RecordingStop", binding).value("released"), QVariant(true));

    const QJsonObject probe = wendloper::test::probeRecording(path);
    QStringList streams;
    for (const QJsonValue &value : probe.value("streams").toArray()) {
        const QJsonObject stream = value.toObject();
        // ffprobe writes the sample rate as a string but channels, width and height as numbers,
        // hence toString() for the one and toInt() for the others. A mono AAC stream becomes "aac
        // (44100 Hz, 1 channel)".
        streams << (stream.value("codec_type") == QLatin1String("audio")
                        ? QStringLiteral("%1 (%2 Hz, %3 channel)")
                              .arg(stream.value("codec_name").toString(), stream.value("sample_rate").toString())
                              .arg(stream.value("channels").toInt())
                        : QStringLiteral("%1 (%2x%3)")
                              .arg(stream.value("codec_name").toString())
                              .arg(stream.value("width").toInt())
                              .arg(stream.value("height").toInt()));
    }
    EXPECT_NEAR(probe.value("format").toObject().value("duration").toString().toDouble(), 2.0, 0.5);

    // GStreamer's own reader agrees.
    QProcess discoverer;
    discoverer.start(QStringLiteral("gst-discoverer-1.0"), {path});
    EXPECT_TRUE(discoverer.waitForFinished(kWaitMs));
    const QString found = QString::fromUtf8(discoverer.readAllStandardOutput());
    QStringList facts{"audio #1: MPEG-4 AAC", "Channels: 1", "Sample rate: 44100"};
    if (video)
        facts << "video #2: H.264" << "Width: 640" << "Height: 480";
    else
        EXPECT_FALSE(found.contains(QStringLiteral("video #"))) << found.toStdString();
    for (const QString &fact : facts)
        EXPECT_TRUE(found.contains(fact)) << fact.toStdString() << "\n" << found.toStdString();
    // Reads hours, minutes and seconds with their fraction: "0:00:02.043" gives 0 * 3600 + 0 * 60
    // + 2.043 = 2.043 seconds.
    const QRegularExpressionMatch duration =
        QRegularExpression(QStringLiteral("Duration: (\\d+):(\\d+):([\\d.]+)")).match(found);
    EXPECT_TRUE(duration.hasMatch()) << found.toStdString();
    if (duration.hasMatch())
        EXPECT_NEAR(duration.captured(1).toDouble() * 3600 + duration.captured(2).toDouble() * 60 +
                        duration.captured(3).toDouble(),
                    2.0, 0.5);
    return streams;
}

TEST_F(GstMediaLoopback, TheListenerRecordsTheReceivedSoundAndPicturesUntilTheDurationCap)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    // A decoded frame alone is not enough: the recording target is asked for as well, since the
    // recorder needs the ids of both tracks.
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return videoFrames() > 0 && listener->videoRecordingTarget(); },
                                             kWaitMs, 200))
        << "both tracks received";
    EXPECT_EQ(recordUntilTheCap(*listener, true, dir.file(QStringLiteral("video.mp4"))),
              (QStringList{"aac (44100 Hz, 1 channel)", "h264 (640x480)"}));
    // Ending the recording must leave the listener's own playback running, so the byte count has
    // to rise once more.
    EXPECT_TRUE(grows([&] { return audioBytes(); })) << "listening goes on";
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

TEST_F(GstMediaLoopback, AnAudioOnlyRecordingHoldsTheSoundAlone)
{
    // Connects with video on purpose: only when pictures do arrive does a file without them show
    // that the recording kind was obeyed.
    ASSERT_NO_FATAL_FAILURE(connect(true));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return videoFrames() > 0 && listener->recordingTarget(); },
                                             kWaitMs, 200))
        << "both tracks received";
    EXPECT_EQ(recordUntilTheCap(*listener, false, dir.file(QStringLiteral("audio.m4a"))),
              (QStringList{"aac (44100 Hz, 1 channel)"}))
        << "no picture stream though pictures arrive";
    EXPECT_TRUE(grows([&] { return audioBytes(); })) << "listening goes on";
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
}

TEST_F(GstMediaLoopback, AMicrophoneThatCannotOpenFailsTheConnection)
{
    // Only the microphone differs from the fixture's sources, so the failure can be put down to
    // it. connect() is no use here, as it waits for both sides to connect.
    GstMediaEngine broken{GstMediaSources{.audio = QStringLiteral("pulsesrc server=unix:/nonexistent/socket"),
                                          .video = sources.video,
                                          .localAddresses = sources.localAddresses}};
    monitor = LocalAudioPeer::create(broken, false, [] { return true; }, LocalAudioRole::monitor);
    listener = LocalAudioPeer::create(listenerEngine, false, [] { return true; }, LocalAudioRole::listener);
    // Only the monitor's events are heard, so `failed` can rise from the monitor's side alone.
    wire(monitor, listener);
    const QString offer = await(monitor->startLocalMonitor(false));
    await(monitor->acceptListenerAnswer(await(listener->acceptMonitorOffer(offer))));
    EXPECT_TRUE(wendl::test::waitInEventLoop([&] { return failed > 0; }, kWaitMs));
    // `broken` is local to this test and is destroyed before TearDown runs, so its peer has to be
    // closed and released here first.
    await(monitor->close());
    monitor.reset();
}

TEST_F(GstMediaLoopback, TheRendererPutsReceivedPicturesOnTheSinkOfItsTexture)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return receivedVideo.has_value(); }, kWaitMs));
    const std::unique_ptr<MediaVideoRenderer> renderer = listenerEngine.createRenderer();
    await(renderer->initialise());
    ASSERT_TRUE(renderer->textureId());
    QVideoSink sink;
    MediaVideoSinks::attach(*renderer->textureId(), &sink);
    int frames = 0;
    int changes = 0;
    // Stays empty until a frame arrives, so "no frame came" is not mistaken for "not rendering".
    std::optional<bool> renderingAtFirst;
    QSize size;
    // The handler refers to locals of this test. The sink is declared after the renderer and so is
    // destroyed first, taking the connection with it.
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, [&](const QVideoFrame &frame) {
        if (frames++ == 0) {
            renderingAtFirst = renderer->renderingFrames();
        }
        size = frame.size();
    });
    renderer->setChangeListener([&] { ++changes; });
    EXPECT_FALSE(renderer->renderingFrames());

    renderer->setSource(receivedVideo->streams.front(), receivedVideo->track->id());
    ASSERT_TRUE(wendl::test::waitInEventLoop([&] { return frames >= 3; }, kWaitMs));
    // The flag is read while the first frame is being delivered and must still be false, which
    // shows that the renderer reports rendering only after the sink has that frame.
    EXPECT_EQ(renderingAtFirst, false) << "not before the first frame";
    EXPECT_TRUE(renderer->renderingFrames());
    EXPECT_EQ(size, QSize(640, 480));
    // At least three frames have been shown by now, yet the listener is told once: later frames of
    // the same size are no change.
    EXPECT_EQ(changes, 1) << "the first frame, one size";

    await(renderer->dispose());
    EXPECT_EQ(MediaVideoSinks::sink(*renderer->textureId()), nullptr);
    const int shown = frames;
    // Proves that pictures are still being received and decoded after the dispose; without it, an
    // unchanged frame count could simply mean that the video had stopped.
    EXPECT_TRUE(grows([&] { return videoFrames(); }));
    EXPECT_EQ(frames, shown) << "nothing drawn after dispose";
}

} // namespace
} // namespace wendloper::platform
